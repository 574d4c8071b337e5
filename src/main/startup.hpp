// The program's start-up: the fixed order in which main builds the logger, the task runtime, the window event
// loop, the window, the shared objects, the web context and the web view, then hands the main thread to the loop.
#pragma once

#include <cstdint>
#include <memory>
#include <optional>
#include <string>
#include <string_view>

#include "app/page_emitter.hpp"
#include "runtime/expected.hpp"
#include "shell/event_loop.hpp"
#include "shell/ipc_message.hpp"
#include "shell/script_evaluator.hpp"
#include "shell/web_view.hpp"

namespace velocanto {

inline constexpr std::string_view kApplicationId = "com.velocanto.app";
inline constexpr std::string_view kWindowTitle = "Velocanto";
inline constexpr std::string_view kPlatform = "linux";
inline constexpr std::string_view kVersion = "1.1.0";

// resources/page.js as built into the program, placeholders still in it.
std::string_view page_script_template();

// Every "__PLATFORM__" replaced by "linux", then every "__VERSION__" by "1.1.0".
std::string prepare_page_script(std::string_view text);

// The PageEmitter's sending end: the window event loop's proxy.
class ProxyScriptSender final : public app::ScriptSender {
 public:
  explicit ProxyScriptSender(shell::EventLoopProxy<app::PageScript> proxy) : proxy_(std::move(proxy)) {}
  bool send(app::PageScript&& script) override;
  void wake() override;

 private:
  shell::EventLoopProxy<app::PageScript> proxy_;
};

// The origin rule of the request intake over a page URL in parsed form; none admits nothing.
bool origin_admits(const std::optional<shell::PageUrl>& url);

// The same rule once more in the page, when the script runs: the web process may have replaced the document
// between the check here and the evaluation there, so a script checked for one page could otherwise run in the
// next. page_origin_mark, a top-frame script at document start (before any of the page's own), judges the
// document's location.href once (an origin cannot change within a document) with nothing but string indexing and
// lengths, and keeps the verdict in a property of window that the page can neither write nor redefine;
// in_page_origin_check opens "if (<that verdict>) {", the script follows, then "\n}".
const std::string& page_origin_mark();
const std::string& in_page_origin_check();

// Replies and events reach only a page that may talk to the program: after a navigation to another origin the page
// gets none of the earlier page's replies or device events. `View` gives current_page() (a shell::PageReading)
// and evaluate_script; the verdict is judged again whenever the reading's generation changes, and the page judges
// it once more when the script runs (in_page_origin_check).
template <class View>
class OriginGuardedView final : public shell::ScriptEvaluator {
 public:
  explicit OriginGuardedView(View& view) : view_(&view) {}
  void evaluate_script(std::string_view source) override {
    const shell::PageReading& page = view_->current_page();
    if (page.generation != judged_) {
      allowed_ = origin_admits(page.url);
      judged_ = page.generation;
    }
    if (!allowed_) return;
    const std::string& check = in_page_origin_check();
    std::string guarded;
    guarded.reserve(check.size() + source.size() + 2);
    guarded += check;
    guarded += source;
    guarded += "\n}";
    view_->evaluate_script(guarded);
  }

 private:
  View* view_;
  std::uint64_t judged_ = 0;  // the generation that allowed_ was judged for; none yet
  bool allowed_ = false;
};

// main. Returns only when the task runtime or the web view cannot be built; otherwise the event loop ends the
// process.
Expected<void, std::string> run_main(std::string start_url);

}  // namespace velocanto
