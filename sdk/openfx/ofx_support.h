#pragma once
// Our small C++ layer over the OpenFX image-effect API: the plug-in supplies
// a factory (PluginFactoryHelper<T>), an effect (ImageEffect) and image
// processors (ImageProcessor); this library supplies the two exported entry
// points, routes host actions to them and wraps clips, images and
// parameters. Every host entry catches everything, logs it and answers the
// host with a status, so no exception crosses into the host.
#include <map>
#include <memory>
#include <stdexcept>
#include <string>
#include <vector>

#include "sdk/openfx/ofxGPURender.h"
#include "sdk/openfx/ofxImageEffect.h"

namespace OFX {

enum ContextEnum {
  eContextNone,
  eContextGenerator,
  eContextFilter,
  eContextTransition,
  eContextPaint,
  eContextGeneral,
  eContextRetimer
};
enum BitDepthEnum {
  eBitDepthNone,
  eBitDepthUByte,
  eBitDepthUShort,
  eBitDepthHalf,
  eBitDepthFloat,
  eBitDepthCustom
};
enum PixelComponentEnum {
  ePixelComponentNone,
  ePixelComponentRGBA,
  ePixelComponentRGB,
  ePixelComponentAlpha,
  ePixelComponentCustom
};
enum FieldEnum { eFieldNone, eFieldBoth, eFieldLower, eFieldUpper, eFieldSingle, eFieldDoubled };
enum InstanceChangeReason { eChangeUserEdit, eChangePluginEdit, eChangeTime };
enum RenderSafetyEnum { eRenderUnsafe, eRenderInstanceSafe, eRenderFullySafe };

const char* mapContextEnumToString(ContextEnum);
ContextEnum mapContextStringToEnum(const std::string&);
const char* mapBitDepthEnumToString(BitDepthEnum);
BitDepthEnum mapBitDepthStringToEnum(const std::string&);
const char* mapPixelComponentEnumToString(PixelComponentEnum);
PixelComponentEnum mapPixelComponentStringToEnum(const std::string&);

namespace Exception {
// A suite call answered with a failure status.
struct Suite : std::runtime_error {
  Suite(OfxStatus status, const std::string& what);
  OfxStatus status;
};
// The host lacks a suite or feature the plug-in needs.
struct HostInadequate : std::runtime_error {
  using std::runtime_error::runtime_error;
};
}  // namespace Exception

// Where the library's own lines go (exceptions caught at host entries,
// missing suites). Default: standard error. The sink must be thread-safe.
using LogSink = void (*)(const char* line);
void SetLogSink(LogSink sink);
void Log(const char* format, ...) __attribute__((format(printf, 1, 2)));

// The suites fetched at load.
struct Suites {
  OfxHost* host = nullptr;
  const OfxPropertySuiteV1* property = nullptr;
  const OfxImageEffectSuiteV1* imageEffect = nullptr;
  const OfxParameterSuiteV1* parameter = nullptr;
  const OfxMemorySuiteV1* memory = nullptr;
  const OfxMultiThreadSuiteV1* multiThread = nullptr;
  const OfxMessageSuiteV1* message = nullptr;
};
const Suites& suites();

// A property set reached through the host's property suite. Getters and
// setters throw Exception::Suite on failure unless told not to, in which
// case a getter answers the type's zero value.
class PropertySet {
 public:
  explicit PropertySet(OfxPropertySetHandle h = nullptr) : handle_(h) {}
  OfxPropertySetHandle handle() const { return handle_; }

  void propSetInt(const char* name, int value, int index = 0, bool throwOnFailure = true);
  void propSetDouble(const char* name, double value, int index = 0, bool throwOnFailure = true);
  void propSetString(const char* name, const std::string& value, int index = 0, bool throwOnFailure = true);
  void propSetPointer(const char* name, void* value, int index = 0, bool throwOnFailure = true);
  int propGetInt(const char* name, int index = 0, bool throwOnFailure = true) const;
  double propGetDouble(const char* name, int index = 0, bool throwOnFailure = true) const;
  std::string propGetString(const char* name, int index = 0, bool throwOnFailure = true) const;
  void* propGetPointer(const char* name, int index = 0, bool throwOnFailure = true) const;
  int propGetDimension(const char* name, bool throwOnFailure = true) const;

