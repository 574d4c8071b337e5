#include "shell/glib_log.hpp"

#include <glib.h>

#include <atomic>
#include <cstring>
#include <exception>
#include <string>

namespace velocanto::shell {

namespace {

constexpr std::string_view kNoDomain = "glib";

// Set once, before GLib's writer points here; never replaced.
std::atomic<LibLogSink> g_sink{nullptr};

LibLogLevel level_of(GLogLevelFlags flags) {
  // A record carries one level bit; the most severe wins should there be several.
  if (flags & (G_LOG_LEVEL_ERROR | G_LOG_LEVEL_CRITICAL)) return LibLogLevel::Error;
  if (flags & G_LOG_LEVEL_WARNING) return LibLogLevel::Warn;
  if (flags & (G_LOG_LEVEL_MESSAGE | G_LOG_LEVEL_INFO)) return LibLogLevel::Info;
  if (flags & G_LOG_LEVEL_DEBUG) return LibLogLevel::Debug;
  // A level a library defined for itself: GLib's own writer prints these like messages.
  return LibLogLevel::Info;
}

// A text field: `length` -1 means NUL-terminated.
std::string_view text_of(const GLogField& field) {
  if (field.value == nullptr) return {};
  const char* text = static_cast<const char*>(field.value);
  return field.length < 0 ? std::string_view(text) : std::string_view(text, static_cast<std::size_t>(field.length));
}

GLogWriterOutput write_record(GLogLevelFlags flags, const GLogField* fields, gsize n_fields, gpointer) {
  LibLogSink sink = g_sink.load(std::memory_order_acquire);
  std::string_view domain;
  std::string_view message;
  for (gsize i = 0; i < n_fields; ++i) {
    const GLogField& field = fields[i];
    if (field.key == nullptr) continue;
    if (std::strcmp(field.key, "MESSAGE") == 0)
      message = text_of(field);
    else if (std::strcmp(field.key, "GLIB_DOMAIN") == 0)
      domain = text_of(field);
  }
  if (domain.empty()) domain = kNoDomain;
  sink(level_of(flags), domain, message);
  return G_LOG_WRITER_HANDLED;
}

}  // namespace

bool route_glib_log(LibLogSink sink) {
  if (sink == nullptr) return false;
  LibLogSink none = nullptr;
  // GLib has one writer slot and refuses a second writer, so the sink is never replaced.
  if (!g_sink.compare_exchange_strong(none, sink, std::memory_order_acq_rel)) return false;
  g_log_set_writer_func(write_record, nullptr, nullptr);
  return true;
}

void warn_handler_failure(std::string_view handler, const std::exception_ptr& error) {
  const std::string name(handler);
  try {
    if (error) std::rethrow_exception(error);
    g_warning("%s failed", name.c_str());
  } catch (const std::exception& e) {
    g_warning("%s failed: %s", name.c_str(), e.what());
  } catch (...) {
    g_warning("%s failed", name.c_str());
  }
}

}  // namespace velocanto::shell
