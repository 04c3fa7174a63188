/*
 * Implements the host side of an OFX image-effect plug-in interface: the property, image-effect,
 * parameter, memory, multi-thread and message suites, plus the Host class that builds descriptors
 * and instances and drives renders and parameter-change actions. Suites reach the single live Host
 * through g_host, which the Host constructor sets, so a Host must exist before a plug-in fetches
 * or calls any suite. Every handle passed back in from the plug-in is checked against the
 * HandleLive registry and a magic field before it is dereferenced. During Render the instance's
 * renderMu-guarded fields tell ClipGetImage which time and scale to serve. Images handed out are
 * owned by the host's images_ set until released or until the Host is destroyed.
 */
#include "hosts/resolve/host.h"

#include <dlfcn.h>

#include <chrono>
#include <condition_variable>
#include <cstdarg>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <iterator>
#include <limits>
#include <thread>

namespace resolvehost {
namespace {

// The one current host; the constructor sets it and the destructor clears it only if it still
// points at that host, so the suites work only while a Host object is alive.
Host* g_host = nullptr;

EffectObj* EffectFrom(OfxImageEffectHandle h) {
  // Checking the registry first means a stale or foreign pointer is rejected without ever being
  // read; the magic check then catches a live handle of the wrong layout.
  if (!HandleLive(h, HandleKind::kEffect)) return nullptr;
  auto* e = reinterpret_cast<EffectObj*>(h);
  return e->magic == EffectObj::kMagic ? e : nullptr;
}
Instance* InstanceFrom(OfxImageEffectHandle h) {
  // Descriptors share EffectObj with instances, so this rejects any effect whose isInstance flag
  // is false.
  EffectObj* e = EffectFrom(h);
  return e && e->isInstance ? static_cast<Instance*>(e) : nullptr;
}
ClipObj* ClipFrom(OfxImageClipHandle h) {
  if (!HandleLive(h, HandleKind::kClip)) return nullptr;
  auto* c = reinterpret_cast<ClipObj*>(h);
  return c->magic == ClipObj::kMagic ? c : nullptr;
}
ParamObj* ParamFrom(OfxParamHandle h) {
  if (!HandleLive(h, HandleKind::kParam)) return nullptr;
  auto* p = reinterpret_cast<ParamObj*>(h);
  return p->magic == ParamObj::kMagic ? p : nullptr;
}
ParamSetObj* ParamSetFrom(OfxParamSetHandle h) {
  if (!HandleLive(h, HandleKind::kParamSet)) return nullptr;
  auto* p = reinterpret_cast<ParamSetObj*>(h);
  return p->magic == ParamSetObj::kMagic ? p : nullptr;
}

// An image handed to the plug-in: a property set that keeps its pixels.
struct ImageObj : PropSet {
  ImageObj() : PropSet(Kind::kImage) {}
  // Shares ownership of the frame, so the pixels stay valid while the plug-in holds the image even
  // after the source cache has dropped or replaced that frame.
  std::shared_ptr<Frame> pixels;
};

// ---- image effect suite

OfxStatus GetPropertySet(OfxImageEffectHandle h, OfxPropertySetHandle* out) {
  // The same property set serves both descriptors and instances, because both are EffectObj.
  EffectObj* e = EffectFrom(h);
  if (!e || !out) return kOfxStatErrBadHandle;
  *out = e->props.handle();
  return kOfxStatOK;
}

OfxStatus GetParamSet(OfxImageEffectHandle h, OfxParamSetHandle* out) {
  EffectObj* e = EffectFrom(h);
  if (!e || !out) return kOfxStatErrBadHandle;
  *out = reinterpret_cast<OfxParamSetHandle>(&e->params);
  return kOfxStatOK;
}

OfxStatus ClipDefine(OfxImageEffectHandle h, const char* name, OfxPropertySetHandle* out) {
  EffectObj* e = EffectFrom(h);
  // Clips may be defined only on a descriptor; an instance gets its clips copied from the
  // descriptor in MakeInstance.
  if (!e || e->isInstance) return kOfxStatErrBadHandle;
  if (!name || !*name) return kOfxStatErrValue;
  // Clip names must be unique, which lets FindClip return the first match.
  if (e->FindClip(name)) return kOfxStatErrExists;
  auto c = std::make_unique<ClipObj>();
  c->name = name;
  PropSet& p = c->props;
  p.SetString(kOfxPropType, {kOfxTypeClip});
  p.SetString(kOfxPropName, {name});
  p.SetString(kOfxPropLabel, {name});
  p.SetString(kOfxPropShortLabel, {name});
  p.SetString(kOfxPropLongLabel, {name});
  // Starts empty so the plug-in can append the components it supports.
  p.SetString(kOfxImageEffectPropSupportedComponents, {});
  p.SetInt(kOfxImageEffectPropTemporalClipAccess, {0});
  p.SetInt(kOfxImageClipPropOptional, {0});
  p.SetInt(kOfxImageClipPropIsMask, {0});
  p.SetString(kOfxImageClipPropFieldExtraction, {kOfxImageFieldDoubled});
  p.SetInt(kOfxImageEffectPropSupportsTiles, {1});
  if (out) *out = p.handle();
  // Ownership moves into the effect after the handle is written out; the property set lives inside
  // the ClipObj, so the returned handle stays valid as long as the effect exists.
  e->clips.push_back(std::move(c));
  return kOfxStatOK;
}

OfxStatus ClipGetHandle(OfxImageEffectHandle h, const char* name, OfxImageClipHandle* clip,
                        OfxPropertySetHandle* props) {
  Instance* inst = InstanceFrom(h);
  // Only instances have clips with an owner and pixels, so descriptor handles are refused here.
  if (!inst || !clip) return kOfxStatErrBadHandle;
  ClipObj* c = name ? inst->FindClip(name) : nullptr;
  if (!c) return kOfxStatErrUnknown;
  *clip = reinterpret_cast<OfxImageClipHandle>(c);
  if (props) *props = c->props.handle();
  return kOfxStatOK;
}

OfxStatus ClipGetPropertySet(OfxImageClipHandle h, OfxPropertySetHandle* out) {
  ClipObj* c = ClipFrom(h);
  if (!c || !out) return kOfxStatErrBadHandle;
  *out = c->props.handle();
  return kOfxStatOK;
}

OfxStatus ClipGetImage(OfxImageClipHandle h, OfxTime time, const OfxRectD*, OfxPropertySetHandle* out) {
  ClipObj* c = ClipFrom(h);
  // A clip without an owner belongs to a descriptor and has no images to give.
  if (!c || !c->owner || !out) return kOfxStatErrBadHandle;
  Instance& inst = *c->owner;
  double scale;
  std::shared_ptr<Frame> frame;
  {
    std::lock_guard<std::mutex> l(inst.renderMu);
    if (!inst.rendering) return kOfxStatFailed;  // images only during a render
    scale = inst.renderScale;
    if (c->name == kOfxImageEffectOutputClipName) {
      // The output clip serves only the frame being rendered; asking for another time fails rather
      // than returning pixels for the wrong frame.
      if (time != inst.renderTime) return kOfxStatFailed;
      frame = inst.outputFrame;
    }
  }
  // Source is called outside renderMu because it takes its own sourceMu_ and may draw a whole
  // frame; the source clip can be read at any time during the render, always at the render scale.
  if (c->name == kOfxImageEffectSimpleSourceClipName) frame = g_host->Source(time, scale);
  // Any clip other than the output and source clips gets no frame and fails here, as does a render
  // whose output frame is missing.
  if (!frame) return kOfxStatFailed;
  auto img = std::make_unique<ImageObj>();
  img->pixels = frame;
  PropSet& p = *img;
  p.SetString(kOfxPropType, {kOfxTypeImage});
  // In GPU mode the pixel data is the GPU buffer, as Metal renders hand out.
  p.SetPointer(kOfxImagePropData, {frame->buffer ? static_cast<void*>(frame->buffer.get())
                                                 : static_cast<void*>(frame->px.data())});
  p.SetInt(kOfxImagePropBounds, {0, 0, frame->width, frame->height});
  p.SetInt(kOfxImagePropRegionOfDefinition, {0, 0, frame->width, frame->height});
  p.SetInt(kOfxImagePropRowBytes, {int(frame->rowBytes)});
  p.SetString(kOfxImageEffectPropPixelDepth, {kOfxBitDepthFloat});
  p.SetString(kOfxImageEffectPropComponents, {kOfxImageComponentRGBA});
  p.SetString(kOfxImageEffectPropPreMultiplication, {kOfxImageOpaque});
  p.SetDouble(kOfxImageEffectPropRenderScale, {scale, scale});
  p.SetDouble(kOfxImagePropPixelAspectRatio, {1.0});
  p.SetString(kOfxImagePropField, {kOfxImageFieldNone});
  char id[96];
  // Builds an id from clip name, time, scale and frame address, for example "Source/12/0.5/0x…",
  // so two images of the same frame share an id and a reused frame buffer keeps its id; snprintf
  // truncates at 95 characters.
  std::snprintf(id, sizeof id, "%s/%g/%g/%p", c->name.c_str(), time, scale, static_cast<void*>(frame.get()));
  p.SetString(kOfxImagePropUniqueIdentifier, {id});
  *out = img->handle();
  // The image now belongs to images_; ReleaseImage or the Host destructor deletes it.
  g_host->TrackImage(img.release());
  return kOfxStatOK;
}

OfxStatus ClipReleaseImage(OfxPropertySetHandle h) {
  // Only images still in images_ are deleted, so a double release or a foreign handle reports a
  // bad handle instead of freeing memory twice.
  return g_host->ReleaseImage(PropSet::From(h)) ? kOfxStatOK : kOfxStatErrBadHandle;
}

OfxStatus ClipGetRegionOfDefinition(OfxImageClipHandle h, OfxTime, OfxRectD* out) {
  ClipObj* c = ClipFrom(h);
  if (!c || !out) return kOfxStatErrBadHandle;
  *out = {0, 0, double(g_host->config().width), double(g_host->config().height)};  // canonical, PAR 1
  return kOfxStatOK;
}

int Abort(OfxImageEffectHandle) {
  // Renders are never aborted.
  return 0;
}

struct ImageMemory {
  // Registering in the constructor and removing in the destructor keeps HandleLive in step with
  // the object's lifetime.
  ImageMemory() { HandleAdd(this, HandleKind::kImageMemory); }
  ~ImageMemory() { HandleRemove(this, HandleKind::kImageMemory); }
  uint32_t magic = 0x0f5e7006;
  void* data = nullptr;
  int locks = 0;
};

OfxStatus ImageMemoryAlloc(OfxImageEffectHandle, size_t n, OfxImageMemoryHandle* out) {
  if (!out) return kOfxStatErrBadHandle;
  auto* m = new (std::nothrow) ImageMemory;
  // A zero-byte request is rounded up to one byte so every successful allocation gets its own
  // pointer; on failure the half-built object is deleted and the out handle nulled.
  if (!m || posix_memalign(&m->data, 64, n ? n : 1) != 0) {
    delete m;
    *out = nullptr;
    return kOfxStatErrMemory;
  }
  *out = reinterpret_cast<OfxImageMemoryHandle>(m);
  return kOfxStatOK;
}
ImageMemory* MemoryFrom(OfxImageMemoryHandle h) {
  if (!HandleLive(h, HandleKind::kImageMemory)) return nullptr;
  auto* m = reinterpret_cast<ImageMemory*>(h);
  return m->magic == 0x0f5e7006 ? m : nullptr;
}
OfxStatus ImageMemoryFree(OfxImageMemoryHandle h) {
  ImageMemory* m = MemoryFrom(h);
  if (!m) return kOfxStatErrBadHandle;
  std::free(m->data);
  // The magic is cleared before deletion so the freed object cannot still pass the magic check.
  m->magic = 0;
  delete m;
  return kOfxStatOK;
}
OfxStatus ImageMemoryLock(OfxImageMemoryHandle h, void** out) {
  ImageMemory* m = MemoryFrom(h);
  if (!m || !out) return kOfxStatErrBadHandle;
  // The lock count only records nesting; the data never moves, so every lock returns the same
  // pointer.
  ++m->locks;
  *out = m->data;
  return kOfxStatOK;
}
OfxStatus ImageMemoryUnlock(OfxImageMemoryHandle h) {
  ImageMemory* m = MemoryFrom(h);
  if (!m) return kOfxStatErrBadHandle;
  // Extra unlocks are ignored instead of driving the count negative.
  if (m->locks > 0) --m->locks;
  return kOfxStatOK;
}

// The order of the members must follow the suite's struct layout, because the table is built
// positionally.
const OfxImageEffectSuiteV1 kImageEffectSuite = {GetPropertySet,
                                                 GetParamSet,
                                                 ClipDefine,
                                                 ClipGetHandle,
                                                 ClipGetPropertySet,
                                                 ClipGetImage,
                                                 ClipReleaseImage,
                                                 ClipGetRegionOfDefinition,
                                                 Abort,
                                                 ImageMemoryAlloc,
                                                 ImageMemoryFree,
                                                 ImageMemoryLock,
                                                 ImageMemoryUnlock};

// ---- parameter suite

// The standard parameter types, with how many components a value has and
// whether they are doubles (0 components: no value; -1: a string).
struct TypeInfo {
  const char* type;
  // Counts the value components: 1 to 4 for numeric types, -1 for string-like types, 0 for types
  // without a value.
  int components;
  bool isDouble;
};
const TypeInfo kTypes[] = {
    {kOfxParamTypeInteger, 1, false},    {kOfxParamTypeDouble, 1, true},
    {kOfxParamTypeBoolean, 1, false},    {kOfxParamTypeChoice, 1, false},
    {kOfxParamTypeRGBA, 4, true},        {kOfxParamTypeRGB, 3, true},
    {kOfxParamTypeDouble2D, 2, true},    {kOfxParamTypeInteger2D, 2, false},
    {kOfxParamTypeDouble3D, 3, true},    {kOfxParamTypeInteger3D, 3, false},
    {kOfxParamTypeString, -1, false},    {kOfxParamTypeCustom, -1, false},
    {kOfxParamTypeGroup, 0, false},      {kOfxParamTypePage, 0, false},
    {kOfxParamTypePushButton, 0, false},
};
// Linear search over the fixed table; returns null for any type not listed, which ParamDefine
// reports as unsupported.
const TypeInfo* Info(const std::string& t) {
  for (const TypeInfo& i : kTypes)
    if (t == i.type) return &i;
  return nullptr;
}

// True for every type that holds a value, numeric or string; false for group, page, push button
// and unknown types.
bool ValueType(const std::string& t) {
  const TypeInfo* i = Info(t);
  return i && i->components != 0;
}

// Every property the parameter specification gives a parameter of type t,
// with its default.
void DescribeParam(PropSet& ps, const std::string& t, const char* name) {
  // Precondition: t must be one of the types in kTypes, because the lookup is dereferenced without
  // a null check; ParamDefine checks this before calling.
  const TypeInfo& info = *Info(t);
  ps.SetString(kOfxPropType, {kOfxTypeParameter});
  ps.SetString(kOfxPropName, {name});
  ps.SetString(kOfxParamPropType, {t});
  ps.SetString(kOfxPropLabel, {name});
  ps.SetString(kOfxPropShortLabel, {name});
  ps.SetString(kOfxPropLongLabel, {name});
  ps.SetString(kOfxPropIcon, {"", ""});
  ps.SetString(kOfxParamPropScriptName, {name});
  ps.SetString(kOfxParamPropHint, {""});
  ps.SetString(kOfxParamPropParent, {""});
  ps.SetInt(kOfxParamPropEnabled, {1});
  ps.SetInt(kOfxParamPropSecret, {0});
  ps.SetInt(kOfxParamPropCanUndo, {1});
  ps.SetPointer(kOfxParamPropDataPtr, {nullptr});
  ps.SetPointer(kOfxParamPropInteractV1, {nullptr});
  ps.SetDouble(kOfxParamPropInteractSize, {0.0, 0.0});
  ps.SetDouble(kOfxParamPropInteractSizeAspect, {1.0});
  ps.SetInt(kOfxParamPropInteractMinimumSize, {10, 10});
  ps.SetInt(kOfxParamPropInteractPreferedSize, {10, 10});
  ps.SetInt(kOfxParamPropHasHostOverlayHandle, {0});
  ps.SetInt(kOfxParamPropUseHostOverlayHandle, {0});
  if (info.components != 0) {
    // String and custom parameters are marked as not animating, matching the host properties that
    // declare no string or custom animation.
    ps.SetInt(kOfxParamPropAnimates, {t == kOfxParamTypeString || t == kOfxParamTypeCustom ? 0 : 1});
    ps.SetInt(kOfxParamPropIsAnimating, {0});
    ps.SetInt(kOfxParamPropIsAutoKeying, {0});
    ps.SetInt(kOfxParamPropPersistant, {1});
    ps.SetInt(kOfxParamPropEvaluateOnChange, {1});
    ps.SetInt(kOfxParamPropPluginMayWrite, {0});
    ps.SetString(kOfxParamPropCacheInvalidation, {kOfxParamInvalidateValueChange});
  }
  // Numeric types get per-component defaults, limits and display limits sized to their component
  // count, for example three values for a Double3D.
  if (info.components > 0) {
    const size_t n = size_t(info.components);
    if (info.isDouble) {
      // Unbounded doubles use plus and minus the largest double as their limits.
      const double big = std::numeric_limits<double>::max();
      ps.SetDouble(kOfxParamPropDefault, std::vector<double>(n, 0.0));
      ps.SetDouble(kOfxParamPropMin, std::vector<double>(n, -big));
      ps.SetDouble(kOfxParamPropMax, std::vector<double>(n, big));
      ps.SetDouble(kOfxParamPropDisplayMin, std::vector<double>(n, -big));
      ps.SetDouble(kOfxParamPropDisplayMax, std::vector<double>(n, big));
      // Colour parameters get no increment, digits, double type or coordinate system.
      if (t != kOfxParamTypeRGB && t != kOfxParamTypeRGBA) {
        ps.SetDouble(kOfxParamPropIncrement, {1.0});
        ps.SetInt(kOfxParamPropDigits, {2});
        ps.SetString(kOfxParamPropDoubleType, {kOfxParamDoubleTypePlain});
        ps.SetString(kOfxParamPropDefaultCoordinateSystem, {kOfxParamCoordinatesCanonical});
        if (t == kOfxParamTypeDouble) ps.SetInt(kOfxParamPropShowTimeMarker, {0});
      }
    } else {
      ps.SetInt(kOfxParamPropDefault, std::vector<int>(n, 0));
      // Boolean and choice parameters get only a default, no integer range.
      if (t != kOfxParamTypeBoolean && t != kOfxParamTypeChoice) {
        ps.SetInt(kOfxParamPropMin, std::vector<int>(n, std::numeric_limits<int>::min()));
        ps.SetInt(kOfxParamPropMax, std::vector<int>(n, std::numeric_limits<int>::max()));
        ps.SetInt(kOfxParamPropDisplayMin, std::vector<int>(n, std::numeric_limits<int>::min()));
        ps.SetInt(kOfxParamPropDisplayMax, std::vector<int>(n, std::numeric_limits<int>::max()));
      }
    }
    // Starts with no options; the plug-in appends its own choices.
    if (t == kOfxParamTypeChoice) ps.SetString(kOfxParamPropChoiceOption, {});
    static const char* const kXyzw[] = {"x", "y", "z", "w"};
    static const char* const kRgba[] = {"r", "g", "b", "a"};
    // Only multi-component types get dimension labels, for example {"x","y"} for a Double2D and
    // {"r","g","b","a"} for RGBA; the component count is at most 4, so the slice never runs past
    // either array.
    if (n > 1) {
      const bool colour = t == kOfxParamTypeRGB || t == kOfxParamTypeRGBA;
      ps.SetString(kOfxParamPropDimensionLabel,
                   std::vector<std::string>(colour ? kRgba : kXyzw, (colour ? kRgba : kXyzw) + n));
    }
  }
  // String and custom parameters default to the empty string.
  if (info.components < 0) {
    ps.SetString(kOfxParamPropDefault, {""});
    if (t == kOfxParamTypeString) {
      ps.SetString(kOfxParamPropStringMode, {kOfxParamStringIsSingleLine});
      ps.SetInt(kOfxParamPropStringFilePathExists, {1});
    } else {
      ps.SetPointer(kOfxParamPropCustomInterpCallbackV1, {nullptr});
    }
  }
  if (t == kOfxParamTypeGroup) ps.SetInt(kOfxParamPropGroupOpen, {1});
  if (t == kOfxParamTypePage) ps.SetString(kOfxParamPropPageChild, {});
}

OfxStatus ParamDefine(OfxParamSetHandle h, const char* type, const char* name, OfxPropertySetHandle* out) {
  // Nulling the out handle first leaves no stale handle behind on any failure.
  if (out) *out = nullptr;
  ParamSetObj* set = ParamSetFrom(h);
  // A set with an owner belongs to an instance; parameters may be defined only on a descriptor's
  // set.
  if (!set || set->owner) return kOfxStatErrBadHandle;  // descriptors only
  if (!type || !name || !*name) return kOfxStatErrValue;
  std::string t = type;
  if (!Info(t)) {
    // Parametric parameters need a suite this host does not offer.
    std::fprintf(stderr, "resolve-host: parameter %s of type %s is not supported\n", name, type);
    return kOfxStatErrUnsupported;
  }
  // Duplicate names are refused, so Find can return the first match.
  if (set->Find(name)) return kOfxStatErrExists;
  auto p = std::make_unique<ParamObj>();
  p->type = t;
  p->name = name;
  DescribeParam(p->props, t, name);
  if (out) *out = p->props.handle();
  // Ownership moves into the set after the handle is written; the handle points into the ParamObj,
  // which the set keeps alive.
  set->params.push_back(std::move(p));
  return kOfxStatOK;
}

OfxStatus ParamGetHandle(OfxParamSetHandle h, const char* name, OfxParamHandle* param,
                         OfxPropertySetHandle* props) {
  // Whatever happens, the plug-in is not left holding an unset handle.
  if (param) *param = nullptr;
  if (props) *props = nullptr;
  ParamSetObj* set = ParamSetFrom(h);
  if (!set || !param) return kOfxStatErrBadHandle;
  // A null name is treated the same as an unknown name.
  ParamObj* p = name ? set->Find(name) : nullptr;
  if (!p) return kOfxStatErrUnknown;
  *param = reinterpret_cast<OfxParamHandle>(p);
  if (props) *props = p->props.handle();
  return kOfxStatOK;
}

OfxStatus ParamSetGetPropertySet(OfxParamSetHandle h, OfxPropertySetHandle* out) {
  ParamSetObj* set = ParamSetFrom(h);
  if (!set || !out) return kOfxStatErrBadHandle;
  *out = set->effectProps->handle();
  return kOfxStatOK;
}

OfxStatus ParamGetPropertySet(OfxParamHandle h, OfxPropertySetHandle* out) {
  ParamObj* p = ParamFrom(h);
  if (!p || !out) return kOfxStatErrBadHandle;
  *out = p->props.handle();
  return kOfxStatOK;
}

// Reads the value into the plug-in's pointers; `scale` turns a value into a
// derivative (0) or an integral over a span (the span), nothing animating.
OfxStatus GetValue(ParamObj* p, va_list ap, double scale = 1, bool derivative = false) {
  if (!p) return kOfxStatErrBadHandle;
  const TypeInfo* info = Info(p->type);
  if (!info || info->components == 0) return kOfxStatErrUnsupported;
  std::lock_guard<std::mutex> l(p->mu);
  if (info->components < 0) {
    // Derivatives and integrals make no sense for text, so only a plain read is allowed.
    if (derivative || scale != 1) return kOfxStatErrUnsupported;
    char** out = va_arg(ap, char**);
    if (!out) return kOfxStatErrValue;
    *out = const_cast<char*>(p->text.c_str());  // valid until the value changes
    return kOfxStatOK;
  }
  // Component 0 is held in value and later components in more, so an RGBA reads value, more[0],
  // more[1] and more[2] in that order.
  for (int c = 0; c < info->components; ++c) {
    const double v = c == 0 ? p->value : p->more[c - 1];
    // With nothing animating, a derivative is always 0 and an integral over a span is value times
    // its length: a value of 2 from time 3 to 8 gives 2 * 5 = 10.
    const double r = derivative ? 0 : v * scale;
    if (info->isDouble) {
      double* out = va_arg(ap, double*);
      if (!out) return kOfxStatErrValue;
      *out = r;
    } else {
      // Integer parameters support only plain reads; the check sits inside the loop, so on a
      // failure nothing has been written yet, because it triggers on the first component.
      if (derivative || scale != 1) return kOfxStatErrUnsupported;  // doubles only
      int* out = va_arg(ap, int*);
      if (!out) return kOfxStatErrValue;
      *out = int(r);
    }
  }
  return kOfxStatOK;
}

OfxStatus ParamGetValue(OfxParamHandle h, ...) {
  va_list ap;
  va_start(ap, h);
  OfxStatus st = GetValue(ParamFrom(h), ap);
  va_end(ap);
  return st;
}
OfxStatus ParamGetValueAtTime(OfxParamHandle h, OfxTime time, ...) {
  va_list ap;
  va_start(ap, time);
  // The time argument is ignored because every parameter holds a single value.
  OfxStatus st = GetValue(ParamFrom(h), ap);  // nothing animates here
  va_end(ap);
  return st;
}
OfxStatus ParamGetDerivative(OfxParamHandle h, OfxTime time, ...) {
  va_list ap;
  va_start(ap, time);
  OfxStatus st = GetValue(ParamFrom(h), ap, 1, true);
  va_end(ap);
  return st;
}
OfxStatus ParamGetIntegral(OfxParamHandle h, OfxTime time1, OfxTime time2, ...) {
  va_list ap;
  va_start(ap, time2);
  // The span is time2 minus time1, so a reversed span gives a negative integral.
  OfxStatus st = GetValue(ParamFrom(h), ap, time2 - time1);
  va_end(ap);
  return st;
}

OfxStatus SetValue(ParamObj* p, va_list ap) {
  if (!p) return kOfxStatErrBadHandle;
  const TypeInfo* info = Info(p->type);
  // Types without a value, such as push buttons and groups, cannot be set.
  if (!info || info->components == 0) return kOfxStatErrUnsupported;
  {
    std::lock_guard<std::mutex> l(p->mu);
    if (info->components < 0) {
      const char* v = va_arg(ap, const char*);
      if (!v) return kOfxStatErrValue;
      p->text = v;
    } else {
      for (int c = 0; c < info->components; ++c) {
        double v;
        if (info->isDouble) {
          // Variadic float arguments are promoted to double, so reading double here is correct for
          // both float and double callers.
          v = va_arg(ap, double);
        } else {
          const int i = va_arg(ap, int);
          // Booleans are normalised so any non-zero int is stored as 1, for example 5 becomes 1.
          v = p->type == kOfxParamTypeBoolean ? (i != 0) : i;
        }
        (c == 0 ? p->value : p->more[c - 1]) = v;
      }
    }
  }
  // The mutex is released before the change is announced, because the plug-in's instance-changed
  // handler may read this parameter and the non-recursive mutex would deadlock; descriptor
  // parameters have no owner and raise no action.
  if (p->owner) g_host->PluginChangedParam(*p);
  return kOfxStatOK;
}
OfxStatus ParamSetValue(OfxParamHandle h, ...) {
  va_list ap;
  va_start(ap, h);
  OfxStatus st = SetValue(ParamFrom(h), ap);
  va_end(ap);
  return st;
}
OfxStatus ParamSetValueAtTime(OfxParamHandle h, OfxTime time, ...) {
  va_list ap;
  va_start(ap, time);
  // The time argument is ignored and the single value is overwritten, because nothing animates.
  OfxStatus st = SetValue(ParamFrom(h), ap);
  va_end(ap);
  return st;
}
// No keys: parameters here do not animate.
OfxStatus ParamGetNumKeys(OfxParamHandle h, unsigned int* n) {
  if (!ParamFrom(h) || !n) return kOfxStatErrBadHandle;
  *n = 0;
  return kOfxStatOK;
}
OfxStatus ParamGetKeyTime(OfxParamHandle h, unsigned int, OfxTime*) {
  // With no keys, any index is out of range.
  return ParamFrom(h) ? kOfxStatErrBadIndex : kOfxStatErrBadHandle;
}
OfxStatus ParamGetKeyIndex(OfxParamHandle h, OfxTime, int, int*) {
  return ParamFrom(h) ? kOfxStatFailed : kOfxStatErrBadHandle;
}
OfxStatus ParamDeleteKey(OfxParamHandle h, OfxTime) {
  return ParamFrom(h) ? kOfxStatErrBadIndex : kOfxStatErrBadHandle;
}
OfxStatus ParamDeleteAllKeys(OfxParamHandle h) {
  // Deleting all keys succeeds trivially because there are none.
  return ParamFrom(h) ? kOfxStatOK : kOfxStatErrBadHandle;
}
OfxStatus ParamCopy(OfxParamHandle to, OfxParamHandle from, OfxTime, const OfxRangeD*) {
  ParamObj* t = ParamFrom(to);
  ParamObj* f = ParamFrom(from);
  if (!t || !f) return kOfxStatErrBadHandle;
  // Only parameters of the same value-holding type can be copied; groups, pages and buttons are
  // refused.
  if (t->type != f->type || !ValueType(t->type)) return kOfxStatErrValue;
  // Copying a parameter onto itself is skipped, because scoped_lock would otherwise lock the same
  // non-recursive mutex twice.
  if (t != f) {
    std::scoped_lock l(t->mu, f->mu);
    t->value = f->value;
    // Copies every extra component, whether or not the type uses it, so unused slots stay in step
    // too.
    std::copy(std::begin(f->more), std::end(f->more), std::begin(t->more));
    t->text = f->text;
  }
  return kOfxStatOK;
}
OfxStatus ParamEditBegin(OfxParamSetHandle h, const char*) {
  // Edit brackets only check the handle; nothing is grouped for undo.
  return ParamSetFrom(h) ? kOfxStatOK : kOfxStatErrBadHandle;
}
OfxStatus ParamEditEnd(OfxParamSetHandle h) {
  return ParamSetFrom(h) ? kOfxStatOK : kOfxStatErrBadHandle;
}

const OfxParameterSuiteV1 kParameterSuite = {ParamDefine,         ParamGetHandle,   ParamSetGetPropertySet,
                                             ParamGetPropertySet, ParamGetValue,    ParamGetValueAtTime,
                                             ParamGetDerivative,  ParamGetIntegral, ParamSetValue,
                                             ParamSetValueAtTime, ParamGetNumKeys,  ParamGetKeyTime,
                                             ParamGetKeyIndex,    ParamDeleteKey,   ParamDeleteAllKeys,
                                             ParamCopy,           ParamEditBegin,   ParamEditEnd};

// ---- memory suite

OfxStatus MemoryAlloc(void*, size_t n, void** out) {
  if (!out) return kOfxStatErrBadHandle;
  *out = nullptr;
  // Zero-byte requests become one byte so every success returns a distinct pointer that can be
  // registered.
  if (posix_memalign(out, 16, n ? n : 1) != 0) return kOfxStatErrMemory;
  // Registering the block lets MemoryFree reject pointers this suite did not hand out, including
  // ones freed already.
  HandleAdd(*out, HandleKind::kMemory);
  return kOfxStatOK;
}
OfxStatus MemoryFree(void* p) {
  if (!HandleLive(p, HandleKind::kMemory)) return kOfxStatErrBadHandle;
  HandleRemove(p, HandleKind::kMemory);
  std::free(p);
  return kOfxStatOK;
}
const OfxMemorySuiteV1 kMemorySuite = {MemoryAlloc, MemoryFree};

// ---- multi-thread suite: real threads, one per requested index up to the
// CPU count; each runs its share of the indices.

thread_local bool t_spawned = false;
// Index of the work item the current spawned thread is running; read by MultiThreadIndex.
thread_local unsigned t_index = 0;

unsigned NumCpus() {
  // A non-zero configured thread count overrides the hardware count.
  unsigned n = g_host->config().threads;
  // hardware_concurrency may return 0 when unknown, so the result is floored at 1.
  if (n == 0) n = std::max(1u, std::thread::hardware_concurrency());
  return n;
}

OfxStatus MultiThread(OfxThreadFunctionV1 func, unsigned int n, void* arg) {
  if (!func) return kOfxStatFailed;
  // Only spawned threads have the flag set, so a nested call from inside func is refused while
  // calls from the host's own thread proceed.
  if (t_spawned) return kOfxStatErrExists;  // no recursion
  if (n == 0) return kOfxStatOK;
  // Never starts more threads than work items, for example n = 3 on 8 CPUs starts 3 threads.
  const unsigned workers = std::min(n, NumCpus());
  std::vector<std::thread> threads;
  try {
    threads.reserve(workers);
    for (unsigned w = 0; w < workers; ++w) {
      threads.emplace_back([=] {
        t_spawned = true;
        // Work is striped: with n = 10 and 4 workers, thread 1 runs indices 1, 5 and 9.
        for (unsigned i = w; i < n; i += workers) {
          t_index = i;
          func(i, n, arg);
        }
      });
    }
  } catch (const std::system_error&) {
    // If a thread cannot be created, the threads already started are joined before returning, so
    // no thread outlives the call.
    for (auto& t : threads) t.join();
    return kOfxStatFailed;
  }
  for (auto& t : threads) t.join();
  return kOfxStatOK;
}
OfxStatus MultiThreadNumCPUs(unsigned int* n) {
  if (!n) return kOfxStatFailed;
  *n = NumCpus();
  return kOfxStatOK;
}
OfxStatus MultiThreadIndex(unsigned int* i) {
  if (!i) return kOfxStatFailed;
  *i = t_spawned ? t_index : 0;
  return kOfxStatOK;
}
int MultiThreadIsSpawnedThread() {
  return t_spawned ? 1 : 0;
}

struct Mutex {
  Mutex() { HandleAdd(this, HandleKind::kMutex); }
  ~Mutex() { HandleRemove(this, HandleKind::kMutex); }
  uint32_t magic = 0x0f5e7007;
  // Recursive, so the thread holding the lock can lock it again; each lock needs a matching
  // unlock.
  std::recursive_mutex mu;
};
Mutex* MutexFrom(OfxMutexHandle h) {
  if (!HandleLive(h, HandleKind::kMutex)) return nullptr;
  auto* m = reinterpret_cast<Mutex*>(h);
  return m->magic == 0x0f5e7007 ? m : nullptr;
}
OfxStatus MutexCreate(OfxMutexHandle* out, int lockCount) {
  if (!out) return kOfxStatErrBadHandle;
  auto* m = new Mutex;
  // The creating thread starts out holding the mutex lockCount times.
  for (int i = 0; i < lockCount; ++i) m->mu.lock();
  *out = reinterpret_cast<OfxMutexHandle>(m);
  return kOfxStatOK;
}
OfxStatus MutexDestroy(const OfxMutexHandle h) {
  Mutex* m = MutexFrom(h);
  if (!m) return kOfxStatErrBadHandle;
  // The magic is cleared before deletion so the freed object cannot still pass the magic check.
  m->magic = 0;
  delete m;
  return kOfxStatOK;
}
OfxStatus MutexLock(const OfxMutexHandle h) {
  Mutex* m = MutexFrom(h);
  if (!m) return kOfxStatErrBadHandle;
  m->mu.lock();
  return kOfxStatOK;
}
OfxStatus MutexUnLock(const OfxMutexHandle h) {
  Mutex* m = MutexFrom(h);
  if (!m) return kOfxStatErrBadHandle;
  m->mu.unlock();
  return kOfxStatOK;
}
OfxStatus MutexTryLock(const OfxMutexHandle h) {
  Mutex* m = MutexFrom(h);
  if (!m) return kOfxStatErrBadHandle;
  return m->mu.try_lock() ? kOfxStatOK : kOfxStatFailed;
}
const OfxMultiThreadSuiteV1 kMultiThreadSuite = {
    MultiThread, MultiThreadNumCPUs, MultiThreadIndex, MultiThreadIsSpawnedThread, MutexCreate, MutexDestroy,
    MutexLock,   MutexUnLock,        MutexTryLock};

// ---- message suite: messages become lines on standard error.

OfxStatus Post(const char* kind, void* handle, const char* type, const char* id, const char* format,
               va_list ap) {
  if (!format) return kOfxStatFailed;
  char text[2048];
  // Text longer than the buffer is cut to 2047 characters.
  std::vsnprintf(text, sizeof text, format, ap);
  std::fprintf(stderr, "resolve-host: %s %s%s%s from %p: %s\n", kind, type ? type : "?", id && *id ? " " : "",
               id ? id : "", handle, text);
  // Questions cannot be put to a user here, so they are always answered no.
  if (type && std::strcmp(type, kOfxMessageQuestion) == 0) return kOfxStatReplyNo;  // no one to ask
  return kOfxStatOK;
}
OfxStatus Message(void* handle, const char* type, const char* id, const char* format, ...) {
  va_list ap;
  va_start(ap, format);
  OfxStatus st = Post("message", handle, type, id, format, ap);
  va_end(ap);
  return st;
}
OfxStatus PersistentMessage(void* handle, const char* type, const char* id, const char* format, ...) {
  va_list ap;
  va_start(ap, format);
  OfxStatus st = Post("persistent message", handle, type, id, format, ap);
  va_end(ap);
  return st;
}
OfxStatus ClearPersistentMessage(void*) {
  return kOfxStatOK;
}
const OfxMessageSuiteV2 kMessageSuite = {Message, PersistentMessage, ClearPersistentMessage};

}  // namespace

const void* FetchSuite(OfxPropertySetHandle host, const char* name, int version) {
  // Suites are handed out only to callers that present this host's own property set, and only
  // while a host exists.
  if (!g_host || !name || PropSet::From(host) != &g_host->hostProps()) return nullptr;
  std::string n = name;
  if (n == kOfxPropertySuite && version == 1) return PropertySuite();
  if (n == kOfxImageEffectSuite && version == 1) return &kImageEffectSuite;
  if (n == kOfxParameterSuite && version == 1) return &kParameterSuite;
  if (n == kOfxMemorySuite && version == 1) return &kMemorySuite;
  if (n == kOfxMultiThreadSuite && version == 1) return &kMultiThreadSuite;
  // Versions 1 and 2 of the message suite receive the same version 2 table.
  if (n == kOfxMessageSuite && (version == 1 || version == 2)) return &kMessageSuite;
  return nullptr;
}

// Linear search returning the first match; ParamDefine's duplicate check keeps names unique.
ParamObj* ParamSetObj::Find(const std::string& name) {
  for (auto& p : params)
    if (p->name == name) return p.get();
  return nullptr;
}

ClipObj* EffectObj::FindClip(const std::string& name) {
  for (auto& c : clips)
    if (c->name == name) return c.get();
  return nullptr;
}

Host::Host(const HostConfig& cfg) : cfg_(cfg) {
  // The latest Host becomes the current one for every suite call.
  g_host = this;
  ofxHost_.host = hostProps_.handle();
  // The plug-in is given the OfxHost structure, whose fetchSuite routes every suite request to
  // FetchSuite.
  ofxHost_.fetchSuite = FetchSuite;
  PropSet& h = hostProps_;
  h.SetString(kOfxPropType, {kOfxTypeImageEffectHost});
  h.SetString(kOfxPropName, {"io.pelko.stand-in.resolve"});
  h.SetString(kOfxPropLabel, {"Resolve stand-in"});
  h.SetInt(kOfxPropVersion, {1, 0, 0});
  h.SetString(kOfxPropVersionLabel, {"1.0.0"});
  h.SetInt(kOfxPropAPIVersion, {1, 4});
  h.SetInt(kOfxImageEffectHostPropIsBackground, {0});
  h.SetInt(kOfxImageEffectPropSupportsOverlays, {0});
  h.SetInt(kOfxImageEffectPropSupportsMultiResolution, {1});
  h.SetInt(kOfxImageEffectPropSupportsTiles, {0});
  h.SetInt(kOfxImageEffectPropTemporalClipAccess, {1});
  h.SetString(kOfxImageEffectPropSupportedComponents, {kOfxImageComponentRGBA});
  h.SetString(kOfxImageEffectPropSupportedContexts,
              {kOfxImageEffectContextFilter, kOfxImageEffectContextGeneral});
  h.SetString(kOfxImageEffectPropSupportedPixelDepths, {kOfxBitDepthFloat});
  h.SetInt(kOfxImageEffectPropSupportsMultipleClipDepths, {0});
  h.SetInt(kOfxImageEffectPropSupportsMultipleClipPARs, {0});
  h.SetInt(kOfxImageEffectPropSetableFrameRate, {0});
  h.SetInt(kOfxImageEffectPropSetableFielding, {0});
  h.SetInt(kOfxImageEffectInstancePropSequentialRender, {cfg.sequentialRender});
  h.SetInt(kOfxParamHostPropSupportsCustomInteract, {0});
  h.SetInt(kOfxParamHostPropSupportsCustomAnimation, {0});
  h.SetInt(kOfxParamHostPropSupportsStringAnimation, {0});
  h.SetInt(kOfxParamHostPropSupportsBooleanAnimation, {0});
  h.SetInt(kOfxParamHostPropSupportsChoiceAnimation, {0});
  h.SetInt(kOfxParamHostPropMaxParameters, {-1});
  h.SetInt(kOfxParamHostPropMaxPages, {0});
  h.SetInt(kOfxParamHostPropPageRowColumnCount, {0, 0});
  h.SetPointer(kOfxPropHostOSHandle, {nullptr});
  // Any GPU mode advertises GPU rendering even if no device is found; without a device gpuQueue_
  // stays null, and frames then carry no GPU buffer.
  if (cfg.gpu != HostConfig::Gpu::kOff) {
    cfg_.metal = true;
    gpuDevice_ = platform::gpu::CreateSystemDefaultDevice();
    if (gpuDevice_) gpuQueue_ = gpuDevice_->newCommandQueue();
  }
  h.SetString(kOfxImageEffectPropMetalRenderSupported, {cfg_.metal ? "true" : "false"});
  h.SetString(kOfxImageEffectPropOpenCLRenderSupported, {"false"});
  h.SetString(kOfxImageEffectPropCudaRenderSupported, {"false"});

  // The plug-in descriptor starts with every property the image-effect
  // specification gives it, at its default, so a plug-in may read, append
  // to and set any of them.
  PropSet& d = descriptor_.props;
  d.SetString(kOfxPropType, {kOfxTypeImageEffect});
  d.SetString(kOfxPropLabel, {""});
  d.SetString(kOfxPropShortLabel, {""});
  d.SetString(kOfxPropLongLabel, {""});
  d.SetInt(kOfxPropVersion, {0});
  d.SetString(kOfxPropVersionLabel, {""});
  d.SetString(kOfxPropPluginDescription, {""});
  d.SetString(kOfxImageEffectPropSupportedContexts, {});
  d.SetString(kOfxImageEffectPluginPropGrouping, {""});
  d.SetInt(kOfxImageEffectPluginPropSingleInstance, {0});
  d.SetString(kOfxImageEffectPluginRenderThreadSafety, {kOfxImageEffectRenderInstanceSafe});
  d.SetInt(kOfxImageEffectPluginPropHostFrameThreading, {1});
  d.SetPointer(kOfxImageEffectPluginPropOverlayInteractV1, {nullptr});
  d.SetPointer(kOfxImageEffectPluginPropOverlayInteractV2, {nullptr});
  d.SetInt(kOfxImageEffectPropSupportsMultiResolution, {1});
  d.SetInt(kOfxImageEffectPropSupportsTiles, {1});
  d.SetInt(kOfxImageEffectPropTemporalClipAccess, {0});
  d.SetString(kOfxImageEffectPropSupportedPixelDepths, {});
  d.SetInt(kOfxImageEffectPluginPropFieldRenderTwiceAlways, {1});
  d.SetInt(kOfxImageEffectPropSupportsMultipleClipDepths, {0});
  d.SetInt(kOfxImageEffectPropSupportsMultipleClipPARs, {0});
  d.SetString(kOfxImageEffectPropClipPreferencesSlaveParam, {});
  d.SetInt(kOfxImageEffectInstancePropSequentialRender, {0});
  d.SetString(kOfxImageEffectPropOpenGLRenderSupported, {"false"});
  d.SetString(kOfxImageEffectPropMetalRenderSupported, {"false"});
  d.SetString(kOfxImageEffectPropOpenCLRenderSupported, {"false"});
  d.SetString(kOfxImageEffectPropCudaRenderSupported, {"false"});
  d.SetString(kOfxImageEffectPropCudaStreamSupported, {"false"});
  d.SetString(kOfxPluginPropFilePath, {""});
}

Host::~Host() {
  std::lock_guard<std::mutex> l(imagesMu_);
  // Images the plug-in never released are deleted here, under the same lock ReleaseImage uses.
  for (PropSet* p : images_) delete static_cast<ImageObj*>(p);
  images_.clear();
  // Cleared only if no later Host has already replaced it.
  if (g_host == this) g_host = nullptr;
}

Host* Host::Current() {
  return g_host;
}

OfxStatus Host::Call(const char* action, const void* handle, OfxPropertySetHandle in,
                     OfxPropertySetHandle out) {
  // Returns a fatal status when no plug-in entry point has been set.
  return entry_ ? entry_(action, handle, in, out) : kOfxStatErrFatal;
}

std::unique_ptr<EffectObj> Host::NewContextDescriptor() {
  auto d = std::make_unique<EffectObj>();
  // Each context descriptor starts from a copy of the plug-in descriptor's properties, so changes
  // made to one context do not reach another.
  d->props.CopyFrom(descriptor_.props);
  return d;
}

// Precondition: contextDescriptor_ must be set, since it is dereferenced; the instance copies its
// clips and parameters.
std::unique_ptr<Instance> Host::MakeInstance(int id, const std::map<std::string, double>& initial) {
  auto inst = std::make_unique<Instance>();
  inst->isInstance = true;
  inst->id = id;
  // Setting the owner marks the set as an instance's, so ParamDefine refuses it and SetValue
  // announces changes.
  inst->params.owner = inst.get();
  const EffectObj& d = *contextDescriptor_;
  PropSet& p = inst->props;
  p.CopyFrom(d.props);
  p.SetString(kOfxPropType, {kOfxTypeImageEffectInstance});
  // Every instance is created in the filter context.
  p.SetString(kOfxImageEffectPropContext, {kOfxImageEffectContextFilter});
  p.SetPointer(kOfxPropInstanceData, {nullptr});
  p.SetPointer(kOfxImageEffectPropPluginHandle, {descriptor_.handle()});
  p.SetInt(kOfxPropIsInteractive, {1});
  p.SetDouble(kOfxImageEffectPropProjectSize, {double(cfg_.width), double(cfg_.height)});
  p.SetDouble(kOfxImageEffectPropProjectExtent, {double(cfg_.width), double(cfg_.height)});
  p.SetDouble(kOfxImageEffectPropProjectOffset, {0.0, 0.0});
  p.SetDouble(kOfxImageEffectPropProjectPixelAspectRatio, {1.0});
  p.SetDouble(kOfxImageEffectInstancePropEffectDuration, {double(cfg_.frames)});
  p.SetDouble(kOfxImageEffectPropFrameRate, {cfg_.rate});
  p.SetInt(kOfxImageEffectInstancePropSequentialRender, {0});
  for (const auto& dc : d.clips) {
    auto c = std::make_unique<ClipObj>();
    c->name = dc->name;
    c->owner = inst.get();
    PropSet& cp = c->props;
    cp.CopyFrom(dc->props);
    cp.SetString(kOfxImageEffectPropPixelDepth, {kOfxBitDepthFloat});
    cp.SetString(kOfxImageEffectPropComponents, {kOfxImageComponentRGBA});
    cp.SetString(kOfxImageClipPropUnmappedPixelDepth, {kOfxBitDepthFloat});
    cp.SetString(kOfxImageClipPropUnmappedComponents, {kOfxImageComponentRGBA});
    cp.SetString(kOfxImageEffectPropPreMultiplication, {kOfxImageOpaque});
    cp.SetDouble(kOfxImagePropPixelAspectRatio, {1.0});
    cp.SetDouble(kOfxImageEffectPropFrameRate, {cfg_.rate});
    cp.SetDouble(kOfxImageEffectPropUnmappedFrameRate, {cfg_.rate});
    // Frames are numbered from 0, so 100 frames give a range of {0, 99}.
    cp.SetDouble(kOfxImageEffectPropFrameRange, {0.0, double(cfg_.frames - 1)});
    cp.SetDouble(kOfxImageEffectPropUnmappedFrameRange, {0.0, double(cfg_.frames - 1)});
    cp.SetString(kOfxImageClipPropFieldOrder, {kOfxImageFieldNone});
    cp.SetInt(kOfxImageClipPropConnected, {1});
    cp.SetInt(kOfxImageClipPropContinuousSamples, {0});
    inst->clips.push_back(std::move(c));
  }
  for (const auto& dp : d.params.params) {
    auto q = std::make_unique<ParamObj>();
    q->type = dp->type;
    q->name = dp->name;
    q->owner = inst.get();
    q->props.CopyFrom(dp->props);
    q->props.SetString(kOfxPropType, {kOfxTypeParameterInstance});
    // Numeric parameters start at the descriptor's default for each component, read as double or
    // int according to the type.
    if (const TypeInfo* info = Info(q->type); info && info->components > 0) {
      for (int c = 0; c < info->components; ++c) {
        const double v = info->isDouble ? dp->props.Double(kOfxParamPropDefault, c)
                                        : dp->props.Int(kOfxParamPropDefault, c);
        (c == 0 ? q->value : q->more[c - 1]) = v;
      }
    } else if (info && info->components < 0) {
      q->text = dp->props.String(kOfxParamPropDefault);
    }
    auto it = initial.find(q->name);
    // An initial value overrides only the first component; for example {"gain", 2.0} sets value to
    // 2 and leaves more untouched.
    if (it != initial.end()) q->value = it->second;
    inst->params.params.push_back(std::move(q));
  }
  return inst;
}

namespace {
OfxStatus ChangedBracket(Host& host, Instance& inst, const std::string& name, const char* reason,
                         double time) {
  // The begin set carries only the reason and is reused for the end action.
  PropSet begin(PropSet::Kind::kArgs), args(PropSet::Kind::kArgs);
  begin.SetString(kOfxPropChangeReason, {reason});
  args.SetString(kOfxPropType, {kOfxTypeParameter});
  args.SetString(kOfxPropName, {name});
  args.SetString(kOfxPropChangeReason, {reason});
  args.SetDouble(kOfxPropTime, {time});
  args.SetDouble(kOfxImageEffectPropRenderScale, {1.0, 1.0});
  host.Call(kOfxActionBeginInstanceChanged, inst.handle(), begin.handle());
  // Only the status of the instance-changed action is returned; the statuses of the begin and end
  // actions are ignored.
  OfxStatus st = host.Call(kOfxActionInstanceChanged, inst.handle(), args.handle());
  host.Call(kOfxActionEndInstanceChanged, inst.handle(), begin.handle());
  return st;
}
}  // namespace

OfxStatus Host::UserChangesParam(Instance& inst, const std::string& name, double value, double time) {
  ParamObj* p = inst.params.Find(name);
  // Only value-holding parameters can be edited; buttons, groups and unknown names are reported as
  // unknown.
  if (!p || !ValueType(p->type)) return kOfxStatErrUnknown;
  {
    std::lock_guard<std::mutex> l(p->mu);
    // Sets only the first component, so multi-component parameters keep their other components.
    p->value = value;
  }
  return ChangedBracket(*this, inst, name, kOfxChangeUserEdited, time);
}

OfxStatus Host::UserPressesButton(Instance& inst, const std::string& name, double time) {
  ParamObj* p = inst.params.Find(name);
  if (!p || p->type != kOfxParamTypePushButton) return kOfxStatErrUnknown;
  return ChangedBracket(*this, inst, name, kOfxChangeUserEdited, time);
}

void Host::PluginChangedParam(ParamObj& p) {
  // Plug-in edits are reported at time 0, and a status line is printed to standard output for each
  // one.
  OfxStatus st = ChangedBracket(*this, *p.owner, p.name, kOfxChangePluginEdited, 0);
  std::printf("changed inst=%d param=%s reason=plugin status=%d\n", p.owner->id, p.name.c_str(), st);
}

std::shared_ptr<Frame> Host::Source(double time, double scale) {
  std::lock_guard<std::mutex> l(sourceMu_);
  // Cache keys are compared exactly, so a repeated request must use the very same time and scale
  // to hit the cache.
  for (auto& [key, frame] : sources_)
    if (key.first == time && key.second == scale) return frame;
  // Reuse the oldest picture's memory when no image holds it any more: a
  // fresh 30 MB allocation per frame costs more in page faults than drawing.
  std::shared_ptr<Frame> f;
  // The cache holds at most four frames; the oldest is dropped when a fifth is needed.
  if (sources_.size() >= 4) {
    // A use count of 1 means only the cache holds the frame, so no image or render still reads it
    // and its memory can be redrawn.
    if (sources_.front().second.use_count() == 1) f = std::move(sources_.front().second);
    sources_.erase(sources_.begin());
  }
  if (!f) f = std::make_shared<Frame>();
  // Dimensions are rounded to nearest and floored at 1: width 1921 at scale 0.5 gives int(960.5 +
  // 0.5) = 961.
  int w = std::max(1, int(cfg_.width * scale + 0.5)), h = std::max(1, int(cfg_.height * scale + 0.5));
  DrawBars(*f, w, h, long(time), cfg_.rowPad);
  if (cfg_.stamp) StampFrame(*f, long(time));
  if (gpuDevice_) {
    // A buffer that a command buffer may still hold is not reused.
    if (!f->buffer || f->buffer.use_count() > 1 || f->buffer->length() != f->px.size() * sizeof(float))
      f->buffer = gpuDevice_->newBuffer(f->px.size() * sizeof(float));
    // The GPU buffer receives a copy of the drawn pixels, so GPU and CPU views hold the same
    // picture.
    if (f->buffer) std::memcpy(f->buffer->contents(), f->px.data(), f->buffer->length());
  }
  sources_.emplace_back(std::make_pair(time, scale), f);
  return f;
}

Host::RenderResult Host::Render(Instance& inst, double time, double scale, void*) {
  // Fetching the source first fixes the dimensions the output frame must match.
  std::shared_ptr<Frame> src = Source(time, scale);
  // The output frame is rebuilt only when its size changes, so repeated renders at one scale reuse
  // its memory and GPU buffer.
  if (!inst.outputFrame || inst.outputFrame->width != src->width || inst.outputFrame->height != src->height) {
    inst.outputFrame = std::make_shared<Frame>();
    inst.outputFrame->width = src->width;
    inst.outputFrame->height = src->height;
    inst.outputFrame->rowBytes = src->rowBytes;
    inst.outputFrame->px.resize(src->px.size());
    if (gpuDevice_) inst.outputFrame->buffer = gpuDevice_->newBuffer(src->px.size() * sizeof(float));
  }
  Frame& out = *inst.outputFrame;
  // A sentinel the plug-in must overwrite: every byte 0xFF is a NaN float.
  if (cfg_.verify) {
    std::memset(out.px.data(), 0xFF, out.px.size() * sizeof(float));
    if (out.buffer) std::memset(out.buffer->contents(), 0xFF, out.buffer->length());
  }
  const bool metal = cfg_.gpu != HostConfig::Gpu::kOff;
  // The command queue is offered to the plug-in only in queue mode; in other GPU modes the
  // property is null.
  void* metalQueue = cfg_.gpu == HostConfig::Gpu::kQueue ? static_cast<void*>(gpuQueue_.get()) : nullptr;
  {
    // The render state is published under renderMu before the action, so ClipGetImage calls from
    // plug-in threads see rendering set with this time and scale.
    std::lock_guard<std::mutex> l(inst.renderMu);
    inst.rendering = true;
    inst.renderTime = time;
    inst.renderScale = scale;
  }
  PropSet args(PropSet::Kind::kArgs);
  args.SetDouble(kOfxPropTime, {time});
  args.SetString(kOfxImageEffectPropFieldToRender, {kOfxImageFieldNone});
  args.SetInt(kOfxImageEffectPropRenderWindow, {0, 0, src->width, src->height});
  args.SetDouble(kOfxImageEffectPropRenderScale, {scale, scale});
  args.SetInt(kOfxImageEffectPropSequentialRenderStatus, {1});
  args.SetInt(kOfxImageEffectPropInteractiveRenderStatus, {1});
  args.SetInt(kOfxImageEffectPropRenderQualityDraft, {0});
  args.SetInt(kOfxImageEffectPropMetalEnabled, {metal ? 1 : 0});
  args.SetPointer(kOfxImageEffectPropMetalCommandQueue, {metalQueue});
  args.SetInt(kOfxImageEffectPropOpenCLEnabled, {0});
  args.SetInt(kOfxImageEffectPropCudaEnabled, {0});
  auto t0 = std::chrono::steady_clock::now();
  OfxStatus st = Call(kOfxImageEffectActionRender, inst.handle(), args.handle());
  int64_t us =
      std::chrono::duration_cast<std::chrono::microseconds>(std::chrono::steady_clock::now() - t0).count();
  {
    std::lock_guard<std::mutex> l(inst.renderMu);
    // Cleared after the action returns, so images requested later fail.
    inst.rendering = false;
  }
  // firstMismatch starts at -1 to mean no row differed.
  RenderResult r{st, src->width, src->height, us, 0, -1};
  // Runs only when a queue exists, so without a GPU device no wait is timed.
  if (gpuQueue_) {
    // The host's next use of the output waits for the queue, as its own
    // later commands on the same queue would.
    const auto w0 = std::chrono::steady_clock::now();
    // An empty command buffer committed on the same queue completes only after the work already
    // queued there, so waiting on it waits for the plug-in's GPU work.
    platform::gpu::CommandBufferRef fence = gpuQueue_->commandBuffer();
    fence->commit();
    fence->waitUntilCompleted();
    r.gpuWaitUs =
        std::chrono::duration_cast<std::chrono::microseconds>(std::chrono::steady_clock::now() - w0).count();
    // In verify mode the GPU result is copied back into the CPU pixels so the row comparison below
    // checks what the GPU wrote.
    if (cfg_.verify && out.buffer) std::memcpy(out.px.data(), out.buffer->contents(), out.buffer->length());
  }
  // Compares only the pixel bytes of each row, four floats of four bytes per pixel, so width 1920
  // compares 30720 bytes and any row padding is ignored.
  const size_t bytes = size_t(src->width) * 16;
  for (int y = 0; cfg_.verify && y < src->height; ++y) {
    // The plug-in's output is expected to equal the source, so any differing row counts as a
    // mismatch.
    if (std::memcmp(out.Row(y), src->Row(y), bytes) != 0) {
      if (r.firstMismatch < 0) r.firstMismatch = y;
      ++r.mismatchedRows;
    }
  }
  return r;
}

void Host::TrackImage(PropSet* image) {
  std::lock_guard<std::mutex> l(imagesMu_);
  // Called by ClipGetImage after it gives up ownership; the set is what ReleaseImage and the
  // destructor consult.
  images_.insert(image);
}

bool Host::ReleaseImage(PropSet* image) {
  std::lock_guard<std::mutex> l(imagesMu_);
  if (!image || !images_.erase(image)) return false;
  delete static_cast<ImageObj*>(image);
  return true;
}

int Host::LiveImages() {
  std::lock_guard<std::mutex> l(imagesMu_);
  // Counts images handed out and not yet released.
  return int(images_.size());
}

}  // namespace resolvehost
