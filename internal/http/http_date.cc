/*
 * Converts between Unix times and HTTP date strings. Formatting always writes the IMF-fixdate form
 * in UTC. Parsing accepts that form and the two obsolete ones, checks the field ranges and
 * converts with timegm.
 */
#include "internal/http/http_date.h"

#include <cstdio>
#include <cstring>

namespace zavro::http {

namespace {
constexpr const char* kDays[] = {"Sun", "Mon", "Tue", "Wed", "Thu", "Fri", "Sat"};
constexpr const char* kMonths[] = {"Jan", "Feb", "Mar", "Apr", "May", "Jun",
                                   "Jul", "Aug", "Sep", "Oct", "Nov", "Dec"};

// The comparison is case-sensitive on the first three characters, so "nov" is not a month.
int MonthIndex(const char* m) {
  for (int i = 0; i < 12; ++i) {
    if (std::strncmp(m, kMonths[i], 3) == 0) return i;
  }
  return -1;
}
}  // namespace

std::string FormatHTTPDate(std::time_t t) {
  std::tm tm{};
  gmtime_r(&t, &tm);
  char buf[64];
  std::snprintf(buf, sizeof buf, "%s, %02d %s %04d %02d:%02d:%02d GMT", kDays[tm.tm_wday], tm.tm_mday,
                kMonths[tm.tm_mon], tm.tm_year + 1900, tm.tm_hour, tm.tm_min, tm.tm_sec);
  return buf;
}

std::optional<std::time_t> ParseHTTPDate(std::string_view s) {
  // Input is cut to 64 bytes, and the %n checks below then require every remaining byte to be
  // consumed, so trailing text after a date makes parsing fail.
  std::string str(s.substr(0, 64));
  char wday[16] = {}, mon[4] = {};
  int day = 0, year = 0, hh = 0, mm = 0, ss = 0, n = 0;
  std::tm tm{};
  bool ok = false;
  // IMF-fixdate: Sun, 06 Nov 1994 08:49:37 GMT
  if (std::sscanf(str.c_str(), "%3s, %2d %3s %4d %2d:%2d:%2d GMT%n", wday, &day, mon, &year, &hh, &mm, &ss, &n) == 7 &&
      static_cast<size_t>(n) == str.size()) {
    ok = true;
  } else if (std::sscanf(str.c_str(), "%15[A-Za-z], %2d-%3s-%2d %2d:%2d:%2d GMT%n", wday, &day, mon, &year, &hh, &mm,
                         &ss, &n) == 7 &&
             static_cast<size_t>(n) == str.size()) {
    // RFC 850: Sunday, 06-Nov-94 08:49:37 GMT
    year += year < 70 ? 2000 : 1900;
    ok = true;
  } else if (std::sscanf(str.c_str(), "%3s %3s %d %2d:%2d:%2d %4d%n", wday, mon, &day, &hh, &mm, &ss, &year, &n) == 7 &&
             static_cast<size_t>(n) == str.size()) {
    // asctime: Sun Nov  6 08:49:37 1994
    ok = true;
  }
  if (!ok) return std::nullopt;
  int m = MonthIndex(mon);
  // Seconds may reach 60 to allow a leap second; the weekday name is read but never checked
  // against the date.
  if (m < 0 || day < 1 || day > 31 || hh > 23 || mm > 59 || ss > 60) return std::nullopt;
  // RFC 850 two-digit years have already been widened: 94 becomes 1994 and 05 becomes 2005.
  tm.tm_year = year - 1900;
  tm.tm_mon = m;
  tm.tm_mday = day;
  tm.tm_hour = hh;
  tm.tm_min = mm;
  tm.tm_sec = ss;
  // timegm reads tm as UTC, matching the GMT of all three forms.
  return timegm(&tm);
}

}  // namespace zavro::http
