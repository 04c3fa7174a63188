// The Mach layer between real processes: exclusive names that a killed holder
// gives back, messages with ports and data from another process with its real
// pid and pidversion, deadlines and dead receivers.
#include <fcntl.h>
#include <gtest/gtest.h>
#include <poll.h>
#include <signal.h>
#include <spawn.h>
#include <sys/wait.h>
#include <time.h>
#include <unistd.h>

#include <cstring>
#include <filesystem>
#include <string>

#include "platform/mach/peer.h"
#include "platform/mach/tests/mach_test_util.h"
#include "platform/mach/wire.h"

extern char** environ;

namespace {

using namespace machtest;
namespace fs = std::filesystem;

// A mach_peer child with piped stdin and stdout.
class Peer {
 public:
  Peer(const char* mode, const std::string& name) {
    int in[2], out[2];
    if (pipe2(in, O_CLOEXEC) != 0 || pipe2(out, O_CLOEXEC) != 0) std::abort();
    posix_spawn_file_actions_t actions;
    posix_spawn_file_actions_init(&actions);
    posix_spawn_file_actions_adddup2(&actions, in[0], 0);
    posix_spawn_file_actions_adddup2(&actions, out[1], 1);
    std::string path = MACH_PEER;
    char* argv[] = {path.data(), const_cast<char*>(mode), const_cast<char*>(name.c_str()), nullptr};
    if (posix_spawn(&pid_, path.c_str(), &actions, nullptr, argv, environ) != 0) std::abort();
    posix_spawn_file_actions_destroy(&actions);
    close(in[0]);
    close(out[1]);
    stdin_ = in[1];
    stdout_ = out[0];
  }
  ~Peer() {
    if (pid_ > 0) Kill();
    close(stdin_);
    close(stdout_);
  }
  pid_t pid() const { return pid_; }

  // The next line the peer prints, "" after a generous time-out or at its end.
  std::string ReadLine() {
    std::string line;
    auto end = Clock::now() + 20s;
    while (Clock::now() < end) {
      pollfd p{stdout_, POLLIN, 0};
      if (poll(&p, 1, 100) <= 0) continue;
      char c;
      if (read(stdout_, &c, 1) != 1) break;
      if (c == '\n') return line;
      line += c;
    }
    return line;
  }
  void WriteLine() {
    ssize_t n = write(stdin_, "\n", 1);
    (void)n;
  }
  // Exit status after it ends by itself (stdin closed for a holder).
  int Wait() {
    close(stdin_);
    stdin_ = -1;
    int status = 0;
    waitpid(pid_, &status, 0);
    pid_ = -1;
    return WIFEXITED(status) ? WEXITSTATUS(status) : -1;
  }
  void Kill() {
    kill(pid_, SIGKILL);
    waitpid(pid_, nullptr, 0);
    pid_ = -1;
  }

