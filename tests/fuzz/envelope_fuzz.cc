// An envelope body as the envelope endpoint sees it: opened by its
// Content-Encoding, split into lines, each item header and payload decoded,
// and every decoded record put through what acceptance computes from it.
//
// Input: the first byte picks the Content-Encoding, the rest is the body.
#include <cstddef>
#include <cstdint>
#include <string>
#include <string_view>
#include <vector>

#include "internal/base/json.h"
#include "internal/ingest/body.h"
#include "internal/ingest/event.h"
#include "internal/ingest/fingerprint.h"
#include "internal/ingest/lines.h"
#include "tests/fuzz/check.h"

namespace {

using namespace zavro;
using namespace zavro::ingest;

struct ItemHeader {
  std::string type;
};
// The JSON reader finds this overload by the pointer's type and learns from it which key fills
// which member; only "type" is mapped.
const base::JsonFields<ItemHeader>& JsonFieldsOf(const ItemHeader*) {
  static const base::JsonFields<ItemHeader> f{{"type", &ItemHeader::type}};
  return f;
}

// data[0] % 7 picks one, e.g. byte 9 gives index 2, "gzip"; case and list variants and the empty
// value are fed to openBody alongside the plain names.
constexpr std::string_view kEncodings[] = {"", "identity", "gzip", "deflate", "GZIP", "br", "gzip, deflate"};

void event(std::string_view payload) {
  SentryEvent e;
  // Payloads that do not decode strictly are skipped; each one that does must give a 16-byte
  // fingerprint and encode its exception and tags again.
  if (!base::DecodeJsonStrict(payload, &e).ok()) return;
  auto [fp, title] = fingerprint(e);
  FUZZ_CHECK(fp.size() == 16);
  (void)culprit(e);
  (void)e.sdkName();
  (void)e.time().UnixMillis();
  FUZZ_CHECK(base::EncodeJson(e.Exception).ok());
  FUZZ_CHECK(base::EncodeJson(e.Tags).ok());
}

void transaction(std::string_view payload) {
  SentryTransaction t;
  if (!base::DecodeJsonStrict(payload, &t).ok()) return;
  // A start time that is missing or does not parse falls back to now, as does each bucket's start
  // time in session and sessions.
  const When start = parseWhen(t.StartTimestamp).value_or(When::Now());
  (void)start.UnixMillis();
  if (std::optional<When> end = parseWhen(t.Timestamp)) (void)end->UnixMillis();
}

void session(std::string_view payload) {
  SentrySession s;
  if (!base::DecodeJsonStrict(payload, &s).ok()) return;
  (void)parseWhen(s.Started).value_or(When::Now()).UnixMillis();
}

void sessions(std::string_view payload) {
  SentrySessionAgg agg;
  if (!base::DecodeJsonStrict(payload, &agg).ok()) return;
  for (const SessionBucket& b : agg.Aggregates) (void)parseWhen(b.Started).value_or(When::Now()).UnixMillis();
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  if (size == 0) return 0;
  const std::string_view encoding = kEncodings[data[0] % std::size(kEncodings)];
  std::string_view raw(reinterpret_cast<const char*>(data) + 1, size - 1);

  base::Result<Body> body = openBody(encoding, raw);
  if (!body.ok()) return 0;
  base::Result<std::string_view> text = body->ReadAll();
  if (!text.ok()) return 0;
  // However the body was encoded, the decoded text stays within kMaxDecodedBytes.
  FUZZ_CHECK(text->size() <= kMaxDecodedBytes);

  const std::vector<std::string> lines = splitLines(*text);
  size_t total = 0;
  for (const std::string& line : lines) {
    // No line keeps a newline, and the lines together are never longer than the text they came
    // from.
    FUZZ_CHECK(line.find('\n') == std::string::npos);
    total += line.size();
  }
  FUZZ_CHECK(total <= text->size());

  for (size_t i = 1; i + 1 < lines.size(); i += 2) {
    ItemHeader header;
    // A header that fails strict decoding drops its pair, and the loop still steps by two; types
    // other than the four named are ignored.
    if (!base::DecodeJsonStrict(lines[i], &header).ok()) continue;
    const std::string& payload = lines[i + 1];
    if (header.type == "event") event(payload);
    else if (header.type == "transaction") transaction(payload);
    else if (header.type == "session") session(payload);
    else if (header.type == "sessions") sessions(payload);
  }
  return 0;
}
