/*
 * Turns one parsed statement into answers on a ResultWriter. Execute dispatches on the Statement
 * variant: it answers session, SHOW and literal SELECT statements itself, sends SELECT to the
 * session's Database, and sends every remaining alternative to Database::Write. Each successful
 * path sends optional Columns and Rows followed by one Complete tag, or EmptyQuery for an empty
 * statement. AnswerWrite maps a write's outcome to its tag, so writes run elsewhere can be
 * answered the same way.
 */
#include "engine/executor.h"

#include <fmt/format.h>

#include "engine/sqlstate.h"

namespace ferx {

using zavro::base::Context;
using zavro::base::Result;
using zavro::base::Status;

namespace {

// Sends the values as a one-column text result. Each Cell points into a string of values, which
// must stay alive until Row returns.
Status EmitText(ResultWriter& out, std::string_view column, const std::vector<std::string>& values,
                std::string_view tag) {
  out.Columns({{std::string(column), ColumnType::kText}});
  for (const std::string& v : values) {
    Cell c{v.data(), v.size(), false};
    ZAVRO_RETURN_IF_ERROR(out.Row(&c, 1));
  }
  out.Complete(tag);
  return {};
}

Status ShowTablesOf(const Session& s, ResultWriter& out) {
  auto cat = s.database->catalog();
  out.Columns({{"name", ColumnType::kText}, {"kind", ColumnType::kText}, {"retention_days", ColumnType::kInt}});
  for (const auto& [name, t] : cat->tables) {
    std::string kind = t->rows ? "rows" : "time series";
    std::string days = std::to_string(t->retention_days);
    // The third cell is NULL for rows tables, which have no retention. kind and days are locals,
    // so their Cells stay valid through Row.
    Cell cells[3] = {{name.data(), name.size(), false},
                     {kind.data(), kind.size(), false},
                     {days.data(), days.size(), t->rows}};
    ZAVRO_RETURN_IF_ERROR(out.Row(cells, 3));
  }
  out.Complete("SHOW");
  return {};
}

}  // namespace

// Answers are fixed, except session_authorization, which echoes the session user. is_superuser
// reports on for every session.
std::optional<std::string> ParameterValue(const Session& session, std::string_view name) {
  if (name == "server_version") return std::string(kServerVersion);
  if (name == "ferx_db_version") return std::string(kVersion);
  if (name == "server_encoding" || name == "client_encoding") return "UTF8";
  if (name == "datestyle") return "ISO, MDY";
  if (name == "timezone") return "UTC";
  if (name == "intervalstyle") return "postgres";
  if (name == "integer_datetimes" || name == "standard_conforming_strings") return "on";
  // "transaction isolation level" is the name the parser builds from SHOW TRANSACTION ISOLATION
  // LEVEL.
  if (name == "transaction_isolation" || name == "transaction isolation level" || name == "default_transaction_isolation")
    return "read committed";
  if (name == "is_superuser") return "on";
  if (name == "session_authorization") return session.user;
  if (name == "application_name") return "";
  if (name == "search_path") return "public";
  if (name == "max_identifier_length") return "63";
  return std::nullopt;
}

// The last else takes every alternative not named before it, so a new statement kind reaches
// Database::Write unless a branch is added for it.
Status Execute(Engine& engine, Session& session, const Statement& statement, ResultWriter& out, const Context& ctx) {
  return std::visit(
      [&](const auto& s) -> Status {
        using T = std::decay_t<decltype(s)>;
        if constexpr (std::is_same_v<T, EmptyStatement>) {
          out.EmptyQuery();
          return {};
        } else if constexpr (std::is_same_v<T, CreateDatabase>) {
          ZAVRO_RETURN_IF_ERROR(engine.CreateDatabase(s.name, session.user));
          out.Complete("CREATE DATABASE");
          return {};
        } else if constexpr (std::is_same_v<T, ShowTables>) {
          return ShowTablesOf(session, out);
        } else if constexpr (std::is_same_v<T, ShowParameter>) {
          auto v = ParameterValue(session, s.name);
          if (!v) {
            return SqlError(sqlstate::kUndefinedObject,
                            fmt::format("unrecognized configuration parameter \"{}\"", s.name));
          }
          return EmitText(out, s.name, {*v}, "SHOW");
        } else if constexpr (std::is_same_v<T, SetParameter>) {
          out.Complete("SET");
          return {};
        } else if constexpr (std::is_same_v<T, Transaction>) {
          // Only records whether BEGIN was last seen. COMMIT and ROLLBACK both clear the flag, and
          // nothing here touches data.
          session.in_transaction = s.kind == Transaction::kBegin;
          out.Complete(s.kind == Transaction::kBegin ? "BEGIN" : s.kind == Transaction::kCommit ? "COMMIT" : "ROLLBACK");
          return {};
        } else if constexpr (std::is_same_v<T, Select>) {
          // Query streams rows into out and returns their count, which becomes the tag: 3 rows
          // give "SELECT 3".
          auto n = session.database->Query(s, out, ctx);
          if (!n.ok()) return n.error();
          out.Complete(fmt::format("SELECT {}", *n));
          return {};
        } else if constexpr (std::is_same_v<T, SelectValues>) {
          std::vector<OutColumn> cols;
          std::vector<std::string> texts;
          std::vector<Cell> cells;
          // All texts are built before any Cell is made, because the cells point into texts and
          // push_back could move those strings. Integers become their decimal text, while NULL
          // literals carry the null flag and a text column type.
          for (const Literal& v : s.values) {
            cols.push_back({"?column?", v.kind == Literal::kInt ? ColumnType::kInt : ColumnType::kText});
            texts.push_back(v.kind == Literal::kInt ? std::to_string(v.i) : v.s);
          }
          for (size_t i = 0; i < texts.size(); ++i)
            cells.push_back({texts[i].data(), texts[i].size(), s.values[i].kind == Literal::kNull});
          out.Columns(cols);
          ZAVRO_RETURN_IF_ERROR(out.Row(cells.data(), cells.size()));
          out.Complete("SELECT 1");
          return {};
        } else if constexpr (std::is_same_v<T, SleepStatement>) {
          // A true result from WaitFor is taken as the context ending early, and its error is
          // returned before any column or row is sent.
          if (ctx.WaitFor(std::chrono::milliseconds(s.millis))) return ctx.Err();
          out.Columns({{"pg_sleep", ColumnType::kText}});
          Cell c{"", 0, false};
          ZAVRO_RETURN_IF_ERROR(out.Row(&c, 1));
          out.Complete("SELECT 1");
          return {};
        } else {
          // Every other statement changes data or schema: the writer runs it.
          return AnswerWrite(statement, session.database->Write(statement, ctx), out);
        }
      },
      statement);
}

bool IsWrite(const Statement& statement) {
  return std::holds_alternative<Insert>(statement) || std::holds_alternative<Update>(statement) ||
         std::holds_alternative<Delete>(statement) || std::holds_alternative<CreateTable>(statement) ||
         std::holds_alternative<DropTable>(statement) || std::holds_alternative<AddColumn>(statement) ||
         std::holds_alternative<SetRetention>(statement);
}

// An error is returned with nothing written, leaving the answer to the caller.
Status AnswerWrite(const Statement& statement, const Result<WriteResult>& r, ResultWriter& out) {
  if (!r.ok()) return r.error();
  if (std::holds_alternative<Insert>(statement)) {
    // Inserts that report xids answer with one text row per xid. The 0 in "INSERT 0 n" is the OID
    // field of PostgreSQL's tag.
    if (r->returns_xids) return EmitText(out, "xid", r->xids, fmt::format("INSERT 0 {}", r->count));
    out.Complete(fmt::format("INSERT 0 {}", r->count));
  } else if (std::holds_alternative<Update>(statement)) {
    out.Complete(fmt::format("UPDATE {}", r->count));
  } else if (std::holds_alternative<Delete>(statement)) {
    out.Complete(fmt::format("DELETE {}", r->count));
  } else if (std::holds_alternative<CreateTable>(statement)) {
    out.Complete("CREATE TABLE");
  } else if (std::holds_alternative<DropTable>(statement)) {
    out.Complete("DROP TABLE");
  } else {
    // AddColumn, SetRetention and any other alternative end here.
    out.Complete("ALTER TABLE");
  }
  return {};
}

}  // namespace ferx
