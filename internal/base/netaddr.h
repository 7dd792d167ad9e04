// Network addresses: "host:port" texts and IP addresses.
//
//   Result<HostPort> hp = SplitHostPort("[::1]:9070");   // {"::1", "9070"}
//   JoinHostPort("::1", "9070")                           // "[::1]:9070"
//   std::optional<IpAddress> ip = ParseIp("127.0.0.1");   // ip->IsLoopback()
//
// SplitHostPort follows the usual rules of Go's net.SplitHostPort, errors
// included: "address x: missing port in address", "address x: too many
// colons in address", "address x: missing ']' in address", "address x:
// unexpected '[' in address", "address x: unexpected ']' in address". Host
// and port may come out empty (":9070" is all interfaces); the port is not
// checked to be numeric.
#pragma once

#include <array>
#include <cstdint>
#include <optional>
#include <string>
#include <string_view>

#include "internal/base/result.h"

namespace zavro::base {

struct HostPort {
  std::string host;
  std::string port;
};

Result<HostPort> SplitHostPort(std::string_view hostport);

// "host:port", with the host in square brackets when it contains a colon.
std::string JoinHostPort(std::string_view host, std::string_view port);

struct IpAddress {
  std::array<uint8_t, 16> bytes{};  // IPv4 in the first four bytes
  bool v4 = false;

  // 127.0.0.0/8, ::1 and IPv4-mapped 127.x addresses.
  bool IsLoopback() const;
  // 0.0.0.0 or ::.
  bool IsUnspecified() const;
  // The canonical text ("127.0.0.1", "::1").
  std::string ToString() const;
};

// Dotted-decimal IPv4 (no leading zeros) or IPv6 text, without zone or
// brackets. nullopt for anything else, host names included.
std::optional<IpAddress> ParseIp(std::string_view text);

}  // namespace zavro::base
