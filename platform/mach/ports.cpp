#include "platform/mach/ports.h"

#include <fcntl.h>
#include <poll.h>
#include <sys/epoll.h>
#include <sys/eventfd.h>
#include <sys/file.h>
#include <sys/mman.h>
#include <sys/socket.h>
#include <sys/stat.h>
#include <sys/sysmacros.h>
#include <sys/un.h>
#include <unistd.h>

#include <algorithm>
#include <array>
#include <cerrno>
#include <condition_variable>
#include <cstdio>
#include <cstring>
#include <deque>
#include <functional>
#include <thread>

#include "platform/mach/peer.h"
#include "platform/mach/wire.h"
#include "platform/runtime/runtime_dir.h"

namespace platform {
namespace {

constexpr size_t kMaxFdsPerRecord = 253;  // SCM_MAX_FD

// The abstract address of a name: tied to the runtime folder (its path and
// inode), so every runtime folder has names of its own, as tests need.
bool ServiceAddress(const std::string& dir, const std::string& name, sockaddr_un* addr, socklen_t* len) {
  struct stat st {};
  if (stat(dir.c_str(), &st) != 0) return false;
  uint64_t hash = 1469598103934665603ull;  // FNV-1a
  auto mix = [&hash](const void* data, size_t size) {
    for (size_t i = 0; i < size; ++i) {
      hash ^= static_cast<const uint8_t*>(data)[i];
      hash *= 1099511628211ull;
    }
  };
  mix(dir.data(), dir.size());
  mix(&st.st_dev, sizeof st.st_dev);
  mix(&st.st_ino, sizeof st.st_ino);
  char text[sizeof addr->sun_path];
  int n = std::snprintf(text, sizeof text, "pelko.%u.%016llx.%s", static_cast<unsigned>(geteuid()),
                        static_cast<unsigned long long>(hash), name.c_str());
  if (n <= 0 || static_cast<size_t>(n) + 1 > sizeof addr->sun_path) return false;
  std::memset(addr, 0, sizeof *addr);
  addr->sun_family = AF_UNIX;
  std::memcpy(addr->sun_path + 1, text, static_cast<size_t>(n));  // sun_path[0] = 0: abstract
  *len = static_cast<socklen_t>(offsetof(sockaddr_un, sun_path) + 1 + static_cast<size_t>(n));
  return true;
}

// The pid holding the flock on a file, from /proc/locks; 0 when none.
pid_t FlockHolder(const std::string& path) {
  struct stat st {};
  if (stat(path.c_str(), &st) != 0) return 0;
  char want[64];
  std::snprintf(want, sizeof want, "%02x:%02x:%llu", major(st.st_dev), minor(st.st_dev),
                static_cast<unsigned long long>(st.st_ino));
  FILE* locks = std::fopen("/proc/locks", "re");
  if (!locks) return 0;
  pid_t holder = 0;
  char line[256];
  while (std::fgets(line, sizeof line, locks)) {
    char kind[16], mode[16], access[16], where[64];
    int pid = 0;
    // "1: FLOCK  ADVISORY  WRITE 1234 08:02:5678 0 EOF"; blocked waiters start with "->".
    if (std::sscanf(line, "%*d: %15s %15s %15s %d %63s", kind, mode, access, &pid, where) != 5) continue;
    if (std::strcmp(kind, "FLOCK") == 0 && std::strcmp(access, "WRITE") == 0 &&
        std::strcmp(where, want) == 0) {
      holder = pid;
      break;
    }
  }
  std::fclose(locks);
  return holder;
}

// Sends the hello: descriptors of our own memory map and auxiliary vector.
bool SendHello(int fd) {
  int maps = open("/proc/self/maps", O_RDONLY | O_CLOEXEC);
  int auxv = open("/proc/self/auxv", O_RDONLY | O_CLOEXEC);
  bool sent = false;
  if (maps >= 0 && auxv >= 0) {
    std::vector<uint8_t> record = EncodeHello();
    iovec iov{record.data(), record.size()};
    int fds[kHelloFds] = {maps, auxv};
    union {
      cmsghdr align;
      uint8_t bytes[CMSG_SPACE(sizeof fds)];
    } control{};
    msghdr msg{};
    msg.msg_iov = &iov;
    msg.msg_iovlen = 1;
    msg.msg_control = control.bytes;
    msg.msg_controllen = sizeof control.bytes;
    cmsghdr* c = CMSG_FIRSTHDR(&msg);
    c->cmsg_level = SOL_SOCKET;
    c->cmsg_type = SCM_RIGHTS;
    c->cmsg_len = CMSG_LEN(sizeof fds);
    std::memcpy(CMSG_DATA(c), fds, sizeof fds);
    // A fresh connection has room for one small record.
    sent = sendmsg(fd, &msg, MSG_DONTWAIT | MSG_NOSIGNAL) == static_cast<ssize_t>(record.size());
  }
  if (maps >= 0) close(maps);
  if (auxv >= 0) close(auxv);
  return sent;
}

// Same file as /proc/<pid>/<entry> in our /proc, and a /proc file at all.
bool IsProcFileOf(int fd, pid_t pid, const char* entry) {
  struct stat theirs {};
  struct stat ours {};
  const std::string path = "/proc/" + std::to_string(pid) + "/" + entry;
  return fstat(fd, &theirs) == 0 && S_ISREG(theirs.st_mode) && stat(path.c_str(), &ours) == 0 &&
         theirs.st_dev == ours.st_dev && theirs.st_ino == ours.st_ino;
}

// Verifications, one at a time, off every run-loop thread. New peers and
// renewals of trusted peers' verdicts have a worker each: a new peer's first
// check hashes its bundles and may take long (any process can connect), and a
// trusted sender's connection, parked for its renewal, must not wait for it.
class VerifyWorker {
 public:
  static VerifyWorker& NewPeers() {
    static VerifyWorker* worker = new VerifyWorker;  // its thread outlives statics
    return *worker;
  }
  static VerifyWorker& Renewals() {
    static VerifyWorker* worker = new VerifyWorker;
    return *worker;
  }
  void Post(std::function<void()> job) {
    {
      std::lock_guard<std::mutex> hold(lock_);
      jobs_.push_back(std::move(job));
      if (!started_) {
        started_ = true;
        std::thread([this] { Run(); }).detach();
      }
    }
    wake_.notify_one();
  }

