// Per-connection and per-message cost of the port layer, using only calls
// the layer had before senders were pinned, so the same program can be built
// against an older tree (bench/trust/compare_before.sh) and the two compared
// in one run.
//   bench_connection [connections]
#include <sys/socket.h>
#include <unistd.h>

#include <algorithm>
#include <atomic>
#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <filesystem>
#include <functional>
#include <string>
#include <vector>

#include "platform/mach/ports.h"
#include "platform/mach/run_loop.h"

using namespace platform;
using Clock = std::chrono::steady_clock;

namespace {

// Counts each message delivered on the receive port, destroying it first so its rights and memory
// are released; the count is atomic and is read by the wait predicates in main.
struct Counter : MachPortDelegate {
  std::atomic<int> messages{0};
  void handleMachMessage(void* header) override {
    mach_msg_destroy(static_cast<mach_msg_header_t*>(header));
    messages.fetch_add(1);
  }
};

// Takes the upper middle for even counts (four values give index 2) and returns 0 when there are
// no values.
double Median(std::vector<double> v) {
  std::sort(v.begin(), v.end());
  return v.empty() ? 0 : v[v.size() / 2];
}

// Drives the loop in 50 ms slices for at most 10 seconds; if the condition never holds, the
// process exits with 1, so a lost message ends the bench instead of skewing its medians.
void RunUntil(RunLoop& loop, const std::function<bool()>& done) {
  const auto end = Clock::now() + std::chrono::seconds(10);
  while (!done() && Clock::now() < end) loop.RunOnce(Clock::now() + std::chrono::milliseconds(50));
  if (!done()) {
    std::fprintf(stderr, "bench_connection: timed out\n");
    std::exit(1);
  }
}

double Us(Clock::duration d) {
  return std::chrono::duration<double, std::micro>(d).count();
}

}  // namespace

int main(int argc, char** argv) {
  const int connections = argc > 1 ? std::atoi(argv[1]) : 200;
  char tmpl[] = "/tmp/pelko-bench-connection-XXXXXX";
  const std::string root = mkdtemp(tmpl);
  // Points XDG_RUNTIME_DIR at a fresh folder, which is removed at the end, so each run starts from
  // an empty runtime folder.
  setenv("XDG_RUNTIME_DIR", root.c_str(), 1);
  const std::string name = "io.pelko.monitor.frames";
  // The service port is registered and added to the loop before any sender looks the name up.
  auto receiver = MachBootstrapServer::sharedInstance().servicePortWithName(name);
  Counter counter;
  receiver->setDelegate(&counter);
  auto loop = RunLoop::Current();
  loop->AddPort(receiver);

  std::vector<double> connect_us, message_us, pair_us;
  const std::vector<uint8_t> record(56, 1);
  // Each round times a look-up plus its first message (id 1), then ten messages (id 2) on that
  // same port, then a socketpair baseline.
  for (int i = 0; i < connections; ++i) {
    // Snapshots the count, so the wait ends on exactly one more delivery.
    const int before = counter.messages.load();
    const auto t0 = Clock::now();
    auto port = MachBootstrapServer::sharedInstance().portForName(name);
    PortMessage(port, {}, 1).SendBeforeTimeout(1.0);
    RunUntil(*loop, [&] { return counter.messages.load() == before + 1; });
    connect_us.push_back(Us(Clock::now() - t0));
    for (int k = 0; k < 10; ++k) {
      const int had = counter.messages.load();
      const auto t1 = Clock::now();
      PortMessage(port, {}, 2).SendBeforeTimeout(1.0);
      RunUntil(*loop, [&] { return counter.messages.load() == had + 1; });
      message_us.push_back(Us(Clock::now() - t1));
    }
    int pair[2];
    // 64 bytes is enough to hold the whole 56-byte record, so the SEQPACKET receive is not
    // truncated.
    uint8_t buffer[64];
    const auto t2 = Clock::now();
    socketpair(AF_UNIX, SOCK_SEQPACKET | SOCK_CLOEXEC, 0, pair);
    send(pair[0], record.data(), record.size(), 0);
    recv(pair[1], buffer, sizeof buffer, 0);
    close(pair[0]);
    close(pair[1]);
    pair_us.push_back(Us(Clock::now() - t2));
  }
  // The ratio divides the connection median by the socketpair median; for example, 40 us against 8
  // us prints a ratio of 5.0.
  std::printf("connection: median %.1f us (socketpair+record %.1f us, ratio %.1f)\n", Median(connect_us),
              Median(pair_us), Median(connect_us) / Median(pair_us));
  std::printf("message: median %.2f us\n", Median(message_us));
  // The port is removed from the loop before its folder is deleted.
  loop->RemovePort(receiver);
  std::filesystem::remove_all(root);
  return 0;
}
