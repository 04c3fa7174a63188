// pelkoResolve into the headless Studio: resolve-host plays its clip through
// the signed bundle while pelko-studio, with pelko-transmit, shows the
// pictures, logs the plug-in's sessions and control word, and counts what
// arrived and was shown.
#include <gtest/gtest.h>

#include <algorithm>
#include <chrono>
#include <cmath>
#include <csignal>
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <memory>
#include <regex>
#include <string>
#include <thread>
#include <vector>

#include "hosts/resolve/bars.h"
#include "hosts/studio/png_io.h"
#include "hosts/studio/testkit/display_suite.h"
#include "hosts/studio/testkit/sound_server.h"
#include "hosts/studio/testkit/studio_run.h"
#include "hosts/studio/wav_io.h"
#include "tests/resolve_e2e/pixel_receiver.h"
#include "tests/resolve_e2e/proc.h"
#include "tests/studio_transmit/signal.h"

namespace {

namespace fs = std::filesystem;
namespace testkit = pelko::studio::testkit;
using namespace std::chrono_literals;
using resolve_e2e::Proc;

class ResolveIntoStudio : public testkit::DisplaySuite {
 protected:
  void SetUp() override {
    dir_ = testkit::MakeTempDir("resolve-studio");
    fs::permissions(dir_, fs::perms::owner_all, fs::perm_options::replace);
    root_ = dir_ + "/root";
    home_ = dir_ + "/home";
    fs::create_directories(root_ + "/usr/OFX/Plugins");
    fs::copy(PELKO_RESOLVE_BUNDLE, root_ + "/usr/OFX/Plugins/pelkoResolve.ofx.bundle",
             fs::copy_options::recursive);
    fs::create_directories(home_ + "/.pelko-monitor");
    std::ofstream(home_ + "/.pelko-monitor/pelko-monitor.config") << R"({"logging": {"level": "debug"}})";
  }
  void TearDown() override { fs::remove_all(dir_); }

  // pelko-studio reading its script from standard input.
  std::unique_ptr<Proc> Studio(const std::string& canvas) {
    auto studio = std::make_unique<Proc>(
        std::vector<std::string>{testkit::StudioExecutable(), "--plugins", testkit::BuildPluginDir(),
                                 "--log-level", "debug", "--canvas", canvas, "--fps", "30", "-"},
        Env({"XDG_RUNTIME_DIR=" + dir_, "DISPLAY=" + display().name()}));
    EXPECT_TRUE(studio->WaitPrefix("ready", 120s)) << studio->Text();
    return studio;
  }
  // Runs a command and waits for its answer (or an error line).
  static std::string Do(Proc& studio, const std::string& command, const std::string& answer,
                        std::chrono::seconds timeout = 120s) {
    studio.Send(command);
    auto line = studio.Wait(
        [&](const std::string& l) { return l.rfind(answer, 0) == 0 || l.rfind("error ", 0) == 0; }, timeout);
    return line ? *line : "(no answer to " + command + ")";
  }
  // Waits for a module log line containing `text`, after the last one found.
  static bool Logged(Proc& studio, const std::string& text, int seconds = 60) {
    return Do(studio, "wait-log " + std::to_string(seconds * 1000) + " " + text, "found ",
              std::chrono::seconds(seconds + 30)) == "found " + text;
  }
  std::unique_ptr<Proc> Host(std::vector<std::string> args) {
    args.insert(args.begin(), RESOLVE_HOST);
    return std::make_unique<Proc>(args,
                                  Env({"XDG_RUNTIME_DIR=" + dir_, "PELKO_ROOT=" + root_, "HOME=" + home_}));
  }
  // pelko-transmit's lines (after the "log: <level>: " prefix) that contain text.
  static std::vector<std::string> ModuleLines(Proc& studio, const std::string& text) {
    std::vector<std::string> out;
    for (const auto& l : studio.Lines()) {
      const size_t at = l.find("pelko-transmit: ");
      if (l.rfind("log: ", 0) == 0 && at != std::string::npos && l.find(text, at) != std::string::npos)
        out.push_back(l.substr(at));
    }
    return out;
  }

  // Pictures the host's sender failed to hand over (its "1s video:" lines).
  // Each drops the sender's port, and the next picture connects again.
  static long FailedSends(Proc& host) {
    long failed = 0;
    const std::regex re("1s video: .*, failed (\\d+),");
    for (const auto& line : host.Lines()) {
      std::smatch m;
      if (std::regex_search(line, m, re)) failed += std::stol(m[1]);
    }
    return failed;
  }

