#include "platform/mach/ports.h"

#include <fcntl.h>
#include <poll.h>
#include <sys/epoll.h>
#include <sys/eventfd.h>
#include <sys/file.h>
#include <sys/mman.h>
#include <sys/socket.h>
#include <sys/un.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <cstring>

#include "platform/mach/wire.h"
#include "platform/runtime/runtime_dir.h"

namespace platform {
namespace {

constexpr size_t kMaxFdsPerRecord = 253;  // SCM_MAX_FD

bool SocketAddress(const std::string& path, sockaddr_un* addr) {
  std::memset(addr, 0, sizeof *addr);
  addr->sun_family = AF_UNIX;
  if (path.size() >= sizeof addr->sun_path) return false;
  std::memcpy(addr->sun_path, path.c_str(), path.size() + 1);
  return true;
}

void PassCredentials(int fd) {
  int on = 1;
  setsockopt(fd, SOL_SOCKET, SO_PASSCRED, &on, sizeof on);
}

// Closes descriptors when a send leaves by any path.
struct FdList {
  std::vector<int> fds;
  ~FdList() {
    for (int fd : fds) close(fd);
  }
};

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
  std::vector<WireDescriptor> descriptors;
  descriptors.reserve(components_.size());
  for (const PortComponent& component : components_) {
    if (const auto* bytes = std::get_if<std::vector<uint8_t>>(&component)) {
      int fd = memfd_create("pelko-ool", MFD_CLOEXEC | MFD_ALLOW_SEALING);
      if (fd < 0)
        throw PortException(kPortSendException, std::string("memfd_create: ") + std::strerror(errno));
      out.fds.push_back(fd);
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
      descriptors.push_back({kWireOutOfLine, MACH_MSG_PHYSICAL_COPY, bytes->size()});
    } else {
      mach_port_t name = std::get<PortRight>(component).name;
      int fd = PortNameDupFd(name);
      if (fd < 0) throw PortException(kPortSendException, "component names no port right");
      out.fds.push_back(fd);
      descriptors.push_back({kWirePort, MACH_MSG_TYPE_COPY_SEND, 0});
    }
  }

