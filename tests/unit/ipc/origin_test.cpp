/*
 * Checks which page addresses may use the bridge and how a parsed address is turned into the text
 * that is checked. origin_allowed works on plain text, so its answer is only as good as the form
 * url_text writes; the last test therefore feeds the output of one into the other.
 */
#include <gtest/gtest.h>

#include <array>
#include <string>
#include <vector>

#include "ipc/ipc.hpp"

namespace velocanto::ipc {
namespace {

// The cast to unsigned char is needed because std::toupper is undefined for negative values other
// than EOF, which a plain char can hold.
std::string upper(std::string text) {
  for (auto& c : text) c = static_cast<char>(std::toupper(static_cast<unsigned char>(c)));
  return text;
}

// The other tests derive their cases from these two functions, so the literal values are fixed
// here.
TEST(OriginRule, BuiltInOrigins) {
  EXPECT_EQ(site_origin(), "https://app.velocanto.com");
  EXPECT_EQ(dev_origin(), "http://localhost:5173");
}

TEST(OriginRule, AdmitsAnOriginFollowedByNothingSlashQueryOrFragment) {
  const std::string site(site_origin());
  const std::string dev(dev_origin());
  struct Case {
    std::string url;
    bool allowed;
  };
  const std::vector<Case> cases = {
      {site, true},
      {site + "/", true},
      {site + "/ride?x=1", true},
      {site + "?x", true},
      {site + "#top", true},
      {dev, true},
      {dev + "/", true},
      {dev + "/index.html", true},
      {dev + "?debug", true},
      {site + "x", false},                   // a longer host
      {site + ".evil.example/", false},      // another domain
      {site + "@evil.example/", false},      // user information
      {site + ":8443/", false},              // a port
      {dev + "0/", false},                   // one more port digit
      {dev + ".evil/", false},
      {upper(site) + "/", false},            // letter case matters
      {"https://App.Velocanto.com/", false},
      {"http://app.velocanto.com/", false},  // another scheme
      {"http://localhost:5174/", false},
      {"http://127.0.0.1:5173/", false},
      {"https://evil.example/", false},
      {"", false},
      {site.substr(0, site.size() - 1), false},
      {"x" + site, false},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.url);
    EXPECT_EQ(origin_allowed(c.url), c.allowed);
  }
}

TEST(OriginRule, TriesTheSecondOriginWhenTheFirstMatchesOnlyItsCharacters) {
  const std::array<std::string_view, 2> origins{"http://a.test", "http://a.test.b"};
  EXPECT_TRUE(origin_allowed("http://a.test.b/x", origins));
  EXPECT_TRUE(origin_allowed("http://a.test/x", origins));
  EXPECT_FALSE(origin_allowed("http://a.test.c/x", origins));
}

TEST(UrlText, WritesTheParsedUrlAsTheRuleReadsIt) {
  struct Case {
    shell::PageUrl url;
    std::string text;
  };
  // An empty path is written as "/". An absent query adds nothing, while a present but empty one
  // leaves a bare "?". An empty scheme drops the "://" as well.
  const std::vector<Case> cases = {
      {{"https", "app.velocanto.com", "", std::nullopt}, "https://app.velocanto.com/"},
      {{"https", "app.velocanto.com", "/ride/1", std::nullopt}, "https://app.velocanto.com/ride/1"},
      {{"http", "localhost:5173", "/", "a=1&b"}, "http://localhost:5173/?a=1&b"},
      {{"http", "localhost:5173", "", ""}, "http://localhost:5173/?"},
      {{"", "example", "/x", std::nullopt}, "example/x"},
      {{"file", "", "/tmp/page.html", std::nullopt}, "file:///tmp/page.html"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.text);
    EXPECT_EQ(url_text(c.url), c.text);
  }
  EXPECT_TRUE(origin_allowed(url_text({"https", "app.velocanto.com", "", std::nullopt})));
  EXPECT_TRUE(origin_allowed(url_text({"http", "localhost:5173", "", "q"})));
  // Port 51730 starts with the digits of 5173 and must still be refused after passing through
  // url_text.
  EXPECT_FALSE(origin_allowed(url_text({"http", "localhost:51730", "", std::nullopt})));
}

}  // namespace
}  // namespace velocanto::ipc
