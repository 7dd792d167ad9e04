#include <gtest/gtest.h>

#include <sys/stat.h>

#include <filesystem>
#include <fstream>

#include "internal/setup/key.h"
#include "internal/setup/server.h"

namespace zavro::setup {
namespace {

TEST(SetupKey, GeneratedKeysUseTheAlphabetAndLayout) {
  const std::string alphabet = "0123456789ABCDEFGHJKMNPQRSTVWXYZ";
  for (int i = 0; i < 50; i++) {
    auto key = GenerateKey();
    ASSERT_TRUE(key.ok());
    ASSERT_EQ(key->size(), 12u) << *key;
    for (size_t j = 0; j < key->size(); j++) {
      if (j == 3 || j == 7) {
        EXPECT_EQ((*key)[j], '-') << *key;
      } else {
        EXPECT_NE(alphabet.find((*key)[j]), std::string::npos) << *key;
      }
    }
  }
}

TEST(SetupKey, MatchingForgivesWhatPeopleMistype) {
  const std::string token = "0A1-B2C-3D4E";
  struct Case {
    std::string provided;
    bool match;
  } cases[] = {
      {"0A1-B2C-3D4E", true},   {"0a1b2c3d4e", true},      {"oAl-b2c-3d4e", true},
      {" 0a1 b2c\t3d4e ", true}, {"OAI-B2C-3D4E", true},    {"0A1-B2C-3D4F", false},
      {"0A1-B2C-3D4", false},   {"", false},              {"-- --", false},
      {"0A1-B2C-3D4E0", false}, {"0A1_B2C_3D4E", true},
  };
  for (const Case& c : cases) EXPECT_EQ(KeyMatches(token, c.provided), c.match) << c.provided;
  EXPECT_TRUE(KeyMatches("", "anything"));
  EXPECT_EQ(normalizeKey("abc-iLo 9\t"), "ABC1109");
}

TEST(SetupKey, FileIsReadBackTrimmedOrCreatedPrivate) {
  auto dir = std::filesystem::temp_directory_path() / ("zavro-key-" + std::to_string(::getpid()));
  std::filesystem::remove_all(dir);
  std::string path = TokenPathFor((dir / "conf" / "zavro.json").string());
  EXPECT_EQ(path, (dir / "conf" / "setup-token").string());

  auto made = EnsureKeyFile(path);
  ASSERT_TRUE(made.ok());
  EXPECT_TRUE(made->generated);
  struct stat st {};
  ASSERT_EQ(::stat(path.c_str(), &st), 0);
  EXPECT_EQ(st.st_mode & 0777, 0600u);
  ASSERT_EQ(::stat((dir / "conf").c_str(), &st), 0);
  EXPECT_EQ(st.st_mode & 0777, 0750u);

  std::ofstream(path) << "\n\n  ABC-DEF-GHJK  \n\n";
  auto read = EnsureKeyFile(path);
  ASSERT_TRUE(read.ok());
  EXPECT_FALSE(read->generated);
  EXPECT_EQ(read->key, "ABC-DEF-GHJK");
  std::filesystem::remove_all(dir);
}

TEST(SetupKey, ForeignTableListShowsThreeAtMost) {
  EXPECT_EQ(ForeignTableList({"a", "b", "c"}), "a, b, c");
  EXPECT_EQ(ForeignTableList({"a", "b", "c", "d", "e"}), "a, b, c, …");
  EXPECT_EQ(ForeignTableList({"a"}), "a");
}

}  // namespace
}  // namespace zavro::setup
