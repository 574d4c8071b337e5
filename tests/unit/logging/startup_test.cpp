// The real start-up of logging, in child processes (the logger is installed once per process).
#include <sys/stat.h>
#include <unistd.h>

#include <gtest/gtest.h>

#include <regex>
#include <string>
#include <vector>

#include "../support/child_process.hpp"

namespace {

namespace fs = std::filesystem;
using velocanto::testing::ChildResult;
using velocanto::testing::read_file;
using velocanto::testing::run_program;
using velocanto::testing::split_lines;
using velocanto::testing::TempDir;

const std::string kProbe = VELOCANTO_LOGGING_PROBE;
const std::string kStarting = "Velocanto 1.1.0 starting";
// The start-up line itself tells whether a file was opened, so one probe run shows which way
// init_logging went.
const std::string kUnavailable = "Velocanto 1.1.0 starting (file logging unavailable)";

// The message part of every line, after checking the line's form.
std::vector<std::string> messages_of(const std::string& text) {
  // Group 1 is the level, padded to five characters, and group 2 is everything after the bracket,
  // so the target stays part of the message. Being static, the pattern is compiled once.
  static const std::regex form(R"(\d{4}-\d{2}-\d{2} \d{2}:\d{2}:\d{2}\.\d{3}Z \[(ERROR|WARN |INFO )\] (.*))");
  std::vector<std::string> messages;
  for (const auto& line : split_lines(text)) {
    std::smatch match;
    if (!std::regex_match(line, match, form)) {
      // A fatal assertion cannot be used in a function that returns a value, so a bad line is
      // recorded as a failure and left out of the result.
      ADD_FAILURE() << "not a log line: " << line;
      continue;
    }
    messages.push_back(match[2]);
  }
  return messages;
}

// The probe makes five log calls but only two show up here: "before init" comes before there is a
// logger, and the debug and trace lines are below the level kept. The first entry is written by
// init_logging itself.
const std::vector<std::string> kExpectedMessages(const std::string& first) {
  return {"velocanto::logging: " + first, "somelib::net: after init", "velocanto::ipc: warn line"};
}

TEST(StartUp, LogFileFromTheEnvironment) {
  TempDir dir;
  struct Case {
    std::vector<std::string> env;
    fs::path file;
  } const cases[] = {
      {{"XDG_DATA_HOME=" + (dir / "x").string(), "HOME=" + (dir / "u").string()},
       dir / "x/velocanto/logs/velocanto.log"},
      {{"HOME=" + (dir / "h1").string()}, dir / "h1/.local/share/velocanto/logs/velocanto.log"},
      {{"XDG_DATA_HOME=", "HOME=" + (dir / "h2").string()}, dir / "h2/.local/share/velocanto/logs/velocanto.log"},
      {{"XDG_DATA_HOME=data", "HOME=" + (dir / "h3").string()}, dir / "h3/.local/share/velocanto/logs/velocanto.log"},
  };
  for (const auto& c : cases) {
    // The child must see only the variables listed, or a HOME from the test runner would decide
    // the path.
    const ChildResult run = run_program(kProbe, {"startup"}, c.env);
    ASSERT_TRUE(run.exited_with(0)) << run.err;
    EXPECT_EQ(messages_of(run.out), kExpectedMessages(kStarting)) << run.out;
    // Equal byte for byte, timestamps included, so a record must carry the same time to the file
    // as to standard output.
    EXPECT_EQ(read_file(c.file), run.out) << c.file;
  }
}

TEST(StartUp, ASecondStartAppendsItsOwnStartUpLine) {
  TempDir dir;
  const std::vector<std::string> env{"XDG_DATA_HOME=" + dir.path().string()};
  ASSERT_TRUE(run_program(kProbe, {"startup"}, env).exited_with(0));
  ASSERT_TRUE(run_program(kProbe, {"startup"}, env).exited_with(0));
  const auto messages = messages_of(read_file(dir / "velocanto/logs/velocanto.log"));
  // Three lines for each run. Had the second run truncated the file, there would be three in
  // total; index 3 is where its own lines begin.
  ASSERT_EQ(messages.size(), 6u);
  EXPECT_EQ(messages[0], "velocanto::logging: " + kStarting);
  EXPECT_EQ(messages[3], "velocanto::logging: " + kStarting);
}

TEST(StartUp, WithoutALogFileTheStartUpLineSaysSo) {
  TempDir dir;
  // A plain file used as the data directory, so no folder can be made below it.
  velocanto::testing::write_file(dir / "blocked", "");
  // A folder sits where the log file belongs: making the parent folders succeeds and only opening
  // the file fails.
  fs::create_directories(dir / "dirfile/velocanto/logs/velocanto.log");
  struct Case {
    const char* why;
    std::vector<std::string> env;
  } const cases[] = {
      {"neither variable set", {}},
      {"only a relative XDG_DATA_HOME", {"XDG_DATA_HOME=data"}},
      {"the log folder cannot be made", {"XDG_DATA_HOME=" + (dir / "blocked").string()}},
      {"the log file cannot be opened", {"XDG_DATA_HOME=" + (dir / "dirfile").string()}},
  };
  for (const auto& c : cases) {
    const ChildResult run = run_program(kProbe, {"startup"}, c.env);
    ASSERT_TRUE(run.exited_with(0)) << c.why << ": " << run.err;
    EXPECT_EQ(messages_of(run.out), kExpectedMessages(kUnavailable)) << c.why;
  }
}

TEST(StartUp, ANewFileInAReadOnlyFolderLogsToStandardOutputAlone) {
  TempDir dir;
  ::chmod(dir.path().c_str(), 0755);
  // The outer folders get mode 0755 so the unprivileged child can reach this one, and 0555 here
  // denies it a new file. Root would pass over these bits, hence the "unprivileged" mode.
  const fs::path logs = dir / "velocanto/logs";
  fs::create_directories(logs);
  ::chmod((dir / "velocanto").c_str(), 0755);
  ::chmod(logs.c_str(), 0555);
  const ChildResult run = run_program(kProbe, {"unprivileged"}, {"XDG_DATA_HOME=" + dir.path().string()});
  // 77 is what the probe returns when drop_root fails.
  if (run.exited_with(77)) GTEST_SKIP() << "cannot drop root here";
  ASSERT_TRUE(run.exited_with(0)) << run.err;
  EXPECT_EQ(messages_of(run.out), kExpectedMessages(kUnavailable));
  EXPECT_FALSE(fs::exists(logs / "velocanto.log"));
}

TEST(StartUp, AClosedStandardOutputDoesNotEndTheProcess) {
  TempDir dir;
  const std::vector<std::string> env{"XDG_DATA_HOME=" + dir.path().string()};
  // With the reader gone, a write to standard output raises SIGPIPE, or fails with EPIPE once the
  // signal is ignored.
  const ChildResult run = run_program(kProbe, {"closed-stdout", "200"}, env, {.close_stdout_reader = true});
  EXPECT_TRUE(run.exited_with(0)) << "status " << run.status << ": " << run.err;
  // "alive" is written after the loop and the flush, so it shows the child got through them; the
  // exact match also rules out complaints about the failed writes.
  EXPECT_EQ(run.err, "alive\n");
  // Read before the second run below, which uses the same environment and so the same file.
  const auto messages = messages_of(read_file(dir / "velocanto/logs/velocanto.log"));
  // The start-up line plus 200 lines numbered 0 to 199.
  ASSERT_EQ(messages.size(), 201u) << "every line still reaches the file";
  EXPECT_EQ(messages.front(), "velocanto::logging: " + kStarting);
  EXPECT_EQ(messages.back(), "velocanto::app: line 199");

  // The same without prepare_process: SIGPIPE ends it at the first line.
  const ChildResult unprepared = run_program(kProbe, {"no-prepare", "200"}, env, {.close_stdout_reader = true});
  EXPECT_TRUE(unprepared.killed_by(SIGPIPE)) << "status " << unprepared.status;
}

}  // namespace
