/*
 * Tests the field-table JSON decoder and encoder on test structs, each of which gets its member
 * table from a JsonFieldsOf overload taking a pointer to it. Decoding is checked for
 * case-insensitive member matching, null handling, strict types, integer range, byte-exact raw
 * spans, and stopping after the first value. It is also checked for nesting limits, damaged input
 * and invalid text. Encoding is checked for string escaping, number formatting, key order, pretty
 * layout, and misuse reported by JsonWriter.
 */
#include <gtest/gtest.h>

#include <cmath>
#include <limits>

#include "internal/base/encoding.h"
#include "internal/base/json.h"

namespace zavro::base {
namespace {

struct Frame {
  std::string function;
  std::optional<bool> in_app;
};
// in_app is optional, so a JSON null and false stay distinct, as the null test shows.
const JsonFields<Frame>& JsonFieldsOf(const Frame*) {
  static const JsonFields<Frame> fields{{"function", &Frame::function}, {"in_app", &Frame::in_app}};
  return fields;
}

struct Event {
  std::string level = "preset";
  std::string Level;  // only here to test that an exact match wins
  int64_t ts = 0;
  double ratio = 0;
  bool ok = false;
  std::vector<std::string> fingerprint;
  std::map<std::string, std::string> tags;
  std::vector<Frame> frames;
  RawJson extra;
  JsonValue message;
};
// "level" comes before "LEVEL", and that order decides where a case-folded key like "Level" lands.
// extra and message are kOmitEmpty; the round-trip test shows an empty message dropped from
// output.
const JsonFields<Event>& JsonFieldsOf(const Event*) {
  static const JsonFields<Event> fields{
      {"level", &Event::level},        {"LEVEL", &Event::Level},  {"ts", &Event::ts},
      {"ratio", &Event::ratio},        {"ok", &Event::ok},        {"fingerprint", &Event::fingerprint},
      {"tags", &Event::tags},          {"frames", &Event::frames}, {"extra", &Event::extra, kOmitEmpty},
      {"message", &Event::message, kOmitEmpty},
  };
  return fields;
}

TEST(JsonDecode, MemberMatching) {
  Event e;
  // Keys match regardless of case, and unknown members are skipped along with whatever they nest.
  ASSERT_TRUE(DecodeJson(R"({"Ts": 5, "OK": true, "Ratio": 0.5, "unknown": {"x": [1]}})", &e).ok());
  EXPECT_EQ(e.ts, 5);
  EXPECT_TRUE(e.ok);
  EXPECT_EQ(e.ratio, 0.5);

  // "LEVEL" exists as a key of its own; "Level" folds to the first match.
  Event f;
  ASSERT_TRUE(DecodeJson(R"({"LEVEL": "a", "Level": "b"})", &f).ok());
  EXPECT_EQ(f.Level, "a");
  EXPECT_EQ(f.level, "b");

  Event g;  // a repeated key: the last one wins
  ASSERT_TRUE(DecodeJson(R"({"ts": 1, "ts": 2})", &g).ok());
  EXPECT_EQ(g.ts, 2);
}

TEST(JsonDecode, NullLeavesFieldsAndEmptiesContainers) {
  Event e;
  e.fingerprint = {"x"};
  e.ts = 7;
  ASSERT_TRUE(DecodeJson(R"({"level": null, "ts": null, "fingerprint": null, "extra": null,
                             "frames": [{"function": "f", "in_app": null}, {"in_app": false}]})",
                         &e)
                  .ok());
  // Null leaves scalars at their earlier values but empties a vector. A RawJson member keeps the
  // literal text null.
  EXPECT_EQ(e.level, "preset");
  EXPECT_EQ(e.ts, 7);
  EXPECT_TRUE(e.fingerprint.empty());
  EXPECT_EQ(e.extra.text, "null");
  ASSERT_EQ(e.frames.size(), 2u);
  EXPECT_EQ(e.frames[0].in_app, std::nullopt);
  EXPECT_EQ(e.frames[1].in_app, std::optional<bool>(false));
}

