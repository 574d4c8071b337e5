// The line format and the log path rule.
#include <gtest/gtest.h>

#include <chrono>
#include <optional>
#include <string>

#include "logging/app_logger.hpp"

namespace velocanto::log {
namespace {

using namespace std::chrono;
using namespace std::chrono_literals;

// The sum keeps nanosecond precision, so a case can place a time inside a millisecond. It converts
// to system_clock::time_point without a cast only where that clock ticks in nanoseconds, as in
// libstdc++.
sys_time<nanoseconds> at(year_month_day day, nanoseconds time_of_day) { return sys_days(day) + time_of_day; }

struct TimestampCase {
  const char* name;
  system_clock::time_point time;
  const char* expected;
};

TEST(Timestamp, UtcFieldsZeroPaddedAndMillisecondsCut) {
  // Times before 1970 are negative counts, so the cut must go down, not toward zero. One
  // nanosecond before the epoch belongs to millisecond -1 and gives 23:59:59.999 of the day
  // before; cutting toward zero would give 1970-01-01 00:00:00.000.
  const TimestampCase cases[] = {
      {"example", at(2025y / 3 / 7, 9h + 5min + 2s + 47ms), "2025-03-07 09:05:02.047Z"},
      {"fraction cut, not rounded", at(2025y / 3 / 7, 9h + 5min + 2s + 47ms + 999999ns), "2025-03-07 09:05:02.047Z"},
      {"last moment of a year does not roll over", at(1999y / 12 / 31, 23h + 59min + 59s + 999999999ns),
       "1999-12-31 23:59:59.999Z"},
      {"epoch", system_clock::time_point{}, "1970-01-01 00:00:00.000Z"},
      {"leap day, single-digit fields", at(2024y / 2 / 29, 1h + 2min + 3s + 4ms), "2024-02-29 01:02:03.004Z"},
      {"before the epoch keeps a positive fraction", system_clock::time_point{} - 500ms, "1969-12-31 23:59:59.500Z"},
      {"one nanosecond before the epoch", system_clock::time_point{} - 1ns, "1969-12-31 23:59:59.999Z"},
  };
  for (const auto& c : cases) {
    EXPECT_EQ(format_timestamp(c.time), c.expected) << c.name;
  }
}

TEST(Timestamp, YearsOutsideFourDigitsFallBack) {
  const std::string fallback = "\?\?\?\?-\?\?-\?\? \?\?:\?\?:\?\?.\?\?\?Z";
  // A normal timestamp has the same width: 10 for the date, a space, 12 for the time and the Z
  // make 24, so the columns after it stay aligned.
  ASSERT_EQ(fallback.size(), 24u);
  ASSERT_EQ(kTimestampFallback, fallback);
  // Milliseconds are needed here: a 64-bit nanosecond count ends in the year 2262 and cannot hold
  // 9999.
  const sys_time<milliseconds> last_formattable = sys_days(9999y / 12 / 31) + 23h + 59min + 59s + 999ms;
  EXPECT_EQ(format_timestamp(last_formattable), "9999-12-31 23:59:59.999Z");
  EXPECT_EQ(format_timestamp(sys_time<milliseconds>(sys_days(0y / 1 / 1))), "0000-01-01 00:00:00.000Z");
  EXPECT_EQ(format_timestamp(last_formattable + 1ms), fallback);
  EXPECT_EQ(format_timestamp(sys_time<milliseconds>(sys_days(0y / 1 / 1)) - 1ms), fallback);
  // With 64 bits these lie about 292 million years from the epoch, far outside the range of
  // std::chrono::year, so a check on the year after conversion could not be relied on.
  EXPECT_EQ(format_timestamp(sys_time<milliseconds>(milliseconds::max())), fallback);
  EXPECT_EQ(format_timestamp(sys_time<milliseconds>(milliseconds::min())), fallback);
}

TEST(LogLine, LevelColumnIsFiveWideBetweenBrackets) {
  const auto when = at(2025y / 3 / 7, 9h + 5min + 2s + 47ms);
  // An empty message still leaves the colon and space after the target, and each line ends with
  // one newline.
  struct Case {
    Level level;
    const char* target;
    const char* message;
    const char* expected;
  } const cases[] = {
      {Level::Warn, "velocanto::ipc", "Command connect failed: Device not found: scan first.",
       "2025-03-07 09:05:02.047Z [WARN ] velocanto::ipc: Command connect failed: Device not found: scan first.\n"},
      {Level::Error, "velocanto::app", "Failed to serialize x payload: y",
       "2025-03-07 09:05:02.047Z [ERROR] velocanto::app: Failed to serialize x payload: y\n"},
      {Level::Info, "velocanto::logging", "Velocanto 1.1.0 starting",
       "2025-03-07 09:05:02.047Z [INFO ] velocanto::logging: Velocanto 1.1.0 starting\n"},
      {Level::Info, "somelib::net", "", "2025-03-07 09:05:02.047Z [INFO ] somelib::net: \n"},
      // Braces in a message are text, not a template.
      {Level::Info, "velocanto", "{} {0} }{", "2025-03-07 09:05:02.047Z [INFO ] velocanto: {} {0} }{\n"},
  };
  for (const auto& c : cases) {
    EXPECT_EQ(format_line(when, c.level, c.target, c.message), c.expected);
  }
  // The names come without padding, so the fifth column of WARN and INFO is added by format_line.
  EXPECT_EQ(level_name(Level::Error), "ERROR");
  EXPECT_EQ(level_name(Level::Warn), "WARN");
  EXPECT_EQ(level_name(Level::Info), "INFO");
}

TEST(LogPath, DataDirectoryRule) {
  // XDG_DATA_HOME counts only when it is an absolute path; empty or relative values act as if
  // unset. A trailing slash on HOME must not double.
  struct Case {
    const char* xdg;
    const char* home;
    std::optional<std::string> expected;
  } const cases[] = {
      {"/tmp/x", "/home/u", "/tmp/x/velocanto/logs/velocanto.log"},
      {"/tmp/x", nullptr, "/tmp/x/velocanto/logs/velocanto.log"},
      {nullptr, "/home/u", "/home/u/.local/share/velocanto/logs/velocanto.log"},
      {"", "/home/u", "/home/u/.local/share/velocanto/logs/velocanto.log"},
      {"data", "/home/u", "/home/u/.local/share/velocanto/logs/velocanto.log"},
      {"./x", "/home/u", "/home/u/.local/share/velocanto/logs/velocanto.log"},
      {nullptr, "/home/u/", "/home/u/.local/share/velocanto/logs/velocanto.log"},
      {nullptr, "/", "/.local/share/velocanto/logs/velocanto.log"},
      // Unlike the web data folder, the log takes HOME whatever it holds.
      {nullptr, "rel", "rel/.local/share/velocanto/logs/velocanto.log"},
      {nullptr, nullptr, std::nullopt},
      {"", nullptr, std::nullopt},
      {"data", nullptr, std::nullopt},
  };
  for (const auto& c : cases) {
    const auto path = log_file_path(c.xdg, c.home);
    const std::string label = std::string("XDG_DATA_HOME=") + (c.xdg ? c.xdg : "(unset)") +
                              " HOME=" + (c.home ? c.home : "(unset)");
    // Fatal on purpose: past this point both optionals agree, so *c.expected is read only when it
    // holds a value.
    ASSERT_EQ(path.has_value(), c.expected.has_value()) << label;
    if (path) {
      // Compared as text, because fs::path equality works by elements and would take
      // "/home/u//.local" and "/home/u/.local" as equal.
      EXPECT_EQ(path->string(), *c.expected) << label;
    }
  }
}

}  // namespace
}  // namespace velocanto::log
