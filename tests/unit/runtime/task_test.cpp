// Spawning, aborting, blocking work and shutting the runtime down.
#include <boost/asio/strand.hpp>
#include <boost/asio/thread_pool.hpp>

#include <gtest/gtest.h>

#include <atomic>
#include <memory>
#include <stdexcept>
#include <thread>

#include "runtime/async_mutex.hpp"
#include "runtime/once_cell.hpp"
#include "runtime/runtime.hpp"
#include "runtime/time.hpp"
#include "runtime_support.hpp"

namespace velocanto::rt {
namespace {

using namespace testing;

// Occupies a worker until `release` is set; returns once the worker is taken.
TaskHandle block_the_worker(const Handle& handle, Event& release) {
  Event busy;
  // Captures nothing and takes references as parameters: the lambda object is gone once this
  // function returns, but the frame keeps its parameters. The caller's release event must outlive
  // the blocker.
  auto body = [](Event& busy, Event& release) -> Task<void> {
    busy.set();
    release.wait();  // blocks the worker on purpose
    co_return;
  };
  TaskHandle blocker = handle.spawn(body(busy, release));
  EXPECT_TRUE(busy.wait());
  return blocker;
}

TEST(Abort, ATaskWaitingOnATimerStopsThereAndRunsNothingAfter) {
  Runtime runtime(2);
  Event waiting;
  Event destroyed;
  std::atomic<bool> ran_on{false};
  auto body = [&]() -> Task<void> {
    // Fires when the body's locals are destroyed, which is after any write to ran_on, so the later
    // check of ran_on is final.
    OnDestroy frame_end([&] { destroyed.set(); });
    waiting.set();
    co_await sleep(1h);
    ran_on = true;
  };
  TaskHandle task = runtime.handle().spawn(body());
  ASSERT_TRUE(waiting.wait());
  // The one-hour sleep is far beyond kPatience, so within this test the abort is what ends the
  // task.
  EXPECT_FALSE(task.is_finished());
  task.abort();
  ASSERT_TRUE(destroyed.wait()) << "the aborted task did not end";
  EXPECT_TRUE(eventually([&] { return task.is_finished(); }));
  EXPECT_FALSE(ran_on.load());
}

TEST(Abort, ATaskAbortedBeforeItFirstRunsNeverStarts) {
  Runtime runtime(1);  // one worker, kept busy so the second task cannot start before its abort
  Event release;
  TaskHandle blocker = block_the_worker(runtime.handle(), release);
  std::atomic<bool> started{false};
  Event destroyed;
  // The marker is a parameter because a body that never starts creates no locals, while its
  // parameters live in the frame from the call on and are destroyed with it.
  auto body = [&](std::shared_ptr<OnDestroy>) -> Task<void> {
    started = true;
    co_return;
  };
  TaskHandle task = runtime.handle().spawn(body(std::make_shared<OnDestroy>([&] { destroyed.set(); })));
  // The abort has to come before the release, while the only worker is still blocked, or the task
  // could start first.
  task.abort();
  release.set();
  ASSERT_TRUE(destroyed.wait()) << "the unstarted task was not dropped";
  EXPECT_TRUE(eventually([&] { return task.is_finished() && blocker.is_finished(); }));
  EXPECT_FALSE(started.load());
}

TEST(Abort, AnAbortWhileTheTaskRunsStopsItsNextWait) {
  Runtime runtime(2);
  const Handle handle_ = runtime.handle();
  Event started;
  Event aborted_requested;
  std::atomic<bool> passed{false};
  auto body = [&]() -> Task<void> {
    started.set();
    aborted_requested.wait();  // blocks this strand until the abort is requested; the emission waits for us
    co_await sleep(20ms);      // the emission runs here and stops this wait
    passed = true;
  };
  TaskHandle task;
  auto outcome = spawn_for_result(handle_, body(), &task);
  // The task must have started: an abort before that would drop the delivering coroutine unrun,
  // and the future would report a broken promise instead of an aborted outcome.
  ASSERT_TRUE(started.wait());
  task.abort();
  // Set only after abort has been called, so the request is already made when the body reaches its
  // 20 ms sleep.
  aborted_requested.set();
  EXPECT_TRUE(ends_aborted(outcome));
  EXPECT_FALSE(passed.load());
}

TEST(Abort, RepeatedAndConcurrentAbortsAndAbortsOfFinishedTasksAreHarmless) {
  Runtime runtime(4);
  for (int round = 0; round < 50; ++round) {
    Event waiting;
    auto body = [&]() -> Task<void> {
      waiting.set();
      co_await sleep(1h);
    };
    TaskHandle task = runtime.handle().spawn(body());
    ASSERT_TRUE(waiting.wait());
    std::vector<std::thread> aborters;
    // Four threads with five calls each make 20 aborts of one task, each thread using its own copy
    // of the handle.
    for (int i = 0; i < 4; ++i) aborters.emplace_back([task] {
        for (int j = 0; j < 5; ++j) task.abort();
      });
    for (auto& t : aborters) t.join();
    ASSERT_TRUE(eventually([&] { return task.is_finished(); }));
    // The task has finished by now, so this abort must do nothing.
    task.abort();
  }
  // A default-made handle refers to no task: aborting it does nothing and it counts as finished.
  TaskHandle empty;
  empty.abort();
  EXPECT_TRUE(empty.is_finished());
}

TEST(Abort, OnlyFailuresOtherThanAnAbortAreLogged) {
  auto& logs = CapturingLogger::instance();
  // The logger is shared by the whole test binary, so entries left by earlier tests are thrown
  // away first.
  logs.take();
  Runtime runtime(2);
  auto fails = []() -> Task<void> {
    co_await sleep(0ms);
    throw std::runtime_error("boom");
  };
  // Spawned directly, not through spawn_for_result, whose wrapper would catch the exception before
  // the runtime could log it.
  TaskHandle failing = runtime.handle().spawn(fails());
  Event waiting;
  auto sleeper = [&]() -> Task<void> {
    waiting.set();
    co_await sleep(1h);
  };
  TaskHandle aborted = runtime.handle().spawn(sleeper());
  ASSERT_TRUE(waiting.wait());
  aborted.abort();
  // Both tasks must have ended before the log is taken, so that a wrongly logged abort would show
  // up as a second entry.
  ASSERT_TRUE(eventually([&] { return failing.is_finished() && aborted.is_finished(); }));
  const auto entries = logs.take();
  ASSERT_EQ(entries.size(), 1u);
  EXPECT_EQ(entries[0].level, log::Level::Error);
  EXPECT_EQ(entries[0].target, "velocanto::runtime");
  EXPECT_EQ(entries[0].message, "Task failed: boom");
}

// The pool executors of a handle, to ask which pool the current thread belongs to.
bool on_workers(const Handle& handle) {
  // The handle's executor must hold a plain thread pool executor, not a strand: target gives null
  // for any other type, and the result is dereferenced.
  return handle.executor().target<asio::thread_pool::executor_type>()->running_in_this_thread();
}
bool on_blocking_pool(const Handle& handle) {
  return handle.blocking_executor().target<asio::thread_pool::executor_type>()->running_in_this_thread();
}

TEST(SpawnBlocking, RunsOnTheBlockingPoolAndResumesTheCallerOnItsStrand) {
  Runtime runtime(2, 2);
  const Handle handle = runtime.handle();
  struct Seen {
    // Each default is the opposite of what the test expects, so a field that is never filled in
    // fails its check.
    bool f_on_workers = true;
    bool f_on_blocking = false;
    bool caller_on_strand_before = false;
    bool caller_on_strand_after = false;
    int value = 0;
  };
  auto body = [handle]() -> Task<Seen> {
    Seen seen;
    auto executor = co_await asio::this_coro::executor;
    // Points into the local executor, which stays in the frame across the wait, so the same strand
    // can be asked again afterwards.
    const auto* strand = executor.target<Strand>();
    seen.caller_on_strand_before = strand != nullptr && strand->running_in_this_thread();
    // May write to seen by reference because the body stays suspended, with its frame alive, until
    // the function has returned.
    auto work = [&seen, handle] {
      seen.f_on_workers = on_workers(handle);
      seen.f_on_blocking = on_blocking_pool(handle);
      return 42;
    };
    seen.value = co_await handle.spawn_blocking(std::move(work));
    seen.caller_on_strand_after = strand != nullptr && strand->running_in_this_thread();
    co_return seen;
  };
  const Seen seen = run(handle, body());
  EXPECT_EQ(seen.value, 42);
  EXPECT_FALSE(seen.f_on_workers);
  EXPECT_TRUE(seen.f_on_blocking);
  EXPECT_TRUE(seen.caller_on_strand_before);
  EXPECT_TRUE(seen.caller_on_strand_after);
}

TEST(SpawnBlocking, ABlockedFunctionLeavesTheOnlyWorkerFree) {
  Runtime runtime(1, 1);
  const Handle handle = runtime.handle();
  Event release;
  auto blocked = [handle, &release]() -> Task<std::string> {
    // The wait gives up after kPatience, so a release that never comes shows as a different string
    // instead of a hang.
    auto work = [&release] { return release.wait() ? std::string("released") : std::string("never released"); };
    co_return co_await handle.spawn_blocking(std::move(work));
  };
  auto blocked_result = spawn_for_result(handle, blocked());
  // With the blocking function on the one worker this task could not run.
  auto other = []() -> Task<int> {
    co_await sleep(1ms);
    co_return 7;
  };
  // Must finish before release is set: that is the proof that the worker was free while the
  // function was still blocked.
  EXPECT_EQ(run(handle, other()), 7);
  release.set();
  EXPECT_EQ(wait_for(blocked_result), "released");
}

TEST(SpawnBlocking, AnExceptionReachesTheCaller) {
  Runtime runtime(1, 1);
  const Handle handle = runtime.handle();
  auto body = [handle]() -> Task<std::string> {
    auto work = []() -> int { throw std::runtime_error("blocking failed"); };
    try {
      // The exception thrown on the blocking thread surfaces at this co_await, where the body can
      // catch it like one from an ordinary call.
      co_await handle.spawn_blocking(std::move(work));
    } catch (const std::runtime_error& e) {
      co_return e.what();
    }
    co_return "no exception";
  };
  EXPECT_EQ(run(handle, body()), "blocking failed");
}

TEST(SpawnBlocking, MoveOnlyResultsAndVoidFunctionsComeBack) {
  Runtime runtime(1, 1);
  const Handle handle = runtime.handle();
  auto body = [handle]() -> Task<int> {
    auto make = [] { return std::make_unique<int>(5); };
    std::unique_ptr<int> made = co_await handle.spawn_blocking(std::move(make));
    int side = 0;
    auto effect = [&side] { side = 2; };
    co_await handle.spawn_blocking(std::move(effect));
    // 5 from the moved-out pointer plus 2 written by the void function gives 7; had the second
    // function not run before the caller resumed, the sum would be 5.
    co_return *made + side;
  };
  EXPECT_EQ(run(handle, body()), 7);
}

TEST(SpawnBlocking, AnAbortWhileTheFunctionRunsStopsTheCallerWhenItReturns) {
  Runtime runtime(2, 1);
  const Handle handle = runtime.handle();
  Event running;
  Event release;
  std::atomic<bool> function_finished{false};
  std::atomic<bool> ran_on{false};
  auto body = [&, handle]() -> Task<void> {
    auto work = [&] {
      running.set();
      release.wait();
      function_finished = true;
      return 1;
    };
    (void)co_await handle.spawn_blocking(std::move(work));
    ran_on = true;
  };
  TaskHandle task;
  auto outcome = spawn_for_result(handle, body(), &task);
  // Once the function is running it can no longer be dropped from the blocking pool's queue, so
  // the abort meets work already under way.
  ASSERT_TRUE(running.wait());
  task.abort();
  release.set();
  EXPECT_TRUE(ends_aborted(outcome));
  // Can be checked without waiting: the caller's outcome arrives only after the function has
  // returned.
  EXPECT_TRUE(function_finished.load()) << "the function itself is not interrupted";
  EXPECT_FALSE(ran_on.load());
}

// Destroys the runtime on another thread so that a hang fails the test instead of stalling it.
bool destroy_in_time(std::unique_ptr<Runtime>& runtime) {
  auto done = std::async(std::launch::async, [&] { runtime.reset(); });
  return done.wait_for(kPatience) == std::future_status::ready;
}

TEST(Shutdown, DropsSuspendedTasksAndRunsTheirDestructors) {
  auto runtime = std::make_unique<Runtime>(2, 2);
  const Handle handle = runtime->handle();
  AsyncMutex mutex;  // outlives the runtime, as the program's shared state does
  ASSERT_TRUE(mutex.try_lock());
  AsyncOnceCell<int> cell;
  std::atomic<int> destroyed{0};
  std::atomic<int> ran_on{0};
  std::atomic<int> waiting{0};

  auto on_timer = [&]() -> Task<void> {
    OnDestroy end([&] { ++destroyed; });
    ++waiting;
    co_await sleep(1h);
    ++ran_on;
  };
  auto on_mutex = [&]() -> Task<void> {
    OnDestroy end([&] { ++destroyed; });
    ++waiting;
    auto guard = co_await mutex.lock();
    ++ran_on;
  };
  auto on_timeout = [&]() -> Task<void> {
    OnDestroy end([&] { ++destroyed; });
    ++waiting;
    // Puts one wait inside another, an hour's limit around a two-hour sleep, so shutdown has to
    // unwind both.
    co_await with_timeout(1h, sleep(2h));
    ++ran_on;
  };
  auto on_cell = [&]() -> Task<void> {
    OnDestroy end([&] { ++destroyed; });
    ++waiting;
    auto init = []() -> Task<Expected<int, std::string>> {
      co_await sleep(1h);
      co_return 1;
    };
    (void)co_await cell.get_or_try_init<std::string>(init);
    ++ran_on;
  };
  // A frame that aborts another task from its destructor, as a connected device does with its forwarders.
  TaskHandle victim = handle.spawn(on_timer());
  auto aborts_on_destroy = [&, victim]() -> Task<void> {
    // Holds its own copy of the victim's handle. The victim may already be gone when this runs
    // during shutdown, and the abort must work either way.
    OnDestroy end([&, victim] {
      victim.abort();
      ++destroyed;
    });
    ++waiting;
    co_await sleep(1h);
    ++ran_on;
  };
  std::vector<TaskHandle> tasks{victim,
                                handle.spawn(on_mutex()),
                                handle.spawn(on_mutex()),
                                handle.spawn(on_timeout()),
                                handle.spawn(on_cell()),
                                handle.spawn(on_cell()),
                                handle.spawn(aborts_on_destroy())};
  // The counter rises just before each wait begins, so it alone does not prove that both mutex
  // waiters are queued. The seven are the victim, two on the mutex, one on the timeout, two on the
  // cell and the aborting one.
  ASSERT_TRUE(eventually([&] { return waiting.load() == 7 && mutex.waiting() == 2; }));

  ASSERT_TRUE(destroy_in_time(runtime)) << "destroying the runtime hung";
  EXPECT_EQ(destroyed.load(), 7);
  EXPECT_EQ(ran_on.load(), 0);
  EXPECT_EQ(mutex.waiting(), 0u) << "dropped waiters leave the queue";
  // One cell caller was initialising and the other was waiting its turn; dropping both must not
  // leave a value behind.
  EXPECT_EQ(cell.get(), nullptr);
  for (const auto& task : tasks) {
    EXPECT_TRUE(task.is_finished());
    task.abort();  // the runtime is gone: nothing to post to
  }
  // A handle kept past the runtime drops what it is given.
  std::atomic<bool> started{false};
  auto late = [&]() -> Task<void> {
    started = true;
    co_return;
  };
  TaskHandle after = handle.spawn(late());
  // No polling here: the task is dropped within spawn, so the handle is finished as soon as it is
  // returned.
  EXPECT_TRUE(after.is_finished());
  EXPECT_FALSE(started.load());
  // The test thread has held the lock since the start. With the queue empty, unlocking must free
  // it rather than grant it to a destroyed waiter.
  mutex.unlock();
  EXPECT_FALSE(mutex.is_locked());
}

TEST(Shutdown, DropsATaskWhoseBlockingWorkHasNotBegun) {
  auto runtime = std::make_unique<Runtime>(1, 1);
  const Handle handle = runtime->handle();
  Event first_running;
  Event release_first;
  std::atomic<int> destroyed{0};
  std::atomic<bool> second_ran{false};
  auto first = [&, handle]() -> Task<void> {
    OnDestroy end([&] { ++destroyed; });
    auto work = [&] {
      first_running.set();
      release_first.wait();
    };
    co_await handle.spawn_blocking(std::move(work));
  };
  // The marker is a parameter: the second task may be dropped before its body starts.
  auto second = [&, handle](std::shared_ptr<OnDestroy>) -> Task<void> {
    auto work = [&] { second_ran = true; };
    co_await handle.spawn_blocking(std::move(work));
  };
  handle.spawn(first());
  // Makes sure the first function holds the one blocking thread before the second task is spawned,
  // so the second cannot overtake it.
  ASSERT_TRUE(first_running.wait());
  // Queued behind the first on the one blocking thread.
  handle.spawn(second(std::make_shared<OnDestroy>([&] { ++destroyed; })));
  // The release races the shutdown; either way both tasks must end without a crash or a hang.
  std::thread releaser([&] {
    std::this_thread::sleep_for(50ms);
    release_first.set();
  });
  // A non-fatal check, so that the join below is still reached: destroying a joinable std::thread
  // ends the program.
  EXPECT_TRUE(destroy_in_time(runtime));
  releaser.join();
  EXPECT_EQ(destroyed.load(), 2);
}

TEST(Shutdown, DropsTasksThatWaitedForABusyPoolUnstarted) {
  auto runtime = std::make_unique<Runtime>(1, 1);
  const Handle handle = runtime->handle();
  Event release;
  block_the_worker(handle, release);
  // Spawned from outside the pool while its only worker is blocked: none of them can start.
  std::atomic<int> destroyed{0};
  auto body = [](std::shared_ptr<OnDestroy>) -> Task<void> { co_return; };
  std::vector<TaskHandle> queued;
  // Each marker's last reference is held by its task's frame, so the counter rises exactly when
  // that frame is destroyed.
  for (int i = 0; i < 3; ++i) queued.push_back(handle.spawn(body(std::make_shared<OnDestroy>([&] { ++destroyed; }))));
  for (const auto& task : queued) EXPECT_FALSE(task.is_finished());
  std::thread releaser([&] {
    std::this_thread::sleep_for(50ms);  // the shutdown has stopped the pool by then
    release.set();
  });
  EXPECT_TRUE(destroy_in_time(runtime));
  releaser.join();
  EXPECT_EQ(destroyed.load(), 3) << "every frame is destroyed, run or not";
  // A task dropped without running must still count as finished, or code polling its handle would
  // wait forever.
  for (const auto& task : queued) EXPECT_TRUE(task.is_finished());
}

}  // namespace
}  // namespace velocanto::rt
