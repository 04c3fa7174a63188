/*
 * Tests the queue layer: order and exclusion on serial queues, Sync results and exceptions,
 * reentrant Sync, concurrency of the global pool, After delays, lifetime when the last reference
 * goes, and OperationQueue order and waiting. Most tests synchronise through Events or a trailing
 * empty Sync rather than fixed sleeps.
 */
#include <gtest/gtest.h>

#include <atomic>
#include <chrono>
#include <memory>
#include <stdexcept>
#include <thread>
#include <vector>

#include "platform/dispatch/dispatch.h"
#include "platform/dispatch/tests/event.h"

namespace {

using namespace std::chrono_literals;
using platform::CreateSerialQueue;
using platform::GlobalQueue;
using platform::OperationQueue;
using platform::QueueRef;
using testing_support::Event;

TEST(SerialQueue, RunsInOrderOneAtATime) {
  auto queue = CreateSerialQueue("io.pelko.test.order");
  constexpr int kProducers = 4, kEach = 500;
  std::vector<std::vector<int>> seen(kProducers);
  std::atomic<int> inside{0}, overlaps{0};
  std::vector<std::thread> producers;
  for (int p = 0; p < kProducers; ++p) {
    producers.emplace_back([&, p] {
      for (int i = 0; i < kEach; ++i) {
        queue->Async([&, p, i] {
          if (inside.fetch_add(1) != 0) overlaps.fetch_add(1);
          seen[p].push_back(i);
          inside.fetch_sub(1);
        });
      }
    });
  }
  // Producers are joined first so all 2000 items are queued before the Sync below.
  for (auto& t : producers) t.join();
  // The empty Sync runs after every earlier item, so all have finished when it returns.
  queue->Sync([] {});
  EXPECT_EQ(overlaps.load(), 0);
  for (int p = 0; p < kProducers; ++p) {
    ASSERT_EQ(seen[p].size(), size_t{kEach});
    // Order is checked per producer only; items from different producers may interleave.
    for (int i = 0; i < kEach; ++i) ASSERT_EQ(seen[p][i], i) << "producer " << p;
  }
}

TEST(SerialQueue, SyncReturnsValueAfterEarlierWork) {
  auto queue = CreateSerialQueue("io.pelko.test.sync");
  int value = 0;
  for (int i = 0; i < 100; ++i) queue->Async([&] { ++value; });
  EXPECT_EQ(queue->Sync([&] { return value * 2; }), 200);
  queue->Sync([&] { value = 7; });
  EXPECT_EQ(value, 7);
  EXPECT_THROW(queue->Sync([]() -> int { throw std::runtime_error("boom"); }), std::runtime_error);
  EXPECT_EQ(queue->Sync([] { return 3; }), 3);  // the queue survived the throw
}

TEST(SerialQueue, KnowsItsOwnThreadAndSurvivesReentrantSync) {
  auto a = CreateSerialQueue("io.pelko.test.a");
  auto b = CreateSerialQueue("io.pelko.test.b");
  EXPECT_FALSE(a->IsCurrent());
  // The Sync block runs on the calling thread, yet IsCurrent reports true inside it.
  EXPECT_TRUE(a->Sync([&] { return a->IsCurrent() && !b->IsCurrent(); }));

  // Sync on a queue from its own work, and A -> B -> A, would deadlock in
  // libdispatch; here they run at once.
  Event done;
  int depth = 0;
  a->Async([&] {
    a->Sync([&] { ++depth; });
    b->Sync([&] {
      EXPECT_TRUE(a->IsCurrent());
      EXPECT_TRUE(b->IsCurrent());
      a->Sync([&] { ++depth; });
    });
    done.Set();
  });
  ASSERT_TRUE(done.Wait());
  // A depth of 2 shows both nested same-queue Syncs ran instead of blocking.
  EXPECT_EQ(depth, 2);
  a->Async([] { throw std::logic_error("reported, not fatal"); });
  // The thrown exception is only reported; the queue still runs this Sync.
  EXPECT_TRUE(a->Sync([] { return true; }));
}

TEST(GlobalQueue, RunsWorkConcurrently) {
  auto global = GlobalQueue(platform::QoS::kUtility);
  EXPECT_EQ(global, GlobalQueue());
  EXPECT_TRUE(global->IsConcurrent());
  // Two items that can only meet when both run at the same time.
  Event first, second, done_first, done_second;
  std::atomic<int> met{0};
  global->Async([&] {
    first.Set();
    if (second.Wait()) met.fetch_add(1);
    done_first.Set();
  });
  global->Async([&] {
    second.Set();
    if (first.Wait()) met.fetch_add(1);
    done_second.Set();
  });
  // The 30-second waits exceed the 10-second waits inside the items, so a lack of concurrency
  // shows as met below 2 rather than as a hang.
  ASSERT_TRUE(done_first.Wait(std::chrono::seconds(30)));
  ASSERT_TRUE(done_second.Wait(std::chrono::seconds(30)));
  EXPECT_EQ(met.load(), 2);
  EXPECT_TRUE(global->Sync([&] { return global->IsCurrent(); }));
}

TEST(SerialQueue, AfterRunsNoEarlierThanItsDelay) {
  auto queue = CreateSerialQueue("io.pelko.test.after");
  Event ran;
  auto t0 = std::chrono::steady_clock::now();
  std::chrono::steady_clock::time_point at;
  queue->After(30ms, [&] {
    at = std::chrono::steady_clock::now();
    ran.Set();
  });
  ASSERT_TRUE(ran.Wait());
  // at is read only after ran.Wait, whose mutex orders it after the write.
  EXPECT_GE(at - t0, 30ms);
}

TEST(SerialQueue, DestructionRunsQueuedWorkAndEndsCleanly) {
  std::atomic<int> ran{0};
  {
    auto queue = CreateSerialQueue("io.pelko.test.drop");
    for (int i = 0; i < 200; ++i) queue->Async([&] { ran.fetch_add(1); });
  }
  // The destructor waited for the queued work, so all 200 items have run right after the scope.
  EXPECT_EQ(ran.load(), 200);

  // The last reference dropped inside the queue's own work: no self-join, and
  // the rest of the queue still runs.
  Event release, tail;
  std::weak_ptr<platform::Queue> weak;
  {
    auto queue = CreateSerialQueue("io.pelko.test.self");
    weak = queue;
    // This item blocks so the scope ends with work still queued; the next item's capture then
    // holds the last reference, released on the queue's own thread.
    queue->Async([&] { release.Wait(); });
    queue->Async([q = queue] { (void)q; });
    queue->Async([&] { tail.Set(); });
  }
  release.Set();
  ASSERT_TRUE(tail.Wait());
  // Polls for up to about a second because the queue thread lets go of the queue after tail is
  // set.
  for (int i = 0; i < 1000 && !weak.expired(); ++i) std::this_thread::sleep_for(1ms);
  EXPECT_TRUE(weak.expired());

  // A pending After keeps its queue until it has run.
  Event later;
  // The temporary queue is dropped at once; only the After's reference keeps it until the work
  // runs.
  CreateSerialQueue("io.pelko.test.after-drop")->After(1ms, [&] { later.Set(); });
  EXPECT_TRUE(later.Wait());
}

TEST(OperationQueue, RunsOneAtATimeOnItsUnderlyingQueue) {
  auto send = CreateSerialQueue("io.pelko.test.send");
  OperationQueue notice(send);
  std::vector<int> order;
  for (int i = 0; i < 50; ++i) {
    notice.AddOperation([&, i] {
      EXPECT_TRUE(send->IsCurrent());
      EXPECT_TRUE(notice.IsCurrent());
      order.push_back(i);
    });
  }
  notice.WaitUntilAllOperationsAreFinished();
  ASSERT_EQ(order.size(), 50u);
  for (int i = 0; i < 50; ++i) EXPECT_EQ(order[i], i);
  EXPECT_FALSE(notice.IsCurrent());

  // One at a time even over the concurrent queue.
  OperationQueue over_global(GlobalQueue());
  std::atomic<int> inside{0}, overlaps{0};
  for (int i = 0; i < 200; ++i) {
    over_global.AddOperation([&] {
      if (inside.fetch_add(1) != 0) overlaps.fetch_add(1);
      std::this_thread::yield();
      inside.fetch_sub(1);
    });
  }
  over_global.WaitUntilAllOperationsAreFinished();
  EXPECT_EQ(overlaps.load(), 0);
}

TEST(OperationQueue, WaitBlocksUntilTheRunningOperationEnds) {
  OperationQueue notice(nullptr, "io.pelko.test.notice");
  Event started, release;
  std::atomic<bool> finished{false};
  notice.AddOperation([&] {
    started.Set();
    release.Wait();
    // Waiting from inside an operation would never end; it returns at once.
    notice.WaitUntilAllOperationsAreFinished();
    finished = true;
  });
  ASSERT_TRUE(started.Wait());
  std::thread releaser([&] {
    std::this_thread::sleep_for(20ms);
    release.Set();
  });
  // Called while the operation is blocked; the releaser frees it after 20ms, so finished must be
  // true when this returns.
  notice.WaitUntilAllOperationsAreFinished();
  EXPECT_TRUE(finished.load());
  releaser.join();
}

}  // namespace
