#include <gtest/gtest.h>

#include <cstdint>
#include <cstring>
#include <optional>
#include <string>

#include "ipc/ipc.hpp"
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
      // A '%' that starts no escape, kept by WebKit after the authority, reads as "%25"; the fragment is dropped.
      {"http://localhost:5173/#/search?q=100%", "http", "localhost:5173", "/", std::nullopt},
      {"http://localhost:5173/?off=50%", "http", "localhost:5173", "/", "off=50%25"},
      {"http://localhost:5173/ride/50%/x%2?a=%zz%41&b=%", "http", "localhost:5173", "/ride/50%25/x%252",
       "a=%25zzA&b=%25"},
      // GLib's own normalisation stays: an escaped unreserved character is decoded, here and in the host.
      {"http://local%2Dhost:5173/%", "http", "local-host:5173", "/%25", std::nullopt},
      {"about:%", "about", "", "%25", std::nullopt},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.uri);
    const auto url = parse_page_url(c.uri);
    ASSERT_TRUE(url.has_value());
    EXPECT_EQ(url->scheme, c.scheme);
    EXPECT_EQ(url->authority, c.authority);
    EXPECT_EQ(url->path, c.path);
    EXPECT_EQ(url->query, c.query);
  }
}

TEST(ParsePageUrl, DropsWhatGLibCannotParse) {
  EXPECT_FALSE(parse_page_url(nullptr));
  for (const char* uri : {"", "no scheme here", "/relative/path", "http://[::1/", "http://host:port/",
                          // A stray '%' in the scheme or the authority still spoils the whole URL.
                          "ht%tp://localhost:5173/", "%zz", "/relative/100%", "http://local%host:5173/",
                          "http://localhost:5173%/", "http://localhost:5173%", "http://localhost:5173%/?q=%",
                          "http://u%zz@localhost:5173/#%", "http://[::1%eth0]:5173/%", "http://host:port/?q=%"}) {
    SCOPED_TRACE(uri);
    EXPECT_FALSE(parse_page_url(uri));
  }
}

std::string describe(const std::optional<PageUrl>& url) {
  if (!url) return "(none)";
  return url->scheme + " | " + url->authority + " | " + url->path + " | " + (url->query ? "?" + *url->query : "-");
}

TEST(PageUrlCache, ReadsAsAFreshParseOfTheTextAndCountsEveryChange) {
  // WebKit may keep its URL text in one buffer: the cache must go by the text, not by where it lives.
  char buffer[128];
  const char* steps[] = {
      "http://localhost:5173/",
      "http://localhost:5173/",
      "http://localhost:5173/#/ride",  // the same parsed form, yet another text
      "http://localhost:51730/",
      "http://localhost:5173",  // a prefix of the text before
      nullptr,
      nullptr,
      "",  // no text and an empty text are two readings
      "http://localhost:5173/?off=50%",
      "http://localhost:5173%",
      "http://localhost:5173/",  // back to an earlier text: a new reading all the same
  };
  PageUrlCache cache;
  std::uint64_t generation = 0;  // nothing read yet
  const char* before = nullptr;
  for (const char* text : steps) {
    SCOPED_TRACE(text ? text : "(none)");
    const char* uri = nullptr;
    if (text != nullptr) {
      std::strcpy(buffer, text);
      uri = buffer;
    }
    const bool same_text = generation != 0 && (text == nullptr || before == nullptr ? text == before
                                                                                     : std::strcmp(before, text) == 0);
    const PageReading& reading = cache.read(uri);
    EXPECT_EQ(describe(reading.url), describe(parse_page_url(text)));
    EXPECT_EQ(reading.generation, same_text ? generation : generation + 1);
    generation = reading.generation;
    before = text;
  }
}

// The origin rule over the parsed form, as the request intake and the reply guard apply it.
bool admitted(const char* uri) {
  const auto url = parse_page_url(uri);
  return url && ipc::origin_allowed(ipc::url_text(*url));
}

TEST(ParsePageUrl, OriginVerdicts) {
  struct Case {
    const char* uri;
    bool allowed;
  };
  const Case cases[] = {
      // URLs that GLib reads as they stand keep their verdicts.
      {"http://localhost:5173", true},
      {"http://localhost:5173/", true},
      {"http://localhost:5173/index.html?x=1&y=2#frag", true},
      {"http://localhost:5173/a%20b?q=%2F#%41", true},
      {"http://localhost:5173/a b", true},
      {"HTTP://localhost:5173/", true},  // GLib writes the scheme in lower case
      {"https://app.velocanto.com/ride/1", true},
      {"http://127.0.0.1:5173/", false},
      {"http://localhost:51730/", false},
      {"http://localhost:5174/", false},
      {"http://Localhost:5173/", false},
      {"https://app.velocanto.com:443/", false},
      {"https://app.velocanto.com@evil.example/", false},
      {"http://user:pw@localhost:5173/", false},
      {"http://localhost%3A5173/", false},
      {"http://local%68ost:5173/", true},
      {"http://[::1]:5173/", false},
      {"https://evil.example/", false},
      {"about:blank", false},
      {"file:///tmp/index.html", false},
      {"blob:http://localhost:5173/0b5e", false},
      // Stray '%' signs in the path, the query or the fragment change nothing.
      {"http://localhost:5173/#/search?q=100%", true},
      {"http://localhost:5173/?off=50%", true},
      {"http://localhost:5173/ride/50%/index.html", true},
      {"http://localhost:5173/%", true},
      {"http://localhost:5173/%2?%zz#%%41", true},
      {"http://localhost:5173?q=%", true},
      {"http://localhost:5173#%", true},
      {"https://app.velocanto.com/a%?b=%#c%", true},
      {"http://127.0.0.1:5173/?q=100%", false},
      {"http://localhost:51730/%", false},
      {"https://evil.example/#100%", false},
      {"https://app.velocanto.com.evil.example/%", false},
      {"about:%", false},
      // A stray '%' in the scheme or the authority: nothing passes.
      {"http://local%host:5173/", false},
      {"http://localhost%:5173/", false},
      {"http://localhost:5173%/", false},
      {"http://localhost:5173%", false},
      {"http://localhost:5173%?q=%", false},
      {"http://%@localhost:5173/", false},
      {"http://u%zz@localhost:5173/#%", false},
      {"https://app.velocanto.com%/", false},
      {"ht%tp://localhost:5173/", false},
      {"%http://localhost:5173/", false},
      {nullptr, false},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.uri ? c.uri : "(none)");
    EXPECT_EQ(admitted(c.uri), c.allowed);
  }
}

}  // namespace
}  // namespace velocanto::shell
