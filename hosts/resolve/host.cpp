#include "hosts/resolve/host.h"

#include <dlfcn.h>

#include <chrono>
#include <condition_variable>
#include <cstdarg>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <thread>

namespace resolvehost {
namespace {

Host* g_host = nullptr;

EffectObj* EffectFrom(OfxImageEffectHandle h) {
  auto* e = reinterpret_cast<EffectObj*>(h);
  return e && e->magic == EffectObj::kMagic ? e : nullptr;
}
Instance* InstanceFrom(OfxImageEffectHandle h) {
  EffectObj* e = EffectFrom(h);
  return e && e->isInstance ? static_cast<Instance*>(e) : nullptr;
}
ClipObj* ClipFrom(OfxImageClipHandle h) {
  auto* c = reinterpret_cast<ClipObj*>(h);
  return c && c->magic == ClipObj::kMagic ? c : nullptr;
}
ParamObj* ParamFrom(OfxParamHandle h) {
  auto* p = reinterpret_cast<ParamObj*>(h);
  return p && p->magic == ParamObj::kMagic ? p : nullptr;
}
ParamSetObj* ParamSetFrom(OfxParamSetHandle h) {
  auto* p = reinterpret_cast<ParamSetObj*>(h);
  return p && p->magic == ParamSetObj::kMagic ? p : nullptr;
}

// An image handed to the plug-in: a property set that keeps its pixels.
struct ImageObj : PropSet {
  ImageObj() : PropSet(Kind::kImage) {}
  std::shared_ptr<Frame> pixels;
};

// ---- image effect suite

OfxStatus GetPropertySet(OfxImageEffectHandle h, OfxPropertySetHandle* out) {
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
  if (!e || e->isInstance) return kOfxStatErrBadHandle;
  if (!name || !*name) return kOfxStatErrValue;
  if (e->FindClip(name)) return kOfxStatErrExists;
  auto c = std::make_unique<ClipObj>();
  c->name = name;
  PropSet& p = c->props;
  p.SetString(kOfxPropType, {kOfxTypeClip});
  p.SetString(kOfxPropName, {name});
  p.SetString(kOfxPropLabel, {name});
  p.SetString(kOfxPropShortLabel, {name});
  p.SetString(kOfxPropLongLabel, {name});
  p.SetString(kOfxImageEffectPropSupportedComponents, {});
  p.SetInt(kOfxImageEffectPropTemporalClipAccess, {0});
  p.SetInt(kOfxImageClipPropOptional, {0});
  p.SetInt(kOfxImageClipPropIsMask, {0});
  p.SetString(kOfxImageClipPropFieldExtraction, {kOfxImageFieldDoubled});
  p.SetInt(kOfxImageEffectPropSupportsTiles, {1});
  if (out) *out = p.handle();
  e->clips.push_back(std::move(c));
  return kOfxStatOK;
}

OfxStatus ClipGetHandle(OfxImageEffectHandle h, const char* name, OfxImageClipHandle* clip,
                        OfxPropertySetHandle* props) {
  Instance* inst = InstanceFrom(h);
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
  if (!c || !c->owner || !out) return kOfxStatErrBadHandle;
  Instance& inst = *c->owner;
  double scale;
  std::shared_ptr<Frame> frame;
  {
    std::lock_guard<std::mutex> l(inst.renderMu);
    if (!inst.rendering) return kOfxStatFailed;  // images only during a render
    scale = inst.renderScale;
    if (c->name == kOfxImageEffectOutputClipName) {
      if (time != inst.renderTime) return kOfxStatFailed;
      frame = inst.outputFrame;
    }
  }
  if (c->name == kOfxImageEffectSimpleSourceClipName) frame = g_host->Source(time, scale);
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
  std::snprintf(id, sizeof id, "%s/%g/%g/%p", c->name.c_str(), time, scale, static_cast<void*>(frame.get()));
  p.SetString(kOfxImagePropUniqueIdentifier, {id});
  *out = img->handle();
  g_host->TrackImage(img.release());
  return kOfxStatOK;
}

OfxStatus ClipReleaseImage(OfxPropertySetHandle h) {
  return g_host->ReleaseImage(PropSet::From(h)) ? kOfxStatOK : kOfxStatErrBadHandle;
}

OfxStatus ClipGetRegionOfDefinition(OfxImageClipHandle h, OfxTime, OfxRectD* out) {
  ClipObj* c = ClipFrom(h);
  if (!c || !out) return kOfxStatErrBadHandle;
  *out = {0, 0, double(g_host->config().width), double(g_host->config().height)};  // canonical, PAR 1
  return kOfxStatOK;
}

int Abort(OfxImageEffectHandle) {
  return 0;
}

struct ImageMemory {
  uint32_t magic = 0x0f5e7006;
  void* data = nullptr;
  int locks = 0;
};

OfxStatus ImageMemoryAlloc(OfxImageEffectHandle, size_t n, OfxImageMemoryHandle* out) {
  if (!out) return kOfxStatErrBadHandle;
  auto* m = new (std::nothrow) ImageMemory;
  if (!m || posix_memalign(&m->data, 64, n ? n : 1) != 0) {
    delete m;
    *out = nullptr;
    return kOfxStatErrMemory;
  }
  *out = reinterpret_cast<OfxImageMemoryHandle>(m);
  return kOfxStatOK;
}
ImageMemory* MemoryFrom(OfxImageMemoryHandle h) {
  auto* m = reinterpret_cast<ImageMemory*>(h);
  return m && m->magic == 0x0f5e7006 ? m : nullptr;
}
OfxStatus ImageMemoryFree(OfxImageMemoryHandle h) {
  ImageMemory* m = MemoryFrom(h);
  if (!m) return kOfxStatErrBadHandle;
  std::free(m->data);
  m->magic = 0;
  delete m;
  return kOfxStatOK;
}
OfxStatus ImageMemoryLock(OfxImageMemoryHandle h, void** out) {
  ImageMemory* m = MemoryFrom(h);
  if (!m || !out) return kOfxStatErrBadHandle;
  ++m->locks;
  *out = m->data;
  return kOfxStatOK;
}
OfxStatus ImageMemoryUnlock(OfxImageMemoryHandle h) {
  ImageMemory* m = MemoryFrom(h);
  if (!m) return kOfxStatErrBadHandle;
  if (m->locks > 0) --m->locks;
  return kOfxStatOK;
}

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

bool ValueType(const std::string& t) {
  return t == kOfxParamTypeBoolean || t == kOfxParamTypeInteger || t == kOfxParamTypeChoice ||
         t == kOfxParamTypeDouble;
}

OfxStatus ParamDefine(OfxParamSetHandle h, const char* type, const char* name, OfxPropertySetHandle* out) {
  ParamSetObj* set = ParamSetFrom(h);
  if (!set || set->owner) return kOfxStatErrBadHandle;  // descriptors only
  if (!type || !name || !*name) return kOfxStatErrValue;
  std::string t = type;
  if (!ValueType(t) && t != kOfxParamTypeGroup && t != kOfxParamTypePushButton && t != kOfxParamTypePage) {
    return kOfxStatErrUnsupported;
  }
  if (set->Find(name)) return kOfxStatErrExists;
  auto p = std::make_unique<ParamObj>();
  p->type = t;
  p->name = name;
  PropSet& ps = p->props;
  ps.SetString(kOfxPropType, {kOfxTypeParameter});
  ps.SetString(kOfxPropName, {name});
  ps.SetString(kOfxParamPropType, {t});
  ps.SetString(kOfxPropLabel, {name});
  ps.SetString(kOfxPropShortLabel, {name});
  ps.SetString(kOfxPropLongLabel, {name});
  ps.SetString(kOfxParamPropScriptName, {name});
  ps.SetString(kOfxParamPropHint, {""});
  ps.SetString(kOfxParamPropParent, {""});
  ps.SetInt(kOfxParamPropEnabled, {1});
  ps.SetInt(kOfxParamPropSecret, {0});
  ps.SetPointer(kOfxParamPropDataPtr, {nullptr});
  if (ValueType(t)) {
    if (t == kOfxParamTypeDouble) {
      ps.SetDouble(kOfxParamPropDefault, {0.0});
    } else {
      ps.SetInt(kOfxParamPropDefault, {0});
    }
    ps.SetInt(kOfxParamPropAnimates, {1});
    ps.SetInt(kOfxParamPropIsAnimating, {0});
    ps.SetInt(kOfxParamPropIsAutoKeying, {0});
    ps.SetInt(kOfxParamPropPersistant, {1});
    ps.SetInt(kOfxParamPropEvaluateOnChange, {1});
    ps.SetInt(kOfxParamPropPluginMayWrite, {0});
    ps.SetInt(kOfxParamPropCanUndo, {1});
  }
  if (t == kOfxParamTypeGroup) ps.SetInt(kOfxParamPropGroupOpen, {1});
  if (out) *out = ps.handle();
  set->params.push_back(std::move(p));
  return kOfxStatOK;
}

OfxStatus ParamGetHandle(OfxParamSetHandle h, const char* name, OfxParamHandle* param,
                         OfxPropertySetHandle* props) {
  ParamSetObj* set = ParamSetFrom(h);
  if (!set || !param) return kOfxStatErrBadHandle;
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

OfxStatus GetValue(ParamObj* p, va_list ap) {
  if (!p) return kOfxStatErrBadHandle;
  if (!ValueType(p->type)) return kOfxStatErrUnsupported;
  std::lock_guard<std::mutex> l(p->mu);
  if (p->type == kOfxParamTypeDouble) {
    double* out = va_arg(ap, double*);
    if (!out) return kOfxStatErrValue;
    *out = p->value;
  } else {
    int* out = va_arg(ap, int*);
    if (!out) return kOfxStatErrValue;
    *out = int(p->value);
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
  OfxStatus st = GetValue(ParamFrom(h), ap);  // nothing animates here
  va_end(ap);
  return st;
}
OfxStatus ParamGetDerivative(OfxParamHandle, OfxTime, ...) {
  return kOfxStatErrUnsupported;
}
OfxStatus ParamGetIntegral(OfxParamHandle, OfxTime, OfxTime, ...) {
  return kOfxStatErrUnsupported;
}

OfxStatus SetValue(ParamObj* p, va_list ap) {
  if (!p) return kOfxStatErrBadHandle;
  if (!ValueType(p->type)) return kOfxStatErrUnsupported;
  {
    std::lock_guard<std::mutex> l(p->mu);
    if (p->type == kOfxParamTypeDouble) {
      p->value = va_arg(ap, double);
    } else {
      int v = va_arg(ap, int);
      p->value = p->type == kOfxParamTypeBoolean ? (v != 0) : v;
    }
  }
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
  OfxStatus st = SetValue(ParamFrom(h), ap);
  va_end(ap);
  return st;
}
OfxStatus ParamGetNumKeys(OfxParamHandle h, unsigned int* n) {
  if (!ParamFrom(h) || !n) return kOfxStatErrBadHandle;
  *n = 0;
  return kOfxStatOK;
}
OfxStatus ParamGetKeyTime(OfxParamHandle, unsigned int, OfxTime*) {
  return kOfxStatErrBadIndex;
}
OfxStatus ParamGetKeyIndex(OfxParamHandle, OfxTime, int, int*) {
  return kOfxStatFailed;
}
OfxStatus ParamDeleteKey(OfxParamHandle, OfxTime) {
  return kOfxStatErrBadIndex;
}
OfxStatus ParamDeleteAllKeys(OfxParamHandle h) {
  return ParamFrom(h) ? kOfxStatOK : kOfxStatErrBadHandle;
}
OfxStatus ParamCopy(OfxParamHandle, OfxParamHandle, OfxTime, const OfxRangeD*) {
  return kOfxStatErrUnsupported;
}
OfxStatus ParamEditBegin(OfxParamSetHandle h, const char*) {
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
  return posix_memalign(out, 16, n ? n : 1) == 0 ? kOfxStatOK : kOfxStatErrMemory;
}
OfxStatus MemoryFree(void* p) {
  std::free(p);
  return kOfxStatOK;
}
const OfxMemorySuiteV1 kMemorySuite = {MemoryAlloc, MemoryFree};

// ---- multi-thread suite: real threads, one per requested index up to the
// CPU count; each runs its share of the indices.

thread_local bool t_spawned = false;
thread_local unsigned t_index = 0;

unsigned NumCpus() {
  unsigned n = g_host->config().threads;
  if (n == 0) n = std::max(1u, std::thread::hardware_concurrency());
  return n;
}

OfxStatus MultiThread(OfxThreadFunctionV1 func, unsigned int n, void* arg) {
  if (!func) return kOfxStatFailed;
  if (t_spawned) return kOfxStatErrExists;  // no recursion
  if (n == 0) return kOfxStatOK;
  const unsigned workers = std::min(n, NumCpus());
  std::vector<std::thread> threads;
  try {
    threads.reserve(workers);
    for (unsigned w = 0; w < workers; ++w) {
      threads.emplace_back([=] {
        t_spawned = true;
        for (unsigned i = w; i < n; i += workers) {
          t_index = i;
          func(i, n, arg);
        }
      });
    }
  } catch (const std::system_error&) {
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
  uint32_t magic = 0x0f5e7007;
  std::recursive_mutex mu;
};
Mutex* MutexFrom(OfxMutexHandle h) {
  auto* m = reinterpret_cast<Mutex*>(h);
  return m && m->magic == 0x0f5e7007 ? m : nullptr;
}
OfxStatus MutexCreate(OfxMutexHandle* out, int lockCount) {
  if (!out) return kOfxStatErrBadHandle;
  auto* m = new Mutex;
  for (int i = 0; i < lockCount; ++i) m->mu.lock();
  *out = reinterpret_cast<OfxMutexHandle>(m);
  return kOfxStatOK;
}
OfxStatus MutexDestroy(const OfxMutexHandle h) {
  Mutex* m = MutexFrom(h);
  if (!m) return kOfxStatErrBadHandle;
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
  std::vsnprintf(text, sizeof text, format, ap);
  std::fprintf(stderr, "resolve-host: %s %s%s%s from %p: %s\n", kind, type ? type : "?", id && *id ? " " : "",
               id ? id : "", handle, text);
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
  if (!g_host || !name || PropSet::From(host) != &g_host->hostProps()) return nullptr;
  std::string n = name;
  if (n == kOfxPropertySuite && version == 1) return PropertySuite();
  if (n == kOfxImageEffectSuite && version == 1) return &kImageEffectSuite;
  if (n == kOfxParameterSuite && version == 1) return &kParameterSuite;
  if (n == kOfxMemorySuite && version == 1) return &kMemorySuite;
  if (n == kOfxMultiThreadSuite && version == 1) return &kMultiThreadSuite;
  if (n == kOfxMessageSuite && (version == 1 || version == 2)) return &kMessageSuite;
  return nullptr;
}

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
  g_host = this;
  ofxHost_.host = hostProps_.handle();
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
  if (cfg.gpu != HostConfig::Gpu::kOff) {
    cfg_.metal = true;
    gpuDevice_ = platform::gpu::CreateSystemDefaultDevice();
    if (gpuDevice_) gpuQueue_ = gpuDevice_->newCommandQueue();
  }
  h.SetString(kOfxImageEffectPropMetalRenderSupported, {cfg_.metal ? "true" : "false"});
  h.SetString(kOfxImageEffectPropOpenCLRenderSupported, {"false"});
  h.SetString(kOfxImageEffectPropCudaRenderSupported, {"false"});

  descriptor_.props.SetString(kOfxPropType, {kOfxTypeImageEffect});
}

Host::~Host() {
  std::lock_guard<std::mutex> l(imagesMu_);
  for (PropSet* p : images_) delete static_cast<ImageObj*>(p);
  images_.clear();
  if (g_host == this) g_host = nullptr;
}

Host* Host::Current() {
  return g_host;
}

OfxStatus Host::Call(const char* action, const void* handle, OfxPropertySetHandle in,
                     OfxPropertySetHandle out) {
  return entry_ ? entry_(action, handle, in, out) : kOfxStatErrFatal;
}

std::unique_ptr<EffectObj> Host::NewContextDescriptor() {
  auto d = std::make_unique<EffectObj>();
  d->props.CopyFrom(descriptor_.props);
  return d;
}

std::unique_ptr<Instance> Host::MakeInstance(int id, const std::map<std::string, double>& initial) {
  auto inst = std::make_unique<Instance>();
  inst->isInstance = true;
  inst->id = id;
  inst->params.owner = inst.get();
  const EffectObj& d = *contextDescriptor_;
  PropSet& p = inst->props;
  p.CopyFrom(d.props);
  p.SetString(kOfxPropType, {kOfxTypeImageEffectInstance});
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
    q->value = q->type == kOfxParamTypeDouble ? dp->props.Double(kOfxParamPropDefault)
                                              : dp->props.Int(kOfxParamPropDefault);
    auto it = initial.find(q->name);
    if (it != initial.end()) q->value = it->second;
    inst->params.params.push_back(std::move(q));
  }
  return inst;
}

namespace {
OfxStatus ChangedBracket(Host& host, Instance& inst, const std::string& name, const char* reason,
                         double time) {
  PropSet begin(PropSet::Kind::kArgs), args(PropSet::Kind::kArgs);
  begin.SetString(kOfxPropChangeReason, {reason});
  args.SetString(kOfxPropType, {kOfxTypeParameter});
  args.SetString(kOfxPropName, {name});
  args.SetString(kOfxPropChangeReason, {reason});
  args.SetDouble(kOfxPropTime, {time});
  args.SetDouble(kOfxImageEffectPropRenderScale, {1.0, 1.0});
  host.Call(kOfxActionBeginInstanceChanged, inst.handle(), begin.handle());
  OfxStatus st = host.Call(kOfxActionInstanceChanged, inst.handle(), args.handle());
  host.Call(kOfxActionEndInstanceChanged, inst.handle(), begin.handle());
  return st;
}
}  // namespace

OfxStatus Host::UserChangesParam(Instance& inst, const std::string& name, double value, double time) {
  ParamObj* p = inst.params.Find(name);
  if (!p || !ValueType(p->type)) return kOfxStatErrUnknown;
  {
    std::lock_guard<std::mutex> l(p->mu);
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
  OfxStatus st = ChangedBracket(*this, *p.owner, p.name, kOfxChangePluginEdited, 0);
  std::printf("changed inst=%d param=%s reason=plugin status=%d\n", p.owner->id, p.name.c_str(), st);
}

std::shared_ptr<Frame> Host::Source(double time, double scale) {
  std::lock_guard<std::mutex> l(sourceMu_);
  for (auto& [key, frame] : sources_)
    if (key.first == time && key.second == scale) return frame;
  // Reuse the oldest picture's memory when no image holds it any more: a
  // fresh 30 MB allocation per frame costs more in page faults than drawing.
  std::shared_ptr<Frame> f;
  if (sources_.size() >= 4) {
    if (sources_.front().second.use_count() == 1) f = std::move(sources_.front().second);
    sources_.erase(sources_.begin());
  }
  if (!f) f = std::make_shared<Frame>();
  int w = std::max(1, int(cfg_.width * scale + 0.5)), h = std::max(1, int(cfg_.height * scale + 0.5));
  DrawBars(*f, w, h, long(time), cfg_.rowPad);
  if (gpuDevice_) {
    // A buffer that a command buffer may still hold is not reused.
    if (!f->buffer || f->buffer.use_count() > 1 || f->buffer->length() != f->px.size() * sizeof(float))
      f->buffer = gpuDevice_->newBuffer(f->px.size() * sizeof(float));
    if (f->buffer) std::memcpy(f->buffer->contents(), f->px.data(), f->buffer->length());
  }
  sources_.emplace_back(std::make_pair(time, scale), f);
  return f;
}

Host::RenderResult Host::Render(Instance& inst, double time, double scale, void*) {
  std::shared_ptr<Frame> src = Source(time, scale);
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
  void* metalQueue = cfg_.gpu == HostConfig::Gpu::kQueue ? static_cast<void*>(gpuQueue_.get()) : nullptr;
  {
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
    inst.rendering = false;
  }
  RenderResult r{st, src->width, src->height, us, 0, -1};
  if (gpuQueue_) {
    // The host's next use of the output waits for the queue, as its own
    // later commands on the same queue would.
    const auto w0 = std::chrono::steady_clock::now();
    platform::gpu::CommandBufferRef fence = gpuQueue_->commandBuffer();
    fence->commit();
    fence->waitUntilCompleted();
    r.gpuWaitUs =
        std::chrono::duration_cast<std::chrono::microseconds>(std::chrono::steady_clock::now() - w0).count();
    if (cfg_.verify && out.buffer) std::memcpy(out.px.data(), out.buffer->contents(), out.buffer->length());
  }
  const size_t bytes = size_t(src->width) * 16;
  for (int y = 0; cfg_.verify && y < src->height; ++y) {
    if (std::memcmp(out.Row(y), src->Row(y), bytes) != 0) {
      if (r.firstMismatch < 0) r.firstMismatch = y;
      ++r.mismatchedRows;
    }
  }
  return r;
}

void Host::TrackImage(PropSet* image) {
  std::lock_guard<std::mutex> l(imagesMu_);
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
  return int(images_.size());
}

}  // namespace resolvehost
