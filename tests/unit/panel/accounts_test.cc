// Users, alert rules and retention through the console routes, against a
// real engine.

#include <gtest/gtest.h>

#include <string>
#include <vector>

#include "tests/unit/panel/panel_env.h"

namespace zavro::panel {
namespace {

using testing::Bearer;
using testing::Reply;

// Every byte outside [A-Za-z0-9] as %XX, for names in paths.
std::string PathEscape(std::string_view s) {
  static const char* hex = "0123456789ABCDEF";
  std::string out;
  // The unsigned char loop variable keeps std::isalnum's argument in range. Each other byte
  // becomes % followed by its high and low hex digits, so a space (0x20) gives %20 and an
  // apostrophe gives %27.
  for (unsigned char c : s) {
    if (std::isalnum(c)) {
      out += static_cast<char>(c);
    } else {
      out += '%';
      out += hex[c >> 4];
      out += hex[c & 15];
    }
  }
  return out;
}

class AccountsTest : public testing::PanelTest {
 protected:
  // The caller is the configured administrator, in another letter case.
  Reply AsAdmin(const std::string& method, const std::string& target, const std::string& body = "") {
    return Do(method, target, body, {Bearer("root@example.com", "admin")});
  }
  Reply AsMember(const std::string& method, const std::string& target) {
    // Member requests show which routes members may read and which ones refuse them with 403.
    return Do(method, target, "", {Bearer("m@example.com", "member")});
  }
  std::string UserRow(const std::string& xid) {
    // Rows joins a row's columns with |, as the expected strings show; a missing row gives "",
    // which tests use to confirm a delete.
    auto rows = Rows("SELECT email, name, role, disabled FROM zavro_users WHERE xid = '" + xid + "'");
    return rows.empty() ? "" : rows[0];
  }
};

TEST_F(AccountsTest, CreateAndList) {
  EXPECT_EQ(AsAdmin("GET", "/api/users").body, "[]\n");
  // Keys match in any letter case and emails are lowercased, so the second row collides with the
  // first. Role values are case-sensitive: "Admin" is stored as member and "admin" as admin.
  // "seven77" (7) fails the minimum, but "€€€" (3 characters, 9 bytes) passes, and a missing
  // password counts as too short.
  struct Case {
    std::string body;
    int status;
    std::string error;
  } cases[] = {
      {R"({"Email":"New.User@Example.com","Name":"N","Role":"Admin","Password":"long enough"})", 200, ""},
      {R"({"email":"NEW.user@example.com","password":"long enough"})", 400, "ctrl: user new.user@example.com exists"},
      {R"({"Email":"boss@example.com","Role":"admin","Password":"long enough"})", 200, ""},
      {R"({"Email":"short@example.com","Password":"seven77"})", 400, "the password must be at least 8 characters"},
      {R"({"Email":"euro@example.com","Password":"€€€"})", 200, ""},
      {R"({"Email":"","Password":"long enough"})", 400, "email required"},
      {R"({"Email":"nopass@example.com"})", 400, "the password must be at least 8 characters"},
  };
  for (const auto& c : cases) {
    Reply r = AsAdmin("POST", "/api/users", c.body);
    EXPECT_EQ(r.status, c.status) << c.body << " " << r.body;
    EXPECT_EQ(r.Error(), c.error) << c.body;
  }
  // Only the accepted users exist, in insertion order, with an absent name stored empty and
  // disabled as 0.
  EXPECT_EQ(Rows("SELECT email, name, role, disabled FROM zavro_users"),
            (std::vector<std::string>{"new.user@example.com|N|member|0", "boss@example.com||admin|0",
                                      "euro@example.com||member|0"}));
  Reply list = AsAdmin("GET", "/api/users");
  auto users = base::ParseJsonValue(list.body);
  ASSERT_TRUE(users.ok() && users->is_array());
  ASSERT_EQ(users->items().size(), 3u);
  EXPECT_EQ(users->items()[0].Find("email")->text(), "new.user@example.com");
  EXPECT_EQ(users->items()[0].Find("disabled")->bool_value(), false);
  // Login matches the email in any letter case.
  EXPECT_EQ(Login("New.User@example.com", "long enough").status, 200);
}

TEST_F(AccountsTest, PatchRulesAboutOneself) {
  // AddUser keeps the email exactly as given, which UserRow(self) later shows.
  std::string self = AddUser("Root@Example.com", "admin", "admin password");
  std::string other = AddUser("bob@example.com", "member", "bob password");
  const std::string selfPath = "/api/users/" + self, otherPath = "/api/users/" + other;
  // The self rules block only real changes: keeping one's own role or setting disabled to false
  // succeeds. A null field counts as absent, a wrong type is a bad request, an unknown id gets
  // 404, and the other user's name is trimmed.
  struct Case {
    std::string path, body;
    int status;
    std::string error;
  } cases[] = {
      {selfPath, R"({"disabled":true})", 400, "you cannot disable your own account"},
      {selfPath, R"({"role":"member"})", 400, "you cannot change your own role"},
      {selfPath, R"({"role":"owner"})", 400, "role must be admin or member"},
      {selfPath, R"({"role":"admin"})", 200, ""},
      {selfPath, R"({"disabled":false})", 200, ""},
      {selfPath, R"({"name":null})", 400, "nothing to change"},
      {selfPath, R"({})", 400, "nothing to change"},
      {selfPath, R"({"disabled":"yes"})", 400, "bad request"},
      {"/api/users/no-such-id", R"({"name":"x"})", 404, "no such user"},
      {otherPath, R"({"password":"new password"})", 200, ""},
      {otherPath, R"({"name":"  Bob B. ","password":"short"})", 400, "the password must be at least 8 characters"},
      {otherPath, R"({"disabled":true})", 200, ""},
  };
  for (const auto& c : cases) {
    Reply r = AsAdmin("PATCH", c.path, c.body);
    EXPECT_EQ(r.status, c.status) << c.path << " " << c.body << " " << r.body;
    EXPECT_EQ(r.Error(), c.error) << c.body;
  }
  EXPECT_EQ(UserRow(self), "Root@Example.com||admin|0");
  // The name changed before the short password was refused.
  EXPECT_EQ(UserRow(other), "bob@example.com|Bob B.|member|1");
  // bob is still disabled from the last case, so the store re-enables him before his new password
  // is tried.
  ASSERT_TRUE(store_->SetUserDisabled(ctx_, other, false).ok());
  EXPECT_EQ(Login("bob@example.com", "new password").status, 200);

  EXPECT_EQ(AsAdmin("DELETE", selfPath).Error(), "you cannot delete your own account");
  EXPECT_EQ(AsAdmin("DELETE", otherPath).body, "{\"ok\":true}\n");
  // Deleting an unknown id still answers ok.
  EXPECT_EQ(AsAdmin("DELETE", "/api/users/no-such-id").body, "{\"ok\":true}\n");
  EXPECT_EQ(UserRow(other), "");
  EXPECT_EQ(Login("bob@example.com", "new password").status, 401);
}

TEST_F(AccountsTest, Rules) {
  // Members may read rules. An empty body creates a new_issue rule with zero threshold and window
  // and an empty filter, as the first listed item shows.
  EXPECT_EQ(AsMember("GET", "/api/projects/web/rules").body, "[]\n");
  EXPECT_EQ(AsAdmin("POST", "/api/projects/web/rules", "{}").body, "{\"ok\":true}\n");
  // WINDOW_MIN shows that key case is ignored; the next request shows a fractional threshold is
  // refused.
  EXPECT_EQ(AsAdmin("POST", "/api/projects/web/rules",
                    R"({"Kind":"spike","threshold":5,"WINDOW_MIN":10,"filter":"level:error"})")
                .status,
            200);
  EXPECT_EQ(AsAdmin("POST", "/api/projects/web/rules", R"({"threshold":1.5})").Error(), "bad request");
  // The rule on another project must stay out of the web list, which is why two items are expected
  // here.
  EXPECT_EQ(AsAdmin("POST", "/api/projects/other/rules", "{}").status, 200);
  auto rules = base::ParseJsonValue(AsMember("GET", "/api/projects/web/rules").body);
  ASSERT_TRUE(rules.ok());
  ASSERT_EQ(rules->items().size(), 2u);
  const base::JsonValue& first = rules->items()[0];
  EXPECT_EQ(first.Find("project")->text(), "web");
  EXPECT_EQ(first.Find("kind")->text(), "new_issue");
  EXPECT_EQ(first.Find("threshold")->text(), "0");
  EXPECT_EQ(first.Find("window_min")->text(), "0");
  EXPECT_EQ(first.Find("filter")->text(), "");
  EXPECT_EQ(rules->items()[1].Find("kind")->text(), "spike");
  EXPECT_EQ(rules->items()[1].Find("window_min")->text(), "10");
  // Deleting the first rule leaves only the spike rule for web; an unknown id still answers ok.
  EXPECT_EQ(AsAdmin("DELETE", "/api/rules/" + first.Find("id")->text()).body, "{\"ok\":true}\n");
  EXPECT_EQ(AsAdmin("DELETE", "/api/rules/no-such-id").body, "{\"ok\":true}\n");
  EXPECT_EQ(Rows("SELECT kind FROM zavro_rules WHERE project = 'web'"), std::vector<std::string>{"spike"});
}

TEST_F(AccountsTest, RetentionBounds) {
  EXPECT_EQ(AsMember("GET", "/api/retention").body, "{\"days\":90}\n");
  // days must be a JSON integer from 1 to 3650 inclusive; a fraction, a string, an empty body or a
  // missing field all give the same error.
  const std::pair<std::string, int> cases[] = {
      {R"({"days":3650})", 200}, {R"({"days":1})", 200},    {R"({"days":0})", 400},   {R"({"days":3651})", 400},
      {R"({"days":-1})", 400},   {R"({"days":30.5})", 400}, {R"({"days":"30"})", 400}, {"", 400},
      {"{}", 400},
  };
  for (const auto& [body, status] : cases) {
    Reply r = AsAdmin("PUT", "/api/retention", body);
    EXPECT_EQ(r.status, status) << body << " " << r.body;
    if (status == 400) {
      EXPECT_EQ(r.Error(), "days must be between 1 and 3650") << body;
    } else {
      // The reply echoes the stored value, so the later GET reads the last accepted value, 1.
      EXPECT_EQ(r.body, "{\"days\":" + r.Member("days").text() + ",\"ok\":true}\n");
    }
  }
  EXPECT_EQ(AsMember("GET", "/api/retention").body, "{\"days\":1}\n");
  // Only admins may write retention; a member gets 403.
  EXPECT_EQ(AsMember("PUT", "/api/retention").status, 403);
}

TEST_F(AccountsTest, SqlSignificantTextIsStoredByteForByte) {
  // Quotes, backslashes, semicolons and comment markers must come back unchanged through create,
  // list and login.
  const std::string email = "o'brien;--\\x@example.com";
  const std::string name = "It's \\' a; -- name /* c */ \"q\" %_";
  Reply created = AsAdmin("POST", "/api/users",
                          *base::EncodeJson(std::map<std::string, std::string>{
                              {"Email", email}, {"Name", name}, {"Password", "p'; DROP TABLE x; --"}}));
  ASSERT_EQ(created.status, 200) << created.body;
  auto users = base::ParseJsonValue(AsAdmin("GET", "/api/users").body);
  ASSERT_TRUE(users.ok() && users->items().size() == 1u);
  EXPECT_EQ(users->items()[0].Find("email")->text(), email);
  EXPECT_EQ(users->items()[0].Find("name")->text(), name);
  EXPECT_EQ(Login(email, "p'; DROP TABLE x; --").status, 200);

  const std::string project = "it's; DROP TABLE zavro_rules; --";
  const std::string filter = "a'b\\c; /* x */ -- y";
  // PathEscape turns the project's quote, spaces and semicolon into %XX, keeping the whole name in
  // one path segment.
  std::string path = "/api/projects/" + PathEscape(project) + "/rules";
  EXPECT_EQ(AsAdmin("POST", path, *base::EncodeJson(std::map<std::string, std::string>{{"filter", filter}})).status,
            200);
  auto rules = base::ParseJsonValue(AsMember("GET", path).body);
  ASSERT_TRUE(rules.ok() && rules->items().size() == 1u);
  EXPECT_EQ(rules->items()[0].Find("project")->text(), project);
  EXPECT_EQ(rules->items()[0].Find("filter")->text(), filter);
}

}  // namespace
}  // namespace zavro::panel