  std::vector<uint8_t> record = EncodeWire(msgid_, descriptors);
  iovec iov{record.data(), record.size()};
  msghdr msg{};
  msg.msg_iov = &iov;
  msg.msg_iovlen = 1;
  std::vector<uint64_t> control;  // uint64 storage keeps the cmsghdr aligned
  if (!out.fds.empty()) {
    const size_t space = CMSG_SPACE(out.fds.size() * sizeof(int));
    control.assign((space + 7) / 8, 0);
    msg.msg_control = control.data();
    msg.msg_controllen = space;
    cmsghdr* c = CMSG_FIRSTHDR(&msg);
    c->cmsg_level = SOL_SOCKET;
    c->cmsg_type = SCM_RIGHTS;
    c->cmsg_len = CMSG_LEN(out.fds.size() * sizeof(int));
    std::memcpy(CMSG_DATA(c), out.fds.data(), out.fds.size() * sizeof(int));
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

MachReceivePort::MachReceivePort(std::string name, std::string socket_path, int lock_fd, int listen_fd)
    : name_(std::move(name)), socket_path_(std::move(socket_path)), lock_fd_(lock_fd), listen_fd_(listen_fd) {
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
  // Remove the socket file while the lock still says it is ours.
  unlink(socket_path_.c_str());
  for (const Peer& peer : connections_) close(peer.fd);
  connections_.clear();
  close(listen_fd_);
  listen_fd_ = -1;
  mach_port_deallocate(local_name_);
  close(lock_fd_);
  lock_fd_ = -1;
}

void MachReceivePort::DropConnection(int fd) {
  epoll_ctl(epoll_fd_, EPOLL_CTL_DEL, fd, nullptr);
  close(fd);
  std::erase_if(connections_, [fd](const Peer& peer) { return peer.fd == fd; });
}

bool MachReceivePort::ServiceOnce() {
  std::unique_lock<std::mutex> hold(lock_);
  if (!valid_) return false;
  epoll_event ev{};
  if (epoll_wait(epoll_fd_, &ev, 1, 0) != 1) return false;
  const int fd = ev.data.fd;

  if (fd == listen_fd_) {
    int c = accept4(listen_fd_, nullptr, nullptr, SOCK_NONBLOCK | SOCK_CLOEXEC);
    if (c < 0) return false;
    PassCredentials(c);
    epoll_event cev{};
    cev.events = EPOLLIN;
    cev.data.fd = c;
    epoll_ctl(epoll_fd_, EPOLL_CTL_ADD, c, &cev);
    Peer peer{c, 0, 0, 0, false};
    ucred cred{};
    socklen_t len = sizeof cred;
    if (getsockopt(c, SOL_SOCKET, SO_PEERCRED, &cred, &len) == 0) {
      peer.pid = cred.pid;
      peer.haveStart = ReadProcessStart(cred.pid, &peer.start, &peer.session);
    }
    connections_.push_back(peer);
    return true;
  }

  if (!(ev.events & EPOLLIN)) {
    DropConnection(fd);
    return true;
  }

  alignas(8) uint8_t record[kWireMaxRecord + 16];
  union {
    cmsghdr align;
    uint8_t bytes[CMSG_SPACE(kMaxFdsPerRecord * sizeof(int)) + CMSG_SPACE(sizeof(ucred))];
  } control;
  iovec iov{record, sizeof record};
  msghdr msg{};
  msg.msg_iov = &iov;
  msg.msg_iovlen = 1;
  msg.msg_control = control.bytes;
  msg.msg_controllen = sizeof control.bytes;
  ssize_t n = recvmsg(fd, &msg, MSG_DONTWAIT | MSG_CMSG_CLOEXEC);
  if (n < 0) {
    if (errno == EAGAIN || errno == EWOULDBLOCK || errno == EINTR) return false;
    DropConnection(fd);
    return true;
  }

  std::vector<int> fds;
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
      for (const Peer& peer : connections_) {
        if (peer.fd == fd && peer.pid == u.pid && peer.haveStart) {
          creds->haveStart = true;
          creds->start = peer.start;
          creds->session = peer.session;
        }
      }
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

  auto decoded =
      DecodeWire(std::span<const uint8_t>(record, static_cast<size_t>(n)), fds, creds, local_name_, seqno_);
  if (!decoded) {
    refused_.fetch_add(1);
    return true;
  }
  ++seqno_;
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

std::shared_ptr<MachSendPort> MachBootstrapServer::portForName(const std::string& name) {
  if (!ValidServiceName(name)) return nullptr;
  auto dir = RuntimeDir();
  if (!dir) return nullptr;
  sockaddr_un addr;
  if (!SocketAddress(*dir + "/" + name + ".sock", &addr)) return nullptr;
  int fd = socket(AF_UNIX, SOCK_SEQPACKET | SOCK_NONBLOCK | SOCK_CLOEXEC, 0);
  if (fd < 0) return nullptr;
  PassCredentials(fd);
  if (connect(fd, reinterpret_cast<sockaddr*>(&addr), sizeof addr) != 0) {
    close(fd);
    return nullptr;
  }
  return std::make_shared<MachSendPort>(fd);
}

std::shared_ptr<MachReceivePort> MachBootstrapServer::servicePortWithName(const std::string& name) {
  if (!ValidServiceName(name)) return nullptr;
  auto dir = RuntimeDir();
  if (!dir) return nullptr;
  const std::string socket_path = *dir + "/" + name + ".sock";
  sockaddr_un addr;
  if (!SocketAddress(socket_path, &addr)) return nullptr;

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
  unlink(socket_path.c_str());  // a stale file left by a holder that died
  if (bind(listen_fd, reinterpret_cast<sockaddr*>(&addr), sizeof addr) != 0 ||
      listen(listen_fd, SOMAXCONN) != 0) {
    close(listen_fd);
    close(lock_fd);
    return nullptr;
  }
  return std::shared_ptr<MachReceivePort>(new MachReceivePort(name, socket_path, lock_fd, listen_fd));
}

}  // namespace platform
