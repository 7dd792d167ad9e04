// Runs parsed statements for one client session.
#pragma once

#include <memory>
#include <string>
#include <string_view>

#include "engine/ast.h"
#include "engine/database.h"
#include "engine/engine.h"
#include "engine/sink.h"
#include "internal/base/context.h"
#include "internal/base/result.h"

namespace ferx {

// The engine's own version, reported as the parameter status
// "ferx_db_version".
inline constexpr std::string_view kVersion = "0.1.34";
// What "server_version" reports; clients read it as a PostgreSQL version.
inline constexpr std::string_view kServerVersion = "15.0";

// Receives the result of each statement; the wire protocol implements it.
class ResultWriter : public RowSink {
 public:
  virtual void Complete(std::string_view tag) = 0;
  virtual void EmptyQuery() = 0;
};

struct Session {
  std::string user;
  std::shared_ptr<Database> database;
  bool in_transaction = false;  // between BEGIN and COMMIT/ROLLBACK
};

// The value SHOW reports for a session parameter, if it is one the engine
// knows (names in lower case).
std::optional<std::string> ParameterValue(const Session& session, std::string_view name);

// True for the statements that Execute hands to Database::Write (data and
// schema changes).
bool IsWrite(const Statement& statement);

// Answers a write statement with the outcome of Database::Write (or one
// result of WriteAll): its rows and tag, or its error.
zavro::base::Status AnswerWrite(const Statement& statement, const zavro::base::Result<WriteResult>& result,
                                ResultWriter& out);

zavro::base::Status Execute(Engine& engine, Session& session, const Statement& statement, ResultWriter& out,
                            const zavro::base::Context& ctx);

}  // namespace ferx
