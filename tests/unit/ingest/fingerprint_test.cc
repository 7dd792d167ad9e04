/*
 * Checks how an event is reduced to a grouping key, a title and a culprit. normalizeForGrouping
 * masks variable parts of messages, and fingerprint returns the hash and title together. culprit
 * names the innermost qualifying frame, and hash gives the first sixteen hex digits of a SHA-1.
 * Small builders make message events and exception events with chosen frames, so each rule can be
 * tested alone.
 */
#include "internal/ingest/fingerprint.h"

#include <gtest/gtest.h>

namespace zavro::ingest {
namespace {

// Callers pass only valid JSON text here, because the parse result is dereferenced directly.
AnyJSON json(std::string raw) { return *base::ParseJsonValue(raw); }

SentryEvent messageEvent(std::string raw) {
  SentryEvent e;
  e.Message = json(std::move(raw));
  return e;
}

Frame frame(std::string module, std::string function, std::optional<bool> inApp) {
  return Frame{std::move(module), std::move(function), inApp};
}

// Builds an event with one exception whose frames are listed outermost first, so the last frame in
// the list is the innermost.
SentryEvent exceptionEvent(std::string type, std::string value, std::vector<Frame> frames) {
  SentryEvent e;
  ExceptionValue exc{std::move(type), std::move(value), {}};
  exc.Stacktrace.Frames = std::move(frames);
  e.Exception.Values = std::vector<ExceptionValue>{exc};
  return e;
}

TEST(NormalizeForGrouping, MasksVariableParts) {
  const struct {
    const char* in;
    const char* want;
  } cases[] = {
      {"User 4711 not found", "User # not found"},
      {"Order 550e8400-e29b-41d4-a716-446655440000 failed after 3 retries",
       "Order # failed after # retries"},
      {"cache miss for key deadbeef01", "cache miss for key #"},
      {"pointer 0xdeadbeef", "pointer #xdeadbeef"},
      {"session abcdef12 expired at 2024-05-01T10:00:00Z", "session # expired at #-#-#T#:#:#Z"},
      {"id=xyz12345678", "id=xyz#"},  // hex run inside a word: only digits masked
      {"x\xd9\xa3\xd9\xa4 y", "x\xd9\xa3\xd9\xa4 y"},  // Arabic-Indic digits stay
      {"", ""},
  };
  // Digit runs, UUIDs and hex-looking tokens become a single #. A run that follows letters inside
  // a word has only its digits masked, and non-ASCII digits are left alone.
  for (const auto& c : cases) EXPECT_EQ(normalizeForGrouping(c.in), c.want) << c.in;
}

TEST(Fingerprint, MessageEvents) {
  const struct {
    const char* message;  // raw JSON, "" for absent
    const char* fp;
    const char* title;
  } cases[] = {
      {R"("User 4711 not found")", "d23e526e6ccf517e", "User 4711 not found"},
      {R"("User 4712 not found")", "d23e526e6ccf517e", "User 4712 not found"},
      {"", "da39a3ee5e6b4b0d", "(no message)"},
      {R"({"formatted":"User 4711 not found","message":"x"})", "d23e526e6ccf517e", "User 4711 not found"},
      // A string "formatted" counts even when empty.
      {R"({"formatted":"","message":"User 4711 not found"})", "da39a3ee5e6b4b0d", "(no message)"},
      {R"({"formatted":3,"message":"User 4711 not found"})", "d23e526e6ccf517e", "User 4711 not found"},
      {"42", "da39a3ee5e6b4b0d", "(no message)"},
  };
  for (const auto& c : cases) {
    // An empty raw string means the event gets no message member at all.
    SentryEvent e = *c.message ? messageEvent(c.message) : SentryEvent{};
    auto [fp, t] = fingerprint(e);
    // The message is normalised before hashing, so 4711 and 4712 share one fingerprint while the
    // title keeps the raw text. A missing message, an empty string formatted member or a bare
    // number gives the hash of the empty string and the title (no message). A formatted member
    // that is not a string falls back to message.
    EXPECT_EQ(fp, c.fp) << c.message;
    EXPECT_EQ(t, c.title) << c.message;
    EXPECT_EQ(culprit(e), "");
  }
}

TEST(Fingerprint, ExceptionUsesTypeAndInnermostInAppFrames) {
  SentryEvent e = exceptionEvent("ValueError", "bad input",
                                 {frame("app.models", "load", true), frame("lib.db", "query", false),
                                  frame("app.views", "index", std::nullopt)});
  auto [fp, t] = fingerprint(e);
  // Frames with in_app true or unset qualify and lib.db, marked false, is skipped. The qualifying
  // frames follow the type as module.function, innermost first.
  EXPECT_EQ(fp, hash("ValueError|app.views.index|app.models.load"));
  EXPECT_EQ(t, "ValueError: bad input");
  EXPECT_EQ(culprit(e), "app.views in index");

  // The value appears in the title but not in the fingerprint, and an empty value leaves the title
  // as the bare type.
  e.Exception.Values->front().Value = "";
  EXPECT_EQ(fingerprint(e).first, fp);
  EXPECT_EQ(title(e), "ValueError");
}

TEST(Fingerprint, ExceptionFrameRules) {
  // Only the last three qualifying frames count, innermost first.
  SentryEvent deep = exceptionEvent(
      "E", "", {frame("a", "1", true), frame("b", "2", true), frame("c", "3", true), frame("d", "4", true)});
  EXPECT_EQ(fingerprint(deep).first, hash("E|d.4|c.3|b.2"));

  // No qualifying frames: the type alone, whatever the value.
  SentryEvent x = exceptionEvent("KeyError", "a", {frame("lib", "f", false)});
  SentryEvent y = exceptionEvent("KeyError", "b", {});
  EXPECT_EQ(fingerprint(x).first, hash("KeyError"));
  EXPECT_EQ(fingerprint(y).first, hash("KeyError"));
  EXPECT_EQ(culprit(x), "");

  // A frame without module and function still enters the fingerprint but is
  // no culprit.
  SentryEvent blank = exceptionEvent("E", "", {frame("pkg", "", true), frame("", "", std::nullopt)});
  // The innermost frame has neither module nor function and enters the fingerprint as a lone dot.
  // culprit passes over it to pkg, written as module in function even when the function is empty;
  // with no module, only the function is shown.
  EXPECT_EQ(fingerprint(blank).first, hash("E|.|pkg."));
  EXPECT_EQ(culprit(blank), "pkg in ");
  EXPECT_EQ(culprit(exceptionEvent("E", "", {frame("", "main", true)})), "main");

  // Empty type and value: an empty title, not "(no message)".
  EXPECT_EQ(title(exceptionEvent("", "", {})), "");
}

TEST(Fingerprint, CustomFingerprintList) {
  const struct {
    std::vector<std::string> list;
    std::string want;
  } cases[] = {
      {{"checkout", "{{ default }}"}, hash("checkout|{{ default }}")},
      {{"{{ default }}"}, "da39a3ee5e6b4b0d"},
      {{""}, "da39a3ee5e6b4b0d"},
      {{"", ""}, hash("|")},
      {{"order 42"}, hash("order 42")},  // not normalised
  };
  for (const auto& c : cases) {
    SentryEvent e;
    e.Fingerprint = c.list;
    // The custom list is joined with | and hashed as it stands. In this otherwise empty event, a
    // lone {{ default }} or a lone empty entry gives the same value as the hash of the empty
    // string, while two empty entries hash a single |.
    EXPECT_EQ(fingerprint(e).first, c.want);
  }
}

// This is the value the message and custom-list tables expect for events with nothing to group on.
TEST(Hash, SixteenHexDigitsOfSha1) { EXPECT_EQ(hash(""), "da39a3ee5e6b4b0d"); }

}  // namespace
}  // namespace zavro::ingest
