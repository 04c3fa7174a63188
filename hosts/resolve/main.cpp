// resolve-host: an OpenFX host standing in for DaVinci Resolve. It loads an
// effect bundle from the OpenFX plug-in folder, places instances of it on a
// generated clip and plays the clip through them, printing one line per
// render and checking that the effect passed the picture through.
#include <dirent.h>
#include <dlfcn.h>
#include <getopt.h>
#include <sys/stat.h>

#include <algorithm>
#include <chrono>
#include <cmath>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <fstream>
#include <map>
#include <memory>
#include <sstream>
#include <string>
#include <thread>
#include <vector>

#include "hosts/resolve/clip_sound.h"
#include "hosts/resolve/host.h"

namespace {

using namespace resolvehost;

// Prints the option summary to `f`. `--help` sends it to stdout and exits 0; a bad option sends it
// to stderr before exiting 2.
void Usage(FILE* f) {
  std::fprintf(
      f,
      "usage: resolve-host [options]\n"
      "Loads an OpenFX effect from $PELKO_ROOT/usr/OFX/Plugins and plays a generated clip through it.\n"
      "  --bundle NAME          load NAME.ofx.bundle (default: the first bundle with an image effect)\n"
      "  --plugin ID            the effect to use inside the bundle (default: the first)\n"
      "  --size WxH             picture size (default 1920x1080)\n"
      "  --rate FPS             clip rate, e.g. 25 or 23.976 (default 25)\n"
      "  --duration SECONDS     how long to play (default 10)\n"
      "  --frames N             how many frames to play (overrides --duration)\n"
      "  --scale S              render scale (default 1)\n"
      "  --instances N          effect instances on the clip (default 1)\n"
      "  --repeat FRAME:N       render frame time FRAME N times in a row (repeatable)\n"
      "  --set NAME=VALUE       initial value of a parameter in new instances (on/off or a number)\n"
      "  --at SECONDS:ACTION    at a playback time: audio=on|off[@I], param=NAME=VALUE[@I],\n"
      "                         press=NAME[@I], add, remove[@I] (I = instance id; default all/last)\n"
      "  --toggle-audio SECONDS flip \"Transmit Audio\" in every instance at that time (repeatable)\n"
      "  --cpu | --gpu          render mode (default cpu; gpu: Metal enabled, pixels in GPU buffers,\n"
      "                         the host's command queue in the render arguments)\n"
      "  --gpu-no-queue         Metal enabled and pixels in GPU buffers, but no command queue\n"
      "  --threads N            CPUs the multi-thread suite offers (default: all)\n"
      "  --host-sequential N    the host's sequential-render property, 0|1|2 (default 2)\n"
      "  --row-pad BYTES        extra bytes at the end of every image row (default 0)\n"
      "  --no-pace              render as fast as possible instead of at the clip rate\n"
      "  --no-verify            do not check the output against the source (for timing runs)\n"
      "  --linger SECONDS       wait after the last instance is gone before unloading (default 0.5)\n"
      "  --dump FRAME:PATH      write the first instance's output of FRAME as a binary PPM, upright\n"
      "  --sound HZ             play the clip's sound, a tone of HZ, to the system output while playing\n"
      "  --stamp                stamp each frame's number into its top left corner (hosts/picture_stamp.h)\n"
      "  --render-log FILE      one line per render: render <k> <frame> <ns> (monotonic clock when it "
      "returned)\n");
}

// One scheduled action from `--at` or `--toggle-audio`. `at` is in seconds of playback and
// `instance` is -1 unless an `@I` suffix was given. For most actions -1 means every live instance;
// for remove it means the newest one. `order` records the event's position among the parsed
// events.
struct Event {
  double at;
  std::string action;  // audio, param, press, add, remove
  std::string name;
  double value = 0;
  int instance = -1;
  size_t order;
};

// Accepts on/true/1 and off/false/0, and otherwise any number that strtod consumes completely. For
// example, "0.5" gives 0.5 and true, while "2x" and "" give false. `*v` is written even when
// parsing fails.
bool ParseOnOff(const std::string& s, double* v) {
  if (s == "on" || s == "true" || s == "1") return *v = 1, true;
  if (s == "off" || s == "false" || s == "0") return *v = 0, true;
  char* end = nullptr;
  *v = std::strtod(s.c_str(), &end);
  return !s.empty() && end && *end == 0;
}

// Parses "SECONDS:ACTION[@I]". For example, "2.5:param=Gain=0.8@1" gives at=2.5, instance=1,
// action=param, name=Gain and value=0.8. "3:remove" gives at=3 and leaves instance at -1.
bool ParseEvent(const std::string& spec, size_t order, Event* e) {
  size_t colon = spec.find(':');
  if (colon == std::string::npos) return false;
  char* end = nullptr;
  e->at = std::strtod(spec.c_str(), &end);
  // The number must end exactly at the first colon, so "2s:add" is rejected. Negative times are
  // also refused.
  if (end != spec.c_str() + colon || e->at < 0) return false;
  std::string rest = spec.substr(colon + 1);
  // The last '@' marks the instance id. atoi turns a non-numeric id into 0.
  size_t at = rest.rfind('@');
  if (at != std::string::npos) {
    e->instance = std::atoi(rest.c_str() + at + 1);
    rest.resize(at);
  }
  e->order = order;
  // add and remove take no argument after the colon.
  if (rest == "add" || rest == "remove") {
    e->action = rest;
    return true;
  }
  size_t eq = rest.find('=');
  if (eq == std::string::npos) return false;
  e->action = rest.substr(0, eq);
  std::string arg = rest.substr(eq + 1);
  if (e->action == "audio") return ParseOnOff(arg, &e->value);
  // press needs a non-empty parameter name.
  if (e->action == "press") return e->name = arg, !arg.empty();
  // The argument splits at its first '=' into NAME and VALUE, so "Gain=0.8" works but a name
  // containing '=' cannot be given.
  if (e->action == "param") {
    size_t eq2 = arg.find('=');
    if (eq2 == std::string::npos) return false;
    e->name = arg.substr(0, eq2);
    return ParseOnOff(arg.substr(eq2 + 1), &e->value);
  }
  // Any other action word makes the spec invalid.
  return false;
}

// With the variable unset, the root is empty, so the folder becomes "/usr/OFX/Plugins".
std::string PluginFolder() {
  const char* root = std::getenv("PELKO_ROOT");
  return std::string(root ? root : "") + "/usr/OFX/Plugins";
}

// Does a plain text search rather than XML parsing: it takes the first <string> element after the
// key's <key> element. It answers empty if the file is unreadable, the key is absent or the string
// element is incomplete. The 8 is the length of "<string>".
std::string PlistValue(const std::string& plist, const std::string& key) {
  std::ifstream in(plist);
  std::stringstream ss;
  ss << in.rdbuf();
  std::string text = ss.str();
  size_t k = text.find("<key>" + key + "</key>");
  if (k == std::string::npos) return {};
  size_t s = text.find("<string>", k);
  size_t e = text.find("</string>", s);
  if (s == std::string::npos || e == std::string::npos) return {};
  return text.substr(s + 8, e - s - 8);
}

// Comma-separated, with no trailing comma; an empty vector gives "".
std::string Join(const std::vector<std::string>& v) {
  std::string out;
  for (const auto& s : v) out += (out.empty() ? "" : ",") + s;
  return out;
}

// Shortens "OfxImageEffectContextFilter" to "Filter" and the like.
std::string Short(const std::string& s, const char* prefix) {
  // `rfind(prefix, 0) == 0` is a starts-with test. Strings without the prefix come back unchanged.
  return s.rfind(prefix, 0) == 0 ? s.substr(std::strlen(prefix)) : s;
}

// Prints one "describe:" summary line from the main descriptor's properties, followed by the
// description.
void PrintDescriptor(EffectObj& d) {
  PropSet& p = d.props;
  std::vector<std::string> contexts, depths;
  for (auto& c : p.Strings(kOfxImageEffectPropSupportedContexts))
    contexts.push_back(Short(c, "OfxImageEffectContext"));
  for (auto& c : p.Strings(kOfxImageEffectPropSupportedPixelDepths))
    depths.push_back(Short(c, "OfxBitDepth"));
  std::printf(
      "describe: label=\"%s\" short=\"%s\" long=\"%s\" grouping=\"%s\" contexts=%s depths=%s tiles=%d "
      "multires=%d frame-threading=%d thread-safety=%s sequential=%d metal=%s\n",
      p.String(kOfxPropLabel).c_str(), p.String(kOfxPropShortLabel).c_str(),
      p.String(kOfxPropLongLabel).c_str(), p.String(kOfxImageEffectPluginPropGrouping).c_str(),
      Join(contexts).c_str(), Join(depths).c_str(), p.Int(kOfxImageEffectPropSupportsTiles, 0, 1),
      p.Int(kOfxImageEffectPropSupportsMultiResolution, 0, 1),
      p.Int(kOfxImageEffectPluginPropHostFrameThreading, 0, 1),
      // What the plug-in left at the host's default shows as such.
      p.SetByPlugin(kOfxImageEffectPluginRenderThreadSafety)
          ? Short(p.String(kOfxImageEffectPluginRenderThreadSafety), "OfxImageEffectRender").c_str()
          : "(default)",
      p.Int(kOfxImageEffectInstancePropSequentialRender),
      p.SetByPlugin(kOfxImageEffectPropMetalRenderSupported)
          ? p.String(kOfxImageEffectPropMetalRenderSupported).c_str()
          : "-");
  // Newlines become '|' so the description stays on one output line.
  std::string desc = p.String(kOfxPropPluginDescription);
  std::replace(desc.begin(), desc.end(), '\n', '|');
  std::printf("description: %s\n", desc.c_str());
}

// Prints the filter-context clips on one line, then one line per parameter. Booleans also show
// their default, animation and evaluate-on-change flags; groups also show whether they are open.
void PrintContext(EffectObj& d) {
  std::string clips;
  for (auto& c : d.clips) {
    std::vector<std::string> comps;
    for (auto& s : c->props.Strings(kOfxImageEffectPropSupportedComponents))
      comps.push_back(Short(s, "OfxImageComponent"));
    // Each clip appears as name(components,tiles=N,optional=N), with clips separated by spaces.
    clips += (clips.empty() ? "" : " ") + c->name + "(" + Join(comps) +
             ",tiles=" + std::to_string(c->props.Int(kOfxImageEffectPropSupportsTiles, 0, 1)) +
             ",optional=" + std::to_string(c->props.Int(kOfxImageClipPropOptional)) + ")";
  }
  std::printf("context Filter: clips=%s\n", clips.c_str());
  for (auto& q : d.params.params) {
    PropSet& p = q->props;
    std::printf("param %s: type=%s label=\"%s\" short=\"%s\" long=\"%s\" hint=\"%s\" parent=\"%s\"",
                q->name.c_str(), Short(q->type, "OfxParamType").c_str(), p.String(kOfxPropLabel).c_str(),
                p.String(kOfxPropShortLabel).c_str(), p.String(kOfxPropLongLabel).c_str(),
                p.String(kOfxParamPropHint).c_str(), p.String(kOfxParamPropParent).c_str());
    if (q->type == kOfxParamTypeBoolean) {
      std::printf(" default=%d animates=%d evaluate-on-change=%d", p.Int(kOfxParamPropDefault),
                  p.Int(kOfxParamPropAnimates), p.Int(kOfxParamPropEvaluateOnChange));
    }
    if (q->type == kOfxParamTypeGroup) std::printf(" open=%d", p.Int(kOfxParamPropGroupOpen));
    std::printf("\n");
  }
}

// Names the statuses this program reports. Any other code prints as "Err", and callers always
// print the number alongside it.
const char* StatusName(OfxStatus st) {
  switch (st) {
    case kOfxStatOK:
      return "OK";
    case kOfxStatFailed:
      return "Failed";
    case kOfxStatErrFatal:
      return "ErrFatal";
    case kOfxStatErrMissingHostFeature:
      return "ErrMissingHostFeature";
    case kOfxStatErrMemory:
      return "ErrMemory";
    case kOfxStatErrBadHandle:
      return "ErrBadHandle";
    case kOfxStatReplyDefault:
      return "ReplyDefault";
    default:
      return "Err";
  }
}

// An action the plug-in does not handle answers ReplyDefault, which the host treats like success.
bool Ok(OfxStatus st) {
  return st == kOfxStatOK || st == kOfxStatReplyDefault;
}

// The loaded binary and the plug-in chosen in it.
struct Loaded {
  // The library handle stays open until unload, because `plugin` and its entry points live inside
  // that library.
  void* dl = nullptr;
  // The plug-in chosen in the loaded library.
  OfxPlugin* plugin = nullptr;
  // The bundle's folder path, later stored as the descriptor's file path.
  std::string bundle;
};

// Candidates are either the named bundle alone or every *.ofx.bundle in the folder, sorted by name
// so "first" does not depend on directory order. Each candidate's binary is opened in turn. The
// first plug-in with the image-effect API at the expected version, and with the requested id if
// one was given, is kept open and returned; every other library opened here is closed.
bool LoadBundle(const std::string& folder, const std::string& bundleName, const std::string& pluginId,
                OfxHost* host, Loaded* out) {
  std::vector<std::string> names;
  if (!bundleName.empty()) {
    names.push_back(bundleName);
  } else if (DIR* d = opendir(folder.c_str())) {
    while (dirent* e = readdir(d)) {
      std::string n = e->d_name;
      const std::string suffix = ".ofx.bundle";
      // The size check skips an entry named only ".ofx.bundle", which would yield an empty name.
      if (n.size() > suffix.size() && n.compare(n.size() - suffix.size(), suffix.size(), suffix) == 0) {
        names.push_back(n.substr(0, n.size() - suffix.size()));
      }
    }
    closedir(d);
    std::sort(names.begin(), names.end());
  }
  if (names.empty()) {
    std::fprintf(stderr, "resolve-host: no OpenFX bundle in %s\n", folder.c_str());
    return false;
  }
  for (const auto& name : names) {
    std::string dir = folder + "/" + name + ".ofx.bundle";
    std::string bin = dir + "/Contents/Linux-x86-64/" + name + ".ofx";
    // RTLD_NOW resolves every symbol at load, so a missing dependency fails here rather than
    // during a render. RTLD_LOCAL keeps the bundle's symbols out of the global lookup.
    void* dl = dlopen(bin.c_str(), RTLD_NOW | RTLD_LOCAL);
    if (!dl) {
      std::fprintf(stderr, "resolve-host: cannot load %s: %s\n", bin.c_str(), dlerror());
      continue;
    }
    auto setHost = reinterpret_cast<OfxStatus (*)(const OfxHost*)>(dlsym(dl, "OfxSetHost"));
    auto count = reinterpret_cast<int (*)()>(dlsym(dl, "OfxGetNumberOfPlugins"));
    auto get = reinterpret_cast<OfxPlugin* (*)(int)>(dlsym(dl, "OfxGetPlugin"));
    if (!count || !get) {
      std::fprintf(stderr, "resolve-host: %s exports no OpenFX entry points\n", bin.c_str());
      dlclose(dl);
      continue;
    }
    // OfxSetHost is optional. Only an explicit Failed answer counts as declining the host.
    if (setHost && setHost(host) == kOfxStatFailed) {
      std::printf("bundle %s: declines this host\n", name.c_str());
      dlclose(dl);
      continue;
    }
    int n = count();
    std::printf("bundle %s: version %s, %d plug-in(s)\n", name.c_str(),
                PlistValue(dir + "/Contents/Info.plist", "CFBundleShortVersionString").c_str(), n);
    for (int i = 0; i < n; ++i) {
      OfxPlugin* p = get(i);
      // Skips entries lacking fields that are used later: pluginApi goes to strcmp, and setHost
      // and mainEntry are called from main.
      if (!p || !p->pluginApi || !p->pluginIdentifier || !p->setHost || !p->mainEntry) continue;
      std::printf("plugin %d: id=%s version=%u.%u api=%s/%d\n", i, p->pluginIdentifier, p->pluginVersionMajor,
                  p->pluginVersionMinor, p->pluginApi, p->apiVersion);
      // Only the image-effect API at exactly the version this host implements is accepted.
      if (std::strcmp(p->pluginApi, kOfxImageEffectPluginApi) != 0 ||
          p->apiVersion != kOfxImageEffectPluginApiVersion)
        continue;
      // With `--plugin`, other identifiers in the same bundle are passed over.
      if (!pluginId.empty() && pluginId != p->pluginIdentifier) continue;
      out->dl = dl;
      out->plugin = p;
      out->bundle = dir;
      return true;
    }
    // No plug-in matched in this bundle, so the library is closed and the next name is tried.
    dlclose(dl);
  }
  std::fprintf(stderr, "resolve-host: no matching image effect in %s\n", folder.c_str());
  return false;
}

// 8-bit PPM, top row first (OpenFX rows are bottom-up).
bool WritePpm(const Frame& f, const std::string& path) {
  // Writes an 8-bit PPM, top row first. Each pixel is read as four floats, of which the first
  // three are written and the fourth is dropped.
  FILE* out = std::fopen(path.c_str(), "wb");
  if (!out) return false;
  std::fprintf(out, "P6\n%d %d\n255\n", f.width, f.height);
  // A single row buffer is reused for every row.
  std::vector<unsigned char> row(size_t(f.width) * 3);
  // Walking y from height-1 down to 0 turns the bottom-up image rows into a top-down file.
  for (int y = f.height - 1; y >= 0; --y) {
    const float* p = f.Row(y);
    for (int x = 0; x < f.width; ++x)
      for (int c = 0; c < 3; ++c) {
        float v = p[x * 4 + c];
        // Clamps to 0..1 and rounds, so 0.5 becomes 128 and 1.2 becomes 255. NaN fails `v > 0` and
        // becomes 0.
        row[size_t(x) * 3 + size_t(c)] = (unsigned char)(v > 0 ? (v < 1 ? v * 255 + 0.5f : 255) : 0);
      }
    std::fwrite(row.data(), 1, row.size(), out);
  }
  // The fclose result is checked so that a write error surfacing at close still reports failure.
  return std::fclose(out) == 0;
}

// Totals for the final line. `failed` counts both failed renders and failed parameter events.
struct Summary {
  int renders = 0, failed = 0, mismatches = 0;
};

}  // namespace

