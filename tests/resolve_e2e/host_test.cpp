// resolve-host as a real process loading the signed pelkoResolve bundle from
// a throw-away OpenFX plug-in folder, with a receiver in this process that
// reads every picture it is sent.
#include <gtest/gtest.h>
#include <sys/stat.h>

#include <algorithm>
#include <chrono>
#include <filesystem>
#include <fstream>
#include <map>
#include <regex>
#include <set>
#include <string>
#include <thread>
#include <vector>

#include "tests/resolve_e2e/pixel_receiver.h"
#include "tests/resolve_e2e/proc.h"
#include "transport/protocol.h"

namespace {

namespace fs = std::filesystem;
using namespace std::chrono_literals;
using pelko::MessageKind;
using resolve_e2e::Outcome;
using resolve_e2e::Picture;

const std::string kTeam1Requirement =
    std::string("-R=anchor apple generic and certificate leaf[subject.OU] = \"") + PELKO_TEAM_ID_1 + "\"";

class ResolveHostRun : public ::testing::Test {
 protected:
  void SetUp() override {
    runtime_ = std::make_unique<sendertest::PrivateRuntime>();
    root_ = runtime_->path() + "/root";
    home_ = runtime_->path() + "/home";
    bundle_ = root_ + "/usr/OFX/Plugins/pelkoResolve.ofx.bundle";
    fs::create_directories(root_ + "/usr/OFX/Plugins");
    fs::copy(PELKO_RESOLVE_BUNDLE, bundle_, fs::copy_options::recursive);
    fs::create_directories(home_ + "/.pelko-monitor");
    std::ofstream(home_ + "/.pelko-monitor/pelko-monitor.config") << R"({"logging": {"level": "debug"}})";
    receiver_ = std::make_unique<resolve_e2e::PixelReceiver>();
    ASSERT_TRUE(receiver_->Start());
  }
  void TearDown() override {
    receiver_.reset();
    runtime_.reset();
  }

  Outcome Host(std::vector<std::string> args, std::vector<std::string> env = {}) {
    args.insert(args.begin(), RESOLVE_HOST);
    env.push_back("PELKO_ROOT=" + root_);
    env.push_back("HOME=" + home_);
    return resolve_e2e::RunToEnd(args, env);
  }

  // Messages of the plug-in log, in order (the text after "]: ").
  std::vector<std::string> Log(const std::string& prefix = "") const {
    std::vector<std::string> out;
    std::ifstream in(home_ + "/.pelko-monitor/logs/transmit.log");
    for (std::string line; std::getline(in, line);) {
      const size_t at = line.find("]: ");
      if (at == std::string::npos) continue;
      const std::string message = line.substr(at + 3);
      if (message.rfind(prefix, 0) == 0) out.push_back(message);
    }
    return out;
  }
  // The sum of one counter over the sender's one-second lines.
  long SumOf(const std::string& counter) const {
    const std::regex re(counter + " (\\d+)");
    long sum = 0;
    for (const auto& line : Log("1s video: ")) {
      std::smatch m;
      if (std::regex_search(line, m, re)) sum += std::stol(m[1]);
    }
    return sum;
  }

  // Message kinds in arrival order, control messages left out.
  std::vector<MessageKind> Kinds() const {
    std::vector<MessageKind> out;
    for (const auto& m : receiver_->Messages())
      if (m.id != int32_t(MessageKind::Control)) out.push_back(MessageKind(m.id));
    return out;
  }
  // The control words, each change once.
  std::vector<uint32_t> ControlChanges() const {
    std::vector<uint32_t> out;
    for (const auto& m : receiver_->Messages()) {
      if (m.id != int32_t(MessageKind::Control)) continue;
      const uint32_t word = pelko::ReadU32(m.data.data(), offsetof(pelko::ControlPayload, control));
      if (out.empty() || out.back() != word) out.push_back(word);
    }
    return out;
  }

  // Which frame of the clip each picture shows (-1: none of frames 0..last).
  static std::vector<long> FramesOf(const std::vector<Picture>& pictures, int w, int h, long last) {
    std::map<uint64_t, long> frames;
    for (long f = 0; f <= last; ++f) frames[resolve_e2e::ExpectedDigest(w, h, f)] = f;
    std::vector<long> out;
    for (const Picture& p : pictures) {
      auto it = frames.find(p.digest);
      out.push_back(it == frames.end() ? -1 : it->second);
    }
    return out;
  }