TEST(JsonDecode, WrongTypesFailTheWholeDecode) {
  // Any member of the wrong type aborts the whole decode. So do integers written with a fraction
  // or exponent, out-of-range integers, trailing commas, leading zeros, non-object roots, blank
  // input and cut-off text.
  const char* cases[] = {
      R"({"level": 3})",
      R"({"ok": "yes"})",
      R"({"ts": 1.5})",
      R"({"ts": 1e3})",
      R"({"ts": "5"})",
      R"({"ts": 9223372036854775808})",
      R"({"ratio": "0.5"})",
      R"({"tags": [["a", "b"]]})",
      R"({"tags": {"a": 1}})",
      R"({"fingerprint": "x"})",
      R"({"frames": [{"function": 1}]})",
      R"({"frames": {}})",
      R"([1])",
      R"("text")",
      R"({"ts": 1,})",
      R"({"ts": 01})",
      "",
      "   ",
      R"({"ts": 1)",
  };
  for (const char* text : cases) {
    Event e;
    Status s = DecodeJson(text, &e);
    EXPECT_FALSE(s.ok()) << text;
    if (!s.ok()) {
      // rfind from position 0 checks only that the message begins with "json: ".
      EXPECT_EQ(s.error().message().rfind("json: ", 0), 0u) << s.error().message();
    }
  }
}

TEST(JsonDecode, IntegerLimits) {
  struct Case {
    const char* text;
    bool ok;
    int64_t want;
  } cases[] = {
      {R"({"ts": 9223372036854775807})", true, std::numeric_limits<int64_t>::max()},
      {R"({"ts": -9223372036854775808})", true, std::numeric_limits<int64_t>::min()},
      {R"({"ts": -0})", true, 0},
      {R"({"ts": 1700000000000.5})", false, 0},
      {R"({"ts": 1E2})", false, 0},
      {R"({"ts": 123456789012345678901234567890})", false, 0},
      {R"({"ts": 1, "extra": [123456789012345678901234567890, -1e400]})", true, 1},
      {R"({"ts": 1, "extra": [01]})", false, 0},
      {R"({"ts": 1, "extra": [1.e5]})", false, 0},
      {R"({"ts": 1, "ratio": 1e400})", false, 0},
  };
  // int64 members accept their full range and -0, but not fractions, exponents or overflow. Inside
  // a RawJson member, numbers of any size pass while malformed ones such as 01 or 1.e5 still fail.
  // A double that overflows, like 1e400, fails.
  for (const Case& c : cases) {
    Event e;
    Status s = DecodeJson(c.text, &e);
    EXPECT_EQ(s.ok(), c.ok) << c.text;
    if (c.ok) {
      EXPECT_EQ(e.ts, c.want) << c.text;
    }
  }
}

TEST(JsonDecode, RawTextKeptByteForByte) {
  struct Case {
    const char* text;
    const char* raw;
  } cases[] = {
      {R"({"extra": {"a" :  [1, 2.50,"x\u0041"] , "b":{}}})", R"({"a" :  [1, 2.50,"x\u0041"] , "b":{}})"},
      {"{\"extra\":\n  [ 1 ,\n 2 ]\n}", "[ 1 ,\n 2 ]"},
      {R"({"extra": "s\"}"  })", R"("s\"}")"},
      {R"({"extra": -1.5e+3})", "-1.5e+3"},
      {R"({"extra": true, "ts": 1})", "true"},
      {R"({"extra": {"id": 340282366920938463463374607431768211455, "f": 1.5E+999}})",
       R"({"id": 340282366920938463463374607431768211455, "f": 1.5E+999})"},
      {R"({"ts": 1})", ""},
  };
  for (const Case& c : cases) {
    Event e;
    ASSERT_TRUE(DecodeJson(c.text, &e).ok()) << c.text;
    // The raw span runs from the value's first byte to its last, keeping whitespace and escapes.
    // An absent member leaves text empty.
    EXPECT_EQ(e.extra.text, c.raw) << c.text;
  }
}

