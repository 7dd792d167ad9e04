/*
 * A fixed set of threads takes tasks from one deque guarded by mu_; cv_ wakes them when tasks
 * arrive or on stopping. Stop() raises stopping_, wakes every thread and joins them, then discards
 * whatever is still queued.
 */
#include "internal/http/worker_pool.h"

#include <algorithm>

namespace zavro::http::internal {

WorkerPool::WorkerPool(int threads) {
  // A count below one still starts one thread.
  if (threads < 1) threads = 1;
  for (int i = 0; i < threads; ++i) threads_.emplace_back([this] { Run(); });
}

WorkerPool::~WorkerPool() { Stop(); }

bool WorkerPool::Post(std::function<void()> task) {
  {
    std::lock_guard lock(mu_);
    if (stopping_) return false;
    tasks_.push_back(std::move(task));
  }
  cv_.notify_one();
  return true;
}

bool WorkerPool::PostBatch(std::vector<std::function<void()>>& tasks, size_t per_worker) {
  if (tasks.empty()) return true;
  {
    std::lock_guard lock(mu_);
    if (stopping_) return false;
    for (auto& t : tasks) tasks_.push_back(std::move(t));
  }
  // Ceiling division: 5 tasks with per_worker 2 wake 3 workers, and per_worker 0 counts as 1.
  const size_t wake = (tasks.size() + std::max<size_t>(1, per_worker) - 1) / std::max<size_t>(1, per_worker);
  tasks.clear();
  for (size_t i = 0; i < wake; ++i) cv_.notify_one();
  return true;
}

void WorkerPool::Stop() {
  std::deque<std::function<void()>> dropped;
  {
    std::lock_guard lock(mu_);
    // A repeated Stop() after the threads are joined returns at once, as the destructor's call
    // does.
    if (stopping_ && threads_.empty()) return;
    stopping_ = true;
  }
  cv_.notify_all();
  for (auto& t : threads_) t.join();
  threads_.clear();
  {
    std::lock_guard lock(mu_);
    dropped.swap(tasks_);
  }
  // Destroyed here, outside the lock: a task may own objects whose
  // destructors post more work.
}

void WorkerPool::Run() {
  for (;;) {
    std::function<void()> task;
    {
      std::unique_lock lock(mu_);
      cv_.wait(lock, [this] { return stopping_ || !tasks_.empty(); });
      // stopping_ wins over a non-empty queue, so workers exit without draining it.
      if (stopping_) return;
      task = std::move(tasks_.front());
      tasks_.pop_front();
    }
    // Runs outside the lock, so a task may Post() more work.
    task();
  }
}

}  // namespace zavro::http::internal
