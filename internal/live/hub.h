// The live feed hub: carries freshly stored events and log lines from ingest
// threads to the console's live tails inside one process.
//
// Publishers never wait: every subscriber has a queue of 64 messages, and a
// subscriber that falls behind loses messages instead of slowing ingestion.
// Subscriptions are keyed by the project's DSN key.
//
//   auto sub = hub.Subscribe(dsn_key);
//   sub.queue->SetNotify([&] { /* drain with TryPop from any thread */ });
//   ...
//   sub.cancel();  // exactly once, when the reader stops
#pragma once

#include <chrono>
#include <condition_variable>
#include <deque>
#include <functional>
#include <memory>
#include <mutex>
#include <optional>
#include <shared_mutex>
#include <string>
#include <unordered_map>
#include <unordered_set>

namespace zavro::live {

// One published record. The JSON bytes are shared by every subscriber that
// receives the message and are read-only.
struct Msg {
  std::string Kind;  // "event" or "log"
  std::shared_ptr<const std::string> JSON;
};

// A bounded first-in first-out queue written by publishers and read by one
// subscriber. Closing it lets the reader drain what is left, then see the end.
class Queue {
 public:
  static constexpr size_t kCapacity = 64;

  // Adds the message when there is room; returns false (message dropped)
  // when the queue is full or closed. Never blocks.
  bool TryPush(const Msg& msg);

  // The oldest message, or nullopt when none is waiting right now.
  std::optional<Msg> TryPop();

  // Waits up to `timeout` for a message. Returns it, or nullopt when the
  // time passed or the queue is closed and empty (see Ended()).
  std::optional<Msg> PopWait(std::chrono::milliseconds timeout);

  // True once closed and drained.
  bool Ended();

  // Registers a function called (outside the queue's lock, on the publishing
  // or closing thread) whenever a message arrives or the queue closes, so a
  // reader can be driven without a thread of its own. The function must not
  // block. Replaces any earlier one; pass nullptr to clear.
  void SetNotify(std::function<void()> notify);

  void Close();

 private:
  std::mutex mu_;
  std::condition_variable cv_;
  std::deque<Msg> items_;
  bool closed_ = false;
  std::shared_ptr<std::function<void()>> notify_;
};

class Hub {
 public:
  struct Subscription {
    std::shared_ptr<Queue> queue;
    // Unregisters and closes the queue. Call exactly once.
    std::function<void()> cancel;
  };

  Subscription Subscribe(const std::string& project);

  // Offers `msg` to every queue of `project`; full queues drop it.
  void Publish(const std::string& project, const Msg& msg);

  // Whether `project` has a subscriber right now, so that a publisher can
  // skip encoding a message nobody would receive.
  bool HasSubscribers(const std::string& project);

  // Number of projects with at least one subscriber (for tests and metrics).
  size_t ProjectCount();

 private:
  void Cancel(const std::string& project, const std::shared_ptr<Queue>& queue);

  std::shared_mutex mu_;
  std::unordered_map<std::string, std::unordered_set<std::shared_ptr<Queue>>> subs_;
};

}  // namespace zavro::live
