// The FIFO mutex and the once-initialised cell.
#include <gtest/gtest.h>

#include <atomic>
#include <memory>
#include <string>
#include <vector>

#include "runtime/async_mutex.hpp"
#include "runtime/once_cell.hpp"
#include "runtime/runtime.hpp"
#include "runtime/time.hpp"
#include "runtime_support.hpp"

namespace velocanto::rt {
namespace {

using namespace testing;

// Drives the lock and the cell from tasks on four workers while the test thread steers and checks.
// The mutex tests hold the lock themselves through try_lock, queue waiters behind it, and let it
// go; the trail then shows who held it and in what order. The cell tests count initialiser runs in
// a shared counter and collect each caller's result through a future, so they can tell a fresh
// attempt from a shared value.
class AsyncMutexTest : public ::testing::Test {
 protected:
  // Spawns a waiter that records its name once it holds the lock, then lets go.
  TaskHandle spawn_waiter(std::string name) {
    return handle_.spawn(waiter(&mutex_, &trail_, std::move(name)));
  }
  // The name is taken by value because the coroutine frame keeps its own copy; a reference could
  // dangle once spawn_waiter has returned.
  static Task<void> waiter(AsyncMutex* mutex, Trail* trail, std::string name) {
    auto guard = co_await mutex->lock();
    trail->add(name);
    co_await sleep(1ms);  // hold it across a wait
  }
  // Lets the held lock go and waits until every waiter is through.
  bool drain() {
    mutex_.unlock();
    // Reading one unlocked moment as the end works because unlock hands the lock straight to a
    // queued waiter, so it does not look free between two holders.
    return eventually([&] { return !mutex_.is_locked(); });
  }
  bool queued(std::size_t count) {
    // Polls for an exact count, so use it while the lock is held and the queue can settle; a count
    // that is merely passed through may be missed.
    return eventually([&] { return mutex_.waiting() == count; });
  }

