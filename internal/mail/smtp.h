// SMTP delivery: one mail to one recipient per call, in a fresh session.
//
//   mail::SMTPSender sender{.Addr = "smtp.example.com:587", .From = "zavro <noreply@example.com>",
//                           .User = "noreply", .Pass = secret};
//   base::Status st = sender.Send(ctx, "ada@example.com", message);
//
// A session greets with EHLO "localhost" (HELO when EHLO is refused), switches
// to TLS with STARTTLS whenever the server offers it and then verifies the
// server's certificate for the host of Addr. With a User set, the server must
// offer AUTH and the credentials go out with the PLAIN mechanism, but only
// over TLS or to a server at localhost, 127.0.0.1 or ::1: to any other host a
// server without STARTTLS fails the send before the credentials are sent.
// Nothing is retried or queued; the error says what failed, including the
// server's last reply when it refused a command.
//
// Send blocks until the session ends or `ctx` is done; callers that must not
// hang on an unresponsive server pass a context with a deadline. A sender is
// only read by Send, so one value may serve many threads at once.
#pragma once

#include <string>
#include <string_view>

#include "internal/base/context.h"
#include "internal/base/result.h"
#include "internal/mail/message.h"

namespace zavro::mail {

struct SMTPSender {
  std::string Addr{};  // SMTP server, "host:port" ("[::1]:25" for IPv6)
  std::string From{};  // "a@b" or "Name <a@b>"; written as given in the From header
  std::string User{};  // empty: no authentication
  std::string Pass{};  // never logged nor part of an error
  // File of trusted CA certificates (PEM) for verifying the server under TLS;
  // empty means the system's bundle. Tests point it at their own certificate.
  std::string CAFile{};

  // Delivers `message` to `to`, with the envelope sender taken from From (see
  // EnvelopeAddress). Addresses containing CR or LF are refused before any
  // connection is made (code kInvalidArgument). A done context ends the session
  // at once and returns an error that Is() kCanceled or kDeadlineExceeded.
  base::Status Send(const base::Context& ctx, std::string_view to, const Message& message) const;
};

// The envelope address of a From text: the text from its first "<" with "<"
// and ">" trimmed from both ends ("Ada <a@b>" gives "a@b"); the text as it is
// when it has no "<".
std::string EnvelopeAddress(std::string_view from);

}  // namespace zavro::mail
