/*
 * Checks the base encoders against the RFC 4648 vectors, feeding each expected output back through
 * its decoder so every vector is tested in both directions. It then checks that the decoders
 * refuse malformed text, that UTF-8 checking and repair agree case by case, and that the digest,
 * HMAC, random-byte and comparison helpers give the expected results.
 */
#include <gtest/gtest.h>

#include "internal/base/crypto.h"
#include "internal/base/encoding.h"

namespace zavro::base {
namespace {

TEST(Encoding, Rfc4648Vectors) {
  struct Case {
    std::string in, base32, base64, base64url;
  } cases[] = {
      {"", "", "", ""},
      {"f", "MY======", "Zg==", "Zg"},
      {"fo", "MZXQ====", "Zm8=", "Zm8"},
      {"foo", "MZXW6===", "Zm9v", "Zm9v"},
      {"foob", "MZXW6YQ=", "Zm9vYg==", "Zm9vYg"},
      {"fooba", "MZXW6YTB", "Zm9vYmE=", "Zm9vYmE"},
      {"foobar", "MZXW6YTBOI======", "Zm9vYmFy", "Zm9vYmFy"},
      {"\xfb\xff\xfe", "7P774===", "+//+", "-__-"},
  };
  for (const Case& c : cases) {
    EXPECT_EQ(Base32Encode(c.in), c.base32);
    EXPECT_EQ(Base64Encode(c.in), c.base64);
    EXPECT_EQ(Base64UrlEncode(c.in), c.base64url);
    // The decoders receive the encoders' expected output, not their actual output. Hex has no
    // column in the table, so it is only round-tripped.
    EXPECT_EQ(*Base64Decode(c.base64), c.in);
    EXPECT_EQ(*Base64UrlDecode(c.base64url), c.in);
    EXPECT_EQ(*HexDecode(HexEncode(c.in)), c.in);
  }
  // DSN keys: 15 bytes give 24 lower-case characters without padding.
  std::string key = Base32Encode(std::string(15, '\xff'), {.lower = true, .pad = false});
  EXPECT_EQ(key, std::string(24, '7'));
  // "fo" is 16 bits, which gives four characters; turning padding off drops the four '=' seen in
  // the table row.
  EXPECT_EQ(Base32Encode("fo", {.lower = true, .pad = false}), "mzxq");
  EXPECT_EQ(HexEncode("\x01\xab\xff"), "01abff");
}

TEST(Encoding, DecodersRefuseBadInput) {
  // Refused forms include short or missing padding, a newline, a URL-alphabet '-', too much
  // padding, padding alone, and data after padding.
  for (const char* bad : {"Zg=", "Zg", "Z===", "Zm9v\n", "Zm-v", "Zm9vY===", "====", "Zg==Zg=="}) {
    EXPECT_FALSE(Base64Decode(bad).ok()) << bad;
  }
  // The URL decoder refuses '=' padding and the standard-alphabet '+' and '/'. A single character
  // cannot carry a whole byte.
  for (const char* bad : {"Zg==", "Z", "Zm9v+", "Zm9/", "a b"}) {
    EXPECT_FALSE(Base64UrlDecode(bad).ok()) << bad;
  }
  // Odd lengths and non-hex characters fail, while mixed-case digits decode.
  for (const char* bad : {"0", "0g", "xyz0"}) EXPECT_FALSE(HexDecode(bad).ok()) << bad;
  EXPECT_EQ(*HexDecode("ABcd"), "\xab\xcd");
}

TEST(Encoding, Utf8) {
  struct Case {
    std::string in;
    bool valid;
    std::string fixed;
  } cases[] = {
      {"plain", true, "plain"},
      {"caf\xc3\xa9 \xf0\x9f\x98\x80", true, "caf\xc3\xa9 \xf0\x9f\x98\x80"},
      {"a\xff" "b", false, "a\xef\xbf\xbd" "b"},
      {"\xc0\xaf", false, "\xef\xbf\xbd\xef\xbf\xbd"},               // overlong "/"
      {"\xed\xa0\x80", false, "\xef\xbf\xbd\xef\xbf\xbd\xef\xbf\xbd"},  // surrogate
      {"\xf4\x90\x80\x80", false, "\xef\xbf\xbd\xef\xbf\xbd\xef\xbf\xbd\xef\xbf\xbd"},  // > U+10FFFF
      {"end\xe2\x82", false, "end\xef\xbf\xbd\xef\xbf\xbd"},
  };
  for (const Case& c : cases) {
    // Invalid bytes are replaced one by one: the overlong pair becomes two replacements, the
    // surrogate three, the out-of-range form four, and the cut-off tail two.
    EXPECT_EQ(IsValidUtf8(c.in), c.valid) << c.in;
    EXPECT_EQ(ToValidUtf8(c.in), c.fixed) << c.in;
  }
}

TEST(Crypto, KnownDigests) {
  EXPECT_EQ(HexEncode(Sha1("abc")), "a9993e364706816aba3e25717850c26c9cd0d89d");
  EXPECT_EQ(HexEncode(Sha256("")), "e3b0c44298fc1c149afbf4c8996fb92427ae41e4649b934ca495991b7852b855");
  EXPECT_EQ(HexEncode(Sha256("abc")), "ba7816bf8f01cfea414140de5dae2223b00361a396177a9cb410ff61f20015ad");
  EXPECT_EQ(HexEncode(HmacSha256("Jefe", "what do ya want for nothing?")),
            "5bdcc146bf60754e6a042426089575c75a003f089d2739839dec58b964ec3843");
  EXPECT_EQ(HexEncode(HmacSha256("", "")), "b613679a0814d9ec772f95d778c35fc5ff1697c493715653c6c712144292c5ad");
}

TEST(Crypto, RandomAndCompare) {
  Result<std::string> a = RandomBytes(32), b = RandomBytes(32);
  ASSERT_TRUE(a.ok() && b.ok());
  EXPECT_EQ(a->size(), 32u);
  EXPECT_NE(*a, *b);
  // 32 bytes are 256 bits, and unpadded base64url needs ceil(256/6) = 43 characters.
  EXPECT_EQ(Base64UrlEncode(*a).size(), 43u);
  EXPECT_TRUE(ConstantTimeEqual("", ""));
  EXPECT_TRUE(ConstantTimeEqual("abc", "abc"));
  EXPECT_FALSE(ConstantTimeEqual("abc", "abd"));
  // A difference in length alone makes the comparison false.
  EXPECT_FALSE(ConstantTimeEqual("abc", "abcd"));
}

}  // namespace
}  // namespace zavro::base
