/*
 * Checks query parsing and path cleaning. ParseQuery keeps pairs in order, duplicates included,
 * decodes "+" and percent escapes, and drops any pair with a bad escape. Request::Parse splits a
 * target into a decoded path, a raw path and a query, and CleanPath is held to the same rules the
 * router uses for its redirects.
 */
#include "internal/http/url.h"

#include <gtest/gtest.h>

#include <string>
#include <vector>

#include "internal/http/request.h"

namespace zavro::http {
namespace {

TEST(UrlTest, ParsesQueriesLikeGo) {
  struct Case {
    const char* raw;
    std::vector<std::pair<std::string, std::string>> pairs;
  };
  const std::vector<Case> cases = {
      {"a=1&b=2&a=3", {{"a", "1"}, {"b", "2"}, {"a", "3"}}},
      {"q=hello+world%21", {{"q", "hello world!"}}},
      {"flag&x=", {{"flag", ""}, {"x", ""}}},
      {"=v&&k=1", {{"", "v"}, {"k", "1"}}},
      {"bad=%zz&ok=1", {{"ok", "1"}}},       // malformed escape: pair dropped
      {"a=1;b=2&c=3", {{"c", "3"}}},        // semicolons are not separators
      {"k=a%3Db%26c", {{"k", "a=b&c"}}},
  };
  for (const Case& c : cases) EXPECT_EQ(ParseQuery(c.raw).pairs(), c.pairs) << c.raw;

  auto r = Request::Parse("GET", "/p%20q/r?key=1&key=2");
  ASSERT_TRUE(r.ok());
  EXPECT_EQ(r->path(), "/p q/r");
  EXPECT_EQ(r->raw_path(), "/p%20q/r");
  // Query returns the first value of a repeated key, and an empty string for a missing one.
  EXPECT_EQ(r->Query("key"), "1");
  EXPECT_EQ(r->Query("missing"), "");
  // An absolute-form target keeps only its path.
  EXPECT_EQ(Request::Parse("GET", "http://host:80/x?y=1")->path(), "/x");
  // A truncated escape makes the whole target fail to parse, unlike in a query, where only that
  // pair is dropped.
  EXPECT_FALSE(Request::Parse("GET", "/bad%2").ok());
}

TEST(UrlTest, CleansPathsLikeTheRouter) {
  // ".." never climbs above the root, a trailing slash survives cleaning, and a path without a
  // leading slash gets one.
  const std::vector<std::pair<const char*, const char*>> cases = {
      {"/", "/"},           {"", "/"},          {"/a/b", "/a/b"},      {"/a/b/", "/a/b/"},
      {"//a//b", "/a/b"},   {"/a/./b", "/a/b"}, {"/a/../b", "/b"},     {"/../../x", "/x"},
      {"/a/..", "/"},       {"/a/.", "/a"},     {"/a/b/../", "/a/"},   {"a/b", "/a/b"},
  };
  for (const auto& [in, out] : cases) EXPECT_EQ(CleanPath(in), out) << in;
}

}  // namespace
}  // namespace zavro::http
