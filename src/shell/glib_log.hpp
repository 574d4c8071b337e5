// Routes the log records of GLib, GTK and WebKit (GLib's structured logging) to a sink of the caller's.
#pragma once

#include <exception>
#include <string_view>

namespace velocanto::shell {

// GLib's levels, folded: ERROR and CRITICAL are Error, WARNING is Warn, MESSAGE and INFO are Info.
enum class LibLogLevel { Error, Warn, Info, Debug };

// Called on whatever thread logged, possibly several at once. `domain` is the GLib log domain ("Gtk",
// "GLib-GIO", ...) or "glib" for a record without one. The views are valid for the call only.
using LibLogSink = void (*)(LibLogLevel level, std::string_view domain, std::string_view message);

// Installs GLib's log writer, which hands every record to `sink` and writes nothing itself. GLib takes one
// writer per process: only the first call installs; later calls change nothing and return false.
bool route_glib_log(LibLogSink sink);

// Logs at warning level, under the shell's own domain "velocanto::shell", that a handler of the program's threw:
// "<handler> failed", followed by ": " and the text of a standard exception.
void warn_handler_failure(std::string_view handler, const std::exception_ptr& error);

}  // namespace velocanto::shell
