// The new-issue alert and the SMTP mailer it sends through.

#include "internal/panel/alert.h"

#include <chrono>

#include "internal/base/context.h"
#include "internal/base/log.h"
#include "internal/mail/new_issue.h"
#include "internal/mail/smtp.h"
#include "internal/panel/server.h"

namespace zavro::panel {
namespace {
// One SMTP session may take this long before it is abandoned.
constexpr std::chrono::seconds kSendTimeout{60};
}  // namespace

base::Status SMTPMailer::Send(std::string_view to, const mail::Message& message) {
  mail::SMTPSender sender{.Addr = Addr, .From = From, .User = User, .Pass = Pass};
  return sender.Send(base::Context().WithTimeout(kSendTimeout), to, message);
}

void Server::NewIssueAlert(const ctrl::Project& project, const ctrl::Issue& issue) {
  if (!Mail) return;
  base::Context ctx;
  base::Result<std::vector<ctrl::Rule>> rules = Ctrl->Rules(ctx, project.Name);
  if (!rules.ok()) {
    base::Log("panel: alert rules: {}", rules.error().message());
    return;
  }
  bool wanted = false;
  for (const ctrl::Rule& rule : *rules) wanted = wanted || rule.Kind == "new_issue";
  if (!wanted) return;
  base::Result<std::vector<ctrl::User>> users = Ctrl->Users(ctx);
  if (!users.ok()) return;
  base::Result<mail::Message> message = mail::newIssueMessage(PanelURL, project.Name, issue.Title, issue.Level);
  if (!message.ok()) return;

  auto send = [&](const std::string& to) {
    base::Status st = Mail->Send(to, *message);
    if (!st.ok()) base::Log("panel: alert mail to {}: {}", to, st.error().message());
  };
  for (const ctrl::User& user : *users) {
    if (user.Role == "admin" && !user.Disabled) send(user.Email);
  }
  // Also when that address has an admin row of its own: it then gets two.
  if (!AdminEmail.empty()) send(AdminEmail);
}

}  // namespace zavro::panel
