#include "internal/mail/message.h"

namespace zavro::mail {

std::string renderText(const Content& content) {
  std::string out;
  auto paragraph = [&out](std::string_view p) {
    out += p;
    out += "\n\n";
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
