// Connection settings of one engine, and the postgres:// URL that carries them.
//
//   postgres://user:pass@host:port/db?sslmode=disable&default_query_exec_mode=simple_protocol
//
// User, password and database are percent-encoded in the URL. Every statement
// this client sends uses the simple query protocol, so the only accepted value
// of default_query_exec_mode is "simple_protocol"; sslmode is "require" or
// "disable" (the node never negotiates).
#pragma once

#include <string>
#include <string_view>

#include "internal/base/result.h"

namespace zavro::pg {

struct ConnParams {
  std::string host;      // name or address; IPv6 without brackets
  std::string port = "5432";
  std::string user;
  std::string password;
  std::string database;
  std::string sslmode = "disable";
};

// Parses a postgres:// (or postgresql://) URL. Unknown query parameters and
// malformed escapes are refused.
base::Result<ConnParams> ParseURL(std::string_view url);

// Percent-encodes every byte outside the URL's unreserved set
// (A-Z a-z 0-9 - . _ ~), which makes the result safe both as user information
// and as a path segment.
std::string EscapeURLComponent(std::string_view s);

// Reverses EscapeURLComponent; fails on a truncated or non-hex escape.
base::Result<std::string> UnescapeURLComponent(std::string_view s);

}  // namespace zavro::pg
