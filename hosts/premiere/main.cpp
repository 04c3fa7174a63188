// premiere-host: a Transmit host standing in for Premiere Pro and After
// Effects. It loads pelkoTransmit.bundle from the user's MediaCore folder,
// creates instances for a generated sequence, plays (or scrubs) it through
// them with its sound, and checks that every picture it handed over was
// disposed exactly once.
#include <getopt.h>

#include <algorithm>
#include <atomic>
#include <chrono>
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

#include "hosts/premiere/host.h"
#include "transport/host_bundle.h"

#if defined(__SANITIZE_THREAD__)
// Set when the build uses ThreadSanitizer, which GCC signals with __SANITIZE_THREAD__ and Clang
// through __has_feature; it picks the fresh-copy-per-push stamping path in the play loop.
#define PELKO_TSAN 1
#elif defined(__has_feature)
#if __has_feature(thread_sanitizer)
#define PELKO_TSAN 1
#endif
#endif
#ifndef PELKO_TSAN
// Any other build gets 0, so the #if PELKO_TSAN in the play loop always has a value to test.
#define PELKO_TSAN 0
#endif

namespace {

using namespace premierehost;
using Clock = std::chrono::steady_clock;

// Button index that pelko_present_alert returns for every alert; --alert-answer sets it, and the
// default 0 picks the first button.
int g_alertAnswer = 0;

// Callers print to stderr and return 2 for bad input, or print to stdout and return 0 for --help.
void Usage(FILE* f) {
  std::fprintf(
      f,
      "usage: premiere-host [options]\n"
      "Loads pelkoTransmit.bundle from $HOME/Library/Application "
      "Support/Adobe/Common/Plug-ins/<API>/MediaCore\n"
      "and plays a generated sequence through it.\n"
      "  --app premiere|aftereffects  the application played (default premiere)\n"
      "  --api VERSION          the MediaCore API folder (default 7.0)\n"
      "  --bundle PATH          load this bundle instead\n"
      "  --size WxH             sequence size (default 1920x1080)\n"
      "  --rate N[/D]           sequence rate (default 25)\n"
      "  --frames N             frames to play (default 50)\n"
      "  --format bgra|BGra|XXXX  pixel format handed over (default: the one the mode asked for)\n"
      "  --audio stereo|mono|none  sound pushed (default stereo for Premiere Pro, none for After Effects)\n"
      "  --tone tone|marker     right channel: 660 Hz (default) or the position marker ramp\n"
      "  --stamp                stamp each picture's frame number into its top left corner\n"
      "  --push-log FILE        one line per push: push <k> <frame> <video ns> <audio ns> <first sample>\n"
      "                         (monotonic clock after each call)\n"
      "  --instances N          instances playing the sequence (default 1)\n"
      "  --without appinfo|ppix|time  leave a suite out (repeatable)\n"
      "  --labelled N           labelled frames per push (default 1)\n"
      "  --times LIST           frame numbers to push, in order, comma-separated; a negative one is pushed\n"
      "                         with a negative host time (default 0, 1, 2, ...)\n"
      "  --gap-ms MS            time between pushes (default one frame duration; 0: no pacing)\n"
      "  --activate both|audio|video  what ActivateDeactivate turns on (default both)\n"
      "  --deactivate-at K@I    deactivate instance I after push K (repeatable)\n"
      "  --hold-at K            after push K print 'held after push K' and wait for a line on standard\n"
      "                         input; pacing resumes where it stopped (repeatable)\n"
      "  --row-bytes N          row bytes reported for every picture\n"
      "  --distinct N           distinct frames rendered and reused (default min(frames, 8))\n"
      "  --setup                run the setup dialog first; --alert-answer N picks its button (default 0)\n"
      "  --linger SECONDS       wait after the last push before the instances go (default 1.5)\n"
      "  --verbose              one line per push\n");
}

// Both sscanf fields must parse and each side must be 1..16384: "1280x720" passes, while "1280x"
// converts only one field and fails.
bool ParseSize(const char* s, int* w, int* h) {
  return std::sscanf(s, "%dx%d", w, h) == 2 && *w > 0 && *h > 0 && *w <= 16384 && *h <= 16384;
}

// Any string that is not exactly four characters gives 0, so an unknown --format of another length
// hands over pixel format 0.
uint32_t FourCC(const std::string& s) {
  if (s.size() != 4) return 0;
  return PELKO_PR_FOURCC(s[0], s[1], s[2], s[3]);
}

std::string FourCCText(uint32_t v) {
  std::string s;
  for (int shift = 24; shift >= 0; shift -= 8) {
    const char c = char((v >> shift) & 0xff);
    s += (c >= 32 && c < 127) ? c : '?';
  }
  return s;
}

// Each newline becomes a backslash and n, so an alert's text stays on a single output line.
std::string Escape(const char* s) {
  std::string out;
  for (; *s; ++s) out += *s == '\n' ? std::string("\\n") : std::string(1, *s);
  return out;
}

// One --deactivate-at K@I: after is the zero-based push index K, and instance indexes the created
// instances that succeeded.
struct Deactivation {
  long after;
  int instance;
};

}  // namespace

