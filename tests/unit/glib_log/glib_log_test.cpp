/*
 * Sends real GLib records through the installed writer and checks the level, domain and message
 * that come out at the sink. The sink appends to a process-wide list; a test logs, drains the list
 * with taken() and compares it whole, so a surplus or lost record fails as well. The fixture
 * routes GLib and empties the list before each test. The death tests look at stderr instead,
 * because a list filled in the dying child process can't be read by the parent.
 */
#include "shell/glib_log.hpp"

#include <glib.h>
#include <gtest/gtest.h>

#include <atomic>
#include <cstdio>
#include <cstdlib>
#include <exception>
#include <mutex>
#include <ostream>
#include <stdexcept>
#include <string>
#include <utility>
#include <vector>

namespace velocanto::shell {
namespace {

// Owns its strings, so an entry stays valid whatever becomes of the views handed to the sink. The
// defaulted equality lets whole vectors be compared in one expectation.
struct Entry {
  LibLogLevel level;
  std::string domain;
  std::string message;
  bool operator==(const Entry&) const = default;
};

// Found by gtest through the namespace of Entry when an expectation fails; without it the entry
// would be printed as raw bytes.
std::ostream& operator<<(std::ostream& out, const Entry& e) {
  return out << "{" << static_cast<int>(e.level) << ", \"" << e.domain << "\", \"" << e.message << "\"}";
}

// Guards g_entries, since the sink runs on whichever thread logs.
std::mutex g_mutex;
std::vector<Entry> g_entries;
// Set in death tests: the record is printed too, so the parent can see what reached the sink.
std::atomic<bool> g_echo{false};

// The one sink of the process (GLib takes one writer), installed by every test.
void record(LibLogLevel level, std::string_view domain, std::string_view message) {
  if (g_echo) {
    // A string_view need not end in NUL, so the length is passed as the precision, which printf
    // takes as an int.
    std::fprintf(stderr, "sink level=%d domain=%.*s message=%.*s\n", static_cast<int>(level),
                 static_cast<int>(domain.size()), domain.data(), static_cast<int>(message.size()), message.data());
  }
  std::lock_guard lock(g_mutex);
  g_entries.push_back(Entry{level, std::string(domain), std::string(message)});
}

// A second sink that must never be called: GLib keeps the first writer.
void wrong_sink(LibLogLevel, std::string_view, std::string_view) { std::abort(); }

class GlibLogTest : public testing::Test {
 protected:
  void SetUp() override {
    route_glib_log(record);
    // Cleared after routing, so a test starts from an empty list even if an earlier one left
    // records behind.
    std::lock_guard lock(g_mutex);
    g_entries.clear();
  }
  // Empties the list in the same locked step that reads it, so a second call in one test returns
  // just what was logged in between.
  static std::vector<Entry> taken() {
    std::lock_guard lock(g_mutex);
    return std::exchange(g_entries, {});
  }
};

TEST_F(GlibLogTest, OldStyleRecordsKeepDomainAndFoldLevels) {
  struct Case {
    const char* domain;
    GLogLevelFlags flags;
    Entry expected;
  };
  // CRITICAL becomes Error, while MESSAGE and INFO both fold into Info. A null domain and an empty
  // one both come out as "glib".
  const Case cases[] = {
      {"Gtk", G_LOG_LEVEL_CRITICAL, {LibLogLevel::Error, "Gtk", "m 1"}},
      {"GLib-GIO", G_LOG_LEVEL_WARNING, {LibLogLevel::Warn, "GLib-GIO", "m 2"}},
      {"WebKit", G_LOG_LEVEL_MESSAGE, {LibLogLevel::Info, "WebKit", "m 3"}},
      {"Gdk", G_LOG_LEVEL_INFO, {LibLogLevel::Info, "Gdk", "m 4"}},
      {"GLib", G_LOG_LEVEL_DEBUG, {LibLogLevel::Debug, "GLib", "m 5"}},
      {nullptr, G_LOG_LEVEL_WARNING, {LibLogLevel::Warn, "glib", "m 6"}},
      {"", G_LOG_LEVEL_MESSAGE, {LibLogLevel::Info, "glib", "m 7"}},
  };
  int n = 0;
  for (const Case& c : cases) {
    // The counter gives each row its own text, so a record left over from another row can't pass
    // as the expected one; the third row, for example, yields "m 3".
    g_log(c.domain, c.flags, "m %d", ++n);
    EXPECT_EQ(taken(), std::vector<Entry>{c.expected}) << "domain " << (c.domain ? c.domain : "(none)");
  }
}

TEST_F(GlibLogTest, StructuredRecordsUseTheirFields) {
  // GLib reads the MESSAGE value as a printf format for the arguments after it, so this pair has
  // to come last.
  g_log_structured("Gtk", G_LOG_LEVEL_WARNING, "CODE_FILE", "x.c", "MESSAGE", "%s \"%s\" ü", "quoted", "text");
  EXPECT_EQ(taken(), (std::vector<Entry>{{LibLogLevel::Warn, "Gtk", "quoted \"text\" ü"}}));

  // Sized fields need not end in NUL; a record without message or domain still arrives.
  const char domain[] = "GLib-GObjectXXX";
  const char message[] = "cut here|not this";
  // Length 12 keeps "GLib-GObject" and drops "XXX"; length 8 keeps "cut here". A length of -1
  // marks a value that ends in NUL.
  const GLogField sized[] = {{"GLIB_DOMAIN", domain, 12}, {"MESSAGE", message, 8}, {"PRIORITY", "4", -1}};
  g_log_structured_array(G_LOG_LEVEL_CRITICAL, sized, G_N_ELEMENTS(sized));
  const GLogField bare[] = {{"PRIORITY", "6", -1}};
  g_log_structured_array(G_LOG_LEVEL_INFO, bare, G_N_ELEMENTS(bare));
  const GLogField null_message[] = {{"GLIB_DOMAIN", "Gtk", -1}, {"MESSAGE", nullptr, -1}};
  g_log_structured_array(G_LOG_LEVEL_MESSAGE, null_message, G_N_ELEMENTS(null_message));
  EXPECT_EQ(taken(), (std::vector<Entry>{{LibLogLevel::Error, "GLib-GObject", "cut here"},
                                         {LibLogLevel::Info, "glib", ""},
                                         {LibLogLevel::Info, "Gtk", ""}}));
}

TEST_F(GlibLogTest, RecordsFromOtherThreadsArrive) {
  GThread* thread = g_thread_new(
      "logger",
      [](gpointer) -> gpointer {
        g_log("GLib-GIO", G_LOG_LEVEL_WARNING, "from a thread");
        return nullptr;
      },
      nullptr);
  // Without the join, taken() could run before the thread has logged.
  g_thread_join(thread);
  EXPECT_EQ(taken(), (std::vector<Entry>{{LibLogLevel::Warn, "GLib-GIO", "from a thread"}}));
}

TEST_F(GlibLogTest, OnlyTheFirstSinkIsInstalled) {
  // SetUp has already routed GLib to record. Had wrong_sink replaced it, the g_log below would
  // abort the test.
  EXPECT_FALSE(route_glib_log(wrong_sink));
  EXPECT_FALSE(route_glib_log(nullptr));
  g_log("Gtk", G_LOG_LEVEL_WARNING, "still here");
  EXPECT_EQ(taken(), (std::vector<Entry>{{LibLogLevel::Warn, "Gtk", "still here"}}));
}

TEST_F(GlibLogTest, HandlerFailuresGoUnderTheShellsOwnDomain) {
  // An exception derived from std::exception adds its what() text, quotes unescaped. A thrown int
  // or a null pointer has no text to add, so the line ends at "failed".
  warn_handler_failure("message handler", std::make_exception_ptr(std::runtime_error("no \"page\"")));
  warn_handler_failure("event handler", std::make_exception_ptr(42));
  warn_handler_failure("event handler", nullptr);
  EXPECT_EQ(taken(), (std::vector<Entry>{{LibLogLevel::Warn, "velocanto::shell", "message handler failed: no \"page\""},
                                         {LibLogLevel::Warn, "velocanto::shell", "event handler failed"},
                                         {LibLogLevel::Warn, "velocanto::shell", "event handler failed"}}));
}

// A fatal record reaches the sink before GLib ends the process.
TEST(GlibLogDeathTest, FatalRecordsReachTheSinkFirst) {
  // There is no fixture here, so the child routes GLib itself. G_LOG_LEVEL_ERROR is fatal by
  // default, and the pattern is matched against the child's stderr.
  EXPECT_DEATH(
      {
        route_glib_log(record);
        g_echo = true;
        g_log("Gtk", G_LOG_LEVEL_ERROR, "cannot go on");
      },
      "sink level=0 domain=Gtk message=cannot go on");
  // CRITICAL is not fatal by default; without the wider mask g_log would return and the child
  // would survive. The mask changes in the child alone, so other tests keep the default.
  EXPECT_DEATH(
      {
        route_glib_log(record);
        g_echo = true;
        g_log_set_always_fatal(static_cast<GLogLevelFlags>(G_LOG_FATAL_MASK | G_LOG_LEVEL_CRITICAL));
        g_log("GLib", G_LOG_LEVEL_CRITICAL, "assertion failed");
      },
      "sink level=0 domain=GLib message=assertion failed");
}

}  // namespace
}  // namespace velocanto::shell
