#include "internal/mail/message.h"

namespace zavro::mail {

std::string renderText(const Content& content) {
  std::string out;
  // A paragraph is its line and a blank line; an empty one leaves only the
  // blank line.
  auto paragraph = [&out](std::string_view p) {
    if (!p.empty()) {
      out += p;
      out += "\n";
    }
    out += "\n";
  };
  if (!content.Greeting.empty()) paragraph(content.Greeting);
  for (const std::string& p : content.Body) paragraph(p);
  if (!content.ActionURL.empty()) paragraph("  " + content.ActionURL);
  for (const std::string& p : content.AfterAction) paragraph(p);
  if (!content.Footnote.empty()) paragraph(content.Footnote);
  out += "--\nzavro \xC2\xB7 ";
  out += kProductURL;
  out += "\n";
  return out;
}

}  // namespace zavro::mail
