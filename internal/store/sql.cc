/*
 * Builds statement text by hand: lit() and sqlf() both quote through appendLit, and sqlf walks the
 * format once, putting each SqlArg in place of the next %s or %d. Whether an argument is quoted
 * depends only on how its SqlArg was built, not on the placeholder letter. For example, sqlf("a =
 * %s AND n = %d", {"O'k", 5}) gives "a = 'O''k' AND n = 5".
 */
#include "internal/store/sql.h"

#include <charconv>

#include "internal/base/clock.h"
#include "internal/store/store.h"

namespace zavro::store {

namespace {

// Appends `v` as a quoted literal (the quoting rule of lit()).
void appendLit(std::string& out, std::string_view v) {
  out += '\'';
  for (char c : v) {
    if (c == '\'') {
      out += "''";
    } else if (c == '\0') {
      // These three bytes are U+FFFD in UTF-8.
      out += "\xEF\xBF\xBD";
    } else {
      out += c;
    }
  }
  out += '\'';
}

}  // namespace

std::string lit(std::string_view v) {
  std::string out;
  out.reserve(v.size() + 2);
  appendLit(out, v);
  return out;
}

int64_t NowMillis() { return base::NowMillis(); }

SqlArg::SqlArg(int64_t n) {
  auto [end, ec] = std::to_chars(digits, digits + sizeof digits, n);
  // An int64 needs at most 20 characters, so the 24-byte buffer always holds it; if to_chars ever
  // failed, ndigits 0 would write nothing.
  ndigits = ec == std::errc() ? static_cast<size_t>(end - digits) : 0;
}

std::string sqlf(std::string_view format, std::initializer_list<SqlArg> args) {
  // Quotes and doubled inner quotes aside, the statement is as long as its
  // parts.
  size_t size = format.size();
  // The 2 counts the two quotes, added for numbers too, so the reserve errs high.
  for (const SqlArg& a : args) size += a.text.size() + a.ndigits + 2;
  std::string out;
  out.reserve(size + 16);
  auto next = args.begin();
  for (size_t i = 0; i < format.size(); ++i) {
    // A % not followed by s or d, or one found after the arguments run out, is copied as it
    // stands; leftover arguments are dropped.
    if (format[i] == '%' && i + 1 < format.size() && (format[i + 1] == 's' || format[i + 1] == 'd') &&
        next != args.end()) {
      if (next->quoted) {
        appendLit(out, next->text);
      } else {
        out.append(next->digits, next->ndigits);
      }
      ++next;
      ++i;
      continue;
    }
    out += format[i];
  }
  return out;
}

}  // namespace zavro::store
