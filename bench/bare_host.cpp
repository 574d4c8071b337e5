// The floor for the bridge benchmarks: a GTK window with a WebKit view that has the same "ipc" message channel
// and the same page script as the program, and answers every message at once with a success and no data.
//
//   bare_host [URL]      (default: $BARE_HOST_URL, else http://localhost:5173)
//
// With XDG_DATA_HOME set, the web context keeps its data under $XDG_DATA_HOME/bare-host, like the program's.
//
// One extra command gives the floor of the notification path: {"cmd":"bench_stream","args":{"rate":R,"count":N}}
// starts N "notifyValue" events at R per second, each one script evaluation shaped like the program's, whose
// value starts with the send time (CLOCK_MONOTONIC nanoseconds, little-endian) and the 32-bit sequence number.
#include <gtk/gtk.h>
#include <webkit2/webkit2.h>

#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <ctime>
#include <string>
#include <string_view>

namespace bare {
std::string_view page_script_template();
}

namespace {

// The same text as the program's document-start script for window.ipc.
const char* const kIpcScript =
    "Object.defineProperty(window, 'ipc', {\n"
    "  value: Object.freeze({\n"
    "    postMessage: function (x) { window.webkit.messageHandlers.ipc.postMessage(x); }\n"
    "  }),\n"
    "  writable: false,\n"
    "  configurable: false\n"
    "});\n";

void replace_all(std::string& text, std::string_view from, std::string_view to) {
  for (std::size_t at = text.find(from); at != std::string::npos; at = text.find(from, at + to.size()))
    text.replace(at, from.size(), to);
}

// The digits after the first "id": of the message, or an empty text. The page script writes the id first.
std::string_view request_id(std::string_view text) {
  const std::size_t key = text.find("\"id\":");
  if (key == std::string_view::npos) return {};
  std::size_t begin = key + 5;
  std::size_t end = begin;
  while (end < text.size() && text[end] >= '0' && text[end] <= '9') ++end;
  return text.substr(begin, end - begin);
}

std::int64_t monotonic_ns() {
  timespec now{};
  clock_gettime(CLOCK_MONOTONIC, &now);
  return static_cast<std::int64_t>(now.tv_sec) * 1000000000 + now.tv_nsec;
}

// The number after "key": in the text, or the fallback.
double number_after(std::string_view text, std::string_view key, double fallback) {
  const std::size_t at = text.find(key);
  if (at == std::string_view::npos) return fallback;
  const std::string rest(text.substr(at + key.size()));
  char* end = nullptr;
  const double value = std::strtod(rest.c_str(), &end);
  return end == rest.c_str() ? fallback : value;
}

struct Stream {
  WebKitWebView* view = nullptr;
  double rate = 0;
  std::uint32_t total = 0;
  std::uint32_t next = 0;
  std::int64_t start_ns = 0;
  guint timer = 0;
};

Stream stream;

// Sends every value that is due, as the program's forwarders would, one script each; then waits for the next.
gboolean stream_tick(gpointer) {
  stream.timer = 0;
  const std::int64_t now = monotonic_ns();
  auto due = static_cast<std::uint32_t>(static_cast<double>(now - stream.start_ns) * stream.rate / 1e9) + 1;
  if (due > stream.total) due = stream.total;
  std::string script;
  for (; stream.next < due; ++stream.next) {
    std::uint8_t bytes[12];
    const auto sent = static_cast<std::uint64_t>(monotonic_ns());
    for (int i = 0; i < 8; ++i) bytes[i] = static_cast<std::uint8_t>(sent >> (8 * i));
    for (int i = 0; i < 4; ++i) bytes[8 + i] = static_cast<std::uint8_t>(stream.next >> (8 * i));
    script = "native._emit(\"notifyValue\",{\"deviceId\":\"C0:FF:EE:00:00:01\","
             "\"serviceUuid\":\"00001826-0000-1000-8000-00805f9b34fb\","
             "\"characteristicUuid\":\"00002ad2-0000-1000-8000-00805f9b34fb\",\"value\":[";
    for (int i = 0; i < 12; ++i) {
      if (i > 0) script.push_back(',');
      script += std::to_string(bytes[i]);
    }
    script += "]})";
    webkit_web_view_evaluate_javascript(stream.view, script.data(), static_cast<gssize>(script.size()), nullptr,
                                        nullptr, nullptr, nullptr, nullptr);
  }
  if (stream.next >= stream.total) return G_SOURCE_REMOVE;
  const std::int64_t next_due = stream.start_ns + static_cast<std::int64_t>(stream.next * 1e9 / stream.rate);
  const std::int64_t wait_ms = (next_due - monotonic_ns() + 999999) / 1000000;
  stream.timer = g_timeout_add(wait_ms > 0 ? static_cast<guint>(wait_ms) : 0, stream_tick, nullptr);
  return G_SOURCE_REMOVE;
}

void start_stream(WebKitWebView* view, std::string_view text) {
  if (stream.timer != 0) g_source_remove(stream.timer);
  stream = Stream{};
  stream.view = view;
  stream.rate = number_after(text, "\"rate\":", 1000);
  stream.total = static_cast<std::uint32_t>(number_after(text, "\"count\":", 0));
  if (!(stream.rate > 0) || stream.total == 0) return;
  stream.start_ns = monotonic_ns();
  stream.timer = g_timeout_add(0, stream_tick, nullptr);
}

void on_message(WebKitUserContentManager*, WebKitJavascriptResult* result, gpointer view) {
  char* text = jsc_value_to_string(webkit_javascript_result_get_js_value(result));
  if (text == nullptr) return;
  if (std::strstr(text, "\"cmd\":\"bench_stream\"") != nullptr) start_stream(WEBKIT_WEB_VIEW(view), text);
  const std::string_view id = request_id(text);
  if (!id.empty()) {
    std::string script = "native._resolve(";
    script.append(id);
    script.append(",true,null)");
    webkit_web_view_evaluate_javascript(WEBKIT_WEB_VIEW(view), script.data(), static_cast<gssize>(script.size()),
                                        nullptr, nullptr, nullptr, nullptr, nullptr);
  }
  g_free(text);
}

void add_script(WebKitUserContentManager* content, const char* source) {
  WebKitUserScript* script = webkit_user_script_new(source, WEBKIT_USER_CONTENT_INJECT_TOP_FRAME,
                                                    WEBKIT_USER_SCRIPT_INJECT_AT_DOCUMENT_START, nullptr, nullptr);
  webkit_user_content_manager_add_script(content, script);
  webkit_user_script_unref(script);
}

WebKitWebContext* make_context() {
  const char* data_home = std::getenv("XDG_DATA_HOME");
  WebKitWebsiteDataManager* manager = nullptr;
  if (data_home != nullptr && data_home[0] == '/') {
    const std::string folder = std::string(data_home) + "/bare-host";
    g_mkdir_with_parents(folder.c_str(), 0700);
    manager = webkit_website_data_manager_new("base-data-directory", folder.c_str(), "base-cache-directory",
                                              folder.c_str(), nullptr);
    const std::string cookies = folder + "/cookies";
    webkit_cookie_manager_set_persistent_storage(webkit_website_data_manager_get_cookie_manager(manager),
                                                 cookies.c_str(), WEBKIT_COOKIE_PERSISTENT_STORAGE_TEXT);
  } else {
    manager = webkit_website_data_manager_new(nullptr);
  }
  WebKitWebContext* context = webkit_web_context_new_with_website_data_manager(manager);
  g_object_unref(manager);
  return context;
}

}  // namespace

