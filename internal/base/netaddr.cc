#include "internal/base/netaddr.h"

#include <arpa/inet.h>

#include <algorithm>
#include <cstring>

namespace zavro::base {
namespace {

Error AddrError(std::string_view addr, std::string_view why) {
  std::string message;
  if (!addr.empty()) message.append("address ").append(addr).append(": ");
  message.append(why);
  return Error(std::move(message), Code::kInvalidArgument);
}

}  // namespace

Result<HostPort> SplitHostPort(std::string_view hostport) {
  constexpr std::string_view kMissingPort = "missing port in address";
  constexpr std::string_view kTooManyColons = "too many colons in address";
  size_t last_colon = hostport.rfind(':');
  if (last_colon == std::string_view::npos) return AddrError(hostport, kMissingPort);

  HostPort out;
  size_t j = 0, k = 0;  // no '[' before j, no ']' before k
  if (hostport[0] == '[') {
    size_t end = hostport.find(']');
    if (end == std::string_view::npos) return AddrError(hostport, "missing ']' in address");
    if (end + 1 == hostport.size()) return AddrError(hostport, kMissingPort);
    if (end + 1 != last_colon) {
      return AddrError(hostport, hostport[end + 1] == ':' ? kTooManyColons : kMissingPort);
    }
    out.host = std::string(hostport.substr(1, end - 1));
    j = 1;
    k = end + 1;
  } else {
    out.host = std::string(hostport.substr(0, last_colon));
    if (out.host.find(':') != std::string::npos) return AddrError(hostport, kTooManyColons);
  }
  if (hostport.find('[', j) != std::string_view::npos) return AddrError(hostport, "unexpected '[' in address");
  if (hostport.find(']', k) != std::string_view::npos) return AddrError(hostport, "unexpected ']' in address");
  out.port = std::string(hostport.substr(last_colon + 1));
  return out;
}

std::string JoinHostPort(std::string_view host, std::string_view port) {
  std::string out;
  if (host.find(':') != std::string_view::npos) {
    out.append("[").append(host).append("]");
  } else {
    out.append(host);
  }
  out.append(":").append(port);
  return out;
}

bool IpAddress::IsLoopback() const {
  if (v4) return bytes[0] == 127;
  static constexpr uint8_t kMapped[12] = {0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0xff, 0xff};
  if (std::memcmp(bytes.data(), kMapped, 12) == 0) return bytes[12] == 127;
  for (int i = 0; i < 15; i++) {
    if (bytes[i] != 0) return false;
  }
  return bytes[15] == 1;
}

bool IpAddress::IsUnspecified() const {
  size_t n = v4 ? 4 : 16;
  return std::all_of(bytes.begin(), bytes.begin() + n, [](uint8_t b) { return b == 0; });
}

std::string IpAddress::ToString() const {
  char buf[INET6_ADDRSTRLEN] = {};
  inet_ntop(v4 ? AF_INET : AF_INET6, bytes.data(), buf, sizeof buf);
  return buf;
}

std::optional<IpAddress> ParseIp(std::string_view text) {
  if (text.empty() || text.find('\0') != std::string_view::npos) return std::nullopt;
  std::string s(text);
  IpAddress ip;
  if (inet_pton(AF_INET, s.c_str(), ip.bytes.data()) == 1) {
    ip.v4 = true;
    return ip;
  }
  if (inet_pton(AF_INET6, s.c_str(), ip.bytes.data()) == 1) return ip;
  return std::nullopt;
}

}  // namespace zavro::base
