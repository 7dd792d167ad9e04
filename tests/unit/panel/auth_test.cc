// Sign-in, refresh and sign-out against a real engine.

#include <gtest/gtest.h>

#include <atomic>
#include <chrono>
#include <thread>
#include <vector>

#include "tests/unit/panel/panel_env.h"

namespace zavro::panel {
namespace {

using testing::Reply;
using Clock = std::chrono::steady_clock;

// Helpers for reading the cookie expiry and for refreshing from a chosen client address, so rate
// limits can be tested per address.
class AuthTest : public testing::PanelTest {
 protected:
  std::string Expires(const Reply& r) {
    std::string c = r.Header("Set-Cookie");
    size_t at = c.find("Expires=");
    // Returns "Expires=…" up to the next ';', or the rest of the header when no ';' follows; it
    // returns "" when there is no Expires attribute.
    return at == std::string::npos ? "" : c.substr(at, c.find(';', at) - at);
  }
  Reply RefreshFrom(const std::string& cookie, const std::string& remote) {
    // Only the refresh cookie is sent; the remote address decides which rate-limit budget the
    // attempt is charged to.
    return Do("POST", "/api/auth/refresh", "", {{"Cookie", "zavro_refresh=" + cookie}}, remote);
  }
};

TEST_F(AuthTest, SignInInAnyLetterCase) {
  AddUser("ada@example.com", "member", "correct horse");
  // Surrounding whitespace is trimmed and letter case folded before lookup, so the stored
  // lowercase address is the one matched.
  Reply r = Login("  ADA@Example.COM\t", "correct horse");
  ASSERT_EQ(r.status, 200) << r.body;
  EXPECT_EQ(r.Member("email").text(), "ada@example.com");
  EXPECT_EQ(r.Member("role").text(), "member");
  // The access token lasts 900 seconds; checkToken at the current time must accept it and carry
  // the normalised email.
  EXPECT_EQ(r.Member("expires_in").text(), "900");
  auto claims = checkToken(r.Member("token").text(), std::chrono::system_clock::now());
  ASSERT_TRUE(claims.ok());
  EXPECT_EQ(claims->Email, "ada@example.com");

  ASSERT_EQ(r.Cookies().size(), 1u);
  std::string cookie = r.Cookies()[0];
  EXPECT_EQ(r.CookieValue().size(), 43u);
  EXPECT_TRUE(cookie.starts_with("zavro_refresh=" + r.CookieValue() + "; Path=/api/auth; Expires=")) << cookie;
  EXPECT_TRUE(cookie.ends_with(" GMT; HttpOnly; Secure; SameSite=Strict")) << cookie;
  // Sign-in writes exactly one session row, not yet used and not revoked.
  EXPECT_EQ(Rows("SELECT email, used, revoked FROM zavro_sessions"), std::vector<std::string>{"ada@example.com|0|0"});
  // The family ends 30 days after sign-in.
  auto rows = Rows("SELECT issued, expires FROM zavro_sessions");
  ASSERT_EQ(rows.size(), 1u);
  size_t bar = rows[0].find('|');
  // issued and expires are in milliseconds: 30 × 86,400,000 = 2,592,000,000.
  EXPECT_EQ(std::stoll(rows[0].substr(bar + 1)) - std::stoll(rows[0].substr(0, bar)), 2'592'000'000LL);
}

TEST_F(AuthTest, AdminAddressNeedsNoUserRow) {
  // Only a password is stored for the configured admin address; there is no user row, yet both
  // letter cases sign in as admin.
  auto hash = HashPassword("admin password");
  ASSERT_TRUE(store_->SetPassword(ctx_, "root@example.com", *hash).ok());
  for (const char* typed : {"root@example.com", "ROOT@EXAMPLE.COM"}) {
    Reply r = Login(typed, "admin password");
    ASSERT_EQ(r.status, 200) << r.body;
    EXPECT_EQ(r.Member("email").text(), "Root@Example.com");  // as configured
    EXPECT_EQ(r.Member("role").text(), "admin");
  }
  // Each sign-in writes its own session row, stored under the address as configured rather than as
  // typed.
  EXPECT_EQ(Rows("SELECT email FROM zavro_sessions"),
            (std::vector<std::string>{"Root@Example.com", "Root@Example.com"}));
}

TEST_F(AuthTest, FailuresLookAlikeAndWait) {
  AddUser("off@example.com", "member", "right password", /*disabled=*/true);
  ASSERT_TRUE(store_->CreateUser(ctx_, "nopass@example.com", "", "member").ok());
  AddUser("ok@example.com", "admin", "right password");
  const std::pair<const char*, const char*> failures[] = {
      {"ghost@example.com", "right password"},
      {"off@example.com", "right password"},
      {"nopass@example.com", "right password"},
      {"ok@example.com", "wrong password"},
  };
  // An unknown user, a disabled user, a user without a password and a wrong password all get the
  // same 401 text, no cookie and a delay of at least 300 ms.
  for (const auto& [email, password] : failures) {
    auto start = Clock::now();
    Reply r = Login(email, password);
    EXPECT_GE(Clock::now() - start, std::chrono::milliseconds(300)) << email;
    EXPECT_EQ(r.status, 401) << email;
    EXPECT_EQ(r.Error(), "wrong email or password") << email;
    EXPECT_TRUE(r.Cookies().empty()) << email;
  }
  // An email that is blank after trimming counts as missing, just like an empty password.
  EXPECT_EQ(Login(" ", "x").Error(), "email and password are required");
  EXPECT_EQ(Login("ok@example.com", "").Error(), "email and password are required");
  // A number where a string is expected fails decoding and gives a generic 400.
  Reply bad = Do("POST", "/api/login", "{\"Email\": 5}");
  EXPECT_EQ(bad.status, 400);
  EXPECT_EQ(bad.Error(), "bad request");
  // None of the refused attempts left a session row behind.
  EXPECT_TRUE(Rows("SELECT xid FROM zavro_sessions").empty());
}

TEST_F(AuthTest, SignInAndRefreshShareTheBudget) {
  AddUser("ada@example.com", "member", "correct horse");
  // Each address gets ten attempts per window; successful sign-ins count against it too, so the
  // eleventh is refused with 429.
  for (int i = 1; i <= 10; i++) ASSERT_EQ(Login("ada@example.com", "correct horse").status, 200) << i;
  Reply refused = Login("ada@example.com", "correct horse");
  EXPECT_EQ(refused.status, 429);
  EXPECT_EQ(refused.body, R"({"error":"too many attempts — wait a minute"})");
  EXPECT_EQ(Login("ada@example.com", "correct horse", "192.0.2.2:1").status, 200);  // another address

  // One sign-in and nine refreshes spend another address's ten attempts.
  Reply r = Login("ada@example.com", "correct horse", "192.0.2.3:1");
  std::string cookie = r.CookieValue();
  for (int i = 1; i <= 9; i++) {
    Reply next = RefreshFrom(cookie, "192.0.2.3:2");
    ASSERT_EQ(next.status, 200) << i << next.body;
    cookie = next.CookieValue();
  }
  EXPECT_EQ(RefreshFrom(cookie, "192.0.2.3:2").Error(), "too many refresh attempts — wait a minute");
  EXPECT_EQ(Login("ada@example.com", "correct horse", "192.0.2.3:1").status, 429);

  // The window reopens 60 seconds after it opened.
  auto later = std::chrono::system_clock::now() + std::chrono::seconds(61);
  // Moving the server clock 61 seconds past the window start lets both sign-in and refresh through
  // again; the refused refresh did not rotate, so the old cookie still works.
  srv_.Now = [later] { return later; };
  EXPECT_EQ(Login("ada@example.com", "correct horse").status, 200);
  EXPECT_EQ(RefreshFrom(cookie, "192.0.2.3:2").status, 200);
}

TEST_F(AuthTest, RefreshRotatesAndReplayEndsTheFamily) {
  AddUser("ada@example.com", "member", "correct horse");
  Reply login = Login("ada@example.com", "correct horse");
  std::string first = login.CookieValue();

  Reply next = Refresh(first);
  ASSERT_EQ(next.status, 200) << next.body;
  EXPECT_EQ(next.Member("email").text(), "ada@example.com");
  EXPECT_TRUE(checkToken(next.Member("token").text(), std::chrono::system_clock::now()).ok());
  std::string second = next.CookieValue();
  EXPECT_NE(second, first);
  // Rotation keeps the family's end, so the successor cookie carries the same Expires as the one
  // set at sign-in.
  EXPECT_EQ(Expires(next), Expires(login));  // the family's end does not move

  ::testing::internal::CaptureStderr();
  // Presenting an already used token counts as a replay: it revokes the whole family, clears the
  // cookie and logs the client IP.
  Reply replay = Refresh(first);
  std::string log = ::testing::internal::GetCapturedStderr();
  EXPECT_EQ(replay.status, 401);
  EXPECT_EQ(replay.Error(), "session ended");
  EXPECT_EQ(replay.Cookies(), std::vector<std::string>{clearedRefreshCookie(true)});
  EXPECT_NE(log.find("panel: refresh token replayed — family revoked (ip 192.0.2.1)"), std::string::npos) << log;

  // The successor issued before the replay is revoked along with its family.
  EXPECT_EQ(Refresh(second).Error(), "session ended");
  // Ordered by issue time: the first token is used and revoked, its successor revoked but never
  // used.
  EXPECT_EQ(Rows("SELECT used, revoked FROM zavro_sessions ORDER BY issued"),
            (std::vector<std::string>{"1|1", "0|1"}));
}

TEST_F(AuthTest, RefreshRefusals) {
  std::string member = AddUser("ada@example.com", "member", "correct horse");
  // With no cookie at all the answer is "no session" and no clearing cookie is sent, unlike an
  // unknown token.
  Reply none = Do("POST", "/api/auth/refresh");
  EXPECT_EQ(none.Error(), "no session");
  EXPECT_TRUE(none.Cookies().empty());
  Reply unknown = Refresh("nonsense");
  EXPECT_EQ(unknown.Error(), "session ended");
  EXPECT_EQ(unknown.Cookies(), std::vector<std::string>{clearedRefreshCookie(true)});

  // A role change applies at the next refresh.
  std::string cookie = Login("ada@example.com", "correct horse").CookieValue();
  // Refresh reads the role from the store each time, so the promotion shows up without signing in
  // again.
  ASSERT_TRUE(store_->UpdateUser(ctx_, member, "", "admin").ok());
  Reply promoted = Refresh(cookie);
  EXPECT_EQ(promoted.Member("role").text(), "admin");
  cookie = promoted.CookieValue();

  ASSERT_TRUE(store_->SetUserDisabled(ctx_, member, true).ok());
  Reply disabled = Refresh(cookie);
  // A disabled user's valid token is refused with a different message from an unknown token, and
  // the cookie is cleared.
  EXPECT_EQ(disabled.status, 401);
  EXPECT_EQ(disabled.Error(), "login is no longer valid");
  EXPECT_EQ(disabled.Cookies(), std::vector<std::string>{clearedRefreshCookie(true)});

  ASSERT_TRUE(store_->SetUserDisabled(ctx_, member, false).ok());
  cookie = Login("ada@example.com", "correct horse").CookieValue();
  ASSERT_TRUE(store_->DeleteUser(ctx_, member).ok());
  EXPECT_EQ(Refresh(cookie).Error(), "login is no longer valid");

  // A family past its 30 days behaves as unknown.
  AddUser("bob@example.com", "member", "correct horse");
  cookie = Login("bob@example.com", "correct horse").CookieValue();
  // An expires value of 1000 ms since the epoch puts the family long in the past, so its token is
  // answered exactly like an unknown one.
  Exec("UPDATE zavro_sessions SET expires = 1000 WHERE email = 'bob@example.com'");
  Reply expired = Refresh(cookie);
  EXPECT_EQ(expired.Error(), "session ended");
  EXPECT_EQ(expired.Cookies(), std::vector<std::string>{clearedRefreshCookie(true)});
}

TEST_F(AuthTest, LogoutRevokesThePresentedSession) {
  Reply bare = Do("POST", "/api/auth/logout");
  // Logout without a cookie still succeeds and sends the clearing cookie.
  EXPECT_EQ(bare.body, "{\"ok\":true}\n");
  EXPECT_EQ(bare.Cookies(), std::vector<std::string>{clearedRefreshCookie(true)});

  AddUser("ada@example.com", "member", "correct horse");
  std::string cookie = Login("ada@example.com", "correct horse").CookieValue();
  // The refresh cookie is picked out from among other cookies; logout revokes its family without
  // marking the token used.
  Reply out = Do("POST", "/api/auth/logout", "", {{"Cookie", "theme=dark; zavro_refresh=" + cookie}});
  EXPECT_EQ(out.body, "{\"ok\":true}\n");
  EXPECT_EQ(Rows("SELECT used, revoked FROM zavro_sessions"), std::vector<std::string>{"0|1"});
  EXPECT_EQ(Refresh(cookie).Error(), "session ended");
}

TEST_F(AuthTest, InsecureCookiesDropOnlySecure) {
  srv_.InsecureCookies = true;
  AddUser("ada@example.com", "member", "correct horse");
  Reply r = Login("ada@example.com", "correct horse");
  ASSERT_EQ(r.status, 200);
  // Only the Secure attribute is dropped; HttpOnly and SameSite=Strict stay, on both the sign-in
  // and the clearing cookie.
  EXPECT_TRUE(r.Cookies()[0].ends_with(" GMT; HttpOnly; SameSite=Strict")) << r.Cookies()[0];
  EXPECT_EQ(Do("POST", "/api/auth/logout").Cookies(), std::vector<std::string>{clearedRefreshCookie(false)});
}

TEST_F(AuthTest, SimultaneousRefreshesWriteOneSuccessor) {
  AddUser("ada@example.com", "member", "correct horse");
  std::string cookie = Login("ada@example.com", "correct horse").CookieValue();
  std::atomic<int> ok{0};
  std::vector<std::thread> threads;
  for (int i = 0; i < 4; i++) {
    threads.emplace_back([&, i] {
      // Each thread uses its own address so the rate limit cannot be what refuses the others.
      if (RefreshFrom(cookie, "192.0.2." + std::to_string(10 + i) + ":1").status == 200) ok++;
    });
  }
  for (auto& t : threads) t.join();
  EXPECT_EQ(ok.load(), 1);
  // The first exchange wrote the only successor; the others were replays
  // and ended the family, successor included.
  EXPECT_EQ(Rows("SELECT revoked FROM zavro_sessions"), (std::vector<std::string>{"1", "1"}));
}

}  // namespace
}  // namespace zavro::panel
