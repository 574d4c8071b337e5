// Request intake on the main thread, and the reply scripts.
#include <fmt/format.h>

#include <array>

#include "ipc/ipc.hpp"
#include "json/args.hpp"
#include "json/request.hpp"
#include "logging/log.hpp"

#ifndef VELOCANTO_SITE_ORIGIN
// An origin must not end in '/': admits wants '/', '?' or '#' right after it, so with a trailing
// slash the path "/x" would leave 'x' there and be refused.
#define VELOCANTO_SITE_ORIGIN "https://app.velocanto.com"
#endif
#ifndef VELOCANTO_DEV_ORIGIN
#define VELOCANTO_DEV_ORIGIN "http://localhost:5173"
#endif

namespace velocanto::ipc {

std::string_view site_origin() { return VELOCANTO_SITE_ORIGIN; }
std::string_view dev_origin() { return VELOCANTO_DEV_ORIGIN; }

// An empty path becomes "/", and a query that is present but empty still adds '?'. Authority
// "host" with neither scheme nor path and an empty query gives "host/?".
std::string url_text(const shell::PageUrl& url) {
  std::string text;
  if (!url.scheme.empty()) {
    text += url.scheme;
    text += "://";
  }
  text += url.authority;
  text += url.path.empty() ? "/" : url.path;
  if (url.query) {
    text.push_back('?');
    text += *url.query;
  }
  return text;
}

namespace {

// A matching prefix alone is not enough. With an origin ending in ":5173", a URL that goes on with
// "/x" passes, but port 51730 is refused because the next character is '0'. The comparison is
// case-sensitive.
bool admits(std::string_view origin, std::string_view url) {
  if (url.size() < origin.size() || url.substr(0, origin.size()) != origin) return false;
  if (url.size() == origin.size()) return true;
  const char next = url[origin.size()];
  return next == '/' || next == '?' || next == '#';
}

}  // namespace

bool origin_allowed(std::string_view url, std::span<const std::string_view> origins) {
  for (const auto origin : origins) {
    if (admits(origin, url)) return true;
  }
  return false;
}

bool origin_allowed(std::string_view url) {
  const std::array<std::string_view, 2> origins{site_origin(), dev_origin()};
  return origin_allowed(url, origins);
}

// Reports success without reading the window's state back; "null" is the JSON text for no data.
CommandResult apply_fullscreen(shell::FullscreenControl& window, bool fullscreen) {
  window.set_fullscreen(fullscreen);
  return CommandResult::success("null");
}

void handle_ipc_message(const IpcHandlerState& state, shell::IpcMessage message) {
  // A URL that the web-view layer cannot read admits nothing; it is logged as WebKit reports it.
  const std::string url = message.url ? url_text(*message.url) : std::move(message.uri);
  // The missing URL has to be tested as well, because `url` then holds the raw uri, whose text
  // alone could pass the origin rule.
  if (!message.url || !origin_allowed(url)) {
    log::warn(log::kTargetIpc, "Rejected IPC from disallowed origin: {}", url);
    return;
  }
  auto request = json::read_request(message.body);
  // No reply goes out here, since without a parsed request there is no id to answer. Bad arguments
  // further down do get a failure reply.
  if (!request) {
    log::warn(log::kTargetIpc, "Malformed IPC message: {}", request.error());
    return;
  }
  const auto& context = state.context;
  if (request->cmd == "set_fullscreen") {
    auto args = json::read_fullscreen_args(request->args);
    CommandResult result = args ? apply_fullscreen(*state.window, args->fullscreen)
                                : CommandResult::failure(fmt::format("Invalid arguments: {}", args.error()));
    resolve_request(*context->state->emitter, request->id, std::move(result));
  } else if (request->cmd == "is_fullscreen") {
    resolve_request(*context->state->emitter, request->id,
                    CommandResult::success(state.window->is_fullscreen() ? "true" : "false"));
  } else {
    // Detached: the handle is dropped and the task runs on to its reply.
    context->runtime.spawn(run_command(std::move(request->cmd), std::move(request->args), context, request->id));
  }
}

// Success text goes into the script as it is, so it must already be a JSON value; failure text is
// plain and gets quoted here. Id 7 with "null" gives native._resolve(7,true,null).
std::string reply_script(std::uint64_t id, const CommandResult& result) {
  if (result.ok) return fmt::format("native._resolve({},true,{})", id, result.text);
  return fmt::format("native._resolve({},false,{})", id, app::json_quote(result.text));
}

void resolve_request(const app::PageEmitter& emitter, std::uint64_t id, CommandResult result) {
  app::post_script(emitter, app::PageScript{reply_script(id, result)});
}

}  // namespace velocanto::ipc
