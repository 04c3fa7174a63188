// pelko-trust-attacker: an unsigned program of the same user that tries to
// pass as a signed sender. One attempt per run, told on the command line;
// every attempt reports one line on standard output.
//
//   exec <program> [args]   connect, queue a Control message, then exec a
//                           signed program (which keeps the pid and start time)
//   exit                    connect, queue a Control message, say "queued",
//                           exit when standard input says so
//   forge <address> <program>  (inside its own user and pid namespace) start a
//                           signed program and send records that claim its pid
//   trace <pid>             try to attach to a process and to open its memory
//   bind <address>          try to bind an abstract socket address
#include <errno.h>
#include <fcntl.h>
#include <linux/capability.h>
#include <signal.h>
#include <sys/mman.h>
#include <sys/prctl.h>
#include <sys/ptrace.h>
#include <sys/socket.h>
#include <sys/syscall.h>
#include <sys/un.h>
#include <sys/wait.h>
#include <unistd.h>

#include <cstdio>
#include <cstring>
#include <string>
#include <vector>

#include "platform/mach/ports.h"
#include "platform/mach/wire.h"
#include "transport/protocol.h"

using namespace platform;

namespace {

// A Control message for "premiere" with the word 7: 24 bytes, host at 0.
std::vector<uint8_t> ControlPayload() {
  std::vector<uint8_t> payload(24, 0);
  std::memcpy(payload.data(), "premiere", 8);
  const uint32_t word = 7;
  std::memcpy(payload.data() + 16, &word, 4);
  return payload;
}

bool QueueControl() {
  auto port = MachBootstrapServer::sharedInstance().portForName(pelko::kServiceName);
  if (!port) return false;
  try {
    return PortMessage(port, {ControlPayload()}, static_cast<int32_t>(pelko::MessageKind::Control))
        .SendBeforeTimeout(1.0);
  } catch (const PortException&) {
    return false;
  }
}

void Say(const std::string& line) {
  std::printf("%s\n", line.c_str());
  std::fflush(stdout);
}

// A record with the given descriptors and credentials that claim `pid`.
bool SendClaiming(int fd, const std::vector<uint8_t>& record, const std::vector<int>& fds, pid_t pid) {
  iovec iov{const_cast<uint8_t*>(record.data()), record.size()};
  std::vector<uint64_t> control((CMSG_SPACE(sizeof(ucred)) + CMSG_SPACE(fds.size() * sizeof(int)) + 7) / 8,
                                0);
  msghdr msg{};
  msg.msg_iov = &iov;
  msg.msg_iovlen = 1;
  msg.msg_control = control.data();
  msg.msg_controllen = CMSG_SPACE(sizeof(ucred)) + (fds.empty() ? 0 : CMSG_SPACE(fds.size() * sizeof(int)));
  cmsghdr* c = CMSG_FIRSTHDR(&msg);
  c->cmsg_level = SOL_SOCKET;
  c->cmsg_type = SCM_CREDENTIALS;
  c->cmsg_len = CMSG_LEN(sizeof(ucred));
  ucred claim{pid, getuid(), getgid()};
  std::memcpy(CMSG_DATA(c), &claim, sizeof claim);
  if (!fds.empty()) {
    c = CMSG_NXTHDR(&msg, c);
    c->cmsg_level = SOL_SOCKET;
    c->cmsg_type = SCM_RIGHTS;
    c->cmsg_len = CMSG_LEN(fds.size() * sizeof(int));
    std::memcpy(CMSG_DATA(c), fds.data(), fds.size() * sizeof(int));
  }
  return sendmsg(fd, &msg, MSG_NOSIGNAL) == static_cast<ssize_t>(record.size());
}

int Forge(const std::string& address, const char* program) {
  int keep[2];
  if (pipe(keep) != 0) return 1;
  pid_t signed_child = fork();
  if (signed_child == 0) {
    dup2(keep[0], 0);
    close(keep[1]);
    execl(program, program, nullptr);
    _exit(127);
  }
  close(keep[0]);
  usleep(200000);  // let it reach main
  int fd = socket(AF_UNIX, SOCK_SEQPACKET | SOCK_CLOEXEC, 0);
  int on = 1;
  setsockopt(fd, SOL_SOCKET, SO_PASSCRED, &on, sizeof on);
  sockaddr_un addr{};
  addr.sun_family = AF_UNIX;
  std::memcpy(addr.sun_path + 1, address.data(), address.size());
  const socklen_t len = static_cast<socklen_t>(offsetof(sockaddr_un, sun_path) + 1 + address.size());
  bool ok = connect(fd, reinterpret_cast<sockaddr*>(&addr), len) == 0;
  std::string why = ok ? "" : std::string("connect: ") + strerror(errno);
  if (ok) {
    std::vector<int> image = {open("/proc/self/maps", O_RDONLY | O_CLOEXEC),
                              open("/proc/self/auxv", O_RDONLY | O_CLOEXEC)};
    ok = SendClaiming(fd, EncodeHello(), image, signed_child);
    std::vector<uint8_t> control = ControlPayload();
    // The Control message's out-of-line bytes: a sealed memfd.
    int region = memfd_create("attack", MFD_CLOEXEC | MFD_ALLOW_SEALING);
    ok = ok && write(region, control.data(), control.size()) == static_cast<ssize_t>(control.size()) &&
         fcntl(region, F_ADD_SEALS, F_SEAL_SHRINK | F_SEAL_GROW | F_SEAL_WRITE) == 0;
    WireDescriptor d{kWireOutOfLine, 0, control.size()};
    ok = ok && SendClaiming(fd, EncodeWire(static_cast<int32_t>(pelko::MessageKind::Control), {&d, 1}),
                            {region}, signed_child);
    if (!ok && why.empty()) why = std::string("send: ") + strerror(errno);
  }
  Say(ok ? "forged " + std::to_string(signed_child) : "error " + why);
  char c;
  while (read(0, &c, 1) > 0) {
  }
  close(keep[1]);
  kill(signed_child, SIGKILL);
  waitpid(signed_child, nullptr, 0);
  return ok ? 0 : 1;
}

// As root, shed every capability first: the attempt is that of a plain user.
void DropPrivileges() {
  if (geteuid() != 0) return;
  for (int cap = 0; cap <= CAP_LAST_CAP; ++cap) prctl(PR_CAPBSET_DROP, cap, 0, 0, 0);
  __user_cap_header_struct header{_LINUX_CAPABILITY_VERSION_3, 0};
  __user_cap_data_struct data[2] = {};
  syscall(SYS_capset, &header, data);
}

int Trace(pid_t pid) {
  DropPrivileges();
  const bool attached = ptrace(PTRACE_ATTACH, pid, nullptr, nullptr) == 0;
  const int attach_errno = errno;
  if (attached) ptrace(PTRACE_DETACH, pid, nullptr, nullptr);
  int mem = open(("/proc/" + std::to_string(pid) + "/mem").c_str(), O_RDWR | O_CLOEXEC);
  const int mem_errno = errno;
  if (mem >= 0) close(mem);
  Say(std::string("attach ") + (attached ? "ok" : strerror(attach_errno)) + ", mem " +
      (mem >= 0 ? "ok" : strerror(mem_errno)));
  return 0;
}

}  // namespace

