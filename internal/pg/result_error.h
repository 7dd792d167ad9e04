// The error a failed statement's result stands for.
#pragma once

#include "internal/base/error.h"

typedef struct pg_result PGresult;

namespace zavro::pg {

// An engine error keeps the engine's own text, Code::kEngine and the SQLSTATE
// in detail(); a failure libpq made up itself (no SQLSTATE: the connection
// went away) is Code::kUnavailable.
base::Error ErrorOfResult(const PGresult* res);

}  // namespace zavro::pg
