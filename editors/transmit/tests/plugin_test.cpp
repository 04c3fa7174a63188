// pelkoTransmit inside premiere-host's host library, in this process, with a
// receiver standing in for Studio: the entry point and info record, the
// modes, instances and their refusals, the push of pictures and sound, and
// the host's count of disposed pictures after every case.
#include <gtest/gtest.h>
#include <sys/mman.h>
#include <unistd.h>

#include <array>
#include <chrono>
#include <cstring>
#include <filesystem>
#include <fstream>
#include <memory>
#include <regex>
#include <sstream>
#include <string>
#include <thread>
#include <vector>

#include "editors/transmit/pelko_transmit.h"
#include "hosts/premiere/host.h"
#include "platform/shm/shm.h"
#include "transport/audio_ring.h"
#include "transport/log.h"
#include "transport/protocol.h"
#include "transport/tests/receiver_fixture.h"

namespace {

using namespace std::chrono_literals;
using premierehost::Host;
using premierehost::HostConfig;
using premierehost::kTicksPerSecond;
using premierehost::RenderFrame;

// The two application codes the host can report through its App Info suite; which one the plug-in
// sees changes the offered pixel format, the rule for which instance owns the output, and whether
// sound is sent.
constexpr uint32_t kPremiere = PELKO_PR_FOURCC('P', 'P', 'R', 'O');
constexpr uint32_t kAe = PELKO_PR_FOURCC('F', 'X', 'T', 'C');

// Temporary home directory for the whole suite, made in SetUpTestSuite and removed with everything
// under it in TearDownTestSuite.
std::string g_home;

// The sender's one-second lines since `from`, summed per drop reason.
struct Drops {
  // Each field sums one capture group of the regex in WaitDrops; the reasons the regex skips (no
  // texture, deeper node, no studio) have no field here.
  long busy = 0, noBuffer = 0, copy = 0, scrub = 0, notOwner = 0, inactive = 0, noPixels = 0;
};

// Flushes the logger first so lines written moments ago are in the file, then reads the whole
// file; callers use its length as an offset so they see only later lines.
std::string LogText() {
  pelko::LogFlush();
  std::ifstream in(pelko::LogFilePath());
  std::stringstream ss;
  ss << in.rdbuf();
  return ss.str();
}

class Plugin : public ::testing::Test {
 public:
  // HOME is pointed at a fresh directory and the debug-level config is written there before
  // LogRefresh, so the logger rereads its settings from this directory; debug level is needed
  // because several tests count debug lines.
  static void SetUpTestSuite() {
    char pattern[] = "/tmp/pelko-transmit-test-XXXXXX";
    g_home = mkdtemp(pattern);
    std::filesystem::create_directories(g_home + "/.pelko-monitor");
    setenv("HOME", g_home.c_str(), 1);
    std::ofstream(g_home + "/.pelko-monitor/pelko-monitor.config") << R"({"logging": {"level": "debug"}})";
    pelko::LogRefresh();
  }
  static void TearDownTestSuite() { std::filesystem::remove_all(g_home); }

 protected:
  // The runtime is made before the receiver starts, and logFrom_ is taken last so NewLog and Lines
  // ignore every line written by earlier tests.
  void SetUp() override {
    runtime_ = std::make_unique<sendertest::PrivateRuntime>();
    ASSERT_TRUE(receiver_.Start());
    logFrom_ = LogText().size();
  }
  // Instances a test already disposed have null private data and are skipped, so none is disposed
  // twice; then every picture the host handed out must have been disposed exactly once and none
  // unknown to the host.
  void TearDown() override {
    for (auto& inst : instances_) {
      if (inst->ioPrivateInstanceData) m().DisposeInstance(host_->stdParms(), inst.get());
    }
    if (host_) {
      const premierehost::PictureCounts c = host_->Counts();
      EXPECT_EQ(c.Outstanding(), 0u) << "pictures not disposed";
      EXPECT_EQ(c.twice, 0u) << "pictures disposed twice";
      EXPECT_EQ(c.unknown, 0u);
    }
    receiver_.Stop();
  }

  // Replacing host_ destroys the previous host, so loops that call this again must dispose their
  // instances first; the entry call fills the module table that m() returns.
  void MakeHost(HostConfig config) {
    host_ = std::make_unique<Host>(config);
    ASSERT_EQ(host_->Enter(&xTransmitEntry), tmResult_Success);
  }
  // Valid only after MakeHost; the table holds the plug-in's entry functions as wired by
  // xTransmitEntry.
  tmModule& m() { return host_->module(); }

  // An instance of a sequence; created, its mode queried and activated.
  tmInstance* NewInstance(int width, int height, int64_t ticksPerFrame, prBool audio = kPrTrue,
                          prBool video = kPrTrue) {
    // Held by unique_ptr so the instance's address stays fixed while instances_ grows; TearDown
    // disposes it if the test did not.
    auto inst = std::make_unique<tmInstance>();
    inst->inVideoWidth = width;
    inst->inVideoHeight = height;
    inst->inVideoFrameRate = ticksPerFrame;
    EXPECT_EQ(m().CreateInstance(host_->stdParms(), inst.get()), tmResult_Success);
    // Mode index 0 is the only mode; it is queried before activation, in the order a host uses.
    tmVideoMode mode{};
    EXPECT_EQ(m().QueryVideoMode(host_->stdParms(), inst.get(), 0, &mode), tmResult_Success);
    EXPECT_EQ(m().ActivateDeactivate(host_->stdParms(), inst.get(), 0, audio, video), tmResult_Success);
    instances_.push_back(std::move(inst));
    return instances_.back().get();
  }

