// Rows: the answer of one statement, read row by row.
//
//   auto rows = pool->Query(ctx, "SELECT xid, name FROM zavro_projects");
//   if (!rows.ok()) return rows.error();
//   while (rows->Next()) use(rows->Text(0), rows->Int(1));
//   if (!rows->Err().ok()) ...
//
// Values arrive as text (simple query protocol). A Rows is closed on every way
// out: destroying it before the end releases its connection, discarding the
// connection when the rest of the answer cannot be skipped without waiting.
#pragma once

#include <cstdint>
#include <memory>
#include <optional>
#include <string_view>

#include "internal/base/context.h"
#include "internal/base/result.h"

typedef struct pg_result PGresult;

namespace zavro::pg {

class Conn;
class Lease;

// Tunes the process's allocator for reading rows; call once at the start of
// a process that reads large answers. libpq's single-row mode makes and frees
// a result of a few KiB per row; glibc's malloc then merges its fast bins on
// every such request, which costs more than reading the row itself. Without
// fast bins (small freed blocks still go to the per-thread cache) a row read
// costs about 40% less CPU.
void TuneAllocatorForRows();

// A value's text as a decimal 64-bit integer; nullopt for anything else
// (empty, signs or spaces around it, out of range).
std::optional<int64_t> ParseInt64(std::string_view text);

class Rows {
 public:
  Rows(Rows&& other) noexcept;
  Rows& operator=(Rows&& other) noexcept;
  Rows(const Rows&) = delete;
  Rows& operator=(const Rows&) = delete;
  ~Rows();

  // Advances to the next row; false at the end of the rows or on a failure
  // (then Err() says which). Waits are bounded by the query's Context.
  bool Next();

  // The current row. Column indexes out of range read as NULL.
  int NumColumns() const;
  bool IsNull(int col) const;
  // The value's text; empty for NULL.
  std::string_view Text(int col) const;
  // The value as a decimal 64-bit integer; nullopt for NULL or other text.
  std::optional<int64_t> Int(int col) const;
  // True when the column's declared type is a kind of text (not a number or
  // a boolean).
  bool IsTextColumn(int col) const;

  // The failure that ended the rows, OK at a normal end (or before it).
  const base::Status& Err() const { return err_; }

  // Stops reading and releases the connection; returns Err(). Idempotent.
  base::Status Close();

 private:
  friend class Conn;
  friend class Pool;
  Rows(Conn* conn, base::Context ctx) : conn_(conn), ctx_(std::move(ctx)) {}
  void ClearRow();
  void Release();

  Conn* conn_;
  base::Context ctx_;
  std::shared_ptr<Lease> lease_;  // set when the connection came from a Pool
  PGresult* row_ = nullptr;
  int columns_ = 0;  // of row_; 0 without a row
  bool done_ = false;
  base::Status err_;
};

}  // namespace zavro::pg
