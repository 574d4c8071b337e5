// Signal streams of a connection: the signals that match a stream's rules, queued for it as they are dispatched.
#include <algorithm>
#include <string_view>

#include "dbus/connection_core.hpp"

namespace velocanto::dbus {

namespace {

// A signal's header fields, read once; libdbus keeps the texts while the message lives.
struct Header {
  std::string_view interface, member, path;
  explicit Header(const Message& message)
      : interface(text(dbus_message_get_interface(message.get()))),
        member(text(dbus_message_get_member(message.get()))),
        path(text(dbus_message_get_path(message.get()))) {}
  // A header field the message lacks comes as null, which a string_view must not be built from. It
  // becomes an empty view, so only a rule that leaves that field empty can match it.
  static std::string_view text(const char* value) { return value != nullptr ? value : std::string_view(); }
};

// An empty field of the rule matches anything: a rule with only `member` set takes that member
// from every interface and path.
bool matches(const SignalMatch& match, const Header& header) {
  if (!match.interface.empty() && match.interface != header.interface) return false;
  if (!match.member.empty() && match.member != header.member) return false;
  if (!match.path.empty() && match.path != header.path) return false;
  return true;
}

}  // namespace

struct SignalStream::State {
  std::vector<SignalMatch> matches;
  std::shared_ptr<AsyncQueue<Message>> queue = std::make_shared<AsyncQueue<Message>>();
  // Weak because the core's subscriber list owns the states; an owning pointer back would keep
  // both alive.
  std::weak_ptr<Connection::Core> core;
};

// Picks the queues under the lock, then only appends to deferred_signals after releasing it;
// nothing is pushed to a queue here. A stream is picked once even when several of its rules match.
void Connection::Core::route_signal(const Message& signal) {
  const Header header(signal);
  std::vector<std::shared_ptr<AsyncQueue<Message>>> receivers;
  {
    std::lock_guard lock(subscribers_mutex);
    for (const auto& state : subscribers)
      if (std::any_of(state->matches.begin(), state->matches.end(),
                      [&](const SignalMatch& match) { return matches(match, header); }))
        receivers.push_back(state->queue);
  }
  for (auto& queue : receivers) deferred_signals.emplace_back(std::move(queue), signal);
}

// Setting the flag and emptying the list under one lock leaves no gap: a concurrent subscribe is
// either in `ended` and closed below, or sees the flag and closes its own queue.
void Connection::Core::end_streams() {
  std::vector<std::shared_ptr<SignalStream::State>> ended;
  {
    std::lock_guard lock(subscribers_mutex);
    subscribers_ended = true;
    ended.assign(subscribers.begin(), subscribers.end());
    subscribers.clear();
  }
  for (auto& state : ended) state->queue->close();
}

SignalStream::~SignalStream() {
  if (auto core = state_->core.lock()) {
    std::lock_guard lock(core->subscribers_mutex);
    core->subscribers.remove(state_);
  }
  state_->queue->close();
}

rt::Task<std::optional<Message>> SignalStream::next() {
  // The coroutine's own reference keeps the queue alive while pop waits, even if the stream is
  // destroyed meanwhile.
  auto queue = state_->queue;
  co_return co_await queue->pop();
}

std::unique_ptr<SignalStream> Connection::subscribe(std::vector<SignalMatch> matches) {
  auto state = std::make_shared<SignalStream::State>();
  state->matches = std::move(matches);
  state->core = core_;
  bool ended = false;
  {
    std::lock_guard lock(core_->subscribers_mutex);
    ended = core_->subscribers_ended;
    if (!ended) core_->subscribers.push_back(state);
  }
  if (ended) state->queue->close();
  return std::unique_ptr<SignalStream>(new SignalStream(std::move(state)));
}

}  // namespace velocanto::dbus
