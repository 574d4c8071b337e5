#include "runtime/runtime.hpp"

#include <boost/asio/dispatch.hpp>
#include <boost/asio/error.hpp>
#include <boost/system/system_error.hpp>

#include <algorithm>
#include <shared_mutex>
#include <utility>
#include <vector>

#include "logging/log.hpp"

namespace velocanto::rt {

namespace detail {

class Life : public std::enable_shared_from_this<Life> {
 public:
  explicit Life(asio::thread_pool& workers) : workers_(&workers) {}

  // Runs `post` (a post to the runtime's executors, nothing more) unless the runtime has begun shutting down.
  template <class Post>
  bool post_if_alive(Post&& post) {
    std::shared_lock lock(mutex_);
    if (!alive_) return false;
    post();
    return true;
  }
  // After this returns no new post reaches the pools.
  void end() {
    std::unique_lock lock(mutex_);
    alive_ = false;
  }

  // Starts a task; only inside post_if_alive. On a worker the task runs at once up to its first wait. From any
  // other thread it joins a queue that one worker empties: a burst of spawns from the main thread then costs
  // one wake-up of the pool, not one each.
  void start(Strand strand, std::shared_ptr<TaskState> state, Task<void> task);
  // Tasks still queued when the pools have stopped: dropped unstarted, and read as finished.
  void drop_queued();

 private:
  // A task not yet started. Dropped unstarted (with the runtime, or after an abort), it reads as finished.
  struct Queued {
    Strand strand;
    std::shared_ptr<TaskState> state;
    Task<void> task;

    Queued(Strand s, std::shared_ptr<TaskState> st, Task<void> t)
        : strand(std::move(s)), state(std::move(st)), task(std::move(t)) {}
    Queued(Queued&&) noexcept = default;
    Queued& operator=(Queued&&) = delete;
    ~Queued() {
      if (state) state->mark_ended();
    }
  };
  void drain();

  std::shared_mutex mutex_;
  bool alive_ = true;
  asio::thread_pool* workers_;  // valid while alive_

  std::mutex queue_mutex_;
  std::vector<Queued> queue_;
  bool drain_posted_ = false;
};

namespace {

// The completion handler of a spawned task. It names its cancellation slot itself rather than through
// bind_cancellation_slot: co_spawn then keeps no copy of the strand in the signal, which a handle may keep past the
// runtime. When it goes, run or dropped with the runtime, it marks the task finished and lets go of the strand, so a
// late abort never posts to a destroyed pool.
class TaskCompletion {
 public:
  using cancellation_slot_type = asio::cancellation_slot;

  explicit TaskCompletion(std::shared_ptr<TaskState> state) : state_(std::move(state)) {}
  TaskCompletion(TaskCompletion&&) noexcept = default;
  TaskCompletion& operator=(TaskCompletion&&) = delete;
  ~TaskCompletion() {
    if (state_) state_->mark_ended();
  }

  cancellation_slot_type get_cancellation_slot() const noexcept { return state_->signal.slot(); }

  void operator()(std::exception_ptr error) {
    report_task_exception(error);  // before the task reads as finished
    state_->finished.store(true, std::memory_order_release);
  }

