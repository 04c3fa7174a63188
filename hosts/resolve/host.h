#pragma once
// The host side of the OpenFX image-effect API for one loaded plug-in: the
// objects behind its handles, the suites it fetches, and the calls the
// player makes (actions, parameter changes, renders).
#include <atomic>
#include <cstdint>
#include <functional>
#include <map>
#include <memory>
#include <mutex>
#include <set>
#include <string>
#include <vector>

#include "hosts/resolve/bars.h"
#include "hosts/resolve/props.h"
#include "sdk/openfx/ofxGPURender.h"
#include "sdk/openfx/ofxImageEffect.h"

namespace resolvehost {

struct HostConfig {
  int width = 1920, height = 1080;
  double rate = 25.0;
  int frames = 250;
  unsigned threads = 0;      // multi-thread suite's CPU count; 0 = hardware
  int sequentialRender = 2;  // what the host says of itself: 0 never, 1 always, 2 sometimes
  bool metal = false;        // what the host says: Metal render supported
  // GPU mode: renders have Metal enabled and the images' pixels live in GPU
  // buffers; with or without the host's command queue in the arguments.
  enum class Gpu { kOff, kQueue, kNoQueue } gpu = Gpu::kOff;
  size_t rowPad = 0;   // extra bytes per image row
  bool verify = true;  // check that the output equals the source
  bool stamp = false;  // the frame number as a stamp (hosts/picture_stamp.h) in the top left corner
};

struct Instance;

struct ParamObj {
  ParamObj() { HandleAdd(this, HandleKind::kParam); }
  ~ParamObj() { HandleRemove(this, HandleKind::kParam); }
  uint32_t magic = kMagic;
  std::string type, name;
  PropSet props{PropSet::Kind::kParam};
  Instance* owner = nullptr;  // null on descriptors
  std::mutex mu;
  double value = 0;     // first component of every valued type
  double more[3] = {};  // components 2 to 4 (2D, 3D, RGB, RGBA)
  std::string text;     // string and custom parameters
  static constexpr uint32_t kMagic = 0x0f5e7002;
};

struct ParamSetObj {
  ParamSetObj() { HandleAdd(this, HandleKind::kParamSet); }
  ~ParamSetObj() { HandleRemove(this, HandleKind::kParamSet); }
  ParamSetObj(const ParamSetObj&) = delete;
  ParamSetObj& operator=(const ParamSetObj&) = delete;
  uint32_t magic = kMagic;
  PropSet* effectProps = nullptr;
  Instance* owner = nullptr;
  std::vector<std::unique_ptr<ParamObj>> params;
  ParamObj* Find(const std::string& name);
  static constexpr uint32_t kMagic = 0x0f5e7003;
};

struct ClipObj {
  ClipObj() { HandleAdd(this, HandleKind::kClip); }
  ~ClipObj() { HandleRemove(this, HandleKind::kClip); }
  uint32_t magic = kMagic;
  std::string name;
  PropSet props{PropSet::Kind::kClip};
  Instance* owner = nullptr;
  static constexpr uint32_t kMagic = 0x0f5e7004;
};

// A plug-in descriptor (describe, describe in context) or an instance.
struct EffectObj {
  uint32_t magic = kMagic;
  bool isInstance = false;
  PropSet props{PropSet::Kind::kEffect};
  ParamSetObj params;
  std::vector<std::unique_ptr<ClipObj>> clips;
  ClipObj* FindClip(const std::string& name);
  EffectObj() {
    params.effectProps = &props;
    HandleAdd(this, HandleKind::kEffect);
  }
  virtual ~EffectObj() {
    HandleRemove(this, HandleKind::kEffect);
    magic = 0;
  }
  OfxImageEffectHandle handle() { return reinterpret_cast<OfxImageEffectHandle>(this); }
  static constexpr uint32_t kMagic = 0x0f5e7005;
};

struct Instance : EffectObj {
  int id = 0;
  // The render in progress; the clips hand out its images.
  std::mutex renderMu;
  bool rendering = false;
  double renderTime = 0;
  double renderScale = 1;
  Frame* output = nullptr;
  std::shared_ptr<Frame> outputFrame;
};

class Host {
 public:
  explicit Host(const HostConfig& cfg);
  ~Host();
  static Host* Current();

  OfxHost* ofxHost() { return &ofxHost_; }
  const HostConfig& config() const { return cfg_; }
  PropSet& hostProps() { return hostProps_; }

  // Main entry of the loaded plug-in.
  void SetEntry(OfxPluginEntryPoint* entry) { entry_ = entry; }
  OfxStatus Call(const char* action, const void* handle, OfxPropertySetHandle in = nullptr,
                 OfxPropertySetHandle out = nullptr);

  EffectObj& descriptor() { return descriptor_; }
  std::unique_ptr<EffectObj> NewContextDescriptor();
  EffectObj* contextDescriptor() { return contextDescriptor_.get(); }
  void SetContextDescriptor(std::unique_ptr<EffectObj> d) { contextDescriptor_ = std::move(d); }

  // A new instance built from the filter-context descriptor, parameters at
  // their defaults overridden by `initial` (name -> value).
  std::unique_ptr<Instance> MakeInstance(int id, const std::map<std::string, double>& initial);

  // Sets a parameter as the user would and runs the instance-changed
  // bracket; answers the InstanceChanged status.
  OfxStatus UserChangesParam(Instance& inst, const std::string& name, double value, double time);
  OfxStatus UserPressesButton(Instance& inst, const std::string& name, double time);
  // The plug-in changed a parameter itself.
  void PluginChangedParam(ParamObj& p);

  // Renders the whole frame at `time` and `scale` into the instance's output.
  struct RenderResult {
    OfxStatus status;
    int width, height;
    int64_t us;
    int mismatchedRows, firstMismatch;  // first is -1 when the output matches (or is not checked)
    int64_t gpuWaitUs = 0;              // GPU mode: from the render's return until the queue was idle
  };
  // The Metal arguments follow the configuration's GPU mode.
  RenderResult Render(Instance& inst, double time, double scale, void* unused = nullptr);

  // GPU mode: the device and the host's command queue (null otherwise).
  const platform::gpu::DeviceRef& gpuDevice() const { return gpuDevice_; }
  const platform::gpu::CommandQueueRef& gpuQueue() const { return gpuQueue_; }

  // Generated source picture, shared between instances.
  std::shared_ptr<Frame> Source(double time, double scale);

  // Images the plug-in fetched and has not released.
  void TrackImage(PropSet* image);
  bool ReleaseImage(PropSet* image);
  int LiveImages();

 private:
  HostConfig cfg_;
  OfxHost ofxHost_{};
  PropSet hostProps_{PropSet::Kind::kHost};
  OfxPluginEntryPoint* entry_ = nullptr;
  EffectObj descriptor_;
  std::unique_ptr<EffectObj> contextDescriptor_;
  std::mutex imagesMu_;
  std::set<PropSet*> images_;
  platform::gpu::DeviceRef gpuDevice_;
  platform::gpu::CommandQueueRef gpuQueue_;
  std::mutex sourceMu_;
  std::vector<std::pair<std::pair<double, double>, std::shared_ptr<Frame>>> sources_;
};

const void* FetchSuite(OfxPropertySetHandle host, const char* name, int version);

}  // namespace resolvehost
