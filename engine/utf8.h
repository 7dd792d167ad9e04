// Checks the text clients send: statements, startup parameters, messages.
#pragma once

#include <string_view>

namespace ferx {

// Strict UTF-8: no overlong forms, no surrogates, nothing past U+10FFFF.
bool ValidUtf8(std::string_view s);

}  // namespace ferx
