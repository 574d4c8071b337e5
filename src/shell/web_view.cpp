#include "shell/web_view.hpp"

#include <gtk/gtk.h>
#include <webkit2/webkit2.h>

#include <sys/random.h>

#include <array>
#include <cerrno>
#include <deque>
#include <exception>
#include <string>
#include <string_view>

#include "shell/glib_log.hpp"
#include "shell/loop_core.hpp"

namespace velocanto::shell {

// The layer's own script. Only the top frame gets it, and with it the view's key; the handler serves only texts
// that start with the key, so a frame of another origin (which can reach window.webkit.messageHandlers, but not
// this closure) is never served under the top page's address. The key and the message cross as one string, the
// cheapest value to carry between the processes.
std::string ipc_script(std::string_view key) {
  std::string script =
      "(function () {\n"
      "  const handler = window.webkit.messageHandlers.ipc;\n"
      "  const post = handler.postMessage.bind(handler);\n"
      "  const key = '";
  // The key goes into a single-quoted JavaScript literal without escaping. That works for the hex
  // digits new_message_key() returns; a key with a quote or backslash would break the script.
  script += key;
  script +=
      "';\n"
      "  Object.defineProperty(window, 'ipc', {\n"
      "    value: Object.freeze({\n"
      "      postMessage: function (x) { post(key + x); }\n"
      "    }),\n"
      "    writable: false,\n"
      "    configurable: false\n"
      "  });\n"
      "})();\n";
  return script;
}

std::string new_message_key() {
  std::array<unsigned char, 16> bytes{};
  std::size_t filled = 0;
  while (filled < bytes.size()) {
    // getrandom may return fewer bytes than asked or be interrupted by a signal, so the loop goes
    // on from `filled` until all 16 are there. Any other error ends in g_error, which aborts, so a
    // negative count is not added below.
    const ssize_t got = ::getrandom(bytes.data() + filled, bytes.size() - filled, 0);
    if (got < 0) {
      if (errno == EINTR) continue;
      g_error("no random bytes for the message key");
    }
    filled += static_cast<std::size_t>(got);
  }
  static constexpr char kHex[] = "0123456789abcdef";
  std::string key;
  for (const unsigned char b : bytes) {
    // High half first: byte 0xa7 becomes "a7", and 16 bytes give 32 characters.
    key.push_back(kHex[b >> 4]);
    key.push_back(kHex[b & 0x0f]);
  }
  return key;
}

std::optional<std::string> keyed_message_text(JSCValue* value, std::string_view key) {
  if (value == nullptr || !jsc_value_is_string(value)) return std::nullopt;
  char* text = jsc_value_to_string(value);
  if (text == nullptr) return std::nullopt;
  std::optional<std::string> out;
  const std::string_view whole(text);
  // With key "ab12", the text "ab12hello" yields "hello", "ab12" alone yields an empty string, and
  // "xb12hello" yields nullopt. The remainder is copied into `out` because `whole` points into
  // `text`, which is freed next.
  if (whole.size() >= key.size() && whole.substr(0, key.size()) == key) out.emplace(whole.substr(key.size()));
  g_free(text);
  return out;
}

namespace {

constexpr const char* kHandlerName = "ipc";

void append_or_null(std::string& out, const char* text) {
  if (text != nullptr) out += text;
}

// Where the parts after the authority begin, split as GLib splits: a scheme (a letter, then letters, digits, '+',
// '-' or '.') and ':', then "//" and the authority up to the first '/', '?' or '#'. None without a scheme.
std::optional<std::size_t> after_authority(std::string_view uri) {
  std::size_t at = 0;
  while (at < uri.size() && (g_ascii_isalpha(uri[at]) || (at > 0 && (g_ascii_isdigit(uri[at]) || uri[at] == '+' ||
                                                                      uri[at] == '-' || uri[at] == '.'))))
    ++at;
  if (at == 0 || at == uri.size() || uri[at] != ':') return std::nullopt;
  ++at;
  if (uri.substr(at, 2) != "//") return at;
  const std::size_t end = uri.find_first_of("/?#", at + 2);
  return end == std::string_view::npos ? uri.size() : end;
}

// The URI with every '%' of its path, query and fragment that starts no escape written as "%25"; the scheme and
// the authority stay as they are. None when there is nothing to change.
std::optional<std::string> escape_stray_percents(std::string_view uri) {
  const auto tail = after_authority(uri);
  if (!tail) return std::nullopt;
  std::string out(uri.substr(0, *tail));
  bool changed = false;
  for (std::size_t at = *tail; at < uri.size(); ++at) {
    out.push_back(uri[at]);
    if (uri[at] != '%') continue;
    if (at + 2 < uri.size() && g_ascii_isxdigit(uri[at + 1]) && g_ascii_isxdigit(uri[at + 2])) continue;
    out += "25";
    changed = true;
  }
  if (!changed) return std::nullopt;
  return out;
}

std::optional<PageUrl> parse_strict(const char* uri) {
  // Keep escapes (and the host) as written: the origin rule compares the text the page was loaded from.
  GUri* parsed = g_uri_parse(uri, static_cast<GUriFlags>(G_URI_FLAGS_ENCODED | G_URI_FLAGS_NON_DNS), nullptr);
  if (parsed == nullptr) return std::nullopt;
  PageUrl url;
  append_or_null(url.scheme, g_uri_get_scheme(parsed));
  if (const char* userinfo = g_uri_get_userinfo(parsed)) {
    url.authority += userinfo;
    url.authority += '@';
  }
  if (const char* host = g_uri_get_host(parsed)) {
    const std::string_view host_text(host);
    const bool ip_literal = host_text.find(':') != std::string_view::npos;
    if (ip_literal) url.authority += '[';
    url.authority += host_text;
    if (ip_literal) url.authority += ']';
  }
  if (const int port = g_uri_get_port(parsed); port >= 0) {
    url.authority += ':';
    url.authority += std::to_string(port);
  }
  append_or_null(url.path, g_uri_get_path(parsed));
  if (const char* query = g_uri_get_query(parsed)) url.query = query;
  g_uri_unref(parsed);
  return url;
}

}  // namespace

std::optional<PageUrl> parse_page_url(const char* uri) {
  if (uri == nullptr) return std::nullopt;
  if (auto url = parse_strict(uri)) return url;
  // WebKit keeps a '%' that starts no escape after the authority, where GLib refuses the whole URL for it.
  if (auto escaped = escape_stray_percents(uri)) return parse_strict(escaped->c_str());
  return std::nullopt;
}

const PageReading& PageUrlCache::read(const char* uri) {
  const bool same = reading_.generation != 0 && (uri == nullptr ? !text_ : text_ && *text_ == uri);
  if (!same) {
    if (uri == nullptr)
      text_.reset();
    else
      text_ = uri;
    reading_.url = parse_page_url(uri);
    ++reading_.generation;
  }
  return reading_;
}

// ---------------------------------------------------------------------------------------------------------------

struct WebContext::Impl {
  WebKitWebContext* context = nullptr;
  ~Impl() {
    if (context != nullptr) g_object_unref(context);
  }
};

WebContext::WebContext(std::unique_ptr<Impl> impl) : impl_(std::move(impl)) {}
WebContext::~WebContext() = default;

// With a directory, site data and cache share it and cookies go to a text file inside it. Without
// one, no property is set and WebKit's own default locations apply.
std::shared_ptr<WebContext> WebContext::create(const std::optional<std::filesystem::path>& data_dir) {
  auto impl = std::make_unique<Impl>();
  WebKitWebsiteDataManager* manager = nullptr;
  if (data_dir) {
    const std::string folder = data_dir->string();
    manager = webkit_website_data_manager_new("base-data-directory", folder.c_str(), "base-cache-directory",
                                              folder.c_str(), nullptr);
    const std::string cookies = (*data_dir / "cookies").string();
    webkit_cookie_manager_set_persistent_storage(webkit_website_data_manager_get_cookie_manager(manager),
                                                 cookies.c_str(), WEBKIT_COOKIE_PERSISTENT_STORAGE_TEXT);
  } else {
    manager = webkit_website_data_manager_new(nullptr);
  }
  impl->context = webkit_web_context_new_with_website_data_manager(manager);
  g_object_unref(manager);  // the context keeps its own reference
  return std::shared_ptr<WebContext>(new WebContext(std::move(impl)));
}

// ---------------------------------------------------------------------------------------------------------------

struct WebView::Impl {
  std::shared_ptr<WebContext> context;
  MessageHandler on_message;
  std::string key = new_message_key();
  WebKitWebView* view = nullptr;  // referenced
  WebKitUserContentManager* content = nullptr;
  gulong message_handler = 0;
  gulong load_handler = 0;
  bool committed = false;
  std::deque<std::string> held;  // scripts waiting for the first commit
  PageUrlCache page;             // the URL of every message and every evaluation, read at that moment

