// The HTML layout of every mail: a centred white card on a grey page, built
// from presentation tables with inline styles only, because mail clients drop
// style sheets and ignore most modern CSS.

#include <exception>

#include "internal/base/error.h"
#include "internal/mail/escape.h"
#include "internal/mail/message.h"

namespace zavro::mail {
namespace {

// Written twice: once in the body's style, and once in the card table's font-family between
// kCardOpen and kCardTop.
constexpr std::string_view kFont =
    "-apple-system, BlinkMacSystemFont, 'Segoe UI', Roboto, Helvetica, Arial, sans-serif";

// Attribute values below are written in double quotes, so the font stack's
// single quotes need no escaping.
constexpr std::string_view kHead = R"(<!DOCTYPE html>
<html lang="en">
<head>
<meta charset="UTF-8">
<meta name="viewport" content="width=device-width, initial-scale=1">
<meta name="color-scheme" content="light">
<meta name="supported-color-schemes" content="light">
<title>)";

// Ends inside the card table's style attribute. renderHTML writes kFont next, and kCardTop closes
// the attribute.
constexpr std::string_view kCardOpen = R"(<table role="presentation" width="100%" cellpadding="0" cellspacing="0" border="0" style="background:#F5F5F5;">
<tr><td align="center" style="padding:32px 16px;">
<table role="presentation" width="600" cellpadding="0" cellspacing="0" border="0" style="width:600px;max-width:100%;background:#FFFFFF;border:1px solid #E5E5E5;border-radius:8px;font-family:)";

// Leaves the content cell open. renderHTML closes it with "</td></tr>" after the greeting and body
// paragraphs.
constexpr std::string_view kCardTop = R"(;">
<tr><td style="padding:28px 32px 0 32px;">
<table role="presentation" cellpadding="0" cellspacing="0" border="0"><tr>
<td style="background:#D92D20;color:#FFFFFF;font-weight:bold;font-size:16px;letter-spacing:0.04em;padding:6px 10px;">zav</td>
<td style="background:#111214;color:#FFFFFF;font-weight:bold;font-size:16px;letter-spacing:0.04em;padding:6px 10px;">ro</td>
</tr></table>
</td></tr>
<tr><td style="padding:20px 32px 0 32px;font-size:15px;line-height:1.55;color:#242424;">
)";

void AppendParagraph(std::string& out, std::string_view style, std::string_view text) {
  // The style is written without escaping, so callers pass only fixed style strings; the text is
  // always escaped.
  out += "<p style=\"";
  out += style;
  out += "\">";
  out += EscapeHTML(text);
  out += "</p>\n";
}

void AppendAction(std::string& out, std::string_view label, std::string_view url) {
  // Computed once and written into both links. When the scheme is refused, both links point at
  // kRefusedURL.
  const std::string href = EscapeURLAttr(url);
  out += R"(<tr><td style="padding:8px 32px 0 32px;">
<table role="presentation" cellpadding="0" cellspacing="0" border="0"><tr>
<td style="background:#D92D20;border-radius:6px;"><a href=")";
  out += href;
  out += R"(" style="display:inline-block;color:#FFFFFF;font-weight:600;font-size:15px;text-decoration:none;padding:12px 22px;">)";
  out += EscapeHTML(label);
  out += R"(</a></td>
</tr></table>
</td></tr>
<tr><td style="padding:16px 32px 0 32px;color:#616161;font-size:13px;line-height:1.5;">
<p style="margin:0 0 4px 0;">If the button does not work, paste this into your browser:</p>
<p style="margin:0;word-break:break-all;"><a href=")";
  out += href;
  out += R"(" style="color:#D92D20;">)";
  // The visible link text is the URL as given, escaped only as text, not the normalised href.
  out += EscapeHTML(url);
  out += "</a></p>\n</td></tr>\n";
}

}  // namespace

std::string renderHTML(std::string_view subject, const Content& content) {
  std::string out;
  out += kHead;
  out += EscapeHTML(subject);
  out += "</title>\n</head>\n<body style=\"margin:0;padding:0;background:#F5F5F5;font-family:";
  out += kFont;
  out += ";\">\n";
  // The preheader goes into a div that is hidden by every style property listed, so it takes no
  // space in the rendered card.
  out += R"(<div style="display:none;max-height:0;height:0;overflow:hidden;opacity:0;mso-hide:all;">)";
  out += EscapeHTML(content.Preheader);
  out += "</div>\n";
  // Some clients do not carry the body's font into tables, so the card
  // repeats it.
  out += kCardOpen;
  out += kFont;
  out += kCardTop;

  constexpr std::string_view kBodyParagraph = "margin:0 0 16px 0;";
  // An empty greeting writes no paragraph. Body paragraphs follow in order, each escaped as text.
  if (!content.Greeting.empty()) AppendParagraph(out, kBodyParagraph, content.Greeting);
  for (const std::string& p : content.Body) AppendParagraph(out, kBodyParagraph, p);
  out += "</td></tr>\n";

  // The button and its fallback link appear only when both the label and the URL are non-empty. If
  // either is missing, nothing is written for the action.
  if (!content.ActionLabel.empty() && !content.ActionURL.empty()) {
    AppendAction(out, content.ActionLabel, content.ActionURL);
  }

  // After-action paragraphs get a row of their own, with tighter spacing and a smaller font than
  // the body.
  if (!content.AfterAction.empty()) {
    out += "<tr><td style=\"padding:20px 32px 0 32px;\">\n";
    for (const std::string& p : content.AfterAction) {
      AppendParagraph(out, "margin:0 0 12px 0;font-size:14px;line-height:1.55;color:#242424;", p);
    }
    out += "</td></tr>\n";
  }

  out += R"(<tr><td style="padding:24px 32px 28px 32px;">
<div style="border-top:1px solid #E5E5E5;padding-top:16px;font-size:12px;color:#616161;">
)";
  if (!content.Footnote.empty()) AppendParagraph(out, "margin:0 0 8px 0;", content.Footnote);
  out += "<p style=\"margin:0;\">zavro \xC2\xB7 ";
  out += EscapeHTML(kProductURL);
  // Closes the footer cell, the card table, the outer cell and table, the body, and the document,
  // in that order.
  out += "</p>\n</div>\n</td></tr>\n</table>\n</td></tr>\n</table>\n</body>\n</html>\n";
  return out;
}

base::Result<Message> Render(std::string_view subject, const Content& content) {
  // Building strings can only fail by running out of memory; that is reported
  // rather than thrown across the package boundary.
  try {
    // The message keeps the subject as given; only the HTML title escapes it.
    return Message{std::string(subject), renderText(content), renderHTML(subject, content)};
  } catch (const std::exception& e) {
    // The exception's message becomes an inner error, wrapped with the prefix "mail: render".
    return base::Error::Wrap("mail: render", base::Error(e.what()));
  }
}

}  // namespace zavro::mail
