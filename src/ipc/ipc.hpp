// Request intake, the command task and the replies.
#pragma once

#include <nlohmann/json.hpp>

#include <cstdint>
#include <memory>
#include <span>
#include <string>
#include <string_view>

#include "app/page_emitter.hpp"
#include "bluetooth/app_state.hpp"
#include "runtime/runtime.hpp"
#include "shell/ipc_message.hpp"

namespace velocanto::ipc {

// The outcome of one command: success holds a JSON text ("null" without data); failure a message for the page.
struct CommandResult {
  bool ok = true;
  std::string text;

  static CommandResult success(std::string json) { return {true, std::move(json)}; }
  static CommandResult failure(std::string message) { return {false, std::move(message)}; }
  friend bool operator==(const CommandResult&, const CommandResult&) = default;
};

// Never changed after start-up.
struct IpcContext {
  rt::Handle runtime;
  std::shared_ptr<bluetooth::AppState> state;
};
using IpcContextPtr = std::shared_ptr<const IpcContext>;

// What the web view's message channel owns and hands to handle_ipc_message for every message.
struct IpcHandlerState {
  IpcContextPtr context;
  std::shared_ptr<shell::FullscreenControl> window;
};

// Built-in allowed origins, in the order they are tried.
std::string_view site_origin();
std::string_view dev_origin();

// "scheme://authority/path?query" as the origin rule reads it.
std::string url_text(const shell::PageUrl& url);
// True when some allowed origin admits `url_text` (each compared over its own length, then end, '/', '?' or '#').
bool origin_allowed(std::string_view url_text);
// The same rule over `origins`, tried in order.
bool origin_allowed(std::string_view url_text, std::span<const std::string_view> origins);

// Main thread: the origin rule, the request reader, the two window commands; every other command as a task.
void handle_ipc_message(const IpcHandlerState& state, shell::IpcMessage message);

CommandResult apply_fullscreen(shell::FullscreenControl& window, bool fullscreen);

// The command task of one request.
rt::Task<void> run_command(std::string cmd, nlohmann::json args, IpcContextPtr context, std::uint64_t id);

// "native._resolve(<id>,true,<json>)" or "native._resolve(<id>,false,<quoted message>)".
std::string reply_script(std::uint64_t id, const CommandResult& result);
void resolve_request(const app::PageEmitter& emitter, std::uint64_t id, CommandResult result);

// The one door into the Bluetooth LE bridge.
rt::Task<CommandResult> dispatch_command(std::string cmd, nlohmann::json args, IpcContextPtr context);

}  // namespace velocanto::ipc
