// pelkoTransmit into the headless Studio: premiere-host plays its sequence
// through the signed bundle from the user's MediaCore folder while
// pelko-studio, with pelko-transmit, shows the pictures. Each picture shown
// must be one of the sequence's frames, upright: 'bgra' byte for byte,
// 'BGra' within one 10-bit step. The host checks that it got back every
// picture it handed over exactly once. Premiere Pro's sound plays on the
// Premiere source exactly as the host pushed it.
#include <gtest/gtest.h>

#include <algorithm>
#include <chrono>
#include <cmath>
#include <cstdio>
#include <filesystem>
#include <fstream>
#include <memory>
#include <string>
#include <vector>

#include "hosts/premiere/host.h"
#include "hosts/studio/png_io.h"
#include "hosts/studio/testkit/display_suite.h"
#include "hosts/studio/testkit/studio_run.h"
#include "hosts/studio/wav_io.h"
#include "tests/resolve_e2e/proc.h"
#include "tests/studio_transmit/signal.h"

namespace {

namespace fs = std::filesystem;
namespace testkit = pelko::studio::testkit;
using namespace std::chrono_literals;
using resolve_e2e::Proc;

float LinearToSrgb(float l) {
  return l <= 0.0031308f ? l * 12.92f : 1.055f * std::pow(l, 1.0f / 2.4f) - 0.055f;
}

// How far the image is from frame f of the sequence, in 10-bit steps for a
// 16-bit image and in 8-bit values otherwise; stops early past `limit`.
float Distance(const pelko::studio::Image& image, int64_t f, float limit, int stride = 1) {
  const int w = int(image.width), h = int(image.height);
  float worst = 0;
  for (int y = 0; y < h; y += stride) {
    for (int x = 0; x < w; x += stride) {
      const premierehost::Levels l = premierehost::ExpectedLevels(x, y, w, h, f);
      const uint32_t e[3] = {l.r, l.g, l.b};
      for (int c = 0; c < 3; ++c) {
        const float d =
            image.bits == 16
                ? std::abs(LinearToSrgb(float(image.At(uint32_t(x), uint32_t(y), c)) / 65535.0f) * 1023.0f -
                           float(e[c]))
                : std::abs(float(image.At(uint32_t(x), uint32_t(y), c)) - float(e[c] >> 2));
        worst = std::max(worst, d);
      }
      if (image.bits == 8 && image.At(uint32_t(x), uint32_t(y), 3) != 255) worst = std::max(worst, 255.0f);
      if (worst > limit) return worst;
    }
  }
  return worst;
}

class PremiereIntoStudio : public testkit::DisplaySuite {
 protected:
  void SetUp() override {
    dir_ = testkit::MakeTempDir("premiere-studio");
    fs::permissions(dir_, fs::perms::owner_all, fs::perm_options::replace);
    home_ = dir_ + "/home";
    const std::string mediacore = home_ + "/Library/Application Support/Adobe/Common/Plug-ins/7.0/MediaCore";
    fs::create_directories(mediacore);
    fs::copy(PELKO_TRANSMIT_BUNDLE, mediacore + "/pelkoTransmit.bundle", fs::copy_options::recursive);
    fs::create_directories(home_ + "/.pelko-monitor");
    std::ofstream(home_ + "/.pelko-monitor/pelko-monitor.config") << R"({"logging": {"level": "debug"}})";
  }
  void TearDown() override { fs::remove_all(dir_); }

  std::unique_ptr<Proc> Studio() {
    auto studio = std::make_unique<Proc>(
        std::vector<std::string>{testkit::StudioExecutable(), "--plugins", testkit::BuildPluginDir(),
                                 "--log-level", "debug", "--canvas", "1920x1080", "--fps", "30", "-"},
        std::vector<std::string>{"XDG_RUNTIME_DIR=" + dir_, "DISPLAY=" + display().name()});
    EXPECT_TRUE(studio->WaitPrefix("ready", 120s)) << studio->Text();
    return studio;
  }
  static std::string Do(Proc& studio, const std::string& command, const std::string& answer,
                        std::chrono::seconds timeout = 120s) {
    studio.Send(command);
    auto line = studio.Wait(
        [&](const std::string& l) { return l.rfind(answer, 0) == 0 || l.rfind("error ", 0) == 0; }, timeout);
    return line ? *line : "(no answer to " + command + ")";
  }
  static bool Logged(Proc& studio, const std::string& text, int seconds = 60) {
    return Do(studio, "wait-log " + std::to_string(seconds * 1000) + " " + text, "found ",
              std::chrono::seconds(seconds + 30)) == "found " + text;
  }
  std::unique_ptr<Proc> Host(std::vector<std::string> args) {
    args.insert(args.begin(), PREMIERE_HOST);
    return std::make_unique<Proc>(args, std::vector<std::string>{"XDG_RUNTIME_DIR=" + dir_, "HOME=" + home_});
  }

