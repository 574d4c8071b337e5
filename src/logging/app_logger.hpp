// AppLogger: the program's logger. Every line goes to standard output, then to the log file when one is open.
#pragma once

#include <chrono>
#include <filesystem>
#include <mutex>
#include <optional>
#include <string>
#include <string_view>

#include "logging/log.hpp"

namespace velocanto::log {

inline constexpr std::uintmax_t kRotateAboveBytes = 5u * 1024u * 1024u;
inline constexpr std::string_view kTimestampFallback = "\?\?\?\?-\?\?-\?\? \?\?:\?\?:\?\?.\?\?\?Z";  // 24 characters

class AppLogger final : public Logger {
 public:
  // `file_fd` is an open, append-mode descriptor or none; `out_fd` is standard output (a parameter for tests).
  explicit AppLogger(std::optional<int> file_fd, int out_fd = 1);

  bool enabled(const Metadata& metadata) const override;
  void log(const Record& record) override;
  void flush() override;

  bool has_file() const { return file_fd_.has_value(); }

 private:
  int out_fd_;
  std::optional<int> file_fd_;
  std::mutex out_mutex_;
  std::mutex file_mutex_;
};

// "2025-03-07 09:05:02.047Z": UTC, milliseconds cut; the fallback text when the time cannot be formatted (a year
// outside 0000-9999).
std::string format_timestamp(std::chrono::system_clock::time_point now);
std::string format_timestamp(std::chrono::sys_time<std::chrono::milliseconds> now);
// One whole line, ending in a line feed.
std::string format_line(std::chrono::system_clock::time_point now, Level level, std::string_view target,
                        std::string_view message);
std::string_view level_name(Level level);

// The data directory rule of the log folder: an absolute XDG_DATA_HOME, else HOME + ".local/share" whatever HOME
// holds, else none.
std::optional<std::filesystem::path> log_data_dir(const char* xdg_data_home, const char* home);
// <data dir>/velocanto/logs/velocanto.log
std::optional<std::filesystem::path> log_file_path(const char* xdg_data_home, const char* home);

// Creates the folder, rotates an oversized file and opens the file for appending. None on failure.
std::optional<int> open_log_file(const std::filesystem::path& file);

// Opens the log from the environment, installs the AppLogger with maximum level Info and logs the start-up line.
void init_logging();

// Writes all of `data` to `fd`, retrying after EINTR and partial writes. False on any other error.
bool write_all(int fd, std::string_view data);

}  // namespace velocanto::log
