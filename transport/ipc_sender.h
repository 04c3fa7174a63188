#pragma once
// The sending end of the frame transport: one object per plug-in instance.
// Everything that talks to Studio runs on one serial queue per sender, so a
// slow or absent Studio never holds a host's render, playback or audio thread
// for longer than a queue hand-off.
#include <atomic>
#include <chrono>
#include <cstdint>
#include <memory>
#include <string>
#include <vector>

#include "platform/cvpool/cvpool.h"
#include "platform/dispatch/dispatch.h"
#include "platform/mach/ports.h"
#include "platform/notify/notify.h"
#include "platform/surface/surface.h"
#include "transport/protocol.h"

namespace pelko {

// Counters behind every drop and the one-second statistics line. Changed by
// atomic add or maximum from any thread; taken (read and zeroed) once a second.
struct SenderStats {
  static constexpr int kDrops = 10;
  std::atomic<uint32_t> host{0};
  std::atomic<uint32_t> posted{0};
  std::atomic<uint32_t> sent{0};
  std::atomic<uint32_t> failed{0};
  std::atomic<uint32_t> gaps{0};
  std::atomic<uint32_t> pauses{0};
  std::atomic<uint32_t> drops[kDrops]{};
  std::atomic<int64_t> maxGapUs{0};
  std::atomic<int64_t> sendSumUs{0};
  std::atomic<int64_t> sendMaxUs{0};
  std::atomic<int64_t> handoffMaxUs{0};
  std::atomic<uint32_t> audioWrites{0};
  std::atomic<uint32_t> full{0};
  std::atomic<uint32_t> doorbells{0};
  std::atomic<uint32_t> unreadMaxFrames{0};
};

class IpcSender {
 public:
  // Why a picture was not sent.
  enum class Drop : uint32_t {
    Busy = 0,
    NoBuffer = 1,
    NoTexture = 2,
    Copy = 3,
    Scrub = 4,
    NotOwner = 5,
    Inactive = 6,
    DeeperNode = 7,
    NoStudio = 8,
    NoPixels = 9,
  };

  struct SendResult {
    bool ok = false;
    bool threw = false;
  };

  using Port = std::shared_ptr<platform::MachSendPort>;

  IpcSender();
  virtual ~IpcSender();
  IpcSender(const IpcSender&) = delete;
  IpcSender& operator=(const IpcSender&) = delete;

  // ---- session ----
  void SetSourceId(const std::string& sourceId);  // before Connect
  // Finds the receiver (the first attempt runs before this returns) and, with
  // wantAudio, maps the AudioRing. True, except with wantAudio: whether the
  // ring is mapped. Not from the send queue.
  bool Connect(const std::string& service, bool wantAudio);
  void Activate();
  void Deactivate();
  void SetControl(uint32_t control);
  void Disconnect();  // not from the send queue

  // ---- media (any thread) ----
  // Takes over the caller's reference to `buffer` in every case.
  void PostVideo(platform::CVPixelBufferRef buffer, int width, int height, int rateNum, int rateDen,
                 int64_t timeUs, uint32_t flags);
  void NoteDrop(Drop reason);
  void NoteHost(int64_t hostUs, uint32_t flags, int rateNum, int rateDen);
  void PostAudio(const float* interleaved, int frames);

  // ---- send queue only ----
  void SendControl();
  void TryDiscover();
  Port AcquireRemote();
  void InvalidateRemote(const Port& port);
  void ForceInvalidateRemote();
  SendResult SendPortMessage(const Port& port, std::vector<platform::PortComponent> components,
                             MessageKind kind, double timeoutSeconds, const char* label);
  void SendVideo(platform::IOSurfaceRef surface, int width, int height, int rateNum, int rateDen,
                 int64_t timeUs, uint32_t flags);
  void SendDoorbell();
  void FlushStats();
  void LogSession();

  // ---- inspection ----
  const platform::QueueRef& SendQueue() const { return sendQueue_; }
  const SenderStats& Stats() const { return stats_; }
  bool IsActive() const { return active_.load() != 0; }
  bool IsConnected() const { return connected_.load() != 0; }
  bool RingMapped() const { return ring_.load() != nullptr; }
  const std::string& Service() const { return service_; }

  // The shared-memory name of the ring (default kAudioRingName); set before
  // Connect, for side-by-side installs and tests.
  void SetAudioRingName(const std::string& name) { ringName_ = name; }
  // Period of the statistics timer (default one second); set before Connect.
  void SetStatsPeriod(std::chrono::nanoseconds period) { statsPeriod_ = period; }

 protected:
  // The one place a message leaves the process; raises PortException.
  virtual bool Deliver(platform::PortMessage& message, double timeoutSeconds);

 private:
  void OpenRing();
  void CloseRing();
  static void TakeBackEndedSenders(void* mapping, uint64_t self);
  void CountDrop(Drop reason);
  void CancelSources();

  platform::QueueRef sendQueue_;
  platform::DataOrSourceRef doorbellSource_;
  std::atomic<platform::DataOrSource*> doorbell_{nullptr};  // view for PostAudio
  platform::TimerRef controlTimer_;
  platform::TimerRef statsTimer_;
  platform::OperationQueueRef noticeQueue_;
  platform::ObserverToken announceObserver_;

  std::atomic<uint8_t> busy_{0};
  std::atomic<uint8_t> active_{0};
  bool logWasOn_ = false;
  SenderStats stats_;
  std::atomic<int64_t> newestHostUs_{0};

  uint32_t control_ = 0;
  Port remote_;
  int ringFd_ = -1;
  std::atomic<uint8_t*> ring_{nullptr};
  std::string ringName_ = kAudioRingName;
  std::string service_;
  std::string sourceId_;
  std::atomic<uint8_t> connected_{0};
  uint64_t lastDiscoverMs_ = 0;
  std::chrono::nanoseconds statsPeriod_ = std::chrono::seconds(1);
};

}  // namespace pelko
