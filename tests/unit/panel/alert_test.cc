// The new-issue alert: who gets it and when, through a recording mailer.

#include <gtest/gtest.h>

#include <mutex>
#include <string>
#include <vector>

#include "internal/mail/message.h"
#include "tests/unit/panel/panel_env.h"

namespace zavro::panel {
namespace {

class RecordingMailer : public Mailer {
 public:
  base::Status Send(std::string_view to, const mail::Message& message) override {
    std::lock_guard<std::mutex> lock(mu);
    // The recipient is recorded before the failure check, so a failed address still shows up in
    // sent.
    sent.emplace_back(to);
    last = message;
    if (to == "fail@example.com") return base::Error("550 mailbox unavailable");
    return base::OkStatus();
  }
  std::mutex mu;
  std::vector<std::string> sent;
  mail::Message last;
};

class AlertTest : public testing::PanelTest {
 protected:
  // These fields are what the subject, link and summary line asserted at the end of the first test
  // are built from.
  void SetUp() override {
    PanelTest::SetUp();
    srv_.PanelURL = "https://z.example";
    project_.Name = "web app";
    issue_.Title = "TypeError: x is undefined";
    issue_.Level = "error";
  }
  // Adds a rule of the given kind for project_; the ASSERT returns only from this helper, so a
  // failed insert is reported but the test goes on.
  void Rule(const std::string& kind) {
    ctrl::Rule rule;
    rule.Project = project_.Name;
    rule.Kind = kind;
    ASSERT_TRUE(store_->CreateRule(ctx_, rule).ok());
  }
  ctrl::Project project_;
  ctrl::Issue issue_;
};

TEST_F(AlertTest, EnabledAdminsThenTheConfiguredAddress) {
  auto mailer = std::make_shared<RecordingMailer>();
  AddUser("fail@example.com", "admin", "password 1");
  AddUser("m1@example.com", "member", "password 2");
  AddUser("a2@example.com", "admin", "password 3");
  AddUser("off@example.com", "admin", "password 4", /*disabled=*/true);
  AddUser("m2@example.com", "member", "password 5");

  // Without a mailer nothing happens, rules or not.
  Rule("new_issue");
  // No mailer is set yet, so no mail can be recorded; the exact three-entry list checked below
  // confirms this call sent nothing.
  srv_.NewIssueAlert(project_, issue_);

  srv_.Mail = mailer;
  Rule("new_issue");  // two matching rules still give one mail each
  ::testing::internal::CaptureStderr();
  srv_.NewIssueAlert(project_, issue_);
  std::string log = ::testing::internal::GetCapturedStderr();
  // Recipients are the enabled admins in the order they were added, with members and the disabled
  // admin skipped, then the configured admin address last; two matching rules do not double
  // anything.
  EXPECT_EQ(mailer->sent, (std::vector<std::string>{"fail@example.com", "a2@example.com", "Root@Example.com"}));
  EXPECT_NE(log.find("panel: alert mail to fail@example.com: 550 mailbox unavailable"), std::string::npos) << log;

  EXPECT_EQ(mailer->last.Subject, "New issue in web app");
  EXPECT_NE(mailer->last.Text.find("https://z.example/projects/web app/issues"), std::string::npos)
      << mailer->last.Text;
  EXPECT_NE(mailer->last.Text.find("Project: web app · level: error"), std::string::npos) << mailer->last.Text;
}

TEST_F(AlertTest, OnlyNewIssueRulesCount) {
  auto mailer = std::make_shared<RecordingMailer>();
  srv_.Mail = mailer;
  AddUser("a@example.com", "admin", "password 1");
  srv_.NewIssueAlert(project_, issue_);  // no rule at all
  Rule("spike");
  // Kinds match exactly and by letter case, so neither "spike" nor "New_Issue" triggers a mail.
  Rule("New_Issue");
  srv_.NewIssueAlert(project_, issue_);
  EXPECT_TRUE(mailer->sent.empty());
  // A rule of another project with the same name prefix does not count.
  ctrl::Project other = project_;
  other.Name = "web";
  Rule("new_issue");
  srv_.NewIssueAlert(other, issue_);
  EXPECT_TRUE(mailer->sent.empty());
  // With no configured address only the admin users remain, and the "new_issue" rule added above
  // names project_, so exactly one mail goes out.
  srv_.AdminEmail = "";
  srv_.NewIssueAlert(project_, issue_);
  EXPECT_EQ(mailer->sent, std::vector<std::string>{"a@example.com"});
}

TEST(SMTPMailerTest, ReportsAnUnreachableServer) {
  // Nothing listens on port 1 of loopback, so the connection fails and Send reports it as a non-ok
  // status.
  SMTPMailer mailer("127.0.0.1:1", "zavro <noreply@example.com>", "", "");
  mail::Message m{"s", "t", ""};
  EXPECT_FALSE(mailer.Send("a@example.com", m).ok());
}

}  // namespace
}  // namespace zavro::panel
