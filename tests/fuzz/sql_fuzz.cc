// The engine's SQL parser on arbitrary text. Parsing is a pure function, so
// the same text must give the same outcome twice.
#include <cstddef>
#include <cstdint>
#include <string_view>

#include "engine/parser.h"
#include "tests/fuzz/check.h"

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  std::string_view sql(reinterpret_cast<const char*>(data), size);
  auto first = ferx::Parse(sql);
  auto second = ferx::Parse(sql);
  FUZZ_CHECK(first.ok() == second.ok());
  if (first.ok()) {
    FUZZ_CHECK(!first->empty() && first->size() == second->size());
  } else {
    FUZZ_CHECK(!first.error().message().empty() && first.error().message() == second.error().message());
  }
  return 0;
}
