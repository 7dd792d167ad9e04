/*
 * Tests the live hub, which fans published messages out to per-project subscriber queues.
 * Subscribe returns a queue and a cancel function, and Publish delivers a message to every queue
 * under the key. TryPop and PopWait read from a queue, and an optional notify callback fires on
 * each delivery and on close. The tests pin down isolation between projects, the 64-message cap
 * per queue, what cancel leaves readable and when a project is forgotten.
 */
#include "internal/live/hub.h"

#include <gtest/gtest.h>

#include <atomic>
#include <thread>
#include <vector>

namespace zavro::live {
namespace {

// Each message carries its number as the JSON text, so delivery order can be checked.
Msg Make(int i) { return Msg{"log", std::make_shared<const std::string>(std::to_string(i))}; }

// Pops until the queue is empty and returns the payloads in delivery order.
std::vector<std::string> Drain(Queue& q) {
  std::vector<std::string> out;
  while (auto m = q.TryPop()) out.push_back(*m->JSON);
  return out;
}

TEST(Hub, PublishWithoutSubscribersIsHarmless) {
  Hub hub;
  hub.Publish("k", Make(1));
  // Publishing to a key nobody watches does not create a project entry.
  EXPECT_EQ(hub.ProjectCount(), 0u);
}

TEST(Hub, EverySubscriberOfTheProjectOnly) {
  Hub hub;
  auto a = hub.Subscribe("k1");
  auto b = hub.Subscribe("k1");
  auto other = hub.Subscribe("k2");
  hub.Publish("k1", Make(1));
  hub.Publish("k1", Make(2));
  EXPECT_EQ(Drain(*a.queue), (std::vector<std::string>{"1", "2"}));
  EXPECT_EQ(Drain(*b.queue), (std::vector<std::string>{"1", "2"}));
  EXPECT_TRUE(Drain(*other.queue).empty());
  a.cancel();
  // A project keeps receiving while any subscriber remains, and each cancel affects only its own
  // queue.
  EXPECT_TRUE(hub.HasSubscribers("k1"));
  b.cancel();
  EXPECT_FALSE(hub.HasSubscribers("k1"));
  EXPECT_TRUE(hub.HasSubscribers("k2"));
  other.cancel();
  EXPECT_FALSE(hub.HasSubscribers("k2"));
}

TEST(Hub, SlowSubscriberKeepsFirst64) {
  Hub hub;
  auto s = hub.Subscribe("k");
  for (int i = 0; i < 100; i++) hub.Publish("k", Make(i));
  auto got = Drain(*s.queue);
  // Of 100 messages only the first 64 are kept: a full queue drops new messages, not old ones.
  ASSERT_EQ(got.size(), 64u);
  EXPECT_EQ(got.front(), "0");
  EXPECT_EQ(got.back(), "63");
  // Once drained, the queue takes messages again.
  hub.Publish("k", Make(100));
  EXPECT_EQ(Drain(*s.queue), std::vector<std::string>{"100"});
  s.cancel();
}

TEST(Hub, CancelDrainsThenEndsAndForgetsProject) {
  Hub hub;
  auto s = hub.Subscribe("k");
  auto keep = hub.Subscribe("k");
  hub.Publish("k", Make(1));
  s.cancel();
  // The project stays while keep still subscribes and is forgotten once its last subscriber
  // cancels.
  EXPECT_EQ(hub.ProjectCount(), 1u);
  // Cancel stops delivery but leaves what is already queued: message 2 never arrives, and Ended
  // turns true only after message 1 is popped.
  hub.Publish("k", Make(2));
  EXPECT_FALSE(s.queue->Ended());
  EXPECT_EQ(*s.queue->TryPop()->JSON, "1");
  EXPECT_TRUE(s.queue->Ended());
  EXPECT_FALSE(s.queue->PopWait(std::chrono::milliseconds(1)).has_value());
  keep.cancel();
  EXPECT_EQ(hub.ProjectCount(), 0u);
}

TEST(Hub, NotifyDrivesReaderWithoutThread) {
  Hub hub;
  auto s = hub.Subscribe("k");
  std::atomic<int> notified{0};
  s.queue->SetNotify([&] { notified++; });
  std::vector<std::thread> publishers;
  for (int t = 0; t < 4; t++) {
    publishers.emplace_back([&] {
      for (int i = 0; i < 10; i++) hub.Publish("k", Make(i));
    });
  }
  for (auto& t : publishers) t.join();
  // Notify runs once per delivered message, from the publishing threads: 4 threads times 10
  // messages is 40, and cancel closing the queue adds one more.
  EXPECT_EQ(notified.load(), 40);
  s.cancel();
  EXPECT_EQ(notified.load(), 41);  // the close
}

}  // namespace
}  // namespace zavro::live