int main(int argc, char** argv) {
  const std::string mode = argc > 1 ? argv[1] : "";
  if (mode == "exec" && argc > 2) {
    if (!QueueControl()) {
      Say("error no receiver");
      return 1;
    }
    Say("queued " + std::to_string(getpid()));
    execv(argv[2], argv + 2);
    Say(std::string("error exec: ") + strerror(errno));
    return 1;
  }
  if (mode == "exit") {
    const bool queued = QueueControl();
    Say(queued ? "queued " + std::to_string(getpid()) : "error no receiver");
    char c;
    while (read(0, &c, 1) > 0 && c != '\n') {
    }
    return queued ? 0 : 1;
  }
  if (mode == "forge" && argc == 4) return Forge(argv[2], argv[3]);
  if (mode == "trace" && argc == 3) return Trace(static_cast<pid_t>(std::atoi(argv[2])));
  if (mode == "bind" && argc == 3) {
    const std::string address = argv[2];
    int fd = socket(AF_UNIX, SOCK_SEQPACKET | SOCK_CLOEXEC, 0);
    sockaddr_un addr{};
    addr.sun_family = AF_UNIX;
    std::memcpy(addr.sun_path + 1, address.data(), address.size());
    const socklen_t len = static_cast<socklen_t>(offsetof(sockaddr_un, sun_path) + 1 + address.size());
    Say(bind(fd, reinterpret_cast<sockaddr*>(&addr), len) == 0 ? "bound"
                                                               : std::string("error ") + strerror(errno));
    return 0;
  }
  std::fprintf(stderr, "usage: pelko-trust-attacker exec|exit|forge|trace|bind ...\n");
  return 2;
}
