// The process-wide logging facade: one logger slot and a maximum level.
// Records below the maximum level are dropped before any formatting.
#pragma once

#include <fmt/format.h>

#include <atomic>
#include <string_view>

namespace velocanto::log {

// Decreasing severity; the numeric order is what the maximum level compares.
enum class Level : int { Error = 1, Warn = 2, Info = 3, Debug = 4, Trace = 5 };

// `Off` lets nothing through; otherwise a record passes when its level <= the filter.
enum class LevelFilter : int { Off = 0, Error = 1, Warn = 2, Info = 3, Debug = 4, Trace = 5 };

struct Metadata {
  Level level;
  std::string_view target;
};

struct Record {
  Metadata metadata;
  std::string_view message;
};

class Logger {
 public:
  virtual ~Logger() = default;
  virtual bool enabled(const Metadata& metadata) const = 0;
  virtual void log(const Record& record) = 0;
  virtual void flush() = 0;
};

// Installs the process-wide logger. Only the first call takes effect; the logger must outlive the process.
bool set_logger(Logger* logger);
void set_max_level(LevelFilter filter);
LevelFilter max_level();
Logger* logger();

namespace detail {
extern std::atomic<int> g_max_level;
void dispatch(Level level, std::string_view target, std::string_view message);
}  // namespace detail

inline bool level_enabled(Level level) {
  return static_cast<int>(level) <= detail::g_max_level.load(std::memory_order_relaxed);
}

// Formats and emits one record, or does nothing (no formatting) when the level is filtered out.
template <class... Args>
void write(Level level, std::string_view target, fmt::format_string<Args...> format, Args&&... args) {
  if (!level_enabled(level)) return;
  fmt::memory_buffer buffer;
  fmt::format_to(std::back_inserter(buffer), format, std::forward<Args>(args)...);
  detail::dispatch(level, target, std::string_view(buffer.data(), buffer.size()));
}

template <class... Args>
void error(std::string_view target, fmt::format_string<Args...> format, Args&&... args) {
  write(Level::Error, target, format, std::forward<Args>(args)...);
}
template <class... Args>
void warn(std::string_view target, fmt::format_string<Args...> format, Args&&... args) {
  write(Level::Warn, target, format, std::forward<Args>(args)...);
}
template <class... Args>
void info(std::string_view target, fmt::format_string<Args...> format, Args&&... args) {
  write(Level::Info, target, format, std::forward<Args>(args)...);
}
template <class... Args>
void debug(std::string_view target, fmt::format_string<Args...> format, Args&&... args) {
  write(Level::Debug, target, format, std::forward<Args>(args)...);
}
template <class... Args>
void trace(std::string_view target, fmt::format_string<Args...> format, Args&&... args) {
  write(Level::Trace, target, format, std::forward<Args>(args)...);
}

// Log targets of the program's modules.
inline constexpr std::string_view kTargetMain = "velocanto";
inline constexpr std::string_view kTargetLogging = "velocanto::logging";
inline constexpr std::string_view kTargetApp = "velocanto::app";
inline constexpr std::string_view kTargetIpc = "velocanto::ipc";
inline constexpr std::string_view kTargetBluetooth = "velocanto::bluetooth";

}  // namespace velocanto::log
