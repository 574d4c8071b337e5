// The log file: folders, modes, rotation, whole-line writes and concurrent loggers.
#include <fcntl.h>
#include <pthread.h>
#include <signal.h>
#include <sys/stat.h>
#include <unistd.h>

#include <gtest/gtest.h>

#include <atomic>
#include <chrono>
#include <cstdio>
#include <map>
#include <regex>
#include <string>
#include <thread>
#include <vector>

#include "../support/child_process.hpp"
#include "logging/app_logger.hpp"

namespace velocanto::log {
namespace {

namespace fs = std::filesystem;
using velocanto::testing::mode_of;
using velocanto::testing::read_file;
using velocanto::testing::split_lines;
using velocanto::testing::TempDir;

// 5 * 1024 * 1024 bytes. A file of exactly this size is not rotated yet.
constexpr std::uintmax_t kFiveMiB = 5'242'880;

// Sets the umask for one test and restores it.
class ScopedUmask {
 public:
  // umask returns the mask it replaces, which is the only way this class learns what to restore.
  // The mask belongs to the whole process, so keep the scope of such an object short.
  explicit ScopedUmask(mode_t mask) : previous_(::umask(mask)) {}
  ~ScopedUmask() { ::umask(previous_); }

 private:
  mode_t previous_;
};

void make_sized_file(const fs::path& file, std::uintmax_t size, char first) {
  fs::create_directories(file.parent_path());
  // Only the first byte is real text; resize_file then extends the file with zero bytes. It needs
  // an existing file, so this write comes first, and the byte lets a test recognise the file after
  // a rename.
  velocanto::testing::write_file(file, std::string(1, first));
  fs::resize_file(file, size);
}

Record info_record(std::string_view target, std::string_view message) { return Record{{Level::Info, target}, message}; }

TEST(LogFile, CreatesMissingFoldersAndFileWithModesBeforeTheUmask) {
  // Expected modes are 0777 for folders and 0666 for the file with the umask bits removed: 027
  // leaves 0750 and 0640.
  struct Case {
    mode_t umask;
    unsigned folder_mode;
    unsigned file_mode;
  } const cases[] = {{0, 0777, 0666}, {022, 0755, 0644}, {027, 0750, 0640}};
  for (const auto& c : cases) {
    TempDir dir;
    const fs::path base = dir / "deep/data";  // "deep" and "data" are missing too
    const fs::path file = base / "velocanto/logs/velocanto.log";
    std::optional<int> fd;
    {
      ScopedUmask mask(c.umask);
      // Only this call runs under the test's mask, and the old one is back before the checks.
      fd = open_log_file(file);
    }
    ASSERT_TRUE(fd.has_value()) << "umask " << c.umask;
    // Each folder on the way is checked, not just the last, since all four were missing and had to
    // be made.
    for (const fs::path& folder : {dir / "deep", base, base / "velocanto", base / "velocanto/logs"}) {
      EXPECT_EQ(mode_of(folder), c.folder_mode) << folder << " umask " << c.umask;
    }
    EXPECT_EQ(mode_of(file), c.file_mode) << "umask " << c.umask;
    const int fd_flags = ::fcntl(*fd, F_GETFD);
    // Close-on-exec keeps the descriptor from being passed on to programs that the process starts.
    EXPECT_TRUE(fd_flags & FD_CLOEXEC);
    const int status_flags = ::fcntl(*fd, F_GETFL);
    EXPECT_EQ(status_flags & O_ACCMODE, O_WRONLY);
    EXPECT_TRUE(status_flags & O_APPEND);
    ::close(*fd);
  }
}

TEST(LogFile, AppendsToAnExistingFileAndKeepsAnExistingFolderAsItIs) {
  TempDir dir;
  const fs::path logs = dir / "velocanto/logs";
  fs::create_directories(logs);
  ::chmod(logs.c_str(), 0700);
  velocanto::testing::write_file(logs / "velocanto.log", "earlier\n");
  auto fd = open_log_file(logs / "velocanto.log");
  ASSERT_TRUE(fd.has_value());
  ASSERT_TRUE(write_all(*fd, "later\n"));
  ::close(*fd);
  EXPECT_EQ(read_file(logs / "velocanto.log"), "earlier\nlater\n");
  // 0700 was set by hand above and differs from what a newly made folder gets under common umasks,
  // so a reset mode would be noticed.
  EXPECT_EQ(mode_of(logs), 0700u);
}

TEST(LogFile, RotatesOnlyAboveFiveMebibytes) {
  struct Case {
    std::uintmax_t size;
    bool rotated;
  } const cases[] = {{kFiveMiB - 1, false}, {kFiveMiB, false}, {kFiveMiB + 1, true}, {kFiveMiB * 3, true}};
  for (const auto& c : cases) {
    TempDir dir;
    const fs::path file = dir / "logs/velocanto.log";
    const fs::path rotated = dir / "logs/velocanto.log.old";
    make_sized_file(file, c.size, 'n');
    // This text marks the older rotated file: it must vanish when rotation happens and stay
    // untouched when it does not.
    velocanto::testing::write_file(rotated, "an older rotated file\n");
    auto fd = open_log_file(file);
    ASSERT_TRUE(fd.has_value()) << c.size;
    ASSERT_TRUE(write_all(*fd, "next\n"));
    ::close(*fd);
    if (c.rotated) {
      EXPECT_EQ(fs::file_size(rotated), c.size) << "the large file replaces the older rotated one";
      EXPECT_EQ(read_file(rotated).substr(0, 1), "n");
      EXPECT_EQ(read_file(file), "next\n") << "a new file is begun";
    } else {
      // "next\n" adds 5 bytes to the old size.
      EXPECT_EQ(fs::file_size(file), c.size + 5) << "appended, not rotated";
      EXPECT_EQ(read_file(rotated), "an older rotated file\n");
    }
  }
}

TEST(LogFile, RotationFollowsASymbolicLinkToMeasureTheSize) {
  TempDir dir;
  const fs::path target = dir / "elsewhere.log";
  // The target is one byte above the limit, while the link pointing to it is tiny, so rotation
  // happens only if the size is taken through the link.
  make_sized_file(target, kFiveMiB + 1, 'x');
  fs::create_directories(dir / "logs");
  fs::create_symlink(target, dir / "logs/velocanto.log");
  auto fd = open_log_file(dir / "logs/velocanto.log");
  ASSERT_TRUE(fd.has_value());
  ::close(*fd);
  // Renaming moves the link and not its target, so the rotated name is a link too.
  EXPECT_TRUE(fs::is_symlink(dir / "logs/velocanto.log.old"));
  // file_size follows links, so zero shows that the name now leads to a fresh file and no longer
  // to the large target.
  EXPECT_EQ(fs::file_size(dir / "logs/velocanto.log"), 0u);
}

TEST(LogFile, AFailedRotationKeepsAppendingToTheLargeFile) {
  TempDir dir;
  const fs::path file = dir / "logs/velocanto.log";
  make_sized_file(file, kFiveMiB + 1, 'n');
  // A non-empty folder under the rotated name cannot be replaced by a file.
  fs::create_directories(dir / "logs/velocanto.log.old/keep");
  auto fd = open_log_file(file);
  ASSERT_TRUE(fd.has_value()) << "a failed rotation is not a failure to log";
  ASSERT_TRUE(write_all(*fd, "next\n"));
  ::close(*fd);
  // The old content plus the 5 bytes of "next\n": nothing was truncated or lost when the rename
  // failed.
  EXPECT_EQ(fs::file_size(file), kFiveMiB + 1 + 5);
  EXPECT_TRUE(fs::is_directory(dir / "logs/velocanto.log.old/keep"));
}

TEST(LogFile, FolderOrFileThatCannotBeMadeGivesNone) {
  {
    TempDir dir;
    velocanto::testing::write_file(dir / "velocanto", "a file where a folder belongs");
    // The obstacle sits one folder higher here than in the next case; the third puts a folder in
    // place of the file itself.
    EXPECT_FALSE(open_log_file(dir / "velocanto/logs/velocanto.log").has_value());
  }
  {
    TempDir dir;
    velocanto::testing::write_file(dir / "logs", "a file where the log folder belongs");
    EXPECT_FALSE(open_log_file(dir / "logs/velocanto.log").has_value());
  }
  {
    TempDir dir;
    fs::create_directories(dir / "logs/velocanto.log");  // a folder where the file belongs
    EXPECT_FALSE(open_log_file(dir / "logs/velocanto.log").has_value());
  }
}

// Pipes whose reading end is drained on a thread of its own.
class PipeReader {
 public:
  // The thread drains the pipe from the start, because a full pipe would block the loggers under
  // test. It ends when read returns 0, which happens once no writing end is open, and it retries a
  // read that a signal interrupted.
  PipeReader() {
    if (::pipe2(fds_, O_CLOEXEC) != 0) throw std::runtime_error("pipe");
    reader_ = std::thread([this] {
      char buffer[65536];
      for (;;) {
        const ssize_t n = ::read(fds_[0], buffer, sizeof buffer);
        if (n > 0) {
          text_.append(buffer, static_cast<std::size_t>(n));
        } else if (!(n < 0 && errno == EINTR)) {
          return;
        }
      }
    });
  }
  ~PipeReader() {
    // The order matters: closing the writing end lets the thread see the end of input, so the join
    // can finish, and only then is the reading end closed.
    close_writer();
    if (reader_.joinable()) reader_.join();
    ::close(fds_[0]);
  }
  int writer() const { return fds_[1]; }
  void close_writer() {
    // Leaving -1 behind makes a second call do nothing, instead of closing a number that may have
    // been given out again.
    if (fds_[1] >= 0) ::close(std::exchange(fds_[1], -1));
  }
  // Everything written, once the writing end is closed.
  const std::string& text() {
    close_writer();
    // The thread appends without a lock, so the text may be read only after the join. The returned
    // reference lives as long as this object.
    if (reader_.joinable()) reader_.join();
    return text_;
  }