  // Members are destroyed in reverse order, so the runtime goes first, while the mutex and trail
  // its tasks point to still exist.
  AsyncMutex mutex_;
  Trail trail_;
  Runtime runtime_{4};
  Handle handle_ = runtime_.handle();
};

TEST_F(AsyncMutexTest, WaitersFromDifferentTasksAreServedInArrivalOrder) {
  ASSERT_TRUE(mutex_.try_lock());
  std::vector<TaskHandle> tasks;
  for (int i = 0; i < 6; ++i) {
    tasks.push_back(spawn_waiter("w" + std::to_string(i)));
    // Without this wait the four workers could queue two waiters in either order, and the expected
    // order would mean nothing.
    ASSERT_TRUE(queued(static_cast<std::size_t>(i) + 1));
  }
  ASSERT_TRUE(drain());
  EXPECT_EQ(trail_.entries(), (std::vector<std::string>{"w0", "w1", "w2", "w3", "w4", "w5"}));
}

TEST_F(AsyncMutexTest, AnAbortedWaiterLeavesTheQueueAndTheNextOneGetsTheLock) {
  ASSERT_TRUE(mutex_.try_lock());
  std::vector<TaskHandle> tasks;
  for (int i = 0; i < 5; ++i) {
    tasks.push_back(spawn_waiter("w" + std::to_string(i)));
    ASSERT_TRUE(queued(static_cast<std::size_t>(i) + 1));
  }
  tasks[2].abort();
  ASSERT_TRUE(queued(4));
  ASSERT_TRUE(eventually([&] { return tasks[2].is_finished(); }));
  tasks[0].abort();  // the first in line: the lock goes to the one behind it
  // The abort must have taken w0 out before drain unlocks, or w0 could still be granted the lock
  // and appear in the trail.
  ASSERT_TRUE(queued(3));
  ASSERT_TRUE(drain());
  EXPECT_EQ(trail_.entries(), (std::vector<std::string>{"w1", "w3", "w4"}));
}

TEST_F(AsyncMutexTest, AnAbortRacingTheGrantNeverLosesTheLock) {
  for (int round = 0; round < 200; ++round) {
    ASSERT_TRUE(mutex_.try_lock());
    TaskHandle task = spawn_waiter("racer");
    ASSERT_TRUE(queued(1));
    std::thread aborter([task] { task.abort(); });
    mutex_.unlock();  // grants the lock to the waiter while its abort is on the way
    aborter.join();
    ASSERT_TRUE(eventually([&] { return task.is_finished(); }));
    // Whether the waiter got the lock and released it or was aborted first, the lock must end up
    // free; a grant lost with the aborted task would leave it locked.
    ASSERT_TRUE(eventually([&] { return !mutex_.is_locked(); })) << "round " << round;
    ASSERT_EQ(mutex_.waiting(), 0u);
  }
  // Whoever won each race, the lock still works.
  ASSERT_TRUE(mutex_.try_lock());
  mutex_.unlock();
}

TEST_F(AsyncMutexTest, HoldersNeverOverlap) {
  constexpr int kTasks = 8;
  constexpr int kRounds = 100;
  int counter = 0;  // guarded by mutex_ alone
  std::atomic<int> inside{0};
  std::atomic<int> overlaps{0};
  auto worker = [&]() -> Task<void> {
    for (int i = 0; i < kRounds; ++i) {
      auto guard = co_await mutex_.lock();
      if (inside.fetch_add(1) != 0) ++overlaps;
      // The read and the write are split by a wait, so an overlap loses an update: two holders
      // that both read 5 would both store 6.
      const int seen = counter;
      co_await sleep(0ms);  // give other tasks the chance to break in
      counter = seen + 1;
      inside.fetch_sub(1);
    }
  };
  std::vector<Result<void>> done;
  for (int t = 0; t < kTasks; ++t) done.push_back(spawn_for_result(handle_, worker()));
  for (auto& d : done) wait_for(d);
  EXPECT_EQ(overlaps.load(), 0);
  // Taking the lock orders this read of the plain int after the workers' writes; the total should
  // be 8 * 100 = 800.
  ASSERT_TRUE(mutex_.try_lock());
  EXPECT_EQ(counter, kTasks * kRounds);
  mutex_.unlock();
}

class OnceCellTest : public ::testing::Test {
 protected:
  AsyncOnceCell<std::string> cell_;
  std::atomic<int> attempts_{0};
  Runtime runtime_{4};
  Handle handle_ = runtime_.handle();
};

TEST_F(OnceCellTest, TwoConcurrentCallersShareOneInitialisation) {
  auto caller = [&]() -> Task<const std::string*> {
    auto init = [&]() -> Task<Expected<std::string, std::string>> {
      ++attempts_;
      // Keeps the first initialisation open long enough for the second caller to arrive during it.
      co_await sleep(30ms);
      co_return std::string("adapter");
    };
    auto result = co_await cell_.get_or_try_init<std::string>(init);
    // Returns the stored object's address, not a copy, so the test can compare identities.
    co_return result ? *result : nullptr;
  };
  auto first = spawn_for_result(handle_, caller());
  auto second = spawn_for_result(handle_, caller());
  const std::string* a = wait_for(first);
  const std::string* b = wait_for(second);
  ASSERT_NE(a, nullptr);
  EXPECT_EQ(a, b);
  EXPECT_EQ(*a, "adapter");
  EXPECT_EQ(attempts_.load(), 1);
  EXPECT_EQ(cell_.get(), a);
}

// Each caller's own initialiser fails while `failing` callers remain, naming the caller in the failure.
Task<std::string> caller_of(AsyncOnceCell<std::string>* cell, std::atomic<int>* attempts, int failing, int id) {
  auto init = [cell, attempts, failing, id]() -> Task<Expected<std::string, std::string>> {
    (void)cell;
    const int attempt = ++*attempts;
    co_await sleep(5ms);
    // Failure depends on the shared attempt number, not on the caller: with failing = 1, attempt 1
    // fails and attempt 2 succeeds, whichever ids make them.
    if (attempt <= failing) co_return unexpected("failed for caller " + std::to_string(id));
    co_return "made by caller " + std::to_string(id);
  };
  auto result = co_await cell->get_or_try_init<std::string>(init);
  co_return result ? "ok: " + **result : "error: " + result.error();
}

TEST_F(OnceCellTest, AFailedInitialisationIsNotKeptAndTheNextWaiterTries) {
  std::vector<Result<std::string>> outcomes;
  for (int id = 0; id < 4; ++id) outcomes.push_back(spawn_for_result(handle_, caller_of(&cell_, &attempts_, 1, id)));
  int failures = 0;
  std::string success;
  for (int id = 0; id < 4; ++id) {
    const std::string outcome = wait_for(outcomes[static_cast<std::size_t>(id)]);
    if (outcome.starts_with("error: ")) {
      ++failures;
      EXPECT_EQ(outcome, "error: failed for caller " + std::to_string(id)) << "a caller gets its own attempt's failure";
    } else {
      // Which caller fails is left to scheduling, so the first success seen becomes the reference
      // for the others.
      if (success.empty()) success = outcome;
      EXPECT_EQ(outcome, success) << "every success is the same value";
    }
  }
  EXPECT_EQ(failures, 1);
  EXPECT_EQ(attempts_.load(), 2);
  ASSERT_NE(cell_.get(), nullptr);
  EXPECT_EQ("ok: " + *cell_.get(), success);
}

TEST_F(OnceCellTest, WhenEveryAttemptFailsEachCallerGetsItsOwnFailureAndTheCellStaysEmpty) {
  std::vector<Result<std::string>> outcomes;
  // With failing = 99, attempts 1 to 3 all fail, so each caller has to run its own initialiser.
  for (int id = 0; id < 3; ++id) outcomes.push_back(spawn_for_result(handle_, caller_of(&cell_, &attempts_, 99, id)));
  for (int id = 0; id < 3; ++id) {
    EXPECT_EQ(wait_for(outcomes[static_cast<std::size_t>(id)]), "error: failed for caller " + std::to_string(id));
  }
  EXPECT_EQ(attempts_.load(), 3);
  EXPECT_EQ(cell_.get(), nullptr);
}

TEST_F(OnceCellTest, AnAbortedInitialiserLeavesTheCellEmptyAndTheRightPassesOn) {
  Event initialising;
  std::atomic<bool> stored_by_aborted{false};
  auto slow_caller = [&]() -> Task<void> {
    auto init = [&]() -> Task<Expected<std::string, std::string>> {
      ++attempts_;
      initialising.set();
      co_await sleep(1h);
      stored_by_aborted = true;
      co_return std::string("never");
    };
    (void)co_await cell_.get_or_try_init<std::string>(init);
  };
  TaskHandle slow;
  auto slow_outcome = spawn_for_result(handle_, slow_caller(), &slow);
  // The slow caller must own the initialisation before the next one is spawned; otherwise caller 7
  // could fill the cell first and there would be nothing to abort.
  ASSERT_TRUE(initialising.wait());
  auto next = spawn_for_result(handle_, caller_of(&cell_, &attempts_, 0, 7));
  slow.abort();
  EXPECT_TRUE(ends_aborted(slow_outcome));
  EXPECT_EQ(wait_for(next), "ok: made by caller 7");
  EXPECT_FALSE(stored_by_aborted.load());
  EXPECT_EQ(attempts_.load(), 2);
}

TEST_F(OnceCellTest, ASetCellAnswersAtOnceWithoutInitialising) {
  EXPECT_EQ(run(handle_, caller_of(&cell_, &attempts_, 0, 1)), "ok: made by caller 1");
  const std::string* value = cell_.get();
  ASSERT_NE(value, nullptr);
  // Later callers never run their initialiser, and all see the same object.
  for (int id = 2; id < 6; ++id) EXPECT_EQ(run(handle_, caller_of(&cell_, &attempts_, 0, id)), "ok: made by caller 1");
  EXPECT_EQ(attempts_.load(), 1);
  EXPECT_EQ(cell_.get(), value);
}

}  // namespace
}  // namespace velocanto::rt
