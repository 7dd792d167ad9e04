// Small text helpers of the console handlers. E-mails are compared and
// lower-cased in ASCII, the same way the control store keys password rows.
#pragma once

#include <string>
#include <string_view>

#include "internal/http/request.h"

namespace zavro::panel {

std::string lowerASCII(std::string_view s);

// `s` without leading and trailing ASCII white space.
std::string_view trimSpace(std::string_view s);

// The value of the first cookie called `name` in the request's Cookie
// headers, "" when there is none. A value in double quotes loses them.
std::string requestCookie(const http::Request& r, std::string_view name);

}  // namespace zavro::panel
