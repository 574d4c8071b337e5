/*
 * Checks that events sent through an EventLoopProxy reach the UserChannel it shares with the test,
 * in order and without loss, and that a closed channel refuses them. No event loop runs: the tests
 * pop the channel by hand and cast each event back to the type its proxy sends. That cast is
 * unchecked, so a channel may carry one event type only.
 */
#include <gtest/gtest.h>

#include <memory>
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
