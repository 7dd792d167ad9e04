/*
 * Exercises makeToken and checkToken on dot-joined tokens: an expiry in whole seconds, the encoded
 * email and role, and a base64url signature over everything before the last dot. The tests pin the
 * 900-second lifetime and that checks run as shape, then signature, then expiry, then role. They
 * also pin a signing key made once per process.
 */
#include "internal/panel/token.h"

#include <gtest/gtest.h>

#include <chrono>
#include <string>

#include "internal/base/crypto.h"
#include "internal/base/encoding.h"

namespace zavro::panel {
namespace {

using std::chrono::seconds;
using Time = std::chrono::system_clock::time_point;

// A fixed issue time, giving the expiry 1800000900.
const Time t{seconds(1'800'000'000)};

// Collapses a check result into "ok" or the error message so cases compare as strings.
std::string CheckError(std::string_view token, Time now) {
  auto claims = checkToken(token, now);
  return claims.ok() ? "ok" : claims.error().message();
}

// Expiry is issue time plus 900 seconds and is inclusive: valid at +900, expired at +901.
TEST(TokenTest, LifetimeEndsAfterTheNamedSecond) {
  std::string token = makeToken("ada@example.com", "admin", t);
  EXPECT_TRUE(token.starts_with("1800000900."));
  const std::pair<seconds, const char*> cases[] = {
      {seconds(0), "ok"}, {seconds(899), "ok"}, {seconds(900), "ok"}, {seconds(901), "expired"},
  };
  for (const auto& [after, want] : cases) EXPECT_EQ(CheckError(token, t + after), want) << after.count();
  auto claims = checkToken(token, t);
  ASSERT_TRUE(claims.ok());
  EXPECT_EQ(claims->Email, "ada@example.com");
  EXPECT_EQ(claims->Role, "admin");
}

TEST(TokenTest, AnyChangedCharacterBreaksTheSignature) {
  std::string token = makeToken("m@example.com", "member", t);
  for (size_t i = 0; i < token.rfind('.'); i++) {
    if (token[i] == '.') continue;
    std::string forged = token;
    // The replacement always differs from the original character, and dots are skipped, so the
    // shape stays intact and only the signature check can fail.
    forged[i] = forged[i] == 'A' ? 'B' : (forged[i] == '1' ? '2' : 'A');
    EXPECT_EQ(CheckError(forged, t), "bad signature") << "position " << i;
  }
  // Signed with another key (as by an earlier process of the node).
  std::string body = token.substr(0, token.rfind('.'));
  EXPECT_EQ(CheckError(body + "." + base::Base64UrlEncode(base::HmacSha256("another key", body)), t),
            "bad signature");
  // A past expiry under a forged signature: the signature is checked first.
  std::string old = "1000." + body.substr(body.find('.') + 1);
  // An expiry in the past under the old signature yields "bad signature", not "expired".
  EXPECT_EQ(CheckError(old + "." + token.substr(token.rfind('.') + 1), t), "bad signature");
}

TEST(TokenTest, ShapeExpiryAndRoleErrors) {
  std::string good = makeToken("a@b", "member", t);
  // Signs with this process's key, so these cases test only the body's content.
  auto signedBody = [](const std::string& body) { return body + "." + base::Base64UrlEncode(sign(body)); };
  // Two parts or five parts are malformed. An empty or padded signature is a bad signature. An
  // expiry that is not a number, or is negative, counts as expired. The role must match exactly,
  // so "Admin" fails.
  const std::pair<std::string, const char*> cases[] = {
      {"", "malformed token"},
      {"a.b", "malformed token"},
      {good + ".x", "malformed token"},
      {good.substr(0, good.rfind('.')), "malformed token"},
      {good.substr(0, good.rfind('.') + 1), "bad signature"},  // empty signature
      {good + "=", "bad signature"},
      {signedBody("soon.YUBi.bWVtYmVy"), "expired"},
      {signedBody("-5.YUBi.bWVtYmVy"), "expired"},
      {signedBody("1800000900.YUBi." + base::Base64UrlEncode("owner")), "bad role"},
      {signedBody("1800000900.YUBi." + base::Base64UrlEncode("Admin")), "bad role"},
      {signedBody("1800000900.YUBi." + base::Base64UrlEncode("member")), "ok"},
  };
  for (const auto& [token, want] : cases) EXPECT_EQ(CheckError(token, t), want) << token;
}

// The non-ASCII email bytes survive encoding and decoding unchanged.
TEST(TokenTest, NonAsciiEmailRoundTrips) {
  const std::string email = "zoë.łukasz+日本@exämple.com";
  auto claims = checkToken(makeToken(email, "member", t), t);
  ASSERT_TRUE(claims.ok());
  EXPECT_EQ(claims->Email, email);
}

// The key is 32 bytes and is the same object on every call, and sign is HMAC-SHA256 under it.
TEST(TokenTest, KeyIsMadeOnce) {
  EXPECT_EQ(signingSecret().size(), 32u);
  EXPECT_EQ(&signingSecret(), &signingSecret());
  EXPECT_EQ(sign("x"), base::HmacSha256(signingSecret(), "x"));
}

}  // namespace
}  // namespace zavro::panel