TEST(JsonDecode, FirstValueOnlyUnlessStrict) {
  const char* text = R"({"ts": 3} {"ts": 4} trailing garbage ]]")";
  Event e;
  // DecodeJson stops after the first complete value and ignores what follows. DecodeJsonStrict
  // allows only whitespace after it.
  ASSERT_TRUE(DecodeJson(text, &e).ok());
  EXPECT_EQ(e.ts, 3);
  EXPECT_FALSE(DecodeJsonStrict(text, &e).ok());
  EXPECT_TRUE(DecodeJsonStrict(" {\"ts\": 3}\n", &e).ok());
}

TEST(JsonDecode, DeepNestingIsRefusedCleanly) {
  std::string deep = R"({"message": )" + std::string(5000, '[') + std::string(5000, ']') + "}";
  Event e;
  // 5000 levels of arrays must yield an error; 500 levels decode.
  EXPECT_FALSE(DecodeJson(deep, &e).ok());
  std::string fine = R"({"message": )" + std::string(500, '[') + std::string(500, ']') + "}";
  EXPECT_TRUE(DecodeJson(fine, &e).ok());
}

// Cut and corrupted input must fail or decode, never read out of bounds;
// with the sanitizers on this checks the scanner that runs ahead of the
// parser and the walk that finds raw spans.
TEST(JsonDecode, DamagedInputNeverCrashes) {
  const std::string doc =
      R"({"level": "a\"\\\u00e9\ud83d\ude00", "ts": -12, "extra": {"x": [1.5e3, true, null, "]}"], "y": {}},)"
      R"( "tags": {"k": "v"}, "frames": [{"function": "f", "in_app": false}], "message": [[], {"a": 123456789012345678901}]})";
  Event full;
  ASSERT_TRUE(DecodeJsonStrict(doc, &full).ok());
  // Every proper prefix of the valid document is incomplete, so strict decoding of each one must
  // fail.
  for (size_t n = 0; n < doc.size(); n++) {
    Event e;
    EXPECT_FALSE(DecodeJsonStrict(doc.substr(0, n), &e).ok()) << n;
  }
  // A fixed linear congruential step makes the damage repeatable. Each round overwrites three
  // positions with bytes drawn from a set of JSON-significant characters that includes a NUL and
  // an invalid byte.
  uint32_t seed = 12345;
  const char bytes[] = "{}[]\",:0-eE.\\u\xff \x00tn";
  for (int round = 0; round < 3000; round++) {
    std::string damaged = doc;
    for (int k = 0; k < 3; k++) {
      seed = seed * 1103515245 + 12345;
      // Higher and lower bit ranges of the same step pick the position and the byte. sizeof bytes
      // - 1 leaves out the literal's terminating NUL but keeps the embedded one.
      damaged[(seed >> 8) % damaged.size()] = bytes[(seed >> 20) % (sizeof bytes - 1)];
    }
    Event e;
    (void)DecodeJson(damaged, &e);
  }
}

TEST(JsonDecode, BadTextReadAsReplacement) {
  struct Case {
    std::string json, level;
  } cases[] = {
      {"\"a\xff" "b\"", "a\xEF\xBF\xBD" "b"},
      {R"("\ud800")", "\xEF\xBF\xBD"},
      {R"("\udc00\ud800x\\ud800")", "\xEF\xBF\xBD\xEF\xBF\xBDx\\ud800"},
      {R"("\ud83d\ude00 \ud83d")", "\xF0\x9F\x98\x80 \xEF\xBF\xBD"},
  };
  for (const Case& c : cases) {
    Event e;
    // Each case is decoded both as raw text and as a string, so the two readings can be compared.
    ASSERT_TRUE(DecodeJson(R"({"extra": )" + c.json + R"(, "level": )" + c.json + "}", &e).ok()) << c.json;
    EXPECT_EQ(e.level, c.level) << c.json;
    // Bad bytes and lone surrogate escapes read as replacements in the string. The raw span is
    // compared only when the input bytes are valid UTF-8. An escaped backslash leaves the
    // following "ud800" as plain text.
    if (IsValidUtf8(c.json)) {
      EXPECT_EQ(e.extra.text, c.json);
    }
  }
  Event e;
  // In the raw literal, \x41 stays a backslash-x escape, which JSON does not allow.
  EXPECT_FALSE(DecodeJson(R"({"level": "\x41"})", &e).ok());
}

