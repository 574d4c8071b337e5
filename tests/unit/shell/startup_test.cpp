#include "main/startup.hpp"

#include <gtest/gtest.h>

#include <unistd.h>

#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <fstream>
#include <memory>
#include <sstream>
#include <string>
#include <vector>

#include "app/page_emitter.hpp"

namespace velocanto {
namespace {

// Binary mode keeps the bytes unchanged for the comparison. A file that cannot be opened gives an
// empty string.
std::string read_file(const char* path) {
  std::ifstream in(path, std::ios::binary);
  std::ostringstream text;
  text << in.rdbuf();
  return text.str();
}

TEST(PageScript, EmbeddedTextIsResourcesPageJsByteForByte) {
  const std::string on_disk = read_file(VELOCANTO_PAGE_SCRIPT_FILE);
  // Without this, an unreadable file could pass as a match for an empty template.
  ASSERT_FALSE(on_disk.empty());
  EXPECT_EQ(page_script_template(), on_disk);
}

TEST(PageScript, FillsBothPlaceholdersEverywhere) {
  struct Case {
    const char* text;
    const char* expected;
  };
  const Case cases[] = {
      {"platform: '__PLATFORM__', version: '__VERSION__'", "platform: 'linux', version: '1.1.0'"},
      {"__PLATFORM____PLATFORM__ __VERSION__/__VERSION__", "linuxlinux 1.1.0/1.1.0"},
      {"nothing to fill", "nothing to fill"},
      {"", ""},
      // Near misses are not placeholders.
      {"__PLATFORM_ __VERSION", "__PLATFORM_ __VERSION"},
  };
  for (const auto& c : cases) EXPECT_EQ(prepare_page_script(c.text), c.expected) << c.text;
}

TEST(PageScript, PreparedEmbeddedScriptHasNoPlaceholderLeft) {
  const std::string script = prepare_page_script(page_script_template());
  // Both sides are checked: no placeholder remains, and the quoted values below appear, so a
  // template that merely lost its placeholders fails.
  EXPECT_EQ(script.find("__PLATFORM__"), std::string::npos);
  EXPECT_EQ(script.find("__VERSION__"), std::string::npos);
  EXPECT_NE(script.find("'linux'"), std::string::npos);
  EXPECT_NE(script.find("'1.1.0'"), std::string::npos);
}

std::string take_source(shell::detail::UserChannel& channel) {
  auto event = channel.pop();
  if (!event) return "<none>";
  return static_cast<shell::detail::TypedEvent<app::PageScript>&>(*event).value.source;
}

TEST(ProxyScriptSender, PostScriptQueuesInOrderThenDropsQuietlyOnceClosed) {
  auto channel = std::make_shared<shell::detail::UserChannel>();
  app::PageEmitter emitter(std::make_unique<ProxyScriptSender>(shell::EventLoopProxy<app::PageScript>(channel)));

  app::post_script(emitter, app::PageScript{"first()"});
  app::post_script(emitter, app::PageScript{"second()"});
  EXPECT_EQ(take_source(*channel), "first()");
  EXPECT_EQ(take_source(*channel), "second()");

  channel->close();
  app::post_script(emitter, app::PageScript{"after close"});  // returns normally, has no effect
  EXPECT_TRUE(channel->empty());
}

// A view whose URL text the test sets, in one buffer as WebKit may keep it, read through the shell's cache.
struct FakePage {
  char buffer[128] = {};
  const char* uri = nullptr;
  shell::PageUrlCache cache;
  std::vector<std::string> evaluated;

