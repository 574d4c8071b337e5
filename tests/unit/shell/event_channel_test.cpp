#include <glib.h>
#include <gtest/gtest.h>

#include <chrono>
#include <condition_variable>
#include <cstddef>
#include <memory>
#include <mutex>
#include <string>
#include <thread>
#include <vector>

#include "shell/event_loop.hpp"

namespace velocanto::shell {
namespace {

struct Tagged {
  int sender;
  int sequence;
};

// Pops until the channel gives null, which means empty for now, not finished; senders must be done
// before the call.
std::vector<Tagged> drain(detail::UserChannel& channel) {
  std::vector<Tagged> out;
  while (auto event = channel.pop()) out.push_back(static_cast<detail::TypedEvent<Tagged>&>(*event).value);
  return out;
}

TEST(EventLoopProxy, KeepsEachSendersOrderAcrossThreads) {
  auto channel = std::make_shared<detail::UserChannel>();
  const EventLoopProxy<Tagged> proxy(channel);
  constexpr int kSenders = 6;
  constexpr int kEach = 2000;
  // As in the program, the default context exists before any other thread wakes it (GLib creates it under a
  // lock of its own that ThreadSanitizer cannot see).
  proxy.wake();
  std::vector<std::thread> senders;
  for (int s = 0; s < kSenders; ++s) {
    // Each thread holds its own copy of the proxy, and the copies feed the one channel.
    senders.emplace_back([proxy, s] {
      for (int i = 0; i < kEach; ++i) {
        ASSERT_TRUE(proxy.send(Tagged{s, i}));
        proxy.wake();  // no loop runs here: waking the default context must still be harmless
      }
    });
  }
  for (auto& t : senders) t.join();

  const auto events = drain(*channel);
  ASSERT_EQ(events.size(), static_cast<std::size_t>(kSenders * kEach));
  // Holds the next sequence number expected from each sender. Threads may interleave freely, but
  // sender 2 must still show 0, 1, 2 and so on up to 1999.
  std::vector<int> next(kSenders, 0);
  for (const auto& e : events) {
    ASSERT_EQ(e.sequence, next[e.sender]) << "sender " << e.sender;
    ++next[e.sender];
  }
}

TEST(UserChannel, AWakeUpIsClaimedOnceUntilTakeAllClearsTheMark) {
  detail::UserChannel channel;
  EXPECT_FALSE(channel.wake_claimed());
  EXPECT_TRUE(channel.claim_wake());
  EXPECT_FALSE(channel.claim_wake()) << "a second sender rides on the first wake-up";
  EXPECT_TRUE(channel.wake_claimed());
  channel.take_all();
  EXPECT_FALSE(channel.wake_claimed()) << "take_all clears the mark";
  EXPECT_TRUE(channel.claim_wake());
  EXPECT_TRUE(channel.wake_claimed());
}

// How far the loop has come, for senders that wait for it.
struct Progress {
  std::mutex mutex;
  std::condition_variable changed;
  std::size_t received = 0;
  bool in_order = true;
  bool stalled = false;  // a sender waited in vain: a wake-up was lost
  std::size_t queued_then = 0;
};

// The main loop's side as LoopCore runs it: ready while a wake-up is claimed; every dispatch takes the queue.
struct LoopSide {
  GSource base;
  detail::UserChannel* channel;
  std::vector<int>* next;  // per sender: the sequence number expected next
  Progress* progress;

