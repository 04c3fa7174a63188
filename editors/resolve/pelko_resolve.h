#pragma once
// pelkoResolve: the "Pelko Transmit" OpenFX effect. Every instance passes its
// picture through unchanged; rendered pictures worth showing are copied into
// pooled surfaces and sent to Studio through the one sender that all
// instances of the process share (the tap context).
#include <atomic>
#include <cstdint>
#include <memory>
#include <mutex>
#include <string>
#include <unordered_map>
#include <utility>

#include "platform/cvpool/cvpool.h"
#include "sdk/openfx/ofx_support.h"
#include "transport/ipc_sender.h"
#include "transport/surface_pool.h"

namespace pelko {

inline constexpr const char* kResolvePluginId = "org.pelkolab.pelkoResolve";
inline constexpr const char* kResolveLabel = "Pelko Transmit";
inline constexpr const char* kResolveGrouping = "Pelko";

// Process-wide state shared by every instance and every picture on its way.
struct TapContext {
  TapContext();
  ~TapContext();  // Deactivate, Disconnect, then the pool's buffers go
  TapContext(const TapContext&) = delete;
  TapContext& operator=(const TapContext&) = delete;

  // The serial of this render; the newest claim of a frame time wins.
  uint64_t ClaimRender(double time);

  static constexpr size_t kMaxClaims = 32;

  IpcSender sender;
  SurfacePool pool;
  std::atomic<uint64_t> lastHash{0};
  std::atomic<uint32_t> renders{0};
  std::atomic<uint32_t> unique{0};
  std::atomic<int64_t> lastSendUs{0};
  std::mutex claimMutex;
  std::unordered_map<double, uint64_t> claims;  // frame time -> newest serial
  uint64_t claimSeq = 0;
};

// Holds the tap context while anyone uses it; the first instance of a
// process (or the first after the last one went) creates and connects it.
struct SharedCtx {
  std::mutex mutex;
  std::weak_ptr<TapContext> weak;

  static SharedCtx& Get();
  std::shared_ptr<TapContext> Acquire();
};

// One tapped picture on its way to Deliver; owns one reference to `buffer`
// until Deliver hands it on or drops it.
struct Frame {
  platform::CVPixelBufferRef buffer = nullptr;
  int32_t width = 0, height = 0;
  int32_t rateNum = 0, rateDen = 0;
  double time = 0;
  int64_t hostUs = 0;
};

// Sends the picture unless a newer render claimed its frame time meanwhile.
void Deliver(TapContext& ctx, Frame& frame, uint64_t serial);

// A host frame rate as the fraction the sender reports.
std::pair<int, int> RateToRational(double rate);

// How long a CPU picture waits for a newer render of its time, and the
// delivery gap (four frame durations) worth a line.
uint64_t HoldDelayNs(int rateNum, int rateDen);
int64_t SendGapLimitUs(int rateNum, int rateDen);

// 64-bit FNV-1a over 64 sampled BGRA pixels of a picture.
uint64_t ContentFingerprint(const uint8_t* base, size_t bytesPerRow, int width, int height);

// Microseconds of the uptime clock.
int64_t NowUs();

class PelkoTransmit : public OFX::ImageEffect {
 public:
  explicit PelkoTransmit(OfxImageEffectHandle handle);
  ~PelkoTransmit() override;

  void render(const OFX::RenderArguments& args) override;
  void changedParam(const OFX::InstanceChangedArgs& args, const std::string& paramName) override;

  void LogRenderLead(double time, int rateNum, int rateDen, int64_t nowUs);
  void CpuTap(OFX::Image* src, OFX::Image* dst, double time, uint64_t serial);
  // The GPU branch (gpu_tap.cpp): the images' pixels are GPU buffers.
  void GpuTap(const OFX::RenderArguments& args, OFX::Image* src, OFX::Image* dst);

  const std::shared_ptr<TapContext>& context() const { return ctx; }

 private:
  void CountSkip(double scaleX, const OFX::Image* src);
  void PassThrough(OFX::Image* src, OFX::Image* dst);
  void AccountCpuTap(int64_t us, int width, int height);

  int64_t cpuTapUs = 0;
  int32_t cpuTapCount = 0;
  std::shared_ptr<TapContext> ctx;
  OFX::Clip* outputClip = nullptr;
  OFX::Clip* sourceClip = nullptr;
  OFX::BooleanParam* transmitAudio = nullptr;
  bool leadValid = false;
  double leadAnchorTime = 0;
  double leadLastTime = 0;
  int64_t leadAnchorUs = 0;
  int64_t leadLastUs = 0;
  int64_t leadLoggedUs = 0;
  int32_t skipCount = 0;
};

class PelkoFactory : public OFX::PluginFactoryHelper<PelkoFactory> {
 public:
  PelkoFactory();
  void describe(OFX::ImageEffectDescriptor& desc) override;
  void describeInContext(OFX::ImageEffectDescriptor& desc, OFX::ContextEnum context) override;
  OFX::ImageEffect* createInstance(OfxImageEffectHandle handle, OFX::ContextEnum context) override;
};

// The build's web-site and support addresses.
const char* WebsiteUrl();
const char* SupportEmail();

}  // namespace pelko