// The alert presenter plug-ins reach through the platform's alerts.
extern "C" __attribute__((visibility("default"))) int pelko_present_alert(const char* message,
                                                                          const char* text,
                                                                          const char* const* buttons,
                                                                          int count) {
  // Button titles are joined with commas; the reply is always g_alertAnswer, whatever the count or
  // the titles.
  std::string list;
  for (int i = 0; i < count; ++i) list += (i ? "," : "") + std::string(buttons[i]);
  std::printf("alert: %s | %s | %s -> %d\n", message, Escape(text).c_str(), list.c_str(), g_alertAnswer);
  // Flushed at once so a reader of piped output sees the alert before anything the plug-in does
  // next.
  std::fflush(stdout);
  return g_alertAnswer;
}

// Parses options, loads the bundle and starts it, creates and activates the instances, runs the
// paced push loop, tears everything down and exits on the picture counts: 1 for load errors, 2 for
// bad options, 3 when pictures were leaked, disposed twice or disposed unknown, otherwise 0.
int main(int argc, char** argv) {
  std::string app = "premiere", api = "7.0", bundle, format, audio, activate = "both", pushLogPath;
  int width = 1920, height = 1080, instances = 1, labelled = 1, distinct = 0;
  // gapMs -1 means "one frame duration"; distinct 0 (above) means "not given" and is filled in
  // after parsing.
  long rateNum = 25, rateDen = 1, frames = 50, gapMs = -1;
  bool setup = false, verbose = false, rowBytesSet = false, marker = false, stamp = false;
  int32_t rowBytes = 0;
  double linger = 1.5;
  HostConfig config;
  std::vector<long> times;
  std::vector<Deactivation> deactivations;
  std::vector<long> holds;

  // Values start at 1000 so they cannot collide with any character getopt_long returns, such as
  // '?' for an unknown option.
  enum {
    kApp = 1000,
    kApi,
    kBundle,
    kSize,
    kRate,
    kFrames,
    kFormat,
    kAudio,
    kInstances,
    kWithout,
    kLabelled,
    kTimes,
    kGap,
    kActivate,
    kDeactivate,
    kHold,
    kRowBytes,
    kDistinct,
    kSetup,
    kAnswer,
    kLinger,
    kVerbose,
    kTone,
    kStamp,
    kPushLog,
    kHelp
  };
  // The second field is 1 when the option takes an argument and 0 when it takes none; the all-zero
  // entry ends the table.
  static const option options[] = {{"app", 1, nullptr, kApp},
                                   {"api", 1, nullptr, kApi},
                                   {"bundle", 1, nullptr, kBundle},
                                   {"size", 1, nullptr, kSize},
                                   {"rate", 1, nullptr, kRate},
                                   {"frames", 1, nullptr, kFrames},
                                   {"format", 1, nullptr, kFormat},
                                   {"audio", 1, nullptr, kAudio},
                                   {"instances", 1, nullptr, kInstances},
                                   {"without", 1, nullptr, kWithout},
                                   {"labelled", 1, nullptr, kLabelled},
                                   {"times", 1, nullptr, kTimes},
                                   {"gap-ms", 1, nullptr, kGap},
                                   {"activate", 1, nullptr, kActivate},
                                   {"deactivate-at", 1, nullptr, kDeactivate},
                                   {"hold-at", 1, nullptr, kHold},
                                   {"row-bytes", 1, nullptr, kRowBytes},
                                   {"distinct", 1, nullptr, kDistinct},
                                   {"setup", 0, nullptr, kSetup},
                                   {"alert-answer", 1, nullptr, kAnswer},
                                   {"linger", 1, nullptr, kLinger},
                                   {"verbose", 0, nullptr, kVerbose},
                                   {"tone", 1, nullptr, kTone},
                                   {"stamp", 0, nullptr, kStamp},
                                   {"push-log", 1, nullptr, kPushLog},
                                   {"help", 0, nullptr, kHelp},
                                   {nullptr, 0, nullptr, 0}};
  // The empty short-option string means only the long options are accepted; anything else comes
  // back as '?' and reaches the default case.
  for (int c; (c = getopt_long(argc, argv, "", options, nullptr)) != -1;) {
    switch (c) {
      case kApp:
        app = optarg;
        if (app != "premiere" && app != "aftereffects") return Usage(stderr), 2;
        break;
      case kApi:
        api = optarg;
        break;
      case kBundle:
        bundle = optarg;
        break;
      case kSize:
        if (!ParseSize(optarg, &width, &height)) return Usage(stderr), 2;
        break;
      case kRate:
        // "25" converts one field and leaves rateDen at 1; "30000/1001" converts both; either part
        // must be positive.
        if (std::sscanf(optarg, "%ld/%ld", &rateNum, &rateDen) < 1 || rateNum <= 0 || rateDen <= 0)
          return Usage(stderr), 2;
        break;
      case kFrames:
        // Not checked here: a negative count is clamped to zero pushes when pushCount is computed.
        frames = std::atol(optarg);
        break;
      case kFormat:
        format = optarg;
        break;
      case kAudio:
        audio = optarg;
        break;
      case kInstances:
        // At least one instance; a non-number reads as 0 by atoi and becomes 1.
        instances = std::max(1, std::atoi(optarg));
        break;
      case kWithout:
        if (!std::strcmp(optarg, "appinfo"))
          config.appInfoSuite = false;
        else if (!std::strcmp(optarg, "ppix"))
          config.ppixSuite = false;
        else if (!std::strcmp(optarg, "time"))
          config.timeSuite = false;
        else
          return Usage(stderr), 2;
        break;
      case kLabelled:
        labelled = std::max(1, std::atoi(optarg));
        break;
      case kTimes: {
        std::stringstream ss(optarg);
        // Each comma-separated item is read by atol, so a non-numeric item becomes frame 0.
        for (std::string item; std::getline(ss, item, ',');) times.push_back(std::atol(item.c_str()));
        break;
      }
      case kGap:
        gapMs = std::atol(optarg);
        break;
      case kActivate:
        activate = optarg;
        break;
      case kDeactivate: {
        Deactivation d{};
        // Both parts are required; "3@1" deactivates instance 1 after push 3.
        if (std::sscanf(optarg, "%ld@%d", &d.after, &d.instance) != 2) return Usage(stderr), 2;
        deactivations.push_back(d);
        break;
      }
      case kHold:
        holds.push_back(std::atol(optarg));
        break;
      case kRowBytes:
        // Truncated to 32 bits; it overrides only the row bytes reported with each picture, not
        // the stored layout.
        rowBytes = int32_t(std::atol(optarg));
        rowBytesSet = true;
        break;
      case kDistinct:
        // At least one distinct frame, so shown % distinct never divides by zero.
        distinct = std::max(1, std::atoi(optarg));
        break;
      case kSetup:
        setup = true;
        break;
      case kAnswer:
        g_alertAnswer = std::atoi(optarg);
        break;
      case kLinger:
        linger = std::atof(optarg);
        break;
      case kVerbose:
        verbose = true;
        break;
      case kTone:
        // Only "tone" and "marker" are accepted; marker switches the right channel to
        // MarkerSample.
        if (std::strcmp(optarg, "tone") && std::strcmp(optarg, "marker")) return Usage(stderr), 2;
        marker = !std::strcmp(optarg, "marker");
        break;
      case kStamp:
        stamp = true;
        break;
      case kPushLog:
        pushLogPath = optarg;
        break;
      case kHelp:
        return Usage(stdout), 0;
      default:
        return Usage(stderr), 2;
    }
  }
  const bool afterEffects = app == "aftereffects";
  config.appCode = afterEffects ? FourCC("FXTC") : FourCC("PPRO");
  // An explicit --audio is kept; otherwise After Effects gets none and Premiere Pro gets stereo.
  if (audio.empty()) audio = afterEffects ? "none" : "stereo";
  // Without a list the frames are 0, 1, 2, ... computed as they go: a long
  // run's list would cost the host 8 bytes a frame before it starts.
  const size_t pushCount = times.empty() ? size_t(std::max(frames, 0L)) : times.size();
  // With --times, push k shows times[k]; without, push k shows frame k.
  const auto frameAt = [&](size_t k) { return times.empty() ? long(k) : times[k]; };
  // Default: frames clamped to 1..8, so 50 frames give 8 distinct renders, 3 give 3 and 0 give 1.
  if (!distinct) distinct = int(std::min<long>(std::max<long>(frames, 1), 8));
  // Multiplying before dividing keeps integer precision: rate 25 gives kTicksPerSecond / 25 ticks
  // per frame.
  const int64_t ticksPerFrame = kTicksPerSecond * rateDen / rateNum;

  if (bundle.empty()) {
    // Without HOME the path starts at "/Library/...".
    const char* home = std::getenv("HOME");
    bundle = std::string(home ? home : "") + "/Library/Application Support/Adobe/Common/Plug-ins/" + api +
             "/MediaCore/pelkoTransmit.bundle";
  }
  std::ifstream plistIn(bundle + "/Contents/Info.plist");
  std::stringstream plist;
  plist << plistIn.rdbuf();
  // The executable name comes from CFBundleExecutable in Info.plist; without it nothing is loaded
  // and the host exits with 1.
  const auto executable = pelko::PlistString(plist.str(), "CFBundleExecutable");
  if (!executable) {
    std::fprintf(stderr, "premiere-host: no bundle at %s\n", bundle.c_str());
    return 1;
  }

  Host host(config);
  std::string error;
  if (!host.Load(bundle + "/Contents/MacOS/" + *executable, &error)) {
    std::fprintf(stderr, "premiere-host: cannot load %s: %s\n", bundle.c_str(), error.c_str());
    return 1;
  }
  tmModule& m = host.module();
  std::printf("premiere-host: loaded %s as %s\n", bundle.c_str(),
              afterEffects ? "After Effects" : "Premiere Pro");

  tmPluginInfo info{};
  // A module without Startup is reported as result -1 and never called; %.36s caps the identifier
  // printed at 36 characters.
  const tmResult started = m.Startup ? m.Startup(host.stdParms(), &info) : -1;
  std::printf("startup: result=%d identifier=%.36s\n", started, info.outIdentifier);
  // Runs only with --setup and only when the module exports SetupDialog.
  if (setup && m.SetupDialog) std::printf("setup: result=%d\n", m.SetupDialog(host.stdParms(), nullptr));

  // The instances, their modes and activation.
  std::vector<std::unique_ptr<tmInstance>> live;
  // Each created instance overwrites this with the format its mode offers, so the last successful
  // instance decides unless --format overrides it.
  PrPixelFormat handed = 0;
  // Stays 0 unless StartPushAudio on the first instance fills it; 0 turns off the audio part of
  // the play loop.
  int32_t samplesPerFrame = 0;
  for (int i = 0; i < instances; ++i) {
    auto inst = std::make_unique<tmInstance>();
    inst->inInstanceID = i;
    inst->inHasAudio = audio != "none";
    inst->inNumChannels = audio == "mono" ? 1 : 2;
    inst->inAudioSampleRate = 48000.0f;
    inst->inHasVideo = kPrTrue;
    inst->inVideoWidth = width;
    inst->inVideoHeight = height;
    inst->inVideoPARNum = 1;
    inst->inVideoPARDen = 1;
    // The rate is given as the duration of a frame in ticks, not as frames per second.
    inst->inVideoFrameRate = ticksPerFrame;
    const tmResult created = m.CreateInstance(host.stdParms(), inst.get());
    std::printf("create %d: result=%d\n", i, created);
    // A failed creation is only reported and skipped, so live may hold fewer instances than asked
    // and later indexes refer to the successful ones in order.
    if (created != tmResult_Success) continue;
    tmVideoMode mode{};
    const tmResult queried = m.QueryVideoMode(host.stdParms(), inst.get(), 0, &mode);
    std::printf("video mode %d: result=%d offer=%dx%d format=%s latency=%lld\n", i, queried, mode.outWidth,
                mode.outHeight, FourCCText(mode.outPixelFormat).c_str(),
                static_cast<long long>(mode.outLatency));
    handed = mode.outPixelFormat;
    // Only "video" turns audio off and only "audio" turns video off; "both" or any other word
    // turns both on.
    const prBool audioOn = activate != "video", videoOn = activate != "audio";
    std::printf("activate %d: result=%d\n", i,
                m.ActivateDeactivate(host.stdParms(), inst.get(), 0, audioOn, videoOn));
    // Audio is started only on the first instance, and only when creation succeeded for instance
    // 0.
    if (i == 0 && audio != "none") {
      const tmResult r =
          m.StartPushAudio(host.stdParms(), inst.get(), 0, 1.0f, 0, 0, kPrFalse, kPrFalse, &samplesPerFrame);
      std::printf("start push audio: result=%d samplesPerFrame=%d\n", r, samplesPerFrame);
    }
    live.push_back(std::move(inst));
  }
  // "bgra" maps to 8-bit, "BGra" to 32-bit float, and anything else is packed by FourCC.
  if (!format.empty())
    handed = format == "bgra"   ? PrPixelFormat_BGRA_4444_8u
             : format == "BGra" ? PrPixelFormat_BGRA_4444_32f
                                : FourCC(format);
  // Pictures are rendered in float only for the 32-bit float format; every other format handed
  // over gets 8-bit pixels.
  const bool renderFloat = handed == PrPixelFormat_BGRA_4444_32f;
  // The fclose deleter closes the log on every return path.
  std::unique_ptr<FILE, int (*)(FILE*)> pushLog(nullptr, std::fclose);
  if (!pushLogPath.empty()) {
    pushLog.reset(std::fopen(pushLogPath.c_str(), "w"));
    if (!pushLog) {
      std::fprintf(stderr, "premiere-host: cannot write %s\n", pushLogPath.c_str());
      return 1;
    }
  }
  // Same steady clock as the pacing, as nanoseconds since its epoch, for the push log.
  const auto monotonicNs = [] {
    return static_cast<long long>(
        std::chrono::duration_cast<std::chrono::nanoseconds>(Clock::now().time_since_epoch()).count());
  };

  // Play.
  std::map<long, std::shared_ptr<PixelStore>> rendered;
  // Per render slot, the stamped copies kept for reuse; the pool grows to the largest number of
  // copies held at once.
  std::map<long, std::vector<std::shared_ptr<PixelStore>>> stampedCopies;
  // Rate 25 gives 40000000 ns; 30000/1001 gives 33366666 ns after integer division.
  const auto frameDuration = std::chrono::nanoseconds(1000000000LL * rateDen / rateNum);
  // The default -1 paces one push per frame; --gap-ms 0 gives a zero gap, which skips the sleep.
  const auto gap = gapMs < 0 ? frameDuration : std::chrono::nanoseconds(gapMs * 1000000LL);
  // Not const: each hold moves it forward by the time spent waiting.
  auto start = Clock::now();
  // At least one sample long so data() points at storage even when no audio is pushed.
  std::vector<float> left(size_t(std::max(samplesPerFrame, 1))), right(left.size());
  int64_t sampleAt = 0;
  long pushes = 0, failedPushes = 0;
  for (size_t k = 0; k < pushCount; ++k) {
    // Sleeps to an absolute schedule, start + gap * k, so a slow push does not add drift: at 40
    // ms, push 3 waits for start + 120 ms, and a late push goes out at once.
    if (gap.count() > 0) std::this_thread::sleep_until(start + gap * k);
    const long f = frameAt(k);
    // A negative frame shows the picture of its magnitude: -5 shows frame 5 but is pushed at time
    // -1.
    const long shown = f < 0 ? -f : f;
    // Renders are cached by shown % distinct: with distinct 8, frame 13 reuses slot 5, which
    // RenderFrame drew as frame 5.
    auto& base = rendered[shown % distinct];
    if (!base || base->width != width) {
      base = RenderFrame(width, height, shown % distinct,
                         renderFloat ? PrPixelFormat_BGRA_4444_32f : PrPixelFormat_BGRA_4444_8u);
    }
    std::shared_ptr<const PixelStore> store = base;
    if (stamp) {
      // A stamped copy no picture holds any more is stamped again in place:
      // a whole copy per push would cost the host more than the push at 4K.
      std::shared_ptr<PixelStore> stamped;
#if PELKO_TSAN
      // ThreadSanitizer does not model the fence below, so a fresh copy
      // per push there.
      stamped = std::make_shared<PixelStore>(*base);
#else
      auto& copies = stampedCopies[shown % distinct];
      for (auto& c : copies) {
        // use_count 1 means the pool's own pointer is the only one left, so no handed picture
        // still shares this copy.
        if (c->width == base->width && c.use_count() == 1) {
          std::atomic_thread_fence(std::memory_order_acquire);  // the last reader let go before
          stamped = c;
          break;
        }
      }
      // Otherwise a new copy of the base render joins the pool.
      if (!stamped) stamped = copies.emplace_back(std::make_shared<PixelStore>(*base));
#endif
      // The stamp carries the true frame number, so frame 13 is told apart from frame 5 although
      // both share slot 5's render.
      StampFrame(stamped.get(), shown);
      store = stamped;
    }
    for (size_t i = 0; i < live.size(); ++i) {
      // labelled frames per push; each label gets its own picture handle from NewPicture, all
      // sharing the same store.
      std::vector<tmLabeledFrame> labels(static_cast<size_t>(labelled));
      for (auto& l : labels) {
        l.inFrame = host.NewPicture(store, rowBytesSet ? rowBytes : store->rowBytes, handed);
        // The label is the frame's index within this push: 0 .. labelled-1.
        l.inStreamLabel = int64_t(&l - labels.data());
      }
      tmPushVideo push{};
      // Negative frames are pushed at host time -1; frame 4 at 25 fps goes at 4 * ticksPerFrame.
      push.inTime = f < 0 ? -1 : f * ticksPerFrame;
      push.inFrames = labels.data();
      push.inFrameCount = labels.size();
      const tmResult r = m.PushVideo(host.stdParms(), live[i].get(), &push);
      ++pushes;
      // pushes counts one call per instance per frame; failedPushes counts every result other than
      // success.
      failedPushes += r != tmResult_Success;
      if (verbose) std::printf("push %zu@%zu: frame=%ld result=%d\n", k, i, f, r);
    }
    // Taken after every instance's video push for this frame, before the audio push.
    const long long videoNs = monotonicNs();
    long long audioNs = 0;
    const int64_t firstSample = sampleAt;
    // One audio block per frame, pushed only to the first live instance however many instances
    // play.
    if (samplesPerFrame > 0 && !live.empty()) {
      for (int32_t n = 0; n < samplesPerFrame; ++n) {
        // Sample positions continue from the last block, so the waveform stays continuous even
        // when --times jumps between frames.
        left[size_t(n)] = ToneSample(0, sampleAt + n);
        right[size_t(n)] = marker ? MarkerSample(sampleAt + n) : ToneSample(1, sampleAt + n);
      }
      float* buffers[2] = {left.data(), right.data()};
      tmPushAudio block{};
      block.inTime = f * ticksPerFrame;
      block.inBuffers = buffers;
      block.inNumSamples = uint32_t(samplesPerFrame);
      block.inNumChannels = audio == "mono" ? 1 : 2;
      const tmResult r = m.PushAudio(host.stdParms(), live[0].get(), &block);
      audioNs = monotonicNs();
      // An audio failure is only printed; it is not counted in failedPushes.
      if (r != tmResult_Success) std::printf("push audio %zu: result=%d\n", k, r);
      sampleAt += samplesPerFrame;
    }
    if (pushLog) {
      // Line format: push index, frame, video and audio timestamps, and the first sample of the
      // block (0 timestamps when no audio was pushed).
      std::fprintf(pushLog.get(), "push %zu %ld %lld %lld %lld\n", k, f, videoNs, audioNs,
                   static_cast<long long>(firstSample));
      std::fflush(pushLog.get());  // read while the host plays
    }
    for (const auto& d : deactivations) {
      // An index outside the live instances is ignored; a deactivated instance still receives
      // every later push.
      if (d.after == long(k) && d.instance >= 0 && size_t(d.instance) < live.size())
        std::printf(
            "deactivate %d: result=%d\n", d.instance,
            m.ActivateDeactivate(host.stdParms(), live[size_t(d.instance)].get(), 0, kPrFalse, kPrFalse));
    }
    // Duplicate entries for the same push still give a single hold.
    if (std::count(holds.begin(), holds.end(), long(k))) {
      // Everything stays as it is (instances active, no push) until the
      // line; a closed input goes on at once.
      const auto held = Clock::now();
      std::printf("held after push %zu\n", k);
      std::fflush(stdout);
      // Waits for a newline; end of input ends the wait immediately.
      for (int ch; (ch = std::getchar()) != EOF && ch != '\n';) {
      }
      // Moving start forward by the held time keeps the schedule from firing the skipped pushes
      // all at once and keeps the hold out of the reported seconds.
      start += Clock::now() - held;
    }
  }
  // Measured from the shifted start, so any time spent on holds is left out.
  const double seconds = std::chrono::duration<double>(Clock::now() - start).count();
  std::printf("played: pushes=%ld failed=%ld seconds=%.3f audio-frames=%lld\n", pushes, failedPushes, seconds,
              static_cast<long long>(sampleAt));
  std::fflush(stdout);

  // StopPushAudio is called only when audio was started.
  if (samplesPerFrame > 0 && !live.empty()) m.StopPushAudio(host.stdParms(), live[0].get());
  // The instances stay active and untouched for linger seconds after the last push before they are
  // taken down.
  std::this_thread::sleep_for(std::chrono::duration<double>(linger));
  // Each instance is deactivated and then disposed, in creation order.
  for (auto& inst : live) {
    m.ActivateDeactivate(host.stdParms(), inst.get(), 0, kPrFalse, kPrFalse);
    m.DisposeInstance(host.stdParms(), inst.get());
  }
  const PictureCounts c = host.Counts();
  std::printf("premiere-host: handed=%llu disposed=%llu twice=%llu unknown=%llu outstanding=%llu\n",
              static_cast<unsigned long long>(c.handed), static_cast<unsigned long long>(c.disposed),
              static_cast<unsigned long long>(c.twice), static_cast<unsigned long long>(c.unknown),
              static_cast<unsigned long long>(c.Outstanding()));
  std::fflush(stdout);
  // Exit 3 when any picture is outstanding, disposed twice or disposed unknown; otherwise 0.
  return c.Outstanding() == 0 && c.twice == 0 && c.unknown == 0 ? 0 : 3;
}
