// The command task and the command dispatcher. Every argument record is read before the first suspension.
#include <fmt/format.h>

#include <array>
#include <charconv>

#include "bluetooth/commands.hpp"
#include "bluetooth/records.hpp"
#include "ipc/ipc.hpp"
#include "json/args.hpp"
#include "logging/log.hpp"

namespace velocanto::ipc {

namespace {

using bluetooth::AppStatePtr;
using Json = nlohmann::json;

// The failure text stays plain prose here; reply_script turns it into a quoted string when the
// reply is built.
CommandResult invalid_arguments(const std::string& failure) {
  return CommandResult::failure(fmt::format("Invalid arguments: {}", failure));
}

// For commands that have no value to return. Success carries the literal null because reply_script
// pastes a success text unquoted, so it must already be a complete expression.
CommandResult done(const Expected<void, std::string>& outcome) {
  return outcome ? CommandResult::success("null") : CommandResult::failure(outcome.error());
}

// Writes the bytes as a JSON array of decimal numbers: 1 and 255 give "[1,255]", and an empty
// value gives "[]".
std::string bytes_json(const ble::Bytes& bytes) {
  std::string out = "[";
  for (std::size_t i = 0; i < bytes.size(); ++i) {
    if (i > 0) out.push_back(',');
    std::array<char, 4> digits{};
    // to_chars writes no terminating zero, so the end pointer it returns decides how much of the
    // buffer is appended; 200 appends three characters.
    out.append(digits.data(), std::to_chars(digits.data(), digits.data() + digits.size(), bytes[i]).ptr);
  }
  out.push_back(']');
  return out;
}

rt::Task<CommandResult> start_scan(Json args, AppStatePtr state) {
  auto parsed = json::read_scan_args(args);
  // Unreadable arguments end the command here, before state is moved on and the scan is requested.
  if (!parsed) co_return invalid_arguments(parsed.error());
  auto body = bluetooth::start_scan(std::move(state), std::move(parsed->filterUuids));
  const auto outcome = co_await std::move(body);
  co_return done(outcome);
}

rt::Task<CommandResult> stop_scan(Json, AppStatePtr state) {
  // Awaits nothing and ignores its arguments; the reply is null once this call returns.
  bluetooth::stop_scan_task(*state);
  co_return CommandResult::success("null");
}

rt::Task<CommandResult> connect(Json args, AppStatePtr state) {
  auto parsed = json::read_connect_args(args);
  if (!parsed) co_return invalid_arguments(parsed.error());
  auto body = bluetooth::connect(std::move(state), std::move(parsed->deviceId), std::move(parsed->filterUuids));
  const auto info = co_await std::move(body);
  // The error has to leave first, because a failed connect holds no device for *info to refer to.
  if (!info) co_return CommandResult::failure(info.error());
  std::string out;
  bluetooth::write_device_json(*info, out);
  co_return CommandResult::success(std::move(out));
}

rt::Task<CommandResult> disconnect(Json args, AppStatePtr state) {
  auto parsed = json::read_device_args(args);
  if (!parsed) co_return invalid_arguments(parsed.error());
  auto body = bluetooth::disconnect(std::move(state), std::move(parsed->deviceId));
  // No outcome is taken from this await, so the only failure built here is the one for unreadable
  // arguments.
  co_await std::move(body);
  co_return CommandResult::success("null");
}

rt::Task<CommandResult> read_value(Json args, AppStatePtr state) {
  auto parsed = json::read_characteristic_args(args);
  if (!parsed) co_return invalid_arguments(parsed.error());
  auto body = bluetooth::read_value(std::move(state), std::move(parsed->deviceId), std::move(parsed->serviceUuid),
                                    std::move(parsed->characteristicUuid));
  const auto value = co_await std::move(body);
  if (!value) co_return CommandResult::failure(value.error());
  co_return CommandResult::success(bytes_json(*value));
}

// Shared body of both write commands. The extra flag keeps it from fitting the function pointer in
// Command, so the two wrappers below fix the flag and expose the common two-parameter form.
rt::Task<CommandResult> write_value(Json args, AppStatePtr state, bool with_response) {
  auto parsed = json::read_write_args(args);
  if (!parsed) co_return invalid_arguments(parsed.error());
  auto body = bluetooth::write_value(std::move(state), std::move(parsed->deviceId), std::move(parsed->serviceUuid),
                                     std::move(parsed->characteristicUuid), std::move(parsed->value), with_response);
  const auto outcome = co_await std::move(body);
  co_return done(outcome);
}

rt::Task<CommandResult> write_with_response(Json args, AppStatePtr state) {
  auto body = write_value(std::move(args), std::move(state), true);
  co_return co_await std::move(body);
}

rt::Task<CommandResult> write_without_response(Json args, AppStatePtr state) {
  auto body = write_value(std::move(args), std::move(state), false);
  co_return co_await std::move(body);
}

rt::Task<CommandResult> get_connected_devices(Json, AppStatePtr state) {
  // Copied under the `devices` lock; written after it is released.
  const auto infos = bluetooth::connected_device_infos(*state);
  std::string out = "[";
  for (std::size_t i = 0; i < infos.size(); ++i) {
    if (i > 0) out.push_back(',');
    bluetooth::write_device_json(infos[i], out);
  }
  out.push_back(']');
  co_return CommandResult::success(std::move(out));
}

struct Command {
  std::string_view name;
  rt::Task<CommandResult> (*body)(Json args, AppStatePtr state);
};

// Maps the names a page sends to their bodies; note that plain "write_value" is the variant with
// response. Keep the size equal to the number of rows: a larger size would add entries with an
// empty name and a null body, which an empty command name would match. The fullscreen commands are
// answered in handle_ipc_message and so have no row.
constexpr std::array<Command, 8> kCommands{{
    {"start_scan", start_scan},
    {"stop_scan", stop_scan},
    {"connect", connect},
    {"disconnect", disconnect},
    {"read_value", read_value},
    {"write_value", write_with_response},
    {"write_value_without_response", write_without_response},
    {"get_connected_devices", get_connected_devices},
}};

}  // namespace

// Searches the table in order for an exact, case-sensitive name. An unknown name becomes an
// ordinary failure result, so the caller still has something to reply with.
rt::Task<CommandResult> dispatch_command(std::string cmd, nlohmann::json args, IpcContextPtr context) {
  for (const auto& command : kCommands) {
    if (command.name != cmd) continue;
    // Moving args inside the loop is fine because a match always returns. The command reference
    // stays valid across the await, since the table has static storage.
    auto body = command.body(std::move(args), context->state);
    co_return co_await std::move(body);
  }
  co_return CommandResult::failure(fmt::format("Unknown command: {}", cmd));
}

// Root of a spawned command: awaits the result, logs a failure and sends the reply under the
// request's id. It passes copies of cmd and context on, because both are needed again after the
// await.
rt::Task<void> run_command(std::string cmd, nlohmann::json args, IpcContextPtr context, std::uint64_t id) {
  auto dispatch = dispatch_command(cmd, std::move(args), context);
  CommandResult result = co_await std::move(dispatch);
  // Must come before the reply, which moves the result and its text away.
  if (!result.ok) log::warn(log::kTargetIpc, "Command {} failed: {}", cmd, result.text);
  resolve_request(*context->state->emitter, id, std::move(result));
}

}  // namespace velocanto::ipc
