/*
 * Checks HashPassword's length limits and hash format, and that CheckPassword accepts only the
 * exact plaintext under a well-formed hash.
 */
#include "internal/panel/password.h"

#include <gtest/gtest.h>

#include <string>

namespace zavro::panel {
namespace {

// Both bounds count bytes despite the message wording. Three two-byte runes (6 bytes) are too
// short, while three three-byte euro signs (9 bytes) pass, and 72 bytes is the longest accepted.
TEST(PasswordTest, LengthBoundsInBytes) {
  const std::pair<std::string, const char*> cases[] = {
      {"", "the password must be at least 8 characters"},
      {"seven77", "the password must be at least 8 characters"},
      {"\xc3\xa9\xc3\xa9\xc3\xa9", "the password must be at least 8 characters"},  // 3 runes, 6 bytes
      {"eight888", nullptr},
      {"\xe2\x82\xac\xe2\x82\xac\xe2\x82\xac", nullptr},  // three euro signs, 9 bytes
      {std::string(72, 'x'), nullptr},
      {std::string(73, 'x'), "bcrypt: password length exceeds 72 bytes"},
  };
  for (const auto& [plain, want] : cases) {
    auto hash = HashPassword(plain);
    if (want == nullptr) {
      ASSERT_TRUE(hash.ok()) << plain << ": " << hash.error().message();
      // A good hash is 60 characters in the "$2b$" form with cost 10.
      EXPECT_EQ(hash->size(), 60u);
      EXPECT_TRUE(hash->starts_with("$2b$10$")) << *hash;
      EXPECT_TRUE(CheckPassword(*hash, plain));
    } else {
      ASSERT_FALSE(hash.ok()) << plain;
      EXPECT_EQ(hash.error().message(), want);
    }
  }
}

TEST(PasswordTest, CheckRefusesOthers) {
  auto hash = HashPassword("correct horse");
  ASSERT_TRUE(hash.ok());
  // Hashing the same text twice gives different results because each hash gets its own salt.
  EXPECT_NE(*hash, *HashPassword("correct horse"));  // salted
  EXPECT_FALSE(CheckPassword(*hash, "correct hors"));
  EXPECT_FALSE(CheckPassword(*hash, "Correct horse"));
  EXPECT_FALSE(CheckPassword(*hash, ""));
  EXPECT_FALSE(CheckPassword("", "correct horse"));
  EXPECT_FALSE(CheckPassword("not a hash", "correct horse"));
  // A hash cut to its first 30 characters fails instead of matching.
  EXPECT_FALSE(CheckPassword(hash->substr(0, 30), "correct horse"));
}

}  // namespace
}  // namespace zavro::panel
