// HTTP dates ("Mon, 02 Jan 2006 15:04:05 GMT"), for Date, Last-Modified and
// the conditional request headers.
#pragma once

#include <ctime>
#include <optional>
#include <string>
#include <string_view>

namespace zavro::http {

std::string FormatHTTPDate(std::time_t t);

// Parses the IMF-fixdate form (also RFC 850 and asctime forms, which
// clients may still send). nullopt when malformed.
std::optional<std::time_t> ParseHTTPDate(std::string_view s);

}  // namespace zavro::http
