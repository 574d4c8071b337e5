/*
 * Keeps GTK's dark-theme preference in step with the colour scheme that the desktop portal
 * publishes on the session bus. Construction starts an asynchronous chain: get the bus, subscribe
 * to changes, then read the current value, with a second read method as the fallback. Replies and
 * change signals all end in the same apply step. Each pending callback owns a reference to the
 * shared state, so destruction only marks it stopped, cancels and unsubscribes, without waiting.
 * The state has no lock: create and destroy the follower on the thread whose main context delivers
 * these callbacks.
 */
#include "shell/dark_style.hpp"

#include <gio/gio.h>
#include <gtk/gtk.h>

#include <cstring>

namespace velocanto::shell {

namespace {

constexpr const char* kPortalName = "org.freedesktop.portal.Desktop";
constexpr const char* kPortalPath = "/org/freedesktop/portal/desktop";
constexpr const char* kSettingsInterface = "org.freedesktop.portal.Settings";
constexpr const char* kNamespace = "org.freedesktop.appearance";
constexpr const char* kKey = "color-scheme";
// Any other number turns the dark preference off, so 0 and 2 have the same effect.
constexpr guint32 kPreferDark = 1;

}  // namespace

// Shared with every pending GDBus callback, so a callback that arrives after the follower is gone finds it stopped.
struct DarkStyleFollower::State {
  GCancellable* cancellable = g_cancellable_new();
  // Null until the bus lookup succeeds; from then on an owned reference.
  GDBusConnection* bus = nullptr;
  guint subscription = 0;
  bool stopped = false;

  ~State() {
    if (bus != nullptr) g_object_unref(bus);
    g_object_unref(cancellable);
  }

  using Ref = std::shared_ptr<State>;
  // Puts a shared_ptr on the heap so that it fits in a C user-data pointer. Each hold must be
  // matched by exactly one take or release, or the state leaks or is freed twice.
  static gpointer hold(const Ref& state) { return new Ref(state); }
  static void release(gpointer data) { delete static_cast<Ref*>(data); }
  // Takes over the reference handed to a one-shot callback.
  static Ref take(gpointer data) {
    auto* held = static_cast<Ref*>(data);
    Ref state = std::move(*held);
    delete held;
    return state;
  }

  static void apply(GVariant* value) {
    // Read wraps the value in one variant more than ReadOne does; unwrap whatever arrives.
    GVariant* inner = g_variant_ref(value);
    // A ReadOne reply takes one turn to reach the number and a Read reply two; a signal's value
    // arrives already unwrapped and takes none. The inner value is referenced before the outer one
    // is let go.
    while (g_variant_is_of_type(inner, G_VARIANT_TYPE_VARIANT)) {
      GVariant* next = g_variant_get_variant(inner);
      g_variant_unref(inner);
      inner = next;
    }
    // A value of another type leaves the current theme as it is.
    if (g_variant_is_of_type(inner, G_VARIANT_TYPE_UINT32)) {
      const gboolean dark = g_variant_get_uint32(inner) == kPreferDark;
      if (GtkSettings* settings = gtk_settings_get_default())
        g_object_set(settings, "gtk-application-prefer-dark-theme", dark, nullptr);
    }
    g_variant_unref(inner);
  }

  static void on_changed(GDBusConnection*, const gchar*, const gchar*, const gchar*, const gchar*, GVariant* parameters,
                         gpointer data) {
    // Borrowed, not taken: the same reference serves every signal until the subscription releases
    // it.
    const Ref& state = *static_cast<Ref*>(data);
    if (state->stopped || !g_variant_is_of_type(parameters, G_VARIANT_TYPE("(ssv)"))) return;
    const gchar* name_space = nullptr;
    const gchar* key = nullptr;
    GVariant* value = nullptr;
    // The & formats borrow the strings from the parameters, so they are not freed; the value is a
    // new reference and must be dropped.
    g_variant_get(parameters, "(&s&sv)", &name_space, &key, &value);
    // The subscription filters on the namespace only, so changes to its other keys arrive here
    // too.
    if (std::strcmp(name_space, kNamespace) == 0 && std::strcmp(key, kKey) == 0) apply(value);
    g_variant_unref(value);
  }

