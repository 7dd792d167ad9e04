// Handler: the function that answers one request.
//
// Handlers run on the server's worker threads, any number at once, and may
// block (on the database, for example); they must not keep the request or
// the writer after returning. A handler that needs to answer over a long
// time (an event stream) returns after ResponseWriter::StartStream(); one
// whose answer waits on work done elsewhere returns after
// ResponseWriter::Defer() and finishes the Responder later.
#pragma once

#include <functional>

#include "internal/http/request.h"
#include "internal/http/response.h"

namespace zavro::http {

using Handler = std::function<void(ResponseWriter& w, Request& r)>;

}  // namespace zavro::http
