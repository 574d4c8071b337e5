/*
 * Checks how parse_page_url splits a URI into scheme, authority, path and optional query, and that
 * it gives no value for input it cannot parse. Both tests walk a table and trace the URI, so a
 * failure names its row.
 */
#include <gtest/gtest.h>

#include <optional>
#include <string>

#include "shell/web_view.hpp"

namespace velocanto::shell {
namespace {

// An absent query and an empty one differ: "/?" expects "" while "/" expects nullopt. Authority
// and path have no such distinction and are "" when missing, as the authority is for about:blank.
struct UrlCase {
  const char* uri;
  const char* scheme;
  const char* authority;
  const char* path;
  std::optional<std::string> query;
};

TEST(ParsePageUrl, SplitsWhatTheOriginRuleReads) {
  const UrlCase cases[] = {
      {"http://localhost:5173/", "http", "localhost:5173", "/", std::nullopt},
      {"http://localhost:5173", "http", "localhost:5173", "", std::nullopt},
      {"https://app.velocanto.com/a/b?x=1&y=2#frag", "https", "app.velocanto.com", "/a/b", "x=1&y=2"},
      {"https://app.velocanto.com/?", "https", "app.velocanto.com", "/", ""},
      // Userinfo stays in the authority, so it cannot pass as the host.
      {"https://app.velocanto.com@evil.example/", "https", "app.velocanto.com@evil.example", "/", std::nullopt},
      {"http://user:pw@localhost:5173/x", "http", "user:pw@localhost:5173", "/x", std::nullopt},
      {"http://[::1]:5173/", "http", "[::1]:5173", "/", std::nullopt},
      {"http://localhost:51730/", "http", "localhost:51730", "/", std::nullopt},
      // Escapes are kept as written.
      {"http://localhost:5173/a%20b?q=%2F", "http", "localhost:5173", "/a%20b", "q=%2F"},
      {"about:blank", "about", "", "blank", std::nullopt},
      {"file:///tmp/page.html", "file", "", "/tmp/page.html", std::nullopt},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.uri);
    const auto url = parse_page_url(c.uri);
    // Stops the test here on a failed parse, since the checks below dereference the result.
    ASSERT_TRUE(url.has_value());
    EXPECT_EQ(url->scheme, c.scheme);
    EXPECT_EQ(url->authority, c.authority);
    EXPECT_EQ(url->path, c.path);
    EXPECT_EQ(url->query, c.query);
  }
}

TEST(ParsePageUrl, DropsWhatGLibCannotParse) {
  EXPECT_FALSE(parse_page_url(nullptr));
  // In turn: nothing at all, two texts without a scheme, an unclosed IPv6 bracket and a port that
  // is not a number.
  for (const char* uri : {"", "no scheme here", "/relative/path", "http://[::1/", "http://host:port/"}) {
    SCOPED_TRACE(uri);
    EXPECT_FALSE(parse_page_url(uri));
  }
}

}  // namespace
}  // namespace velocanto::shell