 private:
  OfxPropertySetHandle handle_;
};

// What the host says about itself, read at load.
struct ImageEffectHostDescription {
  std::string hostName;
  std::string hostLabel;
  int APIVersionMajor = 1, APIVersionMinor = 0;
  bool hostIsBackground = false;
  bool supportsOverlays = false;
  bool supportsMultiResolution = false;
  bool supportsTiles = false;
  bool temporalClipAccess = false;
  bool supportsMultipleClipDepths = false;
  int sequentialRender = 0;  // 0 never, 1 always, 2 sometimes
  bool supportsMetalRender = false;
  bool supportsOpenCLRender = false;
  bool supportsCudaRender = false;
  std::vector<ContextEnum> supportedContexts;
  std::vector<BitDepthEnum> supportedPixelDepths;
};
const ImageEffectHostDescription* getImageEffectHostDescription();

class GroupParamDescriptor;

class ParamDescriptor {
 public:
  ParamDescriptor(const std::string& name, OfxPropertySetHandle props);
  virtual ~ParamDescriptor() = default;
  const std::string& getName() const { return name_; }
  PropertySet& getPropertySet() { return props_; }
  void setLabels(const std::string& label, const std::string& shortLabel, const std::string& longLabel);
  void setLabel(const std::string& label) { setLabels(label, label, label); }
  void setHint(const std::string& hint);
  void setParent(const GroupParamDescriptor& group);
  void setEnabled(bool v);
  void setIsSecret(bool v);

 protected:
  std::string name_;
  PropertySet props_;
};

class ValueParamDescriptor : public ParamDescriptor {
 public:
  using ParamDescriptor::ParamDescriptor;
  void setAnimates(bool v);
  void setEvaluateOnChange(bool v);
  void setIsPersistent(bool v);
};

class BooleanParamDescriptor : public ValueParamDescriptor {
 public:
  using ValueParamDescriptor::ValueParamDescriptor;
  void setDefault(bool v);
};

class GroupParamDescriptor : public ParamDescriptor {
 public:
  using ParamDescriptor::ParamDescriptor;
  void setOpen(bool v);
};

class PushButtonParamDescriptor : public ParamDescriptor {
 public:
  using ParamDescriptor::ParamDescriptor;
};

class ClipDescriptor {
 public:
  ClipDescriptor(const std::string& name, OfxPropertySetHandle props);
  const std::string& getName() const { return name_; }
  PropertySet& getPropertySet() { return props_; }
  void setLabels(const std::string& label, const std::string& shortLabel, const std::string& longLabel);
  void addSupportedComponent(PixelComponentEnum c);
  void setSupportsTiles(bool v);
  void setOptional(bool v);
  void setTemporalClipAccess(bool v);
  void setIsMask(bool v);

 private:
  std::string name_;
  PropertySet props_;
  int components_ = 0;
};

// The plug-in descriptor handed to describe and describeInContext. Owns the
// clip and parameter descriptors it defines.
class ImageEffectDescriptor {
 public:
  explicit ImageEffectDescriptor(OfxImageEffectHandle handle);
  ~ImageEffectDescriptor();
  OfxImageEffectHandle getHandle() const { return handle_; }
  PropertySet& getPropertySet() { return props_; }

  void setLabels(const std::string& label, const std::string& shortLabel, const std::string& longLabel);
  void setLabel(const std::string& label) { setLabels(label, label, label); }
  void setPluginGrouping(const std::string& group);
  void setPluginDescription(const std::string& description);
  void addSupportedContext(ContextEnum c);
  void addSupportedBitDepth(BitDepthEnum d);
  void setSupportsTiles(bool v);
  void setSupportsMultiResolution(bool v);
  void setHostFrameThreading(bool v);
  void setSingleInstance(bool v);
  void setRenderThreadSafety(RenderSafetyEnum v);
  void setSequentialRender(bool v);
  void setTemporalClipAccess(bool v);

  ClipDescriptor* defineClip(const std::string& name);
  BooleanParamDescriptor* defineBooleanParam(const std::string& name);
  GroupParamDescriptor* defineGroupParam(const std::string& name);
  PushButtonParamDescriptor* definePushButtonParam(const std::string& name);

 private:
  OfxPropertySetHandle defineParam(const char* type, const std::string& name);

