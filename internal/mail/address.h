// The one parser for a single mail address (RFC 5322 "mailbox").
//
// Every place that checks one address typed by a person (the password reset
// command, the setup wizard, console users) calls ParseAddress, so they all
// accept the same texts. Both forms are accepted, with the same leniency as
// Go's net/mail.ParseAddress:
//
//   ada@example.com
//   Ada Lovelace <ada@example.com>
//   "Lovelace, Ada" <ada@example.com>
//   <ada@example.com>
//
// Comments in parentheses and blanks around the parts are allowed. Refused:
// anything but exactly one mailbox (lists, groups, trailing text), a missing
// local part or domain, dots at either end of an atom or doubled, control
// characters (CR and LF included) outside quoted pairs, and invalid UTF-8.
// Encoded words in a display name are kept as written, not decoded.
#pragma once

#include <string>
#include <string_view>

#include "internal/base/result.h"

namespace zavro::mail {

struct Address {
  std::string Name;     // display name, unquoted; empty when not given
  std::string Email;    // bare address "local@domain"; a quoted local part keeps its quotes
};

// Parses `text` as exactly one address. The error (code kInvalidArgument)
// says what is wrong, e.g. "mail: no angle-addr".
base::Result<Address> ParseAddress(std::string_view text);

// True when `text` holds a control character (CR and LF included). Such an
// address is refused wherever one is stored, since in a mail header or an
// SMTP command it would start a line of its own.
bool HasControlChar(std::string_view text);

}  // namespace zavro::mail
