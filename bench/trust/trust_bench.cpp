// Cost of sender pinning.
//   per connection: look-up (connect, lock-holder check, hello) and the first
//     message delivered, against socketpair() plus one 56-byte round trip;
//   per message: a 56-byte componentless message delivered on an open
//     connection, against a socketpair round trip of the same record;
//   a new signed sender: the code check of a pinned process running
//     TeamOne.app (the verifier the receiver runs before its first message),
//     and the renewal of that verdict the receiver runs while it sends;
//   round trips through a signed sender (a line on its input, its message at
//     the receiver), with renewals of its verdict and with the age test alone;
//   a stream from a signed sender: Control messages TeamOne.app sends as fast
//     as it can for about a second, per message at the receiver, against the
//     same records through a socketpair (every check a trusted sender's
//     messages meet, including any renewal of its verdict, is in it).
//   bench_trust [connections] [stream messages]
#include <fcntl.h>
#include <signal.h>
#include <spawn.h>
#include <sys/socket.h>
#include <sys/wait.h>
#include <unistd.h>

#include <algorithm>
#include <atomic>
#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <filesystem>
#include <functional>
#include <string>
#include <thread>
#include <vector>

#include "platform/codesign/codesign.h"
#include "platform/mach/peer.h"
#include "platform/mach/ports.h"
#include "platform/mach/run_loop.h"

extern char** environ;

using namespace platform;
using Clock = std::chrono::steady_clock;

namespace {

struct Counter : MachPortDelegate {
  std::atomic<int> messages{0};
  audit_token_t last{};
  void handleMachMessage(void* header) override {
    auto* h = static_cast<mach_msg_header_t*>(header);
    mach_msg_audit_trailer_t trailer;
    std::memcpy(&trailer, reinterpret_cast<uint8_t*>(h) + MachRoundMsg(h->msgh_size), sizeof trailer);
    last = trailer.msgh_audit;
    mach_msg_destroy(h);
    messages.fetch_add(1);
  }
};

pid_t g_child = -1;  // the signed sender, once started

double Median(std::vector<double> v) {
  std::sort(v.begin(), v.end());
  return v.empty() ? 0 : v[v.size() / 2];
}

void RunUntil(RunLoop& loop, const std::function<bool()>& done) {
  const auto end = Clock::now() + std::chrono::seconds(60);
  while (!done() && Clock::now() < end) loop.RunOnce(Clock::now() + std::chrono::milliseconds(50));
  if (!done()) {
    std::fprintf(stderr, "bench_trust: timed out\n");
    if (g_child > 0) kill(g_child, SIGKILL);  // it would hold our output open
    std::exit(1);
  }
}

double Us(Clock::duration d) {
  return std::chrono::duration<double, std::micro>(d).count();
}

}  // namespace

