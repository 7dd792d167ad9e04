#include "internal/pg/url.h"

#include <gtest/gtest.h>

namespace zavro::pg {
namespace {

TEST(URL, ParsesEveryItem) {
  auto p = ParseURL(
      "postgres://us%40er:p%40ss%2Fw%3Ard@db.local:6543/my-db?sslmode=require&"
      "default_query_exec_mode=simple_protocol");
  ASSERT_TRUE(p.ok()) << p.error().message();
  EXPECT_EQ(p->user, "us@er");
  EXPECT_EQ(p->password, "p@ss/w:rd");
  EXPECT_EQ(p->host, "db.local");
  EXPECT_EQ(p->port, "6543");
  EXPECT_EQ(p->database, "my-db");
  EXPECT_EQ(p->sslmode, "require");
}

TEST(URL, HostForms) {
  struct Case {
    const char* url;
    const char* host;
    const char* port;
  } cases[] = {
      {"postgres://u@[::1]:7000/d", "::1", "7000"},
      {"postgres://u@[::1]/d", "::1", "5432"},
      {"postgresql://u@h/d", "h", "5432"},
      {"postgres://h:1/d", "h", "1"},
  };
  for (const auto& c : cases) {
    auto p = ParseURL(c.url);
    ASSERT_TRUE(p.ok()) << c.url << ": " << p.error().message();
    EXPECT_EQ(p->host, c.host) << c.url;
    EXPECT_EQ(p->port, c.port) << c.url;
  }
}

TEST(URL, Refused) {
  for (const char* url : {"mysql://u@h/d", "postgres://u@/d", "postgres://u@h:x/d",
                          "postgres://u@h/d?sslmode=prefer", "postgres://u@h/d?foo=1",
                          "postgres://u@h/d?default_query_exec_mode=cache_statement",
                          "postgres://u:%4@h/d", "postgres://u:%zz@h/d", "postgres://u@[::1/d"}) {
    auto p = ParseURL(url);
    EXPECT_FALSE(p.ok()) << url;
    if (!p.ok()) {
      EXPECT_TRUE(p.error().Is(base::Code::kInvalidArgument)) << url;
    }
  }
}

TEST(URL, EscapeRoundTrip) {
  std::string all;
  for (int c = 0; c < 256; ++c) all.push_back(static_cast<char>(c));
  std::string escaped = EscapeURLComponent(all);
  auto back = UnescapeURLComponent(escaped);
  ASSERT_TRUE(back.ok());
  EXPECT_EQ(*back, all);
  EXPECT_EQ(EscapeURLComponent("a@b:c/d e"), "a%40b%3Ac%2Fd%20e");
}

}  // namespace
}  // namespace zavro::pg
