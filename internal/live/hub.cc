/*
 * Publishers hand each message to bounded per-subscriber queues, keyed by project. The hub's
 * shared_mutex guards the project-to-queue map. Publish takes that lock shared and offers the
 * message to each queue. Each queue has its own mutex, wakes PopWait through a condition variable,
 * and runs its notify function outside that mutex.
 */
#include "internal/live/hub.h"

namespace zavro::live {

bool Queue::TryPush(const Msg& msg) {
  // The notify function is copied out under the lock and called after the lock is released. This
  // lets it call TryPop on this queue without deadlocking, and a concurrent SetNotify cannot
  // destroy it mid-call.
  std::shared_ptr<std::function<void()>> notify;
  {
    std::lock_guard lock(mu_);
    if (closed_ || items_.size() >= kCapacity) return false;
    items_.push_back(msg);
    notify = notify_;
  }
  cv_.notify_one();
  if (notify && *notify) (*notify)();
  return true;
}

std::optional<Msg> Queue::TryPop() {
  std::lock_guard lock(mu_);
  if (items_.empty()) return std::nullopt;
  Msg msg = std::move(items_.front());
  items_.pop_front();
  return msg;
}

std::optional<Msg> Queue::PopWait(std::chrono::milliseconds timeout) {
  std::unique_lock lock(mu_);
  cv_.wait_for(lock, timeout, [&] { return closed_ || !items_.empty(); });
  if (items_.empty()) return std::nullopt;
  Msg msg = std::move(items_.front());
  items_.pop_front();
  return msg;
}

bool Queue::Ended() {
  std::lock_guard lock(mu_);
  return closed_ && items_.empty();
}

void Queue::SetNotify(std::function<void()> notify) {
  std::lock_guard lock(mu_);
  notify_ = notify ? std::make_shared<std::function<void()>>(std::move(notify)) : nullptr;
}

void Queue::Close() {
  std::shared_ptr<std::function<void()>> notify;
  {
    std::lock_guard lock(mu_);
    // A second Close returns here, so waiters and the notify function are signalled only once.
    if (closed_) return;
    closed_ = true;
    notify = notify_;
  }
  cv_.notify_all();
  if (notify && *notify) (*notify)();
}

Hub::Subscription Hub::Subscribe(const std::string& project) {
  auto queue = std::make_shared<Queue>();
  {
    std::unique_lock lock(mu_);
    subs_[project].insert(queue);
  }
  // The cancel function captures the hub by pointer, so the hub must outlive its call.
  return Subscription{queue, [this, project, queue] { Cancel(project, queue); }};
}

void Hub::Cancel(const std::string& project, const std::shared_ptr<Queue>& queue) {
  {
    std::unique_lock lock(mu_);
    auto it = subs_.find(project);
    if (it != subs_.end()) {
      it->second.erase(queue);
      if (it->second.empty()) subs_.erase(it);
    }
  }
  // Closed only after removal, so no publisher offers to a closed queue.
  queue->Close();
}

void Hub::Publish(const std::string& project, const Msg& msg) {
  std::shared_lock lock(mu_);
  auto it = subs_.find(project);
  if (it == subs_.end()) return;
  // Each TryPush runs the notify function while this shared lock is held, so that function must
  // not subscribe or cancel on this hub.
  for (const auto& queue : it->second) queue->TryPush(msg);
}

bool Hub::HasSubscribers(const std::string& project) {
  std::shared_lock lock(mu_);
  // Cancel erases a project once its set empties, so a key that is present always has a queue.
  return subs_.contains(project);
}

size_t Hub::ProjectCount() {
  std::shared_lock lock(mu_);
  return subs_.size();
}

}  // namespace zavro::live
