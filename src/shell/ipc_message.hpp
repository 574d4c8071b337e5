// What the web-view layer hands to the program for each message the page posts, and the window's fullscreen
// control. GTK-free so the program's logic can include it.
#pragma once

#include <optional>
#include <string>

namespace velocanto::shell {

// The page's current URL in parsed form. A URL here never carries a fragment; a '%' of the path or the query
// that starts no escape reads as the escape "%25".
struct PageUrl {
  std::string scheme;     // may be empty
  std::string authority;  // host, and ":port" when present
  std::string path;       // may be empty
  std::optional<std::string> query;
};

struct IpcMessage {
  std::string uri;             // the page's URL as WebKit reports it; empty when the view has none
  std::optional<PageUrl> url;  // its parsed form; none when the layer cannot read it
  std::string body;
};

class FullscreenControl {
 public:
  virtual ~FullscreenControl() = default;
  // Borderless full screen on the window's current monitor, or windowed. Recorded at once.
  virtual void set_fullscreen(bool fullscreen) = 0;
  virtual bool is_fullscreen() const = 0;
};

}  // namespace velocanto::shell
