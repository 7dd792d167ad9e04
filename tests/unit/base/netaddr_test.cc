/*
 * Tests splitting and joining host:port strings and parsing IP addresses against tables of inputs.
 * SplitHostPort returns a HostPort or an error whose message quotes the address. ParseIp returns
 * an empty optional for anything but a bare dotted-quad or IPv6 literal. A parsed address reports
 * its family, loopback and unspecified status, and its canonical text.
 */
#include <gtest/gtest.h>

#include "internal/base/netaddr.h"

namespace zavro::base {
namespace {

TEST(SplitHostPort, Cases) {
  struct Case {
    std::string in, host, port, error;
  } cases[] = {
      {"127.0.0.1:9070", "127.0.0.1", "9070", ""},
      {":9071", "", "9071", ""},
      {"[::1]:80", "::1", "80", ""},
      {"[fe80::1%eth0]:80", "fe80::1%eth0", "80", ""},
      {"localhost:", "localhost", "", ""},
      {"host:http", "host", "http", ""},
      {"[]:1", "", "1", ""},
      {"localhost", "", "", "address localhost: missing port in address"},
      {"", "", "", "missing port in address"},
      {"::1:80", "", "", "address ::1:80: too many colons in address"},
      {"[::1]", "", "", "address [::1]: missing port in address"},
      {"[::1]80", "", "", "address [::1]80: missing port in address"},
      {"[::1]:80:90", "", "", "address [::1]:80:90: too many colons in address"},
      {"[::1:80", "", "", "address [::1:80: missing ']' in address"},
      {"a[b:80", "", "", "address a[b:80: unexpected '[' in address"},
      {"ab]:80", "", "", "address ab]:80: unexpected ']' in address"},
  };
  // A host containing colons must be bracketed, brackets may be empty, and the closing bracket
  // must sit right before the last colon. A port may be empty or a service name. Only the empty
  // input's message lacks the address prefix.
  for (const Case& c : cases) {
    Result<HostPort> r = SplitHostPort(c.in);
    if (c.error.empty()) {
      ASSERT_TRUE(r.ok()) << c.in << ": " << r.error().message();
      EXPECT_EQ(r->host, c.host) << c.in;
      EXPECT_EQ(r->port, c.port) << c.in;
    } else {
      ASSERT_FALSE(r.ok()) << c.in;
      EXPECT_EQ(r.error().message(), c.error);
    }
  }
  // Brackets appear around the IPv6 host and not around the empty or IPv4 host.
  EXPECT_EQ(JoinHostPort("::1", "80"), "[::1]:80");
  EXPECT_EQ(JoinHostPort("", "80"), ":80");
  EXPECT_EQ(JoinHostPort("10.0.0.1", "80"), "10.0.0.1:80");
}

TEST(ParseIp, Cases) {
  struct Case {
    const char* in;
    bool ok, v4, loopback;
    const char* text;
  } cases[] = {
      {"127.0.0.1", true, true, true, "127.0.0.1"},
      {"127.255.0.9", true, true, true, "127.255.0.9"},
      {"10.1.2.3", true, true, false, "10.1.2.3"},
      {"0.0.0.0", true, true, false, "0.0.0.0"},
      {"::1", true, false, true, "::1"},
      {"::ffff:127.0.0.1", true, false, true, "::ffff:127.0.0.1"},
      {"2001:DB8::1", true, false, false, "2001:db8::1"},
      {"::", true, false, false, "::"},
      {"localhost", false, false, false, ""},
      {"01.2.3.4", false, false, false, ""},
      {"1.2.3", false, false, false, ""},
      {"256.1.1.1", false, false, false, ""},
      {"[::1]", false, false, false, ""},
      {"fe80::1%eth0", false, false, false, ""},
      {" 1.2.3.4", false, false, false, ""},
      {"", false, false, false, ""},
  };
  // Leading zeros, too few octets, octets over 255, brackets, zones and leading spaces are
  // refused. IPv6 text is printed lower-case and compressed, and the IPv4-mapped loopback counts
  // as loopback.
  for (const Case& c : cases) {
    std::optional<IpAddress> ip = ParseIp(c.in);
    ASSERT_EQ(ip.has_value(), c.ok) << c.in;
    if (!ip) continue;
    EXPECT_EQ(ip->v4, c.v4) << c.in;
    EXPECT_EQ(ip->IsLoopback(), c.loopback) << c.in;
    EXPECT_EQ(ip->ToString(), c.text);
  }
  EXPECT_TRUE(ParseIp("0.0.0.0")->IsUnspecified());
  EXPECT_TRUE(ParseIp("::")->IsUnspecified());
  EXPECT_FALSE(ParseIp("::1")->IsUnspecified());
}

}  // namespace
}  // namespace zavro::base
