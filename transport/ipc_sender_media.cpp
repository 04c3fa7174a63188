// IpcSender's media half: pictures, sound, and the one-second statistics.
#include <atomic>

#include "platform/clock/clock.h"
#include "transport/audio_ring.h"
#include "transport/host_bundle.h"
#include "transport/ipc_sender.h"
#include "transport/log.h"

namespace pelko {

using namespace platform;

namespace {

// Raises field to value only if value is larger; a failed compare_exchange reloads seen, and the
// loop ends once the stored value is at least value. Relaxed order is enough because only
// statistics use it.
template <typename T>
void AtomicMax(std::atomic<T>& field, T value) {
  T seen = field.load(std::memory_order_relaxed);
  while (value > seen && !field.compare_exchange_weak(seen, value, std::memory_order_relaxed)) {
  }
}

// Reading and zeroing in one exchange means an add that races with the take lands in this period
// or the next, never in neither.
template <typename T>
T Take(std::atomic<T>& field) {
  return field.exchange(0, std::memory_order_relaxed);
}

// Copies the raw object bytes of payload, so Payload must be trivially copyable; the receiver
// reads the same layout back.
template <typename Payload>
std::vector<uint8_t> Bytes(const Payload& payload) {
  const auto* p = reinterpret_cast<const uint8_t*>(&payload);
  return std::vector<uint8_t>(p, p + sizeof payload);
}

// The ring header lives in shared memory that another process writes, so its plain fields are read
// through atomic_ref rather than as ordinary loads.
template <typename T>
std::atomic_ref<T> Shared(T& field) {
  return std::atomic_ref<T>(field);
}

}  // namespace

// Indexes at or past kDrops are ignored, so a cast from a bad value cannot step outside drops.
void IpcSender::CountDrop(Drop reason) {
  const auto index = static_cast<uint32_t>(reason);
  if (index < SenderStats::kDrops) stats_.drops[index].fetch_add(1, std::memory_order_relaxed);
}

void IpcSender::NoteDrop(Drop reason) {
  CountDrop(reason);
}

// busy_ admits one picture at a time: the exchange returns the old flag, and a 1 means the
// previous picture is still queued, so this one is dropped as Busy and its buffer released here.
// An admitted picture is counted as posted; the queued block releases the buffer after SendVideo
// and clears busy_ with release order for the next caller's acquire. A null buffer still goes
// through and reaches SendVideo with a null surface.
void IpcSender::PostVideo(CVPixelBufferRef buffer, int width, int height, int rateNum, int rateDen,
                          int64_t timeUs, uint32_t flags) {
  if (busy_.exchange(1, std::memory_order_acq_rel)) {
    CountDrop(Drop::Busy);
    CVPixelBufferRelease(buffer);
    return;
  }
  stats_.posted.fetch_add(1, std::memory_order_relaxed);
  sendQueue_->Async([this, buffer, width, height, rateNum, rateDen, timeUs, flags] {
    IOSurfaceRef surface = buffer ? CVPixelBufferGetIOSurface(buffer) : nullptr;
    SendVideo(surface, width, height, rateNum, rateDen, timeUs, flags);
    CVPixelBufferRelease(buffer);
    busy_.store(0, std::memory_order_release);
  });
}

void IpcSender::SendVideo(IOSurfaceRef surface, int width, int height, int rateNum, int rateDen,
                          int64_t timeUs, uint32_t flags) {
  // When active, a missing connection and a null surface are both counted as NoStudio; when
  // inactive, every case here is counted as Inactive.
  if (!connected_.load() || !surface || !active_.load()) {
    CountDrop(active_.load() ? Drop::NoStudio : Drop::Inactive);
    return;
  }
  // With no cached remote, one discovery attempt is made on this queue and the remote is asked for
  // again before giving up.
  Port port = AcquireRemote();
  if (!port) {
    TryDiscover();
    port = AcquireRemote();
  }
  if (!port) {
    CountDrop(Drop::NoStudio);
    return;
  }

  // The surface travels as a Mach send right created here; when none can be made the picture
  // counts as failed, not as a drop reason.
  const mach_port_t surfacePort = IOSurfaceCreateMachPort(surface);
  if (!MACH_PORT_VALID(surfacePort)) {
    LogWrite(LogLevel::ERROR, "IOSurfaceCreateMachPort returned NULL");
    stats_.failed.fetch_add(1, std::memory_order_relaxed);
    return;
  }

  VideoPayload payload{};
  payload.width = static_cast<uint32_t>(width);
  payload.height = static_cast<uint32_t>(height);
  payload.rateNum = static_cast<uint32_t>(rateNum);
  payload.rateDen = static_cast<uint32_t>(rateDen);
  payload.flags = flags;
  payload.timeUs = timeUs;
  WriteSourceId(payload.sourceId, sourceId_);

  // t0 is taken right before the send: send time is t1 minus t0, and hand-off is t0 minus timeUs,
  // which therefore assumes timeUs is on the UptimeUs clock.
  const int64_t t0 = static_cast<int64_t>(UptimeUs());
  const SendResult result =
      SendPortMessage(port, {PortRight{surfacePort}, Bytes(payload)}, MessageKind::Video,
                      MessageTimeout(MessageKind::Video), MessageLabel(MessageKind::Video));
  // Checked before the deallocation below, while our right still names the surface; used only in
  // the error line.
  const bool surfaceValid = PortNameRefs(surfacePort) > 0;
  // Our right goes whether or not the send worked: the receiver got its own.
  mach_port_deallocate(surfacePort);
  const int64_t t1 = static_cast<int64_t>(UptimeUs());

  stats_.sendSumUs.fetch_add(t1 - t0, std::memory_order_relaxed);
  AtomicMax(stats_.sendMaxUs, t1 - t0);
  AtomicMax(stats_.handoffMaxUs, t0 - timeUs);
  (result.ok ? stats_.sent : stats_.failed).fetch_add(1, std::memory_order_relaxed);

  // The journal has no signposts: the interval goes out as a debug line.
  if (LogEnabled() && LogUnified().SignpostsEnabled()) {
    LogWrite(LogLevel::DEBUG, "signpost send: %s capture=%lld handoff=%lld send=%lld", sourceId_.c_str(),
             static_cast<long long>(timeUs), static_cast<long long>(t0 - timeUs),
             static_cast<long long>(t1 - t0));
  }

  // A send that threw while the remote port is still valid loses only this frame and keeps the
  // port; any other failure invalidates the remote so a later send rediscovers the receiver.
  if (result.ok) return;
  if (result.threw) {
    const bool remoteValid = port->isValid();
    LogWrite(LogLevel::ERROR, "video send: remote valid=%d, surface valid=%d%s", remoteValid ? 1 : 0,
             surfaceValid ? 1 : 0,
             remoteValid ? " — dropped frame, keeping port" : " — invalidating remote port");
    if (remoteValid) return;
  }
  InvalidateRemote(port);
}

// Every host delivery is counted, but only one carrying a newer timestamp than any seen goes on to
// measure gaps; equal or older ones stop here.
void IpcSender::NoteHost(int64_t hostUs, uint32_t flags, int rateNum, int rateDen) {
  stats_.host.fetch_add(1, std::memory_order_relaxed);
  int64_t prev = newestHostUs_.load(std::memory_order_relaxed);
  if (hostUs <= prev) return;
  // A thread that stored a newer delivery meanwhile wins; this one is late.
  if (!newestHostUs_.compare_exchange_strong(prev, hostUs, std::memory_order_relaxed)) return;

  // frameUs is one frame in microseconds: at 30000/1001 it is 1001 × 1,000,000 / 30000 = 33366.
  // Rates under 1 would divide by zero or go negative.
  if (rateNum < 1 || rateDen < 1) return;
  const int64_t frameUs = int64_t{rateDen} * 1'000'000 / rateNum;
  // No gap is measured on the first delivery (prev still 0), for anything but continuous playback,
  // or when the rate is so high that frameUs would round to 0.
  if (prev < 1 || flags != kVideoContinuous || int64_t{rateDen} * 1'000'000 < rateNum) return;

  const int64_t delta = hostUs - prev;
  // A second or more between deliveries counts as a pause and stays out of maxGapUs and the gap
  // count.
  if (delta > 999'999) {
    stats_.pauses.fetch_add(1, std::memory_order_relaxed);
    return;
  }
  AtomicMax(stats_.maxGapUs, delta);
  // A gap is more than 1.5 frames, compared in integers: at 33366 µs per frame, a delta over 50049
  // µs counts.
  if (delta * 1000 > frameUs * 1500) stats_.gaps.fetch_add(1, std::memory_order_relaxed);
}

// Runs on the host's audio thread: only atomic loads, a ring write and a doorbell merge, and it
// returns silently when the ring is unmapped, the sender is inactive, there is no data or no
// doorbell source.
void IpcSender::PostAudio(const float* interleaved, int frames) {
  uint8_t* ring = ring_.load(std::memory_order_acquire);
  DataOrSource* doorbell = doorbell_.load(std::memory_order_acquire);
  if (!ring || !active_.load(std::memory_order_relaxed) || frames < 1 || !interleaved || !doorbell) return;

  stats_.audioWrites.fetch_add(1, std::memory_order_relaxed);
  // The byte count the ring is told about, e.g. 512 frames × kAudioRingChannels × 4 bytes per
  // float.
  const size_t suppliedBytes = static_cast<size_t>(frames) * kAudioRingChannels * sizeof(float);
  const RingWrite written = AudioRingWrite(ring, interleaved, static_cast<uint32_t>(frames), suppliedBytes);
  if (written != RingWrite::Written) stats_.full.fetch_add(1, std::memory_order_relaxed);
  // A full ring rings too: a receiver maps the ring on a doorbell, so one that
  // came after the ring filled would otherwise never drain it.
  if (written != RingWrite::Refused) doorbell->MergeData(1);
}

// Runs on the send queue: records the receiver's unread backlog, then sends an audio message that
// tells the receiver there is sound in the ring.
void IpcSender::SendDoorbell() {
  if (!connected_.load() || !active_.load()) return;
  stats_.doorbells.fetch_add(1, std::memory_order_relaxed);

  if (uint8_t* ring = ring_.load(std::memory_order_acquire)) {
    AudioRingHeader* header = RingHeader(ring);
    const uint32_t bytesPerFrame = Shared(header->bytesPerFrame).load(std::memory_order_relaxed);
    const uint64_t write = Shared(header->writeIndex).load(std::memory_order_acquire);
    const uint64_t read = Shared(header->readIndex).load(std::memory_order_acquire);
    // The indices are byte positions, so a backlog of 4096 bytes at 8 bytes per frame is 512
    // frames; a zero frame size or a read index ahead of the write index is skipped rather than
    // divided or wrapped.
    if (bytesPerFrame != 0 && write >= read) {
      const uint64_t frames = (write - read) / bytesPerFrame;
      AtomicMax(stats_.unreadMaxFrames, static_cast<uint32_t>(std::min<uint64_t>(frames, UINT32_MAX)));
    }
  }

  Port port = AcquireRemote();
  if (!port) {
    TryDiscover();
    port = AcquireRemote();
  }
  // With no receiver found the doorbell is dropped without a counter.
  if (!port) return;
  AudioPayload payload{};
  payload.channelCount = kAudioRingChannels;
  WriteSourceId(payload.sourceId, sourceId_);
  const SendResult result =
      SendPortMessage(port, {Bytes(payload)}, MessageKind::Audio, MessageTimeout(MessageKind::Audio),
                      MessageLabel(MessageKind::Audio));
  // Unlike video, every audio failure invalidates the remote.
  if (!result.ok) InvalidateRemote(port);
}

// Runs once per statistics period. LogRefresh rereads the configuration now instead of waiting for
// the three-second cache, and the session line is written whenever logging turns on. Every counter
// is taken even with logging off, so the first line after it turns on covers one period only.
void IpcSender::FlushStats() {
  LogRefresh();
  const bool on = LogEnabled();
  if (on && !logWasOn_) LogSession();
  logWasOn_ = on;

  const uint32_t host = Take(stats_.host);
  const uint32_t posted = Take(stats_.posted);
  const uint32_t sent = Take(stats_.sent);
  const uint32_t failed = Take(stats_.failed);
  const uint32_t gaps = Take(stats_.gaps);
  const uint32_t pauses = Take(stats_.pauses);
  uint32_t drops[SenderStats::kDrops];
  uint32_t anyDrop = 0;
  for (int i = 0; i < SenderStats::kDrops; ++i) {
    drops[i] = Take(stats_.drops[i]);
    anyDrop |= drops[i];
  }
  const int64_t maxGapUs = Take(stats_.maxGapUs);
  const int64_t sendSumUs = Take(stats_.sendSumUs);
  const int64_t sendMaxUs = Take(stats_.sendMaxUs);
  const int64_t handoffMaxUs = Take(stats_.handoffMaxUs);
  const uint32_t audioWrites = Take(stats_.audioWrites);
  const uint32_t full = Take(stats_.full);
  const uint32_t doorbells = Take(stats_.doorbells);
  const uint32_t unreadMaxFrames = Take(stats_.unreadMaxFrames);

  if (!on) return;
  // A period with no traffic and no drops writes nothing, so an idle instance stays quiet.
  if ((host | posted | sent | failed | audioWrites | anyDrop | full | doorbells) == 0) return;

  const uint64_t sends = uint64_t{sent} + failed;
  // The average divides by sent plus failed because sendSumUs includes failed sends; no sends
  // gives 0 rather than a division by zero.
  const long long avg = sends ? static_cast<long long>(sendSumUs / static_cast<int64_t>(sends)) : 0;
  auto drop = [&](Drop d) { return drops[static_cast<int>(d)]; };
  LogWrite(
      LogLevel::INFO,
      "1s video: host %u (gaps %u, max %lld ms, pauses %u), posted %u, sent %u, failed %u, send %lld/%lld us "
      "avg/max, hand-off max %lld ms; dropped: busy %u, no buffer %u, no texture %u, copy %u, scrub %u, not "
      "owner %u, inactive %u, deeper node %u, no studio %u, no pixels %u; audio: writes %u, doorbells %u, "
      "full "
      "%u, unread max %u frames",
      host, gaps, static_cast<long long>(maxGapUs / 1000), pauses, posted, sent, failed, avg,
      static_cast<long long>(sendMaxUs), static_cast<long long>(handoffMaxUs / 1000), drop(Drop::Busy),
      drop(Drop::NoBuffer), drop(Drop::NoTexture), drop(Drop::Copy), drop(Drop::Scrub), drop(Drop::NotOwner),
      drop(Drop::Inactive), drop(Drop::DeeperNode), drop(Drop::NoStudio), drop(Drop::NoPixels), audioWrites,
      doorbells, full, unreadMaxFrames);
  // A second line at ERROR level, written only when something was lost to failure rather than to
  // normal throttling.
  if (failed || drop(Drop::NoTexture) || drop(Drop::Copy) || full) {
    LogWrite(LogLevel::ERROR,
             "1s: %u sends failed, %u pictures got no texture, %u copies failed, %u audio blocks lost to a "
             "full ring",
             failed, drop(Drop::NoTexture), drop(Drop::Copy), full);
  }
}

// Names the host by its main bundle identifier and short version, with placeholders when either is
// empty, and whether the process runs translated.
void IpcSender::LogSession() {
  const HostBundle bundle = MainHostBundle();
  LogWrite(LogLevel::INFO, "session: %s in %s %s%s, audio ring %s", sourceId_.c_str(),
           bundle.identifier.empty() ? "unknown host" : bundle.identifier.c_str(),
           bundle.shortVersion.empty() ? "?" : bundle.shortVersion.c_str(),
           ProcessTranslated() ? " under Rosetta" : "", ring_.load() ? "mapped" : "none");
}

}  // namespace pelko
