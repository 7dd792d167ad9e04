#include "internal/ingest/lines.h"

namespace zavro::ingest {

std::vector<std::string> splitLines(std::string_view body) {
  std::vector<std::string> lines;
  size_t start = 0;
  while (start < body.size()) {
    const size_t nl = body.find('\n', start);
    // A line must fit the scan buffer together with its terminator; the last
    // line needs one spare byte to see the end of the body.
    const size_t span = (nl == std::string_view::npos ? body.size() : nl + 1) - start;
    if (span >= kMaxLineBytes + (nl == std::string_view::npos ? 0 : 1)) break;
    std::string_view line = body.substr(start, (nl == std::string_view::npos ? body.size() : nl) - start);
    if (nl != std::string_view::npos && !line.empty() && line.back() == '\r') line.remove_suffix(1);
    lines.emplace_back(line);
    if (nl == std::string_view::npos) break;
    start = nl + 1;
  }
  return lines;
}

}  // namespace zavro::ingest
