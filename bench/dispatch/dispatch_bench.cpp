// What the sender's host threads pay to hand work on: a data-or merge (the
// audio doorbell), an Async (a picture post) and a Sync round trip (Connect,
// Disconnect), next to an uncontended mutex as the floor.
#include <benchmark/benchmark.h>

#include <atomic>
#include <cstdint>
#include <mutex>

#include "platform/dispatch/dispatch.h"

namespace {

void BM_MutexLockUnlock(benchmark::State& state) {
  std::mutex m;
  for (auto _ : state) {
    m.lock();
    m.unlock();
  }
}
BENCHMARK(BM_MutexLockUnlock);

// Merges while a handler is pending or running cost one atomic OR; the
// counters show how many merges one handler run stood for.
void BM_DataOrMerge(benchmark::State& state) {
  auto queue = platform::CreateSerialQueue("bench.doorbell");
  std::atomic<uint64_t> runs{0};
  auto source = platform::DataOrSource::Create(queue, [&](uint64_t) { runs.fetch_add(1); });
  source->Resume();
  for (auto _ : state) source->MergeData(1);
  queue->Sync([] {});
  source->Cancel();
  state.counters["handler_runs"] = static_cast<double>(runs.load());
  state.counters["merges_per_run"] =
      runs.load() ? static_cast<double>(state.iterations()) / static_cast<double>(runs.load()) : 0.0;
}
BENCHMARK(BM_DataOrMerge);

void BM_AsyncEmpty(benchmark::State& state) {
  auto queue = platform::CreateSerialQueue("bench.async");
  int64_t n = 0;
  for (auto _ : state) {
    queue->Async([] {});
    if (++n % 4096 == 0) queue->Sync([] {});  // keep the backlog bounded
  }
  queue->Sync([] {});
}
BENCHMARK(BM_AsyncEmpty);

void BM_SyncRoundTrip(benchmark::State& state) {
  auto queue = platform::CreateSerialQueue("bench.sync");
  int value = 0;
  for (auto _ : state) benchmark::DoNotOptimize(queue->Sync([&] { return ++value; }));
}
BENCHMARK(BM_SyncRoundTrip);

}  // namespace

BENCHMARK_MAIN();
