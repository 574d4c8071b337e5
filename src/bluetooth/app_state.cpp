/*
 * Ends a device record's forwarder tasks before the record is overwritten or destroyed, and builds
 * the shared state that the commands work on.
 */
#include "bluetooth/app_state.hpp"

namespace velocanto::bluetooth {

void ConnectedDevice::abort_tasks() {
  for (const auto& task : tasks) task.abort();
}

ConnectedDevice& ConnectedDevice::operator=(ConnectedDevice&& other) noexcept {
  if (this != &other) {
    // The old tasks are aborted while their handles are still here; the moves below replace the
    // list.
    abort_tasks();
    device = std::move(other.device);
    info = std::move(other.info);
    service_filter = std::move(other.service_filter);
    characteristics = std::move(other.characteristics);
    // This empties the other list, so the other record's destructor does not abort the tasks taken
    // over.
    tasks = std::move(other.tasks);
    link_id = other.link_id;
  }
  return *this;
}

ConnectedDevice::~ConnectedDevice() { abort_tasks(); }

std::shared_ptr<AppState> AppState::create(std::shared_ptr<app::PageEmitter> emitter, rt::Handle runtime,
                                           ble::Connector connector, Timings timings) {
  auto state = std::make_shared<AppState>();
  state->emitter = std::move(emitter);
  state->runtime = std::move(runtime);
  state->connector = std::move(connector);
  state->timings = timings;
  return state;
}

}  // namespace velocanto::bluetooth
