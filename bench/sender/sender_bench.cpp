// What the sender costs its callers and what it delivers:
//  - PostVideo on the caller's thread (median ns), accepted and Busy;
//  - PostAudio of a 1024-frame stereo block (median ns), and as a ratio to
//    memcpy of the same 8 KiB;
//  - sustained 1080p 'BGRA' pictures per second from one sender to a receiver
//    that takes them as fast as it can (one picture in flight, as always).
// Runs in a private runtime folder with the log off.
#include <fcntl.h>
#include <stdlib.h>
#include <sys/mman.h>
#include <unistd.h>

#include <algorithm>
#include <chrono>
#include <cstdio>
#include <cstring>
#include <filesystem>
#include <future>
#include <string>
#include <vector>

#include "transport/audio_ring.h"
#include "transport/ipc_sender.h"
#include "transport/log.h"
#include "transport/surface_pool.h"
#include "transport/tests/receiver_fixture.h"

namespace {

using Clock = std::chrono::steady_clock;

int64_t Ns(Clock::duration d) {
  return std::chrono::duration_cast<std::chrono::nanoseconds>(d).count();
}

int64_t Median(std::vector<int64_t> v) {
  std::sort(v.begin(), v.end());
  return v[v.size() / 2];
}

}  // namespace

int main() {
  sendertest::PrivateRuntime runtime;
  const std::string home = runtime.path() + "/home";
  std::filesystem::create_directories(home);
  setenv("HOME", home.c_str(), 1);  // no configuration: logging off
  const std::string ringName = "/pelko.bench." + std::to_string(getpid());

  sendertest::ReceiverFixture studio;
  if (!studio.Start()) {
    std::fprintf(stderr, "cannot register the receiver\n");
    return 1;
  }
  pelko::IpcSender sender;
  sender.SetSourceId("premiere");
  sender.SetAudioRingName(ringName);
  sender.SetStatsPeriod(std::chrono::hours(1));  // counters read here, not flushed
  if (!sender.Connect(pelko::kServiceName, true)) {
    std::fprintf(stderr, "no ring\n");
    return 1;
  }
  sender.Activate();
  pelko::SurfacePool pool;
  const uint32_t bgra = platform::kCVPixelFormatType_32BGRA;

  // Timer overhead, to read the figures below against.
  std::vector<int64_t> empty;
  for (int i = 0; i < 20000; ++i) {
    auto t0 = Clock::now();
    auto t1 = Clock::now();
    empty.push_back(Ns(t1 - t0));
  }

  // PostVideo, accepted: the queue is idle when each call is made.
  std::vector<int64_t> accepted;
  for (int i = 0; i < 2000; ++i) {
    platform::CVPixelBufferRef b = pool.Take(1920, 1080, bgra);
    if (!b) continue;
    auto t0 = Clock::now();
    sender.PostVideo(b, 1920, 1080, 25, 1, 1, pelko::kVideoContinuous);
    auto t1 = Clock::now();
    accepted.push_back(Ns(t1 - t0));
    sender.SendQueue()->Sync([] {});
  }
  // PostVideo, Busy: a picture is already in the pipeline.
  std::vector<int64_t> busy;
  {
    std::promise<void> open;
    auto opened = open.get_future().share();
    sender.SendQueue()->Async([opened] { opened.wait(); });
    sender.PostVideo(pool.Take(1920, 1080, bgra), 1920, 1080, 25, 1, 1, 1);
    for (int i = 0; i < 2000; ++i) {
      platform::CVPixelBufferRef b = pool.Take(1920, 1080, bgra);
      auto t0 = Clock::now();
      sender.PostVideo(b, 1920, 1080, 25, 1, 1, pelko::kVideoContinuous);
      auto t1 = Clock::now();
      busy.push_back(Ns(t1 - t0));
    }
    open.set_value();
    sender.SendQueue()->Sync([] {});
  }

  // PostAudio against memcpy of the same bytes; Studio's side keeps the ring empty.
  int fd = shm_open(ringName.c_str(), O_RDWR | O_CLOEXEC, 0600);
  void* ring = mmap(nullptr, pelko::kAudioRingSize, PROT_READ | PROT_WRITE, MAP_SHARED, fd, 0);
  std::vector<float> block(2 * 1024);
  for (size_t i = 0; i < block.size(); ++i) block[i] = static_cast<float>(i) * 1e-4f;
  std::vector<uint8_t> target(block.size() * sizeof(float));
  std::vector<int64_t> audio;
  std::vector<int64_t> copy;
  for (int i = 0; i < 20000; ++i) {
    pelko::AudioRingSkipToWrite(ring);
    auto t0 = Clock::now();
    sender.PostAudio(block.data(), 1024);
    auto t1 = Clock::now();
    audio.push_back(Ns(t1 - t0));
    auto c0 = Clock::now();
    std::memcpy(target.data(), block.data(), target.size());
    asm volatile("" : : "r"(target.data()) : "memory");
    auto c1 = Clock::now();
    copy.push_back(Ns(c1 - c0));
  }
  sender.SendQueue()->Sync([] {});
  const uint32_t audioFull = sender.Stats().full.load();

  // Sustained 1080p pictures.
  const uint32_t sentBefore = sender.Stats().sent.load();
  const uint32_t failedBefore = sender.Stats().failed.load();
  const size_t receivedBefore = studio.Count(pelko::MessageKind::Video);
  uint32_t noBuffer = 0;
  const auto start = Clock::now();
  const auto end = start + std::chrono::seconds(3);
  while (Clock::now() < end) {
    platform::CVPixelBufferRef b = pool.Take(1920, 1080, bgra);
    if (!b) {
      ++noBuffer;
      continue;
    }
    sender.PostVideo(b, 1920, 1080, 25, 1, 1, pelko::kVideoContinuous);
    sender.SendQueue()->Sync([] {});
  }
  const double seconds = std::chrono::duration<double>(Clock::now() - start).count();
  const uint32_t sent = sender.Stats().sent.load() - sentBefore;
  const uint32_t failed = sender.Stats().failed.load() - failedBefore;
  studio.WaitForCount(pelko::MessageKind::Video, receivedBefore + sent);
  const size_t received = studio.Count(pelko::MessageKind::Video) - receivedBefore;

  sender.Disconnect();
  munmap(ring, pelko::kAudioRingSize);
  close(fd);

  const int64_t audioMedian = Median(audio);
  const int64_t copyMedian = Median(copy);
  std::printf("timer overhead (median of an empty interval): %lld ns\n",
              static_cast<long long>(Median(empty)));
  std::printf("PostVideo accepted, caller's thread: median %lld ns (%zu calls)\n",
              static_cast<long long>(Median(accepted)), accepted.size());
  std::printf("PostVideo busy, caller's thread:     median %lld ns (%zu calls)\n",
              static_cast<long long>(Median(busy)), busy.size());
  std::printf("PostAudio 1024 stereo frames:        median %lld ns (%u refused as full)\n",
              static_cast<long long>(audioMedian), audioFull);
  std::printf("memcpy of the same 8192 bytes:       median %lld ns\n", static_cast<long long>(copyMedian));
  std::printf("PostAudio / memcpy:                  %.2f\n",
              copyMedian > 0 ? static_cast<double>(audioMedian) / static_cast<double>(copyMedian) : 0.0);
  std::printf(
      "1080p BGRA pictures received:        %.1f per second (%u sent, %u failed, %zu received, %u no "
      "buffer, %.2f s)\n",
      sent / seconds, sent, failed, received, noBuffer, seconds);
  return 0;
}
