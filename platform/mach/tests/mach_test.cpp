// The Mach layer inside one process: layout of a received message, name
// registration rules, refusal of hostile records, and the run loop.
#include <fcntl.h>
#include <gtest/gtest.h>
#include <signal.h>
#include <sys/socket.h>
#include <sys/stat.h>
#include <sys/un.h>
#include <sys/wait.h>
#include <unistd.h>

#include <algorithm>
#include <atomic>
#include <condition_variable>
#include <cstring>
#include <filesystem>
#include <future>
#include <mutex>
#include <thread>

#include "platform/mach/peer.h"
#include "platform/mach/tests/mach_test_util.h"
#include "platform/mach/wire.h"

namespace {

using namespace machtest;

// A SOCK_SEQPACKET socket bound to an abstract address, or -1 (errno set).
int BindAbstract(const std::string& address) {
  // Value-initialising addr leaves sun_path[0] zero, which makes the address abstract; the length
  // covers only the family field, that leading NUL and the name's bytes, with no terminating NUL.
  // It therefore matches the address that AbstractAddress names, byte for byte.
  int fd = socket(AF_UNIX, SOCK_SEQPACKET | SOCK_CLOEXEC, 0);
  sockaddr_un addr{};
  addr.sun_family = AF_UNIX;
  std::memcpy(addr.sun_path + 1, address.data(), address.size());
  const socklen_t len = static_cast<socklen_t>(offsetof(sockaddr_un, sun_path) + 1 + address.size());
  // close may overwrite errno, so the bind error is saved and put back; callers such as the
  // EADDRINUSE check read errno after the -1.
  if (bind(fd, reinterpret_cast<sockaddr*>(&addr), len) != 0) {
    const int err = errno;
    close(fd);
    errno = err;
    return -1;
  }
  return fd;
}

// Each test gets a freshly registered receive port, so sequence numbers start at 0 and a new
// Collector sees only that test's messages. The run loop is the test thread's own, which RunUntil
// drives.
class MachLocal : public TempRuntime {
 protected:
  void SetUp() override {
    TempRuntime::SetUp();
    receiver_ = MachBootstrapServer::sharedInstance().servicePortWithName("io.pelko.test.local");
    ASSERT_TRUE(receiver_);
    receiver_->setDelegate(&collector_);
    loop_ = RunLoop::Current();
    // Called on the loop's own thread, so AddPort neither nudges nor needs to. The loop picks its
    // wait set the next time RunOnce runs.
    loop_->AddPort(receiver_);
  }
  void TearDown() override {
    // RunLoop::Current is thread-local and outlives the test, and its port map holds a shared_ptr.
    // Removing the port first lets reset() destroy the receiver, which releases the name for the
    // next test's SetUp.
    loop_->RemovePort(receiver_);
    receiver_.reset();
    // Frees the rights and regions of every message the collector kept, so descriptor and mapping
    // counts start level in the next test.
    collector_.Release();
    TempRuntime::TearDown();
  }
  std::shared_ptr<MachReceivePort> receiver_;
  Collector collector_;
  std::shared_ptr<RunLoop> loop_;
};

// One port component and one data component sent locally; checks the Mach header, both descriptors
// and the 52-byte audit trailer.
TEST_F(MachLocal, MessageArrivesInMachLayoutWithAuditTrailer) {
  auto port = MachBootstrapServer::sharedInstance().portForName("io.pelko.test.local");
  ASSERT_TRUE(port);
  ASSERT_TRUE(port->isValid());

  // The inode taken here shows later that the receiver got the very same file, not a copy of its
  // contents.
  int surface = MemfdWith("surface pixels", 8192);
  struct stat surface_st {};
  fstat(surface, &surface_st);
  mach_port_t surface_name = PortNameInsert(surface);
  std::vector<uint8_t> payload(56);
  for (size_t i = 0; i < payload.size(); ++i) payload[i] = static_cast<uint8_t>(i * 3);

  PortMessage msg(port, {PortRight{surface_name}, payload}, 2);
  ASSERT_TRUE(msg.SendBeforeTimeout(0.5));
  // Sending copies the right: ours is still there.
  EXPECT_EQ(PortNameRefs(surface_name), 1u);
  EXPECT_EQ(mach_port_deallocate(surface_name), KERN_SUCCESS);

  // RunUntil drives the loop on this thread, which is why the delegate's thread id must equal
  // ours.
  ASSERT_TRUE(RunUntil(*loop_, [&] { return collector_.messages.size() == 1; }));
  const Message& m = collector_.messages[0];
  // The complex bit alone: descriptors follow, and with no reply port no remote disposition is
  // set.
  EXPECT_EQ(m.bits, 0x80000000u);
  // 24-byte header plus 4-byte descriptor count makes 28, then 12 for the port descriptor and 16
  // for the out-of-line one: 56 bytes in all.
  EXPECT_EQ(m.size, 28u + 12u + 16u);
  EXPECT_EQ(m.id, 2);
  EXPECT_EQ(m.remote, MACH_PORT_NULL);
  // The receiving side stamps its own local name into msgh_local_port, while msgh_remote_port
  // stays null because PortMessage has no reply port.
  EXPECT_EQ(m.local, receiver_->machPort());
  EXPECT_EQ(m.thread, std::this_thread::get_id());
  ASSERT_EQ(m.descriptors.size(), 2u);

  const Descriptor& p = m.descriptors[0];
  EXPECT_EQ(p.type, MACH_MSG_PORT_DESCRIPTOR);
  EXPECT_EQ(p.disposition, MACH_MSG_TYPE_PORT_SEND);
  ASSERT_TRUE(MACH_PORT_VALID(p.name));
  // The receiver gets a name of its own in its table; the fstat below shows that it still refers
  // to the sender's file.
  EXPECT_NE(p.name, surface_name);
  struct stat got {};
  ASSERT_EQ(fstat(PortNameFd(p.name), &got), 0);
  EXPECT_EQ(got.st_ino, surface_st.st_ino);  // the very same file
  EXPECT_EQ(ReadFd(PortNameFd(p.name), 14), "surface pixels");

  const Descriptor& d = m.descriptors[1];
  EXPECT_EQ(d.type, MACH_MSG_OOL_DESCRIPTOR);
  EXPECT_EQ(d.size, 56u);
  ASSERT_NE(d.address, 0u);
  EXPECT_EQ(std::memcmp(reinterpret_cast<const void*>(d.address), payload.data(), 56), 0);

  // Trailer directly behind the message, audit token at trailer offset 20.
  EXPECT_EQ(m.raw.size(), m.size + 52u);
  EXPECT_EQ(m.trailer.msgh_trailer_type, 0u);
  EXPECT_EQ(m.trailer.msgh_trailer_size, 52u);
  // Eight 32-bit words read straight from the raw bytes, so the check does not depend on the
  // trailer struct's layout: word 5 is the pid, word 1 the euid, word 6 the session, as the
  // assertions below pair them.
  uint32_t audit[8];
  std::memcpy(audit, m.raw.data() + m.size + 20, 32);
  EXPECT_EQ(audit[5], static_cast<uint32_t>(getpid()));
  EXPECT_EQ(audit[1], geteuid());
  EXPECT_EQ(audit_token_to_pid(m.trailer.msgh_audit), getpid());
  uint64_t start = 0;
  uint32_t session = 0;
  ASSERT_TRUE(ReadProcessStart(getpid(), &start, &session));
  EXPECT_EQ(audit[6], session);
  // The pidversion names the process pinned when the connection was accepted.
  const uint32_t pidversion = static_cast<uint32_t>(audit_token_to_pidversion(m.trailer.msgh_audit));
  // The pinned bit marks a pidversion taken from the record of the process pinned at accept, which
  // is what MachPeerLookup resolves.
  EXPECT_EQ(pidversion & kPinnedPidversionBit, kPinnedPidversionBit);
  auto peer = MachPeerLookup(getpid(), pidversion);
  ASSERT_TRUE(peer);
  EXPECT_EQ(peer->pid(), getpid());
  EXPECT_EQ(peer->refusal(), "");
  EXPECT_TRUE(peer->alive());
  EXPECT_GE(peer->mapsFd(), 0);
}

// Messages with no components carry no descriptors, and their sequence numbers count up from 0 per
// receive port.
TEST_F(MachLocal, ComponentlessMessageIsSimpleAndSequenced) {
  auto port = MachBootstrapServer::sharedInstance().portForName("io.pelko.test.local");
  ASSERT_TRUE(port);
  for (int id = 1; id <= 3; ++id) ASSERT_TRUE(PortMessage(port, {}, id).SendBeforeTimeout(0.5));
  ASSERT_TRUE(RunUntil(*loop_, [&] { return collector_.messages.size() == 3; }));
  for (int i = 0; i < 3; ++i) {
    const Message& m = collector_.messages[i];
    // Without descriptors the complex bit is clear and the size is the bare 24-byte header: no
    // 4-byte descriptor count follows it.
    EXPECT_EQ(m.bits, 0u);
    EXPECT_EQ(m.size, 24u);
    EXPECT_EQ(m.id, i + 1);  // arrival order
    // seqno is the receiver's running count, 0, 1, 2 for a fresh port, and matches the arrival
    // order.
    EXPECT_EQ(m.trailer.msgh_seqno, static_cast<uint32_t>(i));
  }
}

// Beyond the few descriptors a send and a receive keep on the stack: every
// component still arrives, in order, with its own bytes and file.
TEST_F(MachLocal, MessagesWithManyComponentsArriveWhole) {
  auto port = MachBootstrapServer::sharedInstance().portForName("io.pelko.test.local");
  ASSERT_TRUE(port);
  // Counts run from under the on-stack limit up to kWireMaxDescriptors itself, the largest count
  // the wire accepts. Even indices are files and odd ones are i bytes each holding the value i, so
  // the first data component (index 1) has one byte.
  for (size_t count : {size_t{3}, size_t{9}, size_t{20}, kWireMaxDescriptors}) {
    SCOPED_TRACE(count);
    std::vector<PortComponent> components;
    std::vector<ino_t> inodes;
    for (size_t i = 0; i < count; ++i) {
      if (i % 2 == 0) {
        int fd = MemfdWith("file " + std::to_string(i), 64);
        struct stat st {};
        fstat(fd, &st);
        inodes.push_back(st.st_ino);
        components.emplace_back(std::in_place_type<PortRight>, PortRight{PortNameInsert(fd)});
      } else {
        // Builds the vector in place with i elements, each equal to i.
        components.emplace_back(std::in_place_type<std::vector<uint8_t>>, i, static_cast<uint8_t>(i));
      }
    }
    ASSERT_TRUE(PortMessage(port, components, 9).SendBeforeTimeout(0.5));
    // Sending copies each right, so the test still owns these names and must deallocate them to
    // keep descriptor counts flat.
    for (const PortComponent& c : components) {
      if (const auto* right = std::get_if<PortRight>(&c)) mach_port_deallocate(right->name);
    }
    ASSERT_TRUE(RunUntil(*loop_, [&] { return collector_.messages.size() == 1; }));
    const Message& m = collector_.messages[0];
    EXPECT_EQ(m.id, 9);
    EXPECT_EQ(m.trailer.msgh_trailer_size, 52u);
    EXPECT_EQ(audit_token_to_pid(m.trailer.msgh_audit), getpid());
    ASSERT_EQ(m.descriptors.size(), count);
    for (size_t i = 0; i < count; ++i) {
      const Descriptor& d = m.descriptors[i];
      if (i % 2 == 0) {
        ASSERT_EQ(d.type, MACH_MSG_PORT_DESCRIPTOR);
        struct stat got {};
        ASSERT_EQ(fstat(PortNameFd(d.name), &got), 0);
        EXPECT_EQ(got.st_ino, inodes[i / 2]);
        // ReadFd takes 6 bytes: "file " plus the first digit. For i = 18 that is "file 1", hence
        // substr(0, 1).
        EXPECT_EQ(ReadFd(PortNameFd(d.name), 6), "file " + std::to_string(i).substr(0, 1));
      } else {
        ASSERT_EQ(d.type, MACH_MSG_OOL_DESCRIPTOR);
        ASSERT_EQ(d.size, i);
        const auto* bytes = reinterpret_cast<const uint8_t*>(d.address);
        EXPECT_TRUE(std::all_of(bytes, bytes + i, [i](uint8_t b) { return b == static_cast<uint8_t>(i); }));
      }
    }
    // Clears the collector so that messages[0] is the next iteration's message.
    collector_.Release();
  }
}

TEST_F(MachLocal, SendRaisesForBadPortsAndComponents) {
  auto port = MachBootstrapServer::sharedInstance().portForName("io.pelko.test.local");
  ASSERT_TRUE(port);
  try {
    // A component naming no right raises NSPortSendException, not NSInvalidSendPortException: the
    // port itself is still valid.
    PortMessage(port, {PortRight{0xdead}}, 2).SendBeforeTimeout(0.05);
    ADD_FAILURE() << "no exception";
  } catch (const PortException& e) {
    EXPECT_EQ(e.name(), "NSPortSendException");
  }
  // Invalidating locally hangs the connection up, and every later send raises
  // NSInvalidSendPortException. A null send port is treated the same way.
  port->invalidate();
  EXPECT_FALSE(port->isValid());
  try {
    PortMessage(port, {}, 2).SendBeforeTimeout(0.05);
    ADD_FAILURE() << "no exception";
  } catch (const PortException& e) {
    EXPECT_EQ(e.name(), "NSInvalidSendPortException");
  }
  try {
    PortMessage(nullptr, {}, 2).SendBeforeTimeout(0.05);
    ADD_FAILURE() << "no exception";
  } catch (const PortException& e) {
    EXPECT_EQ(e.name(), "NSInvalidSendPortException");
  }
}

TEST_F(MachLocal, NamesAreExclusiveAndConfinedToTheRuntimeFolder) {
  auto& bootstrap = MachBootstrapServer::sharedInstance();
  EXPECT_FALSE(bootstrap.servicePortWithName("io.pelko.test.local"));  // held by the fixture
  // Every name that is empty, a dot entry, or holds a '/' is refused both for registration and for
  // lookup, so nothing resolves outside the runtime folder.
  for (const char* bad : {"", ".", "..", "../escape", "a/b", "/abs"}) {
    EXPECT_FALSE(bootstrap.servicePortWithName(bad)) << bad;
    EXPECT_FALSE(bootstrap.portForName(bad)) << bad;
  }
  EXPECT_FALSE(bootstrap.portForName("io.pelko.test.nobody"));

  // No file stands for a name: nothing in the runtime folder can be unlinked
  // and bound again while the holder lives.
  auto other = bootstrap.servicePortWithName("io.pelko.test.other");
  ASSERT_TRUE(other);
  // Registration leaves a lock file in the folder but no socket file; the address lives in the
  // abstract namespace.
  for (const auto& entry : std::filesystem::directory_iterator(root_ + "/pelko")) {
    EXPECT_NE(entry.path().extension(), ".sock") << entry.path();
  }
  auto address = MachBootstrapServer::AbstractAddress("io.pelko.test.other");
  ASSERT_TRUE(address);
  // The holder's socket keeps the abstract address bound, so a second bind fails with EADDRINUSE.
  EXPECT_EQ(BindAbstract(*address), -1);  // taken while held
  EXPECT_EQ(errno, EADDRINUSE);
  auto sender = bootstrap.portForName("io.pelko.test.other");
  ASSERT_TRUE(sender);
  EXPECT_EQ(sender->receiverPid(), getpid());
  other->invalidate();
  // Invalidation closes the address and drops the lock, so lookup finds nobody at once.
  EXPECT_FALSE(bootstrap.portForName("io.pelko.test.other"));

  // Whoever binds the free address without the name's lock is not believed.
  int squatter = BindAbstract(*address);
  ASSERT_GE(squatter, 0);
  ASSERT_EQ(listen(squatter, 4), 0);
  EXPECT_FALSE(bootstrap.portForName("io.pelko.test.other"));
  // And the name cannot be registered while the address is taken.
  EXPECT_FALSE(bootstrap.servicePortWithName("io.pelko.test.other"));
  close(squatter);
  // Once the squatter closes its socket the address is free again, and registration succeeds.
  auto again = bootstrap.servicePortWithName("io.pelko.test.other");
  ASSERT_TRUE(again);
  EXPECT_TRUE(bootstrap.portForName("io.pelko.test.other"));

  // The runtime folder itself must be private.
  chmod((root_ + "/pelko").c_str(), 0755);
  EXPECT_FALSE(bootstrap.servicePortWithName("io.pelko.test.third"));
  EXPECT_FALSE(bootstrap.portForName("io.pelko.test.other"));
  chmod((root_ + "/pelko").c_str(), 0700);
}

TEST_F(MachLocal, InvalidatedReceiverHangsUpItsSenders) {
  auto port = MachBootstrapServer::sharedInstance().portForName("io.pelko.test.local");
  ASSERT_TRUE(port);
  ASSERT_TRUE(PortMessage(port, {}, 1).SendBeforeTimeout(0.5));
  ASSERT_TRUE(RunUntil(*loop_, [&] { return collector_.messages.size() == 1; }));
  // The sender's isValid turns false as soon as the receiver hangs up, without any send being
  // tried.
  receiver_->invalidate();
  EXPECT_FALSE(port->isValid());
  EXPECT_THROW(PortMessage(port, {}, 1).SendBeforeTimeout(0.5), PortException);
  // The name is free again.
  EXPECT_TRUE(MachBootstrapServer::sharedInstance().servicePortWithName("io.pelko.test.local"));
}

// ---- hostile records, sent raw on a connection ----

struct RawRecord {
  // The raw bytes of one record and the descriptors sent beside it as SCM_RIGHTS.
  std::vector<uint8_t> bytes;
  std::vector<int> fds;  // sent, then closed by the test
};

void Put32(std::vector<uint8_t>& b, size_t at, uint32_t v) {
  std::memcpy(&b[at], &v, 4);
}
void Put64(std::vector<uint8_t>& b, size_t at, uint64_t v) {
  std::memcpy(&b[at], &v, 8);
}

// A record in the valid wire encoding with msgid 2, which the cases below then corrupt byte by
// byte.
RawRecord Valid(std::vector<WireDescriptor> descriptors, std::vector<int> fds) {
  return {EncodeWire(2, descriptors), std::move(fds)};
}

// The read end of a pipe whose write end is already closed: an open descriptor that is neither a
// memfd nor a socket.
int PipeReadEnd() {
  int p[2];
  if (pipe2(p, O_CLOEXEC) != 0) std::abort();
  close(p[1]);
  return p[0];
}

struct HostileCase {
  const char* what;
  std::function<RawRecord()> make;
};

void SendRaw(int fd, const RawRecord& r) {
  iovec iov{const_cast<uint8_t*>(r.bytes.data()), r.bytes.size()};
  msghdr msg{};
  msg.msg_iov = &iov;
  msg.msg_iovlen = 1;
  std::vector<uint64_t> control;
  if (!r.fds.empty()) {
    // The control buffer is made of uint64_t words, rounded up from CMSG_SPACE, so that cmsghdr
    // sits on an 8-byte boundary.
    control.assign((CMSG_SPACE(r.fds.size() * sizeof(int)) + 7) / 8, 0);
    msg.msg_control = control.data();
    msg.msg_controllen = CMSG_SPACE(r.fds.size() * sizeof(int));
    cmsghdr* c = CMSG_FIRSTHDR(&msg);
    c->cmsg_level = SOL_SOCKET;
    c->cmsg_type = SCM_RIGHTS;
    c->cmsg_len = CMSG_LEN(r.fds.size() * sizeof(int));
    std::memcpy(CMSG_DATA(c), r.fds.data(), r.fds.size() * sizeof(int));
  }
  // MSG_NOSIGNAL turns a hung-up receiver into an error return instead of SIGPIPE. ASSERT here
  // leaves only SendRaw, so callers carry on.
  ASSERT_EQ(sendmsg(fd, &msg, MSG_NOSIGNAL), static_cast<ssize_t>(r.bytes.size()));
}

// What the trailer says about the sender comes from the kernel at accept and
// from the sender's own hello, never from a record's word.
TEST_F(MachLocal, PeersAreJudgedByWhatTheKernelSays) {
  auto address = MachBootstrapServer::AbstractAddress("io.pelko.test.local");
  ASSERT_TRUE(address);
  // Connects straight to the abstract address, skipping portForName, so the test controls what the
  // first record says.
  auto connect_raw = [&] {
    int fd = socket(AF_UNIX, SOCK_SEQPACKET | SOCK_CLOEXEC, 0);
    int on = 1;
    // Turns on credential passing for this raw socket.
    setsockopt(fd, SOL_SOCKET, SO_PASSCRED, &on, sizeof on);
    sockaddr_un addr{};
    addr.sun_family = AF_UNIX;
    std::memcpy(addr.sun_path + 1, address->data(), address->size());
    const socklen_t len = static_cast<socklen_t>(offsetof(sockaddr_un, sun_path) + 1 + address->size());
    EXPECT_EQ(connect(fd, reinterpret_cast<sockaddr*>(&addr), len), 0);
    return fd;
  };
  // Looks up the peer by the pid and pidversion in a delivered message's trailer and returns its
  // refusal. "" means accepted, and "(no peer)" tells a failed lookup apart from both.
  auto refusal_of = [&](size_t index) {
    auto peer = MachPeerLookup(
        audit_token_to_pid(collector_.messages[index].trailer.msgh_audit),
        static_cast<uint32_t>(audit_token_to_pidversion(collector_.messages[index].trailer.msgh_audit)));
    return peer ? peer->refusal() : std::string("(no peer)");
  };
  const std::vector<uint8_t> message = EncodeWire(5, {});
  auto send_plain = [&](int fd) {
    ASSERT_EQ(send(fd, message.data(), message.size(), MSG_NOSIGNAL), static_cast<ssize_t>(message.size()));
  };
  auto send_hello = [&](int fd, int maps, int auxv) {
    SendRaw(fd, RawRecord{EncodeHello(), {maps, auxv}});
    close(maps);
    close(auxv);
  };

  // No hello: the first record is judged as a message of a refused peer.
  int no_hello = connect_raw();
  send_plain(no_hello);
  // The record is still delivered. The refusal is recorded on the peer, and the delegate can read
  // it through MachPeerLookup.
  ASSERT_TRUE(RunUntil(*loop_, [&] { return collector_.messages.size() == 1; }));
  EXPECT_EQ(refusal_of(0), "the connection did not open with its process's own image");

  // A hello with /proc files of another process.
  pid_t child = fork();
  if (child == 0) {
    pause();
    _exit(0);
  }
  const std::string theirs = "/proc/" + std::to_string(child);
  int borrowed = connect_raw();
  send_hello(borrowed, open((theirs + "/maps").c_str(), O_RDONLY | O_CLOEXEC),
             open((theirs + "/auxv").c_str(), O_RDONLY | O_CLOEXEC));
  send_plain(borrowed);
  ASSERT_TRUE(RunUntil(*loop_, [&] { return collector_.messages.size() == 2; }));
  EXPECT_EQ(refusal_of(1), "the connection opened with another process's image");
  kill(child, SIGKILL);
  waitpid(child, nullptr, 0);

  // A good connection handed to another process: its records carry that
  // process's credentials and no longer speak for the pinned one.
  int handed = connect_raw();
  // Our own maps and auxv make a correct hello, so the peer on this connection is accepted.
  send_hello(handed, open("/proc/self/maps", O_RDONLY | O_CLOEXEC),
             open("/proc/self/auxv", O_RDONLY | O_CLOEXEC));
  send_plain(handed);
  ASSERT_TRUE(RunUntil(*loop_, [&] { return collector_.messages.size() == 3; }));
  EXPECT_EQ(refusal_of(2), "");
  const int before = audit_token_to_pidversion(collector_.messages[2].trailer.msgh_audit);
  // The forked child inherits the connected socket and sends on it with its own pid, so the
  // kernel-supplied credentials no longer match the pinned process.
  pid_t other = fork();
  if (other == 0) {
    _exit(send(handed, message.data(), message.size(), MSG_NOSIGNAL) == static_cast<ssize_t>(message.size())
              ? 0
              : 1);
  }
  int status = -1;
  waitpid(other, &status, 0);
  ASSERT_EQ(status, 0);
  send_plain(handed);  // and from then on the connection stays revoked
  ASSERT_TRUE(RunUntil(*loop_, [&] { return collector_.messages.size() == 5; }));
  // Both later messages keep our pid but carry a new pidversion: a new peer record, refused, names
  // the connection after it was revoked.
  for (size_t i : {3u, 4u}) {
    SCOPED_TRACE(i);
    EXPECT_EQ(audit_token_to_pid(collector_.messages[i].trailer.msgh_audit), getpid());
    EXPECT_NE(audit_token_to_pidversion(collector_.messages[i].trailer.msgh_audit), before);
    EXPECT_EQ(refusal_of(i),
              "a message on its connection came with the credentials of pid " + std::to_string(other));
  }
  for (int fd : {no_hello, borrowed, handed}) close(fd);
}

TEST_F(MachLocal, HostileRecordsAreRefusedWithoutLeaks) {
  const WireDescriptor port{kWirePort, MACH_MSG_TYPE_COPY_SEND, 0};
  auto ool = [](uint64_t size) { return WireDescriptor{kWireOutOfLine, 0, size}; };
  // Twice the inline limit of bytes, so inl can point at enough bytes for any size up to
  // kWireMaxInline + 1.
  static const std::vector<uint8_t> kBytes(2 * kWireMaxInline, 0x5a);
  auto inl = [](uint64_t size) { return WireDescriptor{kWireInline, 0, size, kBytes.data()}; };
  std::vector<HostileCase> cases = {
      {"empty record", [] { return RawRecord{}; }},
      {"short header",
       [] {
         return RawRecord{std::vector<uint8_t>(15, 0), {}};
       }},
      {"bad magic",
       [&] {
         auto r = Valid({port}, {MemfdWith("x")});
         // Byte 0 is the start of the magic. Byte 4 holds the version, byte 6 the descriptor count
         // and offset 12 the flags word; descriptors start at 16, the header being 16 bytes as the
         // 15-byte case shows.
         r.bytes[0] ^= 1;
         return r;
       }},
      {"bad version",
       [&] {
         auto r = Valid({port}, {MemfdWith("x")});
         r.bytes[4] = 2;
         return r;
       }},
      {"flags set",
       [&] {
         auto r = Valid({}, {});
         Put32(r.bytes, 12, 1);
         return r;
       }},
      {"count above the record",
       [&] {
         auto r = Valid({port}, {MemfdWith("x")});
         // One descriptor encoded but the count claims two: the record is too short for what it
         // declares.
         r.bytes[6] = 2;
         return r;
       }},
      {"count below the record",
       [&] {
         auto r = Valid({port, port}, {MemfdWith("x"), MemfdWith("y")});
         // Two descriptors encoded but the count claims one: bytes are left after the declared
         // descriptors.
         r.bytes[6] = 1;
         return r;
       }},
      {"count beyond the maximum",
       [&] {
         // 65 port descriptors and no files: refused on the count, before any descriptor is
         // matched with a file.
         auto r = Valid(std::vector<WireDescriptor>(65, port), {});
         return r;
       }},
      {"missing descriptor",
       [&] {
         return Valid({port, port}, {MemfdWith("x")});
       }},
      {"extra descriptor",
       [&] {
         return Valid({port}, {MemfdWith("x"), MemfdWith("y")});
       }},
      {"many extra descriptors",
       [&] {
         std::vector<int> fds;
         // 200 pipe ends against one declared port; every unexpected descriptor must be closed for
         // the fd count to come back even.
         for (int i = 0; i < 200; ++i) fds.push_back(PipeReadEnd());
         return Valid({port}, fds);
       }},
      {"descriptors with no header",
       [&] {
         // An empty payload that still carries a file: the descriptor must be closed even though
         // there is no header to parse.
         return RawRecord{{}, {MemfdWith("x")}};
       }},
      {"unknown type",
       [&] {
         auto r = Valid({port}, {MemfdWith("x")});
         // Byte 16 is the first descriptor's type, and 3 is not a wire type. Byte 18 lies in bits
         // of the descriptor that must stay zero.
         r.bytes[16] = 3;
         return r;
       }},
      {"reserved bits",
       [&] {
         auto r = Valid({port}, {MemfdWith("x")});
         r.bytes[16 + 2] = 1;
         return r;
       }},
      {"port with a size",
       [&] {
         auto r = Valid({port}, {MemfdWith("x")});
         // Offset 16 + 8 is the descriptor's size field, which a port descriptor must leave at
         // zero.
         Put64(r.bytes, 16 + 8, 4);
         return r;
       }},
      {"size beyond the file",
       [&] {
         // 4097 bytes stated for a 4096-byte memfd. The port's file must be closed too, although
         // it was valid.
         return Valid({port, ool(4097)}, {MemfdWith("p"), MemfdWith("d", 4096)});
       }},
      {"size beyond 32 bits", [&] { return Valid({ool(1ull << 32)}, {MemfdWith("d", 4096)}); }},
      {"huge size", [&] { return Valid({ool(~0ull)}, {MemfdWith("d", 4096)}); }},
      {"unsealed region", [&] { return Valid({ool(16)}, {MemfdWith("d", 4096, false)}); }},
      {"region that is a pipe", [&] { return Valid({ool(16)}, {PipeReadEnd()}); }},
      {"region that is a socket",
       [&] {
         int s[2];
         socketpair(AF_UNIX, SOCK_SEQPACKET | SOCK_CLOEXEC, 0, s);
         close(s[1]);
         // Even a zero-byte region must come as a memfd; a socket is refused before the size
         // matters.
         return Valid({ool(0)}, {s[0]});
       }},
      {"region that is a plain file",
       [&] { return Valid({ool(1)}, {open("/proc/self/exe", O_RDONLY | O_CLOEXEC)}); }},
      {"oversized record",
       [&] {
         auto r = Valid({port}, {MemfdWith("x")});
         // Zero-padded far past the encoded length.
         r.bytes.resize(8192);
         return r;
       }},
      {"trailing bytes",
       [&] {
         auto r = Valid({port}, {MemfdWith("x")});
         r.bytes.push_back(0);
         return r;
       }},
      {"inline bytes cut short",
       [&] {
         auto r = Valid({port, inl(56)}, {MemfdWith("x")});
         // Eight bytes cut from the end of the 56 inline bytes, so the record ends inside the
         // region it declares.
         r.bytes.resize(r.bytes.size() - 8);
         return r;
       }},
      {"inline bytes left over",
       [&] {
         auto r = Valid({inl(16)}, {});
         r.bytes.resize(r.bytes.size() + 8);
         return r;
       }},
      {"inline region above the limit", [&] { return Valid({inl(kWireMaxInline + 1)}, {}); }},
      {"inline regions above the limit together",
       [&] {
         // Each half is within the limit, but the two halves plus 8 bytes exceed kWireMaxInline in
         // total, so the limit applies to the sum of a record's inline regions.
         return Valid({inl(kWireMaxInline / 2), inl(kWireMaxInline / 2), inl(8)}, {});
       }},
      {"inline region with a descriptor of its own", [&] { return Valid({inl(8)}, {MemfdWith("x")}); }},
  };

  // All cases share this one connection. A refused record is dropped, and the connection stays
  // open, as the isValid check after the loop shows.
  auto port_to_us = MachBootstrapServer::sharedInstance().portForName("io.pelko.test.local");
  ASSERT_TRUE(port_to_us);
  // Settle the connection (accept) before counting descriptors.
  ASSERT_TRUE(PortMessage(port_to_us, {}, 1).SendBeforeTimeout(0.5));
  ASSERT_TRUE(RunUntil(*loop_, [&] { return collector_.messages.size() == 1; }));
  collector_.Release();

  const int fds_before = CountOpenFds();
  const int maps_before = CountMappings();
  for (const HostileCase& c : cases) {
    SCOPED_TRACE(c.what);
    RawRecord r = c.make();
    const uint64_t refused = receiver_->refusedMessages();
    SendRaw(port_to_us->fd(), r);
    // Our copies are closed at once, so any descriptor the receiver kept would raise CountOpenFds
    // above the baseline.
    for (int fd : r.fds) close(fd);
    ASSERT_TRUE(RunUntil(*loop_, [&] { return receiver_->refusedMessages() == refused + 1; }));
    EXPECT_TRUE(collector_.messages.empty());
    EXPECT_EQ(CountOpenFds(), fds_before);
    EXPECT_EQ(CountMappings(), maps_before);
  }
  EXPECT_TRUE(port_to_us->isValid());

  // The same path takes a well-formed record, mapping only the stated bytes of
  // a longer file; releasing it returns every descriptor and mapping.
  RawRecord good = Valid({port, ool(10)}, {MemfdWith("p"), MemfdWith("0123456789abcdef", 3 * 4096)});
  SendRaw(port_to_us->fd(), good);
  for (int fd : good.fds) close(fd);
  ASSERT_TRUE(RunUntil(*loop_, [&] { return collector_.messages.size() == 1; }));
  ASSERT_EQ(collector_.messages[0].descriptors.size(), 2u);
  const Descriptor& d = collector_.messages[0].descriptors[1];
  EXPECT_EQ(d.size, 10u);
  EXPECT_EQ(std::string(reinterpret_cast<const char*>(d.address), 10), "0123456789");
  // Exactly one new mapping, for the out-of-line region; the port component maps nothing.
  EXPECT_EQ(CountMappings(), maps_before + 1);
  collector_.Release();
  EXPECT_EQ(CountOpenFds(), fds_before);
  EXPECT_EQ(CountMappings(), maps_before);

  // Inline regions arrive as private copies: no descriptor, no mapping, the
  // bytes as sent, freed again by the release.
  std::vector<uint8_t> a(13), b(kWireMaxInline - 16);
  for (size_t i = 0; i < a.size(); ++i) a[i] = uint8_t(i + 1);
  for (size_t i = 0; i < b.size(); ++i) b[i] = uint8_t(i * 7);
  RawRecord small = Valid({WireDescriptor{kWireInline, 0, a.size(), a.data()}, port,
                           WireDescriptor{kWireInline, 0, b.size(), b.data()}},
                          {MemfdWith("p")});
  SendRaw(port_to_us->fd(), small);
  for (int fd : small.fds) close(fd);
  ASSERT_TRUE(RunUntil(*loop_, [&] { return collector_.messages.size() == 1; }));
  ASSERT_EQ(collector_.messages[0].descriptors.size(), 3u);
  const Descriptor& da = collector_.messages[0].descriptors[0];
  const Descriptor& db = collector_.messages[0].descriptors[2];
  EXPECT_EQ(da.type, MACH_MSG_OOL_DESCRIPTOR);
  ASSERT_EQ(da.size, a.size());
  EXPECT_EQ(std::memcmp(reinterpret_cast<const void*>(da.address), a.data(), a.size()), 0);
  ASSERT_EQ(db.size, b.size());
  EXPECT_EQ(std::memcmp(reinterpret_cast<const void*>(db.address), b.data(), b.size()), 0);
  EXPECT_EQ(collector_.messages[0].descriptors[1].type, MACH_MSG_PORT_DESCRIPTOR);
  EXPECT_EQ(CountMappings(), maps_before);
  collector_.Release();
  EXPECT_EQ(CountOpenFds(), fds_before);
}

TEST(MachWire, DecodeRefusesWithoutCredentialsAndClosesFds) {
  std::vector<int> fds = {MemfdWith("x")};
  int probe = fds[0];
  auto record = EncodeWire(1, std::vector<WireDescriptor>{{kWirePort, 0, 0}});
  // Without credentials DecodeWire refuses, and it still consumes the descriptor vector and closes
  // each descriptor in it. F_GETFD returning -1 shows that the probe was closed.
  EXPECT_FALSE(DecodeWire(record, fds, std::nullopt, MACH_PORT_NULL, 0));
  EXPECT_TRUE(fds.empty());
  EXPECT_EQ(fcntl(probe, F_GETFD), -1);
}

TEST(MachWire, DestroyReleasesEveryKindOfDescriptor) {
  // A hand-built message with all five kinds, as a listener may meet them.
  mach_port_t a = PortNameInsert(MemfdWith("a")), b = PortNameInsert(MemfdWith("b"));
  mach_port_t c = PortNameInsert(MemfdWith("c")), remote = PortNameInsert(MemfdWith("r"));
  auto* region =
      static_cast<uint8_t*>(mmap(nullptr, 4096, PROT_READ | PROT_WRITE, MAP_PRIVATE | MAP_ANONYMOUS, -1, 0));
  auto* ports =
      static_cast<mach_port_t*>(mmap(nullptr, 8, PROT_READ | PROT_WRITE, MAP_PRIVATE | MAP_ANONYMOUS, -1, 0));
  ports[0] = b;
  ports[1] = c;
  // 28 bytes of header and count, a 12-byte port descriptor at 28, then three 16-byte descriptors
  // at 40, 56 and 72: 88 bytes in all.
  std::vector<uint8_t> buf(28 + 12 + 16 + 16 + 16);
  mach_msg_header_t h{MACH_MSGH_BITS_COMPLEX, static_cast<uint32_t>(buf.size()), remote, 0, 0, 7};
  std::memcpy(buf.data(), &h, sizeof h);
  uint32_t count = 4;
  // The descriptor count sits right after the 24-byte header.
  std::memcpy(&buf[24], &count, 4);
  mach_msg_port_descriptor_t pd{a, 0, 0, MACH_MSG_TYPE_PORT_SEND, MACH_MSG_PORT_DESCRIPTOR};
  mach_msg_ool_descriptor_t od{reinterpret_cast<uintptr_t>(region), 0,   1, 0,
                               MACH_MSG_OOL_VOLATILE_DESCRIPTOR,    4096};
  mach_msg_ool_ports_descriptor_t opd{reinterpret_cast<uintptr_t>(ports), 0, 1, 17,
                                      MACH_MSG_OOL_PORTS_DESCRIPTOR,      2};
  mach_port_t g = PortNameInsert(MemfdWith("g"));
  mach_msg_guarded_port_descriptor_t gd{0, 0, 17, MACH_MSG_GUARDED_PORT_DESCRIPTOR, g};
  std::memcpy(&buf[28], &pd, 12);
  std::memcpy(&buf[40], &od, 16);
  std::memcpy(&buf[56], &opd, 16);
  std::memcpy(&buf[72], &gd, 16);
  mach_msg_destroy(reinterpret_cast<mach_msg_header_t*>(buf.data()));
  // Every name, the header's remote port included, no longer resolves to a descriptor after
  // mach_msg_destroy.
  for (mach_port_t n : {a, b, c, g, remote}) EXPECT_EQ(PortNameFd(n), -1) << n;
  // With a null address, vm_deallocate refuses a non-zero size and accepts a zero one.
  EXPECT_EQ(vm_deallocate(mach_task_self(), 0, 16), KERN_INVALID_VALUE);
  EXPECT_EQ(vm_deallocate(mach_task_self(), 0, 0), KERN_SUCCESS);
}

// ---- run loop ----

TEST_F(MachLocal, SendersOnSeveralThreadsAreDeliveredOnTheLoopThreadInTheirOrder) {
  constexpr int kSenders = 3, kEach = 40;
  std::vector<std::thread> senders;
  for (int s = 0; s < kSenders; ++s) {
    // Each thread looks the name up for its own connection. Order is kept within a connection
    // only, so the check below is per sender.
    senders.emplace_back([s] {
      auto port = MachBootstrapServer::sharedInstance().portForName("io.pelko.test.local");
      ASSERT_TRUE(port);
      for (int i = 0; i < kEach; ++i) {
        ASSERT_TRUE(PortMessage(port, {std::vector<uint8_t>(8, static_cast<uint8_t>(i))}, s * 1000 + i)
                        .SendBeforeTimeout(5.0));
      }
    });
  }
  ASSERT_TRUE(RunUntil(*loop_, [&] { return collector_.messages.size() == kSenders * kEach; }));
  for (auto& t : senders) t.join();
  std::vector<int> next(kSenders, 0);
  for (const Message& m : collector_.messages) {
    EXPECT_EQ(m.thread, std::this_thread::get_id());
    // Ids encode the sender in the thousands and the sequence in the rest: id 2017 is sender 2,
    // message 17.
    int s = m.id / 1000, i = m.id % 1000;
    ASSERT_LT(s, kSenders);
    EXPECT_EQ(i, next[s]++);
  }
}

// The receiver reads the connection that spoke last before asking epoll, but
// only for a few records in a row: a sender with a full queue must not keep
// another sender's record waiting behind all of it.
TEST_F(MachLocal, BusySenderDoesNotKeepAnotherWaiting) {
  auto busy = MachBootstrapServer::sharedInstance().portForName("io.pelko.test.local");
  // Two lookups give two separate connections to the same receiver.
  auto quiet = MachBootstrapServer::sharedInstance().portForName("io.pelko.test.local");
  ASSERT_TRUE(busy && quiet);
  // Quiet speaks first and busy second, so busy is the connection that delivered last when the
  // burst starts.
  ASSERT_TRUE(PortMessage(quiet, {}, 1).SendBeforeTimeout(1.0));
  ASSERT_TRUE(RunUntil(*loop_, [&] { return collector_.messages.size() == 1; }));
  ASSERT_TRUE(PortMessage(busy, {}, 1).SendBeforeTimeout(1.0));  // now the one that spoke last
  ASSERT_TRUE(RunUntil(*loop_, [&] { return collector_.messages.size() == 2; }));

  constexpr int kBusy = 100;
  for (int i = 0; i < kBusy; ++i) ASSERT_TRUE(PortMessage(busy, {}, 1000 + i).SendBeforeTimeout(1.0));
  // Quiet's record is queued behind all 100 of busy's, which are already waiting.
  ASSERT_TRUE(PortMessage(quiet, {}, 2).SendBeforeTimeout(1.0));
  ASSERT_TRUE(RunUntil(*loop_, [&] { return collector_.messages.size() == 2 + kBusy + 1; }));
  size_t at = 0;
  while (at < collector_.messages.size() && collector_.messages[at].id != 2) ++at;
  // Runs from the last connection are capped (kMaxHintRun is 16), so epoll is consulted again
  // after at most 16 of busy's records. The bound of 40 leaves slack for the order in which epoll
  // reports the two connections.
  EXPECT_LT(at, 2u + 40u) << "the quiet sender's record waited behind " << at - 2 << " others";
  int next = 1000;
  for (const Message& m : collector_.messages) {
    if (m.id >= 1000) {
      EXPECT_EQ(m.id, next++);  // each sender's own order holds
    }
  }
}

// A new sender's code check may take long (its bundles are hashed, and any
// process may connect): it runs beside the receiving thread, and a trusted
// sender, whose connection is parked while its verdict is renewed, does not
// wait behind it.
namespace slow_check {
std::mutex lock;
std::condition_variable changed;
// Only this peer counts as trusted; every other peer blocks in Verify until release, for at most
// 30 s.
const MachPeer* trusted = nullptr;  // the first peer judged
int trusted_checks = 0;
bool new_peer_waiting = false, release = false;  // guarded by lock

void Verify(MachPeer& peer) {
  std::unique_lock<std::mutex> hold(lock);
  if (!trusted) trusted = &peer;
  if (&peer == trusted) {
    ++trusted_checks;
  } else {
    new_peer_waiting = true;
    changed.notify_all();
    changed.wait_for(hold, 30s, [] { return release; });
  }
  // Unlocked before SetImage so that a blocked check holds nothing the other peer's check needs.
  // Every peer ends up with a passing image.
  hold.unlock();
  MachPeerImage good;
  good.code = "/test";
  peer.SetImage(good);
}
}  // namespace slow_check

TEST_F(MachLocal, ASlowCheckOfANewSenderHoldsUpNoTrustedOne) {
  // The destructor releases any blocked check before restoring the old verifier, even when an
  // ASSERT has left the test early.
  struct Restore {
    MachPeerVerifier was = MachPeerGetVerifier();
    ~Restore() {
      {
        std::lock_guard<std::mutex> hold(slow_check::lock);
        slow_check::release = true;
      }
      slow_check::changed.notify_all();
      MachPeerSetVerifier(was);
    }
  } restore;
  {
    std::lock_guard<std::mutex> hold(slow_check::lock);
    slow_check::trusted = nullptr;
    slow_check::trusted_checks = 0;
    slow_check::new_peer_waiting = slow_check::release = false;
  }
  MachPeerSetVerifier(&slow_check::Verify);
  auto trusted = MachBootstrapServer::sharedInstance().portForName("io.pelko.test.local");
  ASSERT_TRUE(trusted);
  ASSERT_TRUE(PortMessage(trusted, {}, 1).SendBeforeTimeout(1.0));
  ASSERT_TRUE(RunUntil(*loop_, [&] { return collector_.messages.size() == 1; }));

  auto newcomer = MachBootstrapServer::sharedInstance().portForName("io.pelko.test.local");
  ASSERT_TRUE(newcomer);
  ASSERT_TRUE(PortMessage(newcomer, {}, 100).SendBeforeTimeout(1.0));
  auto checks = [] {
    std::lock_guard<std::mutex> hold(slow_check::lock);
    return slow_check::trusted_checks;
  };
  // Runs the loop until the newcomer's accept and hello have started its check, which then blocks
  // in Verify.
  ASSERT_TRUE(RunUntil(*loop_, [] {
    std::lock_guard<std::mutex> hold(slow_check::lock);
    return slow_check::new_peer_waiting;
  }));
  // Past the trusted verdict's lifetime: its next record waits for a renewal.
  std::this_thread::sleep_for(250ms);
  const int before = checks();
  ASSERT_TRUE(PortMessage(trusted, {}, 2).SendBeforeTimeout(1.0));
  ASSERT_TRUE(RunUntil(
      *loop_, [&] { return collector_.messages.size() == 2; }, 5s))
      << "the trusted sender waited for the new sender's check";
  // Message 2 from the trusted sender overtakes message 100, which stays held until the newcomer's
  // check is released.
  EXPECT_EQ(collector_.messages[1].id, 2);
  EXPECT_GT(checks(), before) << "the trusted verdict was not renewed";
  {
    std::lock_guard<std::mutex> hold(slow_check::lock);
    slow_check::release = true;
  }
  slow_check::changed.notify_all();
  ASSERT_TRUE(RunUntil(*loop_, [&] { return collector_.messages.size() == 3; }));
  EXPECT_EQ(collector_.messages[2].id, 100);
}

// A trusted sender's expired verdict is renewed once, however the receiver
// comes to its connection next: as the connection that spoke last, or through
// epoll after a run of records read in a row. Judged twice, a sender whose new
// code fails would be refused twice (two refused records, two log lines).
namespace renewal_once {
std::mutex lock;
std::condition_variable changed;
int renewals = 0;
bool release = false;  // guarded by lock

// The first judgement of a peer, which has no image yet, passes at once. Each later judgement
// counts as a renewal, blocks until release, then sets a failing image whose error becomes the
// refusal.
void Verify(MachPeer& peer) {
  if (!peer.image()) {
    MachPeerImage good;
    good.code = "/test";
    peer.SetImage(good);
    return;
  }
  std::unique_lock<std::mutex> hold(lock);
  ++renewals;
  changed.notify_all();
  changed.wait_for(hold, 30s, [] { return release; });
  MachPeerImage bad;
  bad.status = -1;
  bad.error = "renewed";
  peer.SetImage(bad);
}
}  // namespace renewal_once

TEST_F(MachLocal, AnExpiredVerdictIsRenewedOnce) {
  struct Restore {
    MachPeerVerifier was = MachPeerGetVerifier();
    ~Restore() {
      {
        std::lock_guard<std::mutex> hold(renewal_once::lock);
        renewal_once::release = true;
      }
      renewal_once::changed.notify_all();
      MachPeerSetVerifier(was);
    }
  } restore;
  {
    std::lock_guard<std::mutex> hold(renewal_once::lock);
    renewal_once::renewals = 0;
    renewal_once::release = false;
  }
  // Served by hand, one event at a time.
  loop_->RemovePort(receiver_);
  // Calls ServiceOnce until the collector holds count messages, sleeping 1 ms whenever nothing was
  // ready, for at most 10 s.
  auto serve_until = [&](size_t count) {
    const auto end = Clock::now() + 10s;
    while (collector_.messages.size() < count && Clock::now() < end) {
      if (!receiver_->ServiceOnce()) std::this_thread::sleep_for(1ms);
    }
    return collector_.messages.size() == count;
  };
  MachPeerSetVerifier(&renewal_once::Verify);
  auto sender = MachBootstrapServer::sharedInstance().portForName("io.pelko.test.local");
  ASSERT_TRUE(sender);
  ASSERT_TRUE(PortMessage(sender, {}, 1).SendBeforeTimeout(1.0));
  ASSERT_TRUE(serve_until(1));

  // A run of records read in a row from the connection that spoke last, with
  // no verifier so that no renewal breaks the run; one record stays.
  constexpr int kRun = 16;
  MachPeerSetVerifier(nullptr);
  for (int i = 0; i <= kRun; ++i) ASSERT_TRUE(PortMessage(sender, {}, 10 + i).SendBeforeTimeout(1.0));
  for (int i = 0; i < kRun; ++i) {
    ASSERT_TRUE(receiver_->ServiceOnce());
    ASSERT_EQ(collector_.messages.size(), 2u + i);
  }
  std::this_thread::sleep_for(150ms);  // past the verdict's lifetime
  MachPeerSetVerifier(&renewal_once::Verify);

  // Epoll names the connection; its record waits for the renewal.
  EXPECT_TRUE(receiver_->ServiceOnce());
  // ServiceOnce reported work, yet nothing was delivered: the record is parked while its peer is
  // judged again. The count stays at 2 + 15 = 17.
  EXPECT_EQ(collector_.messages.size(), 1u + kRun);
  {
    std::unique_lock<std::mutex> hold(renewal_once::lock);
    ASSERT_TRUE(renewal_once::changed.wait_for(hold, 10s, [] { return renewal_once::renewals == 1; }));
  }
  // The parked connection is skipped, so nothing is ready and no second renewal starts.
  EXPECT_FALSE(receiver_->ServiceOnce()) << "the parked connection was reached again";
  {
    std::lock_guard<std::mutex> hold(renewal_once::lock);
    EXPECT_EQ(renewal_once::renewals, 1);
    renewal_once::release = true;
  }
  renewal_once::changed.notify_all();
  ASSERT_TRUE(serve_until(2u + kRun));
  const audit_token_t first = collector_.messages[0].trailer.msgh_audit;
  const audit_token_t last = collector_.messages.back().trailer.msgh_audit;
  EXPECT_EQ(collector_.messages.back().id, 10 + kRun);
  // The last record was read after the renewal failed, so it names a new peer record whose refusal
  // is the failing image's error.
  EXPECT_NE(audit_token_to_pidversion(last), audit_token_to_pidversion(first));
  auto refused =
      MachPeerLookup(audit_token_to_pid(last), static_cast<uint32_t>(audit_token_to_pidversion(last)));
  ASSERT_TRUE(refused);
  EXPECT_EQ(refused->refusal(), "renewed");
}

TEST(MachRunLoop, PerformWakesTheLoopOnItsOwnThread) {
  std::shared_ptr<RunLoop> loop;
  std::atomic<bool> cancelled{false};
  std::thread::id ran_on;
  std::atomic<int> runs{0};
  std::promise<void> started;
  std::thread worker([&] {
    loop = RunLoop::Current();
    started.set_value();
    while (!cancelled) {
      // Waits without end; only a wake-up with queued work, or a port event, ends a RunOnce.
      loop->RunOnce(Clock::time_point::max());
      ++runs;
    }
  });
  started.get_future().wait();
  loop->PerformOnThread([&] {
    ran_on = std::this_thread::get_id();
    cancelled = true;
  });
  const std::thread::id worker_id = worker.get_id();
  worker.join();
  EXPECT_EQ(ran_on, worker_id);
  // The perform is the single source handled: RunOnce runs it, returns kHandledSource, and the
  // loop sees cancelled and stops.
  EXPECT_EQ(runs, 1);
}

// Counts and frees what arrives, from the loop's thread.
class Counter : public MachPortDelegate {
 public:
  // Destroys each message as a delegate must, freeing every right and region it carries, then
  // counts it. The count is atomic because the test thread reads it.
  void handleMachMessage(void* header) override {
    mach_msg_destroy(static_cast<mach_msg_header_t*>(header));
    ++count;
  }
  std::atomic<int> count{0};
};

// Polls every 10 ms, for at most 500 tries (about 5 s).
bool WaitFor(const std::atomic<int>& value, int want) {
  for (int i = 0; i < 500 && value.load() < want; ++i) std::this_thread::sleep_for(10ms);
  return value.load() >= want;
}

using MachRunLoopPorts = TempRuntime;

// A loop with one port waits in that port's own set; ports added and removed
// by another thread while it waits are served, and performs still wake it.
TEST_F(MachRunLoopPorts, PortsComeAndGoWhileTheLoopWaits) {
  auto a = MachBootstrapServer::sharedInstance().servicePortWithName("io.pelko.test.a");
  auto b = MachBootstrapServer::sharedInstance().servicePortWithName("io.pelko.test.b");
  ASSERT_TRUE(a && b);
  Counter got_a, got_b;
  a->setDelegate(&got_a);
  b->setDelegate(&got_b);
  std::shared_ptr<RunLoop> loop;
  std::atomic<bool> cancelled{false};
  std::promise<void> started;
  std::thread worker([&] {
    loop = RunLoop::Current();
    // Added on the loop's own thread before the first RunOnce, so the loop starts out waiting
    // directly in a's set.
    loop->AddPort(a);
    started.set_value();
    while (!cancelled) loop->RunOnce(Clock::time_point::max());
    // Called on the loop's thread, so RemovePort chooses the wait at once and a gives the wake-up
    // descriptor back. Removing b, already gone, returns early.
    loop->RemovePort(a);
    loop->RemovePort(b);
  });
  started.get_future().wait();
  auto to_a = MachBootstrapServer::sharedInstance().portForName("io.pelko.test.a");
  auto to_b = MachBootstrapServer::sharedInstance().portForName("io.pelko.test.b");
  ASSERT_TRUE(to_a && to_b);
  auto send = [](const std::shared_ptr<MachSendPort>& to) {
    return PortMessage(to, {std::vector<uint8_t>(56, 1)}, 1).SendBeforeTimeout(1.0);
  };

  EXPECT_TRUE(send(to_a) && WaitFor(got_a.count, 1)) << "one port";
  // Lets the loop get back into its wait, so that the AddPort below finds it sleeping in a's set.
  std::this_thread::sleep_for(20ms);  // the loop is waiting again
  // From another thread AddPort nudges the wake-up descriptor that a's set holds. The loop then
  // moves a back into its own epoll set and waits on both ports.
  loop->AddPort(b);
  EXPECT_TRUE(send(to_b) && WaitFor(got_b.count, 1)) << "a port added while the loop waited";
  EXPECT_TRUE(send(to_a) && WaitFor(got_a.count, 2)) << "the first port beside it";
  std::this_thread::sleep_for(20ms);
  // The nudge makes the loop drop b and wait in a's own set again.
  loop->RemovePort(b);
  EXPECT_TRUE(send(to_a) && WaitFor(got_a.count, 3)) << "one port again";
  // The send still succeeds because b is still registered; only no loop reads it any more.
  EXPECT_TRUE(send(to_b));
  std::atomic<int> performed{0};
  std::this_thread::sleep_for(20ms);
  // The loop waits in a's set now, which holds the loop's wake-up descriptor, so the perform still
  // wakes it.
  loop->PerformOnThread([&] { ++performed; });
  EXPECT_TRUE(WaitFor(performed, 1)) << "a perform while the loop waits in the port's set";
  EXPECT_EQ(got_b.count.load(), 1) << "a removed port is not served";

  loop->PerformOnThread([&] { cancelled = true; });
  worker.join();
}

TEST(MachRunLoop, RunOnceReturnsAtItsDeadline) {
  auto loop = RunLoop::Current();
  auto deadline = Clock::now() + 30ms;
  // The remaining time is rounded up to whole milliseconds and the loop waits again if woken
  // early, so it never returns before the deadline.
  EXPECT_EQ(loop->RunOnce(deadline), RunLoop::RunResult::kTimedOut);
  EXPECT_GE(Clock::now(), deadline);
  // A deadline in the past gives a zero timeout, so epoll_wait returns at once and RunOnce reports
  // kTimedOut.
  EXPECT_EQ(loop->RunOnce(Clock::now() - 1s), RunLoop::RunResult::kTimedOut);
}

}  // namespace
