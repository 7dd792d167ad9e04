/*
 * Turns the timestamps that Sentry SDKs send into When values, and supplies the JSON key tables
 * the decoder uses for each ingest record. parseWhen accepts a JSON number of seconds, or a string
 * that is tried first as RFC 3339 and then as a decimal number. Every path ends in normalize,
 * which brings nanoseconds into range and maps the zero time to nullopt. The JsonFieldsOf tables
 * are built on first use and returned by reference.
 */
#include "internal/ingest/event.h"

#include <charconv>
#include <chrono>
#include <cmath>

namespace zavro::ingest {
namespace {

// Seconds since the epoch of a proleptic Gregorian civil date (UTC).
int64_t daysFromCivil(int64_t y, unsigned m, unsigned d) {
  // Returns days since 1970-01-01, which parseRFC3339 multiplies by 86400. The year is shifted to
  // start in March, so February comes last and any leap day falls at the year's end; 1970-01-01
  // becomes year 1969, month 1.
  y -= m <= 2;
  const int64_t era = (y >= 0 ? y : y - 399) / 400;
  const unsigned yoe = static_cast<unsigned>(y - era * 400);
  // Day of the March-based year, 0..365: for January (m=1) the month term is (153*10+2)/5 = 306,
  // so January 1 gives 306.
  const unsigned doy = (153 * (m + (m > 2 ? -3 : 9)) + 2) / 5 + d - 1;
  const unsigned doe = yoe * 365 + yoe / 4 - yoe / 100 + doy;
  // 146097 days make a 400-year era. Tracing 1970-01-01: era 4, yoe 369, doy 306, doe 135080, and
  // 4*146097 + 135080 = 719468, so the offset maps that date to 0.
  return era * 146097 + static_cast<int64_t>(doe) - 719468;
}

bool leapYear(int64_t y) { return (y % 4 == 0 && y % 100 != 0) || y % 400 == 0; }

// Reads exactly n ASCII digits at pos and leaves *out untouched on failure; signs are not
// accepted, so results are never negative.
bool digits(std::string_view s, size_t pos, size_t n, int64_t* out) {
  if (pos + n > s.size()) return false;
  int64_t v = 0;
  for (size_t i = pos; i < pos + n; ++i) {
    if (s[i] < '0' || s[i] > '9') return false;
    v = v * 10 + (s[i] - '0');
  }
  *out = v;
  return true;
}

// The Unix time of Go's zero time (January 1, year 1, UTC), which counts as
// "no time" wherever it comes from.
constexpr int64_t kZeroTimeUnix = -62135596800;

// C++ division truncates towards zero, so a negative remainder borrows one second: sec 5, nsec
// -250,000,000 becomes sec 4, nsec 750,000,000.
std::optional<When> normalize(int64_t sec, int64_t nsec) {
  sec += nsec / 1000000000;
  nsec %= 1000000000;
  if (nsec < 0) {
    nsec += 1000000000;
    sec -= 1;
  }
  // Only the exact zero time is "no time"; one nanosecond later is an ordinary When.
  if (sec == kZeroTimeUnix && nsec == 0) return std::nullopt;
  return When{sec, nsec};
}

// Times are stored as int64 milliseconds: seconds outside this range would
// overflow the conversion, so they count as no time at all.
bool fitsSeconds(double f) { return std::isfinite(f) && f > -9.2e15 && f < 9.2e15; }

// std::from_chars rejects a leading '+', so one is stripped first; the whole text must be
// consumed, so "12abc", " 12", "" and a lone "+" give nullopt. Infinities and NaN are left for
// fitsSeconds to refuse.
std::optional<double> parseFloat(std::string_view s) {
  if (!s.empty() && s.front() == '+') s.remove_prefix(1);
  if (s.empty()) return std::nullopt;
  double v = 0;
  auto [ptr, ec] = std::from_chars(s.data(), s.data() + s.size(), v);
  if (ec != std::errc() || ptr != s.data() + s.size()) return std::nullopt;
  return v;
}

}  // namespace

When When::Now() {
  const auto ns = std::chrono::duration_cast<std::chrono::nanoseconds>(
                      std::chrono::system_clock::now().time_since_epoch())
                      .count();
  return When{ns / 1000000000, ns % 1000000000};
}

// Accepts only YYYY-MM-DDTHH:MM:SS with an upper-case 'T', an optional fraction and a zone of 'Z'
// or ±HH:MM.
std::optional<When> parseRFC3339(std::string_view s) {
  int64_t year, month, day, hour, minute, second;
  // The length check runs before the first index at s[4]; digits() checks its own bounds, so no
  // lower bounds for hour, minute or second are needed below.
  if (!digits(s, 0, 4, &year) || s.size() < 19 || s[4] != '-' || !digits(s, 5, 2, &month) ||
      s[7] != '-' || !digits(s, 8, 2, &day) || s[10] != 'T' || !digits(s, 11, 2, &hour) ||
      s[13] != ':' || !digits(s, 14, 2, &minute) || s[16] != ':' || !digits(s, 17, 2, &second)) {
    return std::nullopt;
  }
  static constexpr int kMonthDays[] = {31, 28, 31, 30, 31, 30, 31, 31, 30, 31, 30, 31};
  if (month < 1 || month > 12 || day < 1 || hour > 23 || minute > 59 || second > 59) {
    return std::nullopt;
  }
  // February has 29 days in leap years: 2024-02-29 passes, 2023-02-29 gives nullopt.
  const int64_t maxDay = kMonthDays[month - 1] + (month == 2 && leapYear(year) ? 1 : 0);
  if (day > maxDay) return std::nullopt;

  size_t pos = 19;
  int64_t nsec = 0;
  if (pos < s.size() && s[pos] == '.') {
    size_t n = 0;
    ++pos;
    while (pos < s.size() && s[pos] >= '0' && s[pos] <= '9') {
      if (n == 9) return std::nullopt;
      nsec = nsec * 10 + (s[pos] - '0');
      ++pos;
      ++n;
    }
    if (n == 0) return std::nullopt;
    // Pads to nanoseconds: ".25" reads 25 with n = 2 and becomes 250,000,000.
    for (; n < 9; ++n) nsec *= 10;
  }
  int64_t offset = 0;
  // The zone is required; a date-time without 'Z' or an offset reaches the final else and fails.
  if (pos < s.size() && s[pos] == 'Z') {
    ++pos;
  } else if (pos < s.size() && (s[pos] == '+' || s[pos] == '-')) {
    int64_t oh, om;
    if (!digits(s, pos + 1, 2, &oh) || pos + 3 >= s.size() || s[pos + 3] != ':' ||
        !digits(s, pos + 4, 2, &om) || oh > 23 || om > 59) {
      return std::nullopt;
    }
    offset = (oh * 3600 + om * 60) * (s[pos] == '-' ? -1 : 1);
    pos += 6;
  } else {
    return std::nullopt;
  }
  if (pos != s.size()) return std::nullopt;
  // Subtracting the offset gives UTC: 10:00:00+02:00 yields the same second as 08:00:00Z.
  const int64_t sec = daysFromCivil(year, static_cast<unsigned>(month), static_cast<unsigned>(day)) * 86400 +
                      hour * 3600 + minute * 60 + second - offset;
  return normalize(sec, nsec);
}

// A number is read from its JSON source text; modf splits it and the fraction is truncated to
// nanoseconds. For -1.5, whole is -1 and the fraction is -0.5, which normalize turns into sec -2,
// nsec 500,000,000.
std::optional<When> parseWhen(const AnyJSON& value) {
  if (value.is_number()) {
    std::optional<double> f = parseFloat(value.text());
    if (!f || !fitsSeconds(*f)) return std::nullopt;
    double whole = 0;
    const double frac = std::modf(*f, &whole);
    return normalize(static_cast<int64_t>(whole), static_cast<int64_t>(frac * 1e9));
  }
  if (value.is_string()) {
    const std::string& s = value.text();
    // RFC 3339 is tried first. Only if it fails is the string read as a number, and any fraction
    // is then dropped towards zero: "1.9" gives 1 second, "-1.9" gives -1.
    if (std::optional<When> t = parseRFC3339(s)) return t;
    std::optional<double> f = parseFloat(s);
    if (!f || !fitsSeconds(*f)) return std::nullopt;
    return normalize(static_cast<int64_t>(*f), 0);
  }
  return std::nullopt;
}

std::string SentryEvent::sdkName() const { return SDK.Name.empty() ? "unknown" : SDK.Name; }

// When::Now() is evaluated on every call, so two calls on an event without a usable timestamp can
// return different times.
When SentryEvent::time() const { return parseWhen(Timestamp).value_or(When::Now()); }

std::string rawStr(const RawJSON& raw) {
  if (raw.text == "null") return {};
  return raw.text;
}

// Each table is a function-local static, initialised once even when first calls are concurrent.
// The overloads are chosen by pointer type, so the decoder can find the table for any record.
const base::JsonFields<Frame>& JsonFieldsOf(const Frame*) {
  static const base::JsonFields<Frame> f{
      {"module", &Frame::Module},
      {"function", &Frame::Function},
      {"in_app", &Frame::InApp},
  };
  return f;
}

const base::JsonFields<StackTrace>& JsonFieldsOf(const StackTrace*) {
  static const base::JsonFields<StackTrace> f{{"frames", &StackTrace::Frames}};
  return f;
}

const base::JsonFields<ExceptionValue>& JsonFieldsOf(const ExceptionValue*) {
  static const base::JsonFields<ExceptionValue> f{
      {"type", &ExceptionValue::Type},
      {"value", &ExceptionValue::Value},
      {"stacktrace", &ExceptionValue::Stacktrace},
  };
  return f;
}

const base::JsonFields<ExcContainer>& JsonFieldsOf(const ExcContainer*) {
  static const base::JsonFields<ExcContainer> f{{"values", &ExcContainer::Values}};
  return f;
}

const base::JsonFields<SDKInfo>& JsonFieldsOf(const SDKInfo*) {
  static const base::JsonFields<SDKInfo> f{{"name", &SDKInfo::Name}};
  return f;
}

const base::JsonFields<SentryEvent>& JsonFieldsOf(const SentryEvent*) {
  // Only these fourteen keys map to members; "timestamp" and "message" accept any JSON type, and
  // the four raw members keep their source text.
  static const base::JsonFields<SentryEvent> f{
      {"event_id", &SentryEvent::EventID},
      {"timestamp", &SentryEvent::Timestamp},
      {"level", &SentryEvent::Level},
      {"release", &SentryEvent::Release},
      {"environment", &SentryEvent::Environment},
      {"fingerprint", &SentryEvent::Fingerprint},
      {"tags", &SentryEvent::Tags},
      {"message", &SentryEvent::Message},
      {"exception", &SentryEvent::Exception},
      {"breadcrumbs", &SentryEvent::Breadcrumbs},
      {"user", &SentryEvent::User},
      {"contexts", &SentryEvent::Contexts},
      {"extra", &SentryEvent::Extra},
      {"sdk", &SentryEvent::SDK},
  };
  return f;
}

const base::JsonFields<TraceContext>& JsonFieldsOf(const TraceContext*) {
  static const base::JsonFields<TraceContext> f{
      {"trace_id", &TraceContext::TraceID},
      {"op", &TraceContext::Op},
      {"status", &TraceContext::Status},
  };
  return f;
}

const base::JsonFields<TxContexts>& JsonFieldsOf(const TxContexts*) {
  static const base::JsonFields<TxContexts> f{{"trace", &TxContexts::Trace}};
  return f;
}

const base::JsonFields<SentryTransaction>& JsonFieldsOf(const SentryTransaction*) {
  static const base::JsonFields<SentryTransaction> f{
      {"event_id", &SentryTransaction::EventID},
      {"transaction", &SentryTransaction::Transaction},
      {"start_timestamp", &SentryTransaction::StartTimestamp},
      {"timestamp", &SentryTransaction::Timestamp},
      {"release", &SentryTransaction::Release},
      {"environment", &SentryTransaction::Environment},
      {"spans", &SentryTransaction::Spans},
      {"measurements", &SentryTransaction::Measurements},
      {"contexts", &SentryTransaction::Contexts},
  };
  return f;
}

const base::JsonFields<SessionAttrs>& JsonFieldsOf(const SessionAttrs*) {
  static const base::JsonFields<SessionAttrs> f{
      {"release", &SessionAttrs::Release},
      {"environment", &SessionAttrs::Environment},
  };
  return f;
}

const base::JsonFields<SentrySession>& JsonFieldsOf(const SentrySession*) {
  static const base::JsonFields<SentrySession> f{
      {"started", &SentrySession::Started},
      {"status", &SentrySession::Status},
      {"errors", &SentrySession::Errors},
      {"init", &SentrySession::Init},
      {"attrs", &SentrySession::Attrs},
  };
  return f;
}

const base::JsonFields<SessionBucket>& JsonFieldsOf(const SessionBucket*) {
  static const base::JsonFields<SessionBucket> f{
      {"started", &SessionBucket::Started},
      {"exited", &SessionBucket::Exited},
      {"errored", &SessionBucket::Errored},
      {"crashed", &SessionBucket::Crashed},
      {"abnormal", &SessionBucket::Abnormal},
  };
  return f;
}

const base::JsonFields<SentrySessionAgg>& JsonFieldsOf(const SentrySessionAgg*) {
  static const base::JsonFields<SentrySessionAgg> f{
      {"aggregates", &SentrySessionAgg::Aggregates},
      {"attrs", &SentrySessionAgg::Attrs},
  };
  return f;
}

const base::JsonFields<LogBatchLine>& JsonFieldsOf(const LogBatchLine*) {
  static const base::JsonFields<LogBatchLine> f{
      {"ts", &LogBatchLine::TS},
      {"level", &LogBatchLine::Level},
      {"message", &LogBatchLine::Message},
      {"fields", &LogBatchLine::Fields},
      {"service", &LogBatchLine::Service},
      {"environment", &LogBatchLine::Environment},
      {"release", &LogBatchLine::Release},
      {"trace_id", &LogBatchLine::TraceID},
  };
  return f;
}

const base::JsonFields<LogBatch>& JsonFieldsOf(const LogBatch*) {
  static const base::JsonFields<LogBatch> f{
      {"environment", &LogBatch::Environment},
      {"release", &LogBatch::Release},
      {"lines", &LogBatch::Lines},
  };
  return f;
}

}  // namespace zavro::ingest
