// The program version, fixed at build time. Handed to the setup server and
// the console server.
#pragma once

#include <string_view>

namespace zavro {

inline constexpr std::string_view kVersion = "0.1.23";

}  // namespace zavro