 private:
  void Run() {
    for (;;) {
      std::function<void()> job;
      {
        std::unique_lock<std::mutex> hold(lock_);
        wake_.wait(hold, [this] { return !jobs_.empty(); });
        job = std::move(jobs_.front());
        jobs_.pop_front();
      }
      job();
    }
  }
  std::mutex lock_;
  std::condition_variable wake_;
  std::deque<std::function<void()>> jobs_;
  bool started_ = false;
};

void PassCredentials(int fd) {
  int on = 1;
  setsockopt(fd, SOL_SOCKET, SO_PASSCRED, &on, sizeof on);
}

// What a send passes, let go of when it leaves by any path: descriptors it
// made (closed) and port names' descriptors it borrowed (a reference each).
// Fixed arrays: a send allocates nothing.
struct FdList {
  std::array<int, kWireMaxDescriptors> fds;
  std::array<int, kWireMaxDescriptors> owned;
  std::array<mach_port_t, kWireMaxDescriptors> retained;
  size_t nfds = 0, nowned = 0, nretained = 0;
  ~FdList() {
    for (size_t i = 0; i < nowned; ++i) close(owned[i]);
    for (size_t i = 0; i < nretained; ++i) mach_port_deallocate(retained[i]);
  }
};

}  // namespace

// A connection parked while its peer is verified, and put back into the
// port's epoll set when that is done, unless the port dropped it meanwhile.
struct ConnectionGate {
  std::mutex lock;
  bool closed = false;  // guarded by lock; the fd and epoll fd are not to be touched once set
  int fd;
  int epoll_fd;
  std::shared_ptr<MachPeer> replacement;  // guarded by lock: the refused record a new verdict asks for
};

namespace {

// Puts a parked connection back into its port's epoll set, unless the port
// dropped it meanwhile.
void Unpark(ConnectionGate& gate, std::shared_ptr<MachPeer> replacement) {
  std::lock_guard<std::mutex> hold(gate.lock);
  if (gate.closed) return;
  if (replacement) gate.replacement = std::move(replacement);
  epoll_event ev{};
  ev.events = EPOLLIN;
  ev.data.fd = gate.fd;
  epoll_ctl(gate.epoll_fd, EPOLL_CTL_ADD, gate.fd, &ev);
}

}  // namespace

// ---- send port ----

MachSendPort::MachSendPort(int connected_fd) : fd_(connected_fd) {}

MachSendPort::~MachSendPort() {
  if (fd_ >= 0) close(fd_);
}

bool MachSendPort::isValid() const {
  if (invalid_.load() || fd_ < 0) return false;
  pollfd p{fd_, POLLOUT, 0};
  if (poll(&p, 1, 0) < 0) return true;
  return !(p.revents & (POLLHUP | POLLERR | POLLNVAL));
}

void MachSendPort::invalidate() {
  if (!invalid_.exchange(true) && fd_ >= 0) shutdown(fd_, SHUT_RDWR);
}

// ---- port message ----

PortMessage::PortMessage(std::shared_ptr<MachSendPort> send_port, std::vector<PortComponent> components,
                         int32_t msgid)
    : send_port_(std::move(send_port)), components_(std::move(components)), msgid_(msgid) {}

bool PortMessage::SendBeforeDeadline(Deadline deadline) {
  using namespace std::chrono;
  if (!send_port_ || send_port_->invalid_.load()) {
    throw PortException(kInvalidSendPortException, "send port is invalid");
  }
  if (components_.size() > kWireMaxDescriptors)
    throw PortException(kPortSendException, "too many components");

  FdList out;
  // Room for a few on the stack; a message with more allocates.
  std::array<WireDescriptor, 8> few;
  std::vector<WireDescriptor> many;
  WireDescriptor* descriptors = few.data();
  if (components_.size() > few.size()) {
    many.resize(components_.size());
    descriptors = many.data();
  }
  size_t ndescriptors = 0;
  size_t inline_left = kWireMaxInline;
  for (const PortComponent& component : components_) {
    if (const auto* bytes = std::get_if<std::vector<uint8_t>>(&component)) {
      if (bytes->size() + 7 <= inline_left) {
        inline_left -= (bytes->size() + 7) & ~size_t(7);
        descriptors[ndescriptors++] = {kWireInline, MACH_MSG_PHYSICAL_COPY, bytes->size(), bytes->data()};
        continue;
      }
      int fd = memfd_create("pelko-ool", MFD_CLOEXEC | MFD_ALLOW_SEALING);
      if (fd < 0)
        throw PortException(kPortSendException, std::string("memfd_create: ") + std::strerror(errno));
      out.fds[out.nfds++] = fd;
      out.owned[out.nowned++] = fd;
      size_t done = 0;
      while (done < bytes->size()) {
        ssize_t n = write(fd, bytes->data() + done, bytes->size() - done);
        if (n < 0 && errno == EINTR) continue;
        if (n <= 0) throw PortException(kPortSendException, std::string("write: ") + std::strerror(errno));
        done += static_cast<size_t>(n);
      }
      if (fcntl(fd, F_ADD_SEALS, F_SEAL_SHRINK | F_SEAL_GROW | F_SEAL_WRITE | F_SEAL_SEAL) != 0) {
        throw PortException(kPortSendException, std::string("seal: ") + std::strerror(errno));
      }
      descriptors[ndescriptors++] = {kWireOutOfLine, MACH_MSG_PHYSICAL_COPY, bytes->size()};
    } else {
      mach_port_t name = std::get<PortRight>(component).name;
      // Borrowed with a reference rather than duplicated: the kernel takes
      // its own copy of the descriptor in sendmsg.
      int fd = PortNameRetainFd(name);
      if (fd < 0) throw PortException(kPortSendException, "component names no port right");
      out.retained[out.nretained++] = name;
      out.fds[out.nfds++] = fd;
      descriptors[ndescriptors++] = {kWirePort, MACH_MSG_TYPE_COPY_SEND, 0};
    }
  }

  alignas(8) uint8_t record[kWireMaxRecord];
  const size_t record_size =
      EncodeWireInto(msgid_, std::span<const WireDescriptor>(descriptors, ndescriptors), record);
  iovec iov{record, record_size};
  msghdr msg{};
  msg.msg_iov = &iov;
  msg.msg_iovlen = 1;
  union {
    cmsghdr align;
    uint8_t bytes[CMSG_SPACE(kWireMaxDescriptors * sizeof(int))];
  } control;
  if (out.nfds > 0) {
    const size_t space = CMSG_SPACE(out.nfds * sizeof(int));
    std::memset(control.bytes, 0, space);
    msg.msg_control = control.bytes;
    msg.msg_controllen = space;
    cmsghdr* c = CMSG_FIRSTHDR(&msg);
    c->cmsg_level = SOL_SOCKET;
    c->cmsg_type = SCM_RIGHTS;
    c->cmsg_len = CMSG_LEN(out.nfds * sizeof(int));
    std::memcpy(CMSG_DATA(c), out.fds.data(), out.nfds * sizeof(int));
  }

  const int fd = send_port_->fd_;
  for (;;) {
    ssize_t n = sendmsg(fd, &msg, MSG_DONTWAIT | MSG_NOSIGNAL);
    if (n >= 0) return true;
    int err = errno;
    if (err == EINTR) continue;
    bool no_room = err == EAGAIN || err == EWOULDBLOCK;
    bool no_buffers = err == ETOOMANYREFS || err == ENOBUFS || err == ENOMEM;
    if (err == EPIPE || err == ECONNRESET || err == ENOTCONN || err == ECONNREFUSED) {
      send_port_->MarkDead();
      throw PortException(kInvalidSendPortException, "receiver is gone");
    }
    if (!no_room && !no_buffers)
      throw PortException(kPortSendException, std::string("send: ") + std::strerror(err));

    auto left = deadline - steady_clock::now();
    if (left <= steady_clock::duration::zero()) return false;
    // Room is signalled by POLLOUT; a shortage of kernel buffers is not, so
    // that case looks again every 2 ms.
    if (no_buffers) left = std::min<steady_clock::duration>(left, milliseconds(2));
    auto ns = duration_cast<nanoseconds>(left).count();
    timespec ts{static_cast<time_t>(ns / 1000000000), static_cast<long>(ns % 1000000000)};
    pollfd p{fd, POLLOUT, 0};
    int r = ppoll(&p, 1, &ts, nullptr);
    if (r < 0 && errno != EINTR)
      throw PortException(kPortSendException, std::string("poll: ") + std::strerror(errno));
    if (r == 0 && steady_clock::now() >= deadline) return false;
  }
}

// ---- receive port ----

MachReceivePort::MachReceivePort(std::string name, int lock_fd, int listen_fd)
    : name_(std::move(name)), lock_fd_(lock_fd), listen_fd_(listen_fd) {
  epoll_fd_ = epoll_create1(EPOLL_CLOEXEC);
  epoll_event ev{};
  ev.events = EPOLLIN;
  ev.data.fd = listen_fd_;
  epoll_ctl(epoll_fd_, EPOLL_CTL_ADD, listen_fd_, &ev);
  // A name of our own for the header's local port; its descriptor means nothing.
  local_name_ = PortNameInsert(eventfd(0, EFD_CLOEXEC));
}

MachReceivePort::~MachReceivePort() {
  invalidate();
  close(epoll_fd_);
}

void MachReceivePort::setDelegate(MachPortDelegate* delegate) {
  std::lock_guard<std::mutex> hold(lock_);
  delegate_ = delegate;
}

MachPortDelegate* MachReceivePort::delegate() const {
  std::lock_guard<std::mutex> hold(lock_);
  return delegate_;
}

bool MachReceivePort::isValid() const {
  std::lock_guard<std::mutex> hold(lock_);
  return valid_;
}

void MachReceivePort::invalidate() {
  std::lock_guard<std::mutex> hold(lock_);
  if (!valid_) return;
  valid_ = false;
  for (const Connection& c : connections_) {
    std::lock_guard<std::mutex> gate(c.gate->lock);
    c.gate->closed = true;
    close(c.fd);
  }
  connections_.clear();
  hint_fd_ = -1;
  close(listen_fd_);
  listen_fd_ = -1;
  mach_port_deallocate(local_name_);
  close(lock_fd_);
  lock_fd_ = -1;
}

void MachReceivePort::DropConnection(int fd) {
  if (hint_fd_ == fd) hint_fd_ = -1;
  epoll_ctl(epoll_fd_, EPOLL_CTL_DEL, fd, nullptr);
  for (const Connection& c : connections_) {
    if (c.fd != fd) continue;
    std::lock_guard<std::mutex> gate(c.gate->lock);
    c.gate->closed = true;
  }
  close(fd);
  std::erase_if(connections_, [fd](const Connection& c) { return c.fd == fd; });
}

// The first record: the sender's hello. Anything else, or descriptors that are
// not the pinned process's own /proc files, leaves the peer refused; the record
// then goes on as a message (so the refusal is seen where messages are judged).
// True when the record was a valid hello and is done with.
bool MachReceivePort::TakeHello(Connection& connection, std::span<const uint8_t> record,
                                std::vector<int>& fds) {
  connection.greeted = true;
  MachPeer& peer = *connection.peer;
  if (!IsHello(record) || fds.size() != kHelloFds) {
    peer.Refuse("the connection did not open with its process's own image");
    return false;
  }
  if (!IsProcFileOf(fds[0], peer.pid(), "maps") || !IsProcFileOf(fds[1], peer.pid(), "auxv")) {
    peer.Refuse("the connection opened with another process's image");
    for (int fd : fds) close(fd);
    fds.clear();
    return true;
  }
  peer.SetImageFds(fds[0], fds[1]);
  fds.clear();
  MachPeerVerifier verifier = MachPeerGetVerifier();
  if (!verifier || !peer.refusal().empty()) return true;
  // Parked until the verifier has judged the image; other connections go on.
  epoll_ctl(epoll_fd_, EPOLL_CTL_DEL, connection.fd, nullptr);
  VerifyWorker::NewPeers().Post([verifier, peer = connection.peer, gate = connection.gate] {
    verifier(*peer);
    Unpark(*gate, nullptr);
  });
  return true;
}

// A trusted peer's verdict is renewed before the next record is read once it
// is older than this: code mapped after the first check (a plug-in loaded
// later) cannot go on sending under the old verdict.
constexpr std::chrono::milliseconds kVerdictLifetime{100};

bool MachReceivePort::ParkForNewVerdict(int fd) {
  auto it = std::find_if(connections_.begin(), connections_.end(),
                         [fd](const Connection& c) { return c.fd == fd; });
  if (it == connections_.end() || !it->greeted) return false;
  Connection& connection = *it;
  {
    std::lock_guard<std::mutex> gate(connection.gate->lock);
    if (connection.gate->replacement) connection.peer = std::move(connection.gate->replacement);
  }
  MachPeer& peer = *connection.peer;
  // Most records meet a fresh verdict: the age alone is looked at.
  if (std::chrono::steady_clock::now() - peer.judgedAt() < kVerdictLifetime) return false;
  MachPeerVerifier verifier = MachPeerGetVerifier();
  if (!verifier || !peer.refusal().empty()) return false;
  const std::optional<MachPeerImage> image = peer.image();
  if (!image || image->status != 0) return false;
  // What a process left queued before it exited was sent under its verdict.
  if (!peer.alive()) return false;
  epoll_ctl(epoll_fd_, EPOLL_CTL_DEL, connection.fd, nullptr);
  // Out of reach until it is put back: read first as the connection that
  // spoke last, it would be parked a second time (a second renewal of the
  // same verdict, and a second refused record if both fail).
  if (hint_fd_ == fd) hint_fd_ = -1;
  VerifyWorker::Renewals().Post([verifier, peer = connection.peer, gate = connection.gate, was = *image] {
    verifier(*peer);
    std::shared_ptr<MachPeer> refused;
    const std::optional<MachPeerImage> now = peer->image();
    if (now && now->status != 0) {
      if (peer->alive()) {
        refused = MachPeerRevoke(*peer, now->error);
      } else {
        peer->SetImage(was);  // it exited while being looked at: nothing new ran
      }
    }
    Unpark(*gate, std::move(refused));
  });
  return true;
}

bool MachReceivePort::ServiceOnce() {
  std::unique_lock<std::mutex> hold(lock_);
  if (!valid_) return false;

  alignas(8) uint8_t record[kWireMaxRecord + 16];
  union {
    cmsghdr align;
    uint8_t bytes[CMSG_SPACE(kMaxFdsPerRecord * sizeof(int)) + CMSG_SPACE(sizeof(ucred))];
  } control;
  iovec iov{record, sizeof record};
  msghdr msg{};
  uint8_t* const control_bytes = control.bytes;
  auto receive = [&msg, &iov, control_bytes](int from) {
    msg = msghdr{};
    msg.msg_iov = &iov;
    msg.msg_iovlen = 1;
    msg.msg_control = control_bytes;
    msg.msg_controllen = sizeof control.bytes;
    return recvmsg(from, &msg, MSG_DONTWAIT | MSG_CMSG_CLOEXEC);
  };

  // The connection that delivered last is read first, which spares the
  // epoll_wait while one sender keeps talking; every few records the set is
  // asked anyway, so no other connection (or a new one) waits for long.
  ssize_t n = -1;
  int fd = -1;
  if (hint_fd_ >= 0 && hint_run_ < kMaxHintRun) {
    ++hint_run_;
    if (ParkForNewVerdict(hint_fd_)) return true;
    n = receive(hint_fd_);
    if (n >= 0 || (errno != EAGAIN && errno != EWOULDBLOCK && errno != EINTR)) fd = hint_fd_;
  }
  if (fd < 0) {
    hint_run_ = 0;
    epoll_event ev{};
    if (epoll_wait(epoll_fd_, &ev, 1, 0) != 1) return false;
    fd = ev.data.fd;
    if (fd == shared_fd_.load(std::memory_order_relaxed)) return false;  // the loop's own wake-up
    if (fd == listen_fd_) return Accept();
    if (ParkForNewVerdict(fd)) return true;
    if (!(ev.events & EPOLLIN)) {
      DropConnection(fd);
      return true;
    }
    n = receive(fd);
  }
  if (n < 0) {
    if (errno == EAGAIN || errno == EWOULDBLOCK || errno == EINTR) return false;
    DropConnection(fd);
    return true;
  }
  return TakeRecord(hold, fd, n, record, msg);
}

void MachReceivePort::ShareEventsWith(int fd) {
  const int old = shared_fd_.exchange(fd);
  if (old >= 0) epoll_ctl(epoll_fd_, EPOLL_CTL_DEL, old, nullptr);
  if (fd < 0) return;
  epoll_event ev{};
  ev.events = EPOLLIN;
  ev.data.fd = fd;
  if (epoll_ctl(epoll_fd_, EPOLL_CTL_ADD, fd, &ev) != 0) shared_fd_.store(-1);
}

bool MachReceivePort::Accept() {
  int c = accept4(listen_fd_, nullptr, nullptr, SOCK_NONBLOCK | SOCK_CLOEXEC);
  if (c < 0) return false;
  PassCredentials(c);
  epoll_event cev{};
  cev.events = EPOLLIN;
  cev.data.fd = c;
  epoll_ctl(epoll_fd_, EPOLL_CTL_ADD, c, &cev);
  std::shared_ptr<MachPeer> peer = MachPeerPin(c);
  if (!peer) {  // the kernel names nobody at the other end
    epoll_ctl(epoll_fd_, EPOLL_CTL_DEL, c, nullptr);
    close(c);
    return true;
  }
  auto gate = std::make_shared<ConnectionGate>();
  gate->fd = c;
  gate->epoll_fd = epoll_fd_;
  connections_.push_back(Connection{c, std::move(gate), std::move(peer), false});
  return true;
}

bool MachReceivePort::TakeRecord(std::unique_lock<std::mutex>& hold, int fd, ssize_t n, const uint8_t* record,
                                 msghdr& msg) {
  // Reused from record to record (emptied by every path below), so a
  // record allocates none.
  thread_local std::vector<int> fds;
  fds.clear();
  std::optional<WireCredentials> creds;
  for (cmsghdr* c = CMSG_FIRSTHDR(&msg); c; c = CMSG_NXTHDR(&msg, c)) {
    if (c->cmsg_level != SOL_SOCKET) continue;
    if (c->cmsg_type == SCM_RIGHTS) {
      size_t count = (c->cmsg_len - CMSG_LEN(0)) / sizeof(int);
      for (size_t i = 0; i < count; ++i) {
        int rfd;
        std::memcpy(&rfd, CMSG_DATA(c) + i * sizeof(int), sizeof rfd);
        fds.push_back(rfd);
      }
    } else if (c->cmsg_type == SCM_CREDENTIALS && c->cmsg_len >= CMSG_LEN(sizeof(ucred))) {
      ucred u;
      std::memcpy(&u, CMSG_DATA(c), sizeof u);
      creds = WireCredentials{u.pid, u.uid, u.gid};
    }
  }

  if (n == 0 && msg.msg_controllen == 0) {  // orderly hang-up, queue drained
    DropConnection(fd);
    return true;
  }
  if (msg.msg_flags & (MSG_TRUNC | MSG_CTRUNC)) {
    for (int rfd : fds) close(rfd);
    refused_.fetch_add(1);
    return true;
  }

  auto connection = std::find_if(connections_.begin(), connections_.end(),
                                 [fd](const Connection& c) { return c.fd == fd; });
  if (connection == connections_.end() || !creds) {
    for (int rfd : fds) close(rfd);
    refused_.fetch_add(1);
    return true;
  }
  // The kernel wrote these credentials for whoever sent the record; they can
  // name another process only when the sender is privileged in its own
  // namespaces, or when the connection was handed to another process.
  MachPeer* peer = connection->peer.get();
  // A peer refused already keeps its record: one refusal, one verdict.
  if ((creds->pid != peer->pid() || creds->uid != peer->uid() || creds->gid != peer->gid()) &&
      peer->refusal().empty()) {
    connection->peer = MachPeerRevoke(
        *peer, "a message on its connection came with the credentials of pid " + std::to_string(creds->pid));
    peer = connection->peer.get();
  }
  const std::span<const uint8_t> bytes(record, static_cast<size_t>(n));
  if (!connection->greeted && TakeHello(*connection, bytes, fds)) return true;
  creds = WireCredentials{peer->pid(), peer->uid(), peer->gid(), true, peer->pidversion(), peer->session()};

  auto decoded = DecodeWire(bytes, fds, creds, local_name_, seqno_);
  if (!decoded) {
    refused_.fetch_add(1);
    return true;
  }
  ++seqno_;
  hint_fd_ = fd;
  MachPortDelegate* delegate = delegate_;
  hold.unlock();
  if (delegate) {
    delegate->handleMachMessage(decoded->header());
  } else {
    mach_msg_destroy(decoded->header());
  }
  delivered_.fetch_add(1);
  return true;
}

// ---- bootstrap ----

MachBootstrapServer& MachBootstrapServer::sharedInstance() {
  static MachBootstrapServer server;
  return server;
}

bool MachBootstrapServer::ValidServiceName(const std::string& name) {
  return !name.empty() && name != "." && name != ".." && name.find('/') == std::string::npos &&
         name.find('\0') == std::string::npos && name.size() <= 80;
}

std::optional<std::string> MachBootstrapServer::AbstractAddress(const std::string& name) {
  if (!ValidServiceName(name)) return std::nullopt;
  auto dir = RuntimeDir();
  sockaddr_un addr;
  socklen_t len = 0;
  if (!dir || !ServiceAddress(*dir, name, &addr, &len)) return std::nullopt;
  return std::string(addr.sun_path + 1, len - offsetof(sockaddr_un, sun_path) - 1);
}

std::shared_ptr<MachSendPort> MachBootstrapServer::portForName(const std::string& name) {
  if (!ValidServiceName(name)) return nullptr;
  auto dir = RuntimeDir();
  if (!dir) return nullptr;
  sockaddr_un addr;
  socklen_t addr_len = 0;
  if (!ServiceAddress(*dir, name, &addr, &addr_len)) return nullptr;
  int fd = socket(AF_UNIX, SOCK_SEQPACKET | SOCK_NONBLOCK | SOCK_CLOEXEC, 0);
  if (fd < 0) return nullptr;
  PassCredentials(fd);
  if (connect(fd, reinterpret_cast<sockaddr*>(&addr), addr_len) != 0) {
    close(fd);
    return nullptr;
  }
  // Anyone may bind an abstract address first; only the process that holds the
  // name's lock in our private runtime folder is the name's holder.
  ucred cred{};
  socklen_t len = sizeof cred;
  if (getsockopt(fd, SOL_SOCKET, SO_PEERCRED, &cred, &len) != 0 || cred.uid != geteuid() || cred.pid <= 0 ||
      FlockHolder(*dir + "/" + name + ".lock") != cred.pid || !SendHello(fd)) {
    close(fd);
    return nullptr;
  }
  auto port = std::make_shared<MachSendPort>(fd);
  port->receiver_pid_ = cred.pid;
  return port;
}

std::shared_ptr<MachReceivePort> MachBootstrapServer::servicePortWithName(const std::string& name) {
  if (!ValidServiceName(name)) return nullptr;
  auto dir = RuntimeDir();
  if (!dir) return nullptr;
  sockaddr_un addr;
  socklen_t addr_len = 0;
  if (!ServiceAddress(*dir, name, &addr, &addr_len)) return nullptr;

  const std::string lock_path = *dir + "/" + name + ".lock";
  int lock_fd = open(lock_path.c_str(), O_RDWR | O_CREAT | O_CLOEXEC | O_NOFOLLOW, 0600);
  if (lock_fd < 0) return nullptr;
  if (flock(lock_fd, LOCK_EX | LOCK_NB) != 0) {  // held by a live port
    close(lock_fd);
    return nullptr;
  }
  int listen_fd = socket(AF_UNIX, SOCK_SEQPACKET | SOCK_NONBLOCK | SOCK_CLOEXEC, 0);
  if (listen_fd < 0) {
    close(lock_fd);
    return nullptr;
  }
  // Accepted connections inherit this, so credentials ride on every record,
  // including those sent before the accept.
  PassCredentials(listen_fd);
  if (bind(listen_fd, reinterpret_cast<sockaddr*>(&addr), addr_len) != 0 ||
      listen(listen_fd, SOMAXCONN) != 0) {
    close(listen_fd);
    close(lock_fd);
    return nullptr;
  }
  return std::shared_ptr<MachReceivePort>(new MachReceivePort(name, lock_fd, listen_fd));
}

}  // namespace platform
