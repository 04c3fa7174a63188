// Round trip of a picture-sized port message (a memfd port plus 56 bytes out
// of line) between two processes through the Mach layer, against a bare
// SOCK_SEQPACKET socketpair round trip of 56 bytes. Prints median and p99 of
// each and their ratio.
//   bench_mach_roundtrip [iterations]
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

Figures BareSocketpair(int iterations) {
  int sv[2];
  if (socketpair(AF_UNIX, SOCK_SEQPACKET | SOCK_CLOEXEC, 0, sv) != 0) std::abort();
  pid_t child = fork();
  if (child == 0) {
    close(sv[0]);
    char buf[56];
    while (read(sv[1], buf, sizeof buf) == 56) {
      if (write(sv[1], buf, sizeof buf) != 56) break;
    }
    _exit(0);
  }
  close(sv[1]);
  char buf[56] = {};
  std::vector<double> us;
  for (int i = -200; i < iterations; ++i) {
    auto t0 = Clock::now();
    if (write(sv[0], buf, sizeof buf) != 56 || read(sv[0], buf, sizeof buf) != 56) std::abort();
    if (i >= 0) us.push_back(std::chrono::duration<double, std::micro>(Clock::now() - t0).count());
  }
  close(sv[0]);
  waitpid(child, nullptr, 0);
  return Summarise(us);
}

Figures MachRoundTrip(int iterations, const char* self) {
  const std::string mine = "io.pelko.bench.a", theirs = "io.pelko.bench.b";
  auto port = MachBootstrapServer::sharedInstance().servicePortWithName(mine);
  if (!port) std::abort();
  Sink sink;
  port->setDelegate(&sink);
  auto loop = RunLoop::Current();
  loop->AddPort(port);

  std::string path = self;
  char* argv[] = {path.data(), const_cast<char*>("--echo"), const_cast<char*>(theirs.c_str()),
                  const_cast<char*>(mine.c_str()), nullptr};
  pid_t child;
  if (posix_spawn(&child, path.c_str(), nullptr, nullptr, argv, environ) != 0) std::abort();
  std::shared_ptr<MachSendPort> to;
  for (int i = 0; i < 5000 && !to; ++i) {
    to = MachBootstrapServer::sharedInstance().portForName(theirs);
    if (!to) usleep(1000);
  }
  if (!to) std::abort();

  mach_port_t surface = SurfaceLikePort();
  std::vector<double> us;
  for (int i = -200; i < iterations; ++i) {
    auto t0 = Clock::now();
    uint64_t want = sink.received + 1;
    if (!SendPicture(to, surface)) std::abort();
    while (sink.received < want) loop->RunOnce(Clock::now() + std::chrono::seconds(5));
    if (i >= 0) us.push_back(std::chrono::duration<double, std::micro>(Clock::now() - t0).count());
  }
  loop->RemovePort(port);
  port->invalidate();  // the child's next send fails and it ends
  kill(child, SIGTERM);
  waitpid(child, nullptr, 0);
  mach_port_deallocate(surface);
  return Summarise(us);
}

}  // namespace

int main(int argc, char** argv) {
  if (argc == 4 && std::strcmp(argv[1], "--echo") == 0) return Echo(argv[2], argv[3]);
  const int iterations = argc > 1 ? std::max(100, std::atoi(argv[1])) : 5000;

  char tmpl[] = "/tmp/pelko-bench-XXXXXX";
  std::string root = mkdtemp(tmpl);
  setenv("XDG_RUNTIME_DIR", root.c_str(), 1);

  Figures bare = BareSocketpair(iterations);
  Figures mach = MachRoundTrip(iterations, "/proc/self/exe");
  std::filesystem::remove_all(root);

  std::printf("round trip between two processes, %d iterations\n", iterations);
  std::printf("  socketpair, 56 bytes            median %8.1f us   p99 %8.1f us\n", bare.median_us,
              bare.p99_us);
  std::printf("  mach message, memfd port + 56 B median %8.1f us   p99 %8.1f us\n", mach.median_us,
              mach.p99_us);
  std::printf("  ratio mach / socketpair         median %8.2f      p99 %8.2f\n",
              mach.median_us / bare.median_us, mach.p99_us / bare.p99_us);
  return 0;
}
