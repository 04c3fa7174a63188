// premiere-host as a process loading the signed bundle from the user's
// MediaCore folder, without Studio: the sound it pushes lands in the
// AudioRing, pictures are disposed exactly once whatever the plug-in does
// with them, a host without the PPix suite is refused, and the setup dialog
// opens the log.
#include "hosts/premiere/host.h"

#include <gtest/gtest.h>
#include <sys/mman.h>
#include <unistd.h>

#include <cstring>
#include <filesystem>
#include <fstream>
#include <memory>
#include <regex>
#include <sstream>
#include <string>
#include <vector>

#include "platform/shm/shm.h"
#include "tests/resolve_e2e/proc.h"
#include "transport/audio_ring.h"
#include "transport/protocol.h"

namespace {

namespace fs = std::filesystem;
using namespace std::chrono_literals;
using resolve_e2e::Proc;

// Each test gets a fresh temporary folder holding a fake home, with a copy of the bundle in that
// home's MediaCore folder; Host points HOME there and XDG_RUNTIME_DIR at the temporary folder, so
// every process a test starts uses only that test's folder.
class PremiereHost : public ::testing::Test {
 protected:
  void SetUp() override {
    // mkdtemp rewrites the six X's in place, so the pattern has to be a writable array and not a
    // string literal.
    char pattern[] = "/tmp/premiere-host-e2e-XXXXXX";
    dir_ = mkdtemp(pattern);
    home_ = dir_ + "/home";
    const std::string mediacore = home_ + "/Library/Application Support/Adobe/Common/Plug-ins/7.0/MediaCore";
    fs::create_directories(mediacore);
    // The bundle is copied recursively because it is a folder tree, and it is placed under the
    // fake home where the host is run to look for it.
    fs::copy(PELKO_TRANSMIT_BUNDLE, mediacore + "/pelkoTransmit.bundle", fs::copy_options::recursive);
  }
  // Removing the temporary folder also removes the fake home, its config and the log written
  // during the test.
  void TearDown() override { fs::remove_all(dir_); }

  // Tests that read Log() call this first, since the debug level is what makes the plug-in's
  // detail lines appear.
  void LogOn() {
    fs::create_directories(home_ + "/.pelko-monitor");
    std::ofstream(home_ + "/.pelko-monitor/pelko-monitor.config") << R"({"logging": {"level": "debug"}})";
  }
  // A log file that was never written gives an empty string, so the find calls below then report
  // npos.
  std::string Log() {
    std::ifstream in(home_ + "/.pelko-monitor/logs/transmit.log");
    std::stringstream ss;
    ss << in.rdbuf();
    return ss.str();
  }
  // The executable goes in front of the arguments, and the runtime folder and home are added after
  // any extra variables the caller passes, such as PELKO_URL_OPENER.
  std::unique_ptr<Proc> Host(std::vector<std::string> args, std::vector<std::string> env = {}) {
    args.insert(args.begin(), PREMIERE_HOST);
    env.push_back("XDG_RUNTIME_DIR=" + dir_);
    env.push_back("HOME=" + home_);
    return std::make_unique<Proc>(args, env);
  }

