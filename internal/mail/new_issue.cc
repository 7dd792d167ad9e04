/*
 * Fills a Content with the alert's fixed wording and the given values, then renders it; Render's
 * result, error included, is returned as it is.
 */
#include "internal/mail/new_issue.h"

#include <fmt/format.h>

namespace zavro::mail {

base::Result<Message> newIssueMessage(std::string_view panel_url, std::string_view project,
                                      std::string_view issue_title, std::string_view issue_level) {
  Content c;
  c.Preheader = std::string(issue_title);
  c.Greeting = "A new issue was captured.";
  c.Body = {std::string(issue_title),
            fmt::format("Project: {} \xC2\xB7 level: {}", project, issue_level)};
  c.ActionLabel = "Open in zavro";
  // The URL is joined with a plain "/", so panel_url must not end in "/".
  c.ActionURL = fmt::format("{}/projects/{}/issues", panel_url, project);
  c.Footnote = "You are receiving this because a new-issue alert is set on this project.";
  return Render(fmt::format("New issue in {}", project), c);
}

}  // namespace zavro::mail
