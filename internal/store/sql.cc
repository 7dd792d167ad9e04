#include "internal/store/sql.h"

#include "internal/base/clock.h"
#include "internal/store/store.h"

namespace zavro::store {

std::string lit(std::string_view v) {
  std::string out;
  out.reserve(v.size() + 2);
  out += '\'';
  for (char c : v) {
    if (c == '\'') {
      out += "''";
    } else if (c == '\0') {
      out += "\xEF\xBF\xBD";
    } else {
      out += c;
    }
  }
  out += '\'';
  return out;
}

int64_t NowMillis() { return base::NowMillis(); }

SqlArg::SqlArg(std::string_view text) : sql(lit(text)) {}
SqlArg::SqlArg(int64_t n) : sql(std::to_string(n)) {}

std::string sqlf(std::string_view format, std::initializer_list<SqlArg> args) {
  size_t size = format.size();
  for (const SqlArg& a : args) size += a.sql.size();
  std::string out;
  out.reserve(size);
  auto next = args.begin();
  for (size_t i = 0; i < format.size(); ++i) {
    if (format[i] == '%' && i + 1 < format.size() && (format[i + 1] == 's' || format[i + 1] == 'd') &&
        next != args.end()) {
      out += next->sql;
      ++next;
      ++i;
      continue;
    }
    out += format[i];
  }
  return out;
}

}  // namespace zavro::store
