/*
 * Sets up and tears down the surroundings of a Bluetooth test and collects what the code under
 * test emits. Scripts travel from the page emitter through a recording sender into a ScriptLog,
 * which parses them into events on request; log lines go to one process-wide CaptureLogger. Both
 * stores are filled from other threads, and each wakes its waiting tests through a condition
 * variable. The Harness destructor depends on its order: tasks are ended first, the runtime is
 * shut down last.
 */
#include "harness.hpp"

#include <thread>

namespace velocanto::testing {

Timings fast_timings() {
  Timings timings;
  timings.power_wait = 300ms;
  timings.scan_limit = 5s;
  timings.characteristics_retry_pause = 20ms;
  timings.characteristics_attempts = 10;
  timings.dropout_poll = 30ms;
  timings.disconnect_limit = 200ms;
  return timings;
}

void PrintTo(const Event& event, std::ostream* out) { *out << event.name << " " << event.payload; }

namespace {

class RecordingSender final : public app::ScriptSender {
 public:
  explicit RecordingSender(std::shared_ptr<ScriptLog> log) : log_(std::move(log)) {}
  bool send(app::PageScript&& script) override {
    log_->record(std::move(script.source));
    return true;
  }
  void wake() override {}

 private:
  std::shared_ptr<ScriptLog> log_;
};

// Accepts only the exact form of an emit call. For native._emit("hr",72) the prefix is 14
// characters, name_end is 16 and the size 21, so the payload starts at 18 and is 21 - 16 - 3 = 2
// long: "72". An empty script fails the prefix test before back() is reached.
std::optional<Event> parse_event(const std::string& script) {
  static const std::string prefix = "native._emit(\"";
  if (script.rfind(prefix, 0) != 0 || script.back() != ')') return std::nullopt;
  const auto name_end = script.find('"', prefix.size());
  if (name_end == std::string::npos || name_end + 1 >= script.size() || script[name_end + 1] != ',')
    return std::nullopt;
  Event event;
  event.name = script.substr(prefix.size(), name_end - prefix.size());
  event.payload = script.substr(name_end + 2, script.size() - name_end - 3);
  return event;
}

}  // namespace

void ScriptLog::record(std::string script) {
  std::function<void(const std::string&)> hook;
  {
    std::lock_guard lock(mutex_);
    // Copied so that the hook runs unlocked and may itself read the log or replace the hook. It
    // does not yet find the current script there.
    hook = hook_;
  }
  if (hook) hook(script);
  std::lock_guard lock(mutex_);
  scripts_.push_back(std::move(script));
  changed_.notify_all();
}

std::vector<std::string> ScriptLog::scripts() const {
  std::lock_guard lock(mutex_);
  return scripts_;
}

std::vector<Event> ScriptLog::events() const {
  std::vector<Event> events;
  // Works on the copy from scripts(), so parsing does not hold up the sending threads.
  for (const auto& script : scripts()) {
    if (auto event = parse_event(script)) events.push_back(std::move(*event));
  }
  return events;
}

std::vector<Event> ScriptLog::events(const std::string& name) const {
  std::vector<Event> named;
  for (auto& event : events()) {
    if (event.name == name) named.push_back(std::move(event));
  }
  return named;
}

bool ScriptLog::wait_for_events(const std::string& name, std::size_t count, std::chrono::milliseconds limit) const {
  std::unique_lock lock(mutex_);
  // Reads scripts_ directly, since events() would lock the mutex already held here. Events
  // recorded before the call count too, so the wait may return at once.
  return changed_.wait_for(lock, limit, [&] {
    std::size_t seen = 0;
    for (const auto& script : scripts_) {
      auto event = parse_event(script);
      if (event && event->name == name) ++seen;
    }
    return seen >= count;
  });
}

void ScriptLog::on_send(std::function<void(const std::string&)> hook) {
  std::lock_guard lock(mutex_);
  hook_ = std::move(hook);
}

CaptureLogger& CaptureLogger::instance() {
  // Created once, even with concurrent first calls, and never deleted, so the registered logger
  // stays valid until the process ends.
  static CaptureLogger* logger = [] {
    auto* created = new CaptureLogger();
    log::set_logger(created);
    log::set_max_level(log::LevelFilter::Info);
    return created;
  }();
  return *logger;
}

void CaptureLogger::log(const log::Record& record) {
  std::lock_guard lock(mutex_);
  lines_.push_back(LogLine{record.metadata.level, std::string(record.metadata.target), std::string(record.message)});
  changed_.notify_all();
}

void CaptureLogger::clear() {
  std::lock_guard lock(mutex_);
  lines_.clear();
}

std::vector<LogLine> CaptureLogger::lines() const {
  std::lock_guard lock(mutex_);
  return lines_;
}

std::vector<std::string> CaptureLogger::bluetooth() const {
  std::vector<std::string> messages;
  for (const auto& line : lines()) {
    if (line.target != log::kTargetBluetooth) continue;
    // Every level other than these three is labelled DEBUG.
    const char* level = line.level == log::Level::Error  ? "ERROR "
                        : line.level == log::Level::Warn ? "WARN "
                        : line.level == log::Level::Info ? "INFO "
                                                         : "DEBUG ";
    messages.push_back(level + line.message);
  }
  return messages;
}

// Compares the whole message and ignores level and target.
int CaptureLogger::count(const std::string& message) const {
  int seen = 0;
  for (const auto& line : lines()) seen += line.message == message ? 1 : 0;
  return seen;
}

bool CaptureLogger::wait_for(const std::string& message, std::chrono::milliseconds limit) const {
  std::unique_lock lock(mutex_);
  // A line logged earlier also matches, so call clear() first when only new lines matter.
  return changed_.wait_for(lock, limit, [&] {
    for (const auto& line : lines_) {
      if (line.message == message) return true;
    }
    return false;
  });
}

Harness::Harness(Timings timings, std::size_t workers) : runtime_(std::make_unique<rt::Runtime>(workers, 2)) {
  // The logger outlives each test, so lines of the previous one are removed before the state is
  // created and can log again.
  logs.clear();
  auto emitter = std::make_shared<app::PageEmitter>(std::make_unique<RecordingSender>(page));
  state = AppState::create(std::move(emitter), runtime_->handle(), world->connector(), timings);
}

Harness::~Harness() {
  // End what can end while the runtime still runs: the scan, the forwarders (with their entries) and whatever waits
  // on a fake stream. Tasks still sleeping (watchers) are dropped with the runtime; they hold no entry.
  bluetooth::stop_scan_task(*state);
  std::unordered_map<std::string, bluetooth::ConnectedDevice> connected;
  {
    std::lock_guard lock(state->devices.mutex);
    // Swapped out so that the entries are destroyed after the lock is released, not under it.
    connected.swap(state->devices.value.connected);
  }
  connected.clear();
  world->close_everything();
  // Gives the tasks just woken time to finish on the running runtime.
  std::this_thread::sleep_for(50ms);
  runtime_->shutdown();
}

FakePeripheralPtr Harness::discovered(const std::string& id, std::optional<std::string> name) {
  // Registered in the fake before the table entry appears, so whoever finds the entry can also
  // open the device.
  auto peripheral = world->add_peripheral(id);
  std::lock_guard lock(state->devices.mutex);
  state->devices.value.discovered[id] = bluetooth::DiscoveredDevice{std::move(name), peripheral->address()};
  return peripheral;
}

bool Harness::is_connected_entry(const std::string& id) {
  std::lock_guard lock(state->devices.mutex);
  return state->devices.value.connected.contains(id);
}

std::optional<std::uint64_t> Harness::link_id(const std::string& id) {
  std::lock_guard lock(state->devices.mutex);
  auto found = state->devices.value.connected.find(id);
  // No entry means no link; a caller can compare two ids to tell whether the entry was replaced.
  if (found == state->devices.value.connected.end()) return std::nullopt;
  return found->second.link_id;
}

}  // namespace velocanto::testing
