/* Plain libdbus clients of the fake BlueZ: the floors of a connect and of a notification, without the program.
 *
 *   bus_client connect ADDRESS ROUNDS < CALLS
 *   bus_client signals ADDRESS CHARACTERISTIC_PATH COUNT
 *
 * connect sends a given list of calls to org.bluez, in order, waiting for each reply before the next call except
 * where the list says not to, and times each round. Each line of CALLS is one call:
 *
 *   wait|nowait PATH INTERFACE MEMBER SIGNATURE [ARG...]
 *
 * SIGNATURE is "-" (no arguments), "ss" (two string arguments) or "a{sv}" (arguments KEY=TYPE:VALUE, TYPE one of
 * q, s, b). A "nowait" call is sent and its reply collected after the round, as a task that runs beside the
 * connect would. A Get of "ServicesResolved" answered with false waits for the property's change to true. Before
 * the timed rounds the client adds the program's three match rules, so the bus routes the same signals to it.
 * Before each round it sends Disconnect to the device of the first call (an error is ignored) and takes every
 * queued message after waiting half a second; after the last round it disconnects once more. Prints one line per
 * round, "round N ms M": the time from the first call to the last awaited reply.
 *
 * signals connects the characteristic's device (unless it is connected), adds the program's match rule for
 * PropertiesChanged, calls StartNotify, prints "ready" and then takes COUNT values (or what arrives until none has
 * come for five seconds). A value's first 8 bytes are its send time (CLOCK_MONOTONIC ns, little-endian), as the
 * fake's StartStream writes them. Prints "values N p50 MS p99 MS": the receive time minus the send time, taken as
 * each message is read off the socket.
 *
 * Exit status 1 when a call fails, 2 for a wrong command line. */
#include <dbus/dbus.h>

#include <stdio.h>
#include <stdlib.h>
#include <string.h>
#include <time.h>

#define MAX_CALLS 256
#define MAX_ARGS 8
#define REPLY_TIMEOUT_MS 120000

struct call {
  int wait;
  char path[256];
  char interface[128];
  char member[64];
  char signature[16];
  int argc;
  char args[MAX_ARGS][128];
};

static struct call calls[MAX_CALLS];
static int call_count;

static const char* const match_rules[] = {
    "type='signal',sender='org.bluez',interface='org.freedesktop.DBus.ObjectManager',member='InterfacesAdded'",
    "type='signal',sender='org.bluez',interface='org.freedesktop.DBus.ObjectManager',member='InterfacesRemoved'",
    "type='signal',sender='org.bluez',interface='org.freedesktop.DBus.Properties',member='PropertiesChanged'",
};

static double now_ms(void) {
  struct timespec t;
  clock_gettime(CLOCK_MONOTONIC, &t);
  return (double)t.tv_sec * 1e3 + (double)t.tv_nsec / 1e6;
}

static void fail(const char* what, const char* detail) {
  fprintf(stderr, "bus_client: %s%s%s\n", what, detail ? ": " : "", detail ? detail : "");
  exit(1);
}

static void read_calls(void) {
  char line[2048];
  while (fgets(line, sizeof line, stdin)) {
    char* tokens[5 + MAX_ARGS];
    int n = 0;
    for (char* token = strtok(line, " \t\r\n"); token && n < 5 + MAX_ARGS; token = strtok(NULL, " \t\r\n"))
      tokens[n++] = token;
    if (n == 0) continue;
    if (n < 5 || call_count == MAX_CALLS) fail("bad call line", tokens[0]);
    struct call* c = &calls[call_count++];
    c->wait = strcmp(tokens[0], "nowait") != 0;
    snprintf(c->path, sizeof c->path, "%s", tokens[1]);
    snprintf(c->interface, sizeof c->interface, "%s", tokens[2]);
    snprintf(c->member, sizeof c->member, "%s", tokens[3]);
    snprintf(c->signature, sizeof c->signature, "%s", strcmp(tokens[4], "-") == 0 ? "" : tokens[4]);
    c->argc = n - 5;
    for (int i = 0; i < c->argc; ++i) snprintf(c->args[i], sizeof c->args[i], "%s", tokens[5 + i]);
    if (strcmp(c->signature, "") != 0 && strcmp(c->signature, "ss") != 0 && strcmp(c->signature, "a{sv}") != 0)
      fail("unsupported signature", c->signature);
    if (strcmp(c->signature, "ss") == 0 && c->argc != 2) fail("ss needs two arguments", c->member);
  }
}

