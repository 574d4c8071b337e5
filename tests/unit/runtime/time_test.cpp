// Time limits around tasks.
#include <gtest/gtest.h>

#include <atomic>
#include <optional>
#include <stdexcept>
#include <string>

#include "runtime/runtime.hpp"
#include "runtime/time.hpp"
#include "runtime_support.hpp"

namespace velocanto::rt {
namespace {

using namespace testing;

class WithTimeout : public ::testing::Test {
 protected:
  Runtime runtime_{2};
  // Built from runtime_, so it has to stay declared after it: members are initialised in order of
  // declaration.
  Handle handle_ = runtime_.handle();
};

// Suspends for the delay before giving the value. With 1ms it ends well inside a 10s limit; with
// 1h it can only end by being stopped.
Task<int> value_after(Clock::duration delay, int value) {
  co_await sleep(delay);
  co_return value;
}

TEST_F(WithTimeout, AValueInTimeIsReturned) {
  auto body = []() -> Task<std::optional<int>> { co_return co_await with_timeout(10s, value_after(1ms, 42)); };
  EXPECT_EQ(run(handle_, body()), 42);
  // The inner task here never suspends, so its result is there before the timer could matter.
  auto ready = []() -> Task<std::optional<std::string>> {
    auto immediate = []() -> Task<std::string> { co_return "now"; };
    co_return co_await with_timeout(10s, immediate());
  };
  EXPECT_EQ(run(handle_, ready()), "now");
}

TEST_F(WithTimeout, AfterTheLimitNoneAndTheInnerTaskStoppedAtItsWait) {
  struct Seen {
    std::optional<int> result;
    bool inner_ended_before_return = false;
    bool inner_ran_on = false;
    Clock::duration took{};
  };
  auto body = []() -> Task<Seen> {
    Seen seen;
    bool inner_ended = false;
    // The flags come in as pointer parameters, which are copied into the coroutine frame, so the
    // frame does not depend on the lambda object. OnDestroy is a local of that frame and fires
    // however the frame ends, by return or by destruction at the sleep.
    auto inner = [](bool* ended, bool* ran_on) -> Task<int> {
      OnDestroy end([ended] { *ended = true; });
      co_await sleep(1h);
      *ran_on = true;
      co_return 1;
    };
    const auto start = Clock::now();
    seen.result = co_await with_timeout(30ms, inner(&inner_ended, &seen.inner_ran_on));
    seen.took = Clock::now() - start;
    // Copied straight after the await, so it tells whether the inner frame was already gone when
    // with_timeout returned, not whether it went at some later time.
    seen.inner_ended_before_return = inner_ended;
    co_return seen;
  };
  const Seen seen = run(handle_, body());
  EXPECT_EQ(seen.result, std::nullopt);
  EXPECT_TRUE(seen.inner_ended_before_return);
  EXPECT_FALSE(seen.inner_ran_on);
  // Only a lower bound, since a busy machine may wake the task late.
  EXPECT_GE(seen.took, 30ms);
}

TEST_F(WithTimeout, ATaskWithoutAValueGivesAFlag) {
  auto body = []() -> Task<std::pair<bool, bool>> {
    // Without a value to wrap, the outcome is a plain bool: 1ms against 10s gives true, 1h against
    // 10ms gives false.
    const bool in_time = co_await with_timeout(10s, sleep(1ms));
    const bool late = co_await with_timeout(10ms, sleep(1h));
    co_return std::pair{in_time, late};
  };
  EXPECT_EQ(run(handle_, body()), std::pair(true, false));
}

TEST_F(WithTimeout, AnAbortOfTheCallerIsAnAbortNotATimeOut) {
  Event waiting;
  std::atomic<bool> read_as_timeout{false};
  std::atomic<bool> inner_ended{false};
  auto body = [&]() -> Task<void> {
    auto inner = [&]() -> Task<int> {
      OnDestroy end([&] { inner_ended = true; });
      // Set after OnDestroy is in place, so an abort sent once the wait returns must unwind
      // through it.
      waiting.set();
      co_await sleep(1h);
      co_return 1;
    };
    auto result = co_await with_timeout(1h, inner());
    // Reached only if with_timeout returns normally. An abort turned into an empty optional would
    // set this flag; a real abort leaves the body at the await.
    read_as_timeout = !result.has_value();
  };
  TaskHandle task;
  auto outcome = spawn_for_result(handle_, body(), &task);
  ASSERT_TRUE(waiting.wait());
  task.abort();
  EXPECT_TRUE(ends_aborted(outcome));
  EXPECT_FALSE(read_as_timeout.load());
  EXPECT_TRUE(inner_ended.load());
}

TEST_F(WithTimeout, TheInnerTasksOwnFailuresReachTheCaller) {
  auto failing = []() -> Task<int> {
    co_await sleep(1ms);
    throw std::runtime_error("inner failed");
  };
  auto body = [&]() -> Task<std::string> {
    try {
      co_await with_timeout(10s, failing());
    } catch (const std::runtime_error& e) {
      co_return e.what();
    }
    co_return "no failure";
  };
  EXPECT_EQ(run(handle_, body()), "inner failed");

  // An abort that the inner task meets on its own, before the limit, is not a time-out.
  auto aborted_inside = []() -> Task<int> {
    co_await sleep(1ms);
    // The error a cancelled asio operation reports, thrown here at 1ms, far from the 10s limit.
    // Treating it as the limit's own cancellation would give "timed out".
    throw boost::system::system_error(asio::error::operation_aborted);
  };
  auto caller = [&]() -> Task<std::string> {
    try {
      auto result = co_await with_timeout(10s, aborted_inside());
      co_return result ? "value" : "timed out";
    } catch (const boost::system::system_error& e) {
      co_return "aborted";
    }
  };
  EXPECT_EQ(run(handle_, caller()), "aborted");
}

TEST_F(WithTimeout, LimitsBeyondTheClockMeanNoLimitAndDeadlinesInThePastAreOver) {
  auto body = []() -> Task<std::pair<std::optional<int>, std::optional<int>>> {
    // Adding the largest duration to the current time would overflow; a deadline wrapped into the
    // past would give no value instead of 5.
    auto unlimited = co_await with_timeout(Clock::duration::max(), value_after(1ms, 5));
    auto past = co_await with_deadline(Clock::now() - 1s, value_after(1h, 6));
    co_return std::pair{unlimited, past};
  };
  const auto [unlimited, past] = run(handle_, body());
  EXPECT_EQ(unlimited, 5);
  EXPECT_EQ(past, std::nullopt);
}

}  // namespace
}  // namespace velocanto::rt
