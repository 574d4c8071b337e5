/*
 * Brings the program up in one pass and leaves the main thread to the window event loop. Page
 * scripts travel one way: the emitter posts them through the loop's proxy, the loop wakes the
 * window event handler, and that evaluates them in the view behind an origin guard. Requests
 * travel back through the view's message callback into a context that shares the task runtime's
 * handle and the application state. The origin rule is applied twice, here on the parsed page URL
 * and again by generated JavaScript inside the page.
 */
#include "main/startup.hpp"

#include <fmt/format.h>

#include <cstdio>
#include <cstdlib>
#include <exception>
#include <utility>

#include "app/window_event.hpp"
#include "bluetooth/app_state.hpp"
#include "bluez/bluez_client.hpp"
#include "ipc/ipc.hpp"
#include "logging/app_logger.hpp"
#include "main/data_dir.hpp"
#include "runtime/runtime.hpp"
#include "shell/glib_log.hpp"
#include "shell/web_view.hpp"
#include "shell/window.hpp"

namespace velocanto {

namespace {

// `from` must not be empty: an empty pattern matches at every position and the loop would not end.
void replace_all(std::string& text, std::string_view from, std::string_view to) {
  // The search resumes behind the inserted text, so a replacement is never scanned again. In
  // "a__VERSION__b" the match is at 1, the text becomes "a1.1.0b" and the next search starts at 1
  // + 5 = 6.
  for (std::size_t at = text.find(from); at != std::string::npos; at = text.find(from, at + to.size()))
    text.replace(at, from.size(), to);
}

// What the loop owns while it runs. Released task runtime first (unfinished tasks are dropped), then the view.
struct LoopState {
  std::unique_ptr<rt::Runtime> runtime;
  std::unique_ptr<shell::WebView> view;
  OriginGuardedView<shell::WebView> guarded;  // evaluates in *view

