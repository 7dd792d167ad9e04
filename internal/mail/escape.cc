#include "internal/mail/escape.h"

#include <cctype>

namespace zavro::mail {
namespace {

// The same rule as Go's html/template: the text before the first ':' is a
// scheme unless it contains a '/', in which case the URL is relative.
bool SafeScheme(std::string_view url) {
  size_t colon = url.find(':');
  if (colon == std::string_view::npos) return true;
  std::string_view scheme = url.substr(0, colon);
  if (scheme.find('/') != std::string_view::npos) return true;
  std::string lower;
  for (char c : scheme) lower += static_cast<char>(std::tolower(static_cast<unsigned char>(c)));
  return lower == "http" || lower == "https" || lower == "mailto";
}

// Bytes kept as they are in a normalised URL: RFC 3986 unreserved and
// reserved characters, and '%' so that existing escapes survive.
bool KeptInURL(unsigned char c) {
  if (std::isalnum(c)) return true;
  switch (c) {
    case '-': case '.': case '_': case '~':
    case '!': case '#': case '$': case '&': case '*': case '+': case ',':
    case '/': case ':': case ';': case '=': case '?': case '@': case '[': case ']':
    case '%':
      return true;
    default:
      return false;
  }
}

}  // namespace

std::string EscapeHTML(std::string_view s) {
  std::string out;
  out.reserve(s.size());
  for (char c : s) {
    switch (c) {
      case '&': out += "&amp;"; break;
      case '<': out += "&lt;"; break;
      case '>': out += "&gt;"; break;
      case '"': out += "&#34;"; break;
      case '\'': out += "&#39;"; break;
      case '\0': out += "\xEF\xBF\xBD"; break;
      default: out += c;
    }
  }
  return out;
}

std::string EscapeURLAttr(std::string_view url) {
  if (!SafeScheme(url)) return std::string(kRefusedURL);
  static constexpr char kHex[] = "0123456789ABCDEF";
  std::string normalised;
  normalised.reserve(url.size());
  for (char ch : url) {
    auto c = static_cast<unsigned char>(ch);
    if (KeptInURL(c)) {
      normalised += ch;
    } else {
      normalised += '%';
      normalised += kHex[c >> 4];
      normalised += kHex[c & 0xF];
    }
  }
  return EscapeHTML(normalised);
}

}  // namespace zavro::mail
