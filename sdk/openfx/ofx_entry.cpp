// The bundle's exported entry points and the routing of host actions. This
// file is pulled into every plug-in through PluginFactoryHelper's reference
// to Private::mainEntry, which brings the two exports with it.
#include <cstring>
#include <mutex>
#include <new>

#include "sdk/openfx/ofx_support.h"

namespace OFX {

namespace {

// Suite table shared by every plug-in in the binary: host is set by setHost, the rest by
// FetchSuites on each load, and nothing clears it on unload.
Suites g_suites;
// Filled by ReadHostDescription at each load and handed out by address.
ImageEffectHostDescription g_hostDescription;
PluginFactoryArray g_factories;
// Factories are gathered once, on the first call of either export, and call_once keeps concurrent
// first calls from gathering twice.
std::once_flag g_factoriesOnce;

void GatherFactories() {
  std::call_once(g_factoriesOnce, [] { Plugin::getPluginIDs(g_factories); });
}

// Null when setHost has not run, the host has no fetchSuite, or the host does not offer the suite
// at that version.
template <class T>
const T* Fetch(const char* name, int version) {
  if (!g_suites.host || !g_suites.host->fetchSuite) return nullptr;
  return static_cast<const T*>(g_suites.host->fetchSuite(g_suites.host->host, name, version));
}

// Memory, multi-thread and message suites are optional and may stay null; property, image effect
// and parameter are required, and missing any of them throws HostInadequate, which mainEntry turns
// into kOfxStatErrMissingHostFeature.
void FetchSuites() {
  g_suites.property = Fetch<OfxPropertySuiteV1>(kOfxPropertySuite, 1);
  g_suites.imageEffect = Fetch<OfxImageEffectSuiteV1>(kOfxImageEffectSuite, 1);
  g_suites.parameter = Fetch<OfxParameterSuiteV1>(kOfxParameterSuite, 1);
  g_suites.memory = Fetch<OfxMemorySuiteV1>(kOfxMemorySuite, 1);
  g_suites.multiThread = Fetch<OfxMultiThreadSuiteV1>(kOfxMultiThreadSuite, 1);
  g_suites.message = Fetch<OfxMessageSuiteV1>(kOfxMessageSuite, 1);
  if (!g_suites.property || !g_suites.imageEffect || !g_suites.parameter) {
    throw Exception::HostInadequate("the host lacks the property, image effect or parameter suite");
  }
}

// Only the exact text "true" counts, so "1" or "TRUE" read as false.
bool TrueText(const std::string& s) {
  return s == "true";
}

// Builds the description in a local and moves it in only at the end, so a throw midway leaves the
// previous description in place.
void ReadHostDescription() {
  PropertySet host(g_suites.host->host);
  ImageEffectHostDescription d;
  d.hostName = host.propGetString(kOfxPropName, 0, false);
  d.hostLabel = host.propGetString(kOfxPropLabel, 0, false);
  // Major and minor are read only when the property has at least two entries; otherwise the
  // local's default-constructed values stay.
  if (host.propGetDimension(kOfxPropAPIVersion, false) >= 2) {
    d.APIVersionMajor = host.propGetInt(kOfxPropAPIVersion, 0, false);
    d.APIVersionMinor = host.propGetInt(kOfxPropAPIVersion, 1, false);
  }
  d.hostIsBackground = host.propGetInt(kOfxImageEffectHostPropIsBackground, 0, false);
  d.supportsOverlays = host.propGetInt(kOfxImageEffectPropSupportsOverlays, 0, false);
  d.supportsMultiResolution = host.propGetInt(kOfxImageEffectPropSupportsMultiResolution, 0, false);
  d.supportsTiles = host.propGetInt(kOfxImageEffectPropSupportsTiles, 0, false);
  d.temporalClipAccess = host.propGetInt(kOfxImageEffectPropTemporalClipAccess, 0, false);
  d.supportsMultipleClipDepths = host.propGetInt(kOfxImageEffectPropSupportsMultipleClipDepths, 0, false);
  d.sequentialRender = host.propGetInt(kOfxImageEffectInstancePropSequentialRender, 0, false);
  d.supportsMetalRender = TrueText(host.propGetString(kOfxImageEffectPropMetalRenderSupported, 0, false));
  d.supportsOpenCLRender = TrueText(host.propGetString(kOfxImageEffectPropOpenCLRenderSupported, 0, false));
  d.supportsCudaRender = TrueText(host.propGetString(kOfxImageEffectPropCudaRenderSupported, 0, false));
  for (int i = 0, n = host.propGetDimension(kOfxImageEffectPropSupportedContexts, false); i < n; ++i) {
    d.supportedContexts.push_back(
        mapContextStringToEnum(host.propGetString(kOfxImageEffectPropSupportedContexts, i, false)));
  }
  for (int i = 0, n = host.propGetDimension(kOfxImageEffectPropSupportedPixelDepths, false); i < n; ++i) {
    d.supportedPixelDepths.push_back(
        mapBitDepthStringToEnum(host.propGetString(kOfxImageEffectPropSupportedPixelDepths, i, false)));
  }
  g_hostDescription = std::move(d);
}

// Resolves an instance handle to the ImageEffect stored in its kOfxPropInstanceData at create
// time; a null handle, a failed property lookup or an empty pointer (as after destroy) throws a
// bad-handle Suite exception.
ImageEffect* InstanceOf(const void* handle) {
  PropertySet props;
  OfxPropertySetHandle p = nullptr;
  if (!handle || g_suites.imageEffect->getPropertySet(OfxImageEffectHandle(handle), &p) != kOfxStatOK) {
    throw Exception::Suite(kOfxStatErrBadHandle, "no instance behind the handle");
  }
  auto* effect = static_cast<ImageEffect*>(PropertySet(p).propGetPointer(kOfxPropInstanceData));
  if (!effect) throw Exception::Suite(kOfxStatErrBadHandle, "instance has no effect");
  return effect;
}

OfxPointD RenderScaleOf(const PropertySet& args) {
  return {args.propGetDouble(kOfxImageEffectPropRenderScale, 0, false),
          args.propGetDouble(kOfxImageEffectPropRenderScale, 1, false)};
}

// Any other field string, including an empty one, maps to eFieldNone.
FieldEnum FieldOf(const std::string& f) {
  if (f == kOfxImageFieldBoth) return eFieldBoth;
  if (f == kOfxImageFieldLower) return eFieldLower;
  if (f == kOfxImageFieldUpper) return eFieldUpper;
  return eFieldNone;
}

// Copies the host's render arguments into a RenderArguments and calls the effect's render; an
// exception from render reaches mainEntry and becomes a failure status.
OfxStatus Render(const void* handle, OfxPropertySetHandle inArgs) {
  ImageEffect* effect = InstanceOf(handle);
  PropertySet in(inArgs);
  RenderArguments a;
  a.time = in.propGetDouble(kOfxPropTime);
  a.renderScale = RenderScaleOf(in);
  // Reads indices 0 to 3 of the render window into x1, y1, x2, y2 in that order.
  for (int i = 0; i < 4; ++i) (&a.renderWindow.x1)[i] = in.propGetInt(kOfxImageEffectPropRenderWindow, i);
  a.fieldToRender = FieldOf(in.propGetString(kOfxImageEffectPropFieldToRender, 0, false));
  a.sequentialRenderStatus = in.propGetInt(kOfxImageEffectPropSequentialRenderStatus, 0, false);
  a.interactiveRenderStatus = in.propGetInt(kOfxImageEffectPropInteractiveRenderStatus, 0, false);
  a.renderQualityDraft = in.propGetInt(kOfxImageEffectPropRenderQualityDraft, 0, false);
  a.isEnabledMetalRender = in.propGetInt(kOfxImageEffectPropMetalEnabled, 0, false);
  a.pMetalCmdQ = in.propGetPointer(kOfxImageEffectPropMetalCommandQueue, 0, false);
  a.isEnabledOpenCLRender = in.propGetInt(kOfxImageEffectPropOpenCLEnabled, 0, false);
  a.pOpenCLCmdQ = in.propGetPointer(kOfxImageEffectPropOpenCLCommandQueue, 0, false);
  a.isEnabledCudaRender = in.propGetInt(kOfxImageEffectPropCudaEnabled, 0, false);
  a.pCudaStream = in.propGetPointer(kOfxImageEffectPropCudaStream, 0, false);
  effect->render(a);
  return kOfxStatOK;
}

// Any reason other than plugin-edited or time, including an empty one, counts as a user edit.
// Changes to anything but a parameter or clip are left to the host's default.
OfxStatus InstanceChanged(const void* handle, OfxPropertySetHandle inArgs) {
  ImageEffect* effect = InstanceOf(handle);
  PropertySet in(inArgs);
  InstanceChangedArgs a;
  std::string reason = in.propGetString(kOfxPropChangeReason, 0, false);
  a.reason = reason == kOfxChangePluginEdited ? eChangePluginEdit
             : reason == kOfxChangeTime       ? eChangeTime
                                              : eChangeUserEdit;
  a.time = in.propGetDouble(kOfxPropTime, 0, false);
  a.renderScale = RenderScaleOf(in);
  std::string type = in.propGetString(kOfxPropType);
  std::string name = in.propGetString(kOfxPropName);
  if (type == kOfxTypeParameter) {
    effect->changedParam(a, name);
  } else if (type == kOfxTypeClip) {
    effect->changedClip(a, name);
  } else {
    return kOfxStatReplyDefault;
  }
  return kOfxStatOK;
}

// Routes one action by its name. Load must run first: FetchSuites throws before the host
// description or the factory's load when a required suite is missing.
OfxStatus Dispatch(PluginFactory* factory, const char* action, const void* handle,
                   OfxPropertySetHandle inArgs) {
  if (std::strcmp(action, kOfxActionLoad) == 0) {
    FetchSuites();
    ReadHostDescription();
    factory->load();
    return kOfxStatOK;
  }
  // Any other action before a load that found the suites is rejected; g_suites is shared, so one
  // plug-in's load passes this check for the others in the binary.
  if (!g_suites.property || !g_suites.imageEffect) {
    throw Exception::HostInadequate(std::string(action) + " before a successful load");
  }
  if (std::strcmp(action, kOfxActionUnload) == 0) {
    factory->unload();
    return kOfxStatOK;
  }
  // Describe and describe-in-context wrap the handle as a descriptor; the context string is mapped
  // to its enum.
  if (std::strcmp(action, kOfxActionDescribe) == 0) {
    ImageEffectDescriptor desc(OfxImageEffectHandle(const_cast<void*>(handle)));
    factory->describe(desc);
    return kOfxStatOK;
  }
  if (std::strcmp(action, kOfxImageEffectActionDescribeInContext) == 0) {
    ImageEffectDescriptor desc(OfxImageEffectHandle(const_cast<void*>(handle)));
    ContextEnum ctx = mapContextStringToEnum(PropertySet(inArgs).propGetString(kOfxImageEffectPropContext));
    factory->describeInContext(desc, ctx);
    return kOfxStatOK;
  }
  // The unique_ptr deletes the new effect if storing its pointer throws; it lets go only once the
  // pointer sits in kOfxPropInstanceData, where InstanceOf finds it.
  if (std::strcmp(action, kOfxActionCreateInstance) == 0) {
    auto h = OfxImageEffectHandle(const_cast<void*>(handle));
    OfxPropertySetHandle p = nullptr;
    if (g_suites.imageEffect->getPropertySet(h, &p) != kOfxStatOK) {
      throw Exception::Suite(kOfxStatErrBadHandle, "create instance on a bad handle");
    }
    PropertySet props(p);
    ContextEnum ctx = mapContextStringToEnum(props.propGetString(kOfxImageEffectPropContext));
    std::unique_ptr<ImageEffect> effect(factory->createInstance(h, ctx));
    // A factory that returns no effect fails the create with kOfxStatFailed.
    if (!effect) return kOfxStatFailed;
    props.propSetPointer(kOfxPropInstanceData, effect.get());
    effect.release();
    return kOfxStatOK;
  }
  // The stored pointer is cleared before the delete, so a later action on this handle throws
  // bad-handle in InstanceOf instead of reaching the freed effect.
  if (std::strcmp(action, kOfxActionDestroyInstance) == 0) {
    ImageEffect* effect = InstanceOf(handle);
    OfxPropertySetHandle p = nullptr;
    g_suites.imageEffect->getPropertySet(OfxImageEffectHandle(const_cast<void*>(handle)), &p);
    PropertySet(p).propSetPointer(kOfxPropInstanceData, nullptr, 0, false);
    delete effect;
    return kOfxStatOK;
  }
  if (std::strcmp(action, kOfxImageEffectActionRender) == 0) return Render(handle, inArgs);
  if (std::strcmp(action, kOfxActionInstanceChanged) == 0) return InstanceChanged(handle, inArgs);
  if (std::strcmp(action, kOfxActionPurgeCaches) == 0) {
    InstanceOf(handle)->purgeCaches();
    return kOfxStatOK;
  }
  if (std::strcmp(action, kOfxActionSyncPrivateData) == 0) {
    InstanceOf(handle)->syncPrivateData();
    return kOfxStatOK;
  }
  if (std::strcmp(action, kOfxActionBeginInstanceEdit) == 0) {
    InstanceOf(handle)->beginEdit();
    return kOfxStatOK;
  }
  if (std::strcmp(action, kOfxActionEndInstanceEdit) == 0) {
    InstanceOf(handle)->endEdit();
    return kOfxStatOK;
  }
  // Identity, regions, frames needed, clip preferences, sequence begin and
  // end, time domain, begin and end instance changed: the host's default.
  return kOfxStatReplyDefault;
}

}  // namespace

const Suites& suites() {
  return g_suites;
}
const ImageEffectHostDescription* getImageEffectHostDescription() {
  return &g_hostDescription;
}

namespace Private {

// Only records the host; suites are fetched at load.
void setHost(OfxHost* host) {
  g_suites.host = host;
}

// Turns every exception into a status. HostInadequate gives kOfxStatErrMissingHostFeature and
// bad_alloc gives kOfxStatErrMemory. Other failures give kOfxStatErrFatal during load or unload
// and kOfxStatFailed otherwise, so a Suite error in render is kOfxStatFailed but in load it is
// kOfxStatErrFatal.
OfxStatus mainEntry(PluginFactory* factory, const char* action, const void* handle,
                    OfxPropertySetHandle inArgs, OfxPropertySetHandle) {
  // Worked out before the try so the log lines never print a null action.
  const char* name = action ? action : "(null action)";
  // Load and unload failures leave the binary unusable: say so.
  const bool whole =
      action && (std::strcmp(action, kOfxActionLoad) == 0 || std::strcmp(action, kOfxActionUnload) == 0);
  try {
    // A null factory or action is answered with kOfxStatErrBadHandle.
    if (!factory || !action) return kOfxStatErrBadHandle;
    return Dispatch(factory, action, handle, inArgs);
  } catch (const Exception::HostInadequate& e) {
    Log("ofx: %s: %s", name, e.what());
    return kOfxStatErrMissingHostFeature;
  } catch (const Exception::Suite& e) {
    Log("ofx: %s failed: %s", name, e.what());
    return whole ? kOfxStatErrFatal : kOfxStatFailed;
  } catch (const std::bad_alloc&) {
    // bad_alloc derives from std::exception, so this handler has to stay above that one to keep
    // its own code.
    Log("ofx: %s failed: out of memory", name);
    return kOfxStatErrMemory;
  } catch (const std::exception& e) {
    Log("ofx: %s failed: %s", name, e.what());
    return whole ? kOfxStatErrFatal : kOfxStatFailed;
  } catch (...) {
    Log("ofx: %s failed: unknown exception", name);
    return whole ? kOfxStatErrFatal : kOfxStatFailed;
  }
}

}  // namespace Private
}  // namespace OFX

extern "C" {

// Any failure while gathering is logged and reported as zero plug-ins.
__attribute__((visibility("default"))) int OfxGetNumberOfPlugins(void) {
  try {
    OFX::GatherFactories();
    return int(OFX::g_factories.size());
  } catch (const std::exception& e) {
    OFX::Log("ofx: OfxGetNumberOfPlugins failed: %s", e.what());
  } catch (...) {
    OFX::Log("ofx: OfxGetNumberOfPlugins failed: unknown exception");
  }
  return 0;
}

// A negative or too large index, or an empty factory slot, gives null.
__attribute__((visibility("default"))) OfxPlugin* OfxGetPlugin(int nth) {
  try {
    OFX::GatherFactories();
    if (nth < 0 || size_t(nth) >= OFX::g_factories.size() || !OFX::g_factories[size_t(nth)]) return nullptr;
    return OFX::g_factories[size_t(nth)]->getPlugin();
  } catch (const std::exception& e) {
    OFX::Log("ofx: OfxGetPlugin failed: %s", e.what());
  } catch (...) {
    OFX::Log("ofx: OfxGetPlugin failed: unknown exception");
  }
  return nullptr;
}

}  // extern "C"
