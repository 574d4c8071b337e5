#include "runtime/runtime.hpp"

#include <boost/asio/error.hpp>
#include <boost/system/system_error.hpp>

#include <thread>

#include "logging/log.hpp"

namespace velocanto::rt {

namespace detail {

Task<void> run_task(std::shared_ptr<TaskState> state, Task<void> body) {
  if (state->abort_requested.load(std::memory_order_acquire)) co_return;
  co_await std::move(body);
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
  asio::post(state_->strand, [state = state_] {
    if (!state->finished.load(std::memory_order_acquire)) state->signal.emit(asio::cancellation_type::terminal);
  });
}

TaskHandle Handle::spawn(Task<void> task) const {
  auto state = std::make_shared<detail::TaskState>(asio::make_strand(workers_));
  // The completion handler keeps the state (and with it the signal) alive until the task has ended.
  asio::co_spawn(state->strand, detail::run_task(state, std::move(task)),
                 asio::bind_cancellation_slot(state->signal.slot(), [state](std::exception_ptr error) {
                   state->finished.store(true, std::memory_order_release);
                   detail::report_task_exception(error);
                 }));
  return TaskHandle(std::move(state));
}

Runtime::Runtime(std::size_t workers, std::size_t blocking_threads) {
  if (workers == 0) workers = std::max(1u, std::thread::hardware_concurrency());
  workers_ = std::make_unique<asio::thread_pool>(workers);
  blocking_ = std::make_unique<asio::thread_pool>(std::max<std::size_t>(1, blocking_threads));
}

Runtime::~Runtime() { shutdown(); }

Handle Runtime::handle() const {
  return Handle(workers_ ? Executor(workers_->get_executor()) : Executor(),
                blocking_ ? Executor(blocking_->get_executor()) : Executor());
}

void Runtime::shutdown() {
  if (workers_) {
    workers_->stop();
    workers_->join();
  }
  if (blocking_) {
    blocking_->stop();
    blocking_->join();
  }
  // Destroying the pools destroys the suspended tasks, running their destructors.
  workers_.reset();
  blocking_.reset();
}

}  // namespace velocanto::rt