  std::string dir_, home_;
};

TEST_F(PremiereIntoStudio, SequencesArriveUprightInBothModes) {
  struct Case {
    const char* app;
    const char* source;  // Studio's source of that application
    const char* word;
    int w, h;
    int distinct;
    int instances;
  } cases[] = {
      {"premiere", "pelko_premiere_source", "premiere", 1920, 1080, 4, 1},
      {"aftereffects", "pelko_aftereffects_source", "aftereffects", 1920, 1080, 4, 2},
      {"premiere", "pelko_premiere_source", "premiere", 1921, 1081, 4, 1},
      {"aftereffects", "pelko_aftereffects_source", "aftereffects", 1921, 1081, 4, 1},
      {"premiere", "pelko_premiere_source", "premiere", 3840, 2160, 2, 1},
      {"aftereffects", "pelko_aftereffects_source", "aftereffects", 3840, 2160, 2, 1},
  };
  auto studio = Studio();
  ASSERT_TRUE(Logged(*studio, "pelko-transmit: listening on io.pelko.monitor.frames"));
  EXPECT_EQ(Do(*studio, "create p pelko_premiere_source", "created"), "created p");
  EXPECT_EQ(Do(*studio, "create a pelko_aftereffects_source", "created"), "created a");
  EXPECT_EQ(Do(*studio, "air p on", "air"), "air p on");
  EXPECT_EQ(Do(*studio, "air a on", "air"), "air a on");

  int n = 0;
  for (const Case& c : cases) {
    const std::string size = std::to_string(c.w) + "x" + std::to_string(c.h);
    SCOPED_TRACE(std::string(c.app) + " " + size);
    const bool premiere = std::string(c.app) == "premiere";
    const std::string name = premiere ? "p" : "a";
    auto host =
        Host({"--app", c.app, "--size", size, "--rate", "25", "--frames", "200", "--distinct",
              std::to_string(c.distinct), "--instances", std::to_string(c.instances), "--linger", "0.5"});
    ASSERT_TRUE(Logged(*studio, "'" + std::string(c.word) + "' sends " + size + " at 25/1", 120))
        << host->Text();
    EXPECT_EQ(Do(*studio, "frames 5", "frames"), "frames 5");
    const std::string png = dir_ + "/shot" + std::to_string(n++) + ".png";
    const std::string options = premiere ? " format=rgba16f space=srgb16f" : "";
    EXPECT_EQ(Do(*studio, "snapshot " + name + " " + png + options, "snapshot ").rfind("snapshot ", 0), 0u);

    EXPECT_EQ(host->Finish(300s), 0) << host->Text();
    EXPECT_EQ(host->With("premiere-host: handed=").size(), 1u);
    EXPECT_EQ(host->With("twice=0 unknown=0 outstanding=0").size(), 1u) << host->Text();

    pelko::studio::Image image;
    std::string error;
    ASSERT_TRUE(pelko::studio::ReadPng(png, &image, &error)) << error;
    ASSERT_EQ(int(image.width), c.w);
    ASSERT_EQ(int(image.height), c.h);
    ASSERT_EQ(image.bits, premiere ? 16 : 8);
    // The frame shown: the one a sparse look finds, then every pixel of it.
    const float limit = premiere ? 1.0f : 0.0f;
    int64_t shown = -1;
    for (int64_t f = 0; f < c.distinct && shown < 0; ++f)
      if (Distance(image, f, limit, 37) <= limit) shown = f;
    ASSERT_GE(shown, 0) << "no frame of the sequence shown";
    const float off = Distance(image, shown, 1024.0f);
    EXPECT_LE(off, limit);
    std::printf("%s %s: frame %lld shown, largest difference %.3f %s\n", c.app, size.c_str(),
                static_cast<long long>(shown), off, premiere ? "10-bit steps" : "8-bit values");
  }
  studio->Send("quit");
  EXPECT_EQ(studio->Finish(120s), 0) << studio->Text();
}

// The host pushes its tone (440 Hz left, 660 Hz right, level 0.25; mono:
// the left alone) block by block through the plug-in's AudioRing. What the
// Premiere source outputs must be that tone sample for sample, without a gap
// or repeat: every recorded frame is the one after the frame before it. The
// host's tone repeats exactly every second, so the match is taken modulo
// 48000 frames.
TEST_F(PremiereIntoStudio, PremiereSoundPlaysOnThePremiereSource) {
  constexpr int64_t kPeriod = 48000;
  auto studio = Studio();
  ASSERT_TRUE(Logged(*studio, "pelko-transmit: listening on io.pelko.monitor.frames"));
  EXPECT_EQ(Do(*studio, "create p pelko_premiere_source", "created"), "created p");
  EXPECT_EQ(Do(*studio, "air p on", "air"), "air p on");
  int run = 0;
  for (const char* audio : {"stereo", "mono"}) {
    SCOPED_TRACE(audio);
    const bool mono = std::string(audio) == "mono";
    auto host =
        Host({"--size", "320x180", "--rate", "25", "--frames", "150", "--audio", audio, "--linger", "0.5"});
    ASSERT_TRUE(Logged(*studio, "'premiere' sends 320x180 at 25/1", 120)) << host->Text();
    const std::string wav = dir_ + "/premiere" + std::to_string(run++) + ".wav";
    const std::string recorded = Do(*studio, "record p " + wav + " 3000 wait=10000", "recorded");
    EXPECT_EQ(recorded.rfind("recorded p ", 0), 0u) << recorded;
    EXPECT_EQ(host->Finish(300s), 0) << host->Text();
    EXPECT_EQ(host->With("start push audio: result=0 samplesPerFrame=1920").size(), 1u) << host->Text();

    pelko::studio::Sound rec;
    std::string error;
    ASSERT_TRUE(pelko::studio::ReadWav(wav, &rec, &error)) << error;
    ASSERT_EQ(rec.rate, 48000u);
    ASSERT_EQ(rec.channels, 2u);
    ASSERT_GE(rec.frames(), 144000u);
    const auto expected = [&](int c, int64_t n) {
      return c == 1 && mono ? 0.0f : premierehost::ToneSample(c, n);
    };
    // Samples of the recording that are not the tone from host sample `at` on.
    const auto wrongFrom = [&](int64_t at, size_t* first) {
      size_t wrong = 0;
      for (size_t f = 0; f < rec.frames(); ++f)
        for (int c = 0; c < 2; ++c)
          if (rec.samples[f * 2 + size_t(c)] != expected(c, at + int64_t(f)) && wrong++ == 0) *first = f;
      return wrong;
    };
    // Where in the tone the recording starts: of the places whose first
    // frames match, the one the whole recording matches best.
    int64_t at = -1;
    size_t wrong = rec.samples.size(), firstWrong = 0;
    for (int64_t n = 0; n < kPeriod && wrong > 0; ++n) {
      if (expected(0, n) != rec.samples[0] || expected(1, n) != rec.samples[1] ||
          expected(0, n + 1) != rec.samples[2] || expected(0, n + 2) != rec.samples[4])
        continue;
      size_t first = 0;
      const size_t w = wrongFrom(n, &first);
      if (w < wrong) at = n, wrong = w, firstWrong = first;
    }
    if (at < 0) {
      // What the start is instead: its first frames, and the first frame
      // from which the tone does run.
      std::string head;
      for (size_t k = 0; k < 8 && k < rec.frames(); ++k)
        head += " " + std::to_string(rec.samples[2 * k]) + "/" + std::to_string(rec.samples[2 * k + 1]);
      int64_t from = -1, pos = -1;
      for (size_t k = 0; k + 3 < rec.frames() && from < 0 && k < 48000; ++k)
        for (int64_t n = 0; n < kPeriod; ++n)
          if (expected(0, n) == rec.samples[2 * k] && expected(1, n) == rec.samples[2 * k + 1] &&
              expected(0, n + 1) == rec.samples[2 * k + 2] && expected(0, n + 2) == rec.samples[2 * k + 4]) {
            from = int64_t(k), pos = n;
            break;
          }
      ADD_FAILURE() << "first frames:" << head << "; the tone runs from recorded frame " << from
                    << " (tone frame " << pos << ")";
    }
    ASSERT_GE(at, 0) << "the recording does not start with the host's tone";
    if (wrong) {
      // Where the tone goes on after the first wrong frame: sound lost or
      // repeated, and how much; and what the sender counted.
      int64_t jump = 0;
      for (int64_t n = 0; n < kPeriod && firstWrong + 3 < rec.frames(); ++n)
        if (expected(0, n) == rec.samples[2 * firstWrong] &&
            expected(1, n) == rec.samples[2 * firstWrong + 1] &&
            expected(0, n + 1) == rec.samples[2 * firstWrong + 2] &&
            expected(0, n + 2) == rec.samples[2 * firstWrong + 4]) {
          jump = (n - (at + int64_t(firstWrong))) % kPeriod;
          break;
        }
      std::string audioLines;
      std::ifstream log(home_ + "/.pelko-monitor/logs/transmit.log");
      for (std::string l; std::getline(log, l);)
        if (l.find("audio: writes") != std::string::npos) audioLines += "\n  " + l;
      ADD_FAILURE() << "first wrong frame " << firstWrong << " of " << rec.frames() << ", the tone goes on "
                    << jump << " frames on; ring mapped " << studio->With("premiere audio ring mapped").size()
                    << " times so far; sender:" << audioLines;
    }
    EXPECT_EQ(wrong, 0u);
    float peak[2] = {0, 0};
    for (size_t f = 0; f < rec.frames(); ++f)
      for (size_t c = 0; c < 2; ++c) peak[c] = std::max(peak[c], std::abs(rec.samples[f * 2 + c]));
    const double hz = transmit_test::ToneHz(rec.samples, 2, 48000);
    EXPECT_NEAR(hz, 440.0, 0.5);
    EXPECT_NEAR(peak[0], 0.25f, 0.001f);
    EXPECT_NEAR(peak[1], mono ? 0.0f : 0.25f, 0.001f);
    std::printf(
        "%s: %zu frames recorded from tone frame %lld, %zu wrong samples, left %.3f Hz, peaks %.4f/%.4f\n",
        audio, rec.frames(), static_cast<long long>(at), wrong, hz, peak[0], peak[1]);
  }
  studio->Send("quit");
  EXPECT_EQ(studio->Finish(120s), 0) << studio->Text();
}

}  // namespace
