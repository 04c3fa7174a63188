#pragma once
// Port objects, port messages and the bootstrap server, after Foundation's
// NSMachPort, NSPortMessage and NSMachBootstrapServer.
//
// A registered name is an exclusive flock on <runtime>/<name>.lock held for the
// life of the receive port, plus a SOCK_SEQPACKET socket bound to an abstract
// address derived from the runtime folder and the name. An abstract address has
// no file that could be unlinked and bound again: it comes free only when its
// holder closes it or dies. Looking a name up connects to that address and
// believes the other end only when it is the process that holds the lock (and
// so runs as our user); the connection is the send right. The connection opens
// with a hello (see peer.h); each message is then one record (see wire.h); the
// receiving side rebuilds it in Mach layout with an audit trailer of the
// process pinned when the connection was accepted.
#include <sys/socket.h>

#include <atomic>
#include <chrono>
#include <cstdint>
#include <memory>
#include <mutex>
#include <optional>
#include <span>
#include <stdexcept>
#include <string>
#include <unordered_map>
#include <variant>
#include <vector>

#include "platform/mach/mach_msg.h"

namespace platform {

using Deadline = std::chrono::steady_clock::time_point;

// What NSPortMessage raises. name() is "NSInvalidSendPortException" when the
// send port is invalid or its receiver is gone, "NSPortSendException" for any
// other failure (a component that names no port right, no resources).
class PortException : public std::runtime_error {
 public:
  PortException(std::string name, const std::string& reason)
      : std::runtime_error(reason), name_(std::move(name)) {}
  const std::string& name() const { return name_; }

 private:
  std::string name_;
};

inline constexpr const char* kInvalidSendPortException = "NSInvalidSendPortException";
inline constexpr const char* kPortSendException = "NSPortSendException";

// A send right to a registered receive port: one connection to it.
class MachSendPort {
 public:
  explicit MachSendPort(int connected_fd);  // takes ownership
  ~MachSendPort();
  MachSendPort(const MachSendPort&) = delete;
  MachSendPort& operator=(const MachSendPort&) = delete;

  // False once invalidated, or once the receiver hung up (it died or
  // invalidated its port).
  bool isValid() const;
  // Hangs up; later sends raise NSInvalidSendPortException.
  void invalidate();

  int fd() const { return fd_; }
  // The process that held the name when it was looked up.
  pid_t receiverPid() const { return receiver_pid_; }

 private:
  friend class PortMessage;
  friend class MachBootstrapServer;
  pid_t receiver_pid_ = 0;
  void MarkDead() { invalid_.store(true); }
  int fd_;
  std::atomic<bool> invalid_{false};
};

// The receiving side's callback; called on the run-loop thread with the
// message in Mach layout, audit trailer behind it. The header memory is valid
// only during the call; every right and region in it is the delegate's to free.
class MachPortDelegate {
 public:
  virtual ~MachPortDelegate() = default;
  virtual void handleMachMessage(void* header) = 0;
};

class RunLoop;
class MachPeer;
struct ConnectionGate;

// A registered receive port. Serviced by a RunLoop (RunLoop::AddPort), one
// source event at a time. Without a delegate, messages are destroyed.
class MachReceivePort {
 public:
  ~MachReceivePort();  // invalidates
  MachReceivePort(const MachReceivePort&) = delete;
  MachReceivePort& operator=(const MachReceivePort&) = delete;

  const std::string& name() const { return name_; }
  // The local port name stamped into received headers.
  mach_port_t machPort() const { return local_name_; }

  void setDelegate(MachPortDelegate* delegate);  // not owned
  MachPortDelegate* delegate() const;

  bool isValid() const;
  // Gives the name up: closes its address, hangs up every sender,
  // releases the lock so another process may register the name.
  void invalidate();

  // Records refused by the wire checks since registration (for tests and logs).
  uint64_t refusedMessages() const { return refused_.load(); }
  uint64_t deliveredMessages() const { return delivered_.load(); }

