#pragma once
// Test plumbing: short text messages with an optional descriptor over a
// SOCK_SEQPACKET socket, and a helper process spoken to that way.
#include <sys/types.h>

#include <cstdint>
#include <string>

#include "platform/surface/surface.h"

namespace surface_test {

// FNV-1a over the visible bytes of every row (padding excluded).
uint64_t Checksum(platform::IOSurfaceRef s);

// Sends text (and fd when >= 0, by SCM_RIGHTS). False on failure.
bool SendMsg(int sock, const std::string& text, int fd = -1);
// Receives one message; *fd gets a received descriptor or -1. False on EOF or
// error. Waits at most timeoutMs (negative: forever).
bool RecvMsg(int sock, std::string* text, int* fd, int timeoutMs = -1);

// A spawned helper process holding the other end of a socketpair at the fd
// number given as its first argument.
class Peer {
 public:
  explicit Peer(const char* path);
  ~Peer();
  Peer(const Peer&) = delete;
  Peer& operator=(const Peer&) = delete;

  bool running() const { return pid_ > 0; }
  pid_t pid() const { return pid_; }
  // SIGKILL, as a crash would end it; the exit is collected unless `reap` is
  // false, which leaves it a zombie until the destructor.
  void Kill(bool reap = true);
  // One request, one reply ("" when the peer is gone or silent for 30 s).
  std::string Call(const std::string& text, int fd = -1);

 private:
  pid_t pid_ = -1;
  int sock_ = -1;
};

}  // namespace surface_test
