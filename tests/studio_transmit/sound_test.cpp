// Sound into the headless Studio: a sender process writes the test sound into
// the AudioRing and rings doorbells; Studio's recording of the transmit source
// must hold exactly that sound. And the application's own sound, recorded
// through Studio's capture from a sound server the tests start themselves.
#include <gtest/gtest.h>

#include <chrono>
#include <cmath>
#include <filesystem>
#include <functional>
#include <memory>
#include <regex>
#include <string>
#include <thread>
#include <vector>

#include "hosts/studio/testkit/sound_server.h"
#include "hosts/studio/wav_io.h"
#include "tests/studio_transmit/signal.h"
#include "tests/studio_transmit/studio_child.h"

namespace {

using namespace transmit_test;
using namespace std::chrono_literals;

pelko::studio::Sound ReadSound(const std::string& path) {
  pelko::studio::Sound sound;
  std::string error;
  EXPECT_TRUE(pelko::studio::ReadWav(path, &sound, &error)) << error;
  return sound;
}

// Frames of a 48 kHz stereo recording that are not exactly the test sound of
// a ring with `channels` channels, counted from the frame the first recorded
// marker names; -1 when the first marker is none.
int64_t Mismatches(const pelko::studio::Sound& rec, uint32_t channels, int64_t* first) {
  const uint32_t marker_channel = channels == 1 ? 0 : 1;
  *first = MarkerFrame(rec.samples[marker_channel]);
  if (*first < 0) return -1;
  int64_t bad = 0;
  for (size_t f = 0; f < rec.frames(); ++f) {
    for (uint32_t c = 0; c < rec.channels; ++c) {
      // A mono ring plays on both channels.
      const float want = Signal(static_cast<uint64_t>(*first) + f, channels == 1 ? 0 : c, channels, 48000);
      if (rec.samples[f * rec.channels + c] != want) {
        if (bad == 0) ADD_FAILURE() << "first difference at frame " << f << " channel " << c;
        ++bad;
      }
    }
  }
  return bad;
}

// The tone's phase in every 10 ms of the left channel, against the first:
// resampled sound cannot be compared sample for sample, but a lost or
// repeated sample moves the phase of everything after it. The first 100 ms
// are left out: libobs makes a new resampler when the rate changes, and its
// first output rises from silence.
double LargestPhaseJump(const pelko::studio::Sound& rec) {
  const double w = 2.0 * M_PI * kToneHz / rec.rate;
  const size_t window = rec.rate / 100, skip = rec.rate / 10;
  double first = 0, largest = 0;
  for (size_t start = skip; start + window <= rec.frames(); start += window) {
    double s = 0, c = 0;
    for (size_t k = start; k < start + window; ++k) {
      const double v = rec.samples[k * rec.channels];
      s += v * std::sin(w * static_cast<double>(k));
      c += v * std::cos(w * static_cast<double>(k));
    }
    const double phase = std::atan2(c, s);
    if (start == skip) {
      first = phase;
      continue;
    }
    largest = std::max(largest, std::abs(std::remainder(phase - first, 2.0 * M_PI)));
  }
  return largest;
}

class StudioSound : public ::testing::Test {
 public:
  static void SetUpTestSuite() {
    std::string error;
    ASSERT_TRUE(StartStudioDisplay(&error)) << error;
  }

 protected:
  void SetUp() override {
    dir_ = testkit::MakeTempDir("sound");
    setenv("XDG_RUNTIME_DIR", dir_.c_str(), 1);  // for the senders
  }
  void TearDown() override { std::filesystem::remove_all(dir_); }

  // A sound server of our own; its clients (Studio, the senders) find it
  // through PULSE_SERVER.
  void StartSoundServer() {
    std::string error;
    ASSERT_TRUE(sound_.Start(dir_, &error)) << error;
    setenv("PULSE_SERVER", ("unix:" + sound_.socket()).c_str(), 1);
  }

