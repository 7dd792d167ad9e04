/*
 * Turns a failed libpq result into a base::Error, preferring the primary message field over
 * libpq's full formatted message.
 */
#include "internal/pg/result_error.h"

#include <libpq-fe.h>

#include <string>

namespace zavro::pg {

base::Error ErrorOfResult(const PGresult* res) {
  const char* primary = PQresultErrorField(res, PG_DIAG_MESSAGE_PRIMARY);
  const char* state = PQresultErrorField(res, PG_DIAG_SQLSTATE);
  std::string text = primary ? primary : PQresultErrorMessage(res);
  while (!text.empty() && (text.back() == '\n' || text.back() == ' ')) text.pop_back();
  if (text.empty()) text = "pg: statement failed";
  if (state == nullptr) return base::Error(std::move(text), base::Code::kUnavailable);
  base::Error err(std::move(text), base::Code::kEngine);
  err.set_detail(state);
  return err;
}

}  // namespace zavro::pg
