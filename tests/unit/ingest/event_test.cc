/*
 * Tests the ingest layer's parsing pieces. parseWhen turns a JSON time member into a When, and
 * splitLines breaks a request body into lines under a byte limit. keyLimiter counts calls per key
 * in fixed windows, and DecodeJson fills SentryEvent, LogBatch, SentrySession and
 * SentryTransaction records. Most tests are tables of raw input and expected result, and each
 * failure prints its input row, so a changed rule shows up as the row that breaks.
 */
#include "internal/ingest/event.h"

#include <gtest/gtest.h>

#include "internal/ingest/lines.h"
#include "internal/ingest/ratelimit.h"

namespace zavro::ingest {
namespace {

TEST(ParseWhen, Table) {
  // INT64_MIN marks rows that must give no time; no expected value in the table equals it.
  constexpr int64_t kNone = INT64_MIN;
  const struct {
    const char* raw;   // JSON text of the member
    int64_t millis;    // kNone: no time
  } cases[] = {
      {"1700000000.5", 1700000000500},
      {"1700000000.25", 1700000000250},
      {"1700000000", 1700000000000},
      {"0", 0},
      {R"("2024-05-01T10:00:00.250Z")", 1714557600250},
      {R"("2024-05-01T12:00:00.250123456+02:00")", 1714557600250},
      {R"("2024-05-01T10:00:00Z")", 1714557600000},
      {R"("1700000000.5")", 1700000000000},  // numeric string: whole seconds only
      {R"("2024-05-01 10:00:00")", kNone},
      {R"("2024-05-01T10:00:00")", kNone},        // no zone
      {R"("2024-02-30T10:00:00Z")", kNone},       // no such day
      {R"("2024-05-01T10:00:00.1234567890Z")", kNone},  // ten fraction digits
      {R"("0001-01-01T00:00:00Z")", kNone},       // the zero time itself
      {R"("")", kNone},
      {"true", kNone},
      {"null", kNone},
      {"{}", kNone},
      {"1e400", kNone},
      // Only seconds whose milliseconds fit an int64 are times.
      {"9000000000000000", 9000000000000000000},
      {"-9000000000000000", -9000000000000000000},
      {"9300000000000000", kNone},
      {"-9.2e18", kNone},
      {R"("9200000000000000000")", kNone},
  };
  for (const auto& c : cases) {
    base::Result<AnyJSON> v = base::ParseJsonValue(c.raw);
    // A row the JSON reader itself refuses passes only if it expects no time; every other row goes
    // on to parseWhen.
    if (!v.ok()) {
      EXPECT_EQ(c.millis, kNone) << c.raw;  // refused by the reader
      continue;
    }
    // Numbers are seconds with a fraction, so 1700000000.25 becomes 1700000000250 ms. A zoned
    // string is converted to UTC, so 12:00:00.250123456+02:00 lands on the same millisecond as
    // 10:00:00.250Z, with the digits below a millisecond dropped. 9000000000000000 s is 9e18 ms,
    // under the int64 maximum of about 9.22e18, while 9300000000000000 s would be 9.3e18 and gives
    // no time.
    std::optional<When> t = parseWhen(*v);
    if (c.millis == kNone) {
      EXPECT_FALSE(t.has_value()) << c.raw;
    } else {
      ASSERT_TRUE(t.has_value()) << c.raw;
      EXPECT_EQ(t->UnixMillis(), c.millis) << c.raw;
    }
  }
  // A default AnyJSON, holding no value at all, is no time either.
  EXPECT_FALSE(parseWhen(AnyJSON{}).has_value());
}

TEST(ParseWhen, EventTimeFallsBackToNow) {
  SentryEvent e;
  e.Timestamp = AnyJSON::String("2024-05-01 10:00:00");
  // The unparsable timestamp makes time() use the current clock, so the result must fall between
  // two readings taken around the call.
  const int64_t before = When::Now().UnixMillis();
  const int64_t got = e.time().UnixMillis();
  EXPECT_GE(got, before);
  EXPECT_LE(got, When::Now().UnixMillis());
}

TEST(SplitLines, Table) {
  using V = std::vector<std::string>;
  const struct {
    std::string body;
    V want;
  } cases[] = {
      {"", {}},
      {"\n", {""}},
      {"a", {"a"}},
      {"a\n", {"a"}},
      {"a\r\nb\r\n", {"a", "b"}},
      {"a\n\nb", {"a", "", "b"}},
      {"a\rb\n", {"a\rb"}},
  };
  // Both LF and CR LF end a line and are removed, while a lone CR stays inside the line. An empty
  // body gives no lines, and a lone LF gives one empty line.
  for (const auto& c : cases) EXPECT_EQ(splitLines(c.body), c.want) << c.body;
}

TEST(SplitLines, StopsAtTheFirstLineTooLong) {
  // kMaxLineBytes counts the line together with its LF, so this line of one byte less is the
  // longest that fits.
  const std::string fits(kMaxLineBytes - 1, 'x');  // with its "\n" exactly at the limit
  const std::string tooLong(kMaxLineBytes, 'y');
  // Splitting stops at tooLong: h and fits come back, and both the long line and everything after
  // it are dropped.
  auto lines = splitLines("h\n" + fits + "\n" + tooLong + "\nafter\n");
  ASSERT_EQ(lines.size(), 2u);
  EXPECT_EQ(lines[1].size(), fits.size());
  // A last line without "\n" must stay below the limit.
  EXPECT_EQ(splitLines("h\n" + tooLong).size(), 1u);
  // Without its LF, fits is one byte below the limit and is kept.
  EXPECT_EQ(splitLines("h\n" + fits).size(), 2u);
}

TEST(KeyLimiter, FixedWindowPerKey) {
  keyLimiter l;
  // The windows start one hour after the clock's epoch rather than at its zero point.
  const auto t0 = keyLimiter::Clock::time_point{} + std::chrono::hours(1);
  using std::chrono::seconds;
  // With a limit of 2, the window that opened at t0 takes t0 and t0+1 s and refuses t0+2 s.
  EXPECT_TRUE(l.allow("k", 2, t0));
  EXPECT_TRUE(l.allow("k", 2, t0 + seconds(1)));
  EXPECT_FALSE(l.allow("k", 2, t0 + seconds(2)));
  // Each key has its own window: other opens its window at t0+2 s with one call counted.
  EXPECT_TRUE(l.allow("other", 2, t0 + seconds(2)));
  EXPECT_FALSE(l.allow("k", 2, t0 + seconds(59)));
  // Exactly 60 s after the start opens a new window.
  EXPECT_TRUE(l.allow("k", 2, t0 + seconds(60)));
  EXPECT_TRUE(l.allow("k", 2, t0 + seconds(61)));
  EXPECT_FALSE(l.allow("k", 2, t0 + seconds(62)));
  // A lower limit applies within the running window.
  EXPECT_FALSE(l.allow("other", 1, t0 + seconds(3)));
}

}  // namespace
}  // namespace zavro::ingest

