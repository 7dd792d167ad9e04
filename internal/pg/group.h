// GroupSender: writes of many threads joined into shared Query messages.
//
//   pg::GroupSender writes(pool);
//   base::Status st = writes.Exec(ctx, "INSERT INTO t (a) VALUES (1)");
//   pg::GroupSender::Outcome o = writes.ExecAll(ctx, {"INSERT ...", "INSERT ..."});
//
// At most `senders` Queries are out at once, each on a pooled connection. A
// caller that finds nothing queued and a Query free sends its statements
// itself, on its own thread. Otherwise it enqueues them and waits for its
// own outcome: sender threads take whatever has queued up while the Queries
// out were busy, join it into one Query message (up to a bound) and hand
// every caller its own answer, so concurrent writers share one round trip
// instead of paying one each, and a thread hand-off is paid only under load.
//
// What the engine does with a joined Query (ferx-db): it parses the whole
// message first (a statement that does not parse, or bytes that are not
// UTF-8, fail the message before anything runs), then runs the statements
// in order and stops at the first failure, skipping the rest. Consecutive
// writes share one commit; a commit that fails fails every write it held,
// and none of them is stored (the first is answered with the error, so it
// reads as a failure before anything ran). So after `k` successes followed by a failure, the first
// `k` statements are stored, the later ones were never run, and the failure
// is the (k+1)th statement's own unless k is 0, where it may belong to any
// statement that failed to parse. The sender therefore sends the skipped
// statements again, and when a Query of several failed before anything ran,
// sends halves of it until the failure is pinned on one statement alone; so
// every caller gets the true answer of its own statements, and nothing is
// ever sent again once it may have been stored.
//
// Each caller's statements run in order and stop at its first failure
// (ExecAll); the statements of different callers are independent. Every
// statement must be exactly one statement that answers once (no empty
// statements, no several statements in one string).
//
// Contexts: a caller sending its own statements does so under its own
// context, as a single statement on a pooled connection would be: when it
// ends, the engine is asked to cancel, the connection is dropped and the
// call returns the context's error. A caller whose context ends while its
// statements wait in the queue takes them out (never sent) and gets the
// context's error. When they
// are already out, it stops waiting at once and gets the context's error too;
// those statements then run to their end in the engine, which may store them,
// and the rest of the caller's statements are not sent. A Query whose
// callers have all left is cancelled like a single statement would be (the
// engine is asked to cancel and the connection is dropped). A failure of the
// connection itself (engine gone) fails every statement of the Query whose
// answer had not arrived (they may or may not have been stored), and the
// statements of its callers still waiting behind them: none is sent again.
//
// ExecAllAsync queues statements without waiting: a sender thread always
// sends them, and the callback gets their outcome on the thread that learned
// it (a sender's; the caller's own when the call fails at once; the
// cancelling thread's when the caller's context is cancelled, with the same
// rules as above for statements queued or already out). Callbacks must be
// short and must not wait on the engine: while one runs, its sender sends
// nothing. A context's deadline is checked when the statements are queued
// and when a sender takes them; after that only cancellation is watched.
//
// Thread-safe; must outlive its calls. Sender threads start on demand and
// end with the GroupSender; callbacks still pending then get an error.
#pragma once

#include <algorithm>
#include <condition_variable>
#include <cstdint>
#include <deque>
#include <functional>
#include <memory>
#include <mutex>
#include <string>
#include <thread>
#include <vector>

#include "internal/base/context.h"
#include "internal/base/result.h"
#include "internal/pg/pool.h"

namespace zavro::pg {

struct GroupOptions {
  int senders = 8;                    // Queries out at once, one per connection
  size_t max_statements = 512;        // statements joined into one Query
  size_t max_bytes = 1 << 20;         // bytes joined into one Query
};

class GroupSender {
 public:
  struct Outcome {
    size_t stored = 0;  // statements, from the first, that the engine committed
    base::Status err;   // why the next one was not (OK when all were)
  };

  explicit GroupSender(std::shared_ptr<Pool> pool, GroupOptions options = {});
  // Stops the senders after their current Query; callers still queued get an
  // error.
  ~GroupSender();
  GroupSender(const GroupSender&) = delete;
  GroupSender& operator=(const GroupSender&) = delete;

  // One statement; returns once its outcome is known (or `ctx` ends).
  base::Status Exec(const base::Context& ctx, std::string statement);

  // Statements of one caller, run in order up to the first failure.
  Outcome ExecAll(const base::Context& ctx, std::vector<std::string> statements);

  // ExecAll without waiting: `done` is called once with the outcome.
  using Done = std::function<void(Outcome)>;
  void ExecAllAsync(const base::Context& ctx, std::vector<std::string> statements, Done done);

  // Query messages sent so far (joined or alone), for tests and figures.
  uint64_t queries_sent() const;

 private:
  struct Item;
  struct Flight;
  struct Completion;

  void SenderLoop();
  // Sends the statements of `flight` until each item has its outcome.
  void Fly(Flight& flight);
  // Marks `item` done with `err` and wakes its caller. Under mu_.
  void Finish(Item& item, base::Status err);
  // Called under mu_ when a caller leaves: cancels a Query nobody waits for.
  void Abandon(Item& item);
  // Under mu_: takes an asynchronous item's callback and outcome, to be run
  // once mu_ is released.
  Completion TakeCompletion(Item& item);
  // Called from the context of an asynchronous item when it is cancelled.
  void CancelAsync(const std::shared_ptr<Item>& item);
  // Under mu_: lets a sender take the queue when a Query may go out.
  base::Status WakeSender();
  int slots() const { return std::max(1, options_.senders); }

  const std::shared_ptr<Pool> pool_;
  const GroupOptions options_;

  mutable std::mutex mu_;
  std::condition_variable work_;                // senders wait here for items
  std::deque<std::shared_ptr<Item>> queue_;     // guarded by mu_
  std::vector<Flight*> flights_;                // senders' Queries out, guarded by mu_
  std::vector<std::thread> threads_;            // guarded by mu_
  int idle_ = 0;                                // senders waiting for work
  int active_ = 0;                              // Queries out, senders' and callers' own
  bool closed_ = false;
  uint64_t queries_ = 0;
};

}  // namespace zavro::pg
