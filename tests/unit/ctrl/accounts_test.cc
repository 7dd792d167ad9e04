// Users, passwords, refresh sessions and alert rules against a real engine.
#include <gtest/gtest.h>

#include "internal/ctrl/lit.h"
#include "internal/ctrl/token.h"
#include "tests/unit/ctrl/engine_env.h"

namespace zavro::ctrl {
namespace {

using AccountsTest = testing::EngineTest;
using std::chrono::milliseconds;

TEST_F(AccountsTest, UsersAndPasswords) {
  ASSERT_TRUE(store_->CreateUser(ctx_, "ann@example.com", "Ann O'Neil", "admin").ok());
  // A second account for the same e-mail fails with a message that names it.
  auto again = store_->CreateUser(ctx_, "ann@example.com", "", "member");
  ASSERT_FALSE(again.ok());
  EXPECT_EQ(again.error().message(), "ctrl: user ann@example.com exists");

  auto ann = store_->UserByEmail(ctx_, "ann@example.com");
  ASSERT_TRUE(ann.ok());
  EXPECT_EQ(ann->Name, "Ann O'Neil");
  EXPECT_EQ(ann->Role, "admin");
  EXPECT_FALSE(ann->Disabled);
  auto missing = store_->UserByEmail(ctx_, "Ann@example.com");  // exact match
  ASSERT_FALSE(missing.ok());
  EXPECT_EQ(missing.error().message(), "ctrl: not found");
  EXPECT_TRUE(missing.error().Is(base::Code::kNotFound));

  ASSERT_TRUE(store_->UpdateUser(ctx_, ann->XID, "Ann", "member").ok());
  // The flag is set with raw SQL, so the stored value is one the store never writes itself.
  Exec("UPDATE zavro_users SET disabled = 2 WHERE xid = " + Lit(ann->XID));
  auto changed = store_->UserByXID(ctx_, ann->XID);
  ASSERT_TRUE(changed.ok());
  EXPECT_EQ(changed->Name, "Ann");
  EXPECT_EQ(changed->Role, "member");
  EXPECT_TRUE(changed->Disabled);  // any non-zero value
  ASSERT_TRUE(store_->SetUserDisabled(ctx_, ann->XID, false).ok());
  EXPECT_FALSE(store_->UserByXID(ctx_, ann->XID)->Disabled);

  // Password rows live under the lower-cased e-mail, one per address.
  Exec("INSERT INTO zavro_passwords (email, hash) VALUES ('ann@example.com', 'old1')");
  Exec("INSERT INTO zavro_passwords (email, hash) VALUES ('ann@example.com', 'old2')");
  // Setting a password under a differently cased address replaces both existing rows with one.
  // Lookup folds case the same way, and an unknown address gives nullopt.
  ASSERT_TRUE(store_->SetPassword(ctx_, "ANN@example.com", "$2a$10$new").ok());
  EXPECT_EQ(Rows("SELECT hash FROM zavro_passwords"), std::vector<std::string>{"$2a$10$new"});
  EXPECT_EQ(store_->PasswordHash(ctx_, "Ann@Example.com"), "$2a$10$new");
  EXPECT_EQ(store_->PasswordHash(ctx_, "bob@example.com"), std::nullopt);

  ASSERT_TRUE(store_->DeleteUser(ctx_, ann->XID).ok());
  // Deleting an unknown id is not an error.
  EXPECT_TRUE(store_->DeleteUser(ctx_, "no-such-id").ok());
  auto users = store_->Users(ctx_);
  ASSERT_TRUE(users.ok());
  EXPECT_TRUE(users->empty());
}

TEST_F(AccountsTest, RefreshRotationAndReplay) {
  auto issued = store_->CreateRefresh(ctx_, "ann@example.com", std::chrono::hours(24 * 30));
  ASSERT_TRUE(issued.ok()) << issued.error().message();
  EXPECT_EQ(issued->Token.size(), 43u);
  // Only the token's hash is stored.
  EXPECT_EQ(Rows("SELECT token_hash FROM zavro_sessions"),
            std::vector<std::string>{HashKey(issued->Token)});

  auto live = store_->RefreshByToken(ctx_, issued->Token);
  ASSERT_TRUE(live.ok());
  EXPECT_EQ(live->Family, issued->Family);
  EXPECT_EQ(live->Expires, issued->Expires);

  // Rotation returns a new token that keeps the original family and expiry.
  auto successor = store_->RotateRefresh(ctx_, *live);
  ASSERT_TRUE(successor.ok());
  auto next = store_->RefreshByToken(ctx_, *successor);
  ASSERT_TRUE(next.ok());
  EXPECT_EQ(next->Expires, issued->Expires);  // fixed at sign-in
  EXPECT_EQ(next->Family, issued->Family);

  RefreshSession replayed;
  // Presenting the already rotated token fails as a replay and fills the out-parameter with the
  // old session, whose family is then revoked.
  auto replay = store_->RefreshByToken(ctx_, issued->Token, &replayed);
  ASSERT_FALSE(replay.ok());
  EXPECT_TRUE(IsReplay(replay.error()));
  // IsReplay still sees the replay through a wrapping error.
  EXPECT_TRUE(IsReplay(base::Error::Wrap("panel", replay.error())));
  EXPECT_EQ(replayed.Family, issued->Family);
  ASSERT_TRUE(store_->RevokeFamily(ctx_, replayed.Family).ok());
  auto after = store_->RefreshByToken(ctx_, *successor);
  ASSERT_FALSE(after.ok());
  // After its family is revoked, the successor is simply not found rather than reported as a
  // replay.
  EXPECT_FALSE(IsReplay(after.error()));
  EXPECT_EQ(after.error().message(), "ctrl: not found");

  auto unknown = store_->RefreshByToken(ctx_, "never-issued");
  ASSERT_FALSE(unknown.ok());
  EXPECT_TRUE(unknown.error().Is(base::Code::kNotFound));
}

TEST_F(AccountsTest, ExpiredAndRevokedSessionsAreNotFound) {
  // A negative lifetime makes the session expired from the start.
  auto expired = store_->CreateRefresh(ctx_, "a@b.c", milliseconds(-1));
  ASSERT_TRUE(expired.ok());
  EXPECT_FALSE(store_->RefreshByToken(ctx_, expired->Token).ok());

  auto live = store_->CreateRefresh(ctx_, "a@b.c", std::chrono::hours(1));
  ASSERT_TRUE(live.ok());
  auto row = store_->RefreshByToken(ctx_, live->Token);
  ASSERT_TRUE(row.ok());
  ASSERT_TRUE(store_->RevokeRefresh(ctx_, row->XID).ok());
  auto revoked = store_->RefreshByToken(ctx_, live->Token);
  ASSERT_FALSE(revoked.ok());
  // A revoked session is reported as not found, not as a replay.
  EXPECT_FALSE(IsReplay(revoked.error()));
}

TEST_F(AccountsTest, Rules) {
  Rule quote;
  quote.Project = "o'brien";
  quote.Kind = "new_issue";
  // The quote in the project name has to survive both the insert and the filtered query.
  ASSERT_TRUE(store_->CreateRule(ctx_, quote).ok());
  Rule spike;
  spike.Project = "shop";
  spike.Kind = "spike";
  spike.Threshold = 5;
  spike.WindowMin = 10;
  spike.Filter = "level:error";
  ASSERT_TRUE(store_->CreateRule(ctx_, spike).ok());
  auto quoted = store_->Rules(ctx_, "o'brien");
  ASSERT_TRUE(quoted.ok());
  ASSERT_EQ(quoted->size(), 1u);
  EXPECT_EQ((*quoted)[0].Kind, "new_issue");
  // Created is filled in by the store, not by the caller.
  EXPECT_GT((*quoted)[0].Created, 0);

  // An empty project name lists rules of every project.
  auto all = store_->Rules(ctx_, "");
  ASSERT_TRUE(all.ok());
  EXPECT_EQ(all->size(), 2u);
  ASSERT_TRUE(store_->DeleteRule(ctx_, (*quoted)[0].XID).ok());
  // Deleting an unknown rule id is not an error.
  EXPECT_TRUE(store_->DeleteRule(ctx_, "no-such-id").ok());
  EXPECT_EQ(store_->Rules(ctx_, "o'brien")->size(), 0u);
  auto shop = store_->Rules(ctx_, "shop");
  ASSERT_EQ(shop->size(), 1u);
  EXPECT_EQ((*shop)[0].Threshold, 5);
  EXPECT_EQ((*shop)[0].WindowMin, 10);
  EXPECT_EQ((*shop)[0].Filter, "level:error");
}

}  // namespace
}  // namespace zavro::ctrl
