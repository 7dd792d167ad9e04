// The mail sent to administrators when an event opens a new issue.
//
// The console's alert (which decides whether and to whom to send) builds the
// message once with newIssueMessage and hands it to an SMTPSender per
// recipient:
//
//   base::Result<mail::Message> m =
//       mail::newIssueMessage(server.PanelURL, project.Name, issue.Title, issue.Level);
//   if (!m.ok()) return;
//   for (each enabled admin) {
//     base::Status st = sender.Send(ctx, user.Email, *m);
//     if (!st.ok()) base::Log("panel: alert mail to {}: {}", user.Email, st.error().message());
//   }
#pragma once

#include <string_view>

#include "internal/base/result.h"
#include "internal/mail/message.h"

namespace zavro::mail {

// Subject "New issue in <project>"; the issue's title as preheader and first
// paragraph, then "Project: <project> · level: <level>", and a button to
// "<panel_url>/projects/<project>/issues" (panel_url without a trailing "/";
// empty gives a relative link). Values are inserted as they are: the
// renditions escape them.
base::Result<Message> newIssueMessage(std::string_view panel_url, std::string_view project,
                                      std::string_view issue_title, std::string_view issue_level);

}  // namespace zavro::mail
