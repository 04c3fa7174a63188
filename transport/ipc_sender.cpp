// IpcSender as a session: discovery of the receiver, the AudioRing, the
// control word, activation and the one send primitive.
#include "transport/ipc_sender.h"

#include <fcntl.h>
#include <sys/mman.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <cstring>

#include "platform/clock/clock.h"
#include "platform/shm/shm.h"
#include "platform/surface/holder.h"
#include "transport/audio_ring.h"
#include "transport/log.h"

namespace pelko {

using namespace platform;
using namespace std::chrono_literals;

namespace {

// Discovery runs at most once per second, unless invalidation has reset lastDiscoverMs_ to 0.
constexpr uint64_t kDiscoverThrottleMs = 1000;
constexpr auto kTimerLeeway = 100ms;

// Copies the payload's raw bytes, sizeof payload of them, into one message component.
template <typename Payload>
std::vector<uint8_t> Bytes(const Payload& payload) {
  const auto* p = reinterpret_cast<const uint8_t*>(&payload);
  return std::vector<uint8_t>(p, p + sizeof payload);
}

}  // namespace

// remote_, lastDiscoverMs_, control_ and the timers are changed on this serial queue, which keeps
// sends in order.
IpcSender::IpcSender() : sendQueue_(CreateSerialQueue("io.pelko.transmit.send", QoS::kUserInteractive)) {}

IpcSender::~IpcSender() {
  Disconnect();
  // A timer made by SetControl on a sender that never connected, and any
  // picture still queued, end here.
  sendQueue_->Sync([this] {
    CancelSources();
    remote_.reset();
  });
}

void IpcSender::SetSourceId(const std::string& sourceId) {
  sourceId_ = sourceId;
}

bool IpcSender::Connect(const std::string& service, bool wantAudio) {
  // Connect waits on the send queue with Sync, so calling it from that queue would deadlock.
  if (sendQueue_->IsCurrent()) return false;  // would wait on itself
  // A second Connect opens nothing new; it only reports whether a wanted ring is open.
  if (connected_.load()) return !wantAudio || ring_.load() != nullptr;

  service_ = service.empty() ? kServiceName : service;
  // The ring is opened first, because the doorbell source below is made only when a ring exists.
  if (wantAudio) OpenRing();

  // The notice queue targets the send queue, so the announce handler runs in order with the sends.
  noticeQueue_ = std::make_shared<OperationQueue>(sendQueue_, "io.pelko.transmit.notice");
  announceObserver_ = DistributedNotificationCenter::Default().AddObserver(
      kServerAnnounce, noticeQueue_, [this](const Notification&) {
        LogWrite(LogLevel::INFO, "IpcSender: ServerAnnounce received — invalidating port + re-discovering");
        ForceInvalidateRemote();
        TryDiscover();
      });

  if (ring_.load()) {
    doorbellSource_ = DataOrSource::Create(sendQueue_, [this](uint64_t) { SendDoorbell(); });
    // Published with release after the source is made; CancelSources clears it before cancelling
    // the source.
    doorbell_.store(doorbellSource_.get(), std::memory_order_release);
    doorbellSource_->Resume();
  }
  statsTimer_ = StartTimer(sendQueue_, statsPeriod_, statsPeriod_, kTimerLeeway, [this] { FlushStats(); });

  // The first discovery runs on the send queue and Connect waits for it; connected_ is set only
  // after it.
  sendQueue_->Sync([this] {
    TryDiscover();
    connected_.store(1);
    LogWrite(LogLevel::INFO, "IpcSender::Connect ok (service=%s, ring=%d, remoteResolved=%d)",
             service_.c_str(), ring_.load() ? 1 : 0, remote_ ? 1 : 0);
  });
  return !wantAudio || ring_.load() != nullptr;
}

void IpcSender::Activate() {
  active_.exchange(1);
}

void IpcSender::Deactivate() {
  // The flag drops at once; the Deactivate message goes out later, and only when connected with a
  // known port, with no retry.
  active_.exchange(0);
  sendQueue_->Async([this] {
    if (!connected_.load() || !remote_) return;
    DeactivatePayload payload{};
    WriteSourceId(payload.sourceId, sourceId_);
    Port port = remote_;
    SendPortMessage(port, {Bytes(payload)}, MessageKind::Deactivate, MessageTimeout(MessageKind::Deactivate),
                    MessageLabel(MessageKind::Deactivate));
  });
}

void IpcSender::SetControl(uint32_t control) {
  sendQueue_->Async([this, control] {
    // The latest value is kept and resent every second, so a receiver found later still gets it;
    // the timer is made once, even before Connect.
    control_ = control;
    SendControl();
    if (!controlTimer_) {
      controlTimer_ = StartTimer(sendQueue_, 1s, 1s, kTimerLeeway, [this] { SendControl(); });
    }
  });
}

void IpcSender::SendControl() {
  if (!connected_.load() || !remote_) return;
  ControlPayload payload{};
  WriteSourceId(payload.sourceId, sourceId_);
  payload.control = control_;
  // A copy of the port is sent on, so InvalidateRemote drops it only if it is still the current
  // one.
  Port port = remote_;
  SendResult result =
      SendPortMessage(port, {Bytes(payload)}, MessageKind::Control, MessageTimeout(MessageKind::Control),
                      MessageLabel(MessageKind::Control));
  if (!result.ok) InvalidateRemote(port);
}

void IpcSender::TryDiscover() {
  const uint64_t now = UptimeMs();
  // Example: last discovery at 5000 ms and now 5600 ms skips; a value of 0, meaning never run or
  // invalidated, always runs.
  if (lastDiscoverMs_ != 0 && now - lastDiscoverMs_ < kDiscoverThrottleMs) return;
  lastDiscoverMs_ = now;

  Port port = MachBootstrapServer::sharedInstance().portForName(service_);
  if (!port) {
    // With no receiver registered, receivers are asked to announce; the announce observer then
    // discovers again.
    DistributedNotificationCenter::Default().PostNotification(kServerAnnounceRequest, nullptr, true);
    return;
  }
  remote_ = port;
  ConnectPayload payload{};
  std::strncpy(payload.version, kPluginVersion, sizeof payload.version);
  WriteSourceId(payload.sourceId, sourceId_);
  SendResult result =
      SendPortMessage(port, {Bytes(payload)}, MessageKind::Connect, MessageTimeout(MessageKind::Connect),
                      MessageLabel(MessageKind::Connect));
  // A send that threw drops the port; a timeout alone keeps it.
  if (!result.threw) {
    // A connect that merely timed out keeps the port: the receiver exists.
    LogWrite(LogLevel::INFO, "Discovered remote port for %s — sent Connect", service_.c_str());
  } else {
    InvalidateRemote(port);
  }
}

IpcSender::Port IpcSender::AcquireRemote() {
  return remote_;
}

void IpcSender::InvalidateRemote(const Port& port) {
  // A failure on an older port leaves a newer one found since then in place.
  if (!remote_ || remote_ != port) return;
  remote_.reset();
  lastDiscoverMs_ = 0;
}

void IpcSender::ForceInvalidateRemote() {
  // An announce means the receiver changed, so the port is dropped even if no send failed.
  remote_.reset();
  lastDiscoverMs_ = 0;
}

bool IpcSender::Deliver(PortMessage& message, double timeoutSeconds) {
  return message.SendBeforeTimeout(timeoutSeconds);
}

IpcSender::SendResult IpcSender::SendPortMessage(const Port& port, std::vector<PortComponent> components,
                                                 MessageKind kind, double timeoutSeconds, const char* label) {
  SendResult result;
  try {
    PortMessage message(port, std::move(components), static_cast<int32_t>(kind));
    // false means the send did not complete before the timeout; thrown errors are logged and
    // reported as threw instead.
    result.ok = Deliver(message, timeoutSeconds);
  } catch (const PortException& e) {
    LogWrite(LogLevel::ERROR, "NSPortMessage %s send threw %s", label, e.name().c_str());
    result.threw = true;
  } catch (...) {
    LogWrite(LogLevel::ERROR, "NSPortMessage %s send threw %s", label, "(nil)");
    result.threw = true;
  }
  return result;
}

void IpcSender::Disconnect() {
  if (sendQueue_->IsCurrent()) return;  // would wait on itself
  // The observer is removed and pending notices drained first, so no announce handler runs
  // discovery after teardown.
  if (announceObserver_) {
    DistributedNotificationCenter::Default().RemoveObserver(announceObserver_);
    announceObserver_ = {};
    noticeQueue_->WaitUntilAllOperationsAreFinished();
  }
  sendQueue_->Sync([this] {
    // Disconnecting twice does nothing the second time.
    if (!connected_.load()) return;
    CancelSources();
    remote_.reset();
    lastDiscoverMs_ = 0;
    // The ring is closed after the sources are cancelled, so no doorbell fires on an unmapped
    // ring.
    CloseRing();
    connected_.store(0);
    active_.exchange(0);
  });
}

void IpcSender::CancelSources() {
  doorbell_.store(nullptr, std::memory_order_release);
  for (TimerRef* timer : {&controlTimer_, &statsTimer_}) {
    if (*timer) (*timer)->Cancel();
    timer->reset();
  }
  if (doorbellSource_) doorbellSource_->Cancel();
  doorbellSource_.reset();
}

void IpcSender::OpenRing() {
  const char* name = ringName_.c_str();
  // Exclusive creation: success means this process made the object and must size and set up its
  // header.
  int fd = ShmCreateExclusive(ringName_);
  if (fd >= 0) {
    if (ftruncate(fd, static_cast<off_t>(kAudioRingSize)) != 0) {
      LogWrite(LogLevel::ERROR, "ftruncate audio shm failed: %s", std::strerror(errno));
      close(fd);
      // Only the name this call created is removed on a failed resize.
      ShmUnlink(ringName_);
      return;
    }
    void* mapping = mmap(nullptr, kAudioRingSize, PROT_READ | PROT_WRITE, MAP_SHARED, fd, 0);
    if (mapping == MAP_FAILED) {
      LogWrite(LogLevel::ERROR, "mmap audio shm failed: %s", std::strerror(errno));
      close(fd);
      return;
    }
    // The creator attaches and records itself before writing the header; its attach count becomes
    // 1.
    AudioRingAttach(mapping);
    const ProcessHolder self = ThisProcessHolder();
    AudioRingRecordHolder(mapping, self.key, self.pidNamespace);
    AudioRingInitHeader(mapping);
    ringFd_ = fd;
    ring_.store(static_cast<uint8_t*>(mapping), std::memory_order_release);
    return;
  }
  // EEXIST means another sender made the object first, so this one joins it.
  if (errno != EEXIST) {
    LogWrite(LogLevel::ERROR, "shm_open(%s) failed: %s", name, std::strerror(errno));
    return;
  }

  // Someone else's object under our name is never used: it could feed or read
  // our sound, or be sized to trap us.
  fd = ShmOpenExisting(ringName_);
  if (fd < 0) {
    LogWrite(LogLevel::ERROR, "shm_open(%s) failed: %s", name, std::strerror(errno));
    return;
  }
  // An object left unsized by a creator that stopped between creating and
  // sizing it would fault on the first write past its end.
  const uint64_t size = ShmSize(fd).value_or(0);
  if (size < kAudioRingSize) {
    LogWrite(LogLevel::ERROR, "audio shm %s is %llu bytes, smaller than %zu: not attached", name,
             static_cast<unsigned long long>(size), kAudioRingSize);
    close(fd);
    return;
  }
  void* mapping = mmap(nullptr, kAudioRingSize, PROT_READ | PROT_WRITE, MAP_SHARED, fd, 0);
  if (mapping == MAP_FAILED) {
    LogWrite(LogLevel::ERROR, "mmap audio shm failed: %s", std::strerror(errno));
    close(fd);
    return;
  }
  const ProcessHolder self = ThisProcessHolder();
  // Slots of ended senders are freed before this process records itself, so a free slot is more
  // likely.
  TakeBackEndedSenders(mapping, self.key);
  AudioRingAttach(mapping);
  // Recording may fail with both slots taken; the attach is still counted.
  AudioRingRecordHolder(mapping, self.key, self.pidNamespace);
  ringFd_ = fd;
  ring_.store(static_cast<uint8_t*>(mapping), std::memory_order_release);
}

// A sender killed while attached never detached: its attach is taken back,
// so the count can still reach zero and the name be removed.
void IpcSender::TakeBackEndedSenders(void* mapping, uint64_t self) {
  if (const uint32_t n = AudioRingTakeBackGone(mapping, self, ProcessHolderGone))
    LogWrite(LogLevel::INFO, "audio ring: took back the attach of %u ended sender(s)", n);
}

void IpcSender::CloseRing() {
  // The exchange lets only one caller close the ring; any later call finds null and returns.
  uint8_t* mapping = ring_.exchange(nullptr, std::memory_order_acq_rel);
  if (!mapping) return;
  const ProcessHolder self = ThisProcessHolder();
  // Taken back again before detaching, so the last live sender can bring the count to 0. Example:
  // two senders, one killed; the survivor takes back 1, leaving 1, detaches to 0 and removes the
  // name.
  TakeBackEndedSenders(mapping, self.key);
  // The slot is forgotten before the detach, as AudioRingForgetHolder requires.
  AudioRingForgetHolder(mapping, self.key);
  const uint32_t left = AudioRingDetach(mapping);
  munmap(mapping, kAudioRingSize);
  close(ringFd_);
  ringFd_ = -1;
  if (left == 0) ShmUnlink(ringName_);
}

}  // namespace pelko
