// The process-wide facade, with an AppLogger installed once for this test binary.
#include <fcntl.h>
#include <unistd.h>

#include <gtest/gtest.h>

#include <atomic>
#include <string>

#include "../support/child_process.hpp"
#include "logging/app_logger.hpp"
#include "logging/log.hpp"

namespace {

// Shared by the tests below, so each one that reads it sets it to zero first.
std::atomic<int> g_formatted{0};

// Counts how often the facade formats it.
struct Counted {};

}  // namespace

// A specialization of an fmt template must stand in namespace fmt or one enclosing it, which is
// why this part sits outside velocanto::log. Format specifications are parsed by the inherited
// string_view formatter.
template <>
struct fmt::formatter<Counted> : fmt::formatter<std::string_view> {
  template <class FormatContext>
  auto format(Counted, FormatContext& ctx) const {
    // Counted per formatting call, not per output, which is how a test can tell that one record
    // for two outputs was formatted once.
    g_formatted.fetch_add(1);
    return fmt::formatter<std::string_view>::format("counted", ctx);
  }
};

namespace velocanto::log {
namespace {

using velocanto::testing::read_file;

// The one installed logger: both outputs are files of a scratch folder that lives as long as the process.
struct Installed {
  Installed() {
    const auto out_path = dir.path() / "stdout";
    out_fd = ::open(out_path.c_str(), O_WRONLY | O_CREAT | O_APPEND | O_CLOEXEC, 0600);
    file_fd = open_log_file(dir.path() / "velocanto/logs/velocanto.log");
    if (out_fd < 0 || !file_fd) throw std::runtime_error("cannot open the outputs");
    logger = new AppLogger(file_fd, out_fd);
    if (!set_logger(logger)) throw std::runtime_error("a logger was installed already");
    // The tests count on Info as the resting level, so a test that changes it has to put it back.
    set_max_level(LevelFilter::Info);
  }
  std::string out() const { return read_file(dir.path() / "stdout"); }
  std::string file() const { return read_file(dir.path() / "velocanto/logs/velocanto.log"); }

  velocanto::testing::TempDir dir;
  int out_fd = -1;
  std::optional<int> file_fd;
  AppLogger* logger = nullptr;
};

Installed& installed() {
  // Built on the first call and never destroyed, so the pointer given to set_logger stays valid
  // while the process exits. It must be built only once, because a second set_logger is refused.
  static Installed* const once = new Installed();
  return *once;
}

// The text that the outputs gained while `body` ran.
template <class Body>
std::pair<std::string, std::string> written_by(Body body) {
  // Fetched before the body runs, so the logger exists by then. Both files only grow, so the text
  // past the old sizes is what the body added; standard output comes first in the pair.
  auto& logs = installed();
  const std::size_t out_before = logs.out().size();
  const std::size_t file_before = logs.file().size();
  body();
  return {logs.out().substr(out_before), logs.file().substr(file_before)};
}

TEST(Facade, SecondLoggerIsRefusedAndTheFirstStays) {
  auto& logs = installed();
  // A local object with no usable output. Were it accepted, the facade would keep a pointer to it
  // after the test returns.
  AppLogger other(std::nullopt, -1);
  EXPECT_FALSE(set_logger(&other));
  EXPECT_EQ(logger(), logs.logger);
  EXPECT_EQ(max_level(), LevelFilter::Info);
}

TEST(Facade, LibraryRecordsAreWrittenUnderTheirOwnTarget) {
  const auto [out, file] = written_by([] {
    info("somelib::net", "connected to {} after {} tries", "host", 3);
    warn(kTargetBluetooth, "w {}", 1);
    error(kTargetApp, "e {}", 2);
  });
  const auto lines = velocanto::testing::split_lines(file);
  ASSERT_EQ(lines.size(), 3u) << file;
  // Only the end of the line is compared, because the time before it varies. Level names are
  // padded to five characters, hence the space in "[INFO ]".
  EXPECT_TRUE(lines[0].ends_with(" [INFO ] somelib::net: connected to host after 3 tries")) << lines[0];
  EXPECT_TRUE(lines[1].ends_with(" [WARN ] velocanto::bluetooth: w 1")) << lines[1];
  EXPECT_TRUE(lines[2].ends_with(" [ERROR] velocanto::app: e 2")) << lines[2];
  // The comparison includes the timestamps, so both outputs must carry the same one.
  EXPECT_EQ(out, file) << "standard output gets the same lines";
}

TEST(Facade, DebugAndTraceOfAnyTargetAreNeitherWrittenNorFormatted) {
  g_formatted = 0;
  const auto [out, file] = written_by([] {
    for (const char* target : {"velocanto", "velocanto::ipc", "somelib::net"}) {
      debug(target, "{}", Counted{});
      trace(target, "{}", Counted{});
    }
  });
  // Six calls, three targets at two levels, and none may reach the formatter.
  EXPECT_EQ(g_formatted.load(), 0);
  EXPECT_EQ(out, "");
  EXPECT_EQ(file, "");

  // The same record at info is formatted once and written once per output.
  const auto [out_info, file_info] = written_by([] { info("somelib::net", "{}", Counted{}); });
  EXPECT_EQ(g_formatted.load(), 1);
  EXPECT_TRUE(file_info.ends_with(" [INFO ] somelib::net: counted\n")) << file_info;
  EXPECT_EQ(out_info, file_info);
}

TEST(Facade, MaximumLevelFiltersBeforeFormatting) {
  // Needed before the loop: the first call sets the level to Info. If this test ran alone, that
  // would otherwise happen inside written_by and undo the first filter.
  installed();
  struct Case {
    LevelFilter filter;
    int formatted;  // of one error, one warn, one info record
  } const cases[] = {{LevelFilter::Off, 0}, {LevelFilter::Error, 1}, {LevelFilter::Warn, 2}, {LevelFilter::Info, 3}};
  for (const auto& c : cases) {
    set_max_level(c.filter);
    g_formatted = 0;
    const auto [out, file] = written_by([] {
      error("t", "{}", Counted{});
      warn("t", "{}", Counted{});
      info("t", "{}", Counted{});
    });
    // Restored before the checks, so that the other tests find Info again whatever the outcome.
    set_max_level(LevelFilter::Info);
    EXPECT_EQ(g_formatted.load(), c.formatted) << static_cast<int>(c.filter);
    // Lines written must equal records formatted: at Warn, the error and the warning make two of
    // each.
    EXPECT_EQ(velocanto::testing::split_lines(file).size(), static_cast<std::size_t>(c.formatted));
  }
}

}  // namespace
}  // namespace velocanto::log