namespace zavro::ingest {
namespace {

TEST(DecodeEvent, KeepsRawMembersAndReencodesTheException) {
  const std::string body = R"({"event_id":"e1","LEVEL":"warning","tags":{"b":"2","a":"1"},
    "user": {"id": "1"}, "breadcrumbs": null, "sdk": {"name": "sentry.python"},
    "exception": {"values": [{"type": "ValueError", "value": "bad <input>", "module": "m",
      "stacktrace": {"frames": [{"filename": "a.py", "lineno": 3, "module": "app", "function": "f"},
                                {"module": "lib", "function": "g", "in_app": false}]}}]}} trailing)";
  SentryEvent e;
  // Decoding accepts text after the closing brace and matches member names whatever their case.
  ASSERT_TRUE(base::DecodeJson(body, &e).ok());
  EXPECT_EQ(e.EventID, "e1");
  EXPECT_EQ(e.Level, "warning");  // matched without regard to case
  // Raw members keep their original bytes, inner spaces included, and a null member reads as empty
  // just like an absent one.
  EXPECT_EQ(rawStr(e.User), R"({"id": "1"})");
  EXPECT_EQ(rawStr(e.Breadcrumbs), "");
  EXPECT_EQ(rawStr(e.Contexts), "");
  EXPECT_EQ(e.sdkName(), "sentry.python");
  // Tags are re-encoded with their keys sorted.
  EXPECT_EQ(*base::EncodeJson(e.Tags), R"({"a":"1","b":"2"})");
  EXPECT_EQ(*base::EncodeJson(e.Exception),
            R"({"values":[{"type":"ValueError","value":"bad \u003cinput\u003e","stacktrace":{"frames":[)"
            R"({"module":"app","function":"f","in_app":null},{"module":"lib","function":"g","in_app":false}]}}]})");

  SentryEvent bare;
  ASSERT_TRUE(base::DecodeJson("{}", &bare).ok());
  // With nothing given, the exception still encodes, with null values; tags encode as null and the
  // SDK name reads unknown.
  EXPECT_EQ(*base::EncodeJson(bare.Exception), R"({"values":null})");
  EXPECT_EQ(*base::EncodeJson(bare.Tags), "null");
  EXPECT_EQ(bare.sdkName(), "unknown");
}

TEST(DecodeRecords, WrongTypesFailTheWholeRecord) {
  const char* events[] = {
      R"({"tags":[["a","b"]]})", R"({"level":3})", R"({"fingerprint":"x"})",
      R"({"exception":{"values":[{"stacktrace":{"frames":[{"in_app":"yes"}]}}]}})",
      R"({"sdk":"python"})", "[]", "", R"({"level":"x")",
  };
  // A member of the wrong JSON type, a top level that is not an object, and empty or cut-off text
  // each reject the whole record, not just the member.
  for (const char* body : events) {
    SentryEvent e;
    EXPECT_FALSE(base::DecodeJson(body, &e).ok()) << body;
  }
  // Log lines need an integer ts: a fraction or a string fails the whole batch.
  const char* batches[] = {
      R"({"lines":[{"ts":1700000000000.5}]})", R"({"lines":[{"ts":"1"}]})",
      R"({"lines":{}})", R"({"environment":1})",
  };
  for (const char* body : batches) {
    LogBatch b;
    EXPECT_FALSE(base::DecodeJson(body, &b).ok()) << body;
  }
  SentrySession s;
  EXPECT_FALSE(base::DecodeJson(R"({"errors":1.5})", &s).ok());
  SentryTransaction t;
  EXPECT_FALSE(base::DecodeJson(R"({"contexts":{"trace":{"op":1}}})", &t).ok());
}

}  // namespace
}  // namespace zavro::ingest
