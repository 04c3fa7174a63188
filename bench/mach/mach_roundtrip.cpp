// Round trip of a picture-sized port message (a memfd port plus 56 bytes out
// of line) between two processes through the Mach layer, against a bare
// SOCK_SEQPACKET socketpair round trip of 56 bytes. Both peers stay up for the
// whole run and the two kinds take turns in rounds, so a burst of load on the
// shared machine falls on both sides of a round's ratio. Prints each round
// (with the load average when it started), then the median over rounds.
//   bench_mach_roundtrip [iterations per round, default 2000] [rounds, default 7]
#include <fcntl.h>
#include <signal.h>
#include <spawn.h>
#include <sys/mman.h>
#include <sys/socket.h>
#include <sys/wait.h>
#include <unistd.h>

#include <algorithm>
#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <filesystem>
#include <string>
#include <vector>

#include "platform/mach/ports.h"
#include "platform/mach/run_loop.h"

extern char** environ;

using namespace platform;
using Clock = std::chrono::steady_clock;

namespace {

mach_port_t SurfaceLikePort() {
  int fd = memfd_create("bench-surface", MFD_CLOEXEC | MFD_ALLOW_SEALING);
  if (fd < 0 || ftruncate(fd, 1920 * 1080 * 4) != 0) std::abort();
  fcntl(fd, F_ADD_SEALS, F_SEAL_SHRINK);
  return PortNameInsert(fd);
}

// Frees what arrived, as the listener does, and counts it.
class Sink : public MachPortDelegate {
 public:
  void handleMachMessage(void* header) override {
    mach_msg_destroy(static_cast<mach_msg_header_t*>(header));
    ++received;
  }
  uint64_t received = 0;
};

bool SendPicture(const std::shared_ptr<MachSendPort>& to, mach_port_t surface) {
  std::vector<uint8_t> payload(56, 0x5a);
  return PortMessage(to, {PortRight{surface}, std::move(payload)}, 2).SendBeforeTimeout(1.0);
}

// Child: answer every message with one of the same shape.
int Echo(const std::string& mine, const std::string& theirs) {
  auto port = MachBootstrapServer::sharedInstance().servicePortWithName(mine);
  if (!port) return 1;
  Sink sink;
  port->setDelegate(&sink);
  auto loop = RunLoop::Current();
  loop->AddPort(port);
  std::shared_ptr<MachSendPort> back;
  for (int i = 0; i < 1000 && !back; ++i) {
    back = MachBootstrapServer::sharedInstance().portForName(theirs);
    if (!back) usleep(1000);
  }
  if (!back) return 1;
  mach_port_t surface = SurfaceLikePort();
  for (;;) {
    uint64_t before = sink.received;
    loop->RunOnce(Clock::time_point::max());
    if (sink.received != before && !SendPicture(back, surface)) return 0;  // parent gone
  }
}

struct Figures {
  double median_us, p99_us;
};

Figures Summarise(std::vector<double>& us) {
  std::sort(us.begin(), us.end());
  return {us[us.size() / 2], us[std::min(us.size() - 1, us.size() * 99 / 100)]};
}

// The bare socketpair: a child echoing 56-byte records.
class BareSocketpair {
 public:
  BareSocketpair() {
    int sv[2];
    if (socketpair(AF_UNIX, SOCK_SEQPACKET | SOCK_CLOEXEC, 0, sv) != 0) std::abort();
    child_ = fork();
    if (child_ == 0) {
      close(sv[0]);
      char buf[56];
      while (read(sv[1], buf, sizeof buf) == 56) {
        if (write(sv[1], buf, sizeof buf) != 56) break;
      }
      _exit(0);
    }
    close(sv[1]);
    fd_ = sv[0];
  }
  ~BareSocketpair() {
    close(fd_);
    waitpid(child_, nullptr, 0);
  }
  std::vector<double> Run(int iterations) {
    char buf[56] = {};
    std::vector<double> us;
    for (int i = -100; i < iterations; ++i) {
      auto t0 = Clock::now();
      if (write(fd_, buf, sizeof buf) != 56 || read(fd_, buf, sizeof buf) != 56) std::abort();
      if (i >= 0) us.push_back(std::chrono::duration<double, std::micro>(Clock::now() - t0).count());
    }
    return us;
  }

