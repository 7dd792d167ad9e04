// Content types: by file extension for static files, and a small sniffer for
// bodies sent without a Content-Type (the answer Go's DetectContentType
// gives for the bodies this system sends: HTML, text, or binary).
#pragma once

#include <string>
#include <string_view>

namespace zavro::http {

// The type for the extension of `name` (".js" -> "text/javascript;
// charset=utf-8"), matched without regard to case; "" when unknown.
std::string_view ContentTypeByExtension(std::string_view name);

// "text/html; charset=utf-8", "text/plain; charset=utf-8" or
// "application/octet-stream" from the first bytes of `data`.
std::string_view DetectContentType(std::string_view data);

}  // namespace zavro::http