  void evaluate_now(std::string_view source) {
    // The length is passed because a string_view need not end in NUL. The null callback means that
    // no result is collected.
    webkit_web_view_evaluate_javascript(view, source.data(), static_cast<gssize>(source.size()), nullptr, nullptr,
                                        nullptr, nullptr, nullptr);
  }

  static void on_message_received(WebKitUserContentManager*, WebKitJavascriptResult* result, gpointer self) {
    auto* impl = static_cast<Impl*>(self);
    auto text = keyed_message_text(webkit_javascript_result_get_js_value(result), impl->key);
    if (!text) return;
    // A URL that cannot be read still goes to the handler, which refuses it by its text.
    const char* uri = webkit_web_view_get_uri(impl->view);
    IpcMessage message{uri != nullptr ? uri : "", impl->page.read(uri).url, std::move(*text)};
    try {
      impl->on_message(std::move(message));
    } catch (...) {
      warn_handler_failure("message handler", std::current_exception());
    }
  }

  static void on_load_changed(WebKitWebView*, WebKitLoadEvent event, gpointer self) {
    auto* impl = static_cast<Impl*>(self);
    if (event != WEBKIT_LOAD_COMMITTED || impl->committed) return;
    impl->committed = true;
    g_signal_handler_disconnect(impl->view, impl->load_handler);
    impl->load_handler = 0;
    // The queue is moved to a local before anything runs; as `committed` is already true, later
    // evaluate_script() calls bypass `held`.
    std::deque<std::string> held;
    held.swap(impl->held);
    for (const auto& source : held) impl->evaluate_now(source);
  }
};

WebView::WebView(std::unique_ptr<Impl> impl) : impl_(std::move(impl)) {}

Expected<std::unique_ptr<WebView>, std::string> WebView::build(ContentBox& box, WebViewOptions options) {
  if (!options.context) return unexpected(std::string("web view needs a web context"));
  if (!options.on_message) return unexpected(std::string("web view needs a message handler"));
  if (box.widget == nullptr || !GTK_IS_BOX(box.widget)) return unexpected(std::string("content box is not a box"));

  auto impl = std::make_unique<Impl>();
  impl->context = std::move(options.context);
  impl->on_message = std::move(options.on_message);

  GtkWidget* widget = webkit_web_view_new_with_context(impl->context->impl().context);
  // A new widget has a floating reference. Sinking it makes this one ours, apart from the one the
  // box takes when the view is packed, so the pointer stays valid even if the window destroys its
  // children first.
  impl->view = WEBKIT_WEB_VIEW(g_object_ref_sink(widget));
  // WebKit's default settings stay as they are.
  impl->content = webkit_web_view_get_user_content_manager(impl->view);

  // Connect before registering, so no message can slip past.
  impl->message_handler = g_signal_connect(impl->content, "script-message-received::ipc",
                                           G_CALLBACK(&Impl::on_message_received), impl.get());
  if (!webkit_user_content_manager_register_script_message_handler(impl->content, kHandlerName)) {
    g_signal_handler_disconnect(impl->content, impl->message_handler);
    // The widget is not in the box yet, so dropping our reference frees it. The signal was
    // disconnected first because `impl` dies on return.
    g_object_unref(impl->view);
    return unexpected(std::string("cannot register the \"ipc\" script message handler"));
  }

  gtk_box_pack_start(GTK_BOX(box.widget), widget, TRUE, TRUE, 0);

  auto add_script = [&](const std::string& source, bool top_frame_only) {
    WebKitUserScript* script = webkit_user_script_new(
        source.c_str(), top_frame_only ? WEBKIT_USER_CONTENT_INJECT_TOP_FRAME : WEBKIT_USER_CONTENT_INJECT_ALL_FRAMES,
        WEBKIT_USER_SCRIPT_INJECT_AT_DOCUMENT_START, nullptr, nullptr);
    webkit_user_content_manager_add_script(impl->content, script);
    webkit_user_script_unref(script);
  };
  // Added ahead of the caller's scripts, and all of them before the load starts, so that the first
  // document already gets them.
  add_script(ipc_script(impl->key), true);
  for (const auto& script : options.scripts) add_script(script.source, script.top_frame_only);

  // Connected before the load begins so that its commit cannot be missed. Moving `impl` into the
  // WebView later does not change the address the callbacks were given.
  impl->load_handler = g_signal_connect(impl->view, "load-changed", G_CALLBACK(&Impl::on_load_changed), impl.get());
  webkit_web_view_load_uri(impl->view, options.url.c_str());
  gtk_widget_show(widget);
  gtk_widget_grab_focus(widget);
  return std::unique_ptr<WebView>(new WebView(std::move(impl)));
}

// Both callbacks are cut off while the view, and with it `content`, is still alive.
// gtk_widget_destroy then takes the widget out of its box, and the unref gives back the reference
// from build(). impl_ is freed after this body, so the web context is let go only after the view.
WebView::~WebView() {
  if (impl_->load_handler != 0) g_signal_handler_disconnect(impl_->view, impl_->load_handler);
  webkit_user_content_manager_unregister_script_message_handler(impl_->content, kHandlerName);
  g_signal_handler_disconnect(impl_->content, impl_->message_handler);
  gtk_widget_destroy(GTK_WIDGET(impl_->view));
  g_object_unref(impl_->view);
}

const PageReading& WebView::current_page() const { return impl_->page.read(webkit_web_view_get_uri(impl_->view)); }

void WebView::evaluate_script(std::string_view source) {
  if (!impl_->committed) {
    // Copied, since the caller's text may be gone by the time the first load commits.
    impl_->held.emplace_back(source);
    return;
  }
  impl_->evaluate_now(source);
}

}  // namespace velocanto::shell