  // `guarded` must bind to the member, since `v` is already moved from; this relies on `view`
  // being declared before it. Moving a LoopState keeps that pointer valid, because the WebView
  // itself stays where it is on the heap.
  LoopState(std::unique_ptr<rt::Runtime> r, std::unique_ptr<shell::WebView> v)
      : runtime(std::move(r)), view(std::move(v)), guarded(*view) {}
  LoopState(LoopState&&) noexcept = default;
  LoopState& operator=(LoopState&&) noexcept = default;
  ~LoopState() {
    // Default destruction runs in reverse order of declaration and would free the view first,
    // hence the explicit resets. In a moved-from object both are null and nothing happens.
    runtime.reset();
    view.reset();
  }
};

[[noreturn]] void fatal(std::string_view what) {
  // _Exit runs no destructors or exit handlers and need not flush streams, so buffered output is
  // written by hand.
  std::fflush(stdout);
  std::fprintf(stderr, "Fatal error: %.*s\n", static_cast<int>(what.size()), what.data());
  std::fflush(stderr);
  std::_Exit(EXIT_FAILURE);
}

}  // namespace

std::string prepare_page_script(std::string_view text) {
  std::string script(text);
  replace_all(script, "__PLATFORM__", kPlatform);
  replace_all(script, "__VERSION__", kVersion);
  return script;
}

bool origin_admits(const std::optional<shell::PageUrl>& url) {
  return url && ipc::origin_allowed(ipc::url_text(*url));
}

namespace {
// Both scripts below use this name, one as a quoted string and one after a dot, so it must stay a
// valid JavaScript identifier.
constexpr std::string_view kOriginMark = "__nativeOriginAllowed";
}  // namespace

const std::string& page_origin_mark() {
  static const std::string mark = [] {
    std::string out = "Object.defineProperty(window,\"";
    out += kOriginMark;
    out += "\",{value:(function(h){var o=[";
    out += app::json_quote(ipc::site_origin());
    out += ',';
    out += app::json_quote(ipc::dev_origin());
    out +=
        "];for(var k=0;k<o.length;k++){var s=o[k],n=s.length,i=0;if(h.length<n)continue;"
        "while(i<n&&h[i]===s[i])i++;if(i<n)continue;"
        "if(h.length===n||h[n]===\"/\"||h[n]===\"?\"||h[n]===\"#\")return true;}return false;})(location.href),"
        "writable:false,configurable:false,enumerable:false});";
    return out;
  }();
  return mark;
}

const std::string& in_page_origin_check() {
  // Where the mark was never set the property is undefined, so the strict comparison fails and the
  // script is skipped.
  static const std::string check = "if(window." + std::string(kOriginMark) + "===true){";
  return check;
}

bool ProxyScriptSender::send(app::PageScript&& script) { return static_cast<bool>(proxy_.send(std::move(script))); }

void ProxyScriptSender::wake() { proxy_.wake(); }

Expected<void, std::string> run_main(std::string start_url) {
  // 1. Logging, and the start-up line.
  log::init_logging();
  // GLib's, GTK's and WebKit's records go through the same logger, under their log domains.
  shell::route_glib_log([](shell::LibLogLevel level, std::string_view domain, std::string_view message) {
    switch (level) {
      case shell::LibLogLevel::Error:
        // The message goes in as an argument, so braces in a library's text are not read as format
        // fields.
        return log::error(domain, "{}", message);
      case shell::LibLogLevel::Warn:
        return log::warn(domain, "{}", message);
      case shell::LibLogLevel::Info:
        return log::info(domain, "{}", message);
      case shell::LibLogLevel::Debug:
        return log::debug(domain, "{}", message);
    }
  });

  // 2. The task runtime, with its defaults.
  std::unique_ptr<rt::Runtime> runtime;
  try {
    runtime = std::make_unique<rt::Runtime>();
  } catch (const std::exception& e) {
    return unexpected(fmt::format("cannot build the task runtime: {}", e.what()));
  }

  // 3. The window event loop; a failure here is fatal inside the shell.
  shell::EventLoop<app::PageScript> loop(kApplicationId);

  // 4. The window.
  std::shared_ptr<shell::Window> window = shell::Window::create(loop, kWindowTitle);

  // 5. The shared objects.
  auto emitter = std::make_shared<app::PageEmitter>(std::make_unique<ProxyScriptSender>(loop.create_proxy()));
  // Handles taken here stay usable after the runtime's pointer moves into LoopState, as the
  // Runtime object does not move.
  auto state = bluetooth::AppState::create(emitter, runtime->handle(), bluez::system_bus_connector(runtime->handle()));
  auto context = std::make_shared<const ipc::IpcContext>(ipc::IpcContext{runtime->handle(), state});

  // 6. The web data folder and the web context.
  auto web_context = shell::WebContext::create(web_data_dir());

  // 7. The web view with the page script and the request handler.
  std::string page_script = prepare_page_script(page_script_template());
  shell::ContentBox* box = window->default_vbox();
  if (box == nullptr) fatal("the window has no default content box");
  shell::WebViewOptions options;
  options.context = web_context;
  options.url = std::move(start_url);
  options.scripts.push_back(shell::InitScript{page_origin_mark(), true});
  options.scripts.push_back(shell::InitScript{std::move(page_script), true});
  options.on_message = [handler_state = ipc::IpcHandlerState{context, window}](shell::IpcMessage message) {
    ipc::handle_ipc_message(handler_state, std::move(message));
  };
  auto view = shell::WebView::build(*box, std::move(options));
  // On this return the runtime is still a local, so its destructor stops the pools and drops
  // unfinished tasks.
  if (!view) return unexpected(fmt::format("cannot build the web view: {}", view.error()));

  // 8. The loop takes the main thread and ends the process.
  loop.run(LoopState(std::move(runtime), std::move(*view)),
           [](LoopState& loop_state, app::WindowEvent& event, shell::ControlFlow& flow) {
             // Passing `guarded` instead of the bare view puts the handler's scripts through the
             // origin check.
             app::handle_window_event(loop_state.guarded, event, flow);
           });
}

}  // namespace velocanto
