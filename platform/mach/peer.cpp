#include "platform/mach/peer.h"

#include <fcntl.h>
#include <poll.h>
#include <sys/socket.h>
#include <sys/syscall.h>
#include <unistd.h>

#include <atomic>
#include <cerrno>
#include <cstring>
#include <deque>
#include <unordered_map>
#include <vector>

#include "platform/mach/wire.h"

#ifndef SO_PEERPIDFD
#define SO_PEERPIDFD 77
#endif

namespace platform {
namespace {

// Connections remembered for audit-token look-ups. A message can be read
// after its connection closed, so records outlive connections for a while.
constexpr size_t kRememberedPeers = 4096;

std::atomic<uint32_t> gNextSerial{1};

uint32_t NextPidversion() {
  uint32_t serial = gNextSerial.fetch_add(1) & ~kPinnedPidversionBit;
  return serial | kPinnedPidversionBit;
}

uint64_t Key(pid_t pid, uint32_t pidversion) {
  return (static_cast<uint64_t>(static_cast<uint32_t>(pid)) << 32) | pidversion;
}

struct Registry {
  std::mutex lock;
  std::unordered_map<uint64_t, std::shared_ptr<MachPeer>> peers;
  std::deque<uint64_t> order;  // oldest first
};

Registry& TheRegistry() {
  static Registry* registry = new Registry;  // lives as long as port names may
  return *registry;
}

void Remember(const std::shared_ptr<MachPeer>& peer) {
  Registry& r = TheRegistry();
  std::lock_guard<std::mutex> hold(r.lock);
  const uint64_t key = Key(peer->pid(), peer->pidversion());
  r.peers[key] = peer;
  r.order.push_back(key);
  // A process that has ended passes no check any more (each refuses a peer
  // that is gone), yet its record holds its pidfd and image files: records
  // of ended processes go when the next one is pinned, so that senders that
  // come and go (killed, restarted) leave no descriptors behind.
  for (auto it = r.order.begin(); it != r.order.end();) {
    auto found = r.peers.find(*it);
    if (found != r.peers.end() && (*it == key || found->second->alive())) {
      ++it;
      continue;
    }
    if (found != r.peers.end()) r.peers.erase(found);
    it = r.order.erase(it);
  }
  while (r.order.size() > kRememberedPeers) {
    r.peers.erase(r.order.front());
    r.order.pop_front();
  }
}

std::atomic<MachPeerVerifier> gVerifier{nullptr};

std::string ReadSmall(const std::string& path) {
  int fd = open(path.c_str(), O_RDONLY | O_CLOEXEC);
  if (fd < 0) return {};
  std::string out;
  char buffer[4096];
  for (;;) {
    ssize_t n = read(fd, buffer, sizeof buffer);
    if (n < 0 && errno == EINTR) continue;
    if (n <= 0 || out.size() > 65536) break;
    out.append(buffer, static_cast<size_t>(n));
  }
  close(fd);
  return out;
}

// How many pid namespaces deep a process is, seen from our /proc.
int PidNamespaceDepth(const std::string& status) {
  size_t at = status.find("\nNSpid:");
  if (at == std::string::npos) return -1;
  size_t end = status.find('\n', at + 1);
  std::string line = status.substr(at + 7, end == std::string::npos ? std::string::npos : end - at - 7);
  int fields = 0;
  bool in_field = false;
  for (char c : line) {
    const bool digit = c >= '0' && c <= '9';
    if (digit && !in_field) ++fields;
    in_field = digit;
  }
  return fields;
}

// Why a process does not share our namespaces; empty when it does. Inside its
// own user namespace a process holds every capability over what it starts
// there (it may trace or inject into a signed program it launched), and it can
// make the kernel vouch for other pids in its own pid namespace.
std::string NamespaceRefusal(pid_t pid) {
  const std::string dir = "/proc/" + std::to_string(pid);
  // Ours do not change while we run.
  static const std::string kOurs[2] = {ReadSmall("/proc/self/uid_map"), ReadSmall("/proc/self/gid_map")};
  static const int kOurDepth = PidNamespaceDepth(ReadSmall("/proc/self/status"));
  const char* maps[2] = {"uid_map", "gid_map"};
  for (int i = 0; i < 2; ++i) {
    const std::string theirs = ReadSmall(dir + "/" + maps[i]);
    if (theirs.empty()) return "process is gone";
    if (theirs != kOurs[i]) return "process runs in another user namespace";
  }
  const int theirs = PidNamespaceDepth(ReadSmall(dir + "/status"));
  if (theirs < 0) return "process is gone";
  if (theirs != kOurDepth) return "process runs in another pid namespace";
  return {};
}

}  // namespace

MachPeer::MachPeer(pid_t pid, uid_t uid, gid_t gid, uint32_t session, int pidfd)
    : pid_(pid), uid_(uid), gid_(gid), session_(session), pidfd_(pidfd), pidversion_(NextPidversion()) {}

MachPeer::~MachPeer() {
  if (pidfd_ >= 0) close(pidfd_);
  if (maps_fd_ >= 0) close(maps_fd_);
  if (auxv_fd_ >= 0) close(auxv_fd_);
}

void MachPeer::SetImageFds(int maps_fd, int auxv_fd) {
  std::lock_guard<std::mutex> hold(lock_);
  if (maps_fd_ >= 0) close(maps_fd_);
  if (auxv_fd_ >= 0) close(auxv_fd_);
  maps_fd_ = maps_fd;
  auxv_fd_ = auxv_fd;
}

std::string MachPeer::refusal() const {
  std::lock_guard<std::mutex> hold(lock_);
  return refusal_;
}

void MachPeer::Refuse(const std::string& why) {
  std::lock_guard<std::mutex> hold(lock_);
  if (refusal_.empty()) refusal_ = why;
}

std::optional<MachPeerImage> MachPeer::image() const {
  std::lock_guard<std::mutex> hold(lock_);
  return image_;
}

void MachPeer::SetImage(MachPeerImage image) {
  std::lock_guard<std::mutex> hold(lock_);
  image_ = std::move(image);
  judged_at_ = std::chrono::steady_clock::now();
}

std::chrono::steady_clock::time_point MachPeer::judgedAt() const {
  std::lock_guard<std::mutex> hold(lock_);
  return judged_at_;
}

bool MachPeer::alive() const {
  if (pidfd_ < 0) return false;
  pollfd p{pidfd_, POLLIN, 0};
  // A pidfd turns readable when its process exits.
  return poll(&p, 1, 0) == 0;
}

std::shared_ptr<MachPeer> MachPeerLookup(pid_t pid, uint32_t pidversion) {
  Registry& r = TheRegistry();
  std::lock_guard<std::mutex> hold(r.lock);
  auto it = r.peers.find(Key(pid, pidversion));
  return it == r.peers.end() ? nullptr : it->second;
}

std::shared_ptr<MachPeer> MachPeerVerifiedByPid(pid_t pid) {
  std::vector<std::shared_ptr<MachPeer>> candidates;
  {
    Registry& r = TheRegistry();
    std::lock_guard<std::mutex> hold(r.lock);
    for (auto it = r.order.rbegin(); it != r.order.rend(); ++it) {
      if (static_cast<pid_t>(*it >> 32) != pid) continue;
      auto found = r.peers.find(*it);
      if (found != r.peers.end()) candidates.push_back(found->second);
    }
  }
  for (const auto& peer : candidates) {
    std::optional<MachPeerImage> image = peer->image();
    if (image && image->status == 0 && !image->code.empty() && peer->refusal().empty() && peer->alive()) {
      return peer;
    }
  }
  return nullptr;
}

void MachPeerSetVerifier(MachPeerVerifier verifier) {
  gVerifier.store(verifier);
}

MachPeerVerifier MachPeerGetVerifier() {
  return gVerifier.load();
}

std::shared_ptr<MachPeer> MachPeerPin(int connection_fd) {
  ucred cred{};
  socklen_t len = sizeof cred;
  if (getsockopt(connection_fd, SOL_SOCKET, SO_PEERCRED, &cred, &len) != 0 || cred.pid <= 0) return nullptr;
  int pidfd = -1;
  socklen_t fd_len = sizeof pidfd;
  if (getsockopt(connection_fd, SOL_SOCKET, SO_PEERPIDFD, &pidfd, &fd_len) != 0) {
    pidfd = -1;
    // Kernels before 6.5 know no SO_PEERPIDFD: open the pid and rely on the
    // hello, whose /proc files name one process instance. Otherwise the peer
    // is gone and its pid may already be someone else's.
    if (errno == ENOPROTOOPT) pidfd = static_cast<int>(syscall(SYS_pidfd_open, cred.pid, 0));
  }
  if (pidfd >= 0) fcntl(pidfd, F_SETFD, FD_CLOEXEC);
  uint64_t start = 0;
  uint32_t session = 0;
  const bool found = ReadProcessStart(cred.pid, &start, &session);
  auto peer = std::make_shared<MachPeer>(cred.pid, cred.uid, cred.gid, session, pidfd);
  std::string why = found ? NamespaceRefusal(cred.pid) : "process is gone";
  // /proc was read by pid: it only speaks of our peer while the pidfd's
  // process still lives.
  if (why.empty() && !peer->alive()) why = "process is gone";
  if (!why.empty()) peer->Refuse(why);
  Remember(peer);
  return peer;
}

std::shared_ptr<MachPeer> MachPeerRevoke(const MachPeer& peer, const std::string& why) {
  int pidfd = peer.pidfd() >= 0 ? fcntl(peer.pidfd(), F_DUPFD_CLOEXEC, 0) : -1;
  auto revoked = std::make_shared<MachPeer>(peer.pid(), peer.uid(), peer.gid(), peer.session(), pidfd);
  revoked->Refuse(why);
  Remember(revoked);
  return revoked;
}

}  // namespace platform
