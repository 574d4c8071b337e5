// The web data folder: where it goes, how it is made, and the one warning when it cannot be.
#include <sys/stat.h>
#include <unistd.h>

#include <gtest/gtest.h>

#include <cstdlib>
#include <mutex>
#include <optional>
#include <string>
#include <vector>

#include "../support/child_process.hpp"
#include "logging/log.hpp"
#include "main/data_dir.hpp"

namespace velocanto {
namespace {

namespace fs = std::filesystem;
using velocanto::testing::mode_of;
using velocanto::testing::TempDir;

// Holds its own strings, so a capture stays valid after the log call that made it has returned.
struct Captured {
  log::Level level;
  std::string target;
  std::string message;
};

// Records every log record; installed once for this binary (the facade's slot takes one logger per process).
class CapturingLogger final : public log::Logger {
 public:
  // Accepts everything; the level limit is set for the whole process in captured().
  bool enabled(const log::Metadata&) const override { return true; }
  void log(const log::Record& record) override {
    std::lock_guard lock(mutex_);
    records_.push_back({record.metadata.level, std::string(record.metadata.target), std::string(record.message)});
  }
  void flush() override {}
  // Hands over the records and leaves the list empty, so each call returns just what was logged
  // since the one before.
  std::vector<Captured> take() {
    std::lock_guard lock(mutex_);
    return std::exchange(records_, {});
  }

