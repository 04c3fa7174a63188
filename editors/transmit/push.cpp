// Pictures and sound from the host to the instance's sender.
#include <algorithm>
#include <atomic>
#include <condition_variable>
#include <cstring>
#include <memory>
#include <mutex>
#include <thread>

#include "editors/transmit/guard.h"
#include "editors/transmit/pelko_transmit.h"
#include "platform/accel/vimage.h"
#include "platform/clock/clock.h"
#include "platform/dispatch/queue.h"
#include "transport/log.h"

namespace pelko {

namespace {

using Drop = IpcSender::Drop;

// Output channel i takes source channel toArgb[i]: B, G, R, A floats to the
// alpha, red, green, blue order of the 2-10-10-10 word.
const uint8_t toArgb[4] = {3, 2, 1, 0};

// Rows of one float picture, handed out in bands to the global queue's
// threads and the calling thread alike; the caller waits for every row.
struct RowJob {
  const char* pixels;
  size_t srcRowBytes;
  uint8_t* base;
  size_t dstRowBytes;
  int32_t width;
  int32_t height;
  int32_t band;
  int32_t bands;
  // Bands are claimed with fetch_add, so each band is converted by exactly one thread, whoever
  // asks first.
  std::atomic<int32_t> next{0};
  std::atomic<bool> failed{false};
  std::mutex mu;
  std::condition_variable done;
  // This counts finished bands, not threads. The waiter is satisfied once every band is done, even
  // if some helper has not started yet.
  int32_t finished = 0;  // guarded by mu

  // Converts bands until none is left.
  void Work() {
    for (;;) {
      const int32_t b = next.fetch_add(1);
      // A thread that finds no band left returns without touching the counter.
      if (b >= bands) return;
      const int32_t first = b * band;
      const int32_t last = std::min(height, first + band);
      bool ok = true;
      for (int32_t i = first; i < last; ++i) {
        // Each row is converted as its own one-row buffer. Source row i is written to row height -
        // 1 - i, which flips the picture vertically.
        const vImage_Buffer src = {const_cast<char*>(pixels + size_t(i) * srcRowBytes), 1,
                                   vImagePixelCount(width), srcRowBytes};
        const vImage_Buffer dst = {base + size_t(height - 1 - i) * dstRowBytes, 1, vImagePixelCount(width),
                                   dstRowBytes};
        // A black level of 0 and a white level of 1023 map floats 0.0..1.0 onto the 10-bit range.
        // Tiling is turned off because the rows are already split across threads.
        ok &= vImageConvert_ARGBFFFFToARGB2101010(&src, &dst, 0, 1023, toArgb, kvImageDoNotTile) ==
              kvImageNoError;
      }
      // The failure is stored before the lock is taken, so the waiter, which reads it after its
      // locked wait returns, sees it.
      if (!ok) failed.store(true);
      std::lock_guard<std::mutex> lock(mu);
      if (++finished == bands) done.notify_all();
    }
  }
};

bool ConvertFloatRows(const char* pixels, size_t srcRowBytes, uint8_t* base, size_t dstRowBytes,
                      int32_t width, int32_t height) {
  static const platform::QueueRef global = platform::GlobalQueue();
  // Computed once. hardware_concurrency() may return 0, and the max with 1 then leaves 0 helpers,
  // so the caller converts every row.
  static const int32_t helpers = int32_t(std::max(1u, std::thread::hardware_concurrency()) - 1);
  auto job = std::make_shared<RowJob>();
  job->pixels = pixels;
  job->srcRowBytes = srcRowBytes;
  job->base = base;
  job->dstRowBytes = dstRowBytes;
  job->width = width;
  job->height = height;
  // A few bands per thread keep the threads busy to the end.
  const int32_t threads = helpers + 1;
  // With 7 helpers and 2160 rows: 2160 / 32 = 67 rows per band, which gives (2160 + 66) / 67 = 33
  // bands. A 10-row picture gets 1-row bands.
  job->band = std::max<int32_t>(1, height / (threads * 4));
  job->bands = (height + job->band - 1) / job->band;
  // At most bands - 1 helpers are queued, since the caller takes bands too. The job is shared
  // because a helper may start after this function has returned. It then finds no band and never
  // touches the pointers.
  for (int32_t i = 0; i < std::min(helpers, job->bands - 1); ++i) global->Async([job] { job->Work(); });
  job->Work();
  std::unique_lock<std::mutex> lock(job->mu);
  job->done.wait(lock, [&] { return job->finished == job->bands; });
  return !job->failed.load();
}

InstanceData* Record(const tmInstance* instance) {
  return instance ? static_cast<InstanceData*>(instance->ioPrivateInstanceData) : nullptr;
}

// Disposes the picture it holds when it goes, unless handed back first, so
// every path out of PushVideo (an exception included) disposes it once.
class Disposer {
 public:
  Disposer(const PrSDKPPixSuite* suite, PPixHand picture) : suite_(suite), picture_(picture) {}
  // Dispose clears the handle, so calling it before the destructor makes the destructor do
  // nothing. The suite must be non-null, which PushVideo checks before building one.
  ~Disposer() { Dispose(); }
  Disposer(const Disposer&) = delete;
  Disposer& operator=(const Disposer&) = delete;
  void Dispose() {
    if (picture_ && suite_->Dispose) suite_->Dispose(picture_);
    picture_ = nullptr;
  }