// One dictionary entry KEY=TYPE:VALUE.
static void append_entry(DBusMessageIter* dict, const char* text) {
  char key[128];
  const char* eq = strchr(text, '=');
  if (eq == NULL || eq[1] == '\0' || eq[2] != ':' || (size_t)(eq - text) >= sizeof key) fail("bad entry", text);
  memcpy(key, text, (size_t)(eq - text));
  key[eq - text] = '\0';
  const char type = eq[1];
  const char* value = eq + 3;
  const char* key_ptr = key;
  const char signature[2] = {type, '\0'};
  DBusMessageIter entry, variant;
  dbus_message_iter_open_container(dict, DBUS_TYPE_DICT_ENTRY, NULL, &entry);
  dbus_message_iter_append_basic(&entry, DBUS_TYPE_STRING, &key_ptr);
  dbus_message_iter_open_container(&entry, DBUS_TYPE_VARIANT, signature, &variant);
  if (type == 'q') {
    dbus_uint16_t q = (dbus_uint16_t)strtoul(value, NULL, 10);
    dbus_message_iter_append_basic(&variant, DBUS_TYPE_UINT16, &q);
  } else if (type == 's') {
    dbus_message_iter_append_basic(&variant, DBUS_TYPE_STRING, &value);
  } else if (type == 'b') {
    dbus_bool_t b = strcmp(value, "true") == 0;
    dbus_message_iter_append_basic(&variant, DBUS_TYPE_BOOLEAN, &b);
  } else {
    fail("unsupported entry type", text);
  }
  dbus_message_iter_close_container(&entry, &variant);
  dbus_message_iter_close_container(dict, &entry);
}

static DBusMessage* build(const struct call* c) {
  DBusMessage* m = dbus_message_new_method_call("org.bluez", c->path, c->interface, c->member);
  if (m == NULL) fail("cannot build", c->member);
  DBusMessageIter it;
  dbus_message_iter_init_append(m, &it);
  if (strcmp(c->signature, "ss") == 0) {
    const char* a = c->args[0];
    const char* b = c->args[1];
    dbus_message_iter_append_basic(&it, DBUS_TYPE_STRING, &a);
    dbus_message_iter_append_basic(&it, DBUS_TYPE_STRING, &b);
  } else if (strcmp(c->signature, "a{sv}") == 0) {
    DBusMessageIter dict;
    dbus_message_iter_open_container(&it, DBUS_TYPE_ARRAY, "{sv}", &dict);
    for (int i = 0; i < c->argc; ++i) append_entry(&dict, c->args[i]);
    dbus_message_iter_close_container(&it, &dict);
  }
  return m;
}

// The boolean inside a Get reply's variant; -1 when the reply holds something else.
static int variant_bool(DBusMessage* reply) {
  DBusMessageIter it, variant;
  if (!dbus_message_iter_init(reply, &it) || dbus_message_iter_get_arg_type(&it) != DBUS_TYPE_VARIANT) return -1;
  dbus_message_iter_recurse(&it, &variant);
  if (dbus_message_iter_get_arg_type(&variant) != DBUS_TYPE_BOOLEAN) return -1;
  dbus_bool_t b = FALSE;
  dbus_message_iter_get_basic(&variant, &b);
  return b ? 1 : 0;
}

// Finds, in a PropertiesChanged of `interface`, the variant of the changed property `name`: true when found.
static int changed_property(DBusMessage* m, const char* interface, const char* name, DBusMessageIter* variant) {
  if (!dbus_message_is_signal(m, "org.freedesktop.DBus.Properties", "PropertiesChanged")) return 0;
  DBusMessageIter it, dict;
  const char* changed_interface = NULL;
  if (!dbus_message_iter_init(m, &it) || dbus_message_iter_get_arg_type(&it) != DBUS_TYPE_STRING) return 0;
  dbus_message_iter_get_basic(&it, &changed_interface);
  if (strcmp(changed_interface, interface) != 0 || !dbus_message_iter_next(&it)) return 0;
  if (dbus_message_iter_get_arg_type(&it) != DBUS_TYPE_ARRAY) return 0;
  dbus_message_iter_recurse(&it, &dict);
  for (; dbus_message_iter_get_arg_type(&dict) == DBUS_TYPE_DICT_ENTRY; dbus_message_iter_next(&dict)) {
    DBusMessageIter entry;
    const char* entry_name = NULL;
    dbus_message_iter_recurse(&dict, &entry);
    dbus_message_iter_get_basic(&entry, &entry_name);
    if (strcmp(entry_name, name) != 0) continue;
    dbus_message_iter_next(&entry);
    dbus_message_iter_recurse(&entry, variant);
    return 1;
  }
  return 0;
}

// True for a PropertiesChanged of org.bluez.Device1 at `path` that sets ServicesResolved to true.
static int resolved_signal(DBusMessage* m, const char* path) {
  if (dbus_message_get_path(m) == NULL || strcmp(dbus_message_get_path(m), path) != 0) return 0;
  DBusMessageIter variant;
  if (!changed_property(m, "org.bluez.Device1", "ServicesResolved", &variant)) return 0;
  if (dbus_message_iter_get_arg_type(&variant) != DBUS_TYPE_BOOLEAN) return 0;
  dbus_bool_t b = FALSE;
  dbus_message_iter_get_basic(&variant, &b);
  return b ? 1 : 0;
}

