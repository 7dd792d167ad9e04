// WorkerPool: a fixed set of threads running queued tasks in order of
// arrival. The server runs request handlers here so that a handler blocked
// on the database never stalls the I/O threads.
#pragma once

#include <condition_variable>
#include <deque>
#include <functional>
#include <mutex>
#include <thread>
#include <vector>

namespace zavro::http::internal {

class WorkerPool {
 public:
  explicit WorkerPool(int threads);
  ~WorkerPool();  // Stop()

  // Queues `task`; returns false (and drops it) once stopped.
  bool Post(std::function<void()> task);
  // Queues `tasks` in order and wakes one worker per `per_worker` of them:
  // a worker runs queued tasks one after the other without sleeping in
  // between, so a few wake-ups serve a burst of short tasks. Returns false
  // (and drops them) once stopped.
  bool PostBatch(std::vector<std::function<void()>>& tasks, size_t per_worker);

  // Waits for the running tasks, drops the queued ones, joins the threads.
  void Stop();

 private:
  void Run();

  std::mutex mu_;
  std::condition_variable cv_;
  std::deque<std::function<void()>> tasks_;
  bool stopping_ = false;
  std::vector<std::thread> threads_;
};

}  // namespace zavro::http::internal
