/*
 * Helpers for tests that talk with a helper process over one SOCK_SEQPACKET socket. SendMsg and
 * RecvMsg move one text message each, with at most one descriptor riding along by SCM_RIGHTS. Peer
 * spawns the helper with its end of a socketpair and passes that end's number as the first
 * argument. Call pairs one SendMsg with one RecvMsg, so the helper must answer each request with
 * exactly one message. Checksum lets both processes compare a surface's pixels without shipping
 * them.
 */
#include "platform/surface/tests/test_peer.h"

#include <poll.h>
#include <signal.h>
#include <spawn.h>
#include <sys/socket.h>
#include <sys/wait.h>
#include <unistd.h>

#include <cstring>

extern char** environ;

namespace surface_test {

uint64_t Checksum(platform::IOSurfaceRef s) {
  using namespace platform;
  // FNV-1a with the 64-bit offset basis; each byte is XORed in, then the state is multiplied by
  // the 64-bit FNV prime.
  uint64_t h = 1469598103934665603ull;
  const auto* base = static_cast<const uint8_t*>(IOSurfaceGetBaseAddress(s));
  // Only width × bytes per element are hashed per row; the stride from IOSurfaceGetBytesPerRow
  // skips the padding, e.g. width 3 at 4 bytes is 12 hashed bytes out of a 16-byte row.
  const size_t row = IOSurfaceGetWidth(s) * IOSurfaceGetBytesPerElement(s);
  for (size_t y = 0; y < IOSurfaceGetHeight(s); ++y)
    for (size_t x = 0; x < row; ++x) h = (h ^ base[y * IOSurfaceGetBytesPerRow(s) + x]) * 1099511628211ull;
  return h;
}

bool SendMsg(int sock, const std::string& text, int fd) {
  iovec iov{const_cast<char*>(text.data()), text.size()};
  msghdr msg{};
  msg.msg_iov = &iov;
  msg.msg_iovlen = 1;
  // Sized and aligned for exactly one int in an SCM_RIGHTS header, and attached only when there is
  // a descriptor, so msg_controllen stays 0 otherwise.
  alignas(cmsghdr) char control[CMSG_SPACE(sizeof(int))] = {};
  if (fd >= 0) {
    msg.msg_control = control;
    msg.msg_controllen = sizeof control;
    cmsghdr* c = CMSG_FIRSTHDR(&msg);
    c->cmsg_level = SOL_SOCKET;
    c->cmsg_type = SCM_RIGHTS;
    c->cmsg_len = CMSG_LEN(sizeof(int));
    std::memcpy(CMSG_DATA(c), &fd, sizeof fd);
  }
  // MSG_NOSIGNAL turns a vanished peer into an error return instead of SIGPIPE; a seqpacket send
  // is all or nothing, so success means the whole text went.
  return sendmsg(sock, &msg, MSG_NOSIGNAL) == ssize_t(text.size());
}

bool RecvMsg(int sock, std::string* text, int* fd, int timeoutMs) {
  *fd = -1;
  pollfd p{sock, POLLIN, 0};
  // poll also reports 1 on hang-up; recvmsg then returns 0 and the call reports EOF.
  if (poll(&p, 1, timeoutMs) != 1) return false;
  // A message longer than 512 bytes is cut to its first 512 on a seqpacket socket.
  char buf[512];
  iovec iov{buf, sizeof buf};
  alignas(cmsghdr) char control[CMSG_SPACE(sizeof(int))] = {};
  msghdr msg{};
  msg.msg_iov = &iov;
  msg.msg_iovlen = 1;
  msg.msg_control = control;
  msg.msg_controllen = sizeof control;
  // MSG_CMSG_CLOEXEC keeps a received descriptor from leaking into peers spawned later.
  const ssize_t n = recvmsg(sock, &msg, MSG_CMSG_CLOEXEC);
  if (n <= 0) return false;
  for (cmsghdr* c = CMSG_FIRSTHDR(&msg); c; c = CMSG_NXTHDR(&msg, c))
    if (c->cmsg_level == SOL_SOCKET && c->cmsg_type == SCM_RIGHTS) std::memcpy(fd, CMSG_DATA(c), sizeof(int));
  text->assign(buf, size_t(n));
  return true;
}

Peer::Peer(const char* path) {
  int sv[2];
  // On failure pid_ and sock_ stay -1, so running() is false and Call returns "".
  if (socketpair(AF_UNIX, SOCK_SEQPACKET | SOCK_CLOEXEC, 0, sv) != 0) return;
  // dup2 onto a different number so the child's copy loses close-on-exec.
  const int childFd = sv[1] == 3 ? 4 : 3;
  posix_spawn_file_actions_t actions;
  posix_spawn_file_actions_init(&actions);
  posix_spawn_file_actions_adddup2(&actions, sv[1], childFd);
  const std::string fdArg = std::to_string(childFd);
  char* argv[] = {const_cast<char*>(path), const_cast<char*>(fdArg.c_str()), nullptr};
  pid_t pid;
  // Only the child gets childFd; the parent keeps sv[0], and sv[1] is closed below in both
  // outcomes.
  if (posix_spawn(&pid, path, &actions, nullptr, argv, environ) == 0) {
    pid_ = pid;
    sock_ = sv[0];
  } else {
    close(sv[0]);
  }
  posix_spawn_file_actions_destroy(&actions);
  close(sv[1]);
}

Peer::~Peer() {
  if (sock_ >= 0) close(sock_);  // the peer exits when its end reads EOF
  if (pid_ > 0) {
    int status;
    // Blocks until the helper exits, which the close above should bring about; after Kill(false)
    // this also collects the zombie.
    waitpid(pid_, &status, 0);
  }
}

void Peer::Kill(bool reap) {
  if (pid_ <= 0) return;
  kill(pid_, SIGKILL);
  if (reap) {
    int status;
    waitpid(pid_, &status, 0);
    // Only a reaped child clears pid_; an unreaped one stays for the destructor's waitpid.
    pid_ = -1;
  }
}

std::string Peer::Call(const std::string& text, int fd) {
  std::string reply;
  int received;
  // A reply that is itself empty cannot be told apart from a failure.
  if (sock_ < 0 || !SendMsg(sock_, text, fd) || !RecvMsg(sock_, &reply, &received, 30000)) return "";
  // Callers get only text, so a descriptor in the reply is closed rather than leaked.
  if (received >= 0) close(received);
  return reply;
}

}  // namespace surface_test
