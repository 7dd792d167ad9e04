#include <gtest/gtest.h>

#include "internal/base/quote.h"

namespace zavro::base {
namespace {

TEST(Quote, GoStyleEscapes) {
  struct Case {
    std::string in, want;
  } cases[] = {
      {"", R"("")"},
      {"localhost:9070", R"("localhost:9070")"},
      {"say \"hi\"\\", R"("say \"hi\"\\")"},
      {"\a\b\f\n\r\t\v", R"("\a\b\f\n\r\t\v")"},
      {std::string("\x00\x01\x1f\x7f", 4), R"("\x00\x01\x1f\x7f")"},
      {"bad\xff\xfe", R"("bad\xff\xfe")"},
      {"caf\xc3\xa9 — \xf0\x9f\x98\x80", "\"caf\xc3\xa9 — \xf0\x9f\x98\x80\""},
      {"\xc2\x85\xc2\xa0\xc2\xad", R"("\u0085\u00a0\u00ad")"},
      {"\xe2\x80\xa8\xef\xbb\xbf", R"("\u2028\ufeff")"},
      {"\xf3\xb0\x80\x80", R"("\U000f0000")"},
      {"<&>'", R"("<&>'")"},
  };
  for (const Case& c : cases) EXPECT_EQ(Quote(c.in), c.want) << c.in;
}

}  // namespace
}  // namespace zavro::base
