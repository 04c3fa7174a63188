/*
 * Implements the test receiver. Start registers the service port and watches announce requests on
 * a serial queue. It then runs a run-loop thread whose port calls handleMachMessage for each
 * arriving message. Messages, request counts and held surfaces live under lock_, and every change
 * notifies changed_ so the Wait functions wake up. Stop undoes Start in reverse, and the
 * destructor calls Stop before ReleaseHeld. PrivateRuntime gives a test its own temporary
 * directory through XDG_RUNTIME_DIR.
 */
#include "transport/tests/receiver_fixture.h"

#include <stdlib.h>

#include <cstring>
#include <filesystem>

#include "platform/mach/mach_msg.h"

namespace sendertest {

using namespace platform;

ReceiverFixture::ReceiverFixture() : ReceiverFixture(Options{}) {}

ReceiverFixture::ReceiverFixture(Options options) : options_(std::move(options)) {}

ReceiverFixture::~ReceiverFixture() {
  // Stopping first means the receiving thread can no longer push into held_ after ReleaseHeld has
  // emptied it.
  Stop();
  ReleaseHeld();
}

bool ReceiverFixture::Start() {
  port_ = MachBootstrapServer::sharedInstance().servicePortWithName(options_.service);
  // If the name cannot be registered, nothing else has been started, so Stop has nothing to undo.
  if (!port_) return false;
  port_->setDelegate(this);
  noticeQueue_ = CreateSerialQueue("receiver-fixture.notice");
  // The serial noticeQueue_ delivers notifications in order, so a marker posted after some
  // requests is counted after them.
  requestObserver_ = DistributedNotificationCenter::Default().AddObserver(
      pelko::kServerAnnounceRequest, noticeQueue_, [this](const Notification& n) {
        if (n.user_info.is_object()) {  // a test's own marker, not a sender
          {
            std::lock_guard<std::mutex> hold(lock_);
            ++markers_;
          }
          changed_.notify_all();
          return;
        }
        // The hook is copied under lock_ and called after it is released. lock_ is not recursive,
        // so a hook that calls Count or Requests would otherwise deadlock.
        std::function<void()> hook;
        {
          std::lock_guard<std::mutex> hold(lock_);
          ++requests_;
          hook = onRequest_;
        }
        changed_.notify_all();
        // Each sender request is answered with a fresh announcement, as Studio does.
        if (options_.announce) {
          DistributedNotificationCenter::Default().PostNotification(pelko::kServerAnnounce,
                                                                    {{"service", options_.service}});
        }
        if (hook) hook();
      });

  // m, cv and ready live on Start's stack and the thread captures them by reference. Start waits
  // for ready, so loop_ is set and holds the port before Start returns or Stop can use loop_.
  std::mutex m;
  std::condition_variable cv;
  bool ready = false;
  thread_ = std::thread([&] {
    loop_ = RunLoop::Current();
    loop_->AddPort(port_);
    {
      std::lock_guard<std::mutex> hold(m);
      ready = true;
      cv.notify_all();  // under the lock: Start's stack frame owns cv
    }
    Run();
  });
  {
    std::unique_lock<std::mutex> hold(m);
    cv.wait(hold, [&] { return ready; });
  }
  // The announcement goes out only once the loop is serving the port.
  if (options_.announce) {
    DistributedNotificationCenter::Default().PostNotification(pelko::kServerAnnounce,
                                                              {{"service", options_.service}});
  }
  return true;
}

// stop_ is only set from the loop thread by Stop's PerformOnThread, which also wakes RunOnce from
// its unbounded wait.
void ReceiverFixture::Run() {
  while (!stop_) loop_->RunOnce(std::chrono::steady_clock::time_point::max());
}

// The observer goes first so no more announcements are answered. The thread is joined before the
// port is removed from its loop. A second call finds no joinable thread and a null port and does
// nothing.
void ReceiverFixture::Stop() {
  if (requestObserver_) {
    DistributedNotificationCenter::Default().RemoveObserver(requestObserver_);
    requestObserver_ = {};
  }
  if (thread_.joinable()) {
    loop_->PerformOnThread([this] { stop_ = true; });
    thread_.join();
    loop_->RemovePort(port_);
  }
  if (port_) {
    // The delegate is cleared before the port is invalidated, so the fixture is not called into
    // after this point.
    port_->setDelegate(nullptr);
    port_->invalidate();
    port_.reset();
  }
}

void ReceiverFixture::handleMachMessage(void* header) {
  auto* bytes = static_cast<uint8_t*>(header);
  mach_msg_header_t h;
  std::memcpy(&h, bytes, sizeof h);
  Received r;
  r.id = h.msgh_id;

  // For a complex message, the descriptor count follows the header, and the descriptors start at
  // kMachDescriptorsOffset.
  if (h.msgh_bits & MACH_MSGH_BITS_COMPLEX) {
    uint32_t count = 0;
    std::memcpy(&count, bytes + sizeof h, sizeof count);
    size_t offset = kMachDescriptorsOffset;
    for (uint32_t i = 0; i < count; ++i) {
      mach_msg_type_descriptor_t type;
      std::memcpy(&type, bytes + offset, sizeof type);
      if (type.type == MACH_MSG_PORT_DESCRIPTOR) {
        mach_msg_port_descriptor_t d;
        std::memcpy(&d, bytes + offset, sizeof d);
        offset += sizeof d;
        // The looked-up surface comes with a reference. It is either released at once, or kept in
        // held_ with its use count raised; ReleaseHeld undoes both.
        if (IOSurfaceRef surface = IOSurfaceLookupFromMachPort(d.name)) {
          r.hadSurface = true;
          r.surfaceWidth = static_cast<uint32_t>(IOSurfaceGetWidth(surface));
          r.surfaceHeight = static_cast<uint32_t>(IOSurfaceGetHeight(surface));
          r.surfaceFormat = IOSurfaceGetPixelFormat(surface);
          r.surfaceId = IOSurfaceGetID(surface);
          if (options_.holdSurfaces) {
            IOSurfaceIncrementUseCount(surface);
            std::lock_guard<std::mutex> hold(lock_);
            held_.push_back(surface);
          } else {
            IOSurfaceRelease(surface);
          }
        }
        // The port right is given back whether or not the lookup found a surface.
        mach_port_deallocate(d.name);
      } else if (type.type == MACH_MSG_OOL_DESCRIPTOR) {
        mach_msg_ool_descriptor_t d;
        std::memcpy(&d, bytes + offset, sizeof d);
        offset += sizeof d;
        if (d.address && d.size) {
          const auto* data = reinterpret_cast<const uint8_t*>(static_cast<uintptr_t>(d.address));
          // Only the first out-of-line region is kept as data, but every region is deallocated.
          if (r.data.empty()) r.data.assign(data, data + d.size);
          vm_deallocate(mach_task_self(), d.address, d.size);
        }
      } else {
        offset += 16;  // kinds the sender never sends
      }
    }
  }
  mach_msg_audit_trailer_t trailer;
  // The audit trailer starts at the rounded message size, and its token gives the sending pid.
  std::memcpy(&trailer, bytes + MachRoundMsg(h.msgh_size), sizeof trailer);
  r.pid = audit_token_to_pid(trailer.msgh_audit);

  std::function<void(const Received&)> hook;
  {
    std::lock_guard<std::mutex> hold(lock_);
    messages_.push_back(r);
    hook = onMessage_;
  }
  changed_.notify_all();
  // The hook runs on the receiving thread, after waiters have been notified and outside lock_.
  if (hook) hook(r);
}

std::vector<Received> ReceiverFixture::Messages() const {
  std::lock_guard<std::mutex> hold(lock_);
  return messages_;
}

size_t ReceiverFixture::Count(pelko::MessageKind kind) const {
  std::lock_guard<std::mutex> hold(lock_);
  size_t n = 0;
  for (const Received& r : messages_) n += r.id == static_cast<int32_t>(kind);
  return n;
}

int ReceiverFixture::Requests() const {
  std::lock_guard<std::mutex> hold(lock_);
  return requests_;
}

int ReceiverFixture::Markers() const {
  std::lock_guard<std::mutex> hold(lock_);
  return markers_;
}

bool ReceiverFixture::WaitForMarkers(int count, std::chrono::milliseconds timeout) const {
  std::unique_lock<std::mutex> hold(lock_);
  return changed_.wait_for(hold, timeout, [&] { return markers_ >= count; });
}

bool ReceiverFixture::WaitFor(const std::function<bool(const std::vector<Received>&)>& pred,
                              std::chrono::milliseconds timeout) const {
  std::unique_lock<std::mutex> hold(lock_);
  // pred runs with lock_ held, so it must not call the fixture's locking accessors.
  return changed_.wait_for(hold, timeout, [&] { return pred(messages_); });
}

bool ReceiverFixture::WaitForCount(pelko::MessageKind kind, size_t count,
                                   std::chrono::milliseconds timeout) const {
  return WaitFor(
      [&](const std::vector<Received>& all) {
        size_t n = 0;
        for (const Received& r : all) n += r.id == static_cast<int32_t>(kind);
        return n >= count;
      },
      timeout);
}

bool ReceiverFixture::WaitForRequests(int count, std::chrono::milliseconds timeout) const {
  std::unique_lock<std::mutex> hold(lock_);
  return changed_.wait_for(hold, timeout, [&] { return requests_ >= count; });
}

// The surfaces are swapped out under the lock and released outside it. Each one gets exactly one
// decrement and one release, matching handleMachMessage. A second call finds an empty deque.
void ReceiverFixture::ReleaseHeld() {
  std::deque<IOSurfaceRef> held;
  {
    std::lock_guard<std::mutex> hold(lock_);
    held.swap(held_);
  }
  for (IOSurfaceRef surface : held) {
    IOSurfaceDecrementUseCount(surface);
    IOSurfaceRelease(surface);
  }
}

size_t ReceiverFixture::HeldCount() const {
  std::lock_guard<std::mutex> hold(lock_);
  return held_.size();
}

void ReceiverFixture::SetOnMessage(std::function<void(const Received&)> fn) {
  // The setters lock so the receiving thread always copies a whole function.
  std::lock_guard<std::mutex> hold(lock_);
  onMessage_ = std::move(fn);
}

void ReceiverFixture::SetOnRequest(std::function<void()> fn) {
  std::lock_guard<std::mutex> hold(lock_);
  onRequest_ = std::move(fn);
}

PrivateRuntime::PrivateRuntime() {
  // mkdtemp fills in the XXXXXX in place, so the pattern has to be a writable array.
  char pattern[] = "/tmp/pelko-sender-XXXXXX";
  path_ = mkdtemp(pattern);
  setenv("XDG_RUNTIME_DIR", path_.c_str(), 1);
}

PrivateRuntime::~PrivateRuntime() {
  std::error_code ec;
  // The error_code overload keeps a failed removal from throwing in the destructor.
  std::filesystem::remove_all(path_, ec);
  unsetenv("XDG_RUNTIME_DIR");
}

}  // namespace sendertest