  static void on_read(GObject* source, GAsyncResult* result, gpointer data) {
    // Taken before anything else, so that every return path gives the reference back.
    Ref state = take(data);
    GError* error = nullptr;
    GVariant* reply = g_dbus_connection_call_finish(G_DBUS_CONNECTION(source), result, &error);
    if (reply == nullptr) {
      g_error_free(error);
      return;
    }
    if (!state->stopped && g_variant_is_of_type(reply, G_VARIANT_TYPE("(v)"))) {
      GVariant* value = g_variant_get_child_value(reply, 0);
      apply(value);
      g_variant_unref(value);
    }
    g_variant_unref(reply);
  }

  // A portal that is not running is not started for us; its later SettingChanged signals still reach us.
  void call(const char* method, GAsyncReadyCallback done, const Ref& self) {
    // The callback runs once even on failure or cancellation, which balances the hold. GDBus turns
    // a reply of any type but (v) into an error, so a successful reply has a child 0.
    g_dbus_connection_call(bus, kPortalName, kPortalPath, kSettingsInterface, method,
                           g_variant_new("(ss)", kNamespace, kKey), G_VARIANT_TYPE("(v)"),
                           G_DBUS_CALL_FLAGS_NO_AUTO_START, -1, cancellable, done, hold(self));
  }

  static void on_read_one(GObject* source, GAsyncResult* result, gpointer data) {
    Ref state = take(data);
    GError* error = nullptr;
    GVariant* reply = g_dbus_connection_call_finish(G_DBUS_CONNECTION(source), result, &error);
    if (reply == nullptr) {
      // Portals older than version 2 have only Read.
      const bool try_read = !state->stopped && g_error_matches(error, G_DBUS_ERROR, G_DBUS_ERROR_UNKNOWN_METHOD);
      g_error_free(error);
      // The second call ends in on_read, which never retries, so there are at most two reads.
      if (try_read) state->call("Read", &State::on_read, state);
      return;
    }
    if (!state->stopped) {
      GVariant* value = g_variant_get_child_value(reply, 0);
      apply(value);
      g_variant_unref(value);
    }
    g_variant_unref(reply);
  }

  static void on_bus(GObject*, GAsyncResult* result, gpointer data) {
    Ref state = take(data);
    GDBusConnection* bus = g_bus_get_finish(result, nullptr);
    if (bus == nullptr) return;  // no session bus: nothing to follow
    // The lookup can succeed just before the follower goes; the bus is not stored yet, so its
    // reference is dropped here.
    if (state->stopped) {
      g_object_unref(bus);
      return;
    }
    state->bus = bus;
    // Subscribing before the read means that a change made between the two is not missed.
    state->subscription = g_dbus_connection_signal_subscribe(bus, kPortalName, kSettingsInterface, "SettingChanged",
                                                             kPortalPath, kNamespace, G_DBUS_SIGNAL_FLAGS_NONE,
                                                             &State::on_changed, hold(state), &State::release);
    state->call("ReadOne", &State::on_read_one, state);
  }
};

DarkStyleFollower::DarkStyleFollower() : state_(std::make_shared<State>()) {
  g_bus_get(G_BUS_TYPE_SESSION, state_->cancellable, &State::on_bus, State::hold(state_));
}

DarkStyleFollower::~DarkStyleFollower() {
  // Set before cancelling, because a reply that has already completed can still be delivered and
  // must find the flag.
  state_->stopped = true;
  g_cancellable_cancel(state_->cancellable);
  // Unsubscribing also breaks a cycle: the subscription holds the state, and the state holds the
  // bus.
  if (state_->bus != nullptr && state_->subscription != 0)
    g_dbus_connection_signal_unsubscribe(state_->bus, state_->subscription);
}

}  // namespace velocanto::shell