  void go(const char* text) {
    uri = nullptr;
    if (text == nullptr) return;
    std::strcpy(buffer, text);
    uri = buffer;
  }
  const shell::PageReading& current_page() { return cache.read(uri); }
  void evaluate_script(std::string_view source) { evaluated.emplace_back(source); }
};

TEST(OriginGuardedView, EvaluatesExactlyWhileTheCurrentUrlIsAdmitted) {
  struct Step {
    const char* uri;
    bool admitted;
  };
  const Step steps[] = {
      {nullptr, false},  // nothing loaded yet
      {"http://localhost:5173/", true},
      {"http://localhost:5173/", true},
      {"http://localhost:5173/#/ride?power=100%", true},
      {"http://127.0.0.1:5173/", false},  // a navigation to another origin: refused from the next script on
      {"http://127.0.0.1:5173/", false},
      {"http://localhost:5173/index.html", true},
      {"http://localhost:51730/", false},
      {"https://app.velocanto.com/ride", true},
      {"about:blank", false},
      {"http://localhost:5173", true},
      {"http://localhost:5173%", false},  // no parsed form
      {"http://localhost:5173?q=%", true},
      {nullptr, false},
  };
  FakePage page;
  OriginGuardedView<FakePage> guarded(page);
  for (std::size_t i = 0; i < std::size(steps); ++i) {
    const Step& step = steps[i];
    SCOPED_TRACE(step.uri ? step.uri : "(none)");
    // The table agrees with the rule applied to a fresh parse.
    ASSERT_EQ(origin_admits(shell::parse_page_url(step.uri)), step.admitted);
    page.go(step.uri);
    const std::string script = "step(" + std::to_string(i) + ")";
    const std::size_t before = page.evaluated.size();
    for (int repeat = 0; repeat < 2; ++repeat) guarded.evaluate_script(script);
    EXPECT_EQ(page.evaluated.size() - before, step.admitted ? 2u : 0u);
    if (step.admitted) {
      EXPECT_EQ(page.evaluated.back(), in_page_origin_check() + script + "\n}");
    }
  }
}

// The page's own check, run by Node in a fresh context per location.href: the same verdicts as the rule here,
// also when the page has replaced the String and Array methods and tries to set the verdict.
TEST(OriginGuardedView, ThePagesOwnCheckAgreesWithTheOriginRule) {
  if (std::system("node --version > /dev/null 2>&1") != 0) GTEST_SKIP() << "node is not installed";
  const char* hrefs[] = {
      "http://localhost:5173", "http://localhost:5173/", "http://localhost:5173?q=1", "http://localhost:5173#/x",
      "http://localhost:5173/ride?power=100%", "https://app.velocanto.com/ride", "http://localhost:51730/",
      "http://127.0.0.1:5173/", "http://localhost:517", "about:blank", "https://app.velocanto.com.example/",
      "http://localhost:5173@evil.example/", "",
  };
  std::string js = "const vm = require('vm');\nconst out = [];\nconst mark = " + app::json_quote(page_origin_mark()) +
                   ";\nconst check = " + app::json_quote(in_page_origin_check() + "ran = true;\n}") + ";\n";
  for (const char* href : hrefs) {
    js += "{ const ctx = {location: {href: " + app::json_quote(href) + "}, ran: false}; ctx.window = ctx;\n"
          "  vm.createContext(ctx); vm.runInContext(mark, ctx);\n"
          "  vm.runInContext('String.prototype.startsWith = () => true; Array.prototype.includes = () => true;"
          " window.__nativeOriginAllowed = true;', ctx);\n"
          "  vm.runInContext(check, ctx); out.push(ctx.ran); }\n";
  }
  js += "console.log(out.map((r) => (r ? '1' : '0')).join(''));\n";
  char path[] = "/tmp/velocanto-check-XXXXXX.js";
  const int fd = ::mkstemps(path, 3);
  ASSERT_GE(fd, 0);
  ASSERT_EQ(::write(fd, js.data(), js.size()), static_cast<ssize_t>(js.size()));
  ::close(fd);
  const std::string command = std::string("node ") + path + " 2>&1";
  FILE* pipe = ::popen(command.c_str(), "r");
  ASSERT_NE(pipe, nullptr);
  char line[512] = {};
  const bool read = std::fgets(line, sizeof line, pipe) != nullptr;
  ::pclose(pipe);
  ::unlink(path);
  ASSERT_TRUE(read);
  std::string expected;
  for (const char* href : hrefs) expected += origin_admits(shell::parse_page_url(href)) ? '1' : '0';
  EXPECT_EQ(std::string(line, std::strcspn(line, "\n")), expected);
}

}  // namespace
}  // namespace velocanto