int main(int argc, char** argv) {
  // Line buffering makes each printed line appear as soon as it is complete, even when stdout is a
  // pipe.
  std::setvbuf(stdout, nullptr, _IOLBF, 0);
  HostConfig cfg;
  std::string bundleName, pluginId, renderLogPath;
  double duration = 10, scale = 1, linger = 0.5, soundHz = 0;
  int frames = -1, instances = 1;
  bool pace = true;
  HostConfig::Gpu gpu = HostConfig::Gpu::kOff;
  // Frame number to render count. A later `--repeat` for the same frame replaces the earlier one.
  std::map<long, int> repeats;
  // Parameter name to initial value for new instances; the last `--set` for a name wins.
  std::map<std::string, double> initial;
  std::vector<Event> events;
  // -1 means no dump, because frame numbers start at 0.
  long dumpFrame = -1;
  std::string dumpPath;

  // Codes start at 256 so they cannot collide with a character that getopt_long returns.
  enum {
    kBundle = 256,
    kPlugin,
    kSize,
    kRate,
    kDuration,
    kFrames,
    kScale,
    kInstances,
    kRepeat,
    kSet,
    kAt,
    kToggle,
    kCpu,
    kGpu,
    kGpuNoQueue,
    kThreads,
    kHostSeq,
    kRowPad,
    kNoPace,
    kNoVerify,
    kLinger,
    kDump,
    kSound,
    kStamp,
    kRenderLog,
    kHelp
  };
  static const option longOpts[] = {{"bundle", required_argument, nullptr, kBundle},
                                    {"plugin", required_argument, nullptr, kPlugin},
                                    {"size", required_argument, nullptr, kSize},
                                    {"rate", required_argument, nullptr, kRate},
                                    {"duration", required_argument, nullptr, kDuration},
                                    {"frames", required_argument, nullptr, kFrames},
                                    {"scale", required_argument, nullptr, kScale},
                                    {"instances", required_argument, nullptr, kInstances},
                                    {"repeat", required_argument, nullptr, kRepeat},
                                    {"set", required_argument, nullptr, kSet},
                                    {"at", required_argument, nullptr, kAt},
                                    {"toggle-audio", required_argument, nullptr, kToggle},
                                    {"cpu", no_argument, nullptr, kCpu},
                                    {"gpu", no_argument, nullptr, kGpu},
                                    {"gpu-no-queue", no_argument, nullptr, kGpuNoQueue},
                                    {"threads", required_argument, nullptr, kThreads},
                                    {"host-sequential", required_argument, nullptr, kHostSeq},
                                    {"row-pad", required_argument, nullptr, kRowPad},
                                    {"no-pace", no_argument, nullptr, kNoPace},
                                    {"no-verify", no_argument, nullptr, kNoVerify},
                                    {"linger", required_argument, nullptr, kLinger},
                                    {"dump", required_argument, nullptr, kDump},
                                    {"sound", required_argument, nullptr, kSound},
                                    {"stamp", no_argument, nullptr, kStamp},
                                    {"render-log", required_argument, nullptr, kRenderLog},
                                    {"help", no_argument, nullptr, kHelp},
                                    {nullptr, 0, nullptr, 0}};
  // Reports the bad value, prints usage and exits 2. It never returns, so code after a call runs
  // only for valid input.
  auto bad = [](const char* what, const char* v) {
    std::fprintf(stderr, "resolve-host: bad %s: %s\n", what, v ? v : "");
    Usage(stderr);
    std::exit(2);
  };
  // The empty short-option string allows long options only. An unknown option returns '?' and
  // lands in `default`.
  for (int c; (c = getopt_long(argc, argv, "", longOpts, nullptr)) != -1;) {
    const char* a = optarg;
    switch (c) {
      case kBundle:
        bundleName = a;
        break;
      case kPlugin:
        pluginId = a;
        break;
      case kSize:
        // Each side must be between 1 and 16384 pixels.
        if (std::sscanf(a, "%dx%d", &cfg.width, &cfg.height) != 2 || cfg.width < 1 || cfg.height < 1 ||
            cfg.width > 16384 || cfg.height > 16384)
          bad("size", a);
        break;
      case kRate:
        cfg.rate = std::atof(a);
        if (!(cfg.rate > 0 && cfg.rate <= 1000)) bad("rate", a);
        break;
      case kSound:
        soundHz = std::atof(a);
        if (!(soundHz > 0 && soundHz < 24000)) bad("sound", a);
        break;
      case kDuration:
        duration = std::atof(a);
        // Written as a negated test so that NaN is rejected too.
        if (!(duration >= 0)) bad("duration", a);
        break;
      case kFrames:
        // atoi turns non-numeric text into 0 frames.
        frames = std::atoi(a);
        if (frames < 0) bad("frames", a);
        break;
      case kScale:
        scale = std::atof(a);
        if (!(scale > 0 && scale <= 1)) bad("scale", a);
        break;
      case kInstances:
        instances = std::atoi(a);
        if (instances < 0 || instances > 64) bad("instances", a);
        break;
      case kRepeat: {
        long f;
        int n;
        // The repeat count must be at least 1; the frame number itself is not range-checked.
        if (std::sscanf(a, "%ld:%d", &f, &n) != 2 || n < 1) bad("repeat", a);
        repeats[f] = n;
        break;
      }
      case kSet: {
        std::string s = a;
        size_t eq = s.find('=');
        double v = 0;
        // When there is no '=', bad() exits, so the substr below always has a real position.
        if (eq == std::string::npos || !ParseOnOff(s.substr(eq + 1), &v)) bad("set", a);
        initial[s.substr(0, eq)] = v;
        break;
      }
      case kAt: {
        Event e;
        // `order` is the event's index before it is pushed.
        if (!ParseEvent(a, events.size(), &e)) bad("at", a);
        events.push_back(e);
        break;
      }
      // The time goes through atof without validation. "toggle" cannot come from `--at`, because
      // ParseEvent rejects that action. The instance stays -1, so every live instance is flipped.
      case kToggle: {
        Event e;
        e.at = std::atof(a);
        e.action = "toggle";
        e.order = events.size();
        events.push_back(e);
        break;
      }
      // Among `--cpu`, `--gpu` and `--gpu-no-queue`, the last one given decides.
      case kCpu:
        gpu = HostConfig::Gpu::kOff;
        break;
      case kGpu:
        gpu = HostConfig::Gpu::kQueue;
        break;
      case kGpuNoQueue:
        gpu = HostConfig::Gpu::kNoQueue;
        break;
      case kThreads:
        cfg.threads = unsigned(std::atoi(a));
        break;
      case kHostSeq:
        cfg.sequentialRender = std::atoi(a);
        break;
      case kRowPad:
        cfg.rowPad = size_t(std::atol(a));
        break;
      case kNoPace:
        pace = false;
        break;
      case kNoVerify:
        cfg.verify = false;
        break;
      case kStamp:
        cfg.stamp = true;
        break;
      case kRenderLog:
        renderLogPath = a;
        break;
      case kLinger:
        linger = std::atof(a);
        break;
      case kDump: {
        std::string d = a;
        size_t colon = d.find(':');
        // A colon and a non-empty path are required. atol reads the frame number up to the colon,
        // so "x:out.ppm" means frame 0.
        if (colon == std::string::npos || colon + 1 == d.size()) bad("dump", a);
        dumpFrame = std::atol(d.c_str());
        dumpPath = d.substr(colon + 1);
        break;
      }
      case kHelp:
        Usage(stdout);
        return 0;
      default:
        Usage(stderr);
        return 2;
    }
  }
  // Padding is refused in either GPU mode.
  if (gpu != HostConfig::Gpu::kOff && cfg.rowPad != 0) {
    // Metal images are rows of exactly width x 16 bytes.
    std::fprintf(stderr, "resolve-host: --row-pad does not apply to GPU mode\n");
    return 2;
  }
  cfg.gpu = gpu;
  // `--frames` wins; otherwise duration times rate is rounded. For example, 10 s at 23.976 gives
  // 239.76, which rounds to 240 frames.
  cfg.frames = frames >= 0 ? frames : int(std::lround(duration * cfg.rate));
  // stable_sort keeps command-line order among events with the same time, so `--at 1:add --at
  // 1:remove` adds an instance before removing one.
  std::stable_sort(events.begin(), events.end(), [](const Event& x, const Event& y) { return x.at < y.at; });

  // The host is built before any bundle is opened, because LoadBundle hands its OfxHost to each
  // bundle's OfxSetHost. In GPU mode, a null queue means no device was available.
  Host host(cfg);
  if (gpu != HostConfig::Gpu::kOff) {
    if (!host.gpuQueue()) {
      std::fprintf(stderr, "resolve-host: GPU mode needs an OpenCL device, and none could be had\n");
      return 2;
    }
    std::printf("gpu: device \"%s\", memory %s\n", host.gpuDevice()->name().c_str(),
                host.gpuDevice()->sharesHostMemory() ? "shared with the host"
                                                     : "not shared (one copy back per command buffer)");
  }
  Loaded loaded;
  if (!LoadBundle(PluginFolder(), bundleName, pluginId, host.ofxHost(), &loaded)) return 2;
  OfxPlugin* plugin = loaded.plugin;
  // The chosen plug-in gets the host before any action is sent to it.
  plugin->setHost(host.ofxHost());
  host.SetEntry(plugin->mainEntry);
  // The descriptor carries the bundle path before load and describe run.
  host.descriptor().props.SetString(kOfxPluginPropFilePath, {loaded.bundle});

  Summary sum;
  int exitCode = 0;
  // Load is sent with no handle. If it fails, the library is closed and the program exits 2
  // without unloading.
  OfxStatus st = host.Call(kOfxActionLoad, nullptr);
  std::printf("load: status=%d(%s)\n", st, StatusName(st));
  if (!Ok(st)) {
    dlclose(loaded.dl);
    return 2;
  }
  st = host.Call(kOfxActionDescribe, host.descriptor().handle());
  std::printf("describe: status=%d(%s)\n", st, StatusName(st));
  PrintDescriptor(host.descriptor());
  auto contexts = host.descriptor().props.Strings(kOfxImageEffectPropSupportedContexts);
  auto depths = host.descriptor().props.Strings(kOfxImageEffectPropSupportedPixelDepths);
  // The effect is usable only if describe succeeded and the plug-in lists both the Filter context
  // and float depth.
  bool usable = Ok(st) &&
                std::find(contexts.begin(), contexts.end(), kOfxImageEffectContextFilter) != contexts.end() &&
                std::find(depths.begin(), depths.end(), kOfxBitDepthFloat) != depths.end();
  if (usable) {
    // A fresh descriptor is described in the Filter context and must end up with both the source
    // and output clips. It is stored on the host whether or not that check passes.
    auto ctx = host.NewContextDescriptor();
    PropSet in(PropSet::Kind::kArgs);
    in.SetString(kOfxImageEffectPropContext, {kOfxImageEffectContextFilter});
    st = host.Call(kOfxImageEffectActionDescribeInContext, ctx->handle(), in.handle());
    std::printf("describe-in-context: status=%d(%s)\n", st, StatusName(st));
    PrintContext(*ctx);
    usable = Ok(st) && ctx->FindClip(kOfxImageEffectSimpleSourceClipName) &&
             ctx->FindClip(kOfxImageEffectOutputClipName);
    host.SetContextDescriptor(std::move(ctx));
  }
  // The program does not return here, so the plug-in still receives unload after the linger.
  if (!usable) {
    std::fprintf(stderr, "resolve-host: the effect cannot run as a float filter here\n");
    exitCode = 2;
  }

  // Live instances in creation order, so back() is the newest. Ids come from `nextId` and are
  // never reused.
  std::vector<std::unique_ptr<Instance>> live;
  int nextId = 0;
  // The frame range is 0 to frames-1, clamped so that zero frames gives {0, 0}. The begin-sequence
  // status is not checked.
  auto beginSequence = [&](Instance& inst) {
    PropSet a(PropSet::Kind::kArgs);
    a.SetDouble(kOfxImageEffectPropFrameRange, {0.0, double(std::max(0, cfg.frames - 1))});
    a.SetDouble(kOfxImageEffectPropFrameStep, {1.0});
    a.SetInt(kOfxPropIsInteractive, {1});
    a.SetDouble(kOfxImageEffectPropRenderScale, {scale, scale});
    a.SetInt(kOfxImageEffectPropSequentialRenderStatus, {1});
    a.SetInt(kOfxImageEffectPropInteractiveRenderStatus, {1});
    host.Call(kOfxImageEffectActionBeginSequenceRender, inst.handle(), a.handle());
  };
  auto endSequence = [&](Instance& inst) {
    PropSet a(PropSet::Kind::kArgs);
    a.SetDouble(kOfxImageEffectPropFrameRange, {0.0, double(std::max(0, cfg.frames - 1))});
    a.SetDouble(kOfxImageEffectPropFrameStep, {1.0});
    a.SetInt(kOfxPropIsInteractive, {1});
    a.SetDouble(kOfxImageEffectPropRenderScale, {scale, scale});
    host.Call(kOfxImageEffectActionEndSequenceRender, inst.handle(), a.handle());
  };
  // The id is used up even when creation fails. A failed instance is not added to `live` and sets
  // exit code 3.
  auto addInstance = [&] {
    auto inst = host.MakeInstance(nextId++, initial);
    OfxStatus s = host.Call(kOfxActionCreateInstance, inst->handle());
    std::printf("instance %d: created status=%d(%s)\n", inst->id, s, StatusName(s));
    if (!Ok(s)) {
      exitCode = 3;
      return;
    }
    beginSequence(*inst);
    live.push_back(std::move(inst));
  };
  // A negative id picks the newest instance. End-sequence is sent before destroy, and the erase
  // then frees the instance.
  auto removeInstance = [&](int id) {
    auto it = id < 0 ? (live.empty() ? live.end() : live.end() - 1)
                     : std::find_if(live.begin(), live.end(), [&](auto& i) { return i->id == id; });
    if (it == live.end()) {
      std::printf("instance %d: no such instance\n", id);
      return;
    }
    endSequence(**it);
    OfxStatus s = host.Call(kOfxActionDestroyInstance, (*it)->handle());
    std::printf("instance %d: destroyed status=%d(%s)\n", (*it)->id, s, StatusName(s));
    live.erase(it);
  };
  // A negative id selects every live instance.
  auto targets = [&](int id) {
    std::vector<Instance*> v;
    for (auto& i : live)
      if (id < 0 || i->id == id) v.push_back(i.get());
    return v;
  };
  // The boolean the user knows as "Transmit Audio".
  auto audioParam = [&](Instance& inst) -> ParamObj* {
    for (auto& p : inst.params.params)
      if (p->type == kOfxParamTypeBoolean && p->props.String(kOfxPropLabel) == "Transmit Audio")
        return p.get();
    return inst.params.Find("transmitAudio");
  };
  // add and remove act once. Every other action applies to each targeted instance and prints one
  // line per instance.
  auto runEvent = [&](const Event& e, double now) {
    if (e.action == "add") return addInstance();
    if (e.action == "remove") return removeInstance(e.instance);
    for (Instance* inst : targets(e.instance)) {
      OfxStatus s = kOfxStatErrUnknown;
      std::string name = e.name;
      double value = e.value;
      if (e.action == "audio" || e.action == "toggle") {
        ParamObj* p = audioParam(*inst);
        if (p) {
          name = p->name;
          // toggle reads the current value under the parameter's lock and flips it: any nonzero
          // value becomes 0 and 0 becomes 1.
          if (e.action == "toggle") {
            std::lock_guard<std::mutex> l(p->mu);
            value = p->value != 0 ? 0 : 1;
          }
        }
        // Without the audio parameter nothing is changed, and the ErrUnknown status counts as a
        // failure.
        s = p ? host.UserChangesParam(*inst, name, value, now) : kOfxStatErrUnknown;
      } else if (e.action == "param") {
        s = host.UserChangesParam(*inst, name, value, now);
      } else if (e.action == "press") {
        s = host.UserPressesButton(*inst, name, now);
      }
      if (e.action == "press") {
        std::printf("changed inst=%d param=%s pressed status=%d(%s)\n", inst->id, name.c_str(), s,
                    StatusName(s));
      } else {
        std::printf("changed inst=%d param=%s value=%g status=%d(%s)\n", inst->id, name.c_str(), value, s,
                    StatusName(s));
      }
      // Each failed change adds to the failure total, just as a failed render does.
      if (!Ok(s)) sum.failed++;
    }
  };

  if (usable) {
    // The requested instances are created before playback, each already inside its sequence.
    for (int i = 0; i < instances; ++i) addInstance();
    size_t nextEvent = 0;
    ClipSound sound;
    if (soundHz > 0) {
      std::string why;
      // The tone lasts as long as the clip, frames divided by rate seconds. A failure to start is
      // only reported and does not stop playback.
      if (sound.Start(soundHz, cfg.frames / cfg.rate, &why)) {
        std::printf("sound: playing %g Hz to the system output\n", soundHz);
      } else {
        std::printf("sound: no system output: %s\n", why.c_str());
      }
    }
    // The fclose deleter closes the log on every way out of this block.
    std::unique_ptr<FILE, int (*)(FILE*)> renderLog(nullptr, std::fclose);
    if (!renderLogPath.empty()) {
      renderLog.reset(std::fopen(renderLogPath.c_str(), "w"));
      if (!renderLog) {
        std::fprintf(stderr, "resolve-host: cannot write %s\n", renderLogPath.c_str());
        // An unwritable log path ends the run with 1.
        return 1;
      }
    }
    long renderCalls = 0;
    const auto start = std::chrono::steady_clock::now();
    for (int f = 0; f < cfg.frames; ++f) {
      // Playback time in seconds; frame f at rate 25 is 0.04*f.
      const double now = f / cfg.rate;
      // Sleeping until an absolute deadline keeps late frames from adding drift. If playback is
      // already behind, the call returns at once.
      if (pace) std::this_thread::sleep_until(start + std::chrono::duration<double>(now));
      // The 1e-9 tolerance absorbs rounding in f/rate, so an event due exactly on a frame still
      // runs on that frame.
      while (nextEvent < events.size() && events[nextEvent].at <= now + 1e-9)
        runEvent(events[nextEvent++], now);
      const int times = repeats.count(f) ? repeats[f] : 1;
      // Both vectors are sized before the threads start, so each thread writes only its own slot
      // and needs no lock.
      std::vector<std::vector<Host::RenderResult>> results(live.size());
      std::vector<std::vector<std::chrono::steady_clock::time_point>> returned(live.size());
      std::vector<std::thread> threads;
      for (size_t k = 0; k < live.size(); ++k) {
        // One thread per instance, so instances render concurrently. Repeats of a frame run one
        // after another inside the same thread. The frame number is passed as the render time.
        threads.emplace_back([&, k] {
          for (int r = 0; r < times; ++r) {
            results[k].push_back(host.Render(*live[k], f, scale, nullptr));
            returned[k].push_back(std::chrono::steady_clock::now());
          }
        });
      }
      // Joining before reading results keeps renders from overlapping the next frame's events, so
      // `live` never changes while a render is running.
      for (auto& t : threads) t.join();
      if (renderLog) {
        // Lines are grouped by instance rather than in completion order. `renderCalls` keeps
        // counting across the whole run.
        for (const auto& calls : returned) {
          for (const auto& at : calls) {
            std::fprintf(
                renderLog.get(), "render %ld %d %lld\n", renderCalls++, f,
                static_cast<long long>(
                    std::chrono::duration_cast<std::chrono::nanoseconds>(at.time_since_epoch()).count()));
          }
        }
        // Flushed each frame so another process can read the file while playback goes on.
        std::fflush(renderLog.get());  // read while the host plays
      }
      // Dumps the first live instance's output after all its repeats of this frame.
      if (f == dumpFrame && !live.empty() && live[0]->outputFrame) {
        if (!WritePpm(*live[0]->outputFrame, dumpPath)) {
          std::fprintf(stderr, "resolve-host: cannot write %s\n", dumpPath.c_str());
        } else {
          std::printf("dump: frame %ld of instance %d in %s\n", dumpFrame, live[0]->id, dumpPath.c_str());
        }
      }
      for (size_t k = 0; k < live.size(); ++k) {
        for (const auto& r : results[k]) {
          sum.renders++;
          char verdict[64] = "-";
          // Only an exact OK is checked. Any other status, ReplyDefault included, counts as a
          // failed render.
          if (r.status == kOfxStatOK) {
            if (!cfg.verify) {
              std::snprintf(verdict, sizeof verdict, "unchecked");
            } else if (r.mismatchedRows == 0) {
              std::snprintf(verdict, sizeof verdict, "match");
            } else {
              std::snprintf(verdict, sizeof verdict, "MISMATCH rows=%d first=%d", r.mismatchedRows,
                            r.firstMismatch);
              sum.mismatches++;
            }
          } else {
            sum.failed++;
          }
          char gpuWait[40] = "";
          // The GPU wait is printed only when a command queue was passed.
          if (gpu == HostConfig::Gpu::kQueue)
            std::snprintf(gpuWait, sizeof gpuWait, " gpu-us=%lld", (long long)r.gpuWaitUs);
          std::printf("render inst=%d time=%d scale=%.2f size=%dx%d status=%d(%s) output=%s us=%lld%s\n",
                      live[k]->id, f, scale, r.width, r.height, r.status, StatusName(r.status), verdict,
                      (long long)r.us, gpuWait);
        }
      }
    }
    sound.Stop();
    // Events after the last frame still happen, in order.
    while (nextEvent < events.size()) runEvent(events[nextEvent++], cfg.frames / cfg.rate);
    while (!live.empty()) removeInstance(live.back()->id);
    // Checked after every instance is gone, so any count left is images the plug-in fetched and
    // never released.
    if (int leaked = host.LiveImages()) std::printf("resolve-host: %d image(s) never released\n", leaked);
  }
  // The wait comes before unload, even when the effect was unusable.
  if (linger > 0) std::this_thread::sleep_for(std::chrono::duration<double>(linger));
  st = host.Call(kOfxActionUnload, nullptr);
  std::printf("unload: status=%d(%s)\n", st, StatusName(st));
  dlclose(loaded.dl);
  std::printf("resolve-host: renders=%d failed=%d mismatches=%d\n", sum.renders, sum.failed, sum.mismatches);
  // An earlier nonzero code (2 for an unusable effect, 3 for a failed create) is kept. Otherwise
  // any failure or mismatch gives 3.
  if (exitCode == 0 && (sum.failed || sum.mismatches)) exitCode = 3;
  return exitCode;
}
