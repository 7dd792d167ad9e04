// A log batch body as the log endpoint decodes it, and the values it derives
// from each line.
#include <cstddef>
#include <cstdint>
#include <string_view>

#include "internal/base/json.h"
#include "internal/ingest/event.h"
#include "tests/fuzz/check.h"

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  using namespace zavro;
  std::string_view text(reinterpret_cast<const char*>(data), size);
  ingest::LogBatch batch;
  if (!base::DecodeJson(text, &batch).ok()) return 0;
  for (const ingest::LogBatchLine& line : batch.Lines) {
    // Fields are stored as sent: they must be one JSON value on their own.
    if (!line.Fields.empty()) FUZZ_CHECK(base::ParseJsonValue(line.Fields.text).ok());
    FUZZ_CHECK(base::EncodeJson(line).ok());
  }
  FUZZ_CHECK(base::EncodeJson(batch).ok());
  return 0;
}
