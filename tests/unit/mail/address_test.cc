/*
 * Table tests for ParseAddress, which turns one header-style address into a display name and an
 * email. The accepted rows cover bare, angle-bracket, quoted and commented forms, quoted local
 * parts, domain literals and UTF-8. Every refused row must fail with kInvalidArgument and a
 * message that starts with mail: .
 */
#include <gtest/gtest.h>

#include <string>

#include "internal/mail/address.h"

namespace zavro::mail {
namespace {

TEST(ParseAddress, Accepted) {
  struct Case {
    std::string text;
    std::string name;
    std::string email;
  };
  // Surrounding spaces are trimmed and escapes in a quoted name are removed. A comment after a
  // bare address becomes the name, while comments around a name with brackets are dropped.
  const Case cases[] = {
      {"ada@example.com", "", "ada@example.com"},
      {"  ada@example.com  ", "", "ada@example.com"},
      {"Ada Lovelace <ada@example.com>", "Ada Lovelace", "ada@example.com"},
      {"<ada@example.com>", "", "ada@example.com"},
      {"\"Lovelace, Ada\" <ada@example.com>", "Lovelace, Ada", "ada@example.com"},
      {"\"say \\\"hi\\\"\" <a@b.c>", "say \"hi\"", "a@b.c"},
      {"J. R. Smith <jr@x.test>", "J. R. Smith", "jr@x.test"},
      {"ada@example.com (Ada)", "Ada", "ada@example.com"},
      {"Ada (the first) <ada@example.com> (trailing)", "Ada", "ada@example.com"},
      {"first.last+tag@sub.example.com", "", "first.last+tag@sub.example.com"},
      {"\"john doe\"@example.com", "", "\"john doe\"@example.com"},
      {"admin@localhost", "", "admin@localhost"},
      {"user@[192.0.2.1]", "", "user@[192.0.2.1]"},
      {"J\xC3\xB6rg <j\xC3\xB6rg@b\xC3\xBC" "cher.de>", "J\xC3\xB6rg", "j\xC3\xB6rg@b\xC3\xBC" "cher.de"},
      {"< ada@example.com >", "", "ada@example.com"},
  };
  for (const Case& c : cases) {
    base::Result<Address> a = ParseAddress(c.text);
    // The streamed error() is evaluated only when the assertion fails, that is only when ok() is
    // false.
    ASSERT_TRUE(a.ok()) << c.text << ": " << a.error().message();
    EXPECT_EQ(a->Name, c.name) << c.text;
    EXPECT_EQ(a->Email, c.email) << c.text;
  }
}

TEST(ParseAddress, Refused) {
  // Refused forms include empty or partial addresses, leading, trailing or doubled dots, more than
  // one address, and unclosed brackets, quotes or comments. Also refused are spaces in the domain,
  // line breaks or control bytes anywhere, group syntax and invalid UTF-8.
  const std::string cases[] = {
      "",
      "   ",
      "ada",
      "ada@",
      "@example.com",
      "ada@@example.com",
      ".ada@example.com",
      "ada.@example.com",
      "a..b@example.com",
      "ada@example..com",
      "ada@example.com.",
      "ada@example.com, bob@example.com",
      "ada@example.com bob",
      "Ada <ada@example.com",
      "Ada ada@example.com",
      "<>",
      "\"\"@example.com",
      "\"unclosed@example.com",
      "ada@example.com (unclosed",
      "ada@exa mple.com",
      "ada@[1.2.3.4",
      "ada@example.com\r\nBcc: x@y.z",
      "ada\n@example.com",
      "Ada\r\n <ada@example.com>",
      "ada@exam\x01ple.com",
      "team: ada@example.com;",
      "ada@\xC3(bad utf-8).com",
  };
  for (const std::string& text : cases) {
    base::Result<Address> a = ParseAddress(text);
    EXPECT_FALSE(a.ok()) << "accepted: " << text;
    if (!a.ok()) {
      EXPECT_TRUE(a.error().Is(base::Code::kInvalidArgument)) << text;
      // rfind with position 0 checks only that the message starts with mail: .
      EXPECT_EQ(a.error().message().rfind("mail: ", 0), 0u) << a.error().message();
    }
  }
}

}  // namespace
}  // namespace zavro::mail