  std::string dir_;
  testkit::SoundServer sound_;
};

Lines PremiereLines(Studio& studio) {
  return studio.With("pelko-transmit: premiere 1s: arrived");
}

// The sender's next frame of the test sound, from a write or sound answer.
uint64_t Next(const std::string& answer) {
  const size_t at = answer.find("next=");
  EXPECT_NE(at, std::string::npos) << answer;
  return at == std::string::npos ? 0 : std::stoull(answer.substr(at + 5));
}

// Waits until `text` was logged `n` times: the listener took the doorbell.
bool LoggedTimes(Studio& studio, const std::string& text, size_t n) {
  for (int i = 0; i < 500; ++i) {
    if (studio.With(text).size() >= n) return studio.With(text).size() == n;
    std::this_thread::sleep_for(10ms);
  }
  return false;
}

// Waits a little over a second: every count so far has been written out.
void NextSecond() {
  std::this_thread::sleep_for(1300ms);
}

// `sum` once it reached `want` (waiting up to 10 s: the statistics timer runs
// late on a loaded machine) and another second passed, so that a count too
// many shows as well.
uint64_t Settled(const std::function<uint64_t()>& sum, uint64_t want) {
  for (int i = 0; i < 200 && sum() < want; ++i) std::this_thread::sleep_for(50ms);
  NextSecond();
  return sum();
}

TEST_F(StudioSound, RingSoundIsRecordedExactlyAsWritten) {
  Studio studio(dir_);
  ASSERT_TRUE(studio.ready()) << studio.child().Text();
  EXPECT_EQ(studio.Do("create p pelko_premiere_source", "created"), "created p");
  EXPECT_EQ(studio.Do("air p on", "air"), "air p on");
  auto sender = Sender("TeamOne");

  struct Case {
    const char* name;
    uint32_t channels, rate;
    bool exact;  // played at 48 kHz, so sample for sample
  } cases[] = {
      {"stereo 48 kHz", 2, 48000, true},  {"mono 48 kHz", 1, 48000, true},
      {"stereo 96 kHz", 2, 96000, false}, {"rate 0", 2, 0, true},
      {"rate 400,000", 2, 400000, true},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    // A deactivate lets the previous ring go; the next doorbell maps the new one.
    EXPECT_EQ(sender->Command("deactivate premiere"), "ok deactivate");
    EXPECT_EQ(sender->Command("unring"), "ok unring");
    EXPECT_EQ(
        sender->Command("ring channels=" + std::to_string(c.channels) + " rate=" + std::to_string(c.rate)),
        "ok ring");
    sender->Send("sound premiere 4");
    EXPECT_TRUE(studio.Logged("premiere audio ring mapped"));
    const std::string wav = dir_ + "/ring.wav";
    EXPECT_EQ(studio.Do("record p " + wav + " 1500", "recorded").substr(0, 9), "recorded ");
    EXPECT_EQ(sender->WaitPrefix("ok sound", 30).value_or("").substr(0, 8), "ok sound");
    const pelko::studio::Sound rec = ReadSound(wav);
    ASSERT_EQ(rec.channels, 2u);
    ASSERT_EQ(rec.frames(), 72000u);
    if (c.exact) {
      int64_t first = 0;
      EXPECT_EQ(Mismatches(rec, c.channels, &first), 0);
      EXPECT_GE(first, 0);
    } else {
      EXPECT_NEAR(ToneHz(rec.samples, rec.channels, rec.rate, 4800), 1000.0, 1.0);
      EXPECT_LT(LargestPhaseJump(rec), 0.02);  // one sample at 96 kHz moves it by 0.065
    }
  }
  EXPECT_EQ(studio.With("audio ring mapped").size(), std::size(cases));
  EXPECT_EQ(studio.Quit(), 0) << studio.child().Text();
}

TEST_F(StudioSound, RingEdgeCasesAndTheirStatistics) {
  // Sound written before Studio listens: the ring as full as a producer can
  // make it with nobody reading.
  auto sender = std::make_unique<Child>(std::vector<std::string>{App("TeamOne")});
  EXPECT_EQ(sender->Command("ring channels=2"), "ok ring");
  EXPECT_EQ(sender->Command("write 120000"), "ok write next=120000");

  Studio studio(dir_);
  ASSERT_TRUE(studio.ready()) << studio.child().Text();
  EXPECT_EQ(studio.Do("create p pelko_premiere_source", "created"), "created p");
  EXPECT_EQ(studio.Do("air p on", "air"), "air p on");
  EXPECT_EQ(sender->Command("lookup 30000"), "ok lookup");

  // The first doorbell maps and skips everything already written.
  sender->Send("sound premiere 3");
  const std::string wav = dir_ + "/late.wav";
  EXPECT_EQ(studio.Do("record p " + wav + " 1000", "recorded").substr(0, 9), "recorded ");
  EXPECT_EQ(sender->WaitPrefix("ok sound", 30).value_or("").substr(0, 8), "ok sound");
  {
    int64_t first = -1;
    EXPECT_EQ(Mismatches(ReadSound(wav), 2, &first), 0);
    EXPECT_GE(first, 120000) << "sound from before the mapping was played";
  }

  // 10,000 waiting frames: 8192 at one doorbell, 1808 at the next. The two are
  // more than a second apart, so each lands in a statistics second of its own.
  NextSecond();
  uint64_t next = Next(sender->Command("write 10000"));
  EXPECT_EQ(sender->Command("audio premiere 2"), "ok audio");
  std::this_thread::sleep_for(1500ms);
  EXPECT_EQ(sender->Command("audio premiere 2"), "ok audio");
  NextSecond();
  EXPECT_TRUE(LoggedTimes(studio, "doorbells 1, frames 8192, unread max 10000, empty 0", 1))
      << studio.child().Text();
  EXPECT_TRUE(LoggedTimes(studio, "doorbells 1, frames 1808, unread max 1808, empty 0", 1));

  // Mono doorbells on a stereo ring are empty; the third in a row unmaps, and
  // the ring is mapped again no sooner than a second after the last mapping.
  EXPECT_EQ(sender->Command("deactivate premiere"), "ok deactivate");
  NextSecond();
  const uint64_t doorbells = Sum(PremiereLines(studio), "doorbells"),
                 empty = Sum(PremiereLines(studio), "empty");
  // The 100 frames are written before the mapping doorbell, which skips them:
  // a write after its "mapped" line could still race with its read.
  next = Next(sender->Command("write 100"));
  EXPECT_EQ(sender->Command("audio premiere 2"), "ok audio");  // maps, skips the 100: empty
  EXPECT_TRUE(LoggedTimes(studio, "premiere audio ring mapped", 2));
  for (int i = 0; i < 2; ++i) EXPECT_EQ(sender->Command("audio premiere 1"), "ok audio");
  EXPECT_EQ(sender->Command("audio premiere 2"), "ok audio");  // too soon: neither mapped nor counted
  NextSecond();
  EXPECT_EQ(studio.With("premiere audio ring mapped").size(), 2u);
  const auto premiere = [&](const char* key) {
    return [&studio, key] { return Sum(PremiereLines(studio), key); };
  };
  EXPECT_EQ(Settled(premiere("doorbells"), doorbells + 3) - doorbells, 3u);
  EXPECT_EQ(Settled(premiere("empty"), empty + 3) - empty, 3u);
  // The ring let go for empty doorbells is the one mapped again: what was
  // written in between is read, not skipped (a listener that fell behind
  // sees empty doorbells too, and must not lose the sound for them).
  const uint64_t read = Sum(PremiereLines(studio), "frames");
  next = Next(sender->Command("write 100"));
  EXPECT_EQ(sender->Command("audio premiere 2"), "ok audio");  // over a second later: mapped again
  NextSecond();
  EXPECT_EQ(studio.With("premiere audio ring mapped").size(), 3u);
  EXPECT_EQ(Settled(premiere("frames"), read + 100) - read, 100u);

  // Off air the ring is read, so nothing piles up, and nothing is heard.
  EXPECT_EQ(studio.Do("air p off", "air"), "air p off");
  const uint64_t frames = Sum(PremiereLines(studio), "frames");
  const std::string off_air = sender->Command("sound premiere 1.5");
  EXPECT_EQ(off_air.substr(0, 39), "ok sound frames=71680 full=0 failed=0 d") << off_air;
  next = Next(off_air);
  NextSecond();
  EXPECT_EQ(Settled(premiere("frames"), frames + 71680) - frames, 71680u);
  EXPECT_EQ(studio.Do("record p " + wav + " 200 wait=0", "recorded").substr(0, 6),
            "error ");  // nothing heard
  EXPECT_EQ(studio.Do("air p on", "air"), "air p on");
  sender->Send("sound premiere 2");
  EXPECT_EQ(studio.Do("record p " + wav + " 500", "recorded").substr(0, 9), "recorded ");
  EXPECT_EQ(sender->WaitPrefix("ok sound", 30).value_or("").substr(0, 8), "ok sound");
  {
    int64_t first = -1;
    EXPECT_EQ(Mismatches(ReadSound(wav), 2, &first), 0);
    EXPECT_GE(first, static_cast<int64_t>(next)) << "sound of the off-air time was kept";
  }

  // A ring too small for this layout: the ERROR line with its size, at most
  // once a second while doorbells keep coming.
  EXPECT_EQ(sender->Command("unring"), "ok unring");
  EXPECT_EQ(sender->Command("ring size=4096"), "ok ring");
  EXPECT_EQ(sender->Command("deactivate premiere"), "ok deactivate");
  const auto until = std::chrono::steady_clock::now() + 2500ms;
  while (std::chrono::steady_clock::now() < until) {
    EXPECT_EQ(sender->Command("audio premiere 2"), "ok audio");
    std::this_thread::sleep_for(50ms);
  }
  EXPECT_TRUE(studio.Logged("audio ring unusable"));
  const Lines unusable = studio.With("audio ring unusable");
  EXPECT_GE(unusable.size(), 2u);
  EXPECT_LE(unusable.size(), 3u);
  for (const std::string& l : unusable) {
    EXPECT_EQ(l, "log: error: pelko-transmit: audio ring unusable (4096 bytes), reinstall the plug-in");
  }
  EXPECT_EQ(studio.Quit(), 1) << studio.child().Text();  // the one record that had nothing to record
}

TEST_F(StudioSound, StatisticsOfAKnownSecond) {
  Studio studio(dir_);
  ASSERT_TRUE(studio.ready()) << studio.child().Text();
  EXPECT_EQ(studio.Do("create a pelko_aftereffects_source", "created"), "created a");
  EXPECT_EQ(studio.Do("air a on", "air"), "air a on");
  auto sender = Sender("TeamOne");
  EXPECT_EQ(sender->Command("ring channels=2"), "ok ring");
  EXPECT_EQ(sender->Command("audio aftereffects 2"), "ok audio");  // maps: nothing waits yet
  EXPECT_TRUE(studio.Logged("aftereffects audio ring mapped"));
  NextSecond();
  // One second of sound in blocks of 1024 frames, and the doorbells the
  // sender rang for them.
  const std::string sent = sender->Command("sound aftereffects 1");
  std::smatch m;
  ASSERT_TRUE(std::regex_match(sent, m,
                               std::regex("ok sound frames=47104 full=0 failed=0 doorbells=([0-9]+) "
                                          "late=([0-9]+) next=47104")))
      << sent;
  const uint64_t rung = std::stoull(m[1]), late = std::stoull(m[2]);
  Settled([&] { return Sum(studio.With("pelko-transmit: aftereffects 1s: arrived"), "frames"); }, 47104);
  const Lines lines = studio.With("pelko-transmit: aftereffects 1s: arrived");
  EXPECT_EQ(Sum(lines, "doorbells"), 1 + rung) << studio.child().Text();
  EXPECT_EQ(Sum(lines, "frames"), 47104u);
  // Only the mapping doorbell found nothing, and any the sender rang while
  // an earlier one was still unread; each takes whole blocks.
  uint64_t empty = Sum(lines, "empty"), unread = 0;
  for (const std::string& l : lines) {
    std::smatch line;
    ASSERT_TRUE(std::regex_search(l, line, std::regex("unread max ([0-9]+), empty"))) << l;
    unread = std::max<uint64_t>(unread, std::stoull(line[1]));
    EXPECT_NE(l.find("arrived 0 ("), std::string::npos) << l;  // sound alone makes a line
  }
  EXPECT_GE(empty, 1u);
  EXPECT_LE(empty, 1 + late);
  EXPECT_GE(unread, 1024u);
  EXPECT_EQ(unread % 1024, 0u);
  EXPECT_EQ(studio.Quit(), 0) << studio.child().Text();
}

TEST_F(StudioSound, ApplicationSoundIsRecordedInsteadOfTheRing) {
  StartSoundServer();
  Studio studio(dir_, {sound_.env()});
  ASSERT_TRUE(studio.ready()) << studio.child().Text();
  for (const char* cmd : {"create p pelko_premiere_source", "create r pelko_resolve_source"}) {
    EXPECT_EQ(studio.Do(cmd, "created").substr(0, 8), "created ");
  }
  EXPECT_EQ(studio.Do("air p on", "air"), "air p on");
  EXPECT_EQ(studio.Do("air r on", "air"), "air r on");
  auto one = Sender("TeamOne");
  auto two = Sender("TeamTwo");
  EXPECT_EQ(one->Command("connect premiere"), "ok connect");
  EXPECT_EQ(two->Command("connect resolve"), "ok connect");
  EXPECT_EQ(one->Command("ring channels=2"), "ok ring");
  EXPECT_EQ(one->Command("audio premiere 2"), "ok audio");
  EXPECT_TRUE(studio.Logged("premiere audio ring mapped"));

  // Both ask for their application's sound: the lower kind wins.
  EXPECT_EQ(two->Command("control resolve 1"), "ok control");
  EXPECT_TRUE(studio.Logged("recording the sound of io.pelko.test.TeamTwo through OBS"));
  EXPECT_EQ(one->Command("control premiere 1"), "ok control");
  EXPECT_TRUE(studio.Logged("host sound recording stopped"));
  EXPECT_TRUE(studio.Logged("recording the sound of io.pelko.test.TeamOne through OBS"));

  // Its own sound plays from its source.
  EXPECT_EQ(one->Command("play 3"), "ok play");
  const std::string wav = dir_ + "/app.wav";
  EXPECT_EQ(studio.Do("record p " + wav + " 1000", "recorded").substr(0, 9), "recorded ");
  const pelko::studio::Sound rec = ReadSound(wav);
  // The tone is the application's own; a loaded machine may let its output
  // run dry now and then, which stretches the crossings a little.
  EXPECT_NEAR(ToneHz(rec.samples, rec.channels, rec.rate), 1000.0, 20.0);
  float peak = 0;
  for (float v : rec.samples) peak = std::max(peak, std::abs(v));
  EXPECT_NEAR(peak, 0.5f, 0.05f);

  // Its doorbells are ignored while it is recorded; what they rang for waits.
  NextSecond();
  const uint64_t doorbells_before = Sum(PremiereLines(studio), "doorbells");
  EXPECT_EQ(one->Command("write 24000"), "ok write next=24000");
  for (int i = 0; i < 3; ++i) EXPECT_EQ(one->Command("audio premiere 2"), "ok audio");

  // Off air the other host takes over; back on air the lower kind wins again.
  EXPECT_EQ(studio.Do("air p off", "air"), "air p off");
  EXPECT_TRUE(studio.Logged("recording the sound of io.pelko.test.TeamTwo through OBS"));
  EXPECT_EQ(studio.Do("air p on", "air"), "air p on");
  EXPECT_TRUE(studio.Logged("recording the sound of io.pelko.test.TeamOne through OBS"));
  std::this_thread::sleep_for(1200ms);
  EXPECT_EQ(Sum(PremiereLines(studio), "doorbells"), doorbells_before);

  // Its plug-in lets go: the ring is read again from where it stood.
  EXPECT_EQ(one->Command("control premiere 0"), "ok control");
  EXPECT_TRUE(studio.Logged("recording the sound of io.pelko.test.TeamTwo through OBS"));
  EXPECT_EQ(one->Command("audio premiere 2"), "ok audio");
  std::this_thread::sleep_for(1200ms);
  EXPECT_EQ(studio.With("doorbells 1, frames 8192, unread max 24000, empty 0").size(), 1u)
      << studio.child().Text();

  // Resolve's application stays silent while its pictures flow: one warning
  // after 5 s; sound re-arms it.
  const std::string warning =
      "log: warning: pelko-transmit: no host sound for 5 s while pictures flow; Resolve monitors through "
      "hardware. Set I/O Engine 'System Audio' and 'Mirror audio I/O engine output'";
  EXPECT_EQ(two->Command("stream resolve BGRA 32 16 30 7"), "ok stream sent=210 busy=0 failed=0");
  EXPECT_EQ(studio.With("no host sound"), Lines{warning});
  EXPECT_EQ(two->Command("play 1"), "ok play");
  EXPECT_EQ(two->Command("stream resolve BGRA 32 16 30 3"), "ok stream sent=90 busy=0 failed=0");
  EXPECT_EQ(studio.With("no host sound").size(), 1u);  // sound came within the last 5 s
  EXPECT_EQ(two->Command("stream resolve BGRA 32 16 30 5"), "ok stream sent=150 busy=0 failed=0");
  EXPECT_EQ(studio.With("no host sound"), (Lines{warning, warning}));

  // Removing the recorded source stops the recording.
  EXPECT_EQ(studio.Do("remove r", "removed"), "removed r");
  EXPECT_TRUE(studio.Logged("host sound recording stopped"));
  EXPECT_EQ(studio.Quit(), 0) << studio.child().Text();
}

TEST_F(StudioSound, WithoutBundleIdentifierOrSoundServerTheRingPlays) {
  // No sound server answers here.
  Studio studio(dir_, {"PULSE_SERVER=unix:" + dir_ + "/no-such-server"});
  ASSERT_TRUE(studio.ready()) << studio.child().Text();
  EXPECT_EQ(studio.Do("create p pelko_premiere_source", "created"), "created p");
  EXPECT_EQ(studio.Do("create a pelko_aftereffects_source", "created"), "created a");
  EXPECT_EQ(studio.Do("air p on", "air"), "air p on");
  EXPECT_EQ(studio.Do("air a on", "air"), "air a on");

  auto anonymous = Sender("Anonymous");
  EXPECT_EQ(anonymous->Command("connect premiere"), "ok connect");
  EXPECT_EQ(anonymous->Command("control premiere 1"), "ok control");
  const std::string pid = PidOf(*anonymous);
  EXPECT_TRUE(studio.Logged("no program runs as pid " + pid));
  // Tried again at every later decision; each time the same line.
  for (const std::string& l : studio.With("no program runs")) {
    EXPECT_EQ(l, "log: error: pelko-transmit: no program runs as pid " + pid + ", its sound stays out");
  }
  // The ring of that host is read as usual.
  EXPECT_EQ(anonymous->Command("ring channels=2"), "ok ring");
  anonymous->Send("sound premiere 2");
  const std::string wav = dir_ + "/anon.wav";
  EXPECT_EQ(studio.Do("record p " + wav + " 500", "recorded").substr(0, 9), "recorded ");
  EXPECT_EQ(anonymous->WaitPrefix("ok sound", 30).value_or("").substr(0, 8), "ok sound");
  int64_t first = -1;
  EXPECT_EQ(Mismatches(ReadSound(wav), 2, &first), 0);

  // A signed application with an identifier, but no sound server to record
  // it (once the lower kind no longer asks).
  EXPECT_EQ(anonymous->Command("control premiere 0"), "ok control");
  auto one = Sender("TeamOne");
  EXPECT_EQ(one->Command("connect aftereffects"), "ok connect");
  EXPECT_EQ(one->Command("control aftereffects 1"), "ok control");
  EXPECT_TRUE(studio.Logged("OBS cannot record io.pelko.test.TeamOne"));
  // Tried again at every later decision, and a decision looks at the words
  // as they are when it runs: the connect's decision, queued before the word
  // arrived, may run after it (and so may the other sender's), each with the
  // same line.
  const Lines cannot = studio.With("OBS cannot record");
  EXPECT_FALSE(cannot.empty());
  for (const std::string& l : cannot) {
    EXPECT_EQ(l,
              "log: error: pelko-transmit: OBS cannot record io.pelko.test.TeamOne; allow Screen & System "
              "Audio Recording for Studio");
  }
  EXPECT_EQ(studio.With("recording the sound"), Lines{});
  EXPECT_EQ(studio.Quit(), 0) << studio.child().Text();
}

}  // namespace