  // The first frame of the clip (0..frames-1) that a 16-bit sRGB snapshot
  // shows upright within one 10-bit step of every channel; -1 for none.
  static long ShownFrame(const std::string& png, int w, int h, long frames) {
    auto linearToSrgb = [](float l) {
      return l <= 0.0031308f ? l * 12.92f : 1.055f * std::pow(l, 1.0f / 2.4f) - 0.055f;
    };
    pelko::studio::Image image;
    std::string error;
    if (!pelko::studio::ReadPng(png, &image, &error) || image.bits != 16 || image.width != uint32_t(w) ||
        image.height != uint32_t(h)) {
      ADD_FAILURE() << png << ": " << error << " " << image.width << "x" << image.height << "/" << image.bits;
      return -1;
    }
    for (long f = 0; f < frames; ++f) {
      resolvehost::Frame bars;
      resolvehost::DrawBars(bars, w, h, f);
      bool within = true;
      for (int y = 0; y < h && within; ++y) {
        const float* in = bars.Row(h - 1 - y);  // the clip's last row is the picture's top
        const uint16_t* out = image.rgba16.data() + size_t(y) * size_t(w) * 4;
        for (int x = 0; x < w && within; ++x) {
          for (int c = 0; c < 3; ++c) {
            const float expected = std::rint(std::clamp(in[x * 4 + c], 0.0f, 1.0f) * 1023.0f);
            within &= std::abs(linearToSrgb(out[x * 4 + c] / 65535.0f) * 1023.0f - expected) <= 1.0f;
          }
        }
      }
      if (within) return f;
    }
    return -1;
  }

  // `env` and what every process of the test gets (env_).
  std::vector<std::string> Env(std::vector<std::string> env) const {
    env.insert(env.end(), env_.begin(), env_.end());
    return env;
  }