  static gboolean prepare(GSource* source, gint* timeout) {
    *timeout = -1;
    return check(source);
  }
  static gboolean check(GSource* source) { return reinterpret_cast<LoopSide*>(source)->channel->wake_claimed(); }
  static gboolean dispatch(GSource* source, GSourceFunc, gpointer) {
    auto* self = reinterpret_cast<LoopSide*>(source);
    auto events = self->channel->take_all();
    std::lock_guard lock(self->progress->mutex);
    for (auto& event : events) {
      const Tagged tagged = static_cast<detail::TypedEvent<Tagged>&>(*event).value;
      self->progress->in_order = self->progress->in_order && tagged.sequence == (*self->next)[tagged.sender];
      (*self->next)[tagged.sender] = tagged.sequence + 1;
      ++self->progress->received;
    }
    self->progress->changed.notify_all();
    return G_SOURCE_CONTINUE;
  }
};

TEST(EventLoopProxy, NoWakeUpIsLostWhileSendersRideOnTheMark) {
  // In every round each sender posts a short burst, then all wait until the loop has taken the round: a round's
  // last script that no wake-up covers would stay queued while the loop sleeps.
  constexpr int kSenders = 6;
  constexpr int kRounds = 3000;
  const auto burst = [](int sender, int round) { return 1 + (sender + round) % 3; };
  std::vector<std::size_t> after_round(kRounds);
  std::size_t total = 0;
  for (int r = 0; r < kRounds; ++r) {
    for (int s = 0; s < kSenders; ++s) total += static_cast<std::size_t>(burst(s, r));
    after_round[r] = total;
  }

  GMainContext* context = g_main_context_default();
  ASSERT_TRUE(g_main_context_acquire(context));
  auto channel = std::make_shared<detail::UserChannel>();
  const EventLoopProxy<Tagged> proxy(channel);
  Progress progress;
  std::vector<int> next(kSenders, 0);
  static GSourceFuncs funcs = {&LoopSide::prepare, &LoopSide::check, &LoopSide::dispatch, nullptr, nullptr, nullptr};
  GSource* source = g_source_new(&funcs, sizeof(LoopSide));
  auto* side = reinterpret_cast<LoopSide*>(source);
  side->channel = channel.get();
  side->next = &next;
  side->progress = &progress;
  g_source_attach(source, context);

  std::vector<std::thread> senders;
  for (int s = 0; s < kSenders; ++s) {
    senders.emplace_back([&, s] {
      int sequence = 0;
      for (int r = 0; r < kRounds; ++r) {
        for (int i = burst(s, r); i > 0; --i) {
          // As post_script does: a send, then the wake-up.
          if (!proxy.send(Tagged{s, sequence++})) return;
          proxy.wake();
        }
        std::unique_lock lock(progress.mutex);
        const bool taken = progress.changed.wait_for(lock, std::chrono::seconds(20), [&] {
          return progress.received >= after_round[r] || progress.stalled;
        });
        if (!taken) {
          progress.stalled = true;
          progress.queued_then = channel->size();
        }
        if (progress.stalled) {
          g_main_context_wakeup(context);  // lets the loop see it and end
          return;
        }
      }
    });
  }
  for (;;) {
    {
      std::lock_guard lock(progress.mutex);
      if (progress.received == total || progress.stalled) break;
    }
    g_main_context_iteration(context, TRUE);
  }
  for (auto& t : senders) t.join();

  EXPECT_FALSE(progress.stalled) << progress.queued_then << " scripts queued, no wake-up on its way";
  EXPECT_EQ(progress.received, total);
  EXPECT_TRUE(progress.in_order);
  g_source_destroy(source);
  g_source_unref(source);
  g_main_context_release(context);
}

TEST(EventLoopProxy, OneSendersEventsComeOutInSendingOrder) {
  auto channel = std::make_shared<detail::UserChannel>();
  const EventLoopProxy<std::string> proxy(channel);
  for (const char* text : {"a", "b", "c"}) ASSERT_TRUE(proxy.send(text));
  std::string order;
  while (auto event = channel->pop()) order += static_cast<detail::TypedEvent<std::string>&>(*event).value;
  EXPECT_EQ(order, "abc");
}

TEST(EventLoopProxy, SendAfterCloseGivesTheEventBackAndQueuesNothing) {
  auto channel = std::make_shared<detail::UserChannel>();
  const EventLoopProxy<std::string> proxy(channel);
  ASSERT_TRUE(proxy.send("queued before close"));
  channel->close();

  EXPECT_TRUE(channel->empty()) << "closing drops what was still queued";
  auto sent = proxy.send("too late");
  ASSERT_FALSE(sent);
  // The refused event travels back inside the error, so the caller still has it.
  EXPECT_EQ(sent.error().event, "too late");
  EXPECT_TRUE(channel->empty());
  EXPECT_EQ(channel->pop(), nullptr);
}

TEST(EventLoopProxy, MoveOnlyEventsTravel) {
  auto channel = std::make_shared<detail::UserChannel>();
  const EventLoopProxy<std::unique_ptr<int>> proxy(channel);
  ASSERT_TRUE(proxy.send(std::make_unique<int>(7)));
  auto event = channel->pop();
  ASSERT_NE(event, nullptr);
  EXPECT_EQ(*static_cast<detail::TypedEvent<std::unique_ptr<int>>&>(*event).value, 7);

  channel->close();
  auto refused = proxy.send(std::make_unique<int>(8));
  ASSERT_FALSE(refused);
  // A move-only event cannot be copied back, so a live pointer here shows that the refusal
  // returned the very object.
  ASSERT_NE(refused.error().event, nullptr);
  EXPECT_EQ(*refused.error().event, 8);
}

}  // namespace
}  // namespace velocanto::shell
