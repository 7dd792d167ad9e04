// The parts of the control store that need no engine.
#include <gtest/gtest.h>

#include <string>

#include "internal/ctrl/connection.h"
#include "internal/ctrl/engineversion.h"
#include "internal/ctrl/issue.h"
#include "internal/ctrl/lit.h"
#include "internal/ctrl/token.h"
#include "internal/pg/url.h"

namespace zavro::ctrl {
namespace {

TEST(Lit, Quoting) {
  struct Case {
    std::string in, out;
  } cases[] = {
      {"it's", "'it''s'"},
      {"", "''"},
      {"''", "''''''"},
      {"back\\slash\nline caf\xc3\xa9", "'back\\slash\nline caf\xc3\xa9'"},
      // A NUL cannot travel inside a statement; it becomes U+FFFD and the
      // rest of the value is kept.
      {std::string("a\0b", 3), "'a\xEF\xBF\xBD" "b'"},
      {std::string("\0'\0", 3), "'\xEF\xBF\xBD''\xEF\xBF\xBD'"},
  };
  for (const auto& c : cases) EXPECT_EQ(Lit(c.in), c.out);
}

TEST(ConnURL, EncodesCredentialsAndDatabase) {
  EXPECT_EQ(connURL("127.0.0.1:5432", "zavro", "secret", "zavro", false),
            "postgres://zavro:secret@127.0.0.1:5432/zavro?sslmode=disable&"
            "default_query_exec_mode=simple_protocol");
  std::string url = connURL("db:6000", "a b", "p@ss:w/rd%", "my-db", true);
  EXPECT_EQ(url,
            "postgres://a%20b:p%40ss%3Aw%2Frd%25@db:6000/my-db?sslmode=require&"
            "default_query_exec_mode=simple_protocol");
  auto params = pg::ParseURL(url);
  ASSERT_TRUE(params.ok());
  EXPECT_EQ(params->user, "a b");
  EXPECT_EQ(params->password, "p@ss:w/rd%");
  EXPECT_EQ(params->database, "my-db");
  EXPECT_EQ(params->sslmode, "require");
}

TEST(DatabaseName, Rule) {
  for (const char* ok : {"zavro", "a", "z9_-x", "prod-db_2"}) EXPECT_TRUE(UsableDatabaseName(ok)) << ok;
  for (const char* bad : {"", "Zavro", "9db", "_db", "-db", "db name", "db;drop", "dé"}) {
    EXPECT_FALSE(UsableDatabaseName(bad)) << bad;
  }
}

TEST(EngineVersion, Parse) {
  struct Case {
    const char* v;
    std::array<int64_t, 3> want;
  } cases[] = {
      {"0.1.34", {0, 1, 34}},  {"0.1.34-rc1", {0, 1, 34}}, {"2", {2, 0, 0}},
      {"v1.0.0", {0, 0, 0}},   {"abc", {0, 0, 0}},         {"1.2.3.4", {1, 2, 3}},
      {"1..3", {1, 0, 3}},     {"99999999999999999999.1", {0, 1, 0}},
  };
  for (const auto& c : cases) EXPECT_EQ(engineVer(c.v), c.want) << c.v;
}

TEST(EngineVersion, Check) {
  for (const char* ok : {"0.1.34", "0.1.35", "0.2", "1", "0.1.34-rc1", "10.0.0"}) {
    EXPECT_TRUE(CheckEngineVersion(ok).ok()) << ok;
  }
  struct Case {
    const char* v;
    const char* message;
  } refused[] = {
      {"0.1.33", "this ferx-db engine is 0.1.33; zavro needs 0.1.34 or newer — upgrade ferx-db"},
      {"abc", "this ferx-db engine is abc; zavro needs 0.1.34 or newer — upgrade ferx-db"},
      {"0.0.99", "this ferx-db engine is 0.0.99; zavro needs 0.1.34 or newer — upgrade ferx-db"},
      {"", "this ferx-db engine is too old: it does not report a version (pre-0.1.34) — upgrade "
           "ferx-db to 0.1.34 or newer"},
  };
  for (const auto& c : refused) {
    auto st = CheckEngineVersion(c.v);
    ASSERT_FALSE(st.ok()) << c.v;
    EXPECT_EQ(st.error().message(), c.message);
  }
}

TEST(EnvInSet, SplitsAtEveryComma) {
  struct Case {
    const char* set;
    const char* env;
    bool want;
  } cases[] = {
      {"prod,staging", "staging", true}, {"prod,staging", "prod", true},
      {"prod,staging", "stag", false},   {"prod", "prod,staging", false},
      {"", "", true},                    {"prod,", "", true},
      {"prod", "", false},               {"a,b", "a,b", false},
  };
  for (const auto& c : cases) EXPECT_EQ(envInSet(c.set, c.env), c.want) << c.set << " / " << c.env;
}

TEST(Tokens, Shapes) {
  auto token = NewToken();
  ASSERT_TRUE(token.ok());
  EXPECT_EQ(token->size(), 43u);
  EXPECT_EQ(token->find_first_not_of(
                "ABCDEFGHIJKLMNOPQRSTUVWXYZabcdefghijklmnopqrstuvwxyz0123456789-_"),
            std::string::npos);
  EXPECT_NE(*token, *NewToken());

  auto key = NewDSNKey();
  ASSERT_TRUE(key.ok());
  EXPECT_EQ(key->size(), 24u);
  EXPECT_EQ(key->find_first_not_of("abcdefghijklmnopqrstuvwxyz234567"), std::string::npos);

  EXPECT_EQ(HashKey(""), "e3b0c44298fc1c149afbf4c8996fb92427ae41e4649b934ca495991b7852b855");
  EXPECT_EQ(HashKey("abc"), "ba7816bf8f01cfea414140de5dae2223b00361a396177a9cb410ff61f20015ad");
}

}  // namespace
}  // namespace zavro::ctrl