static void wait_resolved(DBusConnection* connection, const char* path) {
  for (;;) {
    DBusMessage* m;
    while ((m = dbus_connection_pop_message(connection)) != NULL) {
      const int done = resolved_signal(m, path);
      dbus_message_unref(m);
      if (done) return;
    }
    if (!dbus_connection_read_write(connection, REPLY_TIMEOUT_MS)) fail("lost the bus", NULL);
  }
}

static void drain(DBusConnection* connection) {
  DBusMessage* m;
  dbus_connection_read_write(connection, 0);
  while ((m = dbus_connection_pop_message(connection)) != NULL) dbus_message_unref(m);
}

static DBusMessage* call_blocking(DBusConnection* connection, DBusMessage* m, int ignore_error) {
  DBusError error;
  dbus_error_init(&error);
  DBusMessage* reply = dbus_connection_send_with_reply_and_block(connection, m, REPLY_TIMEOUT_MS, &error);
  if (reply == NULL && !ignore_error) fail(dbus_message_get_member(m), error.message);
  dbus_error_free(&error);
  return reply;
}

// Disconnect of the device; an error (not connected) is ignored.
static void disconnect(DBusConnection* connection, const char* device) {
  DBusMessage* m = dbus_message_new_method_call("org.bluez", device, "org.bluez.Device1", "Disconnect");
  DBusMessage* reply = call_blocking(connection, m, 1);
  if (reply) dbus_message_unref(reply);
  dbus_message_unref(m);
}

// The device path of a call path: "/org/bluez/hciN/dev_XX_..." without what follows.
static void device_of(const char* path, char* out, size_t size) {
  snprintf(out, size, "%s", path);
  char* dev = strstr(out, "/dev_");
  if (dev == NULL) return;
  char* rest = strchr(dev + 1, '/');
  if (rest != NULL) *rest = '\0';
}

static DBusConnection* open_bus(const char* address) {
  DBusError error;
  dbus_error_init(&error);
  DBusConnection* connection = dbus_connection_open_private(address, &error);
  if (connection == NULL || !dbus_bus_register(connection, &error)) fail("cannot connect", error.message);
  dbus_connection_set_exit_on_disconnect(connection, FALSE);
  return connection;
}

static void add_match(DBusConnection* connection, const char* rule) {
  DBusError error;
  dbus_error_init(&error);
  dbus_bus_add_match(connection, rule, &error);
  if (dbus_error_is_set(&error)) fail("AddMatch", error.message);
}

static void close_bus(DBusConnection* connection) {
  dbus_connection_close(connection);
  dbus_connection_unref(connection);
}

static int connect_rounds(const char* address, int rounds) {
  read_calls();
  if (call_count == 0) fail("no calls", NULL);
  DBusConnection* connection = open_bus(address);
  for (size_t i = 0; i < sizeof match_rules / sizeof match_rules[0]; ++i) add_match(connection, match_rules[i]);

  char device[256];
  device_of(calls[0].path, device, sizeof device);
  DBusPendingCall* pending[MAX_CALLS];
  for (int round = 1; round <= rounds; ++round) {
    disconnect(connection, device);
    struct timespec pause = {0, 500000000};
    nanosleep(&pause, NULL);
    drain(connection);

    int pending_count = 0;
    const double t0 = now_ms();
    for (int i = 0; i < call_count; ++i) {
      const struct call* c = &calls[i];
      DBusMessage* message = build(c);
      if (!c->wait) {
        if (!dbus_connection_send_with_reply(connection, message, &pending[pending_count], REPLY_TIMEOUT_MS) ||
            pending[pending_count] == NULL)
          fail("cannot send", c->member);
        ++pending_count;
        dbus_message_unref(message);
        continue;
      }
      DBusMessage* reply = call_blocking(connection, message, 0);
      dbus_message_unref(message);
      if (strcmp(c->member, "Get") == 0 && c->argc == 2 && strcmp(c->args[1], "ServicesResolved") == 0 &&
          variant_bool(reply) == 0)
        wait_resolved(connection, c->path);
      dbus_message_unref(reply);
    }
    const double t1 = now_ms();
    for (int i = 0; i < pending_count; ++i) {
      dbus_pending_call_block(pending[i]);
      DBusMessage* reply = dbus_pending_call_steal_reply(pending[i]);
      if (reply == NULL || dbus_message_get_type(reply) == DBUS_MESSAGE_TYPE_ERROR)
        fail("a call sent without waiting failed", reply ? dbus_message_get_error_name(reply) : NULL);
      dbus_message_unref(reply);
      dbus_pending_call_unref(pending[i]);
    }
    printf("round %d ms %.3f\n", round, t1 - t0);
    fflush(stdout);
  }
  disconnect(connection, device);
  close_bus(connection);
  return 0;
}

