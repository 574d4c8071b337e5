// The web-view layer over WebKitGTK: a web context with optional persistent storage, and a web view with scripts
// at document start, the "ipc" message channel and script evaluation held back until the first load commits.
// GTK-free; main thread only.
#pragma once

#include <cstdint>
#include <filesystem>
#include <functional>
#include <memory>
#include <optional>
#include <string>
#include <vector>

#include "runtime/expected.hpp"
#include "shell/ipc_message.hpp"
#include "shell/script_evaluator.hpp"
#include "shell/window.hpp"

namespace velocanto::shell {

class WebContext {
 public:
  // With a folder: website data and cache under it, cookies kept in <folder>/cookies (WebKit's text format).
  // Without: WebKit's default storage and no persistent cookies.
  static std::shared_ptr<WebContext> create(const std::optional<std::filesystem::path>& data_dir);
  ~WebContext();
  WebContext(const WebContext&) = delete;
  WebContext& operator=(const WebContext&) = delete;

  struct Impl;
  Impl& impl() const { return *impl_; }

 private:
  explicit WebContext(std::unique_ptr<Impl> impl);
  std::unique_ptr<Impl> impl_;
};

struct InitScript {
  std::string source;
  bool top_frame_only = true;
};

// Called on the main thread for every message the page posts through window.ipc.postMessage.
using MessageHandler = std::function<void(IpcMessage message)>;

struct WebViewOptions {
  std::shared_ptr<WebContext> context;
  std::string url;
  // Injected at document start, after the layer's own script that defines window.ipc.
  std::vector<InitScript> scripts;
  MessageHandler on_message;
};

// One reading of the page's URL text: parse_page_url of it, and a number that changes whenever the text does.
struct PageReading {
  std::uint64_t generation = 0;  // 1 for the first text read, then one more for each change
  std::optional<PageUrl> url;
};

// parse_page_url of the latest text, parsed again only when the text differs from the one before.
class PageUrlCache {
 public:
  // `uri` may be null (the view has no URL); the reading stays valid until the next call.
  const PageReading& read(const char* uri);

 private:
  std::optional<std::string> text_;
  PageReading reading_;
};

class WebView final : public ScriptEvaluator {
 public:
  // Builds the view inside `box`, expanding to fill it, starts loading the URL and gives the view the focus.
  static Expected<std::unique_ptr<WebView>, std::string> build(ContentBox& box, WebViewOptions options);
  ~WebView() override;
  WebView(const WebView&) = delete;
  WebView& operator=(const WebView&) = delete;

  // Queued until the first page load commits, then run in order; immediate from then on.
  void evaluate_script(std::string_view source) override;

  // The page's current URL as WebKit reports it now, in parsed form (parse_page_url, redone only when the text
  // has changed since the last reading); none without one that can be read.
  const PageReading& current_page() const;

  struct Impl;

 private:
  explicit WebView(std::unique_ptr<Impl> impl);
  std::unique_ptr<Impl> impl_;
};

// The layer's own document-start script: a non-writable, non-configurable window.ipc whose frozen value has one
// member, postMessage(x), forwarding x with the view's key to the "ipc" script message handler.
std::string ipc_script(std::string_view key);

// The page's URL in parsed form, as GLib's strict parser reads it, or none when it cannot. Percent-escapes stay
// as GLib keeps them; a '%' after the authority that starts no escape (WebKit keeps such a '%', GLib refuses the
// whole URL for it) is read as "%25". The scheme and the authority are never relaxed.
std::optional<PageUrl> parse_page_url(const char* uri);

}  // namespace velocanto::shell