  std::string dir_, root_, home_;
  std::vector<std::string> env_;
};

TEST_F(ResolveIntoStudio, A1080pClipArrivesUprightAndIsShown) {
  auto studio = Studio("1920x1080");
  ASSERT_TRUE(Logged(*studio, "pelko-transmit: listening on io.pelko.monitor.frames"));
  EXPECT_EQ(Do(*studio, "create r pelko_resolve_source", "created"), "created r");
  EXPECT_EQ(Do(*studio, "air r on", "air"), "air r on");

  const int frames = 150;
  auto host =
      Host({"--size", "1920x1080", "--rate", "25", "--frames", std::to_string(frames), "--linger", "1"});
  ASSERT_TRUE(Logged(*studio, "'resolve' sends 1920x1080 at 25/1", 120));
  EXPECT_EQ(Do(*studio, "frames 5", "frames"), "frames 5");
  const std::string png = dir_ + "/resolve.png";
  EXPECT_EQ(Do(*studio, "snapshot r " + png, "snapshot ").rfind("snapshot r " + png + " 1920x1080", 0), 0u);

  EXPECT_EQ(host->Finish(600s), 0) << host->Text();
  EXPECT_TRUE(Logged(*studio, "plug-in 'resolve' disconnected", 60));
  EXPECT_EQ(host->With("output=match").size(), size_t(frames));
  EXPECT_EQ(host->With("resolve-host: renders=150 failed=0 mismatches=0").size(), 1u);
  studio->Send("quit");
  EXPECT_EQ(studio->Finish(120s), 0) << studio->Text();

  // The snapshot is one of the clip's frames, upright, within one step.
  pelko::studio::Image image;
  std::string error;
  ASSERT_TRUE(pelko::studio::ReadPng(png, &image, &error)) << error;
  ASSERT_EQ(image.width, 1920u);
  ASSERT_EQ(image.height, 1080u);
  long shown = -1;
  int worst = 256;
  for (long f = 0; f < frames && shown < 0; ++f) {
    const std::vector<uint8_t> bgra = resolve_e2e::ExpectedBgra(1920, 1080, f);
    int diff = 0;
    for (size_t i = 0; i < bgra.size() / 4 && diff <= 1; ++i) {
      for (int c = 0; c < 3; ++c)
        diff = std::max(diff, std::abs(int(image.rgba8[i * 4 + size_t(c)]) - bgra[i * 4 + size_t(2 - c)]));
    }
    worst = std::min(worst, diff);
    if (diff <= 1) shown = f;
  }
  EXPECT_GE(shown, 0) << "no frame within one step; closest off by " << worst;

  // Statistics: pictures arrived and were shown.
  long arrived = 0, shownCount = 0;
  const std::regex re("resolve 1s: arrived (\\d+) .*shown (\\d+),");
  for (const auto& line : ModuleLines(*studio, "resolve 1s: ")) {
    std::smatch m;
    if (std::regex_search(line, m, re)) {
      arrived += std::stol(m[1]);
      shownCount += std::stol(m[2]);
    }
  }
  EXPECT_GT(arrived, 0);
  EXPECT_GT(shownCount, 0);
  EXPECT_LE(shownCount, arrived);
  // One session; a picture that timed out under load (50 ms) makes the
  // sender look Studio up again, so each further Connect needs a failed send.
  const long connects = long(
      ModuleLines(*studio, "plug-in 'resolve' 1.2.0 connected, pid " + std::to_string(host->pid())).size());
  EXPECT_GE(connects, 1);
  EXPECT_LE(connects - 1, FailedSends(*host)) << "connected again with no failed picture";
}

TEST_F(ResolveIntoStudio, SessionsAndControlWordAsStudioSeesThem) {
  auto studio = Studio("320x180");
  ASSERT_TRUE(Logged(*studio, "pelko-transmit: listening on io.pelko.monitor.frames"));
  EXPECT_EQ(Do(*studio, "create r pelko_resolve_source", "created"), "created r");
  EXPECT_EQ(Do(*studio, "air r on", "air"), "air r on");

  // Two instances until 1.0 s, none until 1.6 s, one from then on; after
  // the last frame "Transmit Audio" goes on in it and a new instance with
  // the switch off follows.
  auto host = Host({"--size", "320x180",      "--rate",       "5",     "--frames",     "12",   "--instances",
                    "2",      "--at",         "1.0:remove@0", "--at",  "1.0:remove@1", "--at", "1.6:add",
                    "--at",   "9:audio=on@2", "--at",         "9:add", "--linger",     "1"});
  EXPECT_EQ(host->Finish(300s), 0) << host->Text();
  ASSERT_TRUE(Logged(*studio, "plug-in 'resolve' control 0x0", 60)) << "Studio:\n"
                                                                    << studio->Text() << "\nresolve-host:\n"
                                                                    << host->Text();
  ASSERT_TRUE(Logged(*studio, "plug-in 'resolve' disconnected", 60)) << "Studio:\n"
                                                                     << studio->Text() << "\nresolve-host:\n"
                                                                     << host->Text();
  studio->Send("quit");
  EXPECT_EQ(studio->Finish(120s), 0) << studio->Text();

  // The module's view of the plug-in, in order. A picture that timed out
  // (50 ms, easily missed with both cores busy) drops the sender's port and
  // the next one looks Studio up again with a new Connect: a second
  // "connected" with no "disconnected" between is that same session, and
  // there must be a failed picture for each.
  std::vector<std::string> events;
  long again = 0;
  const std::string pid = std::to_string(host->pid());
  for (const auto& line : ModuleLines(*studio, "plug-in 'resolve'")) {
    if (line.find(" connected, pid " + pid) != std::string::npos) {
      if (events.empty() || events.back() != "connected")
        events.push_back("connected");
      else
        ++again;
    } else if (line.ends_with(" disconnected")) {
      events.push_back("disconnected");
    } else if (line.find(" control ") != std::string::npos) {
      events.push_back(line.substr(line.find("control ")));
    }
  }
  EXPECT_EQ(events, (std::vector<std::string>{"connected", "disconnected", "connected", "control 0x1",
                                              "control 0x0", "disconnected"}))
      << "Studio:\n"
      << studio->Text() << "\nresolve-host:\n"
      << host->Text();
  EXPECT_LE(again, FailedSends(*host)) << "connected again with no failed picture";
  // The signed host stays trusted while its verdict is renewed (a refusal
  // would drop the rest of that session's messages, its Deactivate with them).
  EXPECT_EQ(ModuleLines(*studio, "untrusted pid " + pid), std::vector<std::string>{});
  // The renders changed nothing in the picture: every output matched.
  EXPECT_EQ(host->With("MISMATCH").size(), 0u);
  EXPECT_EQ(host->With("output=match").size(), 14u);
}

// GPU mode: the host renders with Metal and its own command queue; Studio
// shows the 'l10r' pictures upright, within one 10-bit step of the clip
// (read back through a linear half-float snapshot), at 1080p and 4K.
TEST_F(ResolveIntoStudio, GpuPicturesArriveAsL10rUprightWithinOneStep) {
  auto studio = Studio("640x360");
  ASSERT_TRUE(Logged(*studio, "pelko-transmit: listening on io.pelko.monitor.frames"));
  EXPECT_EQ(Do(*studio, "create r pelko_resolve_source", "created"), "created r");
  EXPECT_EQ(Do(*studio, "air r on", "air"), "air r on");
  for (auto [w, h] : {std::pair{1920, 1080}, std::pair{3840, 2160}}) {
    const std::string size = std::to_string(w) + "x" + std::to_string(h);
    SCOPED_TRACE(size);
    const int frames = 20;
    auto host =
        Host({"--gpu", "--size", size, "--rate", "25", "--frames", std::to_string(frames), "--linger", "1"});
    ASSERT_TRUE(Logged(*studio, "'resolve' sends " + size + " at 25/1", 120));
    EXPECT_EQ(Do(*studio, "frames 3", "frames"), "frames 3");
    const std::string png = dir_ + "/gpu-" + size + ".png";
    EXPECT_EQ(Do(*studio, "snapshot r " + png + " format=rgba16f space=srgb16f", "snapshot ")
                  .rfind("snapshot r " + png + " " + size, 0),
              0u);
    EXPECT_EQ(host->Finish(600s), 0) << host->Text();
    EXPECT_TRUE(Logged(*studio, "plug-in 'resolve' disconnected", 60));
    EXPECT_EQ(host->With("output=match").size(), size_t(frames)) << "GPU pass-through not exact";
    EXPECT_EQ(host->With("gpu: device ").size(), 1u);

    EXPECT_GE(ShownFrame(png, w, h, frames), 0) << "no frame of the clip within one 10-bit step";
  }
  studio->Send("quit");
  EXPECT_EQ(studio->Finish(120s), 0) << studio->Text();
}

// Studio restarted in the middle of a GPU session: the plug-in connects
// again from a host that has been running TapConvert all along, and its
// pictures are still believed. The kernels run in the GPU service, so the
// sending process maps nothing from PoCL's kernel cache; the service ends
// with the host.
TEST_F(ResolveIntoStudio, GpuSessionIsBelievedAfterStudioRestarts) {
  const int w = 1280, h = 720;
  const std::string size = std::to_string(w) + "x" + std::to_string(h);
  auto studio = Studio("640x360");
  ASSERT_TRUE(Logged(*studio, "pelko-transmit: listening on io.pelko.monitor.frames"));
  EXPECT_EQ(Do(*studio, "create r pelko_resolve_source", "created"), "created r");
  EXPECT_EQ(Do(*studio, "air r on", "air"), "air r on");
  auto host = Host({"--gpu", "--size", size, "--rate", "25", "--duration", "600"});
  ASSERT_TRUE(Logged(*studio, "'resolve' sends " + size + " at 25/1", 120));
  EXPECT_EQ(Do(*studio, "frames 3", "frames"), "frames 3");
  studio->Send("quit");
  EXPECT_EQ(studio->Finish(120s), 0) << studio->Text();

  // The service is the host's child, with the kernel loaded; the host maps
  // no file of the kernel cache.
  auto mapped = [](pid_t pid, const std::string& part) {
    std::ifstream maps("/proc/" + std::to_string(pid) + "/maps");
    std::vector<std::string> out;
    for (std::string line; std::getline(maps, line);)
      if (line.find(part) != std::string::npos) out.push_back(line);
    return out;
  };
  std::vector<pid_t> children;
  for (const auto& task : fs::directory_iterator("/proc/" + std::to_string(host->pid()) + "/task")) {
    std::ifstream list(task.path() / "children");
    for (pid_t child; list >> child;) children.push_back(child);
  }
  EXPECT_EQ(children.size(), 1u) << "the GPU service";
  const pid_t service = children.empty() ? -1 : children[0];
  ASSERT_FALSE(mapped(host->pid(), "resolve-host").empty()) << "the host's map cannot be read";
  if (service > 0) {
    EXPECT_FALSE(mapped(service, "TapConvert").empty());
  }
  EXPECT_EQ(mapped(host->pid(), "TapConvert"), std::vector<std::string>{});
  EXPECT_EQ(mapped(host->pid(), "kcache"), std::vector<std::string>{});
  EXPECT_EQ(mapped(host->pid(), home_), std::vector<std::string>{});  // PoCL's cache is under $HOME

  auto again = Studio("640x360");
  ASSERT_TRUE(Logged(*again, "pelko-transmit: listening on io.pelko.monitor.frames"));
  EXPECT_EQ(Do(*again, "create r pelko_resolve_source", "created"), "created r");
  EXPECT_EQ(Do(*again, "air r on", "air"), "air r on");
  ASSERT_TRUE(Logged(*again, "'resolve' sends " + size + " at 25/1", 120)) << again->Text();
  EXPECT_EQ(Do(*again, "frames 3", "frames"), "frames 3");
  const std::string png = dir_ + "/restarted.png";
  EXPECT_EQ(Do(*again, "snapshot r " + png + " format=rgba16f space=srgb16f", "snapshot ")
                .rfind("snapshot r " + png, 0),
            0u);
  const long rendered = long(host->With("output=").size()) + 25;
  EXPECT_EQ(mapped(host->pid(), "kcache"), std::vector<std::string>{});
  EXPECT_GE(ShownFrame(png, w, h, rendered), 0) << "no frame of the clip within one 10-bit step";
  for (const auto& l : again->Lines()) EXPECT_EQ(l.find("untrusted"), std::string::npos) << l;

  // The service ends with its client (before anything reaps the host's group).
  host->Signal(SIGTERM);
  auto ended = [&] {
    std::ifstream stat("/proc/" + std::to_string(service) + "/stat");
    std::string pid, comm, state;
    return !(stat >> pid >> comm >> state) || state == "Z";
  };
  for (int i = 0; i < 100 && service > 0 && !ended(); ++i) std::this_thread::sleep_for(100ms);
  if (service > 0) {
    EXPECT_TRUE(ended());
  }
  host->Finish(60s);
  again->Send("quit");
  EXPECT_EQ(again->Finish(120s), 0) << again->Text();
}

// "Transmit Audio" on: Studio records resolve-host's own sound output (a
// 440 Hz tone to the sound server the test starts) and plays it from the
// Resolve source. Off: nothing is recorded.
TEST_F(ResolveIntoStudio, TransmitAudioRecordsResolvesOwnSound) {
  testkit::SoundServer sound;
  std::string error;
  ASSERT_TRUE(sound.Start(dir_, &error)) << error;
  env_.push_back(sound.env());
  const std::string wav = dir_ + "/resolve.wav";
  for (const bool on : {true, false}) {
    SCOPED_TRACE(on ? "Transmit Audio on" : "Transmit Audio off");
    auto studio = Studio("320x180");
    EXPECT_EQ(Do(*studio, "create r pelko_resolve_source", "created"), "created r");
    EXPECT_EQ(Do(*studio, "air r on", "air"), "air r on");
    auto host = Host({"--size", "320x180", "--rate", "25", "--duration", "6", "--sound", "440", "--set",
                      on ? "transmitAudio=on" : "transmitAudio=off"});
    // The switch's control word is read before the first picture, but the
    // recording starts on Studio's line queue, so its line and the picture's
    // come in either order; wait-log only looks past the last line it found.
    ASSERT_TRUE(Logged(*studio, "'resolve' sends 320x180 at 25/1", 120)) << "studio:\n"
                                                                         << studio->Text() << "\nhost:\n"
                                                                         << host->Text();
    if (on) {
      const std::string recording = "recording the sound of io.pelko.stand-in.resolve through OBS";
      bool started = false;
      for (int i = 0; i < 1200 && !(started = !ModuleLines(*studio, recording).empty()); ++i) {
        std::this_thread::sleep_for(100ms);
      }
      ASSERT_TRUE(started) << studio->Text();
      EXPECT_EQ(Do(*studio, "record r " + wav + " 1000", "recorded").substr(0, 9), "recorded ");
      pelko::studio::Sound rec;
      ASSERT_TRUE(pelko::studio::ReadWav(wav, &rec, &error)) << error;
      EXPECT_NEAR(transmit_test::ToneHz(rec.samples, rec.channels, rec.rate), 440.0, 10.0);
      float peak = 0;
      for (float v : rec.samples) peak = std::max(peak, std::abs(v));
      EXPECT_NEAR(peak, 0.5f, 0.05f);
    } else {
      EXPECT_EQ(Do(*studio, "record r " + wav + " 500 wait=2000", "recorded").substr(0, 6), "error ");
    }
    EXPECT_EQ(host->Finish(120s), 0) << host->Text();
    EXPECT_EQ(host->With("sound: playing 440 Hz to the system output").size(), 1u) << host->Text();
    studio->Send("quit");
    studio->Finish(120s);
    EXPECT_EQ(ModuleLines(*studio, "recording the sound of").size(), on ? 1u : 0u);
  }
}

}  // namespace
