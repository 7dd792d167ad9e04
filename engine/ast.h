// The statements ferx-db understands, as parsed from SQL text.
//
// Names are already case-folded (unquoted identifiers to lower case), and
// literals are decoded (doubled quotes undone). Validation against the
// catalog happens later, when a statement is run.
#pragma once

#include <cstdint>
#include <optional>
#include <string>
#include <variant>
#include <vector>

namespace ferx {

enum class ColumnType { kText, kInt };
const char* ColumnTypeName(ColumnType t);  // "text" or "bigint"

struct Literal {
  enum Kind { kNull, kInt, kText } kind = kNull;
  int64_t i = 0;
  std::string s;

  static Literal Null() { return {}; }
  static Literal Int(int64_t v) { return {kInt, v, {}}; }
  static Literal Text(std::string v) { return {kText, 0, std::move(v)}; }
  bool operator==(const Literal&) const = default;
};

struct ColumnDef {
  std::string name;
  ColumnType type = ColumnType::kText;
  bool operator==(const ColumnDef&) const = default;
};

enum class CompareOp { kEq, kNe, kLt, kLe, kGt, kGe, kBetween, kIsNull, kIsNotNull };

// One condition of a WHERE clause; conditions are joined by AND.
struct Condition {
  std::string column;
  CompareOp op = CompareOp::kEq;
  Literal value;  // the right-hand side (the lower bound for BETWEEN)
  Literal high;   // the upper bound for BETWEEN
  bool operator==(const Condition&) const = default;
};

struct CreateDatabase {
  std::string name;
};

// CREATE ROWS TABLE (rows = true) or CREATE TABLE ... WITH (RETENTION n d).
struct CreateTable {
  std::string name;
  bool rows = false;
  bool if_not_exists = false;
  std::vector<ColumnDef> columns;
  int64_t retention_days = 0;  // 0: keep forever
};

struct DropTable {
  std::string name;
  bool if_exists = false;
};

struct AddColumn {
  std::string table;
  ColumnDef column;
};

struct SetRetention {
  std::string table;
  int64_t days = 0;
};

struct ShowTables {};

struct ShowParameter {
  std::string name;
};

struct SetParameter {};

// BEGIN, COMMIT and ROLLBACK are accepted so clients that wrap statements in
// transactions work; every statement commits on its own.
struct Transaction {
  enum Kind { kBegin, kCommit, kRollback } kind = kBegin;
};

struct Insert {
  std::string table;
  std::vector<std::string> columns;  // empty: every column in table order
  std::vector<std::vector<Literal>> rows;
};

struct Select {
  std::string table;
  std::vector<std::string> columns;  // empty: "*"
  std::vector<Condition> where;
  std::optional<std::string> order_by;
  bool descending = false;
  std::optional<int64_t> limit;
};

// SELECT of literals without FROM, such as "SELECT 1".
struct SelectValues {
  std::vector<Literal> values;
};

struct Update {
  std::string table;
  std::vector<std::pair<std::string, Literal>> set;
  std::vector<Condition> where;
};

struct Delete {
  std::string table;
  std::vector<Condition> where;
};

// "SELECT pg_sleep(n)": waits n seconds (or until cancelled).
struct SleepStatement {
  int64_t millis = 0;
};

// A statement made only of blanks and comments.
struct EmptyStatement {};

using Statement = std::variant<EmptyStatement, CreateDatabase, CreateTable, DropTable, AddColumn,
                               SetRetention, ShowTables, ShowParameter, SetParameter, Transaction,
                               Insert, Select, SelectValues, SleepStatement, Update, Delete>;

}  // namespace ferx
