#pragma once
// A small receiver for the sender's tests: registers the service name on the
// platform ports, announces itself and answers announce requests like Studio,
// and records every message it gets (optionally keeping the pictures' surfaces
// in use, as Studio does while a picture waits or is shown).
#include <sys/types.h>

#include <chrono>
#include <condition_variable>
#include <cstdint>
#include <deque>
#include <functional>
#include <memory>
#include <mutex>
#include <string>
#include <thread>
#include <vector>

#include "platform/mach/ports.h"
#include "platform/mach/run_loop.h"
#include "platform/notify/notify.h"
#include "platform/surface/surface.h"
#include "transport/protocol.h"

namespace sendertest {

struct Received {
  int32_t id = 0;
  std::vector<uint8_t> data;
  pid_t pid = 0;
  bool hadSurface = false;
  uint32_t surfaceWidth = 0;
  uint32_t surfaceHeight = 0;
  uint32_t surfaceFormat = 0;
  platform::IOSurfaceID surfaceId = 0;
};

class ReceiverFixture : public platform::MachPortDelegate {
 public:
  struct Options {
    std::string service = pelko::kServiceName;
    bool announce = true;       // post ServerAnnounce at start and on every request
    bool holdSurfaces = false;  // keep received surfaces with their use count raised
  };

  ReceiverFixture();
  explicit ReceiverFixture(Options options);
  ~ReceiverFixture() override;

  // Registers the name and starts the receiving thread; false when the name
  // could not be registered.
  bool Start();
  // Gives the name up (senders see a dead port) and stops receiving.
  void Stop();

  std::vector<Received> Messages() const;
  size_t Count(pelko::MessageKind kind) const;
  int Requests() const;
  // Test markers: ServerAnnounceRequest posts that carry a user info object.
  // A marker posted after some requests arrives after them.
  int Markers() const;
  bool WaitForMarkers(int count, std::chrono::milliseconds timeout = std::chrono::seconds(10)) const;
  // Waits (generously) until `pred` holds over the recorded messages.
  bool WaitFor(const std::function<bool(const std::vector<Received>&)>& pred,
               std::chrono::milliseconds timeout = std::chrono::seconds(10)) const;
  bool WaitForCount(pelko::MessageKind kind, size_t count,
                    std::chrono::milliseconds timeout = std::chrono::seconds(10)) const;
  // Waits until `count` announce requests have been seen.
  bool WaitForRequests(int count, std::chrono::milliseconds timeout = std::chrono::seconds(10)) const;

  // Lowers the use count of every held surface and releases it.
  void ReleaseHeld();
  size_t HeldCount() const;

  // Called for every message after it is recorded (on the receiving thread).
  void SetOnMessage(std::function<void(const Received&)> fn);
  void SetOnRequest(std::function<void()> fn);

  void handleMachMessage(void* header) override;

 private:
  void Run();

  Options options_;
  std::shared_ptr<platform::MachReceivePort> port_;
  std::shared_ptr<platform::RunLoop> loop_;
  std::thread thread_;
  bool stop_ = false;  // run-loop thread only
  platform::QueueRef noticeQueue_;
  platform::ObserverToken requestObserver_;

  mutable std::mutex lock_;
  mutable std::condition_variable changed_;
  std::vector<Received> messages_;
  std::deque<platform::IOSurfaceRef> held_;
  int requests_ = 0;
  int markers_ = 0;
  std::function<void(const Received&)> onMessage_;
  std::function<void()> onRequest_;
};

// A private runtime folder (bootstrap names, notifications) for one test.
class PrivateRuntime {
 public:
  PrivateRuntime();
  ~PrivateRuntime();
  const std::string& path() const { return path_; }

 private:
  std::string path_;
};

}  // namespace sendertest
