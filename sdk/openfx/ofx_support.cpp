/*
 * Connects a plug-in's C++ objects to the host's C suites. Static tables convert between the enum
 * values and the host's property strings in both directions. Every property access goes through
 * PropertySet, which calls the property suite and turns a failing status into Exception::Suite
 * unless the caller opts out. Descriptors write properties while the plug-in is being described;
 * Image, Clip, Param and ImageEffect wrap handles that exist at render time. ImageProcessor clips
 * the render window to the destination image, then runs a GPU path or splits the rows across the
 * host's threads.
 */
#include "sdk/openfx/ofx_support.h"

#include <algorithm>
#include <atomic>
#include <cstdarg>
#include <cstdio>
#include <exception>
#include <mutex>

namespace OFX {

namespace {

// One host string paired with its enum value; each table is scanned linearly in both directions,
// and the first match wins.
struct Names {
  const char* text;
  int value;
};
constexpr Names kContexts[] = {
    {kOfxImageEffectContextGenerator, eContextGenerator},   {kOfxImageEffectContextFilter, eContextFilter},
    {kOfxImageEffectContextTransition, eContextTransition}, {kOfxImageEffectContextPaint, eContextPaint},
    {kOfxImageEffectContextGeneral, eContextGeneral},       {kOfxImageEffectContextRetimer, eContextRetimer}};
constexpr Names kDepths[] = {{kOfxBitDepthNone, eBitDepthNone},
                             {kOfxBitDepthByte, eBitDepthUByte},
                             {kOfxBitDepthShort, eBitDepthUShort},
                             {kOfxBitDepthHalf, eBitDepthHalf},
                             {kOfxBitDepthFloat, eBitDepthFloat}};
constexpr Names kComponents[] = {{kOfxImageComponentNone, ePixelComponentNone},
                                 {kOfxImageComponentRGBA, ePixelComponentRGBA},
                                 {kOfxImageComponentRGB, ePixelComponentRGB},
                                 {kOfxImageComponentAlpha, ePixelComponentAlpha}};

// Returns the string for v, or `otherwise` when v is absent; for example eContextNone is not in
// kContexts, so it maps to the general-context string.
template <size_t N>
const char* ToText(const Names (&table)[N], int v, const char* otherwise) {
  for (const auto& n : table)
    if (n.value == v) return n.text;
  return otherwise;
}
// Exact, case-sensitive comparison of s against each table string; an unmatched string yields
// `otherwise`.
template <size_t N>
int FromText(const Names (&table)[N], const std::string& s, int otherwise) {
  for (const auto& n : table)
    if (s == n.text) return n.value;
  return otherwise;
}

// Default log sink; adds the newline that Log's formatted text does not carry.
void StderrSink(const char* line) {
  std::fprintf(stderr, "%s\n", line);
}
// Atomic so that SetLogSink and Log on different host threads never tear the function pointer.
std::atomic<LogSink> g_sink{StderrSink};

// Any non-OK status becomes Exception::Suite with the message "what name"; a null name leaves only
// "what ". For example Check(err, "set", "x") gives "set x (status N)".
void Check(OfxStatus st, const char* what, const char* name) {
  if (st != kOfxStatOK) throw Exception::Suite(st, std::string(what) + " " + (name ? name : ""));
}

// Read from suites() on every call, and throws HostInadequate instead of returning null, so
// callers may dereference the result directly. The two accessors below follow the same rule.
const OfxPropertySuiteV1* Props() {
  if (!suites().property) throw Exception::HostInadequate("no property suite");
  return suites().property;
}
const OfxImageEffectSuiteV1* Effects() {
  if (!suites().imageEffect) throw Exception::HostInadequate("no image effect suite");
  return suites().imageEffect;
}
const OfxParameterSuiteV1* Params() {
  if (!suites().parameter) throw Exception::HostInadequate("no parameter suite");
  return suites().parameter;
}

}  // namespace

// A context missing from the table falls back to the general context, never to an empty string.
const char* mapContextEnumToString(ContextEnum c) {
  return ToText(kContexts, c, kOfxImageEffectContextGeneral);
}
// An unknown context string maps to eContextNone.
ContextEnum mapContextStringToEnum(const std::string& s) {
  return ContextEnum(FromText(kContexts, s, eContextNone));
}
const char* mapBitDepthEnumToString(BitDepthEnum d) {
  return ToText(kDepths, d, kOfxBitDepthNone);
}
// An unknown depth string maps to eBitDepthCustom, while the host's "none" string still maps to
// eBitDepthNone.
BitDepthEnum mapBitDepthStringToEnum(const std::string& s) {
  return BitDepthEnum(FromText(kDepths, s, eBitDepthCustom));
}
const char* mapPixelComponentEnumToString(PixelComponentEnum c) {
  return ToText(kComponents, c, kOfxImageComponentNone);
}
PixelComponentEnum mapPixelComponentStringToEnum(const std::string& s) {
  return PixelComponentEnum(FromText(kComponents, s, ePixelComponentCustom));
}

// Appends the numeric status to the message and keeps it in `status` so handlers can tell failures
// apart.
Exception::Suite::Suite(OfxStatus st, const std::string& what)
    : std::runtime_error(what + " (status " + std::to_string(st) + ")"), status(st) {}

// A null sink restores standard error rather than leaving logging with no destination.
void SetLogSink(LogSink sink) {
  g_sink.store(sink ? sink : StderrSink);
}

// Formats into a fixed 1024-byte buffer; vsnprintf truncates longer text and still terminates it.
// The sink is loaded once per line.
void Log(const char* format, ...) {
  char line[1024];
  va_list ap;
  va_start(ap, format);
  std::vsnprintf(line, sizeof line, format, ap);
  va_end(ap);
  g_sink.load()(line);
}

// ---- PropertySet

void PropertySet::propSetInt(const char* name, int v, int i, bool t) {
  // The suite takes the index before the value, the reverse of this method's own parameter order.
  // With t false a failure is ignored silently.
  OfxStatus st = Props()->propSetInt(handle_, name, i, v);
  if (t) Check(st, "set", name);
}
void PropertySet::propSetDouble(const char* name, double v, int i, bool t) {
  OfxStatus st = Props()->propSetDouble(handle_, name, i, v);
  if (t) Check(st, "set", name);
}
void PropertySet::propSetString(const char* name, const std::string& v, int i, bool t) {
  OfxStatus st = Props()->propSetString(handle_, name, i, v.c_str());
  if (t) Check(st, "set", name);
}
void PropertySet::propSetPointer(const char* name, void* v, int i, bool t) {
  OfxStatus st = Props()->propSetPointer(handle_, name, i, v);
  if (t) Check(st, "set", name);
}
int PropertySet::propGetInt(const char* name, int i, bool t) const {
  int v = 0;
  OfxStatus st = Props()->propGetInt(handle_, name, i, &v);
  // On failure the getter answers 0 rather than whatever the host may have written into v.
  if (st != kOfxStatOK) {
    if (t) Check(st, "get", name);
    return 0;
  }
  return v;
}
double PropertySet::propGetDouble(const char* name, int i, bool t) const {
  double v = 0;
  OfxStatus st = Props()->propGetDouble(handle_, name, i, &v);
  if (st != kOfxStatOK) {
    if (t) Check(st, "get", name);
    return 0;
  }
  return v;
}
std::string PropertySet::propGetString(const char* name, int i, bool t) const {
  char* v = nullptr;
  OfxStatus st = Props()->propGetString(handle_, name, i, &v);
  // An OK status that delivers a null pointer counts as kOfxStatErrValue. Returning v builds a
  // std::string that holds its own copy of the host's characters.
  if (st != kOfxStatOK || !v) {
    if (t) Check(st == kOfxStatOK ? kOfxStatErrValue : st, "get", name);
    return {};
  }
  return v;
}
void* PropertySet::propGetPointer(const char* name, int i, bool t) const {
  void* v = nullptr;
  OfxStatus st = Props()->propGetPointer(handle_, name, i, &v);
  if (st != kOfxStatOK) {
    if (t) Check(st, "get", name);
    return nullptr;
  }
  return v;
}
int PropertySet::propGetDimension(const char* name, bool t) const {
  int n = 0;
  OfxStatus st = Props()->propGetDimension(handle_, name, &n);
  if (st != kOfxStatOK) {
    if (t) Check(st, "dimension of", name);
    return 0;
  }
  return n;
}

// ---- descriptors

ParamDescriptor::ParamDescriptor(const std::string& name, OfxPropertySetHandle props)
    : name_(name), props_(props) {}
// Only the main label is required (a failure throws); the host may reject the short and long
// labels without an error.
void ParamDescriptor::setLabels(const std::string& l, const std::string& s, const std::string& lo) {
  props_.propSetString(kOfxPropLabel, l);
  props_.propSetString(kOfxPropShortLabel, s, 0, false);
  props_.propSetString(kOfxPropLongLabel, lo, 0, false);
}
void ParamDescriptor::setHint(const std::string& hint) {
  props_.propSetString(kOfxParamPropHint, hint);
}
void ParamDescriptor::setParent(const GroupParamDescriptor& g) {
  // Links the parameter to its group purely by the group's name string.
  props_.propSetString(kOfxParamPropParent, g.getName());
}
void ParamDescriptor::setEnabled(bool v) {
  // The bool converts to 0 or 1 for the integer property. The other flag setters below do the
  // same.
  props_.propSetInt(kOfxParamPropEnabled, v);
}
void ParamDescriptor::setIsSecret(bool v) {
  props_.propSetInt(kOfxParamPropSecret, v);
}
void ValueParamDescriptor::setAnimates(bool v) {
  props_.propSetInt(kOfxParamPropAnimates, v);
}
void ValueParamDescriptor::setEvaluateOnChange(bool v) {
  props_.propSetInt(kOfxParamPropEvaluateOnChange, v);
}
void ValueParamDescriptor::setIsPersistent(bool v) {
  props_.propSetInt(kOfxParamPropPersistant, v);
}
void BooleanParamDescriptor::setDefault(bool v) {
  props_.propSetInt(kOfxParamPropDefault, v);
}
void GroupParamDescriptor::setOpen(bool v) {
  props_.propSetInt(kOfxParamPropGroupOpen, v);
}

ClipDescriptor::ClipDescriptor(const std::string& name, OfxPropertySetHandle props)
    : name_(name), props_(props) {}
void ClipDescriptor::setLabels(const std::string& l, const std::string& s, const std::string& lo) {
  props_.propSetString(kOfxPropLabel, l);
  props_.propSetString(kOfxPropShortLabel, s, 0, false);
  props_.propSetString(kOfxPropLongLabel, lo, 0, false);
}
// Each call writes the next index of the property and then bumps components_, so the first call
// fills index 0 and the second index 1. Repeated components become duplicate entries.
void ClipDescriptor::addSupportedComponent(PixelComponentEnum c) {
  props_.propSetString(kOfxImageEffectPropSupportedComponents, mapPixelComponentEnumToString(c),
                       components_++);
}
void ClipDescriptor::setSupportsTiles(bool v) {
  props_.propSetInt(kOfxImageEffectPropSupportsTiles, v);
}
void ClipDescriptor::setOptional(bool v) {
  props_.propSetInt(kOfxImageClipPropOptional, v);
}
void ClipDescriptor::setTemporalClipAccess(bool v) {
  props_.propSetInt(kOfxImageEffectPropTemporalClipAccess, v);
}
void ClipDescriptor::setIsMask(bool v) {
  props_.propSetInt(kOfxImageClipPropIsMask, v);
}

// The host's property set is fetched here, so a failure throws from the constructor and no
// descriptor is created.
ImageEffectDescriptor::ImageEffectDescriptor(OfxImageEffectHandle handle) : handle_(handle) {
  OfxPropertySetHandle p = nullptr;
  Check(Effects()->getPropertySet(handle, &p), "property set of", "descriptor");
  props_ = PropertySet(p);
}
ImageEffectDescriptor::~ImageEffectDescriptor() = default;

void ImageEffectDescriptor::setLabels(const std::string& l, const std::string& s, const std::string& lo) {
  props_.propSetString(kOfxPropLabel, l);
  props_.propSetString(kOfxPropShortLabel, s, 0, false);
  props_.propSetString(kOfxPropLongLabel, lo, 0, false);
}
void ImageEffectDescriptor::setPluginGrouping(const std::string& g) {
  props_.propSetString(kOfxImageEffectPluginPropGrouping, g);
}
void ImageEffectDescriptor::setPluginDescription(const std::string& d) {
  props_.propSetString(kOfxPropPluginDescription, d, 0, false);
}
void ImageEffectDescriptor::addSupportedContext(ContextEnum c) {
  // contexts_ and depths_ grow the same way as a clip's component list: one new index per call.
  props_.propSetString(kOfxImageEffectPropSupportedContexts, mapContextEnumToString(c), contexts_++);
}
void ImageEffectDescriptor::addSupportedBitDepth(BitDepthEnum d) {
  props_.propSetString(kOfxImageEffectPropSupportedPixelDepths, mapBitDepthEnumToString(d), depths_++);
}
void ImageEffectDescriptor::setSupportsTiles(bool v) {
  props_.propSetInt(kOfxImageEffectPropSupportsTiles, v);
}
void ImageEffectDescriptor::setSupportsMultiResolution(bool v) {
  props_.propSetInt(kOfxImageEffectPropSupportsMultiResolution, v);
}
void ImageEffectDescriptor::setHostFrameThreading(bool v) {
  props_.propSetInt(kOfxImageEffectPluginPropHostFrameThreading, v);
}
void ImageEffectDescriptor::setSingleInstance(bool v) {
  props_.propSetInt(kOfxImageEffectPluginPropSingleInstance, v);
}
void ImageEffectDescriptor::setRenderThreadSafety(RenderSafetyEnum v) {
  // Any value other than the two named ones is sent as fully safe.
  props_.propSetString(kOfxImageEffectPluginRenderThreadSafety,
                       v == eRenderUnsafe         ? kOfxImageEffectRenderUnsafe
                       : v == eRenderInstanceSafe ? kOfxImageEffectRenderInstanceSafe
                                                  : kOfxImageEffectRenderFullySafe);
}
void ImageEffectDescriptor::setSequentialRender(bool v) {
  // Non-throwing, so a host that lacks this property does not stop the describe step.
  props_.propSetInt(kOfxImageEffectInstancePropSequentialRender, v, 0, false);
}
void ImageEffectDescriptor::setTemporalClipAccess(bool v) {
  props_.propSetInt(kOfxImageEffectPropTemporalClipAccess, v);
}

// If clipDefine fails, Check throws before anything is stored. The returned pointer stays valid
// for the descriptor's lifetime, because the vector holds unique_ptrs and the objects themselves
// never move.
ClipDescriptor* ImageEffectDescriptor::defineClip(const std::string& name) {
  OfxPropertySetHandle p = nullptr;
  Check(Effects()->clipDefine(handle_, name.c_str(), &p), "define clip", name.c_str());
  clips_.push_back(std::make_unique<ClipDescriptor>(name, p));
  return clips_.back().get();
}
OfxPropertySetHandle ImageEffectDescriptor::defineParam(const char* type, const std::string& name) {
  // The parameter set is fetched lazily on the first define and then cached in paramSet_.
  if (!paramSet_) Check(Effects()->getParamSet(handle_, &paramSet_), "parameter set of", "descriptor");
  OfxPropertySetHandle p = nullptr;
  Check(Params()->paramDefine(paramSet_, type, name.c_str(), &p), "define parameter", name.c_str());
  return p;
}
BooleanParamDescriptor* ImageEffectDescriptor::defineBooleanParam(const std::string& name) {
  // defineParam runs before the descriptor is built, so a failed define throws and params_ is left
  // unchanged.
  auto d = std::make_unique<BooleanParamDescriptor>(name, defineParam(kOfxParamTypeBoolean, name));
  auto* raw = d.get();
  params_.push_back(std::move(d));
  return raw;
}
GroupParamDescriptor* ImageEffectDescriptor::defineGroupParam(const std::string& name) {
  auto d = std::make_unique<GroupParamDescriptor>(name, defineParam(kOfxParamTypeGroup, name));
  auto* raw = d.get();
  params_.push_back(std::move(d));
  return raw;
}
PushButtonParamDescriptor* ImageEffectDescriptor::definePushButtonParam(const std::string& name) {
  auto d = std::make_unique<PushButtonParamDescriptor>(name, defineParam(kOfxParamTypePushButton, name));
  auto* raw = d.get();
  params_.push_back(std::move(d));
  return raw;
}

// ---- images and clips

Image::Image(OfxPropertySetHandle handle) : props_(handle) {
  // These reads use the throwing defaults, so an image missing data, bounds, row bytes, depth or
  // components fails construction.
  data_ = props_.propGetPointer(kOfxImagePropData);
  // Fills x1, y1, x2, y2 in that order from indices 0 to 3 of the bounds property.
  for (int i = 0; i < 4; ++i) (&bounds_.x1)[i] = props_.propGetInt(kOfxImagePropBounds, i);
  rowBytes_ = props_.propGetInt(kOfxImagePropRowBytes);
  depth_ = mapBitDepthStringToEnum(props_.propGetString(kOfxImageEffectPropPixelDepth));
  components_ = mapPixelComponentStringToEnum(props_.propGetString(kOfxImageEffectPropComponents));
  // Bytes per component: 1 for UByte, 2 for UShort or Half, and 4 for every other depth. For
  // example RGBA float gives 4 × 4 = 16 pixel bytes, and unknown components give 0.
  int bytes = depth_ == eBitDepthUByte ? 1 : depth_ == eBitDepthUShort || depth_ == eBitDepthHalf ? 2 : 4;
  pixelBytes_ = bytes * getPixelComponentCount();
}
Image::~Image() {
  // The image is handed back to the host only when the image-effect suite is present.
  if (suites().imageEffect) suites().imageEffect->clipReleaseImage(props_.handle());
}
int Image::getPixelComponentCount() const {
  switch (components_) {
    case ePixelComponentRGBA:
      return 4;
    case ePixelComponentRGB:
      return 3;
    case ePixelComponentAlpha:
      return 1;
    default:
      // None and Custom count as zero components, which makes pixelBytes_ 0 and every
      // getPixelAddress call return null.
      return 0;
  }
}
OfxRectI Image::getRegionOfDefinition() const {
  OfxRectI r{};
  // Non-throwing: if the host fails, the result keeps the zeros it was initialised with.
  for (int i = 0; i < 4; ++i) (&r.x1)[i] = props_.propGetInt(kOfxImagePropRegionOfDefinition, i, false);
  return r;
}
OfxPointD Image::getRenderScale() const {
  return {props_.propGetDouble(kOfxImageEffectPropRenderScale, 0, false),
          props_.propGetDouble(kOfxImageEffectPropRenderScale, 1, false)};
}
double Image::getPixelAspectRatio() const {
  return props_.propGetDouble(kOfxImagePropPixelAspectRatio, 0, false);
}
FieldEnum Image::getField() const {
  // Any string not listed below, an empty one included, maps to eFieldNone.
  std::string f = props_.propGetString(kOfxImagePropField, 0, false);
  if (f == kOfxImageFieldBoth) return eFieldBoth;
  if (f == kOfxImageFieldLower) return eFieldLower;
  if (f == kOfxImageFieldUpper) return eFieldUpper;
  if (f == kOfxImageFieldSingle) return eFieldSingle;
  if (f == kOfxImageFieldDoubled) return eFieldDoubled;
  return eFieldNone;
}
std::string Image::getUniqueIdentifier() const {
  return props_.propGetString(kOfxImagePropUniqueIdentifier, 0, false);
}
void* Image::getPixelAddress(int x, int y) const {
  // The bounds are half-open, so x2 and y2 lie outside the image.
  if (!data_ || x < bounds_.x1 || x >= bounds_.x2 || y < bounds_.y1 || y >= bounds_.y2 || pixelBytes_ == 0) {
    return nullptr;
  }
  // The products are computed in ptrdiff_t to avoid int overflow. Example: bounds start at
  // (10,20), rowBytes 4000, pixelBytes 16; pixel (12,21) sits at 1×4000 + 2×16 = 4032 bytes past
  // data_.
  return static_cast<char*>(data_) + ptrdiff_t(y - bounds_.y1) * rowBytes_ +
         ptrdiff_t(x - bounds_.x1) * pixelBytes_;
}

Clip::Clip(const std::string& name, OfxImageClipHandle handle, OfxPropertySetHandle props)
    : name_(name), handle_(handle), props_(props) {}
bool Clip::isConnected() const {
  // Non-throwing, so a failed read reports the clip as disconnected.
  return props_.propGetInt(kOfxImageClipPropConnected, 0, false) != 0;
}
BitDepthEnum Clip::getPixelDepth() const {
  return mapBitDepthStringToEnum(props_.propGetString(kOfxImageEffectPropPixelDepth, 0, false));
}
PixelComponentEnum Clip::getPixelComponents() const {
  return mapPixelComponentStringToEnum(props_.propGetString(kOfxImageEffectPropComponents, 0, false));
}
double Clip::getFrameRate() const {
  return props_.propGetDouble(kOfxImageEffectPropFrameRate, 0, false);
}
double Clip::getPixelAspectRatio() const {
  return props_.propGetDouble(kOfxImagePropPixelAspectRatio, 0, false);
}
OfxRectD Clip::getRegionOfDefinition(double t) const {
  OfxRectD r{};
  // Unlike the property getters above, a failure here throws, naming the clip.
  Check(Effects()->clipGetRegionOfDefinition(handle_, t, &r), "region of definition of", name_.c_str());
  return r;
}
Image* Clip::fetchImage(double t) {
  OfxPropertySetHandle h = nullptr;
  // A null region requests the whole image. A failure or a null handle gives nullptr instead of an
  // exception, and the caller owns and must delete the result.
  if (Effects()->clipGetImage(handle_, t, nullptr, &h) != kOfxStatOK || !h) return nullptr;
  return new Image(h);
}
Image* Clip::fetchImage(double t, const OfxRectD& region) {
  OfxPropertySetHandle h = nullptr;
  if (Effects()->clipGetImage(handle_, t, &region, &h) != kOfxStatOK || !h) return nullptr;
  return new Image(h);
}

// ---- parameters

Param::Param(const std::string& name, OfxParamHandle handle) : name_(name), handle_(handle) {
  OfxPropertySetHandle p = nullptr;
  // A parameter whose property set cannot be fetched is never constructed.
  Check(Params()->paramGetPropertySet(handle, &p), "properties of parameter", name.c_str());
  props_ = PropertySet(p);
}
bool BooleanParam::getValue() const {
  int v = 0;
  // The host stores the boolean as an int; any nonzero value reads as true.
  Check(Params()->paramGetValue(handle_, &v), "value of", name_.c_str());
  return v != 0;
}
bool BooleanParam::getValueAtTime(double t) const {
  int v = 0;
  Check(Params()->paramGetValueAtTime(handle_, t, &v), "value of", name_.c_str());
  return v != 0;
}
void BooleanParam::setValue(bool v) {
  // The bool passes through the variadic suite call as an int.
  Check(Params()->paramSetValue(handle_, int(v)), "set", name_.c_str());
}

// ---- effect instance

ImageEffect::ImageEffect(OfxImageEffectHandle handle) : handle_(handle) {
  // Both the property set and the parameter set are fetched at construction, and either failure
  // throws.
  OfxPropertySetHandle p = nullptr;
  Check(Effects()->getPropertySet(handle, &p), "property set of", "instance");
  props_ = PropertySet(p);
  Check(Effects()->getParamSet(handle, &paramSet_), "parameter set of", "instance");
}
ImageEffect::~ImageEffect() = default;

ContextEnum ImageEffect::getContext() const {
  // Throwing read; an unrecognised context string yields eContextNone.
  return mapContextStringToEnum(props_.propGetString(kOfxImageEffectPropContext));
}
double ImageEffect::getFrameRate() const {
  return props_.propGetDouble(kOfxImageEffectPropFrameRate, 0, false);
}
bool ImageEffect::abort() const {
  // Asks the host whether the current render should stop; any nonzero answer means yes.
  return Effects()->abort(handle_) != 0;
}

Clip* ImageEffect::fetchClip(const std::string& name) {
  // operator[] inserts an empty slot. If the lookup below throws, the slot stays empty and the
  // next call tries again.
  auto& slot = clips_[name];
  if (!slot) {
    OfxImageClipHandle clip = nullptr;
    OfxPropertySetHandle props = nullptr;
    Check(Effects()->clipGetHandle(handle_, name.c_str(), &clip, &props), "clip", name.c_str());
    slot = std::make_unique<Clip>(name, clip, props);
  }
  return slot.get();
}
BooleanParam* ImageEffect::fetchBooleanParam(const std::string& name) {
  auto& slot = params_[name];
  if (!slot) {
    OfxParamHandle h = nullptr;
    // nullptr skips the property-set output, which Param's constructor fetches itself.
    Check(Params()->paramGetHandle(paramSet_, name.c_str(), &h, nullptr), "parameter", name.c_str());
    slot = std::make_unique<BooleanParam>(name, h);
  }
  // The same map holds every parameter kind, so a name cached as a different Param subclass is
  // rejected here instead of being misused.
  auto* b = dynamic_cast<BooleanParam*>(slot.get());
  if (!b) throw Exception::Suite(kOfxStatErrValue, "parameter " + name + " fetched as another kind");
  return b;
}
void ImageEffect::setSequentialRender(bool v) {
  props_.propSetInt(kOfxImageEffectInstancePropSequentialRender, v, 0, false);
}
// Default handlers ignore the change; subclasses override them to react.
void ImageEffect::changedParam(const InstanceChangedArgs&, const std::string&) {}
void ImageEffect::changedClip(const InstanceChangedArgs&, const std::string&) {}

// ---- image processor

void ImageProcessor::setGPURenderArgs(const RenderArguments& a) {
  // Copies only the GPU switches and queue pointers, which process() uses to choose a render path.
  _isEnabledOpenCLRender = a.isEnabledOpenCLRender;
  _isEnabledCudaRender = a.isEnabledCudaRender;
  _isEnabledMetalRender = a.isEnabledMetalRender;
  _pOpenCLCmdQ = a.pOpenCLCmdQ;
  _pCudaStream = a.pCudaStream;
  _pMetalCmdQ = a.pMetalCmdQ;
}

namespace {
// State shared by every band: mu guards `error`, which keeps only the first exception thrown.
struct Bands {
  ImageProcessor* proc;
  OfxRectI window;
  std::mutex mu;
  std::exception_ptr error;
};
// Runs on host threads: nothing may escape into the host.
void RunBand(unsigned int index, unsigned int count, void* arg) {
  // Rows are split proportionally, with int64_t preventing overflow. Example: window rows 0 to 10,
  // count 4 gives bands [0,2), [2,5), [5,7) and [7,10).
  auto* b = static_cast<Bands*>(arg);
  const int h = b->window.y2 - b->window.y1;
  OfxRectI band = b->window;
  band.y1 = b->window.y1 + int(int64_t(h) * index / count);
  band.y2 = b->window.y1 + int(int64_t(h) * (index + 1) / count);
  if (band.y1 >= band.y2) return;
  // Exceptions must be caught here because this function returns into the host's threading code.
  try {
    b->proc->multiThreadProcessImages(band);
  } catch (...) {
    std::lock_guard<std::mutex> lock(b->mu);
    if (!b->error) b->error = std::current_exception();
  }
}
}  // namespace

void ImageProcessor::process() {
  // With no destination image nothing runs, not even preProcess or postProcess.
  if (!_dstImg) return;
  // Work only inside the destination image.
  const OfxRectI& db = _dstImg->getBounds();
  OfxRectI w = _renderWindow;
  w.x1 = std::max(w.x1, db.x1);
  w.y1 = std::max(w.y1, db.y1);
  w.x2 = std::min(w.x2, db.x2);
  w.y2 = std::min(w.y2, db.y2);
  // An empty intersection returns before preProcess, so that hook only runs when there is work.
  if (w.x1 >= w.x2 || w.y1 >= w.y2) return;
  // The clipped window is stored so that the GPU paths and subclasses see the same window.
  _renderWindow = w;

  preProcess();
  // Order of preference: Metal, then CUDA, then OpenCL, then CPU. Metal and OpenCL also need a
  // queue pointer; CUDA does not.
  if (_isEnabledMetalRender && _pMetalCmdQ) {
    processImagesMetal();
  } else if (_isEnabledCudaRender) {
    processImagesCUDA();
  } else if (_isEnabledOpenCLRender && _pOpenCLCmdQ) {
    processImagesOpenCL();
  } else {
    Bands bands{this, w, {}, {}};
    unsigned int cpus = 1;
    const OfxMultiThreadSuiteV1* mt = suites().multiThread;
    // cpus stays 1 without the multithread suite, and falls back to 1 if the count query fails.
    if (mt && mt->multiThreadNumCPUs(&cpus) != kOfxStatOK) cpus = 1;
    // The band count is cpus capped at the number of rows, and at least 1; for example 8 CPUs over
    // 5 rows gives 5 bands of one row each.
    unsigned int n = std::max(1u, std::min<unsigned int>(cpus, unsigned(w.y2 - w.y1)));
    // The bands run inline instead when there is no suite, only one band, or the host's
    // multiThread call fails.
    if (!mt || n == 1 || mt->multiThread(RunBand, n, &bands) != kOfxStatOK) {
      // No threads to be had (or already on a spawned one): one band here.
      bands.error = nullptr;
      RunBand(0, 1, &bands);
    }
    // The first band's exception is rethrown only after every band has finished, and postProcess
    // is then skipped.
    if (bands.error) std::rethrow_exception(bands.error);
  }
  postProcess();
}

// ---- factory

PluginFactory::PluginFactory(const std::string& id, unsigned int maj, unsigned int min)
    : id_(id), major_(maj), minor_(min) {
  // pluginIdentifier points into id_, which lives as long as this non-copyable factory. mainEntry
  // is filled later, through setMainEntry.
  plugin_.pluginApi = kOfxImageEffectPluginApi;
  plugin_.apiVersion = kOfxImageEffectPluginApiVersion;
  plugin_.pluginIdentifier = id_.c_str();
  plugin_.pluginVersionMajor = maj;
  plugin_.pluginVersionMinor = min;
  plugin_.setHost = &Private::setHost;
}

}  // namespace OFX
