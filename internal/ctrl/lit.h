// Writing text values into statements.
//
// Every statement the node sends is plain text (no bound parameters), so every
// text value goes through Lit: a single quote, the value with each single
// quote doubled, a single quote. Nothing else changes: backslashes, line
// breaks and non-ASCII bytes pass through as they are, which is how the
// engine reads literals.
//
// The one exception is the NUL byte. A statement travels to the engine as a C
// string, so a NUL would cut it short; and refusing the value would lose the
// event or log line that carried it. Lit therefore writes each NUL as U+FFFD
// (the Unicode replacement character), which keeps the rest of the value and
// shows where the unrepresentable byte was.
#pragma once

#include <string>
#include <string_view>

namespace zavro::ctrl {

std::string Lit(std::string_view v);

}  // namespace zavro::ctrl
