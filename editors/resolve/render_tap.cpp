// The render tap: which renders reach Studio, the newest render of a frame
// time winning, the hold that gives a newer render its chance, and what the
// log learns of the host's rhythm.
#include <cmath>
#include <memory>

#include "editors/resolve/pelko_resolve.h"
#include "editors/resolve/picture_conversion.h"
#include "platform/clock/clock.h"
#include "platform/dispatch/dispatch.h"
#include "platform/surface/surface.h"
#include "transport/log.h"

namespace pelko {

using Drop = IpcSender::Drop;

namespace {

// These are the 64-bit FNV-1a offset basis and prime used by ContentFingerprint.
constexpr uint64_t kFnvOffset = 14695981039346656037ull;
constexpr uint64_t kFnvPrime = 1099511628211ull;

// Every held CPU picture is delivered here, in order.
const platform::QueueRef& HoldQueue() {
  // The queue is created once and never freed, so it stays valid at exit.
  static const auto* queue =
      new platform::QueueRef(platform::CreateSerialQueue("io.pelko.transmit.resolve.hold"));
  return *queue;
}

// A picture waiting out its hold; the timer's handler keeps it (and the
// timer itself) until the timer fires.
struct Held {
  platform::TimerRef timer;
  std::shared_ptr<TapContext> ctx;
  Frame frame;
  uint64_t serial = 0;
};

}  // namespace

// This is the uptime clock in whole microseconds, truncated from nanoseconds.
int64_t NowUs() {
  return int64_t(platform::UptimeNs() / 1000);
}

// A repeat claim for the same time overwrites that time's serial without growing the map. Past 32
// entries, a linear scan evicts the claim with the lowest serial; after that, Deliver finds no
// claim for that time and drops its picture.
uint64_t TapContext::ClaimRender(double time) {
  std::lock_guard<std::mutex> lock(claimMutex);
  const uint64_t serial = ++claimSeq;
  claims[time] = serial;
  if (claims.size() > kMaxClaims) {
    auto oldest = claims.begin();
    for (auto it = claims.begin(); it != claims.end(); ++it) {
      if (it->second < oldest->second) oldest = it;
    }
    claims.erase(oldest);
  }
  return serial;
}

// Rates within 0.01 of a listed NTSC rate map to its exact fraction (23.98 gives 24000/1001).
// Other rates are rounded over 1, so 25 gives 25/1, and zero or negative rates fall back to 30/1.
std::pair<int, int> RateToRational(double rate) {
  struct Known {
    double rate;
    int num, den;
  };
  static constexpr Known kKnown[] = {{23.976, 24000, 1001},
                                     {29.97, 30000, 1001},
                                     {59.94, 60000, 1001},
                                     {47.952, 48000, 1001},
                                     {119.88, 120000, 1001}};
  for (const Known& k : kKnown) {
    if (std::fabs(rate - k.rate) < 0.01) return {k.num, k.den};
  }
  if (rate <= 0) return {30, 1};
  return {int(std::llround(rate)), 1};
}

uint64_t HoldDelayNs(int rateNum, int rateDen) {
  // This is one frame duration. For 24000/1001 it is 1001×10⁹/24000, about 41.7 ms; without a
  // valid rate it defaults to 40 ms.
  if (rateNum > 0 && rateDen > 0) return uint64_t(rateDen) * 1000000000ull / uint64_t(rateNum);
  return 40000000;
}

// rateNum must be positive, and Deliver checks this before calling. At 24000/1001 the limit is
// 1001×4,000,000/24000, about 166,833 µs.
int64_t SendGapLimitUs(int rateNum, int rateDen) {
  return int64_t(rateDen) * 4000000 / rateNum;
}

// The 64 sample positions depend only on width and height, so equal pictures of the same size hash
// alike. Each sample is read as 4 bytes within its row.
uint64_t ContentFingerprint(const uint8_t* base, size_t bytesPerRow, int width, int height) {
  uint64_t hash = kFnvOffset;
  if (!base || width <= 0 || height <= 0) return hash;
  for (uint64_t k = 0; k < 64; ++k) {
    const uint64_t row = (k * 2654435761ull) % uint64_t(height);
    const uint64_t column = (k * 40503ull) % uint64_t(width);
    const uint8_t* pixel = base + row * bytesPerRow + column * 4;
    for (int b = 0; b < 4; ++b) hash = (hash ^ pixel[b]) * kFnvPrime;
  }
  return hash;
}

void Deliver(TapContext& ctx, Frame& frame, uint64_t serial) {
  platform::CVPixelBufferRef buffer = frame.buffer;
  // The buffer is taken out of the frame first, so every path below either releases this one
  // reference or passes it to PostVideo.
  frame.buffer = nullptr;
  {
    std::unique_lock<std::mutex> lock(ctx.claimMutex);
    auto claim = ctx.claims.find(frame.time);
    // A missing claim (evicted) or a higher serial (a newer render of this time) means this
    // picture is stale.
    if (claim == ctx.claims.end() || claim->second != serial) {
      lock.unlock();
      ctx.sender.NoteDrop(Drop::DeeperNode);
      platform::CVPixelBufferRelease(buffer);
      return;
    }
  }
  ctx.sender.NoteHost(frame.hostUs, 1, frame.rateNum, frame.rateDen);

  const int64_t now = NowUs();
  // The swap makes each delivery measure the gap from the one before it; the very first delivery
  // sees 0 and skips the check.
  const int64_t previous = ctx.lastSendUs.exchange(now);
  if (previous != 0 && frame.rateNum > 0) {
    const int64_t gap = now - previous;
    if (gap > SendGapLimitUs(frame.rateNum, frame.rateDen)) {
      LogWrite(LogLevel::DEBUG, "send gap %lldms before frame %.0f", static_cast<long long>(gap / 1000),
               frame.time);
    }
  }

  // Fingerprinting only runs when logging is on, since it needs a read lock on the surface.
  if (LogEnabled() && frame.width > 0 && frame.height > 0) {
    platform::IOSurfaceRef surface = platform::CVPixelBufferGetIOSurface(buffer);
    if (surface && platform::IOSurfaceLock(surface, platform::kIOSurfaceLockReadOnly, nullptr) ==
                       platform::kIOReturnSuccess) {
      const uint64_t hash =
          ContentFingerprint(static_cast<const uint8_t*>(platform::IOSurfaceGetBaseAddress(surface)),
                             platform::IOSurfaceGetBytesPerRow(surface), frame.width, frame.height);
      platform::IOSurfaceUnlock(surface, platform::kIOSurfaceLockReadOnly, nullptr);
      if (ctx.lastHash.exchange(hash) != hash) ctx.unique.fetch_add(1);
      // fetch_add returns the earlier count, so the 25th render triggers the line, which reports
      // that window's count of renders and how many of them changed content.
      if (ctx.renders.fetch_add(1) == 24) {
        const uint32_t renders = ctx.renders.exchange(0);
        const uint32_t unique = ctx.unique.exchange(0);
        LogWrite(LogLevel::DEBUG, "tap content: renders=%d unique=%d", int(renders), int(unique));
      }
    }
  }

  ctx.sender.PostVideo(buffer, frame.width, frame.height, frame.rateNum, frame.rateDen, frame.hostUs, 1);
}

// ---- the effect's render

void PelkoTransmit::render(const OFX::RenderArguments& args) {
  std::unique_ptr<OFX::Image> src(sourceClip->fetchImage(args.time));
  std::unique_ptr<OFX::Image> dst(outputClip->fetchImage(args.time));
  if (!src || !dst) return;

  // When the host renders through Metal, the GPU branch handles the whole picture.
  if (args.isEnabledMetalRender) return GpuTap(args, src.get(), dst.get());

  const OfxRectI out = dst->getBounds();
  // Only full-scale, float RGBA pictures with a non-empty output are tapped; everything else is
  // just copied through.
  const bool qualifies =
      args.renderScale.x >= 1 && args.renderScale.y >= 1 && src->getPixelDepth() == OFX::eBitDepthFloat &&
      src->getPixelComponents() == OFX::ePixelComponentRGBA && out.x1 < out.x2 && out.y1 < out.y2;
  if (!qualifies) {
    CountSkip(args.renderScale.x, src.get());
    PassThrough(src.get(), dst.get());
    return;
  }
  // Claimed before the copy: a copy that fails still supersedes an older
  // held picture of this time.
  const uint64_t serial = ctx->ClaimRender(args.time);
  CpuTap(src.get(), dst.get(), args.time, serial);
}

void PelkoTransmit::CpuTap(OFX::Image* src, OFX::Image* dst, double time, uint64_t serial) {
  const OfxRectI out = dst->getBounds();
  const int width = out.x2 - out.x1;
  const int height = out.y2 - out.y1;
  // The surface is the size of the output bounds. If no buffer is available, the drop is counted
  // and the picture still passes through.
  platform::CVPixelBufferRef buffer = ctx->pool.Take(width, height, platform::kCVPixelFormatType_32BGRA);
  if (!buffer) {
    ctx->sender.NoteDrop(Drop::NoBuffer);
    PassThrough(src, dst);
    return;
  }

  const int64_t t0 = NowUs();
  platform::IOSurfaceRef surface = platform::CVPixelBufferGetIOSurface(buffer);
  // The lock is read-write, because Rows writes the converted rows into the surface.
  if (!surface || platform::IOSurfaceLock(surface, 0, nullptr) != platform::kIOReturnSuccess) {
    ctx->sender.NoteDrop(Drop::Copy);
    platform::CVPixelBufferRelease(buffer);
    PassThrough(src, dst);
    return;
  }
  // If processing throws, the lock is undone and the buffer released before the exception goes
  // back to the host.
  try {
    Rows rows(*this, src, dst, platform::IOSurfaceGetBaseAddress(surface),
              platform::IOSurfaceGetBytesPerRow(surface));
    rows.process();
  } catch (...) {
    platform::IOSurfaceUnlock(surface, 0, nullptr);
    ctx->sender.NoteDrop(Drop::Copy);
    platform::CVPixelBufferRelease(buffer);
    throw;
  }
  platform::IOSurfaceUnlock(surface, 0, nullptr);
  AccountCpuTap(NowUs() - t0, width, height);

  const auto [rateNum, rateDen] = RateToRational(sourceClip->getFrameRate());
  LogRenderLead(time, rateNum, rateDen, NowUs());

  auto held = std::make_shared<Held>();
  held->ctx = ctx;
  // t0, taken before the copy, also serves as the frame's host timestamp.
  held->frame = Frame{buffer, width, height, rateNum, rateDen, time, t0};
  held->serial = serial;
  // The handler runs on the serial hold queue, so held pictures are delivered in firing order. It
  // cancels its own timer so the one-shot does not fire again.
  held->timer = platform::Timer::Create(HoldQueue(), [held] {
    held->timer->Cancel();
    Deliver(*held->ctx, held->frame, held->serial);
  });
  // The hold lasts one frame duration. A render of the same time that arrives in that window takes
  // a higher serial, and this picture is then dropped in Deliver.
  held->timer->Schedule(std::chrono::nanoseconds(HoldDelayNs(rateNum, rateDen)), platform::Timer::kNoRepeat,
                        std::chrono::nanoseconds(0));
  held->timer->Resume();
}

void PelkoTransmit::PassThrough(OFX::Image* src, OFX::Image* dst) {
  // Without a surface, Rows performs only the like-for-like copy.
  Rows rows(*this, src, dst, nullptr, 0);
  rows.process();
}

void PelkoTransmit::CountSkip(double scaleX, const OFX::Image* src) {
  // The 25th call logs with n=25 and resets the count, so skips are reported in batches of 25.
  if (skipCount++ < 24) return;
  const OfxRectI b = src->getBounds();
  LogWrite(LogLevel::DEBUG, "tap skipped: n=%d scale=%.2f size=%dx%d", skipCount, scaleX, b.x2 - b.x1,
           b.y2 - b.y1);
  skipCount = 0;
}

void PelkoTransmit::AccountCpuTap(int64_t us, int width, int height) {
  const int32_t before = cpuTapCount;
  cpuTapUs += us;
  cpuTapCount += 1;
  // The 25th tap logs the mean over those 25 and starts a new window.
  if (before < 24) return;
  LogWrite(LogLevel::DEBUG, "pelko resolve: CPU pass-through and tap %dx%d took %lld us per picture", width,
           height, static_cast<long long>(cpuTapUs / cpuTapCount));
  cpuTapUs = 0;
  cpuTapCount = 0;
}

// This tracks runs of consecutive renders and logs how far rendering runs ahead of real time.
void PelkoTransmit::LogRenderLead(double time, int rateNum, int rateDen, int64_t nowUs) {
  if (rateNum < 1 || rateDen < 1) return;
  const double fps = double(rateNum) / double(rateDen);
  const int64_t frameUs = int64_t(1000000.0 / fps);
  const double dt = time - leadLastTime;
  // A repeat render of the same frame time leaves the run unchanged.
  if (leadValid && dt == 0) return;
  // A run continues while time moves forward by at most 1.5 frames and no more than four frame
  // durations of wall time pass between renders.
  if (leadValid && dt >= 0 && dt <= 1.5 && nowUs - leadLastUs <= 4 * frameUs) {
    leadLastTime = time;
    leadLastUs = nowUs;
    const double span = time - leadAnchorTime;
    if (span < fps) return;
    // The lead is logged at most once per second, and only once the run spans at least a second's
    // worth of frames.
    if (nowUs - leadLoggedUs < 1000000) return;
    // The lead compares where the anchor plus the rendered span would fall in real time with now.
    // For example, at 24 fps a span of 24 frames (1 s) reached 0.8 s after the anchor gives a lead
    // of +200 ms.
    const int64_t lead = leadAnchorUs - nowUs + int64_t(span / fps * 1000000.0);
    leadLoggedUs = nowUs;
    LogWrite(LogLevel::DEBUG, "render lead %lldms over %.0f frames at %.3f fps",
             static_cast<long long>(lead / 1000), span, fps);
    return;
  }
  // Anything else breaks the run and is logged as a gap, unless this is the first render; the
  // current render then becomes the new anchor.
  if (leadValid) {
    LogWrite(LogLevel::DEBUG, "render gap %lldms, %+.0f frames on",
             static_cast<long long>((nowUs - leadLastUs) / 1000), dt);
  }
  leadValid = true;
  leadAnchorTime = leadLastTime = time;
  leadAnchorUs = leadLastUs = nowUs;
  leadLoggedUs = 0;
}

}  // namespace pelko
