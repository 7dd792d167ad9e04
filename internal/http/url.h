// URL pieces a server needs: percent-decoding of paths and query strings,
// query parameters, and path cleaning. Semantics follow the Go standard
// library's net/url and path packages, which the clients of this server and
// its tests take as the reference.
#pragma once

#include <optional>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

namespace zavro::http {

// Query parameters (or form values): a name may carry several values.
class Values {
 public:
  // The first value of `name`, or "" when absent.
  std::string Get(std::string_view name) const;
  std::vector<std::string> GetAll(std::string_view name) const;
  bool Has(std::string_view name) const;
  void Add(std::string_view name, std::string_view value);
  void Set(std::string_view name, std::string_view value);

  const std::vector<std::pair<std::string, std::string>>& pairs() const { return pairs_; }

 private:
  std::vector<std::pair<std::string, std::string>> pairs_;
};

// Decodes %XX escapes of a path; "+" stays "+". nullopt on a malformed escape.
std::optional<std::string> PathUnescape(std::string_view s);
// Decodes a query component: %XX escapes and "+" as a blank. nullopt on a
// malformed escape.
std::optional<std::string> QueryUnescape(std::string_view s);

// Parses "a=1&b=2&a=3" as Go's url.ParseQuery: pairs with a malformed
// escape or a ";" are skipped, as are empty pairs; "a" alone yields a with
// the empty value, "=v" the empty name with v.
Values ParseQuery(std::string_view raw_query);

// Escapes a decoded path for a Location header or a link: keeps unreserved
// characters, "/" and the sub-delimiters a path may carry, escapes the rest.
std::string EscapePath(std::string_view path);

// The shortest path equivalent to `p` by purely lexical processing: repeated
// slashes collapse, "." elements go, ".." elements remove the element before
// them and cannot climb above the root. The result starts with "/", and keeps
// a trailing slash when `p` had one (the rule of Go's ServeMux).
std::string CleanPath(std::string_view p);

}  // namespace zavro::http
