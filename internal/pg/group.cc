#include "internal/pg/group.h"

#include <algorithm>
#include <cstdint>
#include <system_error>

namespace zavro::pg {
namespace {

// Between joined statements: the line break ends a trailing line comment, so
// the separator can never be swallowed by one.
constexpr std::string_view kSeparator = "\n;";

base::Error Closed() { return base::Error("pg: group sender is closed", base::Code::kUnavailable); }

// An answer with fewer results than statements, and no error to say why.
base::Error Unanswered() {
  return base::Error("pg: the engine left statements unanswered", base::Code::kUnavailable);
}

}  // namespace

struct GroupSender::Item {
  std::vector<std::string> statements;
  size_t bytes = 0;
  size_t next = 0;  // statements stored so far; the next one to send
  base::Status err;
  bool done = false;
  bool left = false;          // the caller stopped waiting
  Flight* flight = nullptr;   // the Query it belongs to while taken by a sender
  std::condition_variable wake;
  // Asynchronous items: the callback, whether it was called, the caller's
  // context and the registration that notices its cancellation.
  Done callback;
  bool notified = false;
  base::Context ctx;
  base::Context::CallbackHandle onCancel;
};

// An asynchronous item's callback with its outcome. The registration is
// ended first, outside mu_: ending it waits for a running cancel callback,
// which takes mu_.
struct GroupSender::Completion {
  Done callback;
  Outcome outcome;
  base::Context::CallbackHandle onCancel;
  void Run() {
    onCancel = {};
    if (callback) callback(std::move(outcome));
  }
};

// The items of one Query (and of the rounds that follow a failure in it),
// and the context they are sent under: a caller's own when it sends alone on
// its thread; otherwise one cancelled when every caller in it has left, or
// when the GroupSender closes.
struct GroupSender::Flight {
  explicit Flight(base::Context c) : ctx(std::move(c)) {}
  std::vector<std::shared_ptr<Item>> items;
  base::Context ctx;
};

GroupSender::GroupSender(std::shared_ptr<Pool> pool, GroupOptions options)
    : pool_(std::move(pool)), options_(options) {}

GroupSender::~GroupSender() {
  std::vector<std::thread> threads;
  std::vector<Completion> completions;
  {
    std::lock_guard lock(mu_);
    closed_ = true;
    for (auto& item : queue_) {
      Finish(*item, Closed());
      if (item->callback) completions.push_back(TakeCompletion(*item));
    }
    queue_.clear();
    for (Flight* f : flights_) f->ctx.Cancel();
    threads.swap(threads_);
  }
  work_.notify_all();
  for (auto& c : completions) c.Run();
  for (auto& t : threads) t.join();
}

GroupSender::Completion GroupSender::TakeCompletion(Item& item) {
  item.notified = true;
  Completion c;
  c.callback = std::move(item.callback);
  item.callback = nullptr;
  c.outcome.stored = item.next;
  c.outcome.err = item.err;
  c.onCancel = std::move(item.onCancel);
  return c;
}

void GroupSender::ExecAllAsync(const base::Context& ctx, std::vector<std::string> statements, Done done) {
  if (statements.empty()) return done(Outcome{});
  if (ctx.Done()) return done(Outcome{0, ctx.Err()});
  auto item = std::make_shared<Item>();
  for (const std::string& s : statements) item->bytes += s.size() + kSeparator.size();
  item->statements = std::move(statements);
  item->callback = std::move(done);
  item->ctx = ctx;
  // Registered before the item is queued, so that the queue is locked once:
  // a cancellation that comes first (at once, when the context is already
  // cancelled) answers the item, which then is not queued at all. Declared
  // before the lock so that it ends after it (see Completion).
  base::Context::CallbackHandle onCancel =
      ctx.OnCancel([this, weak = std::weak_ptr<Item>(item)] {
        if (auto it = weak.lock()) CancelAsync(it);
      });
  std::unique_lock lock(mu_);
  if (item->notified) return;
  base::Status refused = closed_ ? base::Status(Closed()) : base::OkStatus();
  if (refused.ok()) {
    queue_.push_back(item);
    refused = WakeSender();
    if (!refused.ok()) queue_.pop_back();
  }
  if (!refused.ok()) {
    Finish(*item, refused);
    Completion c = TakeCompletion(*item);
    lock.unlock();
    return c.Run();
  }
  item->onCancel = std::move(onCancel);
}

void GroupSender::CancelAsync(const std::shared_ptr<Item>& item) {
  std::unique_lock lock(mu_);
  if (item->notified || item->done) return;  // its sender is about to answer it
  Abandon(*item);
  Finish(*item, base::Canceled());
  Completion c = TakeCompletion(*item);
  lock.unlock();
  c.Run();
}

uint64_t GroupSender::queries_sent() const {
  std::lock_guard lock(mu_);
  return queries_;
}

base::Status GroupSender::Exec(const base::Context& ctx, std::string statement) {
  std::vector<std::string> one;
  one.push_back(std::move(statement));
  return ExecAll(ctx, std::move(one)).err;
}

GroupSender::Outcome GroupSender::ExecAll(const base::Context& ctx, std::vector<std::string> statements) {
  Outcome out;
  if (statements.empty()) return out;
  if (ctx.Done()) {
    out.err = ctx.Err();
    return out;
  }
  auto item = std::make_shared<Item>();
  for (const std::string& s : statements) item->bytes += s.size() + kSeparator.size();
  item->statements = std::move(statements);

  // Declared before the lock so that it ends after it: ending the
  // registration waits for a running callback, which takes mu_.
  base::Context::CallbackHandle onCancel;
  std::unique_lock lock(mu_);
  if (closed_) {
    out.err = Closed();
    return out;
  }
  if (queue_.empty() && active_ < slots()) {
    // Nobody to join and a Query may go out: this thread sends its own
    // statements at once, under its own context, and no other thread is
    // woken for them.
    ++active_;
    lock.unlock();
    Flight flight(ctx);
    flight.items.push_back(item);
    item->flight = &flight;
    Fly(flight);
    lock.lock();
    --active_;
    item->flight = nullptr;
    (void)WakeSender();  // what queued meanwhile may go out now
    out.stored = item->next;
    out.err = item->err;
    return out;
  }
  queue_.push_back(item);
  if (base::Status woken = WakeSender(); !woken.ok()) {
    queue_.pop_back();
    out.err = woken;
    return out;
  }
  lock.unlock();
  onCancel = ctx.OnCancel([this, raw = item.get()] {
    std::lock_guard guard(mu_);
    raw->wake.notify_one();
  });
  lock.lock();
  while (!item->done) {
    if (ctx.Done()) {
      Abandon(*item);
      out.stored = item->next;
      out.err = ctx.Err();
      return out;
    }
    if (auto deadline = ctx.Deadline()) {
      item->wake.wait_until(lock, *deadline);
    } else {
      item->wake.wait(lock);
    }
  }
  out.stored = item->next;
  out.err = item->err;
  return out;
}

base::Status GroupSender::WakeSender() {
  if (queue_.empty() || active_ >= slots()) return base::OkStatus();
  if (idle_ > 0) {
    work_.notify_one();
    return base::OkStatus();
  }
  if (static_cast<int>(threads_.size()) >= slots()) return base::OkStatus();
  try {
    threads_.emplace_back([this] { SenderLoop(); });
  } catch (const std::system_error&) {
    // The running senders, if any, take the queue in turn.
    if (threads_.empty()) return base::Error("pg: cannot start a sender thread", base::Code::kUnavailable);
  }
  return base::OkStatus();
}

void GroupSender::Finish(Item& item, base::Status err) {
  item.err = std::move(err);
  item.done = true;
  item.wake.notify_one();
}

void GroupSender::Abandon(Item& item) {
  item.left = true;
  if (item.flight == nullptr) {
    // Still queued: it is never sent.
    auto it = std::find_if(queue_.begin(), queue_.end(), [&](const auto& q) { return q.get() == &item; });
    if (it != queue_.end()) queue_.erase(it);
    return;
  }
  const auto& items = item.flight->items;
  bool waited = std::any_of(items.begin(), items.end(), [](const auto& i) { return !i->done && !i->left; });
  if (!waited) item.flight->ctx.Cancel();
}

void GroupSender::SenderLoop() {
  std::unique_lock lock(mu_);
  for (;;) {
    while (!closed_ && (queue_.empty() || active_ >= slots())) {
      ++idle_;
      work_.wait(lock);
      --idle_;
    }
    if (closed_) return;
    // Everything that queued up while the Queries out were busy, up to the
    // bound; a caller's statements are never split between Queries taken
    // at once.
    Flight flight(base::Context().WithCancel());
    size_t count = 0, bytes = 0;
    std::vector<Completion> completions;
    while (!queue_.empty()) {
      Item& next = *queue_.front();
      if (next.callback && next.ctx.Done()) {
        // A deadline passed while it waited: never sent.
        next.left = true;
        Finish(next, next.ctx.Err());
        completions.push_back(TakeCompletion(next));
        queue_.pop_front();
        continue;
      }
      const size_t n = next.statements.size() - next.next;
      if (!flight.items.empty() &&
          (count + n > options_.max_statements || bytes + next.bytes > options_.max_bytes)) {
        break;
      }
      count += n;
      bytes += next.bytes;
      next.flight = &flight;
      flight.items.push_back(std::move(queue_.front()));
      queue_.pop_front();
    }
    if (flight.items.empty()) {
      lock.unlock();
      for (auto& c : completions) c.Run();
      lock.lock();
      continue;
    }
    ++active_;
    flights_.push_back(&flight);
    lock.unlock();
    Fly(flight);
    lock.lock();
    --active_;
    flights_.erase(std::find(flights_.begin(), flights_.end(), &flight));
    for (auto& item : flight.items) {
      item->flight = nullptr;
      if (item->callback && !item->notified) completions.push_back(TakeCompletion(*item));
    }
    if (!completions.empty()) {
      lock.unlock();
      for (auto& c : completions) c.Run();
      completions.clear();
      lock.lock();
    }
  }
}

void GroupSender::Fly(Flight& flight) {
  auto lease = pool_->Acquire(flight.ctx);
  std::unique_lock lock(mu_);
  if (!lease.ok()) {
    for (auto& item : flight.items) {
      if (!item->done) Finish(*item, lease.error());
    }
    return;
  }
  std::vector<Item*> pending;
  for (auto& item : flight.items) pending.push_back(item.get());
  std::vector<size_t> sent;  // statements of each pending item in this Query
  std::string text;
  // Statements per Query: unbounded, except while narrowing down a failure
  // that came before anything ran.
  size_t cap = SIZE_MAX;
  for (;;) {
    // A caller that left has its remaining statements dropped.
    std::erase_if(pending, [](Item* i) { return i->done || i->left; });
    if (pending.empty()) break;
    sent.clear();
    size_t total = 0, bytes = 0;
    for (Item* item : pending) {
      if (total == cap) break;
      const size_t n = std::min(item->statements.size() - item->next, cap - total);
      sent.push_back(n);
      total += n;
      bytes += item->bytes;
    }
    ++queries_;
    lock.unlock();
    // The statements are read outside the lock: they never change once
    // queued, and only this thread moves the items' `next`.
    text.clear();
    text.reserve(bytes);
    for (size_t i = 0; i < sent.size(); ++i) {
      const Item& item = *pending[i];
      for (size_t s = item.next; s < item.next + sent[i]; ++s) {
        if (!text.empty()) text += kSeparator;
        text += item.statements[s];
      }
    }
    Conn::Joined answer = (*lease)->ExecJoined(flight.ctx, text);
    lock.lock();

    // The first answer.completed statements are stored, item by item.
    size_t stored = answer.completed;
    size_t failing = 0;
    for (; failing < sent.size(); ++failing) {
      Item& item = *pending[failing];
      const size_t take = std::min(stored, sent[failing]);
      item.next += take;
      stored -= take;
      if (take < sent[failing]) break;
      if (item.next == item.statements.size()) Finish(item, base::OkStatus());
    }
    if (failing == sent.size()) continue;  // everything sent is stored
    // The engine refused a statement, or the client refused to send the
    // message (a NUL byte): in both cases the answer is complete.
    const bool refused = !answer.err.ok() && (answer.err.error().Is(base::Code::kEngine) ||
                                              answer.err.error().Is(base::Code::kInvalidArgument));
    if (!refused) {
      // The answer broke off (connection lost, cancelled, or an engine that
      // answered fewer statements than it was sent): the statements without
      // an answer may or may not have run, so none is sent again.
      base::Status err = answer.err;
      if (err.ok()) err = Unanswered();
      for (size_t i = failing; i < pending.size(); ++i) Finish(*pending[i], err);
      break;
    }
    if (answer.completed > 0 || total == 1) {
      // Past the first statement the whole message parsed, so the failure
      // is this statement's own; the statements after it were skipped and
      // go out again in the next round.
      Finish(*pending[failing], answer.err);
      if (total == 1) cap = SIZE_MAX;  // a failure narrowed down is found
      continue;
    }
    // Nothing ran: the failure may be any statement's (one that does not
    // parse fails the whole message). Halves are sent until it is pinned on
    // one statement alone.
    cap = std::max<size_t>(1, total / 2);
  }
  lock.unlock();
  // The lease goes back to the pool here, outside mu_.
}

}  // namespace zavro::pg
