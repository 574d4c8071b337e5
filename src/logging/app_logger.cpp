/*
 * Turns log records into timestamped lines and writes each one unbuffered to standard output, then
 * to the log file when one is open. init_logging has to run first: it derives the path from the
 * environment, creates folders, rotates by size, opens the file and installs the logger. Without a
 * usable file, logging carries on with standard output alone. Each descriptor has its own mutex,
 * so lines never interleave within one output, though two threads' lines may appear in a different
 * order in each.
 */
#include "logging/app_logger.hpp"

#include <fcntl.h>
#include <sys/stat.h>
#include <time.h>
#include <unistd.h>

#include <cerrno>
#include <cstdio>
#include <cstdlib>
#include <system_error>

namespace velocanto::log {

namespace fs = std::filesystem;

AppLogger::AppLogger(std::optional<int> file_fd, int out_fd) : out_fd_(out_fd), file_fd_(file_fd) {}

// Debug and Trace are refused here whatever the global maximum level says, so raising that alone
// does not bring them out.
bool AppLogger::enabled(const Metadata& metadata) const {
  return metadata.level == Level::Error || metadata.level == Level::Warn || metadata.level == Level::Info;
}

void AppLogger::log(const Record& record) {
  // dispatch has asked this already; the check also covers callers that reach log directly.
  if (!enabled(record.metadata)) return;
  // Built outside both locks; each output gets the whole line under its own lock, one after the other.
  const std::string line =
      format_line(std::chrono::system_clock::now(), record.metadata.level, record.metadata.target, record.message);
  {
    std::lock_guard lock(out_mutex_);
    write_all(out_fd_, line);
  }
  if (file_fd_) {
    std::lock_guard lock(file_mutex_);
    write_all(*file_fd_, line);
  }
}

void AppLogger::flush() {
  // Lines are written unbuffered; this flushes whatever stdio holds and touches the file lock only.
  std::fflush(stdout);
  if (file_fd_) {
    // Taking and releasing the lock waits out a line that another thread is still writing.
    std::lock_guard lock(file_mutex_);
  }
}

bool write_all(int fd, std::string_view data) {
  while (!data.empty()) {
    const ssize_t written = ::write(fd, data.data(), data.size());
    if (written < 0) {
      if (errno == EINTR) continue;
      return false;
    }
    if (written == 0) return false;
    // After a partial write only the unwritten tail is tried again: 30 of 100 bytes written leaves
    // 70 for the next round.
    data.remove_prefix(static_cast<std::size_t>(written));
  }
  return true;
}

std::string_view level_name(Level level) {
  switch (level) {
    case Level::Error:
      return "ERROR";
    case Level::Warn:
      return "WARN";
    case Level::Info:
      return "INFO";
    case Level::Debug:
      return "DEBUG";
    case Level::Trace:
      return "TRACE";
  }
  // Reached only by a value outside the enumeration.
  return "INFO";
}

std::string format_timestamp(std::chrono::system_clock::time_point now) {
  return format_timestamp(std::chrono::floor<std::chrono::milliseconds>(now));
}

std::string format_timestamp(std::chrono::sys_time<std::chrono::milliseconds> now) {
  // Seconds rounded down, so times before the epoch keep a positive fraction; no step can overflow.
  const long long count = now.time_since_epoch().count();
  long long secs = count / 1000;
  long long millis = count % 1000;
  // Division truncates toward zero, so a count of -1 gives secs 0 and millis -1; the correction
  // makes that -1 and 999, printed as 1969-12-31 23:59:59.999Z.
  if (millis < 0) {
    millis += 1000;
    secs -= 1;
  }
  const time_t t = static_cast<time_t>(secs);
  struct tm parts {};
  if (gmtime_r(&t, &parts) == nullptr) return std::string(kTimestampFallback);
  const long long year = static_cast<long long>(parts.tm_year) + 1900;
  // Keeps the year at four digits, so every timestamp has the 24 characters of the fallback.
  if (year < 0 || year > 9999) return std::string(kTimestampFallback);
  return fmt::format("{:04}-{:02}-{:02} {:02}:{:02}:{:02}.{:03}Z", year, parts.tm_mon + 1, parts.tm_mday,
                     parts.tm_hour, parts.tm_min, parts.tm_sec, millis);
}

std::string format_line(std::chrono::system_clock::time_point now, Level level, std::string_view target,
                        std::string_view message) {
  std::string line = format_timestamp(now);
  // 12 covers the fixed part: " [" and "] " (4), the padded level (5), ": " (2) and the line feed
  // (1).
  line.reserve(line.size() + target.size() + message.size() + 12);
  fmt::format_to(std::back_inserter(line), " [{:<5}] {}: {}\n", level_name(level), target, message);
  return line;
}

std::optional<fs::path> log_data_dir(const char* xdg_data_home, const char* home) {
  // An empty value fails the '/' test just as a relative one does, and HOME decides.
  if (xdg_data_home != nullptr && xdg_data_home[0] == '/') return fs::path(xdg_data_home);
  if (home != nullptr) return fs::path(home) / ".local/share";
  return std::nullopt;
}

std::optional<fs::path> log_file_path(const char* xdg_data_home, const char* home) {
  auto base = log_data_dir(xdg_data_home, home);
  if (!base) return std::nullopt;
  return *base / "velocanto" / "logs" / "velocanto.log";
}

namespace {

bool create_folders(const fs::path& folder) {
  // Every missing parent with mode 0777 before the umask; an existing folder is fine.
  std::error_code ec;
  if (fs::is_directory(folder, ec)) return true;
  const fs::path parent = folder.parent_path();
  // Parents come first because mkdir makes one level only; the recursion ends at an existing
  // folder, at the root (its own parent) or at an empty parent.
  if (!parent.empty() && parent != folder && !create_folders(parent)) return false;
  if (::mkdir(folder.c_str(), 0777) == 0) return true;
  // EEXIST may mean that another process made the folder since the check above; it counts as
  // success only if a directory is there.
  return errno == EEXIST && fs::is_directory(folder, ec);
}

}  // namespace

std::optional<int> open_log_file(const fs::path& file) {
  if (!create_folders(file.parent_path())) return std::nullopt;
  struct stat info {};
  // Size is checked only at opening, so the file can outgrow the limit during a run. Exactly 5 MiB
  // is not rotated.
  if (::stat(file.c_str(), &info) == 0 && static_cast<std::uintmax_t>(info.st_size) > kRotateAboveBytes) {
    fs::path rotated = file;
    // velocanto.log becomes velocanto.log.old; the rename replaces an earlier one, so a single old
    // file is kept.
    rotated.replace_extension("log.old");
    (void)::rename(file.c_str(), rotated.c_str());  // a failed rotation keeps appending to the large file
  }
  const int fd = ::open(file.c_str(), O_WRONLY | O_APPEND | O_CREAT | O_CLOEXEC, 0666);
  if (fd < 0) return std::nullopt;
  return fd;
}

void init_logging() {
  std::optional<int> fd;
  if (auto path = log_file_path(std::getenv("XDG_DATA_HOME"), std::getenv("HOME"))) fd = open_log_file(*path);
  // Installed once for the whole run; never freed.
  static AppLogger* const app_logger = new AppLogger(fd);
  // Logger and level both have to be set before the info call below, since the level starts at Off
  // and would drop it.
  set_logger(app_logger);
  set_max_level(LevelFilter::Info);
  info(kTargetLogging, "Velocanto 1.1.0 starting{}", app_logger->has_file() ? "" : " (file logging unavailable)");
}

}  // namespace velocanto::log
