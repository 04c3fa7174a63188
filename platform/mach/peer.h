#pragma once
// The process at the other end of a connection, pinned when the connection is
// accepted: what an audit token stands for.
//
// Its pid, uids and gids come from the kernel (SO_PEERCRED) together with a
// pidfd, never from what a message claims. Its pidversion is a serial the
// receiving process hands out once, so it can be reused neither by another
// process that gets the same pid nor by the same process after an exec. The
// first record on a connection is the sender's hello: descriptors of its own
// /proc/self/maps and /proc/self/auxv, which read the memory map of the image
// that opened them and nothing after that image has been replaced by exec.
// A verifier (code signing) judges the image from them before any message of
// the connection is read, on a worker thread, so a new sender never holds up
// the messages of senders already judged. The image is judged again before a
// message is read when the last verdict is older than a tenth of a second, so
// code a process maps after it was trusted (a plug-in loaded later) is seen;
// if it fails then, the connection moves to a refused record.
#include <sys/types.h>

#include <chrono>
#include <cstdint>
#include <memory>
#include <mutex>
#include <optional>
#include <string>

namespace platform {

// Pinned pidversions have the top bit set; a start time in clock ticks never
// does (that would take 248 days of uptime at 100 Hz).
inline constexpr uint32_t kPinnedPidversionBit = 0x80000000u;

// What a verifier found about the code a peer runs.
struct MachPeerImage {
  int32_t status = 0;               // an OSStatus; 0 when the code checked out
  std::string error;                // why not, for a log line
  std::string code;                 // the bundle (or file) the process runs
  std::optional<std::string> team;  // the signer's team, when signed
  bool anchored = false;            // the signature chains to the trust anchor
};

class MachPeer {
 public:
  MachPeer(pid_t pid, uid_t uid, gid_t gid, uint32_t session, int pidfd);
  ~MachPeer();
  MachPeer(const MachPeer&) = delete;
  MachPeer& operator=(const MachPeer&) = delete;

  pid_t pid() const { return pid_; }
  uid_t uid() const { return uid_; }
  gid_t gid() const { return gid_; }
  uint32_t session() const { return session_; }
  uint32_t pidversion() const { return pidversion_; }
  int pidfd() const { return pidfd_; }

  // Descriptors from the hello (owned), -1 until it arrived.
  int mapsFd() const { return maps_fd_; }
  int auxvFd() const { return auxv_fd_; }
  void SetImageFds(int maps_fd, int auxv_fd);

  // Why the system does not vouch for this process (another user namespace,
  // no valid hello, forged credentials); empty when nothing is known against it.
  std::string refusal() const;
  void Refuse(const std::string& why);

  // The verifier's finding; nullopt until a verifier ran.
  std::optional<MachPeerImage> image() const;
  void SetImage(MachPeerImage image);
  // When the image was last judged (SetImage).
  std::chrono::steady_clock::time_point judgedAt() const;

  // True while the process the pidfd names is alive.
  bool alive() const;

 private:
  const pid_t pid_;
  const uid_t uid_;
  const gid_t gid_;
  const uint32_t session_;
  const int pidfd_;
  const uint32_t pidversion_;
  int maps_fd_ = -1;
  int auxv_fd_ = -1;
  mutable std::mutex lock_;
  std::string refusal_;                              // guarded by lock_
  std::optional<MachPeerImage> image_;               // guarded by lock_
  std::chrono::steady_clock::time_point judged_at_;  // guarded by lock_
};

// The peer an audit token names, while the receiving process remembers it
// (the most recent few thousand connections); null otherwise.
std::shared_ptr<MachPeer> MachPeerLookup(pid_t pid, uint32_t pidversion);

// The most recent live peer with this pid whose code a verifier found good;
// how a process that other processes may not inspect (non-dumpable) is named.
std::shared_ptr<MachPeer> MachPeerVerifiedByPid(pid_t pid);

// Judges a peer's image (sets it with SetImage). Runs on the worker thread.
using MachPeerVerifier = void (*)(MachPeer& peer);
// Installs the verifier every receive port uses from then on; null: none,
// messages are delivered as soon as the hello arrived.
void MachPeerSetVerifier(MachPeerVerifier verifier);
MachPeerVerifier MachPeerGetVerifier();

// Pins the process at the other end of an accepted connection: SO_PEERCRED,
// SO_PEERPIDFD (pidfd_open of that pid on older kernels, refused when the pid
// changed hands meanwhile), refused when the process lives in another user or
// pid namespace than ours. Null only when the kernel names no peer at all.
std::shared_ptr<MachPeer> MachPeerPin(int connection_fd);

// A new record for the same process that the system no longer vouches for,
// with a new pidversion (so verdicts cached for the old one do not apply).
std::shared_ptr<MachPeer> MachPeerRevoke(const MachPeer& peer, const std::string& why);

}  // namespace platform