int main(int argc, char** argv) {
  const int connections = argc > 1 ? std::atoi(argv[1]) : 200;
  const int streamed = argc > 2 ? std::atoi(argv[2]) : 100000;
  // Linking the code checks installs the receive side's verifier, as in Studio.
  if (!SecTrustAnchorPath().empty()) std::printf("(trust anchor from PELKO_TRUST_ANCHOR)\n");
  if (!MachPeerGetVerifier()) {
    std::fprintf(stderr, "bench_trust: no verifier installed\n");
    return 1;
  }
  char tmpl[] = "/tmp/pelko-bench-trust-XXXXXX";
  const std::string root = mkdtemp(tmpl);
  setenv("XDG_RUNTIME_DIR", root.c_str(), 1);
  const std::string name = "io.pelko.monitor.frames";  // what senders look up
  auto receiver = MachBootstrapServer::sharedInstance().servicePortWithName(name);
  Counter counter;
  receiver->setDelegate(&counter);
  auto loop = RunLoop::Current();
  loop->AddPort(receiver);
  const std::vector<uint8_t> record(56, 1);

  std::vector<double> connect_us, pair_us, message_us, pair_message_us;
  for (int i = 0; i < connections; ++i) {
    const int before = counter.messages.load();
    const auto t0 = Clock::now();
    auto port = MachBootstrapServer::sharedInstance().portForName(name);
    PortMessage(port, {}, 1).SendBeforeTimeout(1.0);
    RunUntil(*loop, [&] { return counter.messages.load() == before + 1; });
    connect_us.push_back(Us(Clock::now() - t0));

    const auto t1 = Clock::now();
    int pair[2];
    socketpair(AF_UNIX, SOCK_SEQPACKET | SOCK_CLOEXEC, 0, pair);
    uint8_t buffer[64];
    send(pair[0], record.data(), record.size(), 0);
    recv(pair[1], buffer, sizeof buffer, 0);
    close(pair[0]);
    close(pair[1]);
    pair_us.push_back(Us(Clock::now() - t1));

    for (int k = 0; k < 10; ++k) {
      const int had = counter.messages.load();
      const auto t2 = Clock::now();
      PortMessage(port, {}, 2).SendBeforeTimeout(1.0);
      RunUntil(*loop, [&] { return counter.messages.load() == had + 1; });
      message_us.push_back(Us(Clock::now() - t2));
    }
  }
  int pair[2];
  socketpair(AF_UNIX, SOCK_SEQPACKET | SOCK_CLOEXEC, 0, pair);
  for (int i = 0; i < connections * 10; ++i) {
    uint8_t buffer[64];
    const auto t = Clock::now();
    send(pair[0], record.data(), 16, 0);
    recv(pair[1], buffer, sizeof buffer, 0);
    pair_message_us.push_back(Us(Clock::now() - t));
  }
  std::printf(
      "connection (look-up, hello, pin, first message): median %.1f us; socketpair+record %.1f us; ratio "
      "%.1f\n",
      Median(connect_us), Median(pair_us), Median(connect_us) / Median(pair_us));
  std::printf("message on an open connection: median %.1f us; socketpair record %.1f us; ratio %.1f\n",
              Median(message_us), Median(pair_message_us), Median(message_us) / Median(pair_message_us));

  // A signed sender process looks the name up (it inherited our runtime
  // folder) and sends a Control message; then its check is timed again.
  const std::string app = std::string(PELKO_TEST_APPS) + "/TeamOne.app/Contents/MacOS/pelko-test-sender";
  int in[2];
  if (pipe2(in, O_CLOEXEC) != 0) return 1;
  posix_spawn_file_actions_t actions;
  posix_spawn_file_actions_init(&actions);
  posix_spawn_file_actions_adddup2(&actions, in[0], 0);
  posix_spawn_file_actions_addopen(&actions, 1, "/dev/null", O_WRONLY, 0);
  char* args[] = {const_cast<char*>(app.c_str()), nullptr};
  pid_t child = 0;
  if (posix_spawn(&child, app.c_str(), &actions, nullptr, args, environ) != 0) return 1;
  g_child = child;
  close(in[0]);
  const int had = counter.messages.load();
  const std::string script = "lookup 10000\ncontrol premiere 1\n";
  if (write(in[1], script.data(), script.size()) != static_cast<ssize_t>(script.size())) return 1;
  RunUntil(*loop, [&] { return counter.messages.load() == had + 1; });
  auto peer = MachPeerLookup(audit_token_to_pid(counter.last),
                             static_cast<uint32_t>(audit_token_to_pidversion(counter.last)));
  // Each round judges it as a new sender (no good verdict before, so every
  // bundle is hashed), then renews that verdict as the port does every 100 ms
  // while it sends (bundles whose files did not change are not hashed again).
  std::vector<double> check_us, renew_us;
  bool good = false;
  for (int i = 0; peer && i < 20; ++i) {
    MachPeerImage unjudged;
    unjudged.status = -1;
    peer->SetImage(unjudged);
    auto t = Clock::now();
    MachPeerGetVerifier()(*peer);
    check_us.push_back(Us(Clock::now() - t));
    good = peer->image() && peer->image()->status == 0;
    t = Clock::now();
    MachPeerGetVerifier()(*peer);
    renew_us.push_back(Us(Clock::now() - t));
    good = good && peer->image() && peer->image()->status == 0;
  }
  std::printf(
      "code check of a new signed sender (TeamOne.app, %s): median %.0f us; renewal of its verdict: "
      "median %.0f us\n",
      good ? "trusted" : "NOT trusted", Median(check_us), Median(renew_us));

  // Round trips through the same sender (a line on its input, its Control
  // message at the receiver), in rounds that take turns: with the verifier, so
  // that the sender's verdict is renewed before a record is read once it is
  // 100 ms old, and without one (the age test alone). The rounds share the
  // machine's load; the mean carries the renewals, the median the age test.
  struct Figures {
    std::vector<double> us;
    double Mean() const {
      double sum = 0;
      for (double v : us) sum += v;
      return us.empty() ? 0 : sum / static_cast<double>(us.size());
    }
    double P99() const {
      std::vector<double> v = us;
      std::sort(v.begin(), v.end());
      return v.empty() ? 0 : v[std::min(v.size() - 1, v.size() * 99 / 100)];
    }
  };
  Figures renewing, unchecked;
  const MachPeerVerifier verifier = MachPeerGetVerifier();
  for (int round = 0; round < 6; ++round) {
    const bool check = round % 2 == 0;
    MachPeerSetVerifier(check ? verifier : nullptr);
    Figures& into = check ? renewing : unchecked;
    for (int i = 0; i < 1000; ++i) {
      const std::string line = "control premiere " + std::to_string(i & 0xff) + "\n";
      const int before = counter.messages.load();
      const auto t = Clock::now();
      if (write(in[1], line.data(), line.size()) != static_cast<ssize_t>(line.size())) return 1;
      RunUntil(*loop, [&] { return counter.messages.load() == before + 1; });
      into.us.push_back(Us(Clock::now() - t));
    }
  }
  MachPeerSetVerifier(verifier);
  std::printf(
      "round trip through the signed sender, %zu each: with renewals median %.1f us, p99 %.1f, mean %.1f; "
      "age test alone median %.1f us, p99 %.1f, mean %.1f; mean ratio %.3f\n",
      renewing.us.size(), Median(renewing.us), renewing.P99(), renewing.Mean(), Median(unchecked.us),
      unchecked.P99(), unchecked.Mean(), renewing.Mean() / unchecked.Mean());

  // The same sender streams Control messages, then its input ends and it
  // exits; timed from the first to the last message received. A send that
  // times out on a busy machine is dropped by the sender and counted here.
  std::string lines;
  for (int i = 0; i < streamed; ++i) lines += "control premiere " + std::to_string(i & 0xff) + "\n";
  const int first = counter.messages.load();
  std::thread writer([&] {
    for (size_t off = 0; off < lines.size();) {
      const ssize_t n = write(in[1], lines.data() + off, lines.size() - off);
      if (n <= 0) break;
      off += static_cast<size_t>(n);
    }
    close(in[1]);
  });
  Clock::time_point start{}, last{};
  int seen = first;
  bool exited = false;
  const auto give_up = Clock::now() + std::chrono::seconds(120);
  for (auto quiet = Clock::now(); Clock::now() < give_up;) {
    loop->RunOnce(Clock::now() + std::chrono::milliseconds(20));
    const int now = counter.messages.load();
    if (now != seen) {
      if (seen == first) start = Clock::now();
      seen = now;
      last = quiet = Clock::now();
    }
    if (!exited) exited = waitpid(child, nullptr, WNOHANG) == child;
    if (exited && Clock::now() - quiet > std::chrono::milliseconds(300)) break;
  }
  writer.join();
  g_child = -1;
  const int received = seen - first;
  const double stream_us = received > 1 ? Us(last - start) / (received - 1) : 0;
  std::printf(
      "stream from the signed sender: %d of %d messages received in %.0f ms, %.2f us per message; socketpair "
      "record %.2f us; ratio %.1f\n",
      received, streamed, Us(last - start) / 1000, stream_us, Median(pair_message_us),
      stream_us / Median(pair_message_us));
  if (!exited) {
    kill(child, SIGKILL);
    waitpid(child, nullptr, 0);
  }
  loop->RemovePort(receiver);
  std::filesystem::remove_all(root);
  return 0;
}