 private:
  std::shared_ptr<TaskState> state_;
};

void spawn_on(Strand strand, std::shared_ptr<TaskState> state, Task<void> task) {
  asio::co_spawn(strand, run_task(state, std::move(task)), TaskCompletion(state));
}

}  // namespace

void Life::start(Strand strand, std::shared_ptr<TaskState> state, Task<void> task) {
  if (workers_->get_executor().running_in_this_thread()) {
    spawn_on(std::move(strand), std::move(state), std::move(task));
    return;
  }
  bool post_drain = false;
  {
    std::lock_guard lock(queue_mutex_);
    queue_.emplace_back(std::move(strand), std::move(state), std::move(task));
    post_drain = !std::exchange(drain_posted_, true);
  }
  if (post_drain) asio::post(*workers_, [life = shared_from_this()] { life->drain(); });
}

void Life::drain() {
  std::vector<Queued> batch;
  {
    std::lock_guard lock(queue_mutex_);
    batch.swap(queue_);
    drain_posted_ = false;
  }
  for (auto& item : batch) {
    // Started from inside its strand, so an abort posted there meanwhile comes either before the start (the task
    // is dropped) or after it (the task stops at its wait), never in between. An idle strand runs this at once.
    const Strand strand = item.strand;
    asio::dispatch(strand, [item = std::move(item)]() mutable {
      if (item.state->abort_requested.load(std::memory_order_acquire)) return;  // dropped by ~Queued
      spawn_on(std::move(item.strand), std::exchange(item.state, nullptr), std::move(item.task));
    });
  }
}

void Life::drop_queued() {
  std::vector<Queued> batch;
  std::lock_guard lock(queue_mutex_);
  batch.swap(queue_);
}

Task<void> run_task(std::shared_ptr<TaskState> state, Task<void> body) {
  if (!state->abort_requested.load(std::memory_order_acquire)) co_await std::move(body);
  // A task that ends on the thread it started on would have its completion posted by co_spawn, which hands it to
  // another worker only to mark the task finished: marked as moved on, the completion runs here, on the strand.
  (co_await asio::detail::awaitable_thread_has_context_switched{}) = true;
}

void report_task_exception(std::exception_ptr error) {
  if (!error) return;
  try {
    std::rethrow_exception(error);
  } catch (const boost::system::system_error& e) {
    if (e.code() == asio::error::operation_aborted) return;
    log::error("velocanto::runtime", "Task failed: {}", e.what());
  } catch (const std::exception& e) {
    log::error("velocanto::runtime", "Task failed: {}", e.what());
  } catch (...) {
    log::error("velocanto::runtime", "Task failed with an unknown exception");
  }
}

}  // namespace detail

void TaskHandle::abort() const {
  if (!state_ || state_->finished.load(std::memory_order_acquire)) return;
  state_->abort_requested.store(true, std::memory_order_release);
  auto emit_on_strand = [this] {
    auto strand = state_->strand();
    if (!strand) return;  // ended meanwhile
    asio::post(*strand, [state = state_] {
      if (!state->finished.load(std::memory_order_acquire)) state->signal.emit(asio::cancellation_type::terminal);
    });
  };
  if (state_->life) {
    state_->life->post_if_alive(emit_on_strand);
  } else {
    emit_on_strand();
  }
}

TaskHandle Handle::spawn(Task<void> task) const {
  std::shared_ptr<detail::TaskState> state;
  // The completion handler keeps the state (and with it the signal) alive until the task has ended.
  if (!life_) {
    Strand strand = asio::make_strand(workers_);
    state = std::make_shared<detail::TaskState>(strand, nullptr);
    detail::spawn_on(std::move(strand), state, std::move(task));
  } else if (!life_->post_if_alive([&] {
               Strand strand = asio::make_strand(workers_);
               state = std::make_shared<detail::TaskState>(strand, life_);
               life_->start(std::move(strand), state, std::move(task));
             })) {
    return TaskHandle();  // the runtime is gone: `task` is dropped unstarted; an empty handle reads as finished
  }
  return TaskHandle(std::move(state));
}

namespace {

// The program's tasks wait on the bus and the page far more than they compute: two workers keep up with everything
// it does, 30,000 notifications a second included. More only cost time: Asio wakes its idle workers longest asleep
// first, so every spare worker makes each hand-off land on a colder thread and core.
constexpr std::size_t kDefaultWorkers = 2;

}  // namespace

Runtime::Runtime(std::size_t workers, std::size_t blocking_threads) {
  if (workers == 0) workers = kDefaultWorkers;
  workers_ = std::make_unique<asio::thread_pool>(workers);
  blocking_ = std::make_unique<asio::thread_pool>(std::max<std::size_t>(1, blocking_threads));
  life_ = std::make_shared<detail::Life>(*workers_);
}

Runtime::~Runtime() { shutdown(); }

Handle Runtime::handle() const {
  return Handle(workers_ ? Executor(workers_->get_executor()) : Executor(),
                blocking_ ? Executor(blocking_->get_executor()) : Executor(), life_);
}

void Runtime::shutdown() {
  life_->end();
  if (workers_) workers_->stop();
  if (blocking_) blocking_->stop();
  // A running blocking function is waited for; nothing else runs after this.
  if (workers_) workers_->join();
  if (blocking_) blocking_->join();
  life_->drop_queued();
  // Destroying a pool destroys the suspended tasks in it, running their destructors. The blocking pool goes first:
  // a dropped blocking job holds its awaiting task, whose unwinding is posted to that task's strand on the workers.
  blocking_.reset();
  workers_.reset();
}

}  // namespace velocanto::rt
