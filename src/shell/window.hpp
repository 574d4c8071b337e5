// The program's one top-level window, with a vertical content box that fills it. GTK-free; main thread only.
#pragma once

#include <memory>
#include <string_view>

#include "shell/event_loop.hpp"
#include "shell/ipc_message.hpp"

namespace velocanto::shell {

// Opaque: a GTK box into which a web view can be built.
class ContentBox;

class Window final : public FullscreenControl {
 public:
  // A visible, decorated, closable 800x600 window without size limits, attached to the loop's application. Its
  // close request reaches the loop's handler as CloseRequested; the window itself never closes on it.
  static std::shared_ptr<Window> create(const EventLoopBase& loop, std::string_view title);
  ~Window() override;
  Window(const Window&) = delete;
  Window& operator=(const Window&) = delete;

  // The vertical box that fills the window; null only when the window has none.
  ContentBox* default_vbox() const;

  // Borderless full screen on the monitor the window is on, or windowed. The mode is recorded at once, before the
  // window manager acts, and is_fullscreen reports that record.
  void set_fullscreen(bool fullscreen) override;
  bool is_fullscreen() const override;

  struct Impl;

 private:
  explicit Window(std::unique_ptr<Impl> impl);
  std::unique_ptr<Impl> impl_;
};

}  // namespace velocanto::shell