TEST(JsonDecode, AnyValueAndGenericDocuments) {
  Event e;
  ASSERT_TRUE(DecodeJson(R"({"message": {"formatted": "hi", "params": [1, 2.0]}})", &e).ok());
  ASSERT_TRUE(e.message.is_object());
  EXPECT_EQ(e.message.Find("formatted")->text(), "hi");
  // A number inside a JsonValue keeps its source text, so 2.0 is not reformatted to 2.
  EXPECT_EQ(e.message.Find("params")->items()[1].text(), "2.0");

  Result<JsonValue> v = ParseJsonValue(R"({"b": 1, "a": {"y": null, "x": [true]}, "b": 2})");
  ASSERT_TRUE(v.ok());
  ASSERT_EQ(v->members().size(), 2u);  // the repeated key kept its place
  EXPECT_EQ(v->members()[0].key, "b");
  EXPECT_EQ(*v->Find("b")->AsInt64(), 2);
  // Encoding a JsonValue writes object keys sorted and without whitespace.
  EXPECT_EQ(*EncodeJson(*v), R"({"a":{"x":[true],"y":null},"b":2})");
}

struct Pretty {
  std::string name;
  std::vector<int64_t> list;
  std::map<std::string, std::string> empty;
  bool create = false;
};
// create is kOmitEmpty, so false drops it, while the empty map is still written.
const JsonFields<Pretty>& JsonFieldsOf(const Pretty*) {
  static const JsonFields<Pretty> fields{
      {"name", &Pretty::name}, {"list", &Pretty::list}, {"empty", &Pretty::empty}, {"create", &Pretty::create, kOmitEmpty}};
  return fields;
}

TEST(JsonEncode, Strings) {
  struct Case {
    std::string in;
    std::string want;
  } cases[] = {
      {"plain", R"("plain")"},
      {"<a href=\"x\">&</a>", R"("\u003ca href=\"x\"\u003e\u0026\u003c/a\u003e")"},
      {"tab\tnl\ncr\rbs\\", R"("tab\tnl\ncr\rbs\\")"},
      {std::string("\b\f\x01\x1f\x7f", 5), "\"\\u0008\\u000c\\u0001\\u001f\x7f\""},
      {std::string("nul\0", 4), R"("nul\u0000")"},
      {"\xe2\x80\xa8\xe2\x80\xa9", R"("\u2028\u2029")"},
      {"bad\xff\xfe", R"("bad\ufffd\ufffd")"},
      {"trunc\xe2\x82", R"("trunc\ufffd\ufffd")"},
      {"\xed\xa0\x80", R"("\ufffd\ufffd\ufffd")"},  // an encoded surrogate
      {"em — dash, 😀", "\"em — dash, 😀\""},
  };
  for (const Case& c : cases) {
    EXPECT_EQ(*EncodeJson(c.in), c.want) << c.in;
  }
  // With HTML escaping off, <, & and > are written unchanged.
  JsonWriter raw(JsonStyle::kCompact, /*escape_html=*/false);
  raw.String("<&>");
  EXPECT_EQ(raw.str(), R"("<&>")");
}