 private:
  std::mutex mutex_;
  std::vector<Captured> records_;
};

// The first call creates and installs the logger, and later calls return the same one. It is never
// deleted, so the pointer given to set_logger stays valid until the process ends.
CapturingLogger& captured() {
  static CapturingLogger* const logger = [] {
    auto* installed = new CapturingLogger();
    log::set_logger(installed);
    log::set_max_level(log::LevelFilter::Info);
    return installed;
  }();
  return *logger;
}

class WebDataDir : public ::testing::Test {
 protected:
  // Does two jobs: the first call installs the logger before the code under test can warn, and
  // each call drops records left by an earlier test.
  void SetUp() override { captured().take(); }
};

TEST_F(WebDataDir, BaseRule) {
  // HOME must be absolute here as well: "home/u" and an empty HOME give no base, where the log
  // path would accept a relative one.
  struct Case {
    const char* xdg;
    const char* home;
    std::optional<std::string> base;
  } const cases[] = {
      {"/data", "/home/u", "/data"},
      {"/data", nullptr, "/data"},
      {"", "/home/u", "/home/u/.local/share"},
      {"data", "/home/u", "/home/u/.local/share"},
      {nullptr, "/home/u", "/home/u/.local/share"},
      {nullptr, "/home/u/", "/home/u/.local/share"},
      {nullptr, "/", "/.local/share"},
      {nullptr, nullptr, std::nullopt},
      {"data", nullptr, std::nullopt},
      {nullptr, "home/u", std::nullopt},
      {"data", "home/u", std::nullopt},
      {nullptr, "", std::nullopt},
      {"", "", std::nullopt},
  };
  for (const auto& c : cases) {
    // Quotes in the label tell an empty value from an unset one.
    const std::string label = std::string("XDG_DATA_HOME=") + (c.xdg ? "\"" + std::string(c.xdg) + "\"" : "(unset)") +
                              " HOME=" + (c.home ? "\"" + std::string(c.home) + "\"" : "(unset)");
    const auto base = web_data_base(c.xdg, c.home);
    ASSERT_EQ(base.has_value(), c.base.has_value()) << label << (base ? " gave " + base->string() : "");
    if (base) {
      EXPECT_EQ(base->string(), *c.base) << label;
    }
  }
}

TEST_F(WebDataDir, NoBaseMeansNoFolderAndNoWarning) {
  // Run from a scratch folder, so that a wrong relative result could only land there.
  TempDir dir;
  // The working folder belongs to the whole process, so it is put back before the checks that
  // follow. The checks in between are not fatal and cannot skip that step.
  const fs::path previous = fs::current_path();
  fs::current_path(dir.path());
  const std::pair<const char*, const char*> cases[] = {{nullptr, nullptr}, {"data", nullptr}, {nullptr, "home/u"}};
  for (const auto& [xdg, home] : cases) {
    EXPECT_FALSE(web_data_dir(xdg, home).has_value());
  }
  fs::current_path(previous);
  // Had a relative base been used, "data" or "home/u" would now exist in the scratch folder.
  EXPECT_TRUE(fs::is_empty(dir.path()));
  EXPECT_TRUE(captured().take().empty());
}

TEST_F(WebDataDir, MadeWithModeOwnerOnlyAndEveryMissingParent) {
  // A request for 0777 would come out as 0777, 0755 and 0700 under these masks, so the last one
  // alone would hide it. A request for 0700 gives 0700 under all three.
  for (const mode_t mask : {mode_t{0}, mode_t{022}, mode_t{077}}) {
    TempDir dir;
    const fs::path base = dir / "a/b";
    // The umask is shared by the whole process and is restored before the first fatal check, so a
    // failure cannot leave it changed.
    const mode_t previous = ::umask(mask);
    // HOME names a folder that should not exist, and must play no part while the first argument is
    // absolute.
    const auto folder = web_data_dir(base.c_str(), "/nonexistent-home");
    ::umask(previous);
    ASSERT_TRUE(folder.has_value());
    EXPECT_EQ(*folder, base / "com.velocanto.app");
    EXPECT_TRUE(fs::is_directory(*folder));
    // Parents made on the way must be as private as the last folder.
    for (const fs::path& made : {dir / "a", base, base / "com.velocanto.app"}) {
      EXPECT_EQ(mode_of(made), 0700u) << made << " umask " << mask;
    }
  }
  EXPECT_TRUE(captured().take().empty());
}

TEST_F(WebDataDir, UnderHomeWhenXdgIsNotAbsolute) {
  TempDir dir;
  // The cast gives the list one element type; a bare nullptr next to the string literals would not
  // deduce.
  for (const char* xdg : {static_cast<const char*>(nullptr), "", "data"}) {
    const auto folder = web_data_dir(xdg, dir.path().c_str());
    ASSERT_TRUE(folder.has_value());
    EXPECT_EQ(*folder, dir / ".local/share/com.velocanto.app");
  }
  EXPECT_TRUE(captured().take().empty());
}

TEST_F(WebDataDir, ReadsTheEnvironment) {
  TempDir dir;
  ::setenv("XDG_DATA_HOME", (dir / "xdg").c_str(), 1);
  ::setenv("HOME", (dir / "home").c_str(), 1);
  // The variables are read again at each call: the same process gets three different answers as
  // they change.
  EXPECT_EQ(web_data_dir(), dir / "xdg/com.velocanto.app");
  ::setenv("XDG_DATA_HOME", "relative", 1);
  EXPECT_EQ(web_data_dir(), dir / "home/.local/share/com.velocanto.app");
  ::unsetenv("XDG_DATA_HOME");
  ::unsetenv("HOME");
  EXPECT_EQ(web_data_dir(), std::nullopt);
  EXPECT_TRUE(captured().take().empty());
}

TEST_F(WebDataDir, AnExistingFolderIsUsedUnchanged) {
  // Even mode 0000 is accepted: an existing folder is neither repaired nor tested for access, and
  // its mode must be the same afterwards.
  for (const unsigned mode : {0000u, 0555u, 0700u, 0755u, 0777u}) {
    TempDir dir;
    const fs::path folder = dir / "com.velocanto.app";
    ASSERT_EQ(::mkdir(folder.c_str(), 0700), 0);
    // mkdir filters its mode through the umask, so the exact bits are set by chmod.
    ASSERT_EQ(::chmod(folder.c_str(), mode), 0);
    EXPECT_EQ(web_data_dir(dir.path().c_str(), nullptr), folder);
    EXPECT_EQ(mode_of(folder), mode);
  }
  {
    TempDir dir;  // a symbolic link to a folder counts as the folder
    fs::create_directory(dir / "real");
    fs::create_directory_symlink(dir / "real", dir / "com.velocanto.app");
    // The path returned is that of the link, not of the folder it points to.
    EXPECT_EQ(web_data_dir(dir.path().c_str(), nullptr), dir / "com.velocanto.app");
  }
  EXPECT_TRUE(captured().take().empty());
}

// The message of the one warning expected, after checking its level, target and fixed parts.
std::string only_warning(const fs::path& folder) {
  // Taking the records empties the logger, so this can be called once for each expected warning.
  auto records = captured().take();
  if (records.size() != 1) {
    ADD_FAILURE() << records.size() << " records instead of one warning";
    return {};
  }
  const auto& record = records.front();
  EXPECT_EQ(record.level, log::Level::Warn);
  EXPECT_EQ(record.target, "velocanto");
  const std::string head = "Cannot create " + folder.string() + ": ";
  const std::string tail = "; logins will not survive a restart";
  EXPECT_TRUE(record.message.starts_with(head)) << record.message;
  EXPECT_TRUE(record.message.ends_with(tail)) << record.message;
  // The size checks above are not fatal, so a message too short for both parts gets here. Without
  // this test the unsigned subtraction below would wrap, or substr would throw.
  if (record.message.size() < head.size() + tail.size()) return {};
  // What lies between is the system's reason. For a folder "/t/x" the head has 20 characters and
  // the tail 35, so a message of 70 leaves the 15 of "Not a directory".
  return record.message.substr(head.size(), record.message.size() - head.size() - tail.size());
}

TEST_F(WebDataDir, AFileWhereTheFolderShouldBeGivesOneWarningAndNoFolder) {
  TempDir dir;
  velocanto::testing::write_file(dir / "com.velocanto.app", "not a folder");
  EXPECT_EQ(web_data_dir(dir.path().c_str(), nullptr), std::nullopt);
  const std::string reason = only_warning(dir / "com.velocanto.app");
  // Either reason is right: mkdir on an existing name reports EEXIST, while treating the file as a
  // folder reports ENOTDIR.
  EXPECT_TRUE(reason == std::strerror(ENOTDIR) || reason == std::strerror(EEXIST)) << reason;
  EXPECT_EQ(velocanto::testing::read_file(dir / "com.velocanto.app"), "not a folder");
}

TEST_F(WebDataDir, AFileWhereAParentShouldBeGivesOneWarning) {
  TempDir dir;
  velocanto::testing::write_file(dir / "share", "");
  EXPECT_EQ(web_data_dir((dir / "share/deeper").c_str(), nullptr), std::nullopt);
  // The warning names the full folder that was wanted, not the parent at which creation stopped.
  EXPECT_EQ(only_warning(dir / "share/deeper/com.velocanto.app"), std::strerror(ENOTDIR));
}

TEST_F(WebDataDir, AParentThatIsNotWritableGivesOneWarning) {
  TempDir dir;
  ::chmod(dir.path().c_str(), 0755);
  const fs::path locked = dir / "locked";
  // The chmod after this undoes the umask: under 077 the folder would be 0500 and another user
  // could not even search it. With 0555 only the write permission is missing.
  ASSERT_EQ(::mkdir(locked.c_str(), 0555), 0);
  ::chmod(locked.c_str(), 0555);
  // In a child, so that dropping root for the permission bits to count stays there; the child inherits the
  // capturing logger and reports what it captured.
  const auto run = velocanto::testing::run_forked([&](int report_fd) {
    if (!velocanto::testing::drop_root()) return 77;
    const bool none = !web_data_dir(locked.c_str(), nullptr).has_value();
    std::string text = none ? "none\n" : "folder\n";
    // Records captured in the child exist only in its copy of memory, so they go back as text
    // through the descriptor.
    for (const auto& record : captured().take()) text += record.message + "\n";
    velocanto::testing::report(report_fd, text);
    return 0;
  });
  if (run.exited_with(77)) GTEST_SKIP() << "cannot drop root here";
  ASSERT_TRUE(run.exited_with(0));
  // Comparing the whole text also proves there was exactly one warning.
  EXPECT_EQ(run.out, "none\nCannot create " + (locked / "com.velocanto.app").string() + ": " +
                         std::strerror(EACCES) + "; logins will not survive a restart\n");
}

}  // namespace
}  // namespace velocanto