  // Pushes `count` labelled pictures of one frame at host time t.
  tmResult Push(tmInstance* inst, int64_t t, PrPixelFormat format = PrPixelFormat_BGRA_4444_8u, int count = 1,
                int32_t rowBytes = 0, int w = 32, int h = 18) {
    // The store is 32f only for a 32f label; for 8u and any unknown format it holds 8u bytes, so
    // an unknown label is the only thing wrong with such a picture.
    auto store =
        RenderFrame(w, h, 0, format == PrPixelFormat_BGRA_4444_32f ? format : PrPixelFormat_BGRA_4444_8u);
    std::vector<tmLabeledFrame> frames(static_cast<size_t>(count));
    // Every labelled frame is a separate host picture over the same store, so each must be
    // disposed on its own; rowBytes 0 means the store's own stride.
    for (auto& f : frames)
      f.inFrame = host_->NewPicture(store, rowBytes ? rowBytes : store->rowBytes, format);
    tmPushVideo push{};
    push.inTime = t;
    push.inFrames = frames.data();
    push.inFrameCount = frames.size();
    // Returns the plug-in's own answer, so callers can check refusals that still dispose the
    // pictures.
    return m().PushVideo(host_->stdParms(), inst, &push);
  }

  // Counts every Video message since the receiver started, so it includes pictures sent in earlier
  // loop passes.
  size_t Videos() const { return receiver_.Count(pelko::MessageKind::Video); }
  // Waits for n pictures at the receiver and for every sender's queue to
  // finish its send, so the next picture does not find the sender busy.
  bool WaitVideos(size_t n) {
    // Waits up to five seconds; Sync with an empty task returns only after every task queued
    // before it, so a sender is idle again. Disposed instances, whose data is null, are skipped.
    const bool arrived = receiver_.WaitForCount(pelko::MessageKind::Video, n, 5s);
    for (auto& inst : instances_) {
      if (auto* record = static_cast<pelko::InstanceData*>(inst->ioPrivateInstanceData))
        record->sender->SendQueue()->Sync([] {});
    }
    return arrived;
  }
  // The surface format of the last picture; a Control message may have come
  // after it.
  uint32_t LastVideoFormat() const {
    // Scans every message and keeps the last Video one, so a later Control message does not hide
    // it; 0 means no picture arrived.
    uint32_t format = 0;
    for (const auto& msg : receiver_.Messages())
      if (msg.id == int32_t(pelko::MessageKind::Video)) format = msg.surfaceFormat;
    return format;
  }
  std::vector<uint32_t> VideoFlags() const {
    // Reads the flags word at VideoPayload's flags offset in each Video message, in arrival order.
    std::vector<uint32_t> flags;
    for (const auto& msg : receiver_.Messages())
      if (msg.id == int32_t(pelko::MessageKind::Video))
        flags.push_back(pelko::ReadU32(msg.data.data(), offsetof(pelko::VideoPayload, flags)));
    return flags;
  }

  // Only lines logged since logFrom_, which SetUp sets and loops reset between cases.
  std::string NewLog() { return LogText().substr(logFrom_); }
  size_t Lines(const std::string& text) {
    const std::string log = NewLog();
    size_t n = 0;
    // Searching again from at + 1 counts every occurrence, including overlapping ones.
    for (size_t at = log.find(text); at != std::string::npos; at = log.find(text, at + 1)) ++n;
    return n;
  }
  // Waits for the senders' statistics to cover everything so far.
  Drops WaitDrops() {
    // Sleeps past one second so each sender writes a statistics line covering the drops so far;
    // each line covers one second, so summing all lines since logFrom_ gives the totals.
    std::this_thread::sleep_for(1300ms);
    Drops d;
    const std::regex re(
        "dropped: busy (\\d+), no buffer (\\d+), no texture \\d+, copy (\\d+), scrub (\\d+), not owner "
        "(\\d+), "
        "inactive (\\d+), deeper node \\d+, no studio \\d+, no pixels (\\d+)");
    const std::string log = NewLog();
    for (std::sregex_iterator it(log.begin(), log.end(), re), end; it != end; ++it) {
      d.busy += std::stol((*it)[1]);
      d.noBuffer += std::stol((*it)[2]);
      d.copy += std::stol((*it)[3]);
      d.scrub += std::stol((*it)[4]);
      d.notOwner += std::stol((*it)[5]);
      d.inactive += std::stol((*it)[6]);
      d.noPixels += std::stol((*it)[7]);
    }
    return d;
  }

