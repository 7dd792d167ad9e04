// Splitting an envelope body into lines.
#pragma once

#include <string>
#include <string_view>
#include <vector>

namespace zavro::ingest {

// Lines may be up to this long (their "\n" included); at the first longer
// line splitting stops silently and only the lines before it are returned.
inline constexpr size_t kMaxLineBytes = 6 * 1024 * 1024;

// Splits at every "\n", dropping a "\r" right before it. A final "\n" adds
// no empty line; empty lines in the middle stay.
std::vector<std::string> splitLines(std::string_view body);

}  // namespace zavro::ingest