  std::unique_ptr<sendertest::PrivateRuntime> runtime_;
  std::string root_, home_, bundle_;
  std::unique_ptr<resolve_e2e::PixelReceiver> receiver_;
};

TEST_F(ResolveHostRun, PlaysA1080pClipFromTheSignedBundle) {
  // The copy in the plug-in folder is the signed bundle, in the OpenFX layout.
  EXPECT_TRUE(fs::is_regular_file(bundle_ + "/Contents/Linux-x86-64/pelkoResolve.ofx"));
  Outcome verify =
      resolve_e2e::RunToEnd({CODESIGN, "--verify", "--deep", "--strict", kTeam1Requirement, bundle_});
  EXPECT_EQ(verify.code, 0) << verify.Text();

  Outcome r = Host({"--size", "1920x1080", "--rate", "25", "--frames", "50", "--linger", "1"});
  SCOPED_TRACE(r.Text());
  EXPECT_EQ(r.code, 0);
  EXPECT_TRUE(r.Has("bundle pelkoResolve: version 1.2.0, 1 plug-in(s)"));
  EXPECT_TRUE(r.Has("plugin 0: id=org.pelkolab.pelkoResolve version=1.0 api=OfxImageEffectPluginAPI/1"));
  EXPECT_TRUE(
      r.Has("describe: label=\"Pelko Transmit\" short=\"Pelko Transmit\" long=\"Pelko Transmit\" "
            "grouping=\"Pelko\" "
            "contexts=Filter depths=Float tiles=0 multires=0 frame-threading=0 thread-safety=(default) "
            "sequential=0 "
            "metal=-"));
  EXPECT_EQ(r.Count("description: Transmits the timeline program image to Pelko Studio.||"), 1u);
  EXPECT_TRUE(r.Has("context Filter: clips=Source(RGBA,tiles=0,optional=0) Output(RGBA,tiles=0,optional=0)"));
  EXPECT_TRUE(r.Has(
      "param transmitAudio: type=Boolean label=\"Transmit Audio\" short=\"Transmit Audio\" long=\"Transmit "
      "Audio\" hint=\"Send this Resolve's audio output along with the picture. No Fairlight plugin needed.\" "
      "parent=\"\" default=0 animates=0 evaluate-on-change=0"));
  EXPECT_TRUE(
      r.Has("param pelkoHelp: type=Group label=\"Need Help?\" short=\"Need Help?\" long=\"Need Help?\" "
            "hint=\"Reach Pelko support, or open the website.\" parent=\"\" open=0"));
  EXPECT_EQ(r.Count("param pelkoWebsite: type=PushButton label=\"Pelko\" "), 1u);
  EXPECT_EQ(r.Count(std::string("param pelkoSupport: type=PushButton label=\"") + PELKO_SUPPORT_EMAIL + "\""),
            1u);
  // Every render handed the source back unchanged.
  EXPECT_EQ(r.Count("render inst=0 time="), 50u);
  EXPECT_TRUE(r.Has("resolve-host: renders=50 failed=0 mismatches=0"));

  // One session: connect, the pictures, and the deactivation once the last
  // held picture is through.
  const auto messages = receiver_->Messages();
  ASSERT_FALSE(messages.empty());
  EXPECT_EQ(messages.front().id, int32_t(MessageKind::Connect));
  EXPECT_EQ(pelko::ReadText(messages.front().data.data(), messages.front().data.size(), 0, 31), "1.2.0");
  EXPECT_EQ(pelko::ReadSourceId(messages.front().data.data(), messages.front().data.size(),
                                offsetof(pelko::ConnectPayload, sourceId)),
            "resolve");
  EXPECT_EQ(receiver_->Count(MessageKind::Connect), 1u);
  EXPECT_EQ(receiver_->Count(MessageKind::Deactivate), 1u);
  EXPECT_EQ(Kinds().back(), MessageKind::Deactivate);

  // The pictures come in render order, each after a hold of one frame
  // (40 ms), and show the clip's frames upright and exact. A receiver that
  // reads a picture only after the sender's pool has drawn the same buffer
  // again sees a later frame (as Studio would): the pool does not know of a
  // picture before its receiver raises the use count. A slow moment of this
  // test's own process may cause a few of those; a fault in the conversion
  // or the flip shows in every picture.
  const auto pictures = receiver_->Pictures();
  EXPECT_GE(pictures.size(), 45u);
  const auto frames = FramesOf(pictures, 1920, 1080, 49);
  std::string shown;
  for (long f : frames) shown += std::to_string(f) + " ";
  SCOPED_TRACE("frames received: " + shown);
  size_t exact = 0;
  for (size_t i = 0; i < pictures.size(); ++i) {
    SCOPED_TRACE(i);
    exact += frames[i] >= 0;
    if (i > 0) {
      EXPECT_GT(pictures[i].timeUs, pictures[i - 1].timeUs);
    }
    EXPECT_EQ(pictures[i].width, 1920u);
    EXPECT_EQ(pictures[i].height, 1080u);
    EXPECT_EQ(pictures[i].rateNum, 25u);
    EXPECT_EQ(pictures[i].rateDen, 1u);
    EXPECT_EQ(pictures[i].flags, 1u);
    EXPECT_GE(pictures[i].arrivedUs - pictures[i].timeUs, 40000);
  }
  EXPECT_GE(exact + 5, pictures.size());

  // What the log learned.
  EXPECT_EQ(Log("pelko resolve: tap context up, build ").size(), 1u);
  EXPECT_EQ(Log("pelko resolve: asked for sequential render, host offers 2").size(), 1u);
  const auto timing = Log("pelko resolve: CPU pass-through and tap ");
  ASSERT_EQ(timing.size(), 2u);
  for (const auto& line : timing)
    EXPECT_TRUE(std::regex_match(
        line, std::regex("pelko resolve: CPU pass-through and tap 1920x1080 took \\d+ us per "
                         "picture")))
        << line;
  // Content lines count the pictures Deliver passed on, some of which a
  // slow moment may still drop as busy.
  const auto content = Log("tap content: ");
  EXPECT_GE(content.size(), pictures.size() / 25);
  EXPECT_LE(content.size(), 2u);
  for (const auto& line : content) EXPECT_EQ(line, "tap content: renders=25 unique=25");
  // Pacing: lead lines, or gap lines where a render took more than four
  // frames (a slow machine).
  const auto pacing = Log("render ");
  EXPECT_GE(pacing.size(), 1u);
  const std::regex lead("render lead -?\\d+ms over \\d+ frames at 25\\.000 fps");
  const std::regex gap("render gap \\d+ms, \\+1 frames on");
  for (const auto& line : pacing)
    EXPECT_TRUE(std::regex_match(line, lead) || std::regex_match(line, gap)) << line;
}

TEST_F(ResolveHostRun, HalfScalePassesThroughSendsNothingAndSaysSoEvery25Renders) {
  Outcome r = Host({"--size", "320x180", "--scale", "0.5", "--frames", "30", "--no-pace", "--host-sequential",
                    "0", "--linger", "0.2"});
  SCOPED_TRACE(r.Text());
  EXPECT_EQ(r.code, 0);
  EXPECT_TRUE(r.Has("resolve-host: renders=30 failed=0 mismatches=0"));
  EXPECT_EQ(r.Count("render inst=0 time=29 scale=0.50 size=160x90 status=0(OK) output=match"), 1u);
  EXPECT_EQ(receiver_->Count(MessageKind::Video), 0u);
  EXPECT_EQ(Log("tap skipped: "), std::vector<std::string>{"tap skipped: n=25 scale=0.50 size=160x90"});
  // The host's answer is logged even when it is "never".
  EXPECT_EQ(Log("pelko resolve: asked for sequential render, host offers 0").size(), 1u);
}

TEST_F(ResolveHostRun, AFrameRenderedTwiceSendsOnlyTheNewerPicture) {
  // At 5 fps, so that deliveries stay well apart even on a slow machine.
  Outcome r =
      Host({"--size", "64x36", "--rate", "5", "--frames", "16", "--repeat", "10:2", "--linger", "0.5"});
  SCOPED_TRACE(r.Text());
  EXPECT_EQ(r.code, 0);
  EXPECT_EQ(r.Count("render inst=0 time=10 "), 2u);
  EXPECT_EQ(SumOf("deeper node"), 1);
  const auto frames = FramesOf(receiver_->Pictures(), 64, 36, 15);
  EXPECT_EQ(std::count(frames.begin(), frames.end(), 10), 1);
  EXPECT_EQ(std::count(frames.begin(), frames.end(), -1), 0);
}

TEST_F(ResolveHostRun, ThirtyThreeTimesClaimedBeforeAnyDeliveryDropTheFirst) {
  // At 1 fps every picture is held a second; all 33 renders come first. The
  // pool holds six pictures, so frames 6 on get no buffer.
  Outcome r = Host({"--size", "64x36", "--rate", "1", "--frames", "33", "--no-pace", "--linger", "2"});
  SCOPED_TRACE(r.Text());
  EXPECT_EQ(r.code, 0);
  EXPECT_TRUE(receiver_->WaitForCount(MessageKind::Deactivate, 1));
  const auto frames = FramesOf(receiver_->Pictures(), 64, 36, 32);
  ASSERT_FALSE(frames.empty());
  for (long f : frames) {
    EXPECT_GE(f, 1);
    EXPECT_LE(f, 5);
  }
}

TEST_F(ResolveHostRun, InstancesShareOneSessionThatEndsAfterTheLastInstancesPictures) {
  // Two instances until 1.0 s, none until 1.6 s, then a new one to the end
  // (2.4 s at 5 fps).
  Outcome r = Host({"--size", "64x36", "--rate", "5", "--frames", "12", "--instances", "2", "--at",
                    "1.0:remove@0", "--at", "1.0:remove@1", "--at", "1.6:add", "--linger", "1"});
  SCOPED_TRACE(r.Text());
  EXPECT_EQ(r.code, 0);
  EXPECT_TRUE(r.Has("instance 2: created status=0(OK)"));

  const auto kinds = Kinds();
  const auto pictures = receiver_->Pictures();
  const auto frames = FramesOf(pictures, 64, 36, 11);
  // Connect, pictures, Deactivate, then the same again for the new instance.
  std::vector<std::vector<long>> sessions;
  size_t picture = 0;
  int connects = 0, deactivates = 0;
  for (MessageKind k : kinds) {
    if (k == MessageKind::Connect) {
      ++connects;
      EXPECT_EQ(connects, deactivates + 1) << "connect inside a session";
      sessions.emplace_back();
    } else if (k == MessageKind::Deactivate) {
      ++deactivates;
      EXPECT_EQ(connects, deactivates);
    } else if (k == MessageKind::Video) {
      ASSERT_FALSE(sessions.empty());
      EXPECT_EQ(connects, deactivates + 1) << "picture outside a session";
      sessions.back().push_back(frames[picture++]);
    }
  }
  ASSERT_EQ(connects, 2);
  EXPECT_EQ(deactivates, 2);
  // Both instances render every time; one picture per frame reaches the
  // receiver. The last frame before the removal may or may not make it. The
  // hold gives the other instance's render of a frame one frame time: one
  // that ends later (a loaded machine) is sent as well, right after.
  std::vector<long> first;
  for (size_t i = 0; i < sessions[0].size(); ++i) {
    const long f = sessions[0][i];
    if (i > 0 && sessions[0][i - 1] == f) {
      EXPECT_FALSE(i > 1 && sessions[0][i - 2] == f) << "frame " << f << " sent three times";
      continue;
    }
    first.push_back(f);
  }
  ASSERT_GE(first.size(), 4u);
  for (size_t i = 0; i < first.size(); ++i) EXPECT_EQ(first[i], long(i));
  // The new instance's session ends only after its last held picture. A host
  // that fell behind renders the frames it missed at once, and then pictures
  // that come while the one before is still being sent are dropped (busy):
  // frames 9 and 10 may be missing then, never out of order.
  ASSERT_FALSE(sessions[1].empty());
  EXPECT_EQ(sessions[1].front(), 8);
  EXPECT_EQ(sessions[1].back(), 11);
  EXPECT_TRUE(std::is_sorted(sessions[1].begin(), sessions[1].end()) &&
              std::adjacent_find(sessions[1].begin(), sessions[1].end()) == sessions[1].end())
      << ::testing::PrintToString(sessions[1]);
  if (sessions[1].size() < 4)
    std::printf("second session: %zu of 4 pictures (host behind)\n", sessions[1].size());
}

TEST_F(ResolveHostRun, TransmitAudioSetsTheControlWordWithoutARender) {
  // After the last frame: the switch on in instance 0, then a new instance
  // with it off.
  Outcome r =
      Host({"--size", "64x36", "--frames", "5", "--at", "9:audio=on@0", "--at", "9:add", "--linger", "0.3"});
  SCOPED_TRACE(r.Text());
  EXPECT_EQ(r.code, 0);
  const auto& lines = r.lines;
  const auto changed =
      std::find(lines.begin(), lines.end(), "changed inst=0 param=transmitAudio value=1 status=0(OK)");
  ASSERT_NE(changed, lines.end());
  EXPECT_EQ(
      std::count_if(changed, lines.end(), [](const std::string& l) { return l.rfind("render ", 0) == 0; }),
      0);
  EXPECT_TRUE(r.Has("instance 1: created status=0(OK)"));
  EXPECT_EQ(ControlChanges(), (std::vector<uint32_t>{0, 1, 0}));
}

TEST_F(ResolveHostRun, RatesGiveTheirFractionAndHold) {
  struct Case {
    const char* rate;
    uint32_t num, den;
    int64_t holdUs;
    bool pace;
  } cases[] = {
      {"23.976", 24000, 1001, 41708, true},
      {"25", 25, 1, 40000, true},
      {"0.3", 0, 1, 40000, false},  // no usable rate: one 25 fps frame of hold
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.rate);
    receiver_ = std::make_unique<resolve_e2e::PixelReceiver>();
    ASSERT_TRUE(receiver_->Start());
    std::vector<std::string> args = {"--size", "64x36", "--rate", c.rate, "--frames", "6", "--linger", "0.3"};
    if (!c.pace) args.push_back("--no-pace");
    Outcome r = Host(args);
    EXPECT_EQ(r.code, 0) << r.Text();
    const auto pictures = receiver_->Pictures();
    ASSERT_FALSE(pictures.empty());
    for (const Picture& p : pictures) {
      EXPECT_EQ(p.rateNum, c.num);
      EXPECT_EQ(p.rateDen, c.den);
      EXPECT_GE(p.arrivedUs - p.timeUs, c.holdUs);
    }
  }
}

