// The program's start-up: the fixed order in which main builds the logger, the task runtime, the window event
// loop, the window, the shared objects, the web context and the web view, then hands the main thread to the loop.
#pragma once

#include <memory>
#include <string>
#include <string_view>

#include "app/page_emitter.hpp"
#include "runtime/expected.hpp"
#include "shell/event_loop.hpp"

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

// main. Returns only when the task runtime or the web view cannot be built; otherwise the event loop ends the
// process.
Expected<void, std::string> run_main(std::string start_url);

}  // namespace velocanto
