#include "dbus/connection.hpp"

#include <boost/asio/post.hpp>

#include <cstdlib>

#include "dbus/connection_core.hpp"

namespace velocanto::dbus {

using detail::reply_error;
namespace asio = detail::asio;

namespace {

// Closes and releases a connection that is not driven by a strand (yet).
struct CloseAndUnref {
  // libdbus wants a private connection closed before its last reference goes. attach() releases
  // this owner, and from then on Core::shutdown() does both steps.
  void operator()(DBusConnection* connection) const {
    dbus_connection_close(connection);
    dbus_connection_unref(connection);
  }
};
using OwnedConnection = std::unique_ptr<DBusConnection, CloseAndUnref>;

// Either connection is set, or it is null and error says why. bus_id stays empty when libdbus
// gives no server id.
struct Opened {
  OwnedConnection connection;
  std::string bus_id;
  CallError error;
};

rt::Task<CallResult<std::shared_ptr<Connection>>> attach(rt::Handle runtime, Opened opened) {
  auto core = std::make_shared<Connection::Core>(runtime, opened.connection.release(), std::move(opened.bus_id));
  auto connection = std::make_shared<Connection>(core);
  // Posted before the caller gets the Connection, so start() is queued on the strand ahead of its
  // calls and of the shutdown.
  asio::post(core->strand, [core] { core->start(); });
  co_return connection;
}

Opened finish_open(DBusConnection* raw, DBusError* error) {
  Opened opened;
  if (raw == nullptr) {
    // The texts are copied, because connect_to() frees the error right after this returns.
    opened.error = reply_error(error->name != nullptr ? error->name : DBUS_ERROR_FAILED,
                               error->message != nullptr ? error->message : "");
    return opened;
  }
  opened.connection.reset(raw);
  // By default libdbus ends the process when a bus connection obtained through
  // dbus_bus_get_private is lost. Switched off, the loss arrives as the Disconnected signal.
  dbus_connection_set_exit_on_disconnect(raw, FALSE);
  if (char* id = dbus_connection_get_server_id(raw)) {
    opened.bus_id = id;
    dbus_free(id);
  }
  return opened;
}

void init_threads() {
  // A function-local static, so the set-up runs once even when several opens start together.
  static const bool initialised = dbus_threads_init_default() != FALSE;
  (void)initialised;
}

}  // namespace

Connection::Core::Core(rt::Handle runtime, DBusConnection* connection, std::string bus_id)
    : runtime(std::move(runtime)),
      strand(asio::make_strand(this->runtime.executor())),
      connection(connection),
      bus_id(std::move(bus_id)) {}

Connection::Core::~Core() {
  // Only reached without a close when the runtime stopped before the close could run.
  if (connection != nullptr) shutdown();
}

// ---- Connection ----

Connection::Connection(std::shared_ptr<Core> core) : core_(std::move(core)) {}

Connection::~Connection() {
  auto core = std::move(core_);
  if (!core) return;
  // The destructor may run on any thread, while the shutdown needs the strand. The lambda keeps
  // the Core alive until then.
  asio::post(core->strand, [core] { core->shutdown(); });
}

namespace {

// Blocking: connects, authenticates and says Hello to the bus.
Opened connect_to(std::optional<std::string> address) {
  DBusError error;
  dbus_error_init(&error);
  DBusConnection* raw = nullptr;
  if (address) {
    raw = dbus_connection_open_private(address->c_str(), &error);
    // Opening by address just connects and authenticates; registering says Hello.
    // dbus_bus_get_private below does both.
    if (raw != nullptr && !dbus_bus_register(raw, &error)) {
      dbus_connection_close(raw);
      dbus_connection_unref(raw);
      raw = nullptr;
    }
  } else {
    raw = dbus_bus_get_private(DBUS_BUS_SYSTEM, &error);
  }
  Opened opened = finish_open(raw, &error);
  dbus_error_free(&error);
  return opened;
}

rt::Task<CallResult<std::shared_ptr<Connection>>> open_on_pool(rt::Handle runtime,
                                                               std::optional<std::string> address) {
  init_threads();
  auto connect = [address = std::move(address)] { return connect_to(address); };
  Opened opened = co_await runtime.spawn_blocking(std::move(connect));
  if (!opened.connection) co_return unexpected(std::move(opened.error));
  co_return co_await attach(runtime, std::move(opened));
}

}  // namespace

rt::Task<CallResult<std::shared_ptr<Connection>>> Connection::open_system(rt::Handle runtime) {
  // libdbus reads DBUS_SYSTEM_BUS_ADDRESS once per process; reading it here honours it on every open.
  std::optional<std::string> address;
  if (const char* text = std::getenv("DBUS_SYSTEM_BUS_ADDRESS"); text != nullptr && *text != '\0') address = text;
  // Not a coroutine itself, so the environment is read when open_system() is called. An unset or
  // empty variable leaves the address out, and connect_to() asks libdbus for the system bus.
  return open_on_pool(std::move(runtime), std::move(address));
}

rt::Task<CallResult<std::shared_ptr<Connection>>> Connection::open_address(rt::Handle runtime, std::string address) {
  return open_on_pool(std::move(runtime), std::move(address));
}

const std::string& Connection::bus_id() const { return core_->bus_id; }
bool Connection::is_connected() const { return core_->connected.load(std::memory_order_acquire); }
const rt::Handle& Connection::runtime() const { return core_->runtime; }

}  // namespace velocanto::dbus
