/*
 * Small string helpers for the handlers; requestCookie uses trimSpace on each Cookie pair and on
 * its name and value before comparing them.
 */
#include "internal/panel/text.h"

#include <cctype>

namespace zavro::panel {
namespace {
// The six characters that std::isspace accepts in the C locale, tested directly so the result does
// not depend on the current locale.
bool IsSpace(char c) { return c == ' ' || c == '\t' || c == '\n' || c == '\v' || c == '\f' || c == '\r'; }
}  // namespace

std::string lowerASCII(std::string_view s) {
  std::string out(s);
  for (char& c : out) c = static_cast<char>(std::tolower(static_cast<unsigned char>(c)));
  return out;
}

std::string_view trimSpace(std::string_view s) {
  while (!s.empty() && IsSpace(s.front())) s.remove_prefix(1);
  while (!s.empty() && IsSpace(s.back())) s.remove_suffix(1);
  return s;
}

std::string requestCookie(const http::Request& r, std::string_view name) {
  for (const std::string& header : r.headers().Values("Cookie")) {
    std::string_view rest = header;
    while (!rest.empty()) {
      size_t semi = rest.find(';');
      std::string_view pair = trimSpace(rest.substr(0, semi));
      // When there is no semicolon, this pair was the last one in the header.
      rest = semi == std::string_view::npos ? std::string_view() : rest.substr(semi + 1);
      size_t eq = pair.find('=');
      // Pairs without "=" are skipped, and names match case-sensitively after trimming, so " SID =
      // x" matches the name SID.
      if (eq == std::string_view::npos || trimSpace(pair.substr(0, eq)) != name) continue;
      std::string_view value = trimSpace(pair.substr(eq + 1));
      if (value.size() >= 2 && value.front() == '"' && value.back() == '"') {
        value = value.substr(1, value.size() - 2);
      }
      return std::string(value);
    }
  }
  return "";
}

}  // namespace zavro::panel
