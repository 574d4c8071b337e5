// What runs around main: standard descriptors, SIGPIPE, and the fatal error line. Each case runs in a child process.
#include <fcntl.h>
#include <signal.h>
#include <sys/socket.h>
#include <sys/stat.h>
#include <unistd.h>

#include <gtest/gtest.h>

#include <string>
#include <vector>

#include "../support/child_process.hpp"
#include "main/process_entry.hpp"

namespace velocanto {
namespace {

using velocanto::testing::report;
using velocanto::testing::run_forked;

// "fd:<n> null|other r|w|rw" for 0-2, the descriptor a new open gets, and SIGPIPE's disposition.
std::string describe_process() {
  struct stat null_info {};
  ::stat("/dev/null", &null_info);
  std::string text;
  for (int fd = 0; fd <= 2; ++fd) {
    struct stat info {};
    // fstat fails on a descriptor that is not open, which is how a closed one is recognised.
    if (::fstat(fd, &info) != 0) {
      text += "fd" + std::to_string(fd) + " closed\n";
      continue;
    }
    // Compares device numbers, so /dev/null is recognised however the descriptor was opened.
    const bool is_null = S_ISCHR(info.st_mode) && info.st_rdev == null_info.st_rdev;
    // F_GETFL also returns status flags such as O_NONBLOCK, so the access mode has to be masked
    // out.
    const int mode = ::fcntl(fd, F_GETFL) & O_ACCMODE;
    text += "fd" + std::to_string(fd) + (is_null ? " null " : " other ") +
            (mode == O_RDONLY ? "r" : mode == O_WRONLY ? "w" : "rw") + "\n";
  }
  // open takes the lowest free number. If descriptor 1 were still closed, this would report "next
  // 1".
  const int next = ::open("/dev/null", O_RDONLY);
  text += "next " + std::string(next > 2 ? "above 2" : std::to_string(next)) + "\n";
  // With a null new action, sigaction only reads the current one.
  struct sigaction pipe_action {};
  ::sigaction(SIGPIPE, nullptr, &pipe_action);
  text += std::string("SIGPIPE ") + (pipe_action.sa_handler == SIG_IGN ? "ignored" : "default") + "\n";
  return text;
}

TEST(PrepareProcess, OpensClosedStandardDescriptorsOnDevNull) {
  // A closed descriptor must come back with its usual direction, 0 for reading and 1 and 2 for
  // writing, while open ones keep their read-write socket.
  struct Case {
    std::vector<int> closed;
    const char* expected;
  } const cases[] = {
      {{0, 1, 2}, "fd0 null r\nfd1 null w\nfd2 null w\nnext above 2\nSIGPIPE ignored\n"},
      {{1}, "fd0 other rw\nfd1 null w\nfd2 other rw\nnext above 2\nSIGPIPE ignored\n"},
      {{0, 2}, "fd0 null r\nfd1 other rw\nfd2 null w\nnext above 2\nSIGPIPE ignored\n"},
      {{}, "fd0 other rw\nfd1 other rw\nfd2 other rw\nnext above 2\nSIGPIPE ignored\n"},
  };
  for (const auto& c : cases) {
    const auto run = run_forked([&](int report_fd) {
      // Open descriptors are a pipe-like "other" read-write endpoint: a socket pair stands in for a terminal.
      int pair[2];
      if (::socketpair(AF_UNIX, SOCK_STREAM, 0, pair) != 0) return 3;
      for (int fd = 0; fd <= 2; ++fd) ::dup2(pair[0], fd);
      for (int fd : c.closed) ::close(fd);
      ::close(pair[0]);
      ::close(pair[1]);
      ::signal(SIGPIPE, SIG_DFL);
      // SIGPIPE was just set to its default, so "ignored" in the report can only come from this
      // call.
      prepare_process();
      report(report_fd, describe_process());
      return 0;
    });
    ASSERT_TRUE(run.exited_with(0));
    EXPECT_EQ(run.out, c.expected);
  }
}

TEST(RunEntry, AnErrorGoesToStandardErrorWithStatusOne) {
  const auto run = run_forked([](int report_fd) {
    ::dup2(report_fd, 2);
    // Standard error now leads to the report descriptor, so run.out holds the error line, and the
    // value of run_entry becomes the exit status.
    return run_entry([]() -> Expected<void, std::string> { return unexpected(std::string("no web view: \"x\"")); });
  });
  EXPECT_TRUE(run.exited_with(1));
  EXPECT_EQ(run.out, "Error: no web view: \"x\"\n");
}

TEST(RunEntry, PreparesTheProcessBeforeTheBody) {
  const auto run = run_forked([](int report_fd) {
    ::signal(SIGPIPE, SIG_DFL);
    ::close(0);
    // A static variable can be used in a lambda without capturing it, so the body below needs no
    // captures.
    static int fd = -1;
    fd = report_fd;
    return run_entry([]() -> Expected<void, std::string> {
      // Just the 11 characters of the first line: descriptors 1 and 2 come from the test runner
      // and may be anything.
      report(fd, describe_process().substr(0, 11));  // "fd0 null r\n"
      return {};
    });
  });
  EXPECT_TRUE(run.exited_with(0));
  EXPECT_EQ(run.out, "fd0 null r\n");
}

}  // namespace
}  // namespace velocanto
