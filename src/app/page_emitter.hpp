// The one road from any thread back to the page: scripts go through the window event loop's proxy and are
// evaluated in the web view on the main thread.
#pragma once

#include <concepts>
#include <memory>
#include <mutex>
#include <string>
#include <string_view>

#include "logging/log.hpp"
#include "runtime/expected.hpp"

namespace velocanto::app {

// One JavaScript source text to evaluate in the page; the window event loop's user event.
struct PageScript {
  std::string source;
};

// The sending end of the window event loop's user-event channel (the shell's proxy, or a fake in tests).
class ScriptSender {
 public:
  virtual ~ScriptSender() = default;
  // Queues the script; false when the loop has closed (the script is then dropped). Never blocks.
  virtual bool send(PageScript&& script) = 0;
  // Wakes the default GLib main context so the loop delivers the event without waiting for another source.
  virtual void wake() = 0;
};

class PageEmitter {
 public:
  explicit PageEmitter(std::unique_ptr<ScriptSender> sender) : sender_(std::move(sender)) {}
  PageEmitter(const PageEmitter&) = delete;
  PageEmitter& operator=(const PageEmitter&) = delete;

 private:
  friend void post_script(const PageEmitter& emitter, PageScript script);
  mutable std::mutex mutex_;  // held for one send and the wake-up
  std::unique_ptr<ScriptSender> sender_;
};

// Hands the script to the event loop from any thread; dropped silently once the loop has closed.
void post_script(const PageEmitter& emitter, PageScript script);

// The JSON string literal of `text`: quotes, escapes the quote, the backslash and the control bytes only.
std::string json_quote(std::string_view text);
void append_json_quoted(std::string& out, std::string_view text);

// "native._emit(<quoted event>,<payload>)"
std::string event_script(std::string_view event, std::string_view payload_json);

// An event payload: writes its compact JSON form, members in declared order, or reports why it cannot.
template <class P>
concept JsonPayload = requires(const P& payload, std::string& out) {
  { payload.write_json(out) } -> std::same_as<Expected<void, std::string>>;
};

template <JsonPayload P>
void emit(const PageEmitter& emitter, std::string_view event, const P& payload) {
  std::string json;
  if (auto written = payload.write_json(json); !written) {
    log::error(log::kTargetApp, "Failed to serialize {} payload: {}", event, written.error());
    return;
  }
  post_script(emitter, PageScript{event_script(event, json)});
}

}  // namespace velocanto::app
