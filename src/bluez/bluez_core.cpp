/*
 * Builds and sends the method calls to BlueZ, turns replies into typed values or client errors,
 * and runs the shared start/stop state behind discovery and notifications. Calls pass from prepare
 * to send; the typed getters build on get_raw, so a failure keeps its D-Bus form up to get and is
 * a client error from there on. SharedActivity counts its holders under mutex_ and puts its D-Bus
 * starts and stops in sequence with order_, taking order_ first where both are needed. Its start
 * and stop run as tasks of their own, apart from the callers.
 */
#include "bluez/bluez_core.hpp"

#include <fmt/format.h>

#include "logging/log.hpp"

namespace velocanto::bluez::detail {

namespace {

dbus::CallError invalid_call() { return dbus::CallError{dbus::CallError::Kind::Internal, {}, std::string(dbus::kInvalidValue)}; }

// Returns -1 for anything but a hex digit, which cannot be confused with the values 0 to 15.
int hex_digit(char c) {
  if (c >= '0' && c <= '9') return c - '0';
  if (c >= 'A' && c <= 'F') return c - 'A' + 10;
  if (c >= 'a' && c <= 'f') return c - 'a' + 10;
  return -1;
}

}  // namespace

// Only an error reply from the bus keeps its name and message for from_reply to classify. A kind
// outside the listed ones would end up as an internal error too.
ble::Error to_error(const dbus::CallError& error) {
  switch (error.kind) {
    case dbus::CallError::Kind::Reply:
      return ble::Error::from_reply(error.name, error.message);
    case dbus::CallError::Kind::LostConnection:
      return ble::Error::lost_connection();
    case dbus::CallError::Kind::Internal:
      break;
  }
  return ble::Error::internal(error.message);
}

ble::Error internal(std::string detail) { return ble::Error::internal(std::move(detail)); }

std::string device_path(const std::string& adapter_path, const ble::Address& address) {
  std::string element = ble::address_text(address);
  for (char& c : element)
    if (c == ':') c = '_';
  return adapter_path + "/dev_" + element;
}

std::optional<ble::Address> address_from_path(std::string_view path) {
  const auto slash = path.rfind('/');
  if (slash == std::string_view::npos) return std::nullopt;
  const std::string_view element = path.substr(slash + 1);
  // dev_XX_XX_XX_XX_XX_XX
  if (element.size() != 21 || element.substr(0, 4) != "dev_") return std::nullopt;
  ble::Address address{};
  for (std::size_t i = 0; i < 6; ++i) {
    // Each byte takes three characters after "dev_": byte 1 starts at 7 and byte 5 at 19, so its
    // second digit is at 20, the last of the 21 characters. There is no separator after byte 5,
    // and the i < 5 test keeps element[21] from being read.
    const std::size_t at = 4 + i * 3;
    const int hi = hex_digit(element[at]);
    const int lo = hex_digit(element[at + 1]);
    if (hi < 0 || lo < 0 || (i < 5 && element[at + 2] != '_')) return std::nullopt;
    address[i] = static_cast<std::uint8_t>(hi << 4 | lo);
  }
  return address;
}

ble::Result<ble::Uuid> parse_bluez_uuid(const std::string& text) {
  if (auto uuid = ble::Uuid::from_hyphenated(text)) return *uuid;
  return unexpected(internal(fmt::format("invalid UUID: {}", text)));
}

// ---- ClientCore ----

rt::Task<dbus::CallResult<dbus::Message>> ClientCore::call_raw(std::string path, std::string interface,
                                                               std::string member, std::vector<dbus::Value> args) {
  // Not a coroutine: the message is built at the time of the call, while the arguments are alive,
  // and only the finished message moves into the task.
  return send(prepare(path, interface, member, args));
}

rt::Task<dbus::CallResult<dbus::Message>> ClientCore::send(dbus::Message message) {
  if (!message) co_return unexpected(invalid_call());  // a call that could not be built
  // The task holds its own reference, so the connection stays alive while the reply is awaited. No
  // member is used after that point.
  auto connection = connection_;
  co_return co_await connection->call(std::move(message), options_.reply_timeout);
}

rt::Task<ble::Result<dbus::Message>> ClientCore::call(std::string path, std::string interface, std::string member,
                                                      std::vector<dbus::Value> args) {
  auto reply = co_await call_raw(std::move(path), std::move(interface), std::move(member), std::move(args));
  if (!reply) co_return unexpected(to_error(reply.error()));
  co_return std::move(*reply);
}

dbus::Message ClientCore::prepare(std::string_view path, std::string_view interface, std::string_view member,
                                  const std::vector<dbus::Value>& args) {
  // Both failures, a bad name or path and an argument that cannot be appended, end in the same
  // empty message, which send() reports as an internal error.
  auto message = dbus::Message::method_call(kService, path, interface, member);
  if (!message || !message->append(args)) return dbus::Message();
  return std::move(*message);
}

rt::Task<ble::Result<dbus::Message>> ClientCore::call_copy(dbus::Message prepared) {
  // An empty template copies to an empty message: the same failure as building the call now.
  auto reply = co_await send(prepared.copy());
  if (!reply) co_return unexpected(to_error(reply.error()));
  co_return std::move(*reply);
}

rt::Task<ble::Result<void>> ClientCore::call_void(std::string path, std::string interface, std::string member,
                                                  std::vector<dbus::Value> args) {
  auto reply = co_await call_raw(std::move(path), std::move(interface), std::move(member), std::move(args));
  if (!reply) co_return unexpected(to_error(reply.error()));
  co_return ble::Result<void>{};
}

rt::Task<dbus::CallResult<dbus::Value>> ClientCore::get_raw(std::string path, std::string interface,
                                                            std::string name) {
  std::vector<dbus::Value> args;
  args.push_back(dbus::Value::string(std::move(interface)));
  args.push_back(dbus::Value::string(std::move(name)));
  auto reply = co_await call_raw(std::move(path), kProperties, "Get", std::move(args));
  if (!reply) co_return unexpected(std::move(reply).error());
  auto value = dbus::read_variant_reply(*reply);
  // A reply that cannot be read gets the kind Internal, so a caller that checks for Kind::Reply
  // does not take it for an error sent by BlueZ.
  if (!value) co_return unexpected(dbus::CallError{dbus::CallError::Kind::Internal, {}, std::move(value).error()});
  co_return std::move(*value);
}

rt::Task<ble::Result<dbus::Value>> ClientCore::get(std::string path, std::string interface, std::string name) {
  auto value = co_await get_raw(std::move(path), std::move(interface), std::move(name));
  if (!value) co_return unexpected(to_error(value.error()));
  co_return std::move(*value);
}

// A failed call, an unreadable reply and a value of another type all come back as errors; false
// means that the property really holds false.
rt::Task<ble::Result<bool>> ClientCore::get_bool(std::string path, std::string interface, std::string name) {
  auto value = co_await get(std::move(path), std::move(interface), std::move(name));
  if (!value) co_return unexpected(std::move(value).error());
  auto flag = value->to_bool();
  if (!flag) co_return unexpected(internal(std::move(flag).error()));
  co_return *flag;
}

rt::Task<ble::Result<std::string>> ClientCore::get_string(std::string path, std::string interface,
                                                          std::string name) {
  auto value = co_await get(std::move(path), std::move(interface), std::move(name));
  if (!value) co_return unexpected(std::move(value).error());
  auto text = value->to_string();
  if (!text) co_return unexpected(internal(std::move(text).error()));
  co_return std::move(*text);
}

rt::Task<ble::Result<std::vector<std::string>>> ClientCore::get_strings(std::string path, std::string interface,
                                                                        std::string name) {
  auto value = co_await get(std::move(path), std::move(interface), std::move(name));
  if (!value) co_return unexpected(std::move(value).error());
  auto texts = value->to_strings();
  if (!texts) co_return unexpected(internal(std::move(texts).error()));
  co_return std::move(*texts);
}

// The detail changes only how the reply is read; the call itself is the same. If the reply cannot
// be read, the whole listing fails.
rt::Task<ble::Result<std::vector<dbus::ManagedObject>>> ClientCore::managed_objects(dbus::ObjectDetail detail) {
  std::vector<dbus::Value> none;
  auto reply = co_await call("/", kObjectManager, "GetManagedObjects", std::move(none));
  if (!reply) co_return unexpected(std::move(reply).error());
  auto objects = dbus::read_managed_objects(*reply, detail);
  if (!objects) co_return unexpected(internal(std::move(objects).error()));
  co_return std::move(*objects);
}

// The path is enough as a key because the map belongs to one connection. A running stop task also
// keeps its activity alive, so a notify() during StopNotify finds the same object here and waits
// its turn behind the stop.
std::shared_ptr<SharedActivity> ClientCore::notify_activity(const std::string& path) {
  std::lock_guard lock(notify_mutex_);
  for (auto it = notify_.begin(); it != notify_.end();) {
    if (it->second.expired()) it = notify_.erase(it);
    else ++it;
  }
  auto& slot = notify_[path];
  if (auto existing = slot.lock()) return existing;
  auto created = std::make_shared<SharedActivity>(path, kGattCharacteristic,
                                                  std::vector<SharedActivity::Step>{{"StartNotify", {}}},
                                                  SharedActivity::Step{"StopNotify", {}});
  slot = created;
  return created;
}

// ---- SharedActivity ----

SharedActivity::HoldPtr SharedActivity::try_join() {
  if (holders_ > 0) {
    ++holders_;
    return std::make_unique<Hold>(shared_from_this());
  }
  if (stop_pending_) {
    // Still running at BlueZ: call the stop off and carry on.
    stop_pending_ = false;
    // owner_ stays as it is: the later stop still goes out over the connection that started the
    // activity, even if the new holder belongs to another one.
    holders_ = 1;
    return std::make_unique<Hold>(shared_from_this());
  }
  // Neither running nor waiting to be stopped, so the caller has to send the start itself.
  return nullptr;
}

rt::Task<ble::Result<SharedActivity::HoldPtr>> SharedActivity::acquire(std::shared_ptr<SharedActivity> self,
                                                                       std::shared_ptr<ClientCore> core) {
  {
    std::lock_guard lock(self->mutex_);
    // The short way for an activity that is already running. With no holders, even if a stop is
    // still pending, the decision is left to run_start, which first waits for order_.
    if (self->holders_ > 0) {
      ++self->holders_;
      co_return std::make_unique<Hold>(self);
    }
  }
  auto out = std::make_shared<dbus::AsyncQueue<ble::Result<HoldPtr>>>();
  // The start is a task of its own, so aborting the wait below does not cut it off between steps.
  // A hold that nobody takes is destroyed with the queue, which releases it.
  core->runtime().spawn(run_start(self, core, out));
  auto result = co_await out->pop();
  // The queue was closed without a result, so the start task ended before it could report one.
  if (!result) co_return unexpected(internal("join error"));
  co_return std::move(*result);
}

rt::Task<void> SharedActivity::run_start(std::shared_ptr<SharedActivity> self, std::shared_ptr<ClientCore> core,
                                         std::shared_ptr<dbus::AsyncQueue<ble::Result<HoldPtr>>> out) {
  // Whatever happens, the waiting holder hears of it.
  struct CloseOnExit {
    std::shared_ptr<dbus::AsyncQueue<ble::Result<HoldPtr>>> queue;
    ~CloseOnExit() { queue->close(); }
  } close_on_exit{out};

  auto guard = co_await self->order_.lock();
  HoldPtr joined;
  {
    // Checked again because things may have changed while waiting for order_. If two callers both
    // find no holders, the first sends the start and sets the count to 1; the second then joins
    // here and makes it 2.
    std::lock_guard lock(self->mutex_);
    joined = self->try_join();
  }
  if (joined) {
    out->push(std::move(joined));
    co_return;
  }
  for (const auto& step : self->start_) {
    auto reply = co_await core->call_raw(self->path_, self->interface_, step.member, step.args);
    // The count stays 0 after a failure, so the next acquire begins again with the first step.
    if (!reply) {
      out->push(unexpected(to_error(reply.error())));
      co_return;
    }
  }
  {
    std::lock_guard lock(self->mutex_);
    // Setting the count loses no holder: joining needs either a count above 0 or order_, and this
    // task has held order_ since it found the count at 0.
    self->holders_ = 1;
    self->owner_ = core;
  }
  out->push(std::make_unique<Hold>(self));
}

void SharedActivity::release() {
  rt::Handle runtime;
  {
    std::lock_guard lock(mutex_);
    // With three holders the first two releases go from 3 to 2 to 1 and return; the last reaches 0
    // and goes on. The test for 0 keeps the unsigned count from wrapping round.
    if (holders_ == 0 || --holders_ > 0) return;
    stop_pending_ = true;
    if (owner_) runtime = owner_->runtime();
  }
  // Spawned after mutex_ is released. The task gets its own reference, as the hold being destroyed
  // may be the last other owner of the activity.
  if (runtime) runtime.spawn(run_stop(shared_from_this()));
}

rt::Task<void> SharedActivity::run_stop(std::shared_ptr<SharedActivity> self) {
  auto guard = co_await self->order_.lock();
  std::shared_ptr<ClientCore> owner;
  {
    std::lock_guard lock(self->mutex_);
    // Several stop tasks can be waiting, for example after release, join and release again. The
    // first one to get order_ clears the flag and sends the stop; the other finds it cleared and
    // leaves.
    if (!self->stop_pending_) co_return;  // a new holder took it over
    self->stop_pending_ = false;
    // Moved into the task, so the connection stays open until the stop has been answered and is
    // then let go.
    owner = std::move(self->owner_);
  }
  if (!owner) co_return;
  // The reply is of no interest: the activity is over for this process either way.
  auto reply = co_await owner->call_raw(self->path_, self->interface_, self->stop_.member, self->stop_.args);
  if (!reply) log::debug("velocanto::bluez", "{} of {} failed: {}", self->stop_.member, self->path_, reply.error().name);
}

}  // namespace velocanto::bluez::detail
