/*
 * Spreads cancellation and deadlines through a tree of contexts that share State objects.
 * WithCancel and WithDeadline make a child that holds its parent strongly, is listed weakly in the
 * parent, and inherits the parent's deadline and cancelled flag. Cancel marks a state, runs its
 * OnCancel callbacks one by one, then cancels each live descendant. Done, Err and WaitFor read the
 * flag and the deadline, and a context without state is never done. CallbackHandle unregisters its
 * callback when reset or destroyed, waiting if another thread is running it.
 */
#include "internal/base/context.h"

#include <algorithm>
#include <condition_variable>
#include <map>
#include <mutex>
#include <thread>
#include <vector>

namespace zavro::base {

struct Context::State {
  std::mutex mu;
  std::condition_variable cv;
  bool canceled = false;
  std::optional<Clock::time_point> deadline;
  std::shared_ptr<State> parent;  // keeps the chain alive for Done()
  // Held weakly so a parent does not keep finished children alive; cancellation reaches only the
  // children still alive.
  std::vector<std::weak_ptr<State>> children;
  std::map<uint64_t, std::function<void()>> callbacks;
  uint64_t next_id = 1;
  uint64_t running_id = 0;  // callback being run by CancelState, 0 when none
  // The thread running that callback, which lets Reset tell a callback dropping its own handle
  // apart from one running on another thread.
  std::thread::id running_thread;
};

namespace {

// Marks `state` and its descendants cancelled and runs their callbacks.
void CancelState(const std::shared_ptr<Context::State>& state) {
  std::vector<std::weak_ptr<Context::State>> children;
  {
    std::lock_guard lock(state->mu);
    // An already cancelled state returns at once, so its callbacks run once and its children are
    // visited once.
    if (state->canceled) return;
    state->canceled = true;
    // Taking the children under the lock means a racing WithCancel either registered earlier and
    // is cancelled below, or sees canceled already set.
    children.swap(state->children);
  }
  state->cv.notify_all();
  // Callbacks run one at a time without the lock; a handle being destroyed
  // meanwhile waits for its own callback to finish (see Reset).
  for (;;) {
    std::function<void()> fn;
    {
      std::lock_guard lock(state->mu);
      if (state->callbacks.empty()) {
        state->running_id = 0;
        break;
      }
      auto it = state->callbacks.begin();
      state->running_id = it->first;
      state->running_thread = std::this_thread::get_id();
      fn = std::move(it->second);
      state->callbacks.erase(it);
    }
    // Runs without the lock, so a callback may register callbacks, reset handles or cancel other
    // contexts without deadlocking.
    fn();
  }
  // Wakes any Reset calls waiting on a callback, now that running_id is 0.
  state->cv.notify_all();
  for (auto& weak : children) {
    if (auto child = weak.lock()) CancelState(child);
  }
}

bool Canceled(const std::shared_ptr<Context::State>& state) {
  std::lock_guard lock(state->mu);
  return state->canceled;
}

}  // namespace

Context Context::WithCancel() const {
  auto child = std::make_shared<State>();
  if (!state_) return Context(child);
  child->parent = state_;
  child->deadline = state_->deadline;
  bool parent_canceled;
  {
    std::lock_guard lock(state_->mu);
    parent_canceled = state_->canceled;
    if (!parent_canceled) {
      auto& kids = state_->children;
      // Expired entries are pruned only when push_back would reallocate and at least 16 are held,
      // which spreads the cost of the scan across many additions.
      if (kids.size() >= 16 && kids.size() == kids.capacity()) {
        kids.erase(std::remove_if(kids.begin(), kids.end(), [](auto& w) { return w.expired(); }),
                   kids.end());
      }
      kids.push_back(child);
    }
  }
  // Written without the lock because the child is not yet visible to any other thread.
  if (parent_canceled) child->canceled = true;
  return Context(child);
}

Context Context::WithDeadline(Clock::time_point deadline) const {
  Context child = WithCancel();
  auto& d = child.state_->deadline;
  // A deadline can only tighten: with an inherited deadline 5 seconds away, asking for 10 seconds
  // keeps 5.
  if (!d || deadline < *d) d = deadline;
  return child;
}

void Context::Cancel() const {
  if (state_) CancelState(state_);
}

bool Context::Done() const {
  if (!state_) return false;
  if (state_->deadline && Clock::now() >= *state_->deadline) return true;
  return Canceled(state_);
}

Status Context::Err() const {
  if (!state_) return OkStatus();
  // Cancellation is reported ahead of a deadline that has passed.
  if (Canceled(state_)) return base::Canceled();
  if (state_->deadline && Clock::now() >= *state_->deadline) return base::DeadlineExceeded();
  return OkStatus();
}

std::optional<Context::Clock::time_point> Context::Deadline() const {
  if (!state_) return std::nullopt;
  return state_->deadline;
}

std::optional<Context::Clock::duration> Context::Remaining() const {
  auto d = Deadline();
  if (!d) return std::nullopt;
  return std::max(Clock::duration::zero(), *d - Clock::now());
}

bool Context::WaitFor(Clock::duration timeout) const {
  auto until = Clock::now() + timeout;
  // A context without state is never done, so this only sleeps for the timeout and returns false.
  if (!state_) {
    std::mutex mu;
    std::condition_variable cv;
    std::unique_lock lock(mu);
    cv.wait_until(lock, until, [] { return false; });
    return false;
  }
  // The wait ends at the earlier of the timeout and the deadline, or on cancellation; Done() then
  // reports whether either condition holds.
  if (state_->deadline && *state_->deadline < until) until = *state_->deadline;
  std::unique_lock lock(state_->mu);
  state_->cv.wait_until(lock, until, [&] { return state_->canceled; });
  lock.unlock();
  return Done();
}

void Context::Wait() const {
  // Returns only once the context is done, so on a context without state it never returns.
  while (!WaitFor(std::chrono::hours(1))) {
  }
}

Context::CallbackHandle Context::OnCancel(std::function<void()> fn) const {
  if (!state_) return CallbackHandle();
  std::unique_lock lock(state_->mu);
  // Already cancelled: fn runs now, on the caller's thread and without the lock, and the empty
  // handle has nothing to unregister.
  if (state_->canceled) {
    lock.unlock();
    fn();
    return CallbackHandle();
  }
  // Ids start at 1, leaving 0 to mean no callback is running.
  uint64_t id = state_->next_id++;
  state_->callbacks.emplace(id, std::move(fn));
  return CallbackHandle(state_, id);
}

// The moved-from handle is left with no state, so its destructor does nothing.
Context::CallbackHandle::CallbackHandle(CallbackHandle&& other) noexcept
    : state_(std::move(other.state_)), id_(other.id_) {}

Context::CallbackHandle& Context::CallbackHandle::operator=(CallbackHandle&& other) noexcept {
  if (this != &other) {
    // Releases this handle's own registration before taking over the other's.
    Reset();
    state_ = std::move(other.state_);
    id_ = other.id_;
  }
  return *this;
}

Context::CallbackHandle::~CallbackHandle() { Reset(); }

void Context::CallbackHandle::Reset() {
  if (!state_) return;
  std::unique_lock lock(state_->mu);
  // Erasing does nothing when CancelState has already taken the callback.
  state_->callbacks.erase(id_);
  // Waits while another thread runs this callback, so that once Reset returns the callback is
  // neither pending nor running. On the running thread itself the wait would never end, so it is
  // skipped.
  if (state_->running_thread != std::this_thread::get_id()) {
    state_->cv.wait(lock, [&] { return state_->running_id != id_; });
  }
  lock.unlock();
  state_.reset();
}

}  // namespace zavro::base
