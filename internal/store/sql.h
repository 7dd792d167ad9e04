// Statement text assembly for the store: the statements are written as
// format texts where %s takes a quoted literal and %d a decimal integer.
#pragma once

#include <cstdint>
#include <initializer_list>
#include <string>
#include <string_view>

namespace zavro::store {

// One value for a placeholder: a text, written as a quoted literal, or a
// number, written in decimal. A text is only viewed: sqlf must run within the
// full expression that made the argument (as a call sqlf(fmt, {...}) does).
struct SqlArg {
  SqlArg(std::string_view text) : text(text), quoted(true) {}
  SqlArg(const std::string& text) : SqlArg(std::string_view(text)) {}
  SqlArg(const char* text) : SqlArg(std::string_view(text)) {}
  SqlArg(int64_t n);
  SqlArg(int n) : SqlArg(static_cast<int64_t>(n)) {}
  std::string_view text;  // a text argument
  bool quoted = false;
  char digits[24] = {};   // a number argument's decimal text
  size_t ndigits = 0;
};

// Replaces each %s and %d of `format`, in order, with the next argument.
std::string sqlf(std::string_view format, std::initializer_list<SqlArg> args);

}  // namespace zavro::store