 private:
  int fd_ = -1;
  pid_t child_ = -1;
};

// The Mach layer: a child process (this program with --echo) answering every
// message with one of the same shape.
class MachRoundTrip {
 public:
  explicit MachRoundTrip(const std::string& self) {
    const std::string mine = "io.pelko.bench.a", theirs = "io.pelko.bench.b";
    port_ = MachBootstrapServer::sharedInstance().servicePortWithName(mine);
    if (!port_) std::abort();
    port_->setDelegate(&sink_);
    loop_ = RunLoop::Current();
    loop_->AddPort(port_);
    std::string path = self;
    char* argv[] = {path.data(), const_cast<char*>("--echo"), const_cast<char*>(theirs.c_str()),
                    const_cast<char*>(mine.c_str()), nullptr};
    if (posix_spawn(&child_, path.c_str(), nullptr, nullptr, argv, environ) != 0) std::abort();
    for (int i = 0; i < 5000 && !to_; ++i) {
      to_ = MachBootstrapServer::sharedInstance().portForName(theirs);
      if (!to_) usleep(1000);
    }
    if (!to_) std::abort();
    surface_ = SurfaceLikePort();
  }
  ~MachRoundTrip() {
    loop_->RemovePort(port_);
    port_->invalidate();  // the child's next send fails and it ends
    kill(child_, SIGTERM);
    waitpid(child_, nullptr, 0);
    mach_port_deallocate(surface_);
  }
  std::vector<double> Run(int iterations) {
    std::vector<double> us;
    for (int i = -100; i < iterations; ++i) {
      auto t0 = Clock::now();
      uint64_t want = sink_.received + 1;
      if (!SendPicture(to_, surface_)) std::abort();
      while (sink_.received < want) loop_->RunOnce(Clock::now() + std::chrono::seconds(5));
      if (i >= 0) us.push_back(std::chrono::duration<double, std::micro>(Clock::now() - t0).count());
    }
    return us;
  }

 private:
  std::shared_ptr<MachReceivePort> port_;
  Sink sink_;
  std::shared_ptr<RunLoop> loop_;
  std::shared_ptr<MachSendPort> to_;
  pid_t child_ = -1;
  mach_port_t surface_ = MACH_PORT_NULL;
};

double LoadAverage() {
  double one = -1;
  if (FILE* f = std::fopen("/proc/loadavg", "re")) {
    if (std::fscanf(f, "%lf", &one) != 1) one = -1;
    std::fclose(f);
  }
  return one;
}

}  // namespace

int main(int argc, char** argv) {
  if (argc == 4 && std::strcmp(argv[1], "--echo") == 0) return Echo(argv[2], argv[3]);
  const int iterations = argc > 1 ? std::max(100, std::atoi(argv[1])) : 2000;
  const int rounds = argc > 2 ? std::max(1, std::atoi(argv[2])) : 7;

  char tmpl[] = "/tmp/pelko-bench-XXXXXX";
  std::string root = mkdtemp(tmpl);
  setenv("XDG_RUNTIME_DIR", root.c_str(), 1);

  std::printf("round trip between two processes, %d rounds of %d iterations each way\n", rounds, iterations);
  std::printf("  round  load   socketpair us (p50 / p99)   mach us (p50 / p99)   mach / socketpair\n");
  std::vector<double> ratios, all_bare, all_mach;
  {
    BareSocketpair bare;
    // The program's own path rather than /proc/self/exe, which under valgrind
    // names valgrind.
    MachRoundTrip mach(std::filesystem::read_symlink("/proc/self/exe"));
    for (int r = 0; r < rounds; ++r) {
      const double load = LoadAverage();
      std::vector<double> b = bare.Run(iterations);
      std::vector<double> m = mach.Run(iterations);
      all_bare.insert(all_bare.end(), b.begin(), b.end());
      all_mach.insert(all_mach.end(), m.begin(), m.end());
      const Figures fb = Summarise(b), fm = Summarise(m);
      ratios.push_back(fm.median_us / fb.median_us);
      std::printf("  %5d %5.1f   %8.2f / %8.2f        %8.2f / %8.2f    %6.2f\n", r + 1, load, fb.median_us,
                  fb.p99_us, fm.median_us, fm.p99_us, ratios.back());
      std::fflush(stdout);
    }
  }
  std::filesystem::remove_all(root);

  const Figures bare = Summarise(all_bare), mach = Summarise(all_mach);
  std::vector<double> sorted = ratios;
  std::sort(sorted.begin(), sorted.end());
  std::printf("  rounds under 2x: %d of %d; round ratios %.2f .. %.2f\n",
              int(std::count_if(ratios.begin(), ratios.end(), [](double r) { return r <= 2.0; })), rounds,
              sorted.front(), sorted.back());
  std::printf("all rounds pooled:\n");
  std::printf("  socketpair, 56 bytes            median %8.1f us   p99 %8.1f us\n", bare.median_us,
              bare.p99_us);
  std::printf("  mach message, memfd port + 56 B median %8.1f us   p99 %8.1f us\n", mach.median_us,
              mach.p99_us);
  std::printf(
      "  ratio mach / socketpair         median %8.2f      p99 %8.2f   (median of round ratios %.2f)\n",
      mach.median_us / bare.median_us, mach.p99_us / bare.p99_us, sorted[sorted.size() / 2]);
  return 0;
}
