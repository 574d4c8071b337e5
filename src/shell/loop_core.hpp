// Internal to the shell: the GTK side of the event loop. Includes GTK; never include it outside src/shell.
#pragma once

#include <gtk/gtk.h>

#include <deque>
#include <functional>
#include <memory>
#include <optional>
#include <string>

#include "shell/event_loop.hpp"

namespace velocanto::shell {

class DarkStyleFollower;

// The window's content box as the web-view layer builds into it.
class ContentBox {
 public:
  explicit ContentBox(GtkWidget* box) : widget(box) {}
  GtkWidget* widget;  // a GtkBox, owned by the window
};

}  // namespace velocanto::shell

namespace velocanto::shell::detail {

class LoopCore {
 public:
  LoopCore(std::string application_id, std::shared_ptr<UserChannel> channel);
  ~LoopCore();
  LoopCore(const LoopCore&) = delete;
  LoopCore& operator=(const LoopCore&) = delete;

  GtkApplication* application() const { return application_; }
  bool is_remote() const;

  // Main thread: queues a window event for the handler.
  void queue(CoreEventKind kind);

  [[noreturn]] void run(const CoreHandler& handler, const std::function<void()>& release_state);

 private:
  struct Source;

  bool has_pending() const;
  void dispatch_pending();
  void deliver(CoreEventKind kind, std::unique_ptr<ErasedEvent> user);
  [[noreturn]] void finish(int status, const std::function<void()>& release_state);

  static gboolean source_prepare(GSource* source, gint* timeout);
  static gboolean source_check(GSource* source);
  static gboolean source_dispatch(GSource* source, GSourceFunc callback, gpointer user_data);
  static void on_activate(GApplication* application, gpointer self);

  std::string application_id_;
  std::shared_ptr<UserChannel> channel_;
  GtkApplication* application_ = nullptr;
  std::unique_ptr<DarkStyleFollower> dark_style_;
  std::deque<CoreEventKind> window_events_;  // main thread only
  GSource* source_ = nullptr;
  const CoreHandler* handler_ = nullptr;  // set while running
  ControlFlow flow_;
  std::optional<int> exit_status_;
};

}  // namespace velocanto::shell::detail