TEST_F(ResolveHostRun, HelpButtonsOpenTheWebSiteAndTheMailClient) {
  const std::string opened = runtime_->path() + "/opened.txt";
  const std::string opener = runtime_->path() + "/opener";
  std::ofstream(opener) << "#!/bin/sh\nprintf '%s\\n' \"$1\" >> '" << opened << "'\n";
  ::chmod(opener.c_str(), 0700);
  Outcome r = Host({"--size", "64x36", "--frames", "10", "--at", "0.1:press=pelkoWebsite", "--at",
                    "0.2:press=pelkoSupport", "--linger", "0.3"},
                   {"PELKO_URL_OPENER=" + opener});
  SCOPED_TRACE(r.Text());
  EXPECT_EQ(r.code, 0);
  EXPECT_TRUE(r.Has("resolve-host: renders=10 failed=0 mismatches=0"));
  EXPECT_TRUE(r.Has("changed inst=0 param=pelkoWebsite pressed status=0(OK)"));
  // The opener runs on its own; wait for both lines.
  std::vector<std::string> urls;
  for (auto end = std::chrono::steady_clock::now() + 20s; std::chrono::steady_clock::now() < end;) {
    urls.clear();
    std::ifstream in(opened);
    for (std::string line; std::getline(in, line);) urls.push_back(line);
    if (urls.size() >= 2) break;
    std::this_thread::sleep_for(20ms);
  }
  EXPECT_EQ(urls,
            (std::vector<std::string>{PELKO_WEBSITE_URL, std::string("mailto:") + PELKO_SUPPORT_EMAIL}));
  // The render went on as before.
  EXPECT_GE(receiver_->Count(MessageKind::Video), 8u);
}

}  // namespace
