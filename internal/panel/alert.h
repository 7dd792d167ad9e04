// Outgoing mail of the console: the Mailer the new-issue alert sends
// through, and its SMTP implementation.
//
//   server->Mail = std::make_shared<panel::SMTPMailer>(panel::SMTPMailer{
//       .Addr = settings["smtp_addr"], .From = settings["smtp_from"],
//       .User = settings["smtp_user"], .Pass = settings["smtp_pass"]});
#pragma once

#include <string>
#include <string_view>

#include "internal/base/result.h"
#include "internal/mail/message.h"

namespace zavro::panel {

// Delivers one mail to one recipient. Implementations are called from
// several alert threads at once.
class Mailer {
 public:
  virtual ~Mailer() = default;
  virtual base::Status Send(std::string_view to, const mail::Message& message) = 0;
};

// Mailer over mail::SMTPSender: one fresh SMTP session per Send, bounded by
// kSendTimeout so that an unresponsive server cannot hold an alert thread
// forever.
class SMTPMailer : public Mailer {
 public:
  SMTPMailer() = default;
  SMTPMailer(std::string addr, std::string from, std::string user, std::string pass)
      : Addr(std::move(addr)), From(std::move(from)), User(std::move(user)), Pass(std::move(pass)) {}

  std::string Addr;  // "host:port"
  std::string From;  // "a@b" or "Name <a@b>"
  std::string User;  // empty: no authentication
  std::string Pass;  // never logged

  base::Status Send(std::string_view to, const mail::Message& message) override;
};

}  // namespace zavro::panel
