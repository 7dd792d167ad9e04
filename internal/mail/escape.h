// Escapers for values inserted into the HTML mail layout.
//
// The layout inserts a value in one of two places: as text (element content,
// the document title, attribute values that are not links) or as a link
// target (href). Each place has its own escaper; render code must pick the
// one that matches where the value lands.
#pragma once

#include <string>
#include <string_view>

namespace zavro::mail {

// Target written instead of a link whose scheme is not allowed. Same marker
// as Go's html/template, so it is recognisable in a received mail.
inline constexpr std::string_view kRefusedURL = "#ZgotmplZ";

// Text or quoted attribute value: &, <, >, " and ' become character
// references; NUL becomes U+FFFD.
std::string EscapeHTML(std::string_view s);

// A link target for a double-quoted href: kept only when relative or when its
// scheme is http, https or mailto (any case), else kRefusedURL. Bytes that may
// not appear in a URL are percent-encoded (existing %XX escapes are kept),
// then the result is escaped for the attribute.
std::string EscapeURLAttr(std::string_view url);

}  // namespace zavro::mail
