/*
 * Percent-decoding, query parsing, path escaping and path cleaning over string views. Values keeps
 * its pairs in one vector in insertion order, so lookups are linear scans and repeated names keep
 * their order. ParseQuery splits on "&" and decodes each name and value with QueryUnescape.
 * EscapePath and CleanPath work byte by byte and by path element.
 */
#include "internal/http/url.h"

#include <vector>

namespace zavro::http {

namespace {

int HexValue(char c) {
  if (c >= '0' && c <= '9') return c - '0';
  if (c >= 'a' && c <= 'f') return c - 'a' + 10;
  if (c >= 'A' && c <= 'F') return c - 'A' + 10;
  return -1;
}

std::optional<std::string> Unescape(std::string_view s, bool plus_is_space) {
  std::string out;
  out.reserve(s.size());
  for (size_t i = 0; i < s.size(); ++i) {
    char c = s[i];
    if (c == '%') {
      // An escape needs two characters after the "%": "%4" at the end of the input fails, and so
      // does "%4G" through HexValue.
      if (i + 2 >= s.size()) return std::nullopt;
      int hi = HexValue(s[i + 1]);
      int lo = HexValue(s[i + 2]);
      if (hi < 0 || lo < 0) return std::nullopt;
      // For example "%2F" gives 2*16+15 = 47, the byte "/".
      out.push_back(static_cast<char>(hi * 16 + lo));
      i += 2;
    } else if (c == '+' && plus_is_space) {
      out.push_back(' ');
    } else {
      out.push_back(c);
    }
  }
  return out;
}

}  // namespace

// An absent name and an empty value both give ""; only Has() tells them apart.
std::string Values::Get(std::string_view name) const {
  for (const auto& [k, v] : pairs_) {
    if (k == name) return v;
  }
  return "";
}

std::vector<std::string> Values::GetAll(std::string_view name) const {
  std::vector<std::string> out;
  for (const auto& [k, v] : pairs_) {
    if (k == name) out.push_back(v);
  }
  return out;
}

bool Values::Has(std::string_view name) const {
  for (const auto& [k, v] : pairs_) {
    if (k == name) return true;
  }
  return false;
}

void Values::Add(std::string_view name, std::string_view value) { pairs_.emplace_back(name, value); }

void Values::Set(std::string_view name, std::string_view value) {
  // Every earlier pair with this name is removed and the new one appended, so the name moves to
  // the end of pairs().
  std::erase_if(pairs_, [&](const auto& p) { return p.first == name; });
  Add(name, value);
}

std::optional<std::string> PathUnescape(std::string_view s) { return Unescape(s, false); }
std::optional<std::string> QueryUnescape(std::string_view s) { return Unescape(s, true); }

Values ParseQuery(std::string_view raw) {
  Values values;
  while (!raw.empty()) {
    size_t amp = raw.find('&');
    std::string_view part = raw.substr(0, amp);
    // A trailing "&" leaves raw empty and ends the loop; "a&&b" yields an empty part that is
    // skipped.
    raw = amp == std::string_view::npos ? std::string_view() : raw.substr(amp + 1);
    // The whole pair is dropped: in "a=1;b=2" neither a nor b is kept.
    if (part.find(';') != std::string_view::npos) continue;
    if (part.empty()) continue;
    size_t eq = part.find('=');
    std::string_view rk = part.substr(0, eq);
    std::string_view rv = eq == std::string_view::npos ? std::string_view() : part.substr(eq + 1);
    auto k = QueryUnescape(rk);
    auto v = QueryUnescape(rv);
    // A pair whose name or value fails to decode is dropped entirely.
    if (!k || !v) continue;
    values.Add(*k, *v);
  }
  return values;
}

std::string EscapePath(std::string_view path) {
  static const char kHex[] = "0123456789ABCDEF";
  std::string out;
  // Iterating as unsigned char keeps c >> 4 in 0..15 for bytes from 0x80 up: byte 0xE9 becomes
  // "%E9" and a space becomes "%20".
  for (unsigned char c : path) {
    bool keep = (c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z') || (c >= '0' && c <= '9') ||
                std::string_view("-._~/!$&'()*+,;=:@").find(static_cast<char>(c)) != std::string_view::npos;
    if (keep) {
      out.push_back(static_cast<char>(c));
    } else {
      out.push_back('%');
      out.push_back(kHex[c >> 4]);
      out.push_back(kHex[c & 15]);
    }
  }
  return out;
}

std::string CleanPath(std::string_view p) {
  if (p.empty()) return "/";
  std::vector<std::string_view> parts;
  size_t i = 0;
  // The "<=" allows one more pass for the text after the last slash. Tracing "/a/../b/": "" is
  // dropped, "a" is pushed, ".." pops it, "b" is pushed, and the final "" is dropped, which gives
  // "/b".
  while (i <= p.size()) {
    size_t slash = p.find('/', i);
    if (slash == std::string_view::npos) slash = p.size();
    std::string_view el = p.substr(i, slash - i);
    if (el.empty() || el == ".") {
      // dropped
    } else if (el == "..") {
      // At the root ".." has nothing to remove, so "/../x" cleans to "/x".
      if (!parts.empty()) parts.pop_back();
    } else {
      parts.push_back(el);
    }
    // After the last element slash is p.size(), so i moves past the end and the loop stops.
    i = slash + 1;
  }
  std::string out = "/";
  for (size_t k = 0; k < parts.size(); ++k) {
    if (k) out += '/';
    out += parts[k];
  }
  // Go keeps a trailing slash only when the original ends in "/" and the
  // cleaned path is not the root.
  if (p.back() == '/' && out != "/") out += '/';
  return out;
}

}  // namespace zavro::http