  std::string dir_, home_;
};

// While the host lingers after playing, the ring holds every frame it pushed,
// interleaved: the tone on both sides, or silence on the right from a mono
// sequence.
TEST_F(PremiereHost, SoundLandsInTheAudioRing) {
  // The whole check runs twice, once with stereo sound and once with mono.
  for (const char* audio : {"stereo", "mono"}) {
    SCOPED_TRACE(audio);
    // A ring another run left full with no reader would refuse the host's blocks.
    platform::ShmUnlink(pelko::kAudioRingName);
    auto host = Host({"--size", "64x36", "--rate", "25", "--frames", "40", "--gap-ms", "0", "--audio", audio,
                      "--linger", "2"});
    // 1920 samples per frame follows from 48000 Hz at 25 pictures per second.
    ASSERT_TRUE(host->WaitPrefix("start push audio: result=0 samplesPerFrame=1920"));
    auto played = host->WaitPrefix("played: ");
    ASSERT_TRUE(played) << host->Text();
    std::smatch m;
    ASSERT_TRUE(std::regex_search(*played, m, std::regex("audio-frames=(\\d+)")));
    const uint64_t frames = std::stoull(m[1]);
    // 40 frames of 1920 samples give 76800 audio frames.
    ASSERT_EQ(frames, 40u * 1920u);

    const int fd = platform::ShmOpenExisting(pelko::kAudioRingName);
    ASSERT_GE(fd, 0);
    void* ring = mmap(nullptr, pelko::kAudioRingSize, PROT_READ, MAP_SHARED, fd, 0);
    // The mapping stays valid after the descriptor is closed.
    close(fd);
    ASSERT_NE(ring, MAP_FAILED);
    const auto* header = pelko::RingHeader(ring);
    EXPECT_EQ(header->sampleRate, 48000u);
    EXPECT_EQ(header->channelCount, 2u);
    // The index is read atomically because the host is still alive while it lingers.
    const uint64_t write = __atomic_load_n(&header->writeIndex, __ATOMIC_ACQUIRE);
    // One interleaved stereo frame is two floats, 8 bytes, and writeIndex counts bytes: the last
    // 76800 frames take the 614400 bytes just before the index.
    ASSERT_GE(write, frames * 8);
    const uint64_t from = write - frames * 8;
    long bad = 0;
    for (uint64_t n = 0; n < frames; ++n) {
      float pair[2];
      // Masking with kAudioRingMask turns the growing byte index into an offset inside the data
      // area.
      std::memcpy(pair, pelko::RingData(ring) + ((from + n * 8) & pelko::kAudioRingMask), 8);
      const float right = std::string(audio) == "mono" ? 0.0f : premierehost::ToneSample(1, int64_t(n));
      // Each frame adds one at most, and the comparison is exact because the ring must carry the
      // host's own sample values.
      bad += pair[0] != premierehost::ToneSample(0, int64_t(n)) || pair[1] != right;
    }
    EXPECT_EQ(bad, 0);
    munmap(ring, pelko::kAudioRingSize);
    EXPECT_EQ(host->Finish(60s), 0) << host->Text();
  }
}

// Whatever the plug-in does with a picture, the host gets each one back once.
TEST_F(PremiereHost, EveryPictureIsDisposedExactlyOnce) {
  LogOn();
  struct Case {
    const char* name;
    std::vector<std::string> args;
    long handed;
  } cases[] = {
      {"scrubbing with three labelled frames",
       {"--times", "0,1,2,10,10,9,-1,3,-4,5", "--labelled", "3", "--gap-ms", "10"},
       30},
      {"audio only", {"--activate", "audio", "--frames", "6"}, 6},
      {"unknown format", {"--format", "yuv2", "--frames", "6"}, 6},
      {"negative row bytes", {"--row-bytes", "-256", "--frames", "6"}, 6},
      {"two After Effects instances, the first deactivated",
       {"--app", "aftereffects", "--instances", "2", "--frames", "10", "--deactivate-at", "4@0"},
       20},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    std::vector<std::string> args = {"--size", "96x54", "--rate", "25"};
    args.insert(args.end(), c.args.begin(), c.args.end());
    auto host = Host(args);
    // Exit 0 is required before the summary line is checked.
    EXPECT_EQ(host->Finish(120s), 0) << host->Text();
    // The summary must appear once, with disposed equal to handed and no picture returned twice,
    // unknown or still out; in the last case, for example, two instances of 10 frames give 20.
    EXPECT_EQ(host->With("premiere-host: handed=" + std::to_string(c.handed) +
                         " disposed=" + std::to_string(c.handed) + " twice=0 unknown=0 outstanding=0")
                  .size(),
              1u)
        << host->Text();
  }
  // The unknown-format case has to leave this line in the debug log, which LogOn switched on.
  EXPECT_NE(Log().find("PushVideo: the host sent pixel format 0x79757632, neither BGRA 8u nor 32f"),
            std::string::npos);
}

TEST_F(PremiereHost, WithoutThePPixSuiteTheInstanceIsRefused) {
  LogOn();
  auto host = Host({"--without", "ppix", "--size", "64x36", "--frames", "3"});
  EXPECT_EQ(host->Finish(60s), 0) << host->Text();
  // Creating instance 0 must fail with this result, and the summary must show that no picture
  // changed hands.
  EXPECT_EQ(host->With("create 0: result=-4").size(), 1u) << host->Text();
  EXPECT_EQ(host->With("premiere-host: handed=0 disposed=0").size(), 1u);
  // The error line carries the host's process id, so a line from another process cannot satisfy
  // it.
  EXPECT_NE(Log().find("[ERROR] pelkoTransmit premiere[" + std::to_string(host->pid()) +
                       "]: CreateInstance — PPix suite unavailable, cannot honour ownership transfer"),
            std::string::npos)
      << Log();
}

// "Open Log…" opens the log file even with logging off; "OK" opens nothing.
TEST_F(PremiereHost, SetupDialogOpensTheLog) {
  // The \\n in this text is a backslash followed by n, so the whole alert is matched as one output
  // line.
  const std::string text =
      "alert: Pelko Transmit | Configure the stream in Pelko Studio and select Adobe Premiere Pro "
      "there.\\n\\nIts "
      "Stats window shows frame rate, bitrate and dropped frames in real time. | OK,Open Log…";
  // The answer is the index of the pressed button in "OK,Open Log…": 0 is OK and 1 is Open Log.
  for (int answer : {0, 1}) {
    auto host = Host({"--setup", "--alert-answer", std::to_string(answer), "--frames", "1", "--size", "64x36",
                      "--linger", "0.5"},
                     {"PELKO_URL_OPENER=echo"});
    EXPECT_EQ(host->Finish(60s), 0) << host->Text();
    EXPECT_EQ(host->With(text + " -> " + std::to_string(answer)).size(), 1u) << host->Text();
    // The file URL of the log must appear once after Open Log and never after OK.
    EXPECT_EQ(host->With("file://" + home_ + "/.pelko-monitor/logs/transmit.log").size(),
              answer == 1 ? 1u : 0u)
        << host->Text();
  }
}

}  // namespace
