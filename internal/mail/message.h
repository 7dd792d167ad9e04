// Mail content and its two renditions.
//
// A caller (the new-issue alert, the wizard's test mail) fills a Content and
// calls Render, which produces the HTML rendition through the fixed layout and
// a plain-text rendition of the same content. Build (mime.h) then turns a
// Message into the text handed to an SMTP server.
//
//   mail::Content c;
//   c.Greeting = "A new issue was captured.";
//   c.Body = {title};
//   base::Result<mail::Message> m = mail::Render("New issue in web", c);
//
// Every inserted value is escaped for the place it lands in (see escape.h);
// callers pass plain text, never markup. Render is safe to call from many
// threads at once.
#pragma once

#include <string>
#include <string_view>
#include <vector>

#include "internal/base/result.h"

namespace zavro::mail {

// The product's web address, printed in the footer of both renditions.
inline constexpr std::string_view kProductURL = "https://zavro.dev";

// What a mail says. Empty fields are left out of both renditions.
struct Content {
  std::string Preheader;                 // inbox preview line; hidden, HTML only
  std::string Greeting;                  // opening paragraph
  std::vector<std::string> Body;         // main paragraphs, in order
  std::string ActionLabel;               // label of the call-to-action button
  std::string ActionURL;                 // target of the button
  std::vector<std::string> AfterAction;  // paragraphs after the button
  std::string Footnote;                  // small print above the footer
};

// A rendered mail.
struct Message {
  std::string Subject;
  std::string Text;  // plain-text rendition
  std::string HTML;  // HTML rendition; empty for a text-only mail
};

// Renders `content` under `subject`. The layout is fixed and checked when the
// program is built, so the result is an error ("mail: render: ...") only if
// rendering itself breaks.
base::Result<Message> Render(std::string_view subject, const Content& content);

// The plain-text rendition used by Render: greeting, body paragraphs, the
// action URL indented by two blanks, paragraphs after it and the Footnote, each
// followed by a blank line, then the "--" signature and the product line.
// Lines end with "\n". The label, the preheader and the subject are not shown.
std::string renderText(const Content& content);

// The HTML rendition used by Render.
std::string renderHTML(std::string_view subject, const Content& content);

}  // namespace zavro::mail
