// Quote: a text as a double-quoted literal with backslash escapes, in the
// form Go's %q verb gives it, used in messages that show user input:
//
//   Quote("a\"b\n")      -> "\"a\\\"b\\n\""
//   Quote("caf\xc3\xa9")  -> "\"café\""      (printable runes stay as they are)
//   Quote("\x01\xff")     -> "\"\\x01\\xff\"" (controls and bad bytes as \x..)
//   Quote("\u00a0")       -> "\"\\u00a0\""   (non-printable runes as \u.... / \U........)
//
// Printability follows Unicode's letters, marks, numbers, punctuation and
// symbols plus the ASCII space; this implementation knows the non-printable
// ranges that occur in practice (controls, separators, format characters,
// private use, noncharacters) rather than the full Unicode tables.
#pragma once

#include <string>
#include <string_view>

namespace zavro::base {

std::string Quote(std::string_view text);

// Whether Quote writes `rune` as it is.
bool IsPrintableRune(char32_t rune);

}  // namespace zavro::base