  // Readable when the port has something to do; what a run loop waits on.
  int eventFd() const { return epoll_fd_; }
  // Handles at most one ready event (an accept, a message, a hang-up) without
  // waiting. Returns false when nothing was ready.
  bool ServiceOnce();
  // A run loop serving this port alone adds its wake-up descriptor to the
  // port's own set and waits there, which spares the kernel a second, nested
  // epoll set on every message. ServiceOnce leaves that descriptor's events to
  // the loop. One at a time; -1 stops sharing.
  void ShareEventsWith(int fd);

 private:
  friend class MachBootstrapServer;
  MachReceivePort(std::string name, int lock_fd, int listen_fd);
  void DropConnection(int fd);
  bool Accept();
  bool TakeRecord(std::unique_lock<std::mutex>& hold, int fd, ssize_t n, const uint8_t* record, msghdr& msg);

  const std::string name_;
  mutable std::mutex lock_;
  int lock_fd_;
  int listen_fd_;
  int epoll_fd_;
  mach_port_t local_name_ = MACH_PORT_NULL;
  // The process at the other end of each connection, pinned at accept.
  struct Connection {
    int fd;
    std::shared_ptr<ConnectionGate> gate;  // also held by a verification under way
    std::shared_ptr<MachPeer> peer;
    bool greeted;  // its first record (the hello) was taken
  };
  std::vector<Connection> connections_;
  bool TakeHello(Connection& connection, std::span<const uint8_t> record, std::vector<int>& fds);
  // Before a record of connection `fd` is read: takes a refused record a new
  // verdict asked for; true when the connection was parked to have its peer
  // judged again.
  bool ParkForNewVerdict(int fd);
  MachPortDelegate* delegate_ = nullptr;
  bool valid_ = true;
  uint32_t seqno_ = 0;
  static constexpr int kMaxHintRun = 16;
  int hint_fd_ = -1;                // the connection that delivered last
  int hint_run_ = 0;                // records read from it in a row without asking epoll
  std::atomic<int> shared_fd_{-1};  // the run loop's wake-up descriptor in epoll_fd_, or -1
  std::atomic<uint64_t> refused_{0};
  std::atomic<uint64_t> delivered_{0};
};

// Bytes travel out of line (a sealed memfd), a port name as its right.
struct PortRight {
  mach_port_t name;
};
using PortComponent = std::variant<std::vector<uint8_t>, PortRight>;

// A message to a send port with no reply port, after NSPortMessage.
class PortMessage {
 public:
  PortMessage(std::shared_ptr<MachSendPort> send_port, std::vector<PortComponent> components,
              int32_t msgid = 0);

  int32_t msgid() const { return msgid_; }
  void setMsgid(int32_t msgid) { msgid_ = msgid; }
  const std::vector<PortComponent>& components() const { return components_; }

  // Sends, waiting for room in the receiver's queue until the deadline.
  // True when sent, false when the deadline passed first. Raises
  // PortException (see above); never waits past the deadline. Port
  // components are copied: the caller keeps its own references.
  bool SendBeforeDeadline(Deadline deadline);
  bool SendBeforeTimeout(double seconds) {
    return SendBeforeDeadline(std::chrono::steady_clock::now() +
                              std::chrono::duration_cast<std::chrono::steady_clock::duration>(
                                  std::chrono::duration<double>(seconds)));
  }

 private:
  std::shared_ptr<MachSendPort> send_port_;
  std::vector<PortComponent> components_;
  int32_t msgid_;
};

// Registration and lookup of names in the per-user runtime folder.
class MachBootstrapServer {
 public:
  static MachBootstrapServer& sharedInstance();

  // A send right to the named service, or null when nobody serves it (or the
  // name or runtime folder is unusable).
  std::shared_ptr<MachSendPort> portForName(const std::string& name);

  // Registers a new receive port under the name, or null when the name is
  // held by a live port (here or in another process), is not a plain file name
  // ("", ".", "..", or holding '/'), or the runtime folder is unsafe.
  std::shared_ptr<MachReceivePort> servicePortWithName(const std::string& name);

  // The abstract socket address (without its leading NUL) a name is served at
  // in this runtime folder; nullopt when the name or folder is unusable.
  static std::optional<std::string> AbstractAddress(const std::string& name);

  // A name that can be registered: non-empty, not "." or "..", no '/' or NUL,
  // short enough for a socket path.
  static bool ValidServiceName(const std::string& name);
};

}  // namespace platform