  OfxImageEffectHandle handle_;
  PropertySet props_;
  OfxParamSetHandle paramSet_ = nullptr;
  int contexts_ = 0, depths_ = 0;
  std::vector<std::unique_ptr<ClipDescriptor>> clips_;
  std::vector<std::unique_ptr<ParamDescriptor>> params_;
};

// An image fetched from a clip; released to the host when deleted.
class Image {
 public:
  explicit Image(OfxPropertySetHandle handle);
  ~Image();
  Image(const Image&) = delete;
  Image& operator=(const Image&) = delete;

  PropertySet& getPropertySet() { return props_; }
  void* getPixelData() const { return data_; }
  const OfxRectI& getBounds() const { return bounds_; }
  OfxRectI getRegionOfDefinition() const;
  int getRowBytes() const { return rowBytes_; }
  BitDepthEnum getPixelDepth() const { return depth_; }
  PixelComponentEnum getPixelComponents() const { return components_; }
  int getPixelComponentCount() const;
  int getPixelBytes() const { return pixelBytes_; }
  OfxPointD getRenderScale() const;
  double getPixelAspectRatio() const;
  FieldEnum getField() const;
  std::string getUniqueIdentifier() const;
  // Address of pixel (x, y), or null outside the bounds.
  void* getPixelAddress(int x, int y) const;

 private:
  PropertySet props_;
  void* data_ = nullptr;
  OfxRectI bounds_{};
  int rowBytes_ = 0;
  BitDepthEnum depth_ = eBitDepthNone;
  PixelComponentEnum components_ = ePixelComponentNone;
  int pixelBytes_ = 0;
};

class Clip {
 public:
  Clip(const std::string& name, OfxImageClipHandle handle, OfxPropertySetHandle props);
  const std::string& name() const { return name_; }
  OfxImageClipHandle getHandle() const { return handle_; }
  PropertySet& getPropertySet() { return props_; }
  bool isConnected() const;
  BitDepthEnum getPixelDepth() const;
  PixelComponentEnum getPixelComponents() const;
  double getFrameRate() const;
  double getPixelAspectRatio() const;
  OfxRectD getRegionOfDefinition(double t) const;
  // The image at time t, or null when the host has none; the caller owns it.
  Image* fetchImage(double t);
  Image* fetchImage(double t, const OfxRectD& region);

 private:
  std::string name_;
  OfxImageClipHandle handle_;
  PropertySet props_;
};

class Param {
 public:
  Param(const std::string& name, OfxParamHandle handle);
  virtual ~Param() = default;
  const std::string& getName() const { return name_; }
  OfxParamHandle getHandle() const { return handle_; }
  PropertySet& getPropertySet() { return props_; }

 protected:
  std::string name_;
  OfxParamHandle handle_;
  PropertySet props_;
};

class BooleanParam : public Param {
 public:
  using Param::Param;
  bool getValue() const;
  bool getValueAtTime(double t) const;
  void setValue(bool v);
};

struct RenderArguments {
  double time = 0;
  OfxPointD renderScale{1, 1};
  OfxRectI renderWindow{};
  FieldEnum fieldToRender = eFieldNone;
  bool sequentialRenderStatus = false;
  bool interactiveRenderStatus = false;
  bool renderQualityDraft = false;
  bool isEnabledOpenCLRender = false;
  bool isEnabledCudaRender = false;
  bool isEnabledMetalRender = false;
  void* pOpenCLCmdQ = nullptr;
  void* pCudaStream = nullptr;
  void* pMetalCmdQ = nullptr;
};

struct InstanceChangedArgs {
  InstanceChangeReason reason = eChangeUserEdit;
  double time = 0;
  OfxPointD renderScale{1, 1};
};

// One effect instance. Actions the subclass does not override keep the
// host's defaults (identity, regions, frames needed, clip preferences,
// sequence begin and end, time domain).
class ImageEffect {
 public:
  explicit ImageEffect(OfxImageEffectHandle handle);
  virtual ~ImageEffect();
  ImageEffect(const ImageEffect&) = delete;
  ImageEffect& operator=(const ImageEffect&) = delete;

  OfxImageEffectHandle getHandle() const { return handle_; }
  PropertySet& getPropertySet() { return props_; }
  ContextEnum getContext() const;
  double getFrameRate() const;
  bool abort() const;

  // Owned by the effect; the same object for the same name.
  Clip* fetchClip(const std::string& name);
  BooleanParam* fetchBooleanParam(const std::string& name);

  // Sets the instance's sequential-render property (ignored by hosts that
  // do not know it).
  void setSequentialRender(bool v);

