#include "internal/ctrl/engineversion.h"

#include <fmt/format.h>

#include <charconv>

namespace zavro::ctrl {

std::array<int64_t, 3> engineVer(std::string_view v) {
  std::array<int64_t, 3> out{0, 0, 0};
  // At most four pieces: whatever follows the third dot stays in the fourth
  // and is never read.
  for (size_t i = 0; i < 3; ++i) {
    size_t dot = v.find('.');
    std::string_view piece = v.substr(0, dot);
    size_t digits = 0;
    while (digits < piece.size() && piece[digits] >= '0' && piece[digits] <= '9') ++digits;
    int64_t n = 0;
    auto [end, ec] = std::from_chars(piece.data(), piece.data() + digits, n);
    out[i] = (digits > 0 && ec == std::errc()) ? n : 0;
    if (dot == std::string_view::npos) break;
    v.remove_prefix(dot + 1);
  }
  return out;
}

int cmpVer(const std::array<int64_t, 3>& a, const std::array<int64_t, 3>& b) {
  for (size_t i = 0; i < 3; ++i) {
    if (a[i] != b[i]) return a[i] < b[i] ? -1 : 1;
  }
  return 0;
}

base::Status CheckEngineVersion(std::string_view v) {
  if (v.empty()) {
    return base::Error(fmt::format(
        "this ferx-db engine is too old: it does not report a version (pre-{0}) — upgrade "
        "ferx-db to {0} or newer",
        kMinEngineVersion));
  }
  if (cmpVer(engineVer(v), engineVer(kMinEngineVersion)) < 0) {
    return base::Error(fmt::format(
        "this ferx-db engine is {}; zavro needs {} or newer — upgrade ferx-db", v,
        kMinEngineVersion));
  }
  return base::OkStatus();
}

}  // namespace zavro::ctrl