// A call whose reply is awaited and dropped; `ignore` names an error that is not a failure.
static void call_simple(DBusConnection* connection, const char* path, const char* interface, const char* member,
                        const char* ignore) {
  DBusMessage* m = dbus_message_new_method_call("org.bluez", path, interface, member);
  DBusError error;
  dbus_error_init(&error);
  DBusMessage* reply = dbus_connection_send_with_reply_and_block(connection, m, REPLY_TIMEOUT_MS, &error);
  if (reply == NULL && (ignore == NULL || !dbus_error_has_name(&error, ignore))) fail(member, error.message);
  if (reply) dbus_message_unref(reply);
  dbus_error_free(&error);
  dbus_message_unref(m);
}

// The send time in a PropertiesChanged of GattCharacteristic1 whose Value holds at least 8 bytes; -1 otherwise.
static long long value_send_ns(DBusMessage* m) {
  DBusMessageIter variant, bytes;
  if (!changed_property(m, "org.bluez.GattCharacteristic1", "Value", &variant)) return -1;
  if (dbus_message_iter_get_arg_type(&variant) != DBUS_TYPE_ARRAY ||
      dbus_message_iter_get_element_type(&variant) != DBUS_TYPE_BYTE)
    return -1;
  dbus_message_iter_recurse(&variant, &bytes);
  const unsigned char* data = NULL;
  int length = 0;
  dbus_message_iter_get_fixed_array(&bytes, &data, &length);
  if (length < 8) return -1;
  unsigned long long sent = 0;
  for (int i = 0; i < 8; ++i) sent |= (unsigned long long)data[i] << (8 * i);
  return (long long)sent;
}

// The process's CPU time (user and system) in microseconds.
static double cpu_us(void) {
  struct timespec t;
  clock_gettime(CLOCK_PROCESS_CPUTIME_ID, &t);
  return (double)t.tv_sec * 1e6 + (double)t.tv_nsec / 1e3;
}

static int compare_doubles(const void* a, const void* b) {
  const double x = *(const double*)a, y = *(const double*)b;
  return x < y ? -1 : x > y;
}

static int take_signals(const char* address, const char* path, int count) {
  DBusConnection* connection = open_bus(address);
  char rule[512];
  snprintf(rule, sizeof rule, "%s,path='%s'", match_rules[2], path);
  add_match(connection, rule);
  char device[256];
  device_of(path, device, sizeof device);
  call_simple(connection, device, "org.bluez.Device1", "Connect", NULL);
  call_simple(connection, path, "org.bluez.GattCharacteristic1", "StartNotify", NULL);
  drain(connection);
  printf("ready\n");
  fflush(stdout);

  double* latencies = malloc(sizeof(double) * (size_t)(count > 0 ? count : 1));
  int taken = 0;
  const double cpu0 = cpu_us();
  while (taken < count) {
    if (!dbus_connection_read_write(connection, 5000)) break;
    struct timespec now;
    clock_gettime(CLOCK_MONOTONIC, &now);
    const long long received = (long long)now.tv_sec * 1000000000LL + now.tv_nsec;
    DBusMessage* m = dbus_connection_pop_message(connection);
    if (m == NULL) break;  // five seconds without a value
    do {
      const long long sent = value_send_ns(m);
      if (sent >= 0 && taken < count) latencies[taken++] = (double)(received - sent) / 1e6;
      dbus_message_unref(m);
    } while ((m = dbus_connection_pop_message(connection)) != NULL);
  }
  const double cpu = cpu_us() - cpu0;
  call_simple(connection, path, "org.bluez.GattCharacteristic1", "StopNotify", "org.bluez.Error.Failed");
  qsort(latencies, (size_t)taken, sizeof(double), compare_doubles);
  if (taken > 0)
    printf("values %d p50 %.4f p99 %.4f cpu_us_per_value %.2f\n", taken, latencies[taken / 2],
           latencies[(int)(taken * 0.99)], cpu / taken);
  else
    printf("values 0\n");
  free(latencies);
  close_bus(connection);
  return 0;
}

int main(int argc, char** argv) {
  if (argc == 4 && strcmp(argv[1], "connect") == 0) return connect_rounds(argv[2], atoi(argv[3]));
  if (argc == 5 && strcmp(argv[1], "signals") == 0) return take_signals(argv[2], argv[3], atoi(argv[4]));
  fprintf(stderr,
          "usage: bus_client connect ADDRESS ROUNDS < CALLS\n"
          "       bus_client signals ADDRESS CHARACTERISTIC_PATH COUNT\n");
  return 2;
}
