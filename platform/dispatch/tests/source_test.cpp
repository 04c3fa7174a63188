#include <gtest/gtest.h>

#include <atomic>
#include <chrono>
#include <memory>
#include <mutex>
#include <thread>
#include <vector>

#include "platform/dispatch/dispatch.h"
#include "platform/dispatch/tests/event.h"

namespace {

using namespace std::chrono_literals;
using Clock = std::chrono::steady_clock;
using platform::CreateSerialQueue;
using platform::DataOrSource;
using platform::GlobalQueue;
using platform::StartTimer;
using platform::Timer;
using testing_support::Event;

TEST(Timer, OneShotFiresOnceWithinItsLeeway) {
  auto queue = CreateSerialQueue("io.pelko.test.timer");
  std::atomic<int> fires{0};
  Event fired;
  Clock::time_point at;
  auto t0 = Clock::now();
  auto timer = StartTimer(queue, 50ms, Timer::kNoRepeat, 100ms, [&] {
    at = Clock::now();
    if (fires.fetch_add(1) == 0) fired.Set();
  });
  ASSERT_TRUE(fired.Wait());
  EXPECT_GE(at - t0, 50ms);               // never early
  EXPECT_LT(at - t0, 50ms + 100ms + 2s);  // late only by leeway plus a loaded machine's slack
  // A one-shot timer stays quiet afterwards; a second deadline proves it.
  Event later;
  queue->After(120ms, [&] { later.Set(); });
  ASSERT_TRUE(later.Wait());
  queue->Sync([] {});
  EXPECT_EQ(fires.load(), 1);
}

TEST(Timer, RepeatsUntilCancelledAndNeverFiresEarly) {
  auto queue = CreateSerialQueue("io.pelko.test.repeat");
  std::mutex m;
  std::vector<Clock::time_point> times;
  Event five;
  auto t0 = Clock::now();
  auto timer = StartTimer(queue, 20ms, 20ms, 5ms, [&] {
    std::lock_guard lock(m);
    times.push_back(Clock::now());
    if (times.size() == 5) five.Set();
  });
  ASSERT_TRUE(five.Wait());
  timer->Cancel();
  queue->Sync([] {});  // fires queued before the cancel are dropped, not run
  std::lock_guard lock(m);
  size_t count = times.size();
  ASSERT_GE(count, 5u);
  // The k-th fire comes no earlier than start + (k-1) intervals.
  for (size_t k = 0; k < count; ++k) EXPECT_GE(times[k] - t0, 20ms * (k + 1)) << k;
  // Fires that fall behind are coalesced, never made up in a burst.
  EXPECT_LE(count, size_t((Clock::now() - t0) / 20ms));
}

TEST(Timer, RescheduleAndInactiveTimers) {
  auto queue = CreateSerialQueue("io.pelko.test.resched");
  std::atomic<int> fires{0};
  Event fired;
  auto timer = Timer::Create(queue, [&] {
    fires.fetch_add(1);
    fired.Set();
  });
  timer->Schedule(1ms, Timer::kNoRepeat, 0ms);
  // Not resumed: the deadline passes without a fire.
  Event passed;
  queue->After(50ms, [&] { passed.Set(); });
  ASSERT_TRUE(passed.Wait());
  EXPECT_EQ(fires.load(), 0);
  auto t0 = Clock::now();
  timer->Schedule(30ms, Timer::kNoRepeat, 0ms);
  timer->Resume();
  ASSERT_TRUE(fired.Wait());
  EXPECT_GE(Clock::now() - t0, 30ms);
  EXPECT_EQ(fires.load(), 1);
}

TEST(DataOrSource, ManyMergesBeforeTheHandlerRunMakeOneRunWithTheirOr) {
  auto queue = CreateSerialQueue("io.pelko.test.dataor");
  std::mutex m;
  std::vector<uint64_t> runs;
  auto source = DataOrSource::Create(queue, [&](uint64_t data) {
    std::lock_guard lock(m);
    runs.push_back(data);
  });
  source->MergeData(0x100);  // kept while inactive
  source->Resume();
  queue->Sync([] {});
  {
    std::lock_guard lock(m);
    ASSERT_EQ(runs, std::vector<uint64_t>{0x100});
    runs.clear();
  }

  // Hold the queue, merge from several threads, release: one run.
  Event hold;
  queue->Async([&] { hold.Wait(); });
  std::vector<std::thread> mergers;
  for (int t = 0; t < 4; ++t) {
    mergers.emplace_back([&, t] {
      for (int i = 0; i < 1000; ++i) source->MergeData(uint64_t{1} << (t * 8 + i % 8));
    });
  }
  for (auto& t : mergers) t.join();
  source->MergeData(0);  // no event
  hold.Set();
  queue->Sync([] {});
  {
    std::lock_guard lock(m);
    ASSERT_EQ(runs, std::vector<uint64_t>{0xffffffffu});
    runs.clear();
  }

  // A merge while the handler runs gives exactly one more run afterwards.
  Event in_handler, go_on;
  auto gated = DataOrSource::Create(queue, [&](uint64_t data) {
    {
      std::lock_guard lock(m);
      runs.push_back(data);
    }
    if (data == 1) {
      in_handler.Set();
      go_on.Wait();
    }
  });
  gated->Resume();
  gated->MergeData(1);
  ASSERT_TRUE(in_handler.Wait());
  gated->MergeData(2);
  gated->MergeData(4);
  go_on.Set();
  queue->Sync([] {});
  queue->Sync([] {});
  std::lock_guard lock(m);
  EXPECT_EQ(runs, (std::vector<uint64_t>{1, 6}));
}

TEST(DataOrSource, HandlerNeverOverlapsItselfOnTheGlobalQueue) {
  std::atomic<int> inside{0}, overlaps{0}, runs{0};
  std::atomic<uint64_t> seen{0};
  auto source = DataOrSource::Create(GlobalQueue(), [&](uint64_t data) {
    if (inside.fetch_add(1) != 0) overlaps.fetch_add(1);
    seen.fetch_or(data);
    runs.fetch_add(1);
    std::this_thread::yield();
    inside.fetch_sub(1);
  });
  source->Resume();
  for (int i = 0; i < 20000; ++i) source->MergeData(uint64_t{1} << (i % 64));
  for (int i = 0; i < 10000 && seen.load() != ~uint64_t{0}; ++i) std::this_thread::sleep_for(1ms);
  source->Cancel();
  EXPECT_EQ(seen.load(), ~uint64_t{0});
  EXPECT_EQ(overlaps.load(), 0);
  EXPECT_GE(runs.load(), 1);
}

// Cancel from another thread waits for the running handler; nothing runs after.
TEST(Cancel, WaitsForTheRunningHandlerAndStopsForGood) {
  auto queue = CreateSerialQueue("io.pelko.test.cancel");
  Event started;
  std::atomic<bool> finished{false};
  std::atomic<int> runs{0};
  auto token = std::make_shared<int>(1);
  std::weak_ptr<int> captured = token;
  auto source = DataOrSource::Create(queue, [&, token](uint64_t) {
    runs.fetch_add(1);
    started.Set();
    std::this_thread::sleep_for(50ms);
    finished = true;
  });
  token.reset();
  source->Resume();
  source->MergeData(1);
  ASSERT_TRUE(started.Wait());
  source->Cancel();
  EXPECT_TRUE(finished.load());
  EXPECT_TRUE(captured.expired());  // the handler and its captures are gone
  source->MergeData(1);
  source->Resume();
  queue->Sync([] {});
  EXPECT_EQ(runs.load(), 1);
  EXPECT_TRUE(source->IsCancelled());

  // A fire already queued behind other work is dropped by a cancel.
  std::atomic<int> timer_runs{0};
  Event hold;
  queue->Async([&] { hold.Wait(); });
  auto timer = StartTimer(queue, 0ms, 1ms, 0ms, [&] { timer_runs.fetch_add(1); });
  std::this_thread::sleep_for(20ms);  // several deadlines pass while the queue is held
  timer->Cancel();
  hold.Set();
  queue->Sync([] {});
  EXPECT_EQ(timer_runs.load(), 0);
}

TEST(Cancel, RepeatingTimerOnTheGlobalQueueStopsAfterCancelReturns) {
  std::atomic<int> runs{0};
  std::atomic<bool> in_handler{false};
  std::atomic<int> overlaps_with_cancel{0};
  Event some;
  auto timer = StartTimer(GlobalQueue(), 0ms, 2ms, 0ms, [&] {
    in_handler = true;
    if (runs.fetch_add(1) == 3) some.Set();
    std::this_thread::sleep_for(5ms);
    in_handler = false;
  });
  ASSERT_TRUE(some.Wait());
  timer->Cancel();
  if (in_handler.load()) overlaps_with_cancel.fetch_add(1);
  int after_cancel = runs.load();
  // Several intervals later nothing more has run.
  std::this_thread::sleep_for(30ms);
  EXPECT_EQ(runs.load(), after_cancel);
  EXPECT_EQ(overlaps_with_cancel.load(), 0);
}

// The hold pattern: a one-shot timer whose handler holds the timer and
// cancels it when it fires. No deadlock, and the cycle is broken.
TEST(Cancel, FromItsOwnHandlerDoesNotWaitAndReleasesTheTimer) {
  auto queue = CreateSerialQueue("io.pelko.test.hold");
  Event fired;
  std::weak_ptr<Timer> weak;
  {
    auto timer = Timer::Create(queue, nullptr);
    weak = timer;
  }
  EXPECT_TRUE(weak.expired());

  auto holder = std::make_shared<std::shared_ptr<Timer>>();
  auto timer = Timer::Create(queue, [holder, &fired] {
    (*holder)->Cancel();
    fired.Set();
  });
  *holder = timer;
  weak = timer;
  timer->Schedule(5ms, Timer::kNoRepeat, 0ms);
  timer->Resume();
  timer.reset();  // only the handler's own reference keeps it now
  holder.reset();
  ASSERT_TRUE(fired.Wait());
  queue->Sync([] {});
  EXPECT_TRUE(weak.expired());
}

TEST(Cancel, DroppingASourceWhileItsFireIsQueuedRunsNothing) {
  auto queue = CreateSerialQueue("io.pelko.test.dropsrc");
  std::atomic<int> runs{0};
  Event hold;
  queue->Async([&] { hold.Wait(); });
  {
    auto source = DataOrSource::Create(queue, [&](uint64_t) { runs.fetch_add(1); });
    source->Resume();
    source->MergeData(1);
  }
  {
    auto timer = StartTimer(queue, 0ms, Timer::kNoRepeat, 0ms, [&] { runs.fetch_add(1); });
  }
  hold.Set();
  queue->Sync([] {});
  EXPECT_EQ(runs.load(), 0);
}

}  // namespace
