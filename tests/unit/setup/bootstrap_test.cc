#include "internal/setup/bootstrap.h"

#include <gtest/gtest.h>
#include <sys/stat.h>

#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <sstream>

namespace zavro::setup {
namespace {

namespace fs = std::filesystem;

class BootstrapFile : public ::testing::Test {
 protected:
  void SetUp() override {
    char tmpl[] = "/tmp/zavro-bootstrap-XXXXXX";
    ASSERT_NE(mkdtemp(tmpl), nullptr);
    dir_ = tmpl;
    path_ = (dir_ / "zavro.json").string();
  }
  void TearDown() override { fs::remove_all(dir_); }

  void Write(const std::string& text) { std::ofstream(path_, std::ios::binary) << text; }
  std::string Read() {
    std::ifstream in(path_, std::ios::binary);
    std::stringstream ss;
    ss << in.rdbuf();
    return ss.str();
  }
  unsigned Mode() {
    struct stat st;
    EXPECT_EQ(stat(path_.c_str(), &st), 0);
    return st.st_mode & 0777;
  }

  fs::path dir_;
  std::string path_;
};

TEST_F(BootstrapFile, Usability) {
  struct Case {
    const char* text;
    bool usable;
  } cases[] = {
      {"{}", false},
      {"null", false},
      {"[]", false},
      {"not json", false},
      {R"({"ferx_db": {"addr": ""}})", false},
      {R"({"ferx_db": null})", false},
      {R"({"ferx_db": {"addr": "db:5433", "tls": "yes"}})", false},
      {R"({"ferx_db": {"addr": "db:5433"}, "panel_listen": 9071})", false},
      {R"({"ferx_db": {"addr": "db:5433"}} {})", false},
      {R"({"ferx_db": {"addr": "db:5433", "tls": null}, "unknown": [1, {"x": 2}]})", true},
      {"\n{\"ferx_db\": {\"addr\": \"db:5433\"}}\n", true},
  };
  for (const Case& c : cases) {
    Write(c.text);
    EXPECT_EQ(LoadBootstrap(path_).has_value(), c.usable) << c.text;
  }
  fs::remove(path_);
  EXPECT_FALSE(LoadBootstrap(path_).has_value());
}

TEST_F(BootstrapFile, KeysReadWithoutRegardToCase) {
  Write(R"({"INGEST_LISTEN": ":9070", "Panel_Listen": ":9071", "PUBLIC_URL": "https://z",
            "FERX_DB": {"ADDR": "db:5433", "USER": "u", "PASS": "p", "DB": "zavro", "TLS": true, "CREATE": true}})");
  std::optional<Bootstrap> b = LoadBootstrap(path_);
  ASSERT_TRUE(b.has_value());
  EXPECT_EQ(b->ingest_listen, ":9070");
  EXPECT_EQ(b->panel_listen, ":9071");
  EXPECT_EQ(b->public_url, "https://z");
  EXPECT_EQ(b->ferx_db.addr, "db:5433");
  EXPECT_EQ(b->ferx_db.user, "u");
  EXPECT_EQ(b->ferx_db.pass, "p");
  EXPECT_EQ(b->ferx_db.db, "zavro");
  EXPECT_TRUE(b->ferx_db.tls);
  EXPECT_TRUE(b->ferx_db.create);
}

TEST_F(BootstrapFile, SaveLayoutEscapesAndMode) {
  Bootstrap b{"127.0.0.1:9070", "", "http://x/?a=1&b=<2>", {"db:5433", "zavro", "p&<>\"\\", "zavro", false, false}};
  ASSERT_TRUE(SaveBootstrap(path_, b).ok());
  EXPECT_EQ(Read(),
            "{\n"
            "  \"ingest_listen\": \"127.0.0.1:9070\",\n"
            "  \"panel_listen\": \"\",\n"
            "  \"public_url\": \"http://x/?a=1\\u0026b=\\u003c2\\u003e\",\n"
            "  \"ferx_db\": {\n"
            "    \"addr\": \"db:5433\",\n"
            "    \"user\": \"zavro\",\n"
            "    \"pass\": \"p\\u0026\\u003c\\u003e\\\"\\\\\",\n"
            "    \"db\": \"zavro\",\n"
            "    \"tls\": false\n"
            "  }\n"
            "}");
  EXPECT_EQ(Mode(), 0600u);

  std::optional<Bootstrap> back = LoadBootstrap(path_);
  ASSERT_TRUE(back.has_value());
  EXPECT_EQ(back->ferx_db.pass, "p&<>\"\\");
  EXPECT_EQ(back->public_url, b.public_url);

  // "create" only appears when true; an existing file keeps its mode.
  ASSERT_EQ(chmod(path_.c_str(), 0644), 0);
  b.ferx_db.create = true;
  ASSERT_TRUE(SaveBootstrap(path_, b).ok());
  EXPECT_NE(Read().find("    \"tls\": false,\n    \"create\": true\n  }\n}"), std::string::npos);
  EXPECT_EQ(Mode(), 0644u);

  EXPECT_FALSE(SaveBootstrap((dir_ / "missing" / "zavro.json").string(), b).ok());
}

TEST_F(BootstrapFile, CreateFalseReadsLikeAbsent) {
  Write(R"({"ferx_db": {"addr": "db:5433", "create": false}})");
  std::optional<Bootstrap> with = LoadBootstrap(path_);
  Write(R"({"ferx_db": {"addr": "db:5433"}})");
  std::optional<Bootstrap> without = LoadBootstrap(path_);
  ASSERT_TRUE(with && without);
  EXPECT_EQ(FormatBootstrap(*with), FormatBootstrap(*without));
  EXPECT_EQ(FormatBootstrap(*with).find("create"), std::string::npos);
}

TEST_F(BootstrapFile, ListenerChangeKeepsEveryKeySorted) {
  Write(R"({"public_url": "https://z", "ferx_db": {"user": "u", "tls": true, "addr": "db:5433", "create": true,
            "pass": "a&b", "db": "zavro"}, "ingest_listen": "", "panel_listen": ":1", "zz_extra": [1.50, null]})");
  ASSERT_EQ(chmod(path_.c_str(), 0640), 0);
  ASSERT_TRUE(UpdateBootstrapListen(path_, "0.0.0.0:9070", "[::1]:9071").ok());
  EXPECT_EQ(Read(),
            "{\n"
            "  \"ferx_db\": {\n"
            "    \"addr\": \"db:5433\",\n"
            "    \"create\": true,\n"
            "    \"db\": \"zavro\",\n"
            "    \"pass\": \"a\\u0026b\",\n"
            "    \"tls\": true,\n"
            "    \"user\": \"u\"\n"
            "  },\n"
            "  \"ingest_listen\": \"0.0.0.0:9070\",\n"
            "  \"panel_listen\": \"[::1]:9071\",\n"
            "  \"public_url\": \"https://z\",\n"
            "  \"zz_extra\": [\n"
            "    1.50,\n"
            "    null\n"
            "  ]\n"
            "}");
  EXPECT_EQ(Mode(), 0640u);
  std::optional<Bootstrap> b = LoadBootstrap(path_);
  ASSERT_TRUE(b.has_value());
  EXPECT_EQ(b->ingest_listen, "0.0.0.0:9070");
  EXPECT_EQ(b->ferx_db.pass, "a&b");

  for (const char* bad : {"[]", "null", "{", ""}) {
    Write(bad);
    EXPECT_FALSE(UpdateBootstrapListen(path_, "a:1", "b:2").ok()) << bad;
    EXPECT_EQ(Read(), bad);
  }
  fs::remove(path_);
  EXPECT_FALSE(UpdateBootstrapListen(path_, "a:1", "b:2").ok());
  EXPECT_FALSE(fs::exists(path_));
}

}  // namespace
}  // namespace zavro::setup
