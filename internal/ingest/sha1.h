// Lower-case hex SHA-1 for grouping hashes.
// Local stand-in until internal/base offers its digest helpers.
#pragma once

#include <string>
#include <string_view>

namespace zavro::ingest {

std::string sha1Hex(std::string_view data);

}  // namespace zavro::ingest
