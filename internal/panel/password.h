// Console passwords: bcrypt with cost 10.
#pragma once

#include <string>
#include <string_view>

#include "internal/base/result.h"

namespace zavro::panel {

// The bcrypt hash (60 characters, cost 10) of `plain`. Refuses passwords
// shorter than 8 bytes ("the password must be at least 8 characters") and
// longer than 72 ("bcrypt: password length exceeds 72 bytes").
base::Result<std::string> HashPassword(std::string_view plain);

// Whether `plain` is the password of `hash`. Malformed hashes never match.
bool CheckPassword(std::string_view hash, std::string_view plain);

}  // namespace zavro::panel
