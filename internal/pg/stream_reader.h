// StreamReader: the rows of one long statement read straight off the wire.
//
//   auto r = pg::StreamReader::Start(ctx, *pool, "SELECT ts, level FROM ...");
//   if (!r.ok()) return r.error();
//   while (r->Next()) use(r->Int(0), r->Text(1));
//   base::Status st = r->Close();
//
// Rows (rows.h) reads through libpq's single-row mode, which builds and frees
// a result object per row; over millions of rows that costs more than the
// rest of the reading. A StreamReader borrows a pooled connection that libpq
// has already opened (login, TLS), sends the Query message itself and parses
// the answer's DataRow messages in place from a buffer of a few hundred KiB,
// so memory stays bounded by the buffer (or one row, when a row is larger).
// libpq is idle the whole time and finds the connection as it left it once
// the answer ends with ReadyForQuery.
//
// The guarantees are those of Rows: values as text (simple query protocol);
// every wait bounded by the Context, whose end sends a cancel request and
// discards the connection; engine errors with the engine's text,
// Code::kEngine and the SQLSTATE in detail(); a broken connection gives
// Code::kUnavailable and is dropped by the pool. A statement that fails after
// some rows has those rows read first, then Err() is its error.
//
// Several readers can be read together on one thread (ReadTogether), so that
// the engine works on them in parallel while the caller takes rows from
// whichever has some.
#pragma once

#include <cstdint>
#include <functional>
#include <memory>
#include <optional>
#include <string_view>
#include <vector>

#include "internal/base/context.h"
#include "internal/base/result.h"
#include "internal/pg/pool.h"

namespace zavro::pg {

class StreamReader {
 public:
  // Takes a connection from `pool` (waiting for one like Pool::Query) and
  // sends `sql`.
  static base::Result<StreamReader> Start(const base::Context& ctx, Pool& pool, std::string_view sql);
  // The same over a connection already taken.
  static base::Result<StreamReader> Start(const base::Context& ctx, Lease lease, std::string_view sql);

  StreamReader(StreamReader&&) noexcept;
  StreamReader& operator=(StreamReader&&) = delete;
  StreamReader(const StreamReader&) = delete;
  ~StreamReader();

  // Advances to the next row, waiting for it; false at the end or on a
  // failure (then Err() says which).
  bool Next();

  // Advances without waiting on the socket: kRow with a row current, kWait
  // when nothing more has arrived yet, kDone at the end or on a failure.
  enum class Step { kRow, kWait, kDone };
  Step TryNext();

  // The current row; valid until the next call. Columns out of range read
  // as NULL.
  int NumColumns() const { return static_cast<int>(cells_.size()); }
  bool IsNull(int col) const { return col < 0 || col >= NumColumns() || cells_[col].len < 0; }
  // The value's text; empty for NULL.
  std::string_view Text(int col) const {
    if (IsNull(col)) return {};
    return std::string_view(cells_[col].data, static_cast<size_t>(cells_[col].len));
  }
  // The value as a decimal 64-bit integer; nullopt for NULL or other text.
  std::optional<int64_t> Int(int col) const;

  const base::Status& Err() const { return err_; }

  // Stops reading (cancelling a statement still running and discarding its
  // connection) and returns the connection to the pool; returns Err().
  // Idempotent.
  base::Status Close();

 private:
  friend base::Status ReadTogether(const base::Context&, std::vector<StreamReader>&,
                                   const std::function<void(const StreamReader&)>&);
  struct Cell {
    const char* data;
    int32_t len;  // -1 for NULL
  };
  StreamReader(const base::Context& ctx, std::unique_ptr<Lease> lease);

  base::Status Send(std::string_view sql);
  // Moves bytes from the socket into the buffer; kRow when some came,
  // kWait when none are there yet, kDone on a failure (err_ set).
  Step Fill();
  // Parses the next whole message in the buffer, if any.
  enum class Parsed { kRow, kOther, kNeedMore, kEnd };
  Parsed ParseOne();
  void Fail(base::Error err, bool abandon);
  void Finish();
  int Socket() const;
  int WakeFd() const;  // the connection's descriptor for cancellation wake-ups
  // Waits until the socket can be read (or written) or the context ends.
  base::Status Wait(bool for_write);

  base::Context ctx_;
  std::unique_ptr<Lease> lease_;
  void* ssl_ = nullptr;  // libpq's TLS session, when the connection uses TLS
  std::unique_ptr<char[]> buf_;
  size_t cap_ = 0, start_ = 0, end_ = 0;
  std::vector<Cell> cells_;
  bool done_ = false;
  base::Status err_;
};

// Reads several started readers to their ends on the calling thread, handing
// each row to `row` as it arrives (the rows of different readers interleave).
// Stops at the first failure, closing every reader, and returns it.
base::Status ReadTogether(const base::Context& ctx, std::vector<StreamReader>& readers,
                          const std::function<void(const StreamReader&)>& row);

}  // namespace zavro::pg
