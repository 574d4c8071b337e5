#include "fake_env.hpp"

#include <dbus/dbus.h>
#include <fcntl.h>
#include <poll.h>
#include <signal.h>
#include <spawn.h>
#include <sys/wait.h>
#include <unistd.h>

#include <cstdlib>
#include <stdexcept>
#include <thread>

// POSIX leaves it to the program to declare this variable.
extern char** environ;

namespace velocanto::testing {

namespace {

// Before any libdbus call: a libdbus warning about misuse aborts the test instead of scrolling by.
const bool kFatalWarnings = ::setenv("DBUS_FATAL_WARNINGS", "1", 0) == 0;

const std::string kFakeDir = VELOCANTO_FAKEBLUEZ_DIR;
constexpr const char* kControlPath = "/com/velocanto/FakeBluez";
constexpr const char* kControlInterface = "com.velocanto.FakeBluez.Control";

// control_ is handled as an untyped pointer. The cast is valid only because the constructor stores
// a DBusConnection in it.
DBusConnection* connection(void* raw) { return static_cast<DBusConnection*>(raw); }

// Options of varying shape cross the bus as JSON text in a single string argument, so the D-Bus
// signature of the call stays the same.
dbus::Value json_text(const json& value) { return dbus::Value::string(value.dump()); }

}  // namespace

// ---- Child ----

Child Child::spawn(const std::vector<std::string>& argv, const std::vector<std::string>& extra_env) {
  int pipe_fds[2];
  // Close-on-exec keeps both pipe ends out of this child and of those started later. The copy that
  // dup2 puts on standard output does not inherit the flag and stays open.
  if (::pipe2(pipe_fds, O_CLOEXEC) != 0) throw std::runtime_error("pipe failed");
  posix_spawn_file_actions_t actions;
  posix_spawn_file_actions_init(&actions);
  posix_spawn_file_actions_adddup2(&actions, pipe_fds[1], STDOUT_FILENO);
  std::vector<char*> args;
  for (const auto& a : argv) args.push_back(const_cast<char*>(a.c_str()));
  args.push_back(nullptr);
  std::vector<std::string> env_storage;
  for (char** e = environ; *e != nullptr; ++e) {
    // The children (dbus-daemon, dbus-python) are not under test: libdbus warnings stay warnings there.
    if (std::string_view(*e).rfind("DBUS_FATAL_WARNINGS=", 0) == 0) continue;
    env_storage.emplace_back(*e);
  }
  for (const auto& e : extra_env) env_storage.push_back(e);
  // The pointers are taken only once env_storage is complete, because growing the vector could
  // move the strings they point into.
  std::vector<char*> env;
  for (auto& e : env_storage) env.push_back(e.data());
  env.push_back(nullptr);
  pid_t pid = -1;
  // posix_spawn does not search PATH, so argv[0] has to be a path to the program. Failure comes
  // back as the return value.
  const int rc = posix_spawn(&pid, args[0], &actions, nullptr, args.data(), env.data());
  // Cleanup comes before the check of rc so that both outcomes share it. The parent must also drop
  // its write end, or read_line would never see end of file after the child exits.
  posix_spawn_file_actions_destroy(&actions);
  ::close(pipe_fds[1]);
  if (rc != 0) {
    ::close(pipe_fds[0]);
    throw std::runtime_error("cannot start " + argv[0]);
  }
  Child child;
  child.pid_ = pid;
  child.out_ = pipe_fds[0];
  return child;
}

// The source is left with -1 in both fields, so its destructor neither signals the process nor
// closes the pipe.
Child::Child(Child&& other) noexcept
    : pid_(std::exchange(other.pid_, -1)), out_(std::exchange(other.out_, -1)), buffer_(std::move(other.buffer_)) {}

Child& Child::operator=(Child&& other) noexcept {
  // Without this check a self-assignment would stop the very child it is meant to keep. Otherwise
  // the old child is ended and reaped before its fields are overwritten.
  if (this != &other) {
    kill(SIGTERM);
    pid_ = std::exchange(other.pid_, -1);
    out_ = std::exchange(other.out_, -1);
    buffer_ = std::move(other.buffer_);
  }
  return *this;
}

Child::~Child() { kill(SIGTERM); }

// Returns one line without its newline, or nothing on timeout or end of file. If one read brings
// "a\nb\n", the first call returns "a" and the next takes "b" from the buffer without touching the
// pipe.
std::optional<std::string> Child::read_line(std::chrono::milliseconds limit) {
  const auto deadline = std::chrono::steady_clock::now() + limit;
  while (true) {
    const auto newline = buffer_.find('\n');
    if (newline != std::string::npos) {
      std::string line = buffer_.substr(0, newline);
      buffer_.erase(0, newline + 1);
      return line;
    }
    const auto left = std::chrono::duration_cast<std::chrono::milliseconds>(deadline - std::chrono::steady_clock::now());
    // Checked after the buffer, so a line that has already arrived is returned even with a limit
    // of zero.
    if (left.count() <= 0) return std::nullopt;
    pollfd p{out_, POLLIN, 0};
    // A timeout or an interrupting signal goes round again, and the time left is computed afresh,
    // so the total wait stays bound to the deadline.
    if (::poll(&p, 1, static_cast<int>(left.count())) <= 0) continue;
    char chunk[256];
    const ssize_t n = ::read(out_, chunk, sizeof chunk);
    // At end of file an unfinished last line stays in the buffer and is not returned.
    if (n <= 0) return std::nullopt;
    buffer_.append(chunk, static_cast<std::size_t>(n));
  }
}

void Child::kill(int signal) {
  // The guard matters: kill() with pid -1 would signal every process the user may reach. Resetting
  // pid_ after the wait makes a second call harmless and keeps a reused process id from being hit.
  // waitpid blocks until the child has ended.
  if (pid_ > 0) {
    ::kill(pid_, signal);
    int status = 0;
    ::waitpid(pid_, &status, 0);
    pid_ = -1;
  }
  if (out_ >= 0) {
    ::close(out_);
    out_ = -1;
  }
}

// ---- FakeBluez ----

FakeBluez::FakeBluez(const std::string& preset, int max_replies) {
  std::string config_file = kFakeDir + "/system-bus.conf";
  // A limit of zero or less uses the shared configuration as it is. A positive one writes a
  // temporary file that includes it and adds the limit.
  if (max_replies > 0) {
    char name[] = "/tmp/velocanto-bus-XXXXXX.conf";
    // The 5 is the length of ".conf". mkstemps replaces the X characters in place, so name has to
    // be a writable array.
    const int fd = ::mkstemps(name, 5);
    if (fd < 0) throw std::runtime_error("cannot write a bus configuration");
    config_ = name;
    const std::string text =
        "<!DOCTYPE busconfig PUBLIC \"-//freedesktop//DTD D-Bus Bus Configuration 1.0//EN\"\n"
        " \"http://www.freedesktop.org/standards/dbus/1.0/busconfig.dtd\">\n"
        "<busconfig>\n  <include>" + config_file + "</include>\n"
        "  <limit name=\"max_replies_per_connection\">" + std::to_string(max_replies) + "</limit>\n</busconfig>\n";
    const bool written = ::write(fd, text.data(), text.size()) == static_cast<ssize_t>(text.size());
    ::close(fd);
    if (!written) throw std::runtime_error("cannot write a bus configuration");
    config_file = config_;
  }
  // The address goes to descriptor 1, the pipe. --nofork keeps the daemon in the spawned process,
  // so pid_ is the one to signal.
  bus_ = Child::spawn({"/usr/bin/dbus-daemon", "--config-file=" + config_file, "--nofork", "--print-address=1"});
  auto address = bus_.read_line(std::chrono::seconds(10));
  if (!address || address->empty()) throw std::runtime_error("dbus-daemon did not start");
  // The variable has to be set before the next spawn, which copies the environment as it is at
  // that moment.
  address_ = *address;
  ::setenv("DBUS_SYSTEM_BUS_ADDRESS", address_.c_str(), 1);
  fake_ = Child::spawn({"/usr/bin/python3", kFakeDir + "/fake_bluez.py", "--preset", preset});
  // Waiting for READY keeps the control calls from reaching the bus before the service answers.
  auto ready = fake_.read_line(std::chrono::seconds(20));
  if (!ready || *ready != "READY") throw std::runtime_error("the fake BlueZ did not start");

  DBusError error;
  dbus_error_init(&error);
  // A private connection is not shared with other libdbus users in this process, so closing it
  // here cannot cut them off. It has to be registered by hand before the bus routes messages for
  // it.
  DBusConnection* c = dbus_connection_open_private(address_.c_str(), &error);
  if (c == nullptr || !dbus_bus_register(c, &error)) {
    std::string text = error.message != nullptr ? error.message : "?";
    dbus_error_free(&error);
    throw std::runtime_error("control connection: " + text);
  }
  // With this option on, libdbus would end the whole test process when the bus goes away, which
  // kill_bus() brings about deliberately.
  dbus_connection_set_exit_on_disconnect(c, FALSE);
  control_ = c;
}

FakeBluez::~FakeBluez() {
  // libdbus requires a private connection to be closed before its last reference is dropped.
  if (control_ != nullptr) {
    dbus_connection_close(connection(control_));
    dbus_connection_unref(connection(control_));
  }
  fake_.kill(SIGTERM);
  bus_.kill(SIGTERM);
  if (!config_.empty()) ::unlink(config_.c_str());
  ::unsetenv("DBUS_SYSTEM_BUS_ADDRESS");
}

// SIGKILL gives the daemon no chance to shut down in order. The call returns once the process is
// reaped, and the destructor's later kill then does nothing.
void FakeBluez::kill_bus() { bus_.kill(SIGKILL); }

// Returns the first reply argument, or an empty Value if the reply has none.
dbus::Value FakeBluez::control(const std::string& method, std::vector<dbus::Value> args) {
  auto message = dbus::Message::method_call("org.bluez", kControlPath, kControlInterface, method);
  if (!message || !message->append(args)) throw std::runtime_error("cannot build " + method);
  DBusError error;
  dbus_error_init(&error);
  // Blocks for up to 30 seconds. An error reply also comes back as null, with its name and text in
  // error.
  DBusMessage* reply = dbus_connection_send_with_reply_and_block(connection(control_), message->get(), 30000, &error);
  if (reply == nullptr) {
    std::string text = std::string(error.name != nullptr ? error.name : "?") + ": " +
                       (error.message != nullptr ? error.message : "");
    dbus_error_free(&error);
    throw std::runtime_error(method + " failed: " + text);
  }
  auto owned = dbus::Message::adopt(reply);
  auto values = owned.args();
  if (!values || values->empty()) return {};
  return values->front();
}

void FakeBluez::add_adapter(const std::string& name, bool powered) {
  control("AddAdapter", {dbus::Value::string(name), dbus::Value::boolean(powered)});
}
void FakeBluez::remove_adapter(const std::string& name) { control("RemoveAdapter", {dbus::Value::string(name)}); }
void FakeBluez::set_powered(const std::string& name, bool powered) {
  control("SetPowered", {dbus::Value::string(name), dbus::Value::boolean(powered)});
}
bool FakeBluez::is_discovering(const std::string& name) {
  return *control("IsDiscovering", {dbus::Value::string(name)}).to_bool();
}
// The returned object path is what set_connected() takes, while remove_device() goes by adapter
// and address.
std::string FakeBluez::add_device(const std::string& adapter, const std::string& address, const json& options) {
  return *control("AddDevice", {dbus::Value::string(adapter), dbus::Value::string(address), json_text(options)})
              .to_object_path();
}
void FakeBluez::remove_device(const std::string& adapter, const std::string& address) {
  control("RemoveDevice", {dbus::Value::string(adapter), dbus::Value::string(address)});
}
void FakeBluez::set_connected(const std::string& device, bool connected) {
  control("SetConnected", {dbus::Value::object_path(device), dbus::Value::boolean(connected)});
}
void FakeBluez::set_property(const std::string& path, const std::string& interface, const std::string& name,
                             const json& value) {
  control("SetProperty",
          {dbus::Value::object_path(path), dbus::Value::string(interface), dbus::Value::string(name), json_text(value)});
}
void FakeBluez::set_fault(const std::string& path, const std::string& method, const json& fault) {
  control("SetFault", {dbus::Value::object_path(path), dbus::Value::string(method), json_text(fault)});
}
void FakeBluez::clear_faults() { control("ClearFaults"); }
bool FakeBluez::emit_value(const std::string& characteristic, const std::vector<std::uint8_t>& value) {
  return *control("EmitValue", {dbus::Value::object_path(characteristic), dbus::Value::bytes(value)}).to_bool();
}
void FakeBluez::start_stream(const std::string& characteristic, double rate_hz, double seconds) {
  control("StartStream",
          {dbus::Value::object_path(characteristic), dbus::Value::floating(rate_hz), dbus::Value::floating(seconds)});
}
json FakeBluez::calls() { return json::parse(*control("GetCalls").to_string()); }
void FakeBluez::clear_calls() { control("ClearCalls"); }
json FakeBluez::writes(const std::string& characteristic) {
  return json::parse(*control("GetWrites", {dbus::Value::object_path(characteristic)}).to_string());
}
bool FakeBluez::is_notifying(const std::string& characteristic) {
  return *control("IsNotifying", {dbus::Value::object_path(characteristic)}).to_bool();
}
// Asks the bus daemon itself, so it does not go through control(). The count includes the daemon's
// own name and that of the control connection, and a client with a well-known name counts twice.
std::size_t FakeBluez::bus_name_count() {
  auto message = dbus::Message::method_call("org.freedesktop.DBus", "/org/freedesktop/DBus", "org.freedesktop.DBus",
                                            "ListNames");
  DBusError error;
  dbus_error_init(&error);
  DBusMessage* reply = dbus_connection_send_with_reply_and_block(connection(control_), message->get(), 30000, &error);
  if (reply == nullptr) {
    dbus_error_free(&error);
    throw std::runtime_error("ListNames failed");
  }
  auto owned = dbus::Message::adopt(reply);
  auto values = owned.args();
  return values->front().to_strings()->size();
}

json FakeBluez::calls_of(const std::string& member) {
  // Starts as an array, so no match gives [] rather than null.
  json out = json::array();
  for (const auto& call : calls())
    if (call["member"] == member) out.push_back(call);
  return out;
}

// The condition is tested before the clock, so it runs at least once even with a zero limit, and
// once more after the last sleep. With a limit of 25 ms and a quick condition the tests fall at
// about 0, 10, 20 and 30 ms.
bool eventually(const std::function<bool()>& condition, std::chrono::milliseconds limit) {
  const auto deadline = std::chrono::steady_clock::now() + limit;
  while (true) {
    if (condition()) return true;
    if (std::chrono::steady_clock::now() >= deadline) return false;
    std::this_thread::sleep_for(std::chrono::milliseconds(10));
  }
}

}  // namespace velocanto::testing