 private:
  pid_t pid_ = -1;
  int stdin_ = -1, stdout_ = -1;
};

class MachProcess : public TempRuntime {};

TEST_F(MachProcess, NameIsExclusiveUntilItsHolderDies) {
  const std::string name = "io.pelko.test.exclusive";
  Peer holder("hold", name);
  ASSERT_EQ(holder.ReadLine(), "registered");

  Peer second("hold", name);
  EXPECT_EQ(second.ReadLine(), "refused");
  EXPECT_EQ(second.Wait(), 1);
  EXPECT_FALSE(MachBootstrapServer::sharedInstance().servicePortWithName(name));
  EXPECT_TRUE(MachBootstrapServer::sharedInstance().portForName(name));

  holder.Kill();  // SIGKILL: no clean-up, the kernel drops the lock
  Peer third("hold", name);
  EXPECT_EQ(third.ReadLine(), "registered");
  EXPECT_EQ(third.Wait(), 0);
}

TEST_F(MachProcess, MessageFromAnotherProcessCarriesItsAuditToken) {
  const std::string name = "io.pelko.test.frames";
  auto receiver = MachBootstrapServer::sharedInstance().servicePortWithName(name);
  ASSERT_TRUE(receiver);
  Collector collector;
  receiver->setDelegate(&collector);
  auto loop = RunLoop::Current();
  loop->AddPort(receiver);

  for (int round = 0; round < 2; ++round) {
    Peer sender("send", name);
    const pid_t sender_pid = sender.pid();
    ASSERT_TRUE(RunUntil(*loop, [&] { return collector.messages.size() == static_cast<size_t>(round + 1); }));
    EXPECT_EQ(sender.ReadLine(), "sent");
    uint64_t start = 0;
    uint32_t session = 0;
    ASSERT_TRUE(ReadProcessStart(sender_pid, &start, &session));  // not reaped yet
    EXPECT_EQ(sender.Wait(), 0);

    const Message& m = collector.messages[round];
    SCOPED_TRACE(round);
    EXPECT_EQ(m.bits & MACH_MSGH_BITS_COMPLEX, MACH_MSGH_BITS_COMPLEX);
    EXPECT_EQ(m.id, 2);
    EXPECT_EQ(m.size, 28u + 12 + 12 + 16);
    ASSERT_EQ(m.descriptors.size(), 3u);
    EXPECT_EQ(m.descriptors[0].type, MACH_MSG_PORT_DESCRIPTOR);
    EXPECT_EQ(m.descriptors[1].type, MACH_MSG_PORT_DESCRIPTOR);
    EXPECT_EQ(m.descriptors[2].type, MACH_MSG_OOL_DESCRIPTOR);
    EXPECT_EQ(ReadFd(PortNameFd(m.descriptors[0].name), 7), "surface");
    EXPECT_EQ(ReadFd(PortNameFd(m.descriptors[1].name), 6), "second");
    ASSERT_EQ(m.descriptors[2].size, 56u);
    const auto* data = reinterpret_cast<const uint8_t*>(m.descriptors[2].address);
    for (int i = 0; i < 56; ++i) ASSERT_EQ(data[i], 0xa0 + i);

    EXPECT_EQ(m.raw.size(), m.size + 52u);
    EXPECT_EQ(m.trailer.msgh_trailer_size, 52u);
    EXPECT_EQ(audit_token_to_pid(m.trailer.msgh_audit), sender_pid);
    EXPECT_NE(sender_pid, getpid());
    const uint32_t pidversion = static_cast<uint32_t>(audit_token_to_pidversion(m.trailer.msgh_audit));
    auto peer = MachPeerLookup(sender_pid, pidversion);
    ASSERT_TRUE(peer);
    EXPECT_EQ(peer->pid(), sender_pid);
    EXPECT_EQ(m.trailer.msgh_audit.val[6], session);
    EXPECT_EQ(audit_token_to_euid(m.trailer.msgh_audit), geteuid());
  }
  EXPECT_NE(audit_token_to_pidversion(collector.messages[0].trailer.msgh_audit),
            audit_token_to_pidversion(collector.messages[1].trailer.msgh_audit));
  loop->RemovePort(receiver);
}

TEST_F(MachProcess, SenderThatExitsBeforeItsMessageIsReadKeepsItsPidversion) {
  // The sender is pinned when the connection is accepted, so a message read
  // after its sender is gone (and its pid free for reuse) still names it.
  const std::string name = "io.pelko.test.late";
  auto receiver = MachBootstrapServer::sharedInstance().servicePortWithName(name);
  ASSERT_TRUE(receiver);
  Collector collector;
  receiver->setDelegate(&collector);

  Peer sender("send-later", name);
  ASSERT_EQ(sender.ReadLine(), "connected");
  uint64_t start = 0;
  uint32_t session = 0;
  ASSERT_TRUE(ReadProcessStart(sender.pid(), &start, &session));
  ASSERT_TRUE(receiver->ServiceOnce());  // the accept only: nothing was sent yet
  EXPECT_TRUE(collector.messages.empty());

  const pid_t sender_pid = sender.pid();
  sender.WriteLine();
  EXPECT_EQ(sender.ReadLine(), "sent");
  EXPECT_EQ(sender.Wait(), 0);  // reaped: /proc knows it no more

  auto loop = RunLoop::Current();
  loop->AddPort(receiver);
  ASSERT_TRUE(RunUntil(*loop, [&] { return collector.messages.size() == 1; }));
  const auto& audit = collector.messages[0].trailer.msgh_audit;
  EXPECT_EQ(audit_token_to_pid(audit), sender_pid);
  auto peer = MachPeerLookup(sender_pid, static_cast<uint32_t>(audit_token_to_pidversion(audit)));
  ASSERT_TRUE(peer);
  EXPECT_EQ(audit.val[6], session);
  // The pidfd pinned at accept knows it is gone, whoever has the pid now.
  EXPECT_FALSE(peer->alive());
  loop->RemovePort(receiver);
}

// Descriptors of ours that name a file in /proc/<pid>/.
int ProcFilesOf(pid_t pid) {
  int n = 0;
  const std::string prefix = "/proc/" + std::to_string(pid) + "/";
  for (const auto& e : fs::directory_iterator("/proc/self/fd")) {
    std::error_code ec;
    n += fs::read_symlink(e.path(), ec).string().rfind(prefix, 0) == 0;
  }
  return n;
}

TEST_F(MachProcess, AnEndedSendersRecordGoesWhenTheNextSenderIsPinned) {
  // Its record (pidfd, image files) stays for its late messages, and goes
  // once another sender connects: killed and restarted senders leave no
  // descriptors behind in the receiver.
  const std::string name = "io.pelko.test.ended";
  auto receiver = MachBootstrapServer::sharedInstance().servicePortWithName(name);
  ASSERT_TRUE(receiver);
  Collector collector;
  receiver->setDelegate(&collector);
  auto loop = RunLoop::Current();
  loop->AddPort(receiver);

  Peer first("send-later", name);
  ASSERT_EQ(first.ReadLine(), "connected");
  const pid_t first_pid = first.pid();
  first.WriteLine();
  EXPECT_EQ(first.ReadLine(), "sent");
  ASSERT_TRUE(RunUntil(*loop, [&] { return collector.messages.size() == 1; }));
  const uint32_t pidversion =
      static_cast<uint32_t>(audit_token_to_pidversion(collector.messages[0].trailer.msgh_audit));
  EXPECT_GT(ProcFilesOf(first_pid), 0) << "the hello's image files are held";
  first.Kill();
  EXPECT_TRUE(MachPeerLookup(first_pid, pidversion)) << "kept for a message read after its end";

  Peer second("send-later", name);
  ASSERT_EQ(second.ReadLine(), "connected");
  second.WriteLine();
  EXPECT_EQ(second.ReadLine(), "sent");
  ASSERT_TRUE(RunUntil(*loop, [&] { return collector.messages.size() == 2; }));
  EXPECT_FALSE(MachPeerLookup(first_pid, pidversion));
  EXPECT_EQ(ProcFilesOf(first_pid), 0);
  loop->RemovePort(receiver);
}

TEST_F(MachProcess, SendsEndAtTheirDeadlineAndFailOnADeadReceiver) {
  const std::string name = "io.pelko.test.stuck";
  Peer holder("hold", name);  // registers and never reads
  ASSERT_EQ(holder.ReadLine(), "registered");
  auto port = MachBootstrapServer::sharedInstance().portForName(name);
  ASSERT_TRUE(port);

  // Fill the receiver's queue with zero-wait sends.
  int queued = 0;
  while (queued < 100000 && PortMessage(port, {}, 5).SendBeforeDeadline(Clock::now())) ++queued;
  ASSERT_LT(queued, 100000);
  EXPECT_TRUE(port->isValid());

  const int fds_before = CountOpenFds();
  mach_port_t surface = PortNameInsert(MemfdWith("s", 4096));
  const auto deadline = 300ms;
  auto t0 = Clock::now();
  bool sent = PortMessage(port, {PortRight{surface}, std::vector<uint8_t>(56, 1)}, 2)
                  .SendBeforeDeadline(t0 + deadline);
  auto took = Clock::now() - t0;
  EXPECT_FALSE(sent);
  EXPECT_GE(took, deadline);
  EXPECT_LT(took, deadline + 2s);
  mach_port_deallocate(surface);
  EXPECT_EQ(CountOpenFds(), fds_before);  // the message's own memfd is gone too

  holder.Kill();
  EXPECT_FALSE(port->isValid());
  t0 = Clock::now();
  try {
    PortMessage(port, {std::vector<uint8_t>(56, 1)}, 2).SendBeforeDeadline(t0 + deadline);
    ADD_FAILURE() << "send to a dead receiver did not raise";
  } catch (const PortException& e) {
    EXPECT_EQ(e.name(), "NSInvalidSendPortException");
  }
  EXPECT_LT(Clock::now() - t0, deadline + 2s);
  EXPECT_FALSE(MachBootstrapServer::sharedInstance().portForName(name));  // stale file, nobody listens
}

}  // namespace
