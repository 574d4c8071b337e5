/*
 * Checks the script prepared for the page and its delivery. The embedded template must equal the
 * file on disk, and prepare_page_script must fill its platform and version placeholders.
 * ProxyScriptSender must then carry scripts from a PageEmitter into the event channel, where the
 * tests pop them.
 */
#include "main/startup.hpp"

#include <gtest/gtest.h>

#include <fstream>
#include <memory>
#include <sstream>
#include <string>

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

}  // namespace
}  // namespace velocanto