 private:
  int fds_[2];
  // Started in the constructor body, so text_ already exists although it is declared later.
  std::thread reader_;
  std::string text_;
};

TEST(AppLogger, EightThreadsAtOnceWriteWholeLinesToBothOutputs) {
  TempDir dir;
  auto file_fd = open_log_file(dir / "velocanto.log");
  ASSERT_TRUE(file_fd.has_value());
  PipeReader out;
  constexpr int kThreads = 8;
  constexpr int kLines = 1000;
  // Every tenth line is longer than PIPE_BUF, where the kernel alone would not keep a write whole.
  const auto padding_of = [](int t, int i) {
    const std::size_t length = i % 10 == 0 ? 5000 + static_cast<std::size_t>(t) * 10 : static_cast<std::size_t>(i * 37 % 200);
    return std::string(length, static_cast<char>('a' + t));
  };
  {
    AppLogger logger(*file_fd, out.writer());
    std::atomic<bool> go{false};
    std::vector<std::thread> threads;
    for (int t = 0; t < kThreads; ++t) {
      // t is captured by value because the loop changes it while the threads run.
      threads.emplace_back([&, t] {
        while (!go.load()) std::this_thread::yield();
        for (int i = 0; i < kLines; ++i) {
          // The closing bar marks the end of the message, so a line cut short inside the padding
          // is noticed.
          const std::string message = "t" + std::to_string(t) + " n" + std::to_string(i) + " " + padding_of(t, i) + "|";
          logger.log(info_record("velocanto::test", message));
        }
      });
    }
    // Releases the waiting threads together, so that they really compete for the outputs.
    go = true;
    // They use the logger and the flag by reference, so they must finish before this block ends.
    for (auto& thread : threads) thread.join();
  }
  ::close(*file_fd);

  const std::regex head_form(R"(\d{4}-\d{2}-\d{2} \d{2}:\d{2}:\d{2}\.\d{3}Z \[INFO \] velocanto::test: )");
  // This adds up to 50, and the pattern above must match exactly that many characters.
  constexpr std::size_t kHead = 24 + 9 + 17;  // timestamp, " [INFO ] ", "velocanto::test: "
  // text() closes the pipe and waits for its reader, so it may be called only after logging is
  // over.
  for (const auto& [name, text] : {std::pair<std::string, std::string>{"stdout", out.text()},
                                   {"file", read_file(dir / "velocanto.log")}}) {
    ASSERT_FALSE(text.empty()) << name;
    EXPECT_EQ(text.back(), '\n') << name;
    const auto lines = split_lines(text);
    ASSERT_EQ(lines.size(), static_cast<std::size_t>(kThreads * kLines)) << name;
    std::map<int, int> next_of_thread;
    for (const auto& line : lines) {
      const std::string shown = line.substr(0, 120);
      ASSERT_GT(line.size(), kHead) << name << ": " << shown;
      ASSERT_TRUE(std::regex_match(line.substr(0, kHead), head_form)) << name << ": a split or mixed line: " << shown;
      int t = -1;
      int i = -1;
      int consumed = 0;
      // %n stores how many characters were read but is not counted in the result, hence 2. For "t3
      // n7 ddd" it stores 6, the offset at which the padding starts.
      ASSERT_EQ(std::sscanf(line.c_str() + kHead, "t%d n%d %n", &t, &i, &consumed), 2) << name << ": " << shown;
      ASSERT_TRUE(t >= 0 && t < kThreads) << shown;
      EXPECT_EQ(line.substr(kHead + static_cast<std::size_t>(consumed)), padding_of(t, i) + "|")
          << name << ": a split or mixed line: " << shown;
      // A missing map entry starts at 0, so each thread's numbers must run from 0 upwards without
      // gaps.
      EXPECT_EQ(i, next_of_thread[t]++) << name << ": one thread's lines keep their order";
    }
  }
}

TEST(AppLogger, WritesNothingBelowInfoWhateverTheTarget) {
  TempDir dir;
  auto file_fd = open_log_file(dir / "velocanto.log");
  ASSERT_TRUE(file_fd.has_value());
  PipeReader out;
  {
    AppLogger logger(*file_fd, out.writer());
    for (const char* target : {"velocanto", "velocanto::bluetooth", "somelib"}) {
      EXPECT_FALSE(logger.enabled({Level::Debug, target}));
      EXPECT_FALSE(logger.enabled({Level::Trace, target}));
      EXPECT_TRUE(logger.enabled({Level::Info, target}));
      EXPECT_TRUE(logger.enabled({Level::Warn, target}));
      EXPECT_TRUE(logger.enabled({Level::Error, target}));
      // log is called without asking enabled first, so it has to drop the record by itself.
      logger.log(Record{{Level::Debug, target}, "debug"});
      logger.log(Record{{Level::Trace, target}, "trace"});
    }
    // One accepted record shows that the outputs worked, so the absence of the others means
    // something.
    logger.log(Record{{Level::Error, "somelib"}, "kept"});
  }
  ::close(*file_fd);
  const std::string file_text = read_file(dir / "velocanto.log");
  EXPECT_EQ(split_lines(file_text).size(), 1u) << file_text;
  EXPECT_NE(file_text.find("[ERROR] somelib: kept\n"), std::string::npos);
  EXPECT_EQ(out.text(), file_text);
}

TEST(AppLogger, AClosedStandardOutputStillLeavesTheFileLine) {
  TempDir dir;
  auto file_fd = open_log_file(dir / "velocanto.log");
  ASSERT_TRUE(file_fd.has_value());
  int closed[2];
  ASSERT_EQ(::pipe(closed), 0);
  ::close(closed[0]);
  ::close(closed[1]);  // the number now names no open descriptor
  {
    // Each write to standard output now fails with a bad descriptor, which must not keep the line
    // from the file.
    AppLogger logger(*file_fd, closed[1]);
    logger.log(info_record("velocanto", "first"));
    logger.flush();
    // The second record, after a flush, shows that one failed write does not stop later logging.
    logger.log(info_record("velocanto", "second"));
  }
  ::close(*file_fd);
  const auto lines = split_lines(read_file(dir / "velocanto.log"));
  ASSERT_EQ(lines.size(), 2u);
  EXPECT_TRUE(lines[0].ends_with("[INFO ] velocanto: first"));
  EXPECT_TRUE(lines[1].ends_with("[INFO ] velocanto: second"));
}

TEST(WriteAll, ReportsErrorsWithoutRaisingSignals) {
  struct sigaction ignore {};
  // By default SIGPIPE would end the test process. Ignored, it lets write return EPIPE, which
  // write_all can report as false.
  ignore.sa_handler = SIG_IGN;
  struct sigaction previous {};
  ASSERT_EQ(::sigaction(SIGPIPE, &ignore, &previous), 0);
  int fds[2];
  ASSERT_EQ(::pipe(fds), 0);
  ::close(fds[0]);
  EXPECT_FALSE(write_all(fds[1], "to a pipe nobody reads\n"));  // EPIPE
  ::close(fds[1]);
  EXPECT_FALSE(write_all(fds[1], "to a closed descriptor\n"));  // EBADF
  // With nothing to write, even a closed descriptor counts as success.
  EXPECT_TRUE(write_all(fds[1], ""));
  ::sigaction(SIGPIPE, &previous, nullptr);
}

// Atomic because the handler adds to it on the writer thread while the test reads it on its own.
std::atomic<int> g_interruptions{0};
void count_interruption(int) { g_interruptions.fetch_add(1); }

TEST(WriteAll, ContinuesAfterSignalsAndPartialWrites) {
  // A handler without SA_RESTART: a blocked write returns early, with EINTR or with part of the data written.
  struct sigaction action {};
  action.sa_handler = count_interruption;
  sigemptyset(&action.sa_mask);
  struct sigaction previous {};
  ASSERT_EQ(::sigaction(SIGUSR1, &action, &previous), 0);

  int fds[2];
  ASSERT_EQ(::pipe(fds), 0);
  // Far more than a pipe holds, so write_all has to block and continue many times.
  std::string data(4 * 1024 * 1024, '\0');
  // The i / 4093 term shifts the 26-letter cycle from block to block, so a lost, repeated or
  // misplaced stretch is likely to show. At i = 4093 the sum is 28652, a multiple of 26, giving
  // 'A' where the plain cycle would give 'Z'.
  for (std::size_t i = 0; i < data.size(); ++i) data[i] = static_cast<char>('A' + (i * 7 + i / 4093) % 26);

  std::atomic<bool> done{false};
  bool ok = false;
  std::thread writer([&] {
    // A plain bool is enough for ok, since it is read only after the join; done is polled by the
    // other thread and has to be atomic.
    ok = write_all(fds[1], data);
    done = true;
  });
  const pthread_t writer_thread = writer.native_handle();
  std::thread interrupter([&] {
    while (!done.load()) {
      ::pthread_kill(writer_thread, SIGUSR1);
      std::this_thread::sleep_for(std::chrono::microseconds(200));
    }
  });
  std::string received;
  char buffer[4096];
  // The loop counts bytes instead of waiting for the end of input, which would not come while this
  // process holds the writing end open.
  while (received.size() < data.size()) {
    const ssize_t n = ::read(fds[0], buffer, sizeof buffer);  // small reads keep the pipe full most of the time
    if (n > 0) {
      received.append(buffer, static_cast<std::size_t>(n));
    } else if (!(n < 0 && errno == EINTR)) {
      break;
    }
  }
  writer.join();
  interrupter.join();
  ::close(fds[0]);
  ::close(fds[1]);
  ::sigaction(SIGUSR1, &previous, nullptr);
  EXPECT_TRUE(ok);
  // Without at least one delivered signal the test would have shown nothing about interruption.
  EXPECT_GT(g_interruptions.load(), 0);
  // Compared inside EXPECT_TRUE so that a mismatch prints two sizes and not 4 MiB of text twice.
  EXPECT_TRUE(received == data) << "received " << received.size() << " of " << data.size() << " bytes, or out of order";
}

}  // namespace
}  // namespace velocanto::log
