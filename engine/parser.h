// SQL text to statements.
//
// Parse() reads one Query message's text: statements separated by ";", each
// possibly empty or made of comments only. Keywords are matched in any case;
// unquoted identifiers are folded to lower case, "quoted" ones are kept as
// written. String literals are read the standard way: a doubled single quote
// stands for one and a backslash has no special meaning. Comments are "--" to
// the end of the line and "/* ... */" (which may nest).
//
// Errors carry SQLSTATE 42601 (syntax) or 22003 (a number out of range).
#pragma once

#include <string_view>
#include <vector>

#include "engine/ast.h"
#include "internal/base/result.h"

namespace ferx {

// Every statement of `sql` in order. A text made only of blanks, comments and
// semicolons gives a single EmptyStatement.
zavro::base::Result<std::vector<Statement>> Parse(std::string_view sql);

}  // namespace ferx