 private:
  const PrSDKPPixSuite* suite_;
  PPixHand picture_;
};

}  // namespace

bool CopyPPixToSurface(platform::IOSurfaceRef surface, const char* pixels, int32_t rowBytes, int32_t width,
                       int32_t height, bool isFloat) {
  if (rowBytes <= 0 || width <= 0 || height <= 0 || !surface || !pixels) return false;
  // The surface may be larger than the picture, and only the width x height corner is written.
  if (platform::IOSurfaceGetWidth(surface) < size_t(width) ||
      platform::IOSurfaceGetHeight(surface) < size_t(height))
    return false;
  if (platform::IOSurfaceLock(surface, 0, nullptr) != platform::kIOReturnSuccess) return false;
  auto* base = static_cast<uint8_t*>(platform::IOSurfaceGetBaseAddress(surface));
  const size_t dstRowBytes = platform::IOSurfaceGetBytesPerRow(surface);
  bool ok = false;
  if (isFloat) {
    ok = ConvertFloatRows(pixels, size_t(rowBytes), base, dstRowBytes, width, height);
  } else {
    const vImage_Buffer src = {const_cast<char*>(pixels), vImagePixelCount(height), vImagePixelCount(width),
                               size_t(rowBytes)};
    const vImage_Buffer dst = {base, vImagePixelCount(height), vImagePixelCount(width), dstRowBytes};
    // The 8-bit path only flips the rows. The BGRA channel order is kept.
    ok = vImageVerticalReflect_ARGB8888(&src, &dst, kvImageNoFlags) == kvImageNoError;
  }
  // The unlock is reached on both the float and the 8-bit path, whatever the conversion returned.
  platform::IOSurfaceUnlock(surface, 0, nullptr);
  return ok;
}

namespace PelkoTransmit {

tmResult PushVideo(const tmStdParms*, const tmInstance* instance, const tmPushVideo* push) {
  return Guarded(
      "tmResult PelkoTransmit::PushVideo(const tmStdParms *, const tmInstance *, const tmPushVideo *)",
      [&]() -> tmResult {
        InstanceData* record = Record(instance);
        if (!record || !record->sender || !record->ppixSuite || !push || push->inFrameCount == 0 ||
            !push->inFrames)
          return tmResult_Success;
        const PrSDKPPixSuite* ppix = record->ppixSuite;
        IpcSender& sender = *record->sender;
        // Only the first labelled frame is ever used.
        for (size_t i = 1; i < push->inFrameCount; ++i) {
          if (push->inFrames[i].inFrame && ppix->Dispose) ppix->Dispose(push->inFrames[i].inFrame);
        }
        PPixHand picture = push->inFrames[0].inFrame;
        if (!picture) return tmResult_Success;
        Disposer disposer(ppix, picture);

        // This one timestamp feeds NoteHost, the scrub throttle and PostVideo.
        const int64_t now = int64_t(platform::UptimeUs());
        if (!record->videoOn.load(std::memory_order_relaxed)) {
          if (record->isAfterEffects) {
            InstanceData* expected = record;
            gAeOwner.compare_exchange_strong(expected, nullptr);
          }
          sender.NoteDrop(Drop::Inactive);
          return tmResult_Success;
        }
        if (record->isAfterEffects) {
          InstanceData* expected = nullptr;
          // On failure expected holds the current owner. If that is this record, it keeps sending;
          // any other owner means a NotOwner drop.
          if (!gAeOwner.compare_exchange_strong(expected, record) && expected != record) {
            sender.NoteDrop(Drop::NotOwner);
            return tmResult_Success;
          }
        }

        const int64_t t = push->inTime;
        bool continuous = true;
        // A negative time always counts as a jump and does not move lastTime. With 10010 ticks per
        // frame and a last time of 100100, t = 120120 is a step of 20020, which is continuous. t =
        // 140140 steps 40040, which is more than 30030, and a time at or before the last one also
        // counts as a jump.
        if (t < 0) {
          continuous = false;
        } else if (record->lastTime >= 0 && record->ticksPerFrame > 0) {
          const int64_t step = t - record->lastTime;
          continuous = step > 0 && step <= 3 * record->ticksPerFrame;
          record->lastTime = t;
        } else {
          // With no earlier time or no known frame duration, the picture counts as continuous and
          // only its time is kept.
          record->lastTime = t;
        }
        const uint32_t flags = continuous ? kVideoContinuous : kVideoDiscontinuity;
        sender.NoteHost(now, flags, record->rateNum, record->rateDen);
        if (!continuous) {
          // The window is measured from the last jump that was let through. Jumps at T, T+150 ms
          // and T+210 ms: the second is dropped and the third passes, since 210000 > 199999.
          // Continuous pictures never reset it.
          if (now - record->lastDiscontinuityUs <= kScrubThrottleUs) {
            sender.NoteDrop(Drop::Scrub);
            return tmResult_Success;
          }
          record->lastDiscontinuityUs = now;
        }

        char* pixels = nullptr;
        csSDK_int32 rowBytes = 0;
        prRect bounds{};
        // The code starts as one that is neither accepted format, so a host without GetPixelFormat
        // lands in the NoPixels drop.
        PrPixelFormat format = PELKO_PR_FOURCC('b', 'a', 'd', 'f');
        if (ppix->GetPixels) ppix->GetPixels(picture, PrPPixBufferAccess_ReadOnly, &pixels);
        if (ppix->GetRowBytes) ppix->GetRowBytes(picture, &rowBytes);
        if (ppix->GetBounds) ppix->GetBounds(picture, &bounds);
        if (ppix->GetPixelFormat) ppix->GetPixelFormat(picture, &format);
        const int32_t width = int32_t(bounds.right) - bounds.left;
        const int32_t height = int32_t(bounds.bottom) - bounds.top;
        const bool known = format == PrPixelFormat_BGRA_4444_8u || format == PrPixelFormat_BGRA_4444_32f;
        if (!pixels || width <= 0 || height <= 0 || rowBytes <= 0 || !known) {
          // The unknown format is logged once per instance, and only when pixels were actually
          // returned.
          if (pixels && !known && !record->formatWarned) {
            record->formatWarned = 1;
            LogWrite(LogLevel::ERROR, "PushVideo: the host sent pixel format 0x%08x, neither BGRA 8u nor 32f",
                     format);
          }
          sender.NoteDrop(Drop::NoPixels);
          return tmResult_Success;
        }

        const bool isFloat = format == PrPixelFormat_BGRA_4444_32f;
        // The buffer format follows the input: float pictures go to the 10-bit packed format and
        // 8-bit ones to BGRA.
        platform::CVPixelBufferRef buffer =
            record->pool.Take(width, height,
                              isFloat ? platform::kCVPixelFormatType_30RGBLEPackedWideGamut
                                      : platform::kCVPixelFormatType_32BGRA);
        if (!buffer) {
          sender.NoteDrop(Drop::NoBuffer);
          return tmResult_Success;
        }
        if (!CopyPPixToSurface(platform::CVPixelBufferGetIOSurface(buffer), pixels, rowBytes, width, height,
                               isFloat)) {
          sender.NoteDrop(Drop::Copy);
          // The buffer never reached the sender, so it is released here. After PostVideo this
          // function no longer releases it.
          platform::CVPixelBufferRelease(buffer);
          return tmResult_Success;
        }
        sender.PostVideo(buffer, width, height, record->rateNum, record->rateDen, now, flags);
        // The host picture is not needed once it is copied. The destructor then finds nothing to
        // dispose.
        disposer.Dispose();
        return tmResult_Success;
      });
}

tmResult PushAudio(const tmStdParms*, const tmInstance* instance, const tmPushAudio* push) {
  return Guarded(
      "tmResult PelkoTransmit::PushAudio(const tmStdParms *, const tmInstance *, const tmPushAudio *)",
      [&]() -> tmResult {
        InstanceData* record = Record(instance);
        // Unlike PushVideo, bad arguments here are answered with MissingArgument.
        if (!record || !push || !record->sender || !push->inBuffers || push->inNumSamples == 0 ||
            push->inNumChannels == 0)
          return tmResult_ErrorMissingArgument;
        // After Effects instances never send sound, whatever the host pushes.
        if (!record->audioOn.load() || record->isAfterEffects) return tmResult_Success;
        const size_t frames = push->inNumSamples;
        // The buffer is reused between calls and holds left/right pairs. A single source channel
        // leaves the right side silent, and channels past the second are ignored.
        record->sound.resize(2 * frames);
        float* out = record->sound.data();
        const float* left = push->inBuffers[0];
        const float* right = push->inNumChannels >= 2 ? push->inBuffers[1] : nullptr;
        for (size_t i = 0; i < frames; ++i) out[2 * i] = left ? left[i] : 0.0f;
        for (size_t i = 0; i < frames; ++i) out[2 * i + 1] = right ? right[i] : 0.0f;
        record->sender->PostAudio(out, int(std::min<size_t>(frames, INT32_MAX)));
        return tmResult_Success;
      });
}

tmResult StartPushAudio(const tmStdParms*, const tmInstance* instance, PrTime, float, PrTime, PrTime, prBool,
                        prBool, csSDK_int32* outSamplesPerFrame) {
  return Guarded(
      "tmResult PelkoTransmit::StartPushAudio(const tmStdParms *, const tmInstance *, PrTime, float, PrTime, "
      "PrTime, prBool, prBool, csSDK_int32 *)",
      [&]() -> tmResult {
        InstanceData* record = Record(instance);
        // For Premiere, starting audio turns sound on and activates the sender, even if
        // ActivateDeactivate has not done so.
        if (record && record->sender && !record->isAfterEffects) {
          record->audioOn.exchange(1);
          record->sender->Activate();
        }
        uint32_t samples = 1024;
        if (record && record->rateNum > 0 && record->rateDen > 0)
          samples = uint32_t(record->rateDen) * 48000u / uint32_t(record->rateNum);
        if (outSamplesPerFrame) *outSamplesPerFrame = samples ? csSDK_int32(samples) : 1024;
        LogWrite(LogLevel::INFO, "StartPushAudio — host=%s samplesPerFrame=%d",
                 record && record->isAfterEffects ? "aftereffects" : "premiere", int(samples));
        return tmResult_Success;
      });
}

tmResult StopPushAudio(const tmStdParms*, const tmInstance*) {
  // audioOn is left as it was, so only ActivateDeactivate or StartPushAudio change it.
  LogWrite(LogLevel::INFO, "StopPushAudio");
  return tmResult_Success;
}

}  // namespace PelkoTransmit
}  // namespace pelko
