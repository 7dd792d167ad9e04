// The JSON reader on arbitrary bytes: parsing, decoding into every kind of
// field, and the write/read round trip of whatever parses.
#include <cstddef>
#include <cstdint>
#include <map>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "internal/base/json.h"
#include "tests/fuzz/check.h"

namespace {

using namespace zavro::base;

struct Inner {
  std::optional<bool> flag;
  std::vector<int64_t> ints;
};

// Has one member of each kind the JSON reader fills: string, signed and unsigned integers, bool,
// double, list, map, optional nested object, raw text and any value.
struct Record {
  std::string name;
  int64_t count = 0;
  uint16_t small = 0;
  bool on = false;
  double ratio = 0;
  std::vector<std::string> list;
  std::map<std::string, std::string> tags;
  std::optional<Inner> inner;
  RawJson raw;
  JsonValue any;
};

const JsonFields<Inner>& JsonFieldsOf(const Inner*) {
  static const JsonFields<Inner> f{{"flag", &Inner::flag}, {"ints", &Inner::ints}};
  return f;
}

const JsonFields<Record>& JsonFieldsOf(const Record*) {
  static const JsonFields<Record> f{
      {"name", &Record::name},   {"count", &Record::count}, {"small", &Record::small},
      {"on", &Record::on},       {"ratio", &Record::ratio}, {"list", &Record::list},
      {"tags", &Record::tags},   {"inner", &Record::inner}, {"raw", &Record::raw},
      {"any", &Record::any, kOmitEmpty},
  };
  return f;
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  std::string_view text(reinterpret_cast<const char*>(data), size);

  Record record;
  // Decoding here uses the non-strict reader, but the re-encoded text must pass the strict one.
  if (DecodeJson(text, &record).ok()) {
    // A decoded record encodes, and its encoding decodes again.
    Result<std::string> out = EncodeJson(record);
    FUZZ_CHECK(out.ok());
    Record again;
    FUZZ_CHECK(DecodeJsonStrict(*out, &again).ok());
    // Only name, count, list and tags are compared between the two decodes.
    FUZZ_CHECK(again.name == record.name && again.count == record.count && again.list == record.list &&
               again.tags == record.tags);
  }

  Result<JsonValue> value = ParseJsonValue(text);
  Result<JsonDocument> doc = JsonDocument::ParseStrict(text);
  // The value parser and the strict document parser must accept and reject the same texts.
  FUZZ_CHECK(value.ok() == doc.ok());
  if (!value.ok()) {
    (void)JsonDocument::Parse(text);
    return 0;
  }

  // Writing is stable: what was written once is written the same way again.
  for (JsonStyle style : {JsonStyle::kCompact, JsonStyle::kPretty}) {
    // The comparison starts from the written form, not the input, so the input's own spacing and
    // number spelling cannot affect it.
    Result<std::string> first = EncodeJson(*value, style);
    FUZZ_CHECK(first.ok());
    Result<JsonValue> reread = ParseJsonValue(*first);
    FUZZ_CHECK(reread.ok());
    Result<std::string> second = EncodeJson(*reread, style);
    FUZZ_CHECK(second.ok() && *second == *first);
  }
  return 0;
}
