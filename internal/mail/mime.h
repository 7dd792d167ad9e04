// The MIME text of a mail, as handed to an SMTP server.
//
// Build writes the headers (From, To, Subject, Date, MIME-Version and the two
// headers that keep auto-responders quiet) and then either a
// multipart/alternative body with the text part before the HTML part, or a
// single text part when there is no HTML. Parts are base64 in 76-character
// lines; every line ends with CR LF.
//
// `from` and `to` are written as given: callers must have refused CR and LF in
// them (SMTPSender::Send does). The subject is safe as it is: anything but
// printable ASCII and tabs is written as RFC 2047 encoded words.
#pragma once

#include <ctime>
#include <string>
#include <string_view>

namespace zavro::mail {

// Boundary between the parts of a multipart mail. Base64 lines can never
// contain "--", so the fixed text cannot clash with the parts.
inline constexpr std::string_view kBoundary = "zavro-alt-1";

// The complete mail dated now; text and html come from a Message.
std::string Build(std::string_view from, std::string_view to, std::string_view subject,
                  std::string_view text, std::string_view html);

// As above, dated `when` (local time).
std::string Build(std::string_view from, std::string_view to, std::string_view subject,
                  std::string_view text, std::string_view html, std::time_t when);

// Standard padded base64 of `s`, cut into lines of 76 characters, each line
// (the last one too, even when empty) followed by CR LF.
std::string encodeBody(std::string_view s);

// The subject as written in the header: unchanged when it is only printable
// ASCII and tabs, otherwise RFC 2047 "Q" encoded words with the charset utf-8,
// each at most 75 characters, separated by one blank; a UTF-8 character is
// never split between two words.
std::string EncodeSubject(std::string_view subject);

// `when` as an RFC 5322 date in local time: "Mon, 02 Jan 2006 15:04:05 -0700".
std::string FormatDate(std::time_t when);

}  // namespace zavro::mail