  virtual void render(const RenderArguments& args) = 0;
  virtual void changedParam(const InstanceChangedArgs& args, const std::string& paramName);
  virtual void changedClip(const InstanceChangedArgs& args, const std::string& clipName);
  virtual void purgeCaches() {}
  virtual void syncPrivateData() {}
  virtual void beginEdit() {}
  virtual void endEdit() {}

 private:
  OfxImageEffectHandle handle_;
  PropertySet props_;
  OfxParamSetHandle paramSet_ = nullptr;
  std::map<std::string, std::unique_ptr<Clip>> clips_;
  std::map<std::string, std::unique_ptr<Param>> params_;
};

// Runs work over a render window: process() checks the window against the
// destination image, then splits it into bands of rows and runs
// multiThreadProcessImages once per band on the host's threads (or the GPU
// variant the arguments enable). An exception in a band is carried back to
// the caller of process().
class ImageProcessor {
 public:
  explicit ImageProcessor(ImageEffect& effect) : _effect(effect) {}
  virtual ~ImageProcessor() = default;

  void setDstImg(Image* img) { _dstImg = img; }
  void setRenderWindow(const OfxRectI& window) { _renderWindow = window; }
  void setGPURenderArgs(const RenderArguments& args);
  void process();

  virtual void preProcess() {}
  virtual void multiThreadProcessImages(OfxRectI procWindow) = 0;
  virtual void postProcess() {}
  virtual void processImagesOpenCL() {}
  virtual void processImagesCUDA() {}
  virtual void processImagesMetal() {}

 protected:
  ImageEffect& _effect;
  Image* _dstImg = nullptr;
  OfxRectI _renderWindow{};
  bool _isEnabledOpenCLRender = false, _isEnabledCudaRender = false, _isEnabledMetalRender = false;
  void* _pOpenCLCmdQ = nullptr;
  void* _pCudaStream = nullptr;
  void* _pMetalCmdQ = nullptr;
};

class PluginFactory {
 public:
  PluginFactory(const std::string& id, unsigned int versionMajor, unsigned int versionMinor);
  virtual ~PluginFactory() = default;
  PluginFactory(const PluginFactory&) = delete;
  PluginFactory& operator=(const PluginFactory&) = delete;

  virtual void load() {}
  virtual void unload() {}
  virtual void describe(ImageEffectDescriptor& desc) = 0;
  virtual void describeInContext(ImageEffectDescriptor& desc, ContextEnum context) = 0;
  virtual ImageEffect* createInstance(OfxImageEffectHandle handle, ContextEnum context) = 0;

  const std::string& getID() const { return id_; }
  unsigned int getMajorVersion() const { return major_; }
  unsigned int getMinorVersion() const { return minor_; }
  OfxPlugin* getPlugin() { return &plugin_; }

 protected:
  void setMainEntry(OfxPluginEntryPoint* entry) { plugin_.mainEntry = entry; }

 private:
  std::string id_;
  unsigned int major_, minor_;
  OfxPlugin plugin_{};
};

namespace Private {
void setHost(OfxHost* host);
// Routes one host action to a factory and its instances, behind the guard.
OfxStatus mainEntry(PluginFactory* factory, const char* action, const void* handle,
                    OfxPropertySetHandle inArgs, OfxPropertySetHandle outArgs);
}  // namespace Private

// Gives each factory type its own C entry point for the host.
template <class FACTORY>
class PluginFactoryHelper : public PluginFactory {
 public:
  PluginFactoryHelper(const std::string& id, unsigned int versionMajor, unsigned int versionMinor)
      : PluginFactory(id, versionMajor, versionMinor) {
    instance_ = this;
    setMainEntry(&entry);
  }
  ~PluginFactoryHelper() override { instance_ = nullptr; }

 private:
  static OfxStatus entry(const char* action, const void* handle, OfxPropertySetHandle inArgs,
                         OfxPropertySetHandle outArgs) {
    return Private::mainEntry(instance_, action, handle, inArgs, outArgs);
  }
  static inline PluginFactory* instance_ = nullptr;
};

using PluginFactoryArray = std::vector<PluginFactory*>;

namespace Plugin {
// Supplied by the plug-in: appends its factories. Called once, when the host
// first asks how many plug-ins the binary holds.
void getPluginIDs(PluginFactoryArray& ids);
}  // namespace Plugin

}  // namespace OFX
