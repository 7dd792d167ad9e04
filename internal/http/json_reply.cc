/*
 * Builds JSON reply bodies, either a value plus a newline or an {"error":...} object with the
 * message quoted by base::Quote, and passes each with its status to WriteJSONText.
 */
#include "internal/http/json_reply.h"

#include <string>

#include "internal/base/quote.h"

namespace zavro::http {

void WriteJSONLine(ResponseWriter& w, std::string_view json) {
  std::string body;
  body.reserve(json.size() + 1);
  body.append(json).push_back('\n');
  WriteJSONText(w, 200, body);
}

void WriteJSONError(ResponseWriter& w, int status, std::string_view message) {
  std::string body = "{\"error\":";
  body += base::Quote(message);
  body += '}';
  WriteJSONText(w, status, body);
}

}  // namespace zavro::http
