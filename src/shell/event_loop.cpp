/*
 * Runs the GTK main loop on the main thread and feeds one handler from two queues: window events,
 * touched by the main thread alone, and user events, which come from other threads through a
 * locked channel. A custom GLib source joins them: its prepare and check steps ask whether
 * something is pending, and its dispatch step hands the events to the handler one at a time. The
 * handler asks for an exit through a flow object, and the first status seen ends the iteration.
 * Shutdown then closes the channel, delivers a last event, releases the caller's state and exits
 * the process, so control never returns to the caller.
 */
#include "shell/event_loop.hpp"

#include <gtk/gtk.h>
#include <unistd.h>

#include <cerrno>
#include <cstdio>
#include <cstdlib>
#include <exception>
#include <string>

#include "shell/dark_style.hpp"
#include "shell/glib_log.hpp"
#include "shell/loop_core.hpp"

namespace velocanto::shell {

namespace {

// Start-up of the window layer cannot go on: say why on stderr and end the process.
[[noreturn]] void fatal(const std::string& what) {
  // _Exit need not flush stdio buffers, so output printed earlier could be lost without this.
  std::fflush(stdout);
  std::fprintf(stderr, "Fatal error: %s\n", what.c_str());
  std::fflush(stderr);
  // Nothing has been handed to the loop yet; skip static destructors while the task runtime's threads exist.
  std::_Exit(EXIT_FAILURE);
}

}  // namespace

namespace detail {

bool UserChannel::push(std::unique_ptr<ErasedEvent>& event) {
  std::lock_guard lock(mutex_);
  // Checked under the same lock as the append, so close() cannot run between the two and leave an
  // event in a queue it has already emptied.
  if (closed_) return false;
  queue_.push_back(std::move(event));
  return true;
}

std::unique_ptr<ErasedEvent> UserChannel::pop() {
  std::lock_guard lock(mutex_);
  if (queue_.empty()) return nullptr;
  auto event = std::move(queue_.front());
  queue_.pop_front();
  return event;
}

std::deque<std::unique_ptr<ErasedEvent>> UserChannel::take_all() {
  std::deque<std::unique_ptr<ErasedEvent>> out;
  // Before the lock: a sender whose push this take misses finds the mark clear, or set by a later claimer.
  wake_claimed_.store(false, std::memory_order_release);
  std::lock_guard lock(mutex_);
  // The swap keeps the lock short, and the events are handled after it is released, so a handler
  // can send new ones without deadlocking.
  out.swap(queue_);
  return out;
}

bool UserChannel::empty() const {
  std::lock_guard lock(mutex_);
  return queue_.empty();
}

std::size_t UserChannel::size() const {
  std::lock_guard lock(mutex_);
  return queue_.size();
}

void UserChannel::close() {
  // An event's destructor may run arbitrary code, including a call back into this channel, which
  // would deadlock on the non-recursive mutex.
  std::deque<std::unique_ptr<ErasedEvent>> dropped;
  {
    std::lock_guard lock(mutex_);
    closed_ = true;
    dropped.swap(queue_);
  }
  // `dropped` is destroyed here, outside the lock.
}

bool UserChannel::closed() const {
  std::lock_guard lock(mutex_);
  return closed_;
}

void wake_default_main_context() {
  GMainContext* context = g_main_context_ref(g_main_context_default());
  g_main_context_wakeup(context);
  g_main_context_unref(context);
}

// GLib allocates this block and passes it back as a GSource*, so `base` must stay the first member
// for the casts to hold.
struct LoopCore::Source {
  GSource base;
  LoopCore* core;
};

LoopCore::LoopCore(std::string application_id, std::shared_ptr<UserChannel> channel)
    : application_id_(std::move(application_id)), channel_(std::move(channel)) {
  // On Linux the thread id equals the process id only in the main thread.
  if (gettid() != getpid()) fatal("the event loop must be created on the main thread");

  // GTK sees only the program's name, never the command line.
  char* program = program_invocation_name != nullptr ? program_invocation_name : const_cast<char*>("velocanto");
  char* args[] = {program, nullptr};
  int argc = 1;
  char** argv = args;
  if (!gtk_init_check(&argc, &argv)) fatal("failed to initialize GTK (no display?)");

  if (!g_main_context_acquire(g_main_context_default()))
    fatal("the default GLib main context is owned by another thread");

  if (!g_application_id_is_valid(application_id_.c_str())) fatal("invalid application id " + application_id_);
  application_ = gtk_application_new(application_id_.c_str(), G_APPLICATION_DEFAULT_FLAGS);
  g_signal_connect(application_, "activate", G_CALLBACK(&LoopCore::on_activate), this);
  GError* error = nullptr;
  // Registration decides whether this process is the primary instance, so is_remote() has an
  // answer only after it.
  if (!g_application_register(G_APPLICATION(application_), nullptr, &error)) {
    std::string message = error != nullptr ? error->message : "unknown error";
    g_clear_error(&error);
    fatal("failed to register the application: " + message);
  }

  if (gdk_display_get_default() == nullptr) fatal("no default display");

  dark_style_ = std::make_unique<DarkStyleFollower>();
}

LoopCore::~LoopCore() {
  if (source_ != nullptr) {
    g_source_destroy(source_);
    g_source_unref(source_);
  }
  dark_style_.reset();
  if (application_ != nullptr) {
    g_signal_handlers_disconnect_by_data(application_, this);
    g_object_unref(application_);
  }
  g_main_context_release(g_main_context_default());
}

bool LoopCore::is_remote() const { return g_application_get_is_remote(G_APPLICATION(application_)); }

// Needs no wake-up: the caller is on the loop's own thread, and the next prepare step sees the
// entry.
void LoopCore::queue(CoreEventKind kind) { window_events_.push_back(kind); }

void LoopCore::on_activate(GApplication*, gpointer self) { static_cast<LoopCore*>(self)->queue(CoreEventKind::Start); }

bool LoopCore::has_pending() const {
  if (handler_ == nullptr || exit_status_) return false;
  // A sender claims a wake-up after every push and only take_all clears the claim: the look needs no lock.
  return !window_events_.empty() || channel_->wake_claimed();
}

gboolean LoopCore::source_prepare(GSource* source, gint* timeout) {
  *timeout = -1;  // woken by g_main_context_wakeup, never by a timer
  return reinterpret_cast<Source*>(source)->core->has_pending();
}

gboolean LoopCore::source_check(GSource* source) { return reinterpret_cast<Source*>(source)->core->has_pending(); }

gboolean LoopCore::source_dispatch(GSource* source, GSourceFunc, gpointer) {
  reinterpret_cast<Source*>(source)->core->dispatch_pending();
  return G_SOURCE_CONTINUE;
}

// Exceptions stop here because the callers below are GLib's C frames. `flow_` persists between
// events, while `exit_status_` keeps the first status: after set_exit(3), a set_exit(0) during
// LoopEnding still exits with 3.
void LoopCore::deliver(CoreEventKind kind, std::unique_ptr<ErasedEvent> user) {
  try {
    (*handler_)(kind, std::move(user), flow_);
  } catch (...) {
    warn_handler_failure("event handler", std::current_exception());
  }
  if (!exit_status_ && flow_.exit_status()) exit_status_ = flow_.exit_status();
}

void LoopCore::dispatch_pending() {
  while (!window_events_.empty() && !exit_status_) {
    const CoreEventKind kind = window_events_.front();
    // Removed before delivery, so the handler may queue further window events; this loop picks
    // them up in the same pass, ahead of user events.
    window_events_.pop_front();
    deliver(kind, nullptr);
  }
  // Only what is queued now: a busy sender must not keep GTK from its own events.
  auto events = channel_->take_all();
  for (auto& event : events) {
    // Events left after an exit request are destroyed undelivered with `events`.
    if (exit_status_) break;
    deliver(CoreEventKind::User, std::move(event));
  }
}

void LoopCore::finish(int status, const std::function<void()>& release_state) {
  // Closing first makes sends from other threads fail before the state goes away. The state needs
  // an explicit release because std::exit does not unwind the stack that holds it.
  channel_->close();
  release_state();
  std::fflush(stdout);
  std::exit(status);
}

void LoopCore::run(const CoreHandler& handler, const std::function<void()>& release_state) {
  GMainContext* context = g_main_context_default();
  if (!g_main_context_acquire(context)) finish(1, release_state);

  if (is_remote()) {
    // The primary instance gets the activation; nothing is dispatched here.
    g_application_activate(G_APPLICATION(application_));
    // The activation travels over D-Bus, and exiting before the flush could lose it.
    if (GDBusConnection* bus = g_application_get_dbus_connection(G_APPLICATION(application_)))
      g_dbus_connection_flush_sync(bus, nullptr, nullptr);
    finish(0, release_state);
  }

  static GSourceFuncs funcs = {
      &LoopCore::source_prepare, &LoopCore::source_check, &LoopCore::source_dispatch, nullptr, nullptr, nullptr};
  source_ = g_source_new(&funcs, sizeof(Source));
  reinterpret_cast<Source*>(source_)->core = this;
  g_source_set_name(source_, "velocanto event loop");
  g_source_attach(source_, context);
  handler_ = &handler;

  // In the primary instance this emits "activate", which only queues Start; the handler first runs
  // inside the iteration below.
  g_application_activate(G_APPLICATION(application_));
  while (!exit_status_) g_main_context_iteration(context, TRUE);

  g_source_destroy(source_);
  g_source_unref(source_);
  source_ = nullptr;
  channel_->close();
  // Delivered directly, since has_pending() reports nothing once an exit status is set.
  deliver(CoreEventKind::LoopEnding, nullptr);
  handler_ = nullptr;
  finish(*exit_status_, release_state);
}

void run_core(LoopCore& core, const CoreHandler& handler, const std::function<void()>& release_state) {
  core.run(handler, release_state);
}

}  // namespace detail

EventLoopBase::EventLoopBase(std::string_view application_id) : channel_(std::make_shared<detail::UserChannel>()) {
  // Assigned in the body because `core_` is declared before `channel_`: an initializer for it
  // would read the channel before it was constructed.
  core_ = std::make_unique<detail::LoopCore>(std::string(application_id), channel_);
}

// Proxies share ownership of the channel and may outlive the loop; closing it makes their later
// sends return the event.
EventLoopBase::~EventLoopBase() { channel_->close(); }

bool EventLoopBase::is_remote() const { return core_->is_remote(); }

}  // namespace velocanto::shell
