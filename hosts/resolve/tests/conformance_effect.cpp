// A filter effect written the way effects on the OpenFX Support Library talk
// to a host: lists are appended to at the index propGetDimension gives, every
// standard parameter type is defined and read back, handles are fetched and
// used as given. It checks what the host answers and prints one line per
// failed check ("conformance: FAIL ...") and a count at the end of each
// action, so a test can read the verdict from the host's output.
#include <cstdarg>
#include <cstdio>
#include <cstring>
#include <string>
#include <vector>

#include "sdk/openfx/ofxGPURender.h"
#include "sdk/openfx/ofxImageEffect.h"
#include "sdk/openfx/ofxMemory.h"
#include "sdk/openfx/ofxMultiThread.h"
#include "sdk/openfx/ofxParam.h"

namespace {

// Set by SetHost before any action. The suite pointers below are filled during the load action and
// used by every later action.
OfxHost* g_host = nullptr;
const OfxPropertySuiteV1* g_props = nullptr;
const OfxImageEffectSuiteV1* g_effects = nullptr;
const OfxParameterSuiteV1* g_params = nullptr;
const OfxMemorySuiteV1* g_memory = nullptr;
const OfxMultiThreadSuiteV1* g_threads = nullptr;
// These counters cover the current action only; Verdict prints them and sets them back to zero.
int g_checks = 0, g_failures = 0;

// The format attribute lets GCC and Clang check each call's arguments against its printf-style
// format string.
void Check(bool ok, const char* format, ...) __attribute__((format(printf, 2, 3)));
// Every call is counted, but only failures are printed, so a passing run shows just the verdict
// lines.
void Check(bool ok, const char* format, ...) {
  ++g_checks;
  if (ok) return;
  ++g_failures;
  // vsnprintf cuts a longer message to 511 characters plus the terminator.
  char text[512];
  va_list ap;
  va_start(ap, format);
  std::vsnprintf(text, sizeof text, format, ap);
  va_end(ap);
  std::printf("conformance: FAIL %s\n", text);
}

// Prints a line such as "conformance: describe 31 checks, 0 failed". Zeroing the counters
// afterwards keeps each action's count separate.
void Verdict(const char* action) {
  std::printf("conformance: %s %d checks, %d failed\n", action, g_checks, g_failures);
  g_checks = g_failures = 0;
}

// The Support Library's way of adding to a list property.
OfxStatus Append(OfxPropertySetHandle set, const char* name, const char* value) {
  // If the property does not exist, propGetDimension fails and its status is returned without
  // writing anything. Appending therefore needs the host to have created the list.
  int n = 0;
  if (OfxStatus st = g_props->propGetDimension(set, name, &n)) return st;
  // Index n is one past the last entry, so the list grows by one. With one context already listed,
  // n is 1 and the value lands at index 1.
  return g_props->propSetString(set, name, n, value);
}

// Present means the host created it: its dimension can be read.
void ExpectProps(OfxPropertySetHandle set, const char* what, const std::vector<const char*>& names) {
  for (const char* name : names) {
    int n = -1;
    Check(g_props->propGetDimension(set, name, &n) == kOfxStatOK, "%s lacks %s", what, name);
  }
}

// Holds one parameter type to define, the name it is defined under and later looked up by, and the
// properties expected besides kEveryParam.
struct ParamCase {
  const char* type;
  const char* name;
  std::vector<const char*> props;  // besides the ones every parameter has
};

// These properties are checked on every parameter type, including group, page and push button.
const std::vector<const char*> kEveryParam = {kOfxPropType,
                                              kOfxPropName,
                                              kOfxPropLabel,
                                              kOfxPropShortLabel,
                                              kOfxPropLongLabel,
                                              kOfxParamPropType,
                                              kOfxParamPropSecret,
                                              kOfxParamPropCanUndo,
                                              kOfxParamPropHint,
                                              kOfxParamPropScriptName,
                                              kOfxParamPropParent,
                                              kOfxParamPropEnabled,
                                              kOfxParamPropDataPtr,
                                              kOfxPropIcon,
                                              kOfxParamPropInteractV1,
                                              kOfxParamPropInteractSize,
                                              kOfxParamPropInteractSizeAspect,
                                              kOfxParamPropInteractMinimumSize,
                                              kOfxParamPropInteractPreferedSize};
// Properties for types that hold a value; group, page and push button are not checked for them.
const std::vector<const char*> kValued = {kOfxParamPropDefault,        kOfxParamPropAnimates,
                                          kOfxParamPropIsAnimating,    kOfxParamPropIsAutoKeying,
                                          kOfxParamPropPersistant,     kOfxParamPropEvaluateOnChange,
                                          kOfxParamPropPluginMayWrite, kOfxParamPropCacheInvalidation};
// Range properties for the numeric types, the colour types included.
const std::vector<const char*> kNumeric = {kOfxParamPropMin, kOfxParamPropMax, kOfxParamPropDisplayMin,
                                           kOfxParamPropDisplayMax};
// Extra properties checked only for the double-based types.
const std::vector<const char*> kDouble = {kOfxParamPropIncrement, kOfxParamPropDigits,
                                          kOfxParamPropDoubleType};

// Concatenates the parts in the given order and keeps any duplicates.
std::vector<const char*> Join(std::initializer_list<std::vector<const char*>> parts) {
  std::vector<const char*> out;
  for (const auto& p : parts) out.insert(out.end(), p.begin(), p.end());
  return out;
}

// Built on the first call and reused. DescribeInContext and CreateInstance look parameters up by
// these names ("int", "rgba" and so on), so renaming one here breaks those lookups.
const std::vector<ParamCase>& Params() {
  static const std::vector<ParamCase> cases = {
      {kOfxParamTypeInteger, "int", Join({kValued, kNumeric})},
      {kOfxParamTypeDouble, "double", Join({kValued, kNumeric, kDouble})},
      {kOfxParamTypeBoolean, "bool", kValued},
      {kOfxParamTypeChoice, "choice", Join({kValued, {kOfxParamPropChoiceOption}})},
      {kOfxParamTypeRGBA, "rgba", Join({kValued, kNumeric, {kOfxParamPropDimensionLabel}})},
      {kOfxParamTypeRGB, "rgb", Join({kValued, kNumeric, {kOfxParamPropDimensionLabel}})},
      {kOfxParamTypeDouble2D, "double2d", Join({kValued, kNumeric, kDouble, {kOfxParamPropDimensionLabel}})},
      {kOfxParamTypeInteger2D, "int2d", Join({kValued, kNumeric, {kOfxParamPropDimensionLabel}})},
      {kOfxParamTypeDouble3D, "double3d", Join({kValued, kNumeric, kDouble, {kOfxParamPropDimensionLabel}})},
      {kOfxParamTypeInteger3D, "int3d", Join({kValued, kNumeric, {kOfxParamPropDimensionLabel}})},
      {kOfxParamTypeString, "string",
       Join({kValued, {kOfxParamPropStringMode, kOfxParamPropStringFilePathExists}})},
      {kOfxParamTypeCustom, "custom", Join({kValued, {kOfxParamPropCustomInterpCallbackV1}})},
      {kOfxParamTypeGroup, "group", {kOfxParamPropGroupOpen}},
      {kOfxParamTypePage, "page", {kOfxParamPropPageChild}},
      {kOfxParamTypePushButton, "button", {}},
  };
  return cases;
}

OfxStatus Describe(OfxImageEffectHandle effect) {
  OfxPropertySetHandle d = nullptr;
  // If this check fails, d stays null and is still used below.
  Check(g_effects->getPropertySet(effect, &d) == kOfxStatOK, "getPropertySet on the descriptor");
  ExpectProps(d, "descriptor",
              {kOfxPropType,
               kOfxPropLabel,
               kOfxPropShortLabel,
               kOfxPropLongLabel,
               kOfxPropVersion,
               kOfxPropVersionLabel,
               kOfxPropPluginDescription,
               kOfxImageEffectPropSupportedContexts,
               kOfxImageEffectPluginPropGrouping,
               kOfxImageEffectPluginPropSingleInstance,
               kOfxImageEffectPluginRenderThreadSafety,
               kOfxImageEffectPluginPropHostFrameThreading,
               kOfxImageEffectPluginPropOverlayInteractV1,
               kOfxImageEffectPropSupportsMultiResolution,
               kOfxImageEffectPropSupportsTiles,
               kOfxImageEffectPropTemporalClipAccess,
               kOfxImageEffectPropSupportedPixelDepths,
               kOfxImageEffectPluginPropFieldRenderTwiceAlways,
               kOfxImageEffectPropSupportsMultipleClipDepths,
               kOfxImageEffectPropSupportsMultipleClipPARs,
               kOfxImageEffectPropClipPreferencesSlaveParam,
               kOfxImageEffectInstancePropSequentialRender,
               kOfxPluginPropFilePath,
               kOfxImageEffectPropOpenGLRenderSupported,
               kOfxImageEffectPropMetalRenderSupported});
  // These two writes are not checked; they only give the descriptor a label and a grouping.
  g_props->propSetString(d, kOfxPropLabel, 0, "Conformance");
  g_props->propSetString(d, kOfxImageEffectPluginPropGrouping, 0, "Pelko Tests");
  // Both contexts are appended through the dimension, as the Support Library does, rather than
  // written at fixed indices.
  Check(Append(d, kOfxImageEffectPropSupportedContexts, kOfxImageEffectContextFilter) == kOfxStatOK,
        "appending the filter context");
  Check(Append(d, kOfxImageEffectPropSupportedContexts, kOfxImageEffectContextGeneral) == kOfxStatOK,
        "appending the general context");
  Check(Append(d, kOfxImageEffectPropSupportedPixelDepths, kOfxBitDepthFloat) == kOfxStatOK,
        "appending the float depth");
  int n = 0;
  g_props->propGetDimension(d, kOfxImageEffectPropSupportedContexts, &n);
  // Two entries are expected only if the host's contexts list starts empty; any preset entry would
  // push the count above 2.
  Check(n == 2, "contexts has %d entries after two appends", n);
  // Tiles and multi-resolution are switched off at index 0, and the statuses are not checked.
  g_props->propSetInt(d, kOfxImageEffectPropSupportsTiles, 0, 0);
  g_props->propSetInt(d, kOfxImageEffectPropSupportsMultiResolution, 0, 0);
  Verdict("describe");
  return g_failures ? kOfxStatErrMissingHostFeature : kOfxStatOK;
}

OfxStatus DescribeInContext(OfxImageEffectHandle effect) {
  // The source and output clips are each checked for the standard clip properties and given RGBA
  // as a supported component.
  for (const char* clip : {kOfxImageEffectSimpleSourceClipName, kOfxImageEffectOutputClipName}) {
    OfxPropertySetHandle c = nullptr;
    Check(g_effects->clipDefine(effect, clip, &c) == kOfxStatOK, "defining clip %s", clip);
    ExpectProps(c, clip,
                {kOfxPropType, kOfxPropName, kOfxPropLabel, kOfxPropShortLabel, kOfxPropLongLabel,
                 kOfxImageEffectPropSupportedComponents, kOfxImageEffectPropTemporalClipAccess,
                 kOfxImageClipPropOptional, kOfxImageClipPropFieldExtraction, kOfxImageClipPropIsMask,
                 kOfxImageEffectPropSupportsTiles});
    Check(Append(c, kOfxImageEffectPropSupportedComponents, kOfxImageComponentRGBA) == kOfxStatOK,
          "appending RGBA to clip %s", clip);
    // Switches tiles off at the clip level as well, unchecked, like the descriptor setting.
    g_props->propSetInt(c, kOfxImageEffectPropSupportsTiles, 0, 0);
  }
  OfxParamSetHandle params = nullptr;
  Check(g_effects->getParamSet(effect, &params) == kOfxStatOK, "getParamSet on the descriptor");
  // Each standard type is defined, and its property set is checked against kEveryParam plus the
  // type's own list.
  for (const ParamCase& pc : Params()) {
    OfxPropertySetHandle p = nullptr;
    const OfxStatus st = g_params->paramDefine(params, pc.type, pc.name, &p);
    // Both an OK status and a non-null property handle are required; a failure is reported with
    // the numeric status.
    Check(st == kOfxStatOK && p, "defining a %s parameter: status %d", pc.type, st);
    // Without a property set nothing more can be checked for this type.
    if (!p) continue;
    std::vector<const char*> names = kEveryParam;
    names.insert(names.end(), pc.props.begin(), pc.props.end());
    ExpectProps(p, pc.name, names);
  }
  // Defaults the instance must start with.
  OfxPropertySetHandle p = nullptr;
  OfxParamHandle described = nullptr;
  // Only the property handle p is used below; each lookup overwrites described.
  g_params->paramGetHandle(params, "rgba", &described, &p);
  const double rgba[4] = {0.25, 0.5, 0.75, 1.0};
  // These four values are the ones CreateInstance expects rgba to read back untouched.
  Check(p && g_props->propSetDoubleN(p, kOfxParamPropDefault, 4, rgba) == kOfxStatOK, "rgba default");
  g_params->paramGetHandle(params, "double2d", &described, &p);
  // Writes only index 1, so index 0 keeps the host's own default. CreateInstance therefore expects
  // 0 and -3.5.
  Check(p && g_props->propSetDouble(p, kOfxParamPropDefault, 1, -3.5) == kOfxStatOK, "double2d default");
  g_params->paramGetHandle(params, "int3d", &described, &p);
  // Only the third component is set, and CreateInstance checks just that i3[2] is 7.
  Check(p && g_props->propSetInt(p, kOfxParamPropDefault, 2, 7) == kOfxStatOK, "int3d default");
  g_params->paramGetHandle(params, "choice", &described, &p);
  // The && chain stops at the first failed step. The default 1 selects the second option, "two",
  // and CreateInstance expects the choice to read 1.
  Check(p && Append(p, kOfxParamPropChoiceOption, "one") == kOfxStatOK &&
            Append(p, kOfxParamPropChoiceOption, "two") == kOfxStatOK &&
            g_props->propSetInt(p, kOfxParamPropDefault, 0, 1) == kOfxStatOK,
        "choice options and default");
  g_params->paramGetHandle(params, "string", &described, &p);
  // CreateInstance expects this string before it sets "world".
  Check(p && g_props->propSetString(p, kOfxParamPropDefault, 0, "hello") == kOfxStatOK, "string default");
  // What the host does not offer is refused, not half made.
  OfxPropertySetHandle parametric = reinterpret_cast<OfxPropertySetHandle>(&g_checks);
  const OfxStatus st = g_params->paramDefine(params, kOfxParamTypeParametric, "curve", &parametric);
  // Both the status and the nulled handle must hold for the check to pass.
  Check(st == kOfxStatErrUnsupported && parametric == nullptr, "a parametric parameter: status %d", st);
  Verdict("describe-in-context");
  return kOfxStatOK;
}

// Made-up handles: one that points at our own memory, one that points
// nowhere mapped. The host must refuse both without reading through them.
template <class H>
std::vector<H> BadHandles() {
  // A static array, so its address stays valid across calls and is never registered with the host.
  static int ours[64] = {};
  // The same three addresses are reinterpreted as each handle type in turn.
  return {reinterpret_cast<H>(ours), reinterpret_cast<H>(uintptr_t(0x10)),
          reinterpret_cast<H>(uintptr_t(0xdead0000beefull))};
}

// Checks the instance properties, reads and writes every value type, then passes made-up handles
// to each suite.
OfxStatus CreateInstance(OfxImageEffectHandle effect) {
  OfxPropertySetHandle props = nullptr;
  // The status is not checked here; if props stays null, ExpectProps reports every property as
  // lacking.
  g_effects->getPropertySet(effect, &props);
  ExpectProps(props, "instance",
              {kOfxPropType, kOfxImageEffectPropContext, kOfxPropInstanceData, kOfxImageEffectPropProjectSize,
               kOfxImageEffectPropProjectOffset, kOfxImageEffectPropProjectExtent,
               kOfxImageEffectPropProjectPixelAspectRatio, kOfxImageEffectInstancePropEffectDuration,
               kOfxImageEffectInstancePropSequentialRender, kOfxImageEffectPropSupportsTiles,
               kOfxImageEffectPropFrameRate, kOfxPropIsInteractive});
  OfxParamSetHandle params = nullptr;
  g_effects->getParamSet(effect, &params);

  // Looks a parameter up by its name from Params, passing null for the property set output. Both
  // an OK status and a non-null handle are required.
  auto handle = [&](const char* name) {
    OfxParamHandle h = nullptr;
    Check(g_params->paramGetHandle(params, name, &h, nullptr) == kOfxStatOK && h, "handle of %s", name);
    return h;
  };
  // Every value type read back at its default, set, and read again.
  int i = -1, i2[2] = {-1, -1}, i3[3] = {-1, -1, -1};
  // Outputs start at -1, so an out-parameter the host never writes cannot match the expected
  // value.
  double d = -1, d2[2] = {-1, -1}, d3[3] = {-1, -1, -1}, c4[4] = {-1, -1, -1, -1}, c3[3] = {-1, -1, -1};
  char* text = nullptr;
  OfxParamHandle h;
  h = handle("int");
  // An integer parameter given no default is expected to read 0.
  Check(g_params->paramGetValue(h, &i) == kOfxStatOK && i == 0, "int reads %d", i);
  Check(
      g_params->paramSetValue(h, 42) == kOfxStatOK && g_params->paramGetValue(h, &i) == kOfxStatOK && i == 42,
      "int set to 42 reads %d", i);
  h = handle("double");
  // Nothing is animated here, so a read at time 3.0 should return the value just set.
  Check(g_params->paramSetValue(h, 2.5) == kOfxStatOK &&
            g_params->paramGetValueAtTime(h, 3.0, &d) == kOfxStatOK && d == 2.5,
        "double set to 2.5 reads %g", d);
  // A constant value has a derivative of 0.
  Check(g_params->paramGetDerivative(h, 3.0, &d) == kOfxStatOK && d == 0, "double's derivative %g", d);
  // The integral of the constant 2.5 from time 1 to time 3 is 2.5 × (3 − 1) = 5.0.
  Check(g_params->paramGetIntegral(h, 1.0, 3.0, &d) == kOfxStatOK && d == 5.0, "double's integral %g", d);
  h = handle("bool");
  Check(g_params->paramSetValue(h, 1) == kOfxStatOK && g_params->paramGetValue(h, &i) == kOfxStatOK && i == 1,
        "bool reads %d", i);
  h = handle("choice");
  // The expected 1 is the default written in DescribeInContext, not a value set here.
  Check(g_params->paramGetValue(h, &i) == kOfxStatOK && i == 1, "choice reads %d", i);
  h = handle("rgba");
  // The comparisons are exact, because the host must return the described default as stored.
  Check(g_params->paramGetValue(h, &c4[0], &c4[1], &c4[2], &c4[3]) == kOfxStatOK && c4[0] == 0.25 &&
            c4[1] == 0.5 && c4[2] == 0.75 && c4[3] == 1.0,
        "rgba reads %g %g %g %g", c4[0], c4[1], c4[2], c4[3]);
  h = handle("rgb");
  Check(g_params->paramSetValue(h, 0.1, 0.2, 0.3) == kOfxStatOK &&
            g_params->paramGetValue(h, &c3[0], &c3[1], &c3[2]) == kOfxStatOK && c3[0] == 0.1 &&
            c3[1] == 0.2 && c3[2] == 0.3,
        "rgb reads %g %g %g", c3[0], c3[1], c3[2]);
  h = handle("double2d");
  // The 0 comes from the host's own default at index 0, and the -3.5 from the plug-in's write at
  // index 1.
  Check(g_params->paramGetValue(h, &d2[0], &d2[1]) == kOfxStatOK && d2[0] == 0 && d2[1] == -3.5,
        "double2d reads %g %g", d2[0], d2[1]);
  h = handle("int2d");
  Check(g_params->paramSetValue(h, 3, 4) == kOfxStatOK &&
            g_params->paramGetValue(h, &i2[0], &i2[1]) == kOfxStatOK && i2[0] == 3 && i2[1] == 4,
        "int2d reads %d %d", i2[0], i2[1]);
  h = handle("double3d");
  // Only the third component is compared, but all three are printed on failure.
  Check(g_params->paramSetValue(h, 1.0, 2.0, 3.0) == kOfxStatOK &&
            g_params->paramGetValue(h, &d3[0], &d3[1], &d3[2]) == kOfxStatOK && d3[2] == 3.0,
        "double3d reads %g %g %g", d3[0], d3[1], d3[2]);
  h = handle("int3d");
  Check(g_params->paramGetValue(h, &i3[0], &i3[1], &i3[2]) == kOfxStatOK && i3[2] == 7,
        "int3d reads %d %d %d", i3[0], i3[1], i3[2]);
  h = handle("string");
  // text points at storage the host owns; this code only compares and prints it.
  Check(g_params->paramGetValue(h, &text) == kOfxStatOK && text && std::strcmp(text, "hello") == 0,
        "string reads %s", text ? text : "(null)");
  Check(g_params->paramSetValue(h, "world") == kOfxStatOK &&
            g_params->paramGetValue(h, &text) == kOfxStatOK && text && std::strcmp(text, "world") == 0,
        "string set to world reads %s", text ? text : "(null)");
  h = handle("button");
  // A push button has no value, so a read must be refused with kOfxStatErrUnsupported.
  Check(g_params->paramGetValue(h, &i) == kOfxStatErrUnsupported, "a push button has no value");

  // A name that does not exist: an error and a null handle, not an unset one.
  OfxParamHandle missing = reinterpret_cast<OfxParamHandle>(&g_checks);
  // Both outputs are seeded non-null, so a host that leaves them unwritten fails the check.
  OfxPropertySetHandle missingProps = reinterpret_cast<OfxPropertySetHandle>(&g_checks);
  Check(g_params->paramGetHandle(params, "no such parameter", &missing, &missingProps) != kOfxStatOK &&
            missing == nullptr && missingProps == nullptr,
        "a missing parameter leaves its handles null");
  // missing should now be null, so this also checks that a null handle is refused with
  // kOfxStatErrBadHandle.
  Check(g_params->paramGetValue(missing, &i) == kOfxStatErrBadHandle, "reading through that null handle");

  // Made-up handles everywhere the suites take one.
  for (OfxParamHandle bad : BadHandles<OfxParamHandle>()) {
    // Each bad handle goes to several entry points, since each one must check its own handle.
    Check(g_params->paramGetValue(bad, &i) == kOfxStatErrBadHandle, "paramGetValue(%p)",
          static_cast<void*>(bad));
    Check(g_params->paramSetValue(bad, 1) == kOfxStatErrBadHandle, "paramSetValue(%p)",
          static_cast<void*>(bad));
    OfxPropertySetHandle out = nullptr;
    Check(g_params->paramGetPropertySet(bad, &out) == kOfxStatErrBadHandle, "paramGetPropertySet(%p)",
          static_cast<void*>(bad));
    unsigned keys = 0;
    Check(g_params->paramGetNumKeys(bad, &keys) == kOfxStatErrBadHandle, "paramGetNumKeys(%p)",
          static_cast<void*>(bad));
  }
  for (OfxParamSetHandle bad : BadHandles<OfxParamSetHandle>()) {
    // The output is seeded non-null, and the host must clear it even when the set handle is bad.
    OfxParamHandle out = reinterpret_cast<OfxParamHandle>(&g_checks);
    Check(g_params->paramGetHandle(bad, "int", &out, nullptr) == kOfxStatErrBadHandle && out == nullptr,
          "paramGetHandle(%p)", static_cast<void*>(bad));
    Check(g_params->paramEditBegin(bad, "x") == kOfxStatErrBadHandle, "paramEditBegin(%p)",
          static_cast<void*>(bad));
  }
  for (OfxPropertySetHandle bad : BadHandles<OfxPropertySetHandle>()) {
    int v = 0;
    Check(g_props->propGetInt(bad, kOfxPropType, 0, &v) == kOfxStatErrBadHandle, "propGetInt(%p)",
          static_cast<void*>(bad));
    Check(g_props->propSetString(bad, kOfxPropLabel, 0, "x") == kOfxStatErrBadHandle, "propSetString(%p)",
          static_cast<void*>(bad));
    // clipReleaseImage takes an image's property set handle, so it is tested with the property set
    // addresses.
    Check(g_effects->clipReleaseImage(bad) == kOfxStatErrBadHandle, "clipReleaseImage(%p)",
          static_cast<void*>(bad));
  }
  for (OfxImageEffectHandle bad : BadHandles<OfxImageEffectHandle>()) {
    OfxPropertySetHandle out = nullptr;
    Check(g_effects->getPropertySet(bad, &out) == kOfxStatErrBadHandle, "getPropertySet(%p)",
          static_cast<void*>(bad));
    OfxImageClipHandle clip = nullptr;
    Check(
        g_effects->clipGetHandle(bad, kOfxImageEffectOutputClipName, &clip, nullptr) == kOfxStatErrBadHandle,
        "clipGetHandle(%p)", static_cast<void*>(bad));
  }
  for (OfxImageClipHandle bad : BadHandles<OfxImageClipHandle>()) {
    OfxPropertySetHandle image = nullptr;
    // A null region is passed, and the handle must be refused whatever the region.
    Check(g_effects->clipGetImage(bad, 0, nullptr, &image) == kOfxStatErrBadHandle, "clipGetImage(%p)",
          static_cast<void*>(bad));
  }
  for (OfxImageMemoryHandle bad : BadHandles<OfxImageMemoryHandle>()) {
    Check(g_effects->imageMemoryFree(bad) == kOfxStatErrBadHandle, "imageMemoryFree(%p)",
          static_cast<void*>(bad));
  }
  for (OfxMutexHandle bad : BadHandles<OfxMutexHandle>()) {
    Check(g_threads->mutexLock(bad) == kOfxStatErrBadHandle, "mutexLock(%p)", static_cast<void*>(bad));
  }
  // memoryFree takes a plain pointer, so the same three addresses are passed untyped.
  for (void* bad : BadHandles<void*>()) {
    Check(g_memory->memoryFree(bad) == kOfxStatErrBadHandle, "memoryFree(%p)", bad);
  }
  // The verdict covers this action's checks only.
  Verdict("create-instance");
  return kOfxStatOK;
}

OfxStatus Render(OfxImageEffectHandle effect, OfxPropertySetHandle in) {
  double time = 0;
  // The status is not checked; time stays 0 if the property cannot be read.
  g_props->propGetDouble(in, kOfxPropTime, 0, &time);
  OfxImageClipHandle src = nullptr, dst = nullptr;
  // The render fails if either clip handle cannot be fetched; no image has been fetched yet, so
  // nothing needs releasing.
  if (g_effects->clipGetHandle(effect, kOfxImageEffectSimpleSourceClipName, &src, nullptr) ||
      g_effects->clipGetHandle(effect, kOfxImageEffectOutputClipName, &dst, nullptr))
    return kOfxStatFailed;
  OfxPropertySetHandle s = nullptr, d = nullptr;
  // If the source image was fetched but the output was not, only the source is released before
  // failing.
  if (g_effects->clipGetImage(src, time, nullptr, &s) || g_effects->clipGetImage(dst, time, nullptr, &d)) {
    if (s) g_effects->clipReleaseImage(s);
    return kOfxStatFailed;
  }
  void *sp = nullptr, *dp = nullptr;
  int sb[4] = {}, rowS = 0, rowD = 0;
  g_props->propGetPointer(s, kOfxImagePropData, 0, &sp);
  g_props->propGetPointer(d, kOfxImagePropData, 0, &dp);
  // Bounds are x1, y1, x2, y2, so the width is x2 − x1 and the height is y2 − y1.
  g_props->propGetIntN(s, kOfxImagePropBounds, 4, sb);
  g_props->propGetInt(s, kOfxImagePropRowBytes, 0, &rowS);
  g_props->propGetInt(d, kOfxImagePropRowBytes, 0, &rowD);
  // Copies row by row because each image has its own row stride. Each row is width × 16 bytes:
  // four float components of four bytes, for the RGBA float format declared earlier. For bounds
  // {0, 0, 1920, 1080}, that is 1080 rows of 30720 bytes, stepping rowS through the source and
  // rowD through the output.
  for (int y = 0; y < sb[3] - sb[1]; ++y)
    std::memcpy(static_cast<char*>(dp) + size_t(y) * size_t(rowD),
                static_cast<char*>(sp) + size_t(y) * size_t(rowS), size_t(sb[2] - sb[0]) * 16);
  // Both images are released once the copy has run.
  g_effects->clipReleaseImage(s);
  g_effects->clipReleaseImage(d);
  return kOfxStatOK;
}

// Dispatches by comparing the action string; the output-arguments property set is unused.
OfxStatus Main(const char* action, const void* handle, OfxPropertySetHandle in, OfxPropertySetHandle) {
  // The load action does not use the handle.
  auto effect = static_cast<OfxImageEffectHandle>(const_cast<void*>(handle));
  if (std::strcmp(action, kOfxActionLoad) == 0) {
    // All five suites are fetched at version 1 during load, and every later action relies on them.
    g_props = static_cast<const OfxPropertySuiteV1*>(g_host->fetchSuite(g_host->host, kOfxPropertySuite, 1));
    g_effects =
        static_cast<const OfxImageEffectSuiteV1*>(g_host->fetchSuite(g_host->host, kOfxImageEffectSuite, 1));
    g_params =
        static_cast<const OfxParameterSuiteV1*>(g_host->fetchSuite(g_host->host, kOfxParameterSuite, 1));
    g_memory = static_cast<const OfxMemorySuiteV1*>(g_host->fetchSuite(g_host->host, kOfxMemorySuite, 1));
    g_threads =
        static_cast<const OfxMultiThreadSuiteV1*>(g_host->fetchSuite(g_host->host, kOfxMultiThreadSuite, 1));
    // The load fails if any one of the five suites was not returned.
    return g_props && g_effects && g_params && g_memory && g_threads ? kOfxStatOK
                                                                     : kOfxStatErrMissingHostFeature;
  }
  if (std::strcmp(action, kOfxActionDescribe) == 0) return Describe(effect);
  if (std::strcmp(action, kOfxImageEffectActionDescribeInContext) == 0) return DescribeInContext(effect);
  if (std::strcmp(action, kOfxActionCreateInstance) == 0) return CreateInstance(effect);
  if (std::strcmp(action, kOfxImageEffectActionRender) == 0) return Render(effect, in);
  // Actions not handled here reply default, so the host applies its own behaviour.
  return kOfxStatReplyDefault;
}

// The host calls this before any action, so g_host is set by the time load fetches the suites.
void SetHost(OfxHost* host) {
  g_host = host;
}

// The plug-in record: image effect API at version 1, the identifier, plug-in version 1.0, and the
// two entry points above.
OfxPlugin g_plugin = {kOfxImageEffectPluginApi, 1, "io.pelko.test.conformance", 1, 0, SetHost, Main};

}  // namespace

extern "C" {
// This binary holds exactly one plug-in.
OfxExport int OfxGetNumberOfPlugins(void) {
  return 1;
}
// Any index other than 0 gets null.
OfxExport OfxPlugin* OfxGetPlugin(int nth) {
  return nth == 0 ? &g_plugin : nullptr;
}
}
