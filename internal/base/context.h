// Context: a deadline and a cancellation signal handed down a call chain.
//
// Every database call and every request handler takes a Context. Copies share
// state, so cancelling a context is seen by every copy and by every context
// derived from it; a derived context is done when its parent is, or when its
// own deadline passes, or when it is cancelled itself.
//
//   Context ctx = request_ctx.WithTimeout(std::chrono::seconds(10));
//   if (ctx.Done()) return ctx.Err();
//
// Deadlines are observed lazily: Done() compares with the clock, and Wait*()
// wake up at the deadline. OnCancel() callbacks run on explicit cancellation
// only (including a parent's); code that must react to a deadline computes its
// wait from Deadline().
#pragma once

#include <chrono>
#include <functional>
#include <memory>
#include <optional>

#include "internal/base/error.h"
#include "internal/base/result.h"

namespace zavro::base {

class Context {
 public:
  using Clock = std::chrono::steady_clock;

  // The background context: never cancelled, no deadline.
  Context() = default;
  static Context Background() { return Context(); }

  // A child that can be cancelled with Cancel() on it (or any copy of it).
  Context WithCancel() const;
  // A cancellable child whose deadline is the earlier of `deadline` and the
  // parent's.
  Context WithDeadline(Clock::time_point deadline) const;
  Context WithTimeout(Clock::duration timeout) const { return WithDeadline(Clock::now() + timeout); }

  // Cancels this context and every context derived from it. No effect on the
  // background context or on a context already done.
  void Cancel() const;

  // True once cancelled or past the deadline.
  bool Done() const;
  // Why the context is done: Canceled() or DeadlineExceeded(). OK while not done.
  Status Err() const;

  std::optional<Clock::time_point> Deadline() const;
  // Time left before the deadline (zero when passed); nullopt without one.
  std::optional<Clock::duration> Remaining() const;

  // Blocks until the context is done or `timeout` has passed. Returns Done().
  bool WaitFor(Clock::duration timeout) const;
  // Blocks until the context is done (forever for the background context).
  void Wait() const;

  // Runs `fn` once when this context is cancelled (at once, on this thread,
  // when it already is). The registration ends when the returned handle is
  // destroyed; after that `fn` is never called. `fn` must not block for long:
  // it runs on the thread that cancels.
  class CallbackHandle;
  [[nodiscard]] CallbackHandle OnCancel(std::function<void()> fn) const;

  struct State;

 private:
  explicit Context(std::shared_ptr<State> state) : state_(std::move(state)) {}
  std::shared_ptr<State> state_;
};

class Context::CallbackHandle {
 public:
  CallbackHandle() = default;
  CallbackHandle(std::shared_ptr<State> state, uint64_t id) : state_(std::move(state)), id_(id) {}
  CallbackHandle(CallbackHandle&& other) noexcept;
  CallbackHandle& operator=(CallbackHandle&& other) noexcept;
  CallbackHandle(const CallbackHandle&) = delete;
  CallbackHandle& operator=(const CallbackHandle&) = delete;
  ~CallbackHandle();

 private:
  void Reset();
  std::shared_ptr<State> state_;
  uint64_t id_ = 0;
};

}  // namespace zavro::base