  // Built fresh in SetUp for every test.
  std::unique_ptr<sendertest::PrivateRuntime> runtime_;
  // Persists across MakeHost calls within a test, so its counts keep growing across loop passes.
  sendertest::ReceiverFixture receiver_;
  std::unique_ptr<Host> host_;
  std::vector<std::unique_ptr<tmInstance>> instances_;
  // Offset into the log file where this test's or this case's lines begin.
  size_t logFrom_ = 0;
};

// Ticks per frame at 25 fps and at 30000/1001 fps; the second is a whole number only if
// kTicksPerSecond times 1001 divides by 30000.
constexpr int64_t k25 = kTicksPerSecond / 25;
constexpr int64_t k2997 = kTicksPerSecond * 1001 / 30000;

TEST_F(Plugin, EntryPointWiresItsSlotsAndStartupFillsTheInfoRecord) {
  // A null module table is refused when the second argument is true; when it is false the call
  // succeeds and fills nothing.
  EXPECT_EQ(xTransmitEntry(4, kPrTrue, nullptr, nullptr), tmResult_ErrorMissingArgument);
  tmModule untouched{};
  EXPECT_EQ(xTransmitEntry(4, kPrFalse, nullptr, &untouched), tmResult_Success);
  EXPECT_EQ(untouched.Startup, nullptr);

  // The slots the plug-in leaves keep what the host put there.
  tmModule module{};
  // Any non-null function address cast to the slot type serves as a marker; it is only compared,
  // never called.
  auto marker = reinterpret_cast<decltype(module.NeedsReset)>(&Plugin::SetUpTestSuite);
  module.NeedsReset = marker;
  module.StartPlaybackClock = reinterpret_cast<decltype(module.StartPlaybackClock)>(&Plugin::SetUpTestSuite);
  module.StopPlaybackClock = reinterpret_cast<decltype(module.StopPlaybackClock)>(&Plugin::SetUpTestSuite);
  EXPECT_EQ(xTransmitEntry(4, kPrTrue, nullptr, &module), tmResult_Success);
  // NeedsReset must still hold the marker, while StartPlaybackClock only needs to be non-null, so
  // the plug-in may replace it.
  EXPECT_EQ(module.NeedsReset, marker);
  EXPECT_NE(module.StartPlaybackClock, nullptr);
  EXPECT_EQ(module.Startup, &pelko::PelkoTransmit::Startup);
  EXPECT_EQ(module.PushVideo, &pelko::PelkoTransmit::PushVideo);
  EXPECT_EQ(module.StopPushAudio, &pelko::PelkoTransmit::StopPushAudio);
  EXPECT_EQ(Lines("xTransmitEntry — module function pointers wired"), 1u);

  // A null info record is refused before anything is written.
  EXPECT_EQ(module.Startup(nullptr, nullptr), tmResult_ErrorMissingArgument);
  std::array<uint8_t, sizeof(tmPluginInfo)> info;
  // Filled with 0xab so any byte Startup leaves unwritten differs from the zeros in expected.
  info.fill(0xab);
  ASSERT_EQ(module.Startup(nullptr, reinterpret_cast<tmPluginInfo*>(info.data())), tmResult_Success);
  // The whole-array comparison below compiles only if the record is exactly 593 bytes, so a change
  // in tmPluginInfo's size breaks the build here.
  std::array<uint8_t, 593> expected{};
  // The 36 characters fill bytes 0 to 35, and byte 36 stays zero as the terminator.
  std::memcpy(expected.data(), "PLKO0001-PLKO-PLKO-PLKO-PELKO2026MVP", 36);
  auto put32 = [&](size_t at, uint32_t v) { std::memcpy(expected.data() + at, &v, 4); };
  const uint32_t six[] = {0, 1, 1, 0, 1, 0};
  // Six 32-bit values at bytes 37 to 60, in the machine's byte order.
  for (int i = 0; i < 6; ++i) put32(37 + 4 * size_t(i), six[i]);
  const char* name = "Pelko Transmit";
  // The name is written as 16-bit code units: each character in the low byte at 61 + 2i, the high
  // byte zero.
  for (size_t i = 0; name[i]; ++i) expected[61 + 2 * i] = uint8_t(name[i]);
  const uint32_t tail[] = {0, 1, 4, 1, 1};
  // Five 32-bit values end the record at bytes 573 to 592.
  for (int i = 0; i < 5; ++i) put32(573 + 4 * size_t(i), tail[i]);
  EXPECT_EQ(info, expected);
  EXPECT_EQ(Lines("Startup OK — pelko Transmit ready"), 1u);
}

TEST_F(Plugin, VideoModeOffersTheSequenceInsideTheBoxAtItsRate) {
  struct Case {
    const char* name;
    bool timeSuite;
    uint32_t app;  // 0: no App Info suite
    int w, h;
    int64_t ticks;
    int offerW, offerH, num, den;
    PrPixelFormat format;
  } cases[] = {
      {"1080p 25", true, kPremiere, 1920, 1080, k25, 1920, 1080, 25, 1, PrPixelFormat_BGRA_4444_32f},
      {"8K 29.97", true, kPremiere, 7680, 4320, k2997, 3840, 2160, 30000, 1001, PrPixelFormat_BGRA_4444_32f},
      {"DCI 4K", true, kAe, 4096, 2160, k25, 3840, 2024, 25, 1, PrPixelFormat_BGRA_4444_8u},
      {"odd", true, kAe, 1921, 1081, k25, 1921, 1081, 25, 1, PrPixelFormat_BGRA_4444_8u},
      {"no size", true, kPremiere, 0, 0, k25, 1920, 1080, 25, 1, PrPixelFormat_BGRA_4444_32f},
      {"no Time suite", false, kPremiere, 1920, 1080, k25, 1920, 1080, 30000, 1001,
       PrPixelFormat_BGRA_4444_32f},
      {"no rate", true, kPremiere, 640, 360, 0, 640, 360, 30000, 1001, PrPixelFormat_BGRA_4444_32f},
      {"no App Info suite", true, 0, 1920, 1080, k25, 1920, 1080, 25, 1, PrPixelFormat_BGRA_4444_32f},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    HostConfig config;
    // Set to After Effects even in the case without the suite, so that case shows the suite's
    // absence, not the code, makes the host count as Premiere.
    config.appCode = kAe;  // what the App Info suite would tell
    if (c.app) config.appCode = c.app;
    config.appInfoSuite = c.app != 0;
    config.timeSuite = c.timeSuite;
    MakeHost(config);
    tmInstance inst{};
    inst.inVideoWidth = c.w;
    inst.inVideoHeight = c.h;
    inst.inVideoFrameRate = c.ticks;
    ASSERT_EQ(m().CreateInstance(host_->stdParms(), &inst), tmResult_Success);
    tmVideoMode mode;
    // Filled with 0x5a so a refused index that writes anything into the record is caught by the
    // byte comparison below.
    std::memset(&mode, 0x5a, sizeof mode);
    tmVideoMode before = mode;
    EXPECT_EQ(m().QueryVideoMode(host_->stdParms(), &inst, 1, &mode), tmResult_ErrorNoSuchMode);
    EXPECT_EQ(std::memcmp(&mode, &before, sizeof mode), 0) << "index 1 changed the record";
    ASSERT_EQ(m().QueryVideoMode(host_->stdParms(), &inst, 0, &mode), tmResult_Success);
    EXPECT_EQ(+mode.outWidth, c.offerW);
    EXPECT_EQ(+mode.outHeight, c.offerH);
    EXPECT_EQ(+mode.outPixelFormat, c.format);
    // The latency offered equals one frame in ticks, even when the rate falls back because of a
    // missing suite or zero rate.
    EXPECT_EQ(+mode.outLatency, c.ticks);
    const auto* bytes = reinterpret_cast<const uint8_t*>(&mode);
    auto at32 = [&](size_t off) {
      int32_t v;
      std::memcpy(&v, bytes + off, 4);
      return v;
    };
    // Fixed fields checked by byte offset; the one at 108 is 32 for the 32f format and 8 for 8u,
    // and the five around it must sum to 5.
    EXPECT_EQ(at32(8), 1);
    EXPECT_EQ(at32(12), 1);
    EXPECT_EQ(at32(16), 0);
    EXPECT_EQ(at32(56), 3);
    EXPECT_EQ(at32(96) + at32(100) + at32(104) + at32(112) + at32(116), 5);
    EXPECT_EQ(at32(108), c.format == PrPixelFormat_BGRA_4444_32f ? 32 : 8);
    auto* record = static_cast<pelko::InstanceData*>(inst.ioPrivateInstanceData);
    EXPECT_EQ(record->rateNum, c.num);
    EXPECT_EQ(record->rateDen, c.den);
    if (!c.timeSuite) {
      EXPECT_EQ(Lines("CreateInstance — Time Suite unavailable, the rate stays 29.97"), 1u);
    }
    EXPECT_EQ(Lines(std::string("host detected: ") + (c.app == kAe ? "aftereffects" : "premiere")), 1u);
    // Disposing clears the private pointer and must release the PPix suite as often as it was
    // acquired; logFrom_ moves on so the next case counts only its own lines.
    m().DisposeInstance(host_->stdParms(), &inst);
    EXPECT_EQ(static_cast<void*>(inst.ioPrivateInstanceData), nullptr);
    EXPECT_EQ(host_->Acquired(kPrSDKPPixSuite), host_->Released(kPrSDKPPixSuite));
    logFrom_ = LogText().size();
  }
  // The box itself.
  EXPECT_EQ(pelko::ClampToBox(0, 0, 3840, 2160), std::make_pair(3840, 2160));
  EXPECT_EQ(pelko::ClampToBox(-5, 100, 3840, 2160), std::make_pair(3840, 2160));
  // A frame of 2^40 ticks gives no usable rate, so it falls back to 30000/1001.
  EXPECT_EQ(pelko::RateFromTicks(int64_t(1) << 40, 1), std::make_pair(30000, 1001));
}

TEST_F(Plugin, AudioModeIsOneStereoModeAt48k) {
  // Audio mode does not depend on the instance, so a null instance is used throughout.
  MakeHost({});
  tmAudioMode mode;
  // Filled with 0x77 so the count below proves the 328 bytes from offset 12 to 339 were all
  // cleared.
  std::memset(&mode, 0x77, sizeof mode);
  EXPECT_EQ(m().QueryAudioMode(host_->stdParms(), nullptr, 1, &mode), tmResult_ErrorNoSuchMode);
  EXPECT_EQ(m().QueryAudioMode(host_->stdParms(), nullptr, 0, nullptr), tmResult_ErrorMissingArgument);
  ASSERT_EQ(m().QueryAudioMode(host_->stdParms(), nullptr, 0, &mode), tmResult_Success);
  EXPECT_EQ(+mode.outAudioSampleRate, 48000.0f);
  EXPECT_EQ(+mode.outMaxBufferSize, 4096u);
  EXPECT_EQ(+mode.outNumChannels, 2u);
  const auto* bytes = reinterpret_cast<const uint8_t*>(&mode);
  EXPECT_EQ(std::count(bytes + 12, bytes + 340, 0), 328);
}

TEST_F(Plugin, WithoutThePPixSuiteAnInstanceIsRefused) {
  HostConfig config;
  config.ppixSuite = false;
  MakeHost(config);
  tmInstance inst{};
  // Without the PPix suite the plug-in cannot take ownership of pictures, so it refuses with
  // NoSuchMode and leaves no private data.
  EXPECT_EQ(m().CreateInstance(host_->stdParms(), &inst), tmResult_ErrorNoSuchMode);
  EXPECT_EQ(static_cast<void*>(inst.ioPrivateInstanceData), nullptr);
  EXPECT_EQ(m().CreateInstance(host_->stdParms(), nullptr), tmResult_ErrorMissingArgument);
  EXPECT_EQ(Lines("[ERROR] pelkoTransmit premiere["), 1u);
  EXPECT_EQ(Lines("CreateInstance — PPix suite unavailable, cannot honour ownership transfer"), 1u);
  // The refused instance never connected to the receiver.
  EXPECT_EQ(receiver_.Count(pelko::MessageKind::Connect), 0u);
}

TEST_F(Plugin, PlaybackIsClassifiedAndScrubbingThrottled) {
  // An aggregate HostConfig: the Premiere application code, then three true flags.
  MakeHost({kPremiere, true, true, true});
  tmInstance* inst = NewInstance(32, 18, k25);
  // (host time in frames, pause before it in ms); a negative time is "now".
  struct Step {
    int64_t frame;
    int pauseMs;
  } steps[] = {{0, 0}, {1, 0}, {3, 0}, {6, 0}, {10, 0}, {10, 0}, {9, 250}, {-1, 0}, {10, 250}, {-1, 250}};
  size_t expectSent = 0;
  // The receiver's running total after each step; it stays at 5 after the repeated 10 and at 6
  // after the first "now", the two scrub drops counted below.
  const size_t sentAfter[] = {1, 2, 3, 4, 5, 5, 6, 6, 7, 8};
  for (size_t i = 0; i < std::size(steps); ++i) {
    std::this_thread::sleep_for(std::chrono::milliseconds(steps[i].pauseMs));
    // Any negative frame becomes host time -1.
    const int64_t t = steps[i].frame < 0 ? -1 : steps[i].frame * k25;
    EXPECT_EQ(Push(inst, t), tmResult_Success);
    expectSent = sentAfter[i];
    ASSERT_TRUE(WaitVideos(expectSent)) << "step " << i;
  }
  // continuous: the first, +1, +2 and +3 frames, and +1 after the negative
  // time (which did not become the last time); a jump, a step back and a
  // negative time are discontinuities; the repeat of 10 and the negative
  // time within 200 ms were dropped.
  EXPECT_EQ(VideoFlags(), (std::vector<uint32_t>{1, 1, 1, 1, 2, 2, 1, 2}));
  const Drops d = WaitDrops();
  EXPECT_EQ(d.scrub, 2);
  EXPECT_EQ(d.busy, 0);
}

TEST_F(Plugin, DropsAreCountedAndEveryPictureDisposed) {
  // An aggregate HostConfig: the Premiere application code, then three true flags.
  MakeHost({kPremiere, true, true, true});
  // Audio only: pictures are refused as inactive.
  tmInstance* audioOnly = NewInstance(32, 18, k25, kPrTrue, kPrFalse);
  // Both pictures are refused because video is off, yet each is disposed: two of the five counted
  // below.
  EXPECT_EQ(Push(audioOnly, 0), tmResult_Success);
  EXPECT_EQ(Push(audioOnly, k25), tmResult_Success);

  tmInstance* inst = NewInstance(32, 18, k25);
  // Three labelled frames: the first is sent, all three disposed.
  EXPECT_EQ(Push(inst, 0, PrPixelFormat_BGRA_4444_32f, 3), tmResult_Success);
  ASSERT_TRUE(WaitVideos(1));
  // 2 from the audio-only instance plus all 3 labelled frames, even though only the first was
  // sent.
  EXPECT_EQ(host_->Counts().disposed, 5u);
  // 32f pictures go out as a wide-gamut 10-bit surface, 8u ones as 32-bit BGRA.
  EXPECT_EQ(LastVideoFormat(), platform::kCVPixelFormatType_30RGBLEPackedWideGamut);
  EXPECT_EQ(Push(inst, k25, PrPixelFormat_BGRA_4444_8u), tmResult_Success);
  ASSERT_TRUE(WaitVideos(2));
  EXPECT_EQ(LastVideoFormat(), platform::kCVPixelFormatType_32BGRA);
  // An unknown format twice (logged once), negative row bytes (not logged).
  EXPECT_EQ(Push(inst, 2 * k25, PELKO_PR_FOURCC('y', 'u', 'v', '2')), tmResult_Success);
  EXPECT_EQ(Push(inst, 3 * k25, PELKO_PR_FOURCC('y', 'u', 'v', '2')), tmResult_Success);
  EXPECT_EQ(Push(inst, 4 * k25, PrPixelFormat_BGRA_4444_8u, 1, -128), tmResult_Success);
  // Once per instance: another instance logs the format again.
  tmInstance* other = NewInstance(32, 18, k25);
  EXPECT_EQ(Push(other, 0, PELKO_PR_FOURCC('y', 'u', 'v', '2')), tmResult_Success);
  EXPECT_EQ(Push(other, k25, PELKO_PR_FOURCC('y', 'u', 'v', '2')), tmResult_Success);
  // A host fault inside the push: logged with the entry point's declaration,
  // answered -1, the picture still disposed.
  host_->ThrowIn("GetPixels", "host fault");
  // The fault is answered -1 and its picture is still disposed; it is not one of the no-pixels
  // drops.
  EXPECT_EQ(Push(inst, 5 * k25), tmResult_ErrorUnknown);

  const Drops d = WaitDrops();
  EXPECT_EQ(d.inactive, 2);
  // No-pixels drops: two unknown formats and the negative row bytes on inst, and two unknown
  // formats on other.
  EXPECT_EQ(d.noPixels, 5);
  EXPECT_EQ(Videos(), 2u);
  EXPECT_EQ(Lines("PushVideo: the host sent pixel format 0x79757632, neither BGRA 8u nor 32f"), 2u);
  EXPECT_EQ(
      Lines("[ERROR] pelkoTransmit premiere[" + std::to_string(getpid()) +
            "]: tmResult PelkoTransmit::PushVideo(const tmStdParms *, const tmInstance *, const tmPushVideo "
            "*) caught std::exception: host fault"),
      1u);
  // Pictures handed out: 2 + 3 + 1 + 2 + 1 + 2 + 1 = 12, all checked as disposed in TearDown.
  EXPECT_EQ(host_->Counts().handed, 12u);
}

TEST_F(Plugin, OneAfterEffectsInstanceOwnsTheOutputUntilDeactivated) {
  // An aggregate HostConfig: the After Effects application code, then three true flags.
  MakeHost({kAe, true, true, true});
  tmInstance* first = NewInstance(32, 18, k25);
  tmInstance* second = NewInstance(32, 18, k25);
  EXPECT_EQ(Push(first, 0), tmResult_Success);
  ASSERT_TRUE(WaitVideos(1));
  EXPECT_EQ(Push(second, 0), tmResult_Success);
  // Both pushes are refused as not owner while the first instance still holds the output.
  EXPECT_EQ(Push(second, k25), tmResult_Success);
  EXPECT_EQ(m().ActivateDeactivate(host_->stdParms(), first, 0, kPrFalse, kPrFalse), tmResult_Success);
  // With the first deactivated, the output is free, so this push takes it and is sent as the
  // second picture.
  EXPECT_EQ(Push(second, 2 * k25), tmResult_Success);
  ASSERT_TRUE(WaitVideos(2));
  // The first, now inactive, does not take the output back.
  EXPECT_EQ(Push(first, k25), tmResult_Success);
  EXPECT_EQ(Push(second, 3 * k25), tmResult_Success);
  ASSERT_TRUE(WaitVideos(3));
  const Drops d = WaitDrops();
  EXPECT_EQ(d.notOwner, 2);
  // The one inactive drop is the first instance's push after deactivation.
  EXPECT_EQ(d.inactive, 1);
  // After Effects sends no sound and opens no ring.
  auto* record = static_cast<pelko::InstanceData*>(second->ioPrivateInstanceData);
  EXPECT_FALSE(record->sender->RingMapped());
  int32_t samples = 0;
  // StartPushAudio still succeeds, and PushAudio answers success but writes nothing.
  EXPECT_EQ(m().StartPushAudio(host_->stdParms(), second, 0, 1, 0, 0, 0, 0, &samples), tmResult_Success);
  std::vector<float> left(480, 0.5f);
  float* buffers[1] = {left.data()};
  // 480 samples of one channel.
  tmPushAudio block{0, buffers, 480, 1};
  EXPECT_EQ(m().PushAudio(host_->stdParms(), second, &block), tmResult_Success);
  EXPECT_EQ(record->sender->Stats().audioWrites.load(), 0u);
}

// The output goes back to no one when its owner is deactivated, pushes
// while its video is off, or is disposed; the next instance that pushes
// takes it.
TEST_F(Plugin, AnAfterEffectsOwnerGivesUpTheOutputEveryWayItStops) {
  const char* ways[] = {"deactivated", "video off", "disposed"};
  // Kept across passes because the receiver's count grows through every pass.
  size_t sent = 0;
  for (const char* way : ways) {
    SCOPED_TRACE(way);
    MakeHost({kAe, true, true, true});
    tmInstance* owner = NewInstance(32, 18, k25);
    tmInstance* next = NewInstance(32, 18, k25);
    EXPECT_EQ(Push(owner, 0), tmResult_Success);
    ASSERT_TRUE(WaitVideos(++sent));
    // The owner is held as a process-wide pointer to the owning instance's private data.
    EXPECT_EQ(pelko::gAeOwner.load(), static_cast<void*>(owner->ioPrivateInstanceData));
    EXPECT_EQ(Push(next, 0), tmResult_Success);  // not the owner
    const std::string w = way;
    if (w == "deactivated") {
      EXPECT_EQ(m().ActivateDeactivate(host_->stdParms(), owner, 0, kPrFalse, kPrFalse), tmResult_Success);
    } else if (w == "video off") {
      EXPECT_EQ(m().ActivateDeactivate(host_->stdParms(), owner, 0, kPrTrue, kPrFalse), tmResult_Success);
      // Turning only video off keeps ownership; the owner's next push, refused as inactive, gives
      // it up.
      EXPECT_EQ(pelko::gAeOwner.load(),
                static_cast<void*>(owner->ioPrivateInstanceData));  // audio still on: kept
      EXPECT_EQ(Push(owner, k25), tmResult_Success);
    } else {
      EXPECT_EQ(m().DisposeInstance(host_->stdParms(), owner), tmResult_Success);
    }
    EXPECT_EQ(pelko::gAeOwner.load(), nullptr);
    EXPECT_EQ(Push(next, k25), tmResult_Success);
    ASSERT_TRUE(WaitVideos(++sent));
    EXPECT_EQ(pelko::gAeOwner.load(), static_cast<void*>(next->ioPrivateInstanceData));
    // Per pass, logFrom_ being reset at its end: one not-owner drop from next's first push, plus
    // the inactive push in the video-off pass.
    const Drops d = WaitDrops();
    EXPECT_EQ(d.notOwner, 1);
    EXPECT_EQ(d.inactive, w == "video off" ? 1 : 0);
    // Instances are disposed and cleared before the next MakeHost replaces the host, so every
    // picture is counted on the host that made it.
    for (auto& inst : instances_)
      if (inst->ioPrivateInstanceData) m().DisposeInstance(host_->stdParms(), inst.get());
    instances_.clear();
    EXPECT_EQ(host_->Counts().Outstanding(), 0u);
    logFrom_ = LogText().size();
  }
}

// An exception from the host inside a guarded entry point stays in the
// plug-in: logged under the entry point's declaration, answered -1.
TEST_F(Plugin, ExceptionsAreLoggedWithTheSignatureAndAnsweredMinusOne) {
  const std::string create = "tmResult PelkoTransmit::CreateInstance(const tmStdParms *, tmInstance *)";
  const std::string push =
      "tmResult PelkoTransmit::PushVideo(const tmStdParms *, const tmInstance *, const tmPushVideo *)";
  struct Case {
    const char* function;  // of the host, that throws
    // An empty text makes the host throw something that is not a std::exception.
    const char* what;      // empty: not a standard exception
    std::string line;
  } cases[] = {
      {"GetAppInfo", "no app info", create + " caught std::exception: no app info"},
      {"GetAppInfo", "", create + " caught unknown (non-std non-NS) exception"},
      {"GetPixels", "", push + " caught unknown (non-std non-NS) exception"},
  };
  MakeHost({kPremiere, true, true, true});
  tmInstance* inst = NewInstance(32, 18, k25);
  for (const Case& c : cases) {
    SCOPED_TRACE(c.line);
    // Arms the named host function to throw; GetAppInfo faults are reached through CreateInstance,
    // GetPixels faults through a push.
    host_->ThrowIn(c.function, c.what);
    if (std::string(c.function) == "GetAppInfo") {
      tmInstance fresh{};
      EXPECT_EQ(m().CreateInstance(host_->stdParms(), &fresh), tmResult_ErrorUnknown);
      EXPECT_EQ(static_cast<void*>(fresh.ioPrivateInstanceData), nullptr);
    } else {
      EXPECT_EQ(Push(inst, 0), tmResult_ErrorUnknown);
    }
    // Each line names the process id and the entry point's full declaration.
    EXPECT_EQ(Lines("[ERROR] pelkoTransmit premiere[" + std::to_string(getpid()) + "]: " + c.line), 1u);
    logFrom_ = LogText().size();
  }
  // The instance goes on afterwards.
  EXPECT_EQ(Push(inst, k25), tmResult_Success);
  // None of the faulted pushes sent a picture, so this is the first.
  EXPECT_TRUE(WaitVideos(1));
}

TEST_F(Plugin, StartPushAudioAnswersSamplesPerFrame) {
  MakeHost({kPremiere, true, true, true});
  struct Case {
    const char* name;
    int64_t ticks;
    bool instance;
    int32_t expected;
  } cases[] = {{"29.97", k2997, true, 1601}, {"25", k25, true, 1920}, {"no instance", 0, false, 1024}};
  for (const Case& c : cases) {
    // Instances made here are kept in instances_ and disposed in TearDown.
    tmInstance* inst = c.instance ? NewInstance(64, 36, c.ticks) : nullptr;
    int32_t samples = 0;
    EXPECT_EQ(m().StartPushAudio(host_->stdParms(), inst, 0, 1, 0, 0, 0, 0, &samples), tmResult_Success);
    EXPECT_EQ(samples, c.expected) << c.name;
  }
  EXPECT_EQ(Lines("StartPushAudio — host=premiere samplesPerFrame=1601"), 1u);
}

// The ring is the process-wide shared name; the test's ctest entry holds a
// lock on it.
TEST_F(Plugin, SoundGoesIntoTheRingMonoAsSilenceOnTheRight) {
  // A ring another run left full with no reader would refuse our blocks.
  platform::ShmUnlink(pelko::kAudioRingName);
  MakeHost({kPremiere, true, true, true});
  tmInstance* inst = NewInstance(64, 36, k25);
  auto* record = static_cast<pelko::InstanceData*>(inst->ioPrivateInstanceData);
  ASSERT_TRUE(record->sender->RingMapped());
  int fd = platform::ShmOpenExisting(pelko::kAudioRingName);
  ASSERT_GE(fd, 0);
  // A separate read-only mapping lets the test read the ring as a reader would; the descriptor can
  // be closed once mapped.
  void* ring = mmap(nullptr, pelko::kAudioRingSize, PROT_READ, MAP_SHARED, fd, 0);
  close(fd);
  ASSERT_NE(ring, MAP_FAILED);
  auto* header = pelko::RingHeader(ring);
  int32_t samples = 0;
  ASSERT_EQ(m().StartPushAudio(host_->stdParms(), inst, 0, 1, 0, 0, 0, 0, &samples), tmResult_Success);

  struct Case {
    const char* name;
    uint32_t channels;
  } cases[] = {{"stereo", 2}, {"mono", 1}};
  int64_t n0 = 0;
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    std::vector<float> left(480), right(480);
    for (size_t i = 0; i < 480; ++i) {
      // Each case continues the tone from sample n0, so the second block follows the first.
      left[i] = premierehost::ToneSample(0, n0 + int64_t(i));
      right[i] = premierehost::ToneSample(1, n0 + int64_t(i));
    }
    float* buffers[2] = {left.data(), right.data()};
    tmPushAudio block{0, buffers, 480, c.channels};
    const uint64_t from = __atomic_load_n(&header->writeIndex, __ATOMIC_ACQUIRE);
    ASSERT_EQ(m().PushAudio(host_->stdParms(), inst, &block), tmResult_Success);
    // writeIndex counts bytes: 480 frames of two 4-byte floats advance it by 3840, in mono too,
    // since the right channel is written as silence.
    ASSERT_EQ(__atomic_load_n(&header->writeIndex, __ATOMIC_ACQUIRE), from + 480 * 8);
    int bad = 0;
    for (size_t i = 0; i < 480; ++i) {
      float pair[2];
      // Byte positions wrap with kAudioRingMask, so a block that crosses the ring's end is still
      // read in order.
      const uint64_t at = (from + i * 8) & pelko::kAudioRingMask;
      std::memcpy(pair, pelko::RingData(ring) + at, 8);
      bad += pair[0] != left[i] || pair[1] != (c.channels == 2 ? right[i] : 0.0f);
    }
    EXPECT_EQ(bad, 0);
    n0 += 480;
  }
  // Missing pieces answer -3; sound after audio went off is not written.
  tmPushAudio empty{0, nullptr, 480, 2};
  // A block without buffers is refused with -3.
  EXPECT_EQ(m().PushAudio(host_->stdParms(), inst, &empty), tmResult_ErrorMissingArgument);
  // Audio off, video on: later sound is answered success but not written.
  EXPECT_EQ(m().ActivateDeactivate(host_->stdParms(), inst, 0, kPrFalse, kPrTrue), tmResult_Success);
  std::vector<float> left(480, 0.5f);
  float* buffers[1] = {left.data()};
  tmPushAudio block{0, buffers, 480, 1};
  const uint64_t before = __atomic_load_n(&header->writeIndex, __ATOMIC_ACQUIRE);
  EXPECT_EQ(m().PushAudio(host_->stdParms(), inst, &block), tmResult_Success);
  EXPECT_EQ(__atomic_load_n(&header->writeIndex, __ATOMIC_ACQUIRE), before);
  // Only the test's own mapping is removed; the ring itself stays in place.
  munmap(ring, pelko::kAudioRingSize);
}