TEST(JsonEncode, Numbers) {
  struct Case {
    double in;
    const char* want;
  } cases[] = {
      {200.0 / 3, "66.66666666666667"},
      {1e21, "1e+21"},
      {1e20, "100000000000000000000"},
      {0.1, "0.1"},
      {100, "100"},
      {-0.0, "-0"},
      {0, "0"},
      {1e-6, "0.000001"},
      {1e-7, "1e-7"},
      {1.5e-10, "1.5e-10"},
      {-2.5e300, "-2.5e+300"},
      {123456789.125, "123456789.125"},
  };
  // Doubles print in shortest round-trip form. They use plain decimals from 1e-6 up to below 1e21
  // and exponent form outside that range, as the 1e20/1e21 and 1e-6/1e-7 rows show.
  for (const Case& c : cases) EXPECT_EQ(FormatJsonDouble(c.in), c.want) << c.want;

  std::vector<int64_t> ints{std::numeric_limits<int64_t>::min(), 0, std::numeric_limits<int64_t>::max()};
  EXPECT_EQ(*EncodeJson(ints), "[-9223372036854775808,0,9223372036854775807]");
  // NaN and infinity have no JSON form, so encoding them fails.
  EXPECT_FALSE(EncodeJson(std::nan("")).ok());
  EXPECT_FALSE(EncodeJson(std::numeric_limits<double>::infinity()).ok());
}

TEST(JsonEncode, RecordsMapsAndPrettyLayout) {
  Pretty p{"n", {1, 2}, {}, false};
  // Struct members are written in table order, not sorted.
  EXPECT_EQ(*EncodeJson(p), R"({"name":"n","list":[1,2],"empty":{}})");
  p.create = true;
  p.list.clear();
  EXPECT_EQ(*EncodeJson(p, JsonStyle::kPretty),
            "{\n  \"name\": \"n\",\n  \"list\": [],\n  \"empty\": {},\n  \"create\": true\n}");

  std::map<std::string, std::string> tags{{"b", "2"}, {"B", "1"}, {"a", "<"}};
  // std::map orders keys bytewise, so upper-case B comes before a.
  EXPECT_EQ(*EncodeJson(tags), R"({"B":"1","a":"\u003c","b":"2"})");

  JsonWriter w(JsonStyle::kPretty);
  // Pretty mode reindents raw text and keeps its key order and number text such as 1.50.
  w.BeginObject().Key("raw").Raw("{\"z\": [1,  {\"q\":null}], \"a\": 1.50}").Key("n").Null().EndObject();
  EXPECT_EQ(w.str(),
            "{\n  \"raw\": {\n    \"z\": [\n      1,\n      {\n        \"q\": null\n      }\n    ],\n"
            "    \"a\": 1.50\n  },\n  \"n\": null\n}");
  EXPECT_TRUE(w.status().ok());
}

TEST(JsonEncode, MisuseIsReported) {
  // status() reports an unclosed container, a value in an object without a key, and raw text that
  // does not parse.
  JsonWriter unclosed;
  unclosed.BeginArray();
  EXPECT_FALSE(unclosed.status().ok());
  JsonWriter no_key;
  no_key.BeginObject().Int(1).EndObject();
  EXPECT_FALSE(no_key.status().ok());
  JsonWriter bad_raw;
  bad_raw.Raw("{nope");
  EXPECT_FALSE(bad_raw.status().ok());
}

TEST(JsonRoundTrip, DecodeThenEncode) {
  Event e;
  ASSERT_TRUE(DecodeJson(R"({"level":"error","ts":1,"tags":{"z":"1","a":"&"},"frames":[{"function":"main"}],
                             "extra":{"k": [1, 2]}})",
                         &e)
                  .ok());
  // Every member is written, including the empty LEVEL and default numbers. Map keys come out
  // sorted, an absent optional becomes null, the empty message is omitted, and extra's raw text is
  // compacted.
  EXPECT_EQ(*EncodeJson(e),
            R"({"level":"error","LEVEL":"","ts":1,"ratio":0,"ok":false,"fingerprint":[],)"
            R"("tags":{"a":"\u0026","z":"1"},"frames":[{"function":"main","in_app":null}],"extra":{"k":[1,2]}})");
}

}  // namespace
}  // namespace zavro::base
