#include "internal/pg/url.h"

#include <fmt/format.h>

namespace zavro::pg {
namespace {

bool Unreserved(unsigned char c) {
  return (c >= 'A' && c <= 'Z') || (c >= 'a' && c <= 'z') || (c >= '0' && c <= '9') || c == '-' ||
         c == '.' || c == '_' || c == '~';
}

int HexValue(char c) {
  if (c >= '0' && c <= '9') return c - '0';
  if (c >= 'a' && c <= 'f') return c - 'a' + 10;
  if (c >= 'A' && c <= 'F') return c - 'A' + 10;
  return -1;
}

base::Error BadURL(std::string_view why) {
  return base::Error(fmt::format("pg: invalid connection URL: {}", why), base::Code::kInvalidArgument);
}

// Splits "host:port", "[v6]:port", "host" or "[v6]".
base::Status SplitHostPort(std::string_view addr, ConnParams& out) {
  if (addr.empty()) return BadURL("missing host");
  std::string_view port;
  if (addr.front() == '[') {
    size_t close = addr.find(']');
    if (close == std::string_view::npos) return BadURL("unclosed [ in host");
    out.host = std::string(addr.substr(1, close - 1));
    std::string_view rest = addr.substr(close + 1);
    if (!rest.empty()) {
      if (rest.front() != ':') return BadURL("junk after ]");
      port = rest.substr(1);
    }
  } else {
    size_t colon = addr.rfind(':');
    if (colon == std::string_view::npos) {
      out.host = std::string(addr);
    } else {
      out.host = std::string(addr.substr(0, colon));
      port = addr.substr(colon + 1);
    }
  }
  if (out.host.empty()) return BadURL("missing host");
  if (!port.empty()) {
    for (char c : port) {
      if (c < '0' || c > '9') return BadURL("port is not a number");
    }
    out.port = std::string(port);
  }
  return base::OkStatus();
}

}  // namespace

std::string EscapeURLComponent(std::string_view s) {
  static constexpr char kHex[] = "0123456789ABCDEF";
  std::string out;
  out.reserve(s.size());
  for (unsigned char c : s) {
    if (Unreserved(c)) {
      out.push_back(static_cast<char>(c));
    } else {
      out.push_back('%');
      out.push_back(kHex[c >> 4]);
      out.push_back(kHex[c & 15]);
    }
  }
  return out;
}

base::Result<std::string> UnescapeURLComponent(std::string_view s) {
  std::string out;
  out.reserve(s.size());
  for (size_t i = 0; i < s.size(); ++i) {
    if (s[i] != '%') {
      out.push_back(s[i]);
      continue;
    }
    if (i + 2 >= s.size()) return BadURL("truncated escape");
    int hi = HexValue(s[i + 1]), lo = HexValue(s[i + 2]);
    if (hi < 0 || lo < 0) return BadURL("bad escape");
    out.push_back(static_cast<char>(hi * 16 + lo));
    i += 2;
  }
  return out;
}

base::Result<ConnParams> ParseURL(std::string_view url) {
  std::string_view rest;
  for (std::string_view scheme : {"postgres://", "postgresql://"}) {
    if (url.substr(0, scheme.size()) == scheme) rest = url.substr(scheme.size());
  }
  if (rest.data() == nullptr) return BadURL("scheme must be postgres://");

  std::string_view query;
  if (size_t q = rest.find('?'); q != std::string_view::npos) {
    query = rest.substr(q + 1);
    rest = rest.substr(0, q);
  }
  std::string_view path;
  if (size_t slash = rest.find('/'); slash != std::string_view::npos) {
    path = rest.substr(slash + 1);
    rest = rest.substr(0, slash);
  }

  ConnParams p;
  // The password may itself hold an escaped '@', so the last '@' ends it.
  if (size_t at = rest.rfind('@'); at != std::string_view::npos) {
    std::string_view userinfo = rest.substr(0, at);
    rest = rest.substr(at + 1);
    std::string_view user = userinfo, pass;
    if (size_t colon = userinfo.find(':'); colon != std::string_view::npos) {
      user = userinfo.substr(0, colon);
      pass = userinfo.substr(colon + 1);
    }
    auto u = UnescapeURLComponent(user);
    if (!u.ok()) return u.error();
    auto pw = UnescapeURLComponent(pass);
    if (!pw.ok()) return pw.error();
    p.user = std::move(*u);
    p.password = std::move(*pw);
  }
  ZAVRO_RETURN_IF_ERROR(SplitHostPort(rest, p));
  auto db = UnescapeURLComponent(path);
  if (!db.ok()) return db.error();
  p.database = std::move(*db);

  while (!query.empty()) {
    std::string_view item = query.substr(0, query.find('&'));
    query = item.size() < query.size() ? query.substr(item.size() + 1) : std::string_view();
    if (item.empty()) continue;
    size_t eq = item.find('=');
    std::string_view key = item.substr(0, eq);
    auto value = UnescapeURLComponent(eq == std::string_view::npos ? "" : item.substr(eq + 1));
    if (!value.ok()) return value.error();
    if (key == "sslmode") {
      if (*value != "require" && *value != "disable") {
        return BadURL(fmt::format("sslmode {} (want require or disable)", *value));
      }
      p.sslmode = std::move(*value);
    } else if (key == "default_query_exec_mode") {
      if (*value != "simple_protocol") {
        return BadURL(fmt::format("default_query_exec_mode {} (only simple_protocol)", *value));
      }
    } else {
      return BadURL(fmt::format("unknown parameter {}", key));
    }
  }
  return p;
}

}  // namespace zavro::pg