int main(int argc, char** argv) {
  const char* url = argc > 1 ? argv[1] : std::getenv("BARE_HOST_URL");
  if (url == nullptr || url[0] == '\0') url = "http://localhost:5173";
  int gtk_argc = 1;
  char** gtk_argv = argv;
  if (!gtk_init_check(&gtk_argc, &gtk_argv)) {
    std::fprintf(stderr, "bare_host: cannot initialise GTK (no display?)\n");
    return 1;
  }

  GtkWidget* window = gtk_window_new(GTK_WINDOW_TOPLEVEL);
  gtk_window_set_title(GTK_WINDOW(window), "Velocanto");
  gtk_window_set_default_size(GTK_WINDOW(window), 800, 600);
  GtkWidget* box = gtk_box_new(GTK_ORIENTATION_VERTICAL, 0);
  gtk_container_add(GTK_CONTAINER(window), box);
  g_signal_connect(window, "destroy", G_CALLBACK(gtk_main_quit), nullptr);
  gtk_widget_show_all(window);

  WebKitWebContext* context = make_context();
  GtkWidget* view = webkit_web_view_new_with_context(context);
  WebKitUserContentManager* content = webkit_web_view_get_user_content_manager(WEBKIT_WEB_VIEW(view));
  g_signal_connect(content, "script-message-received::ipc", G_CALLBACK(on_message), view);
  if (!webkit_user_content_manager_register_script_message_handler(content, "ipc")) {
    std::fprintf(stderr, "bare_host: cannot register the \"ipc\" message handler\n");
    return 1;
  }

  std::string page_script(bare::page_script_template());
  replace_all(page_script, "__PLATFORM__", "linux");
  replace_all(page_script, "__VERSION__", "1.1.0");
  add_script(content, kIpcScript);
  add_script(content, page_script.c_str());

  gtk_box_pack_start(GTK_BOX(box), view, TRUE, TRUE, 0);
  webkit_web_view_load_uri(WEBKIT_WEB_VIEW(view), url);
  gtk_widget_show(view);
  gtk_widget_grab_focus(view);
  gtk_main();
  g_object_unref(context);
  return 0;
}
