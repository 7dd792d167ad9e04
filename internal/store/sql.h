// Statement text assembly for the store: the statements are written as
// format texts where %s takes a quoted literal and %d a decimal integer.
#pragma once

#include <cstdint>
#include <initializer_list>
#include <string>
#include <string_view>

namespace zavro::store {

// One value for a placeholder, already in its statement form.
struct SqlArg {
  SqlArg(std::string_view text);  // quoted with lit()
  SqlArg(const std::string& text) : SqlArg(std::string_view(text)) {}
  SqlArg(const char* text) : SqlArg(std::string_view(text)) {}
  SqlArg(int64_t n);
  SqlArg(int n) : SqlArg(static_cast<int64_t>(n)) {}
  std::string sql;
};

// Replaces each %s and %d of `format`, in order, with the next argument.
std::string sqlf(std::string_view format, std::initializer_list<SqlArg> args);

}  // namespace zavro::store
