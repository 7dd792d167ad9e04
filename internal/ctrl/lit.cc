/*
 * Builds the literal in one pass, reserving room for the value and its two quotes; each doubled
 * quote or NUL replacement only adds bytes beyond that.
 */
#include "internal/ctrl/lit.h"

namespace zavro::ctrl {

std::string Lit(std::string_view v) {
  static constexpr std::string_view kReplacement = "\xEF\xBF\xBD";
  std::string out;
  out.reserve(v.size() + 2);
  out.push_back('\'');
  for (char c : v) {
    if (c == '\'') {
      out.append("''");
    } else if (c == '\0') {
      out.append(kReplacement);
    } else {
      out.push_back(c);
    }
  }
  out.push_back('\'');
  return out;
}

}  // namespace zavro::ctrl
