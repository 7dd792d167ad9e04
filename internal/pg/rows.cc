/*
 * Reads one statement's answer row by row from Conn::NextResult, one PGresult per row in
 * single-row mode. Next keeps the current row in row_ until the next call or Close frees it. It
 * skips results that end a statement and keeps the first error. When the results run out it
 * releases the connection, so a fully read Rows no longer holds it.
 */
#include "internal/pg/rows.h"

#include <libpq-fe.h>
#include <malloc.h>

#include <charconv>
#include <string>

#include "internal/pg/conn.h"
#include "internal/pg/result_error.h"

namespace zavro::pg {

void TuneAllocatorForRows() { mallopt(M_MXFAST, 0); }

// The source is left done, with no connection or row, so its destructor's Close frees and releases
// nothing.
Rows::Rows(Rows&& other) noexcept
    : conn_(other.conn_),
      ctx_(std::move(other.ctx_)),
      lease_(std::move(other.lease_)),
      row_(other.row_),
      columns_(other.columns_),
      done_(other.done_),
      err_(std::move(other.err_)) {
  other.conn_ = nullptr;
  other.row_ = nullptr;
  other.columns_ = 0;
  other.done_ = true;
}

Rows& Rows::operator=(Rows&& other) noexcept {
  if (this != &other) {
    (void)Close();
    conn_ = other.conn_;
    ctx_ = std::move(other.ctx_);
    lease_ = std::move(other.lease_);
    row_ = other.row_;
    columns_ = other.columns_;
    done_ = other.done_;
    err_ = std::move(other.err_);
    other.conn_ = nullptr;
    other.row_ = nullptr;
    other.columns_ = 0;
    other.done_ = true;
  }
  return *this;
}

Rows::~Rows() { (void)Close(); }

void Rows::ClearRow() {
  if (row_ != nullptr) {
    PQclear(row_);
    row_ = nullptr;
    columns_ = 0;
  }
}

void Rows::Release() {
  conn_ = nullptr;
  lease_.reset();
}

bool Rows::Next() {
  // Frees the previous row first, so views returned by Text for it are invalid after Next.
  ClearRow();
  // After the end, a failure or Close, Next stays false without touching the connection.
  if (done_ || conn_ == nullptr) return false;
  for (;;) {
    auto next = conn_->NextResult(ctx_);
    if (!next.ok()) {
      err_ = next.error();
      break;
    }
    PGresult* res = *next;
    // A null result means every result of the statement has been read.
    if (res == nullptr) break;
    switch (PQresultStatus(res)) {
      case PGRES_SINGLE_TUPLE:
        row_ = res;
        columns_ = PQnfields(res);
        return true;
      // These end a statement without a row; the loop moves on to the next result.
      case PGRES_TUPLES_OK:
      case PGRES_COMMAND_OK:
      case PGRES_EMPTY_QUERY:
        break;
      default:
        // Only the first failure is kept. Reading goes on to the null result so the connection
        // ends idle, unless the connection itself went bad, which marks it broken.
        if (err_.ok()) err_ = ErrorOfResult(res);
        if (PQstatus(conn_->pg_) == CONNECTION_BAD) conn_->broken_ = true;
        break;
    }
    PQclear(res);
  }
  // Reached on the null result or a NextResult failure; either way the connection is released.
  done_ = true;
  Release();
  return false;
}

base::Status Rows::Close() {
  ClearRow();
  if (!done_) {
    done_ = true;
    // Stopping early: what is already buffered is skipped; a statement still
    // producing rows is cancelled and its connection discarded.
    if (conn_ != nullptr && !conn_->DrainWithoutWaiting()) conn_->Abandon();
  }
  Release();
  return err_;
}

int Rows::NumColumns() const { return columns_; }

bool Rows::IsNull(int col) const {
  // Also covers a Rows with no current row, where columns_ is 0, so every column reads as NULL.
  if (col < 0 || col >= columns_) return true;
  return PQgetisnull(row_, 0, col) != 0;
}

std::string_view Rows::Text(int col) const {
  if (IsNull(col)) return {};
  return std::string_view(PQgetvalue(row_, 0, col), PQgetlength(row_, 0, col));
}

std::optional<int64_t> Rows::Int(int col) const {
  if (IsNull(col)) return std::nullopt;
  return ParseInt64(Text(col));
}

std::optional<int64_t> ParseInt64(std::string_view text) {
  int64_t v = 0;
  auto [end, ec] = std::from_chars(text.data(), text.data() + text.size(), v);
  // The end check rejects anything after the digits, so "12a" stops at 'a' and gives nullopt; an
  // empty text fails too.
  if (ec != std::errc() || end != text.data() + text.size() || text.empty()) return std::nullopt;
  return v;
}

bool Rows::IsTextColumn(int col) const {
  if (col < 0 || col >= columns_) return false;
  switch (PQftype(row_, col)) {
    case 16:    // bool
    case 20:    // int8
    case 21:    // int2
    case 23:    // int4
    case 26:    // oid
    case 700:   // float4
    case 701:   // float8
    case 1700:  // numeric
      return false;
    // Any type not listed, unknown ones included, counts as text.
    default:
      return true;
  }
}

}  // namespace zavro::pg