// The copy into the surface, in both formats, with odd sizes and padded rows.
TEST(CopyPPixToSurface, RowsFlippedFloatTo10BitAnd8BitAsTheyAre) {
  struct Case {
    // Each case gives the size, the bytes of padding after each row, and the format; the padding
    // makes the source stride wider than w × 4.
    int w, h, padding;
    PrPixelFormat format;
  } cases[] = {{1, 1, 0, PrPixelFormat_BGRA_4444_32f},
               {33, 17, 16, PrPixelFormat_BGRA_4444_32f},
               {1921, 1081, 0, PrPixelFormat_BGRA_4444_32f},
               {33, 17, 12, PrPixelFormat_BGRA_4444_8u},
               {1921, 1081, 0, PrPixelFormat_BGRA_4444_8u}};
  for (const Case& c : cases) {
    SCOPED_TRACE(std::to_string(c.w) + "x" + std::to_string(c.h));
    const bool isFloat = c.format == PrPixelFormat_BGRA_4444_32f;
    // Pattern 5 is rendered here and matched by ExpectedLevels below.
    auto store = RenderFrame(c.w, c.h, 5, c.format, c.padding);
    platform::IOSurfaceRef surface =
        platform::IOSurfaceCreate(c.w, c.h, isFloat ? platform::FourCC("l10r") : platform::FourCC("BGRA"), 4);
    ASSERT_NE(surface, nullptr);
    ASSERT_TRUE(pelko::CopyPPixToSurface(surface, reinterpret_cast<const char*>(store->bytes.data()),
                                         store->rowBytes, c.w, c.h, isFloat));
    const auto* base = static_cast<const uint8_t*>(platform::IOSurfaceGetBaseAddress(surface));
    // The surface's stride may exceed w × 4, so each row is read at y × stride.
    const size_t stride = platform::IOSurfaceGetBytesPerRow(surface);
    long bad = 0;
    for (int y = 0; y < c.h; ++y) {
      for (int x = 0; x < c.w; ++x) {
        const premierehost::Levels l = premierehost::ExpectedLevels(x, y, c.w, c.h, 5);
        uint32_t word;
        std::memcpy(&word, base + size_t(y) * stride + size_t(x) * 4, 4);
        // Float pixels become 10-bit blue, green and red with both alpha bits set; 8u pixels drop
        // the low two bits of each 10-bit level, so 1023 becomes 255, with alpha 255.
        const uint32_t expected = isFloat ? (l.b | l.g << 10 | l.r << 20 | 3u << 30)
                                          : ((l.b >> 2) | (l.g >> 2) << 8 | (l.r >> 2) << 16 | 255u << 24);
        bad += word != expected;
      }
    }
    EXPECT_EQ(bad, 0);
    // A negative stride or a null source makes the copy fail.
    EXPECT_FALSE(pelko::CopyPPixToSurface(surface, reinterpret_cast<const char*>(store->bytes.data()), -4,
                                          c.w, c.h, isFloat));
    EXPECT_FALSE(pelko::CopyPPixToSurface(surface, nullptr, store->rowBytes, c.w, c.h, isFloat));
    platform::IOSurfaceRelease(surface);
  }
}

}  // namespace
