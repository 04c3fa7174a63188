// Runs the real pelko-studio under a virtual display with the probe module
// and checks what the host offers modules and scripts.
#include <gtest/gtest.h>

#include <algorithm>
#include <chrono>
#include <cstdlib>
#include <filesystem>
#include <nlohmann/json.hpp>
#include <thread>

#include "hosts/studio/png_io.h"
#include "hosts/studio/testkit/studio_run.h"
#include "hosts/studio/testkit/xvfb.h"
#include "hosts/studio/wav_io.h"

namespace pelko::studio {
namespace {

using testkit::StudioResult;
using json = nlohmann::json;

// Shares one virtual X display across the whole suite and gives each test its own temporary
// directory, which TearDown deletes only when the test passed.
class StudioHostTest : public ::testing::Test {
 protected:
  static void SetUpTestSuite() {
    display_ = new testkit::XDisplay();
    std::string error;
    // A failed start is only recorded here; SetUp then fails every test with the stored text.
    if (!display_->Start(&error)) start_error_ = error;
  }
  static void TearDownTestSuite() {
    delete display_;
    display_ = nullptr;
  }
  void SetUp() override {
    // An ASSERT failure in SetUp returns before dir_ is set, and TearDown then removes nothing
    // because HasFailure() is true.
    ASSERT_TRUE(start_error_.empty()) << start_error_;
    dir_ = testkit::MakeTempDir("studio-host");
  }
  void TearDown() override {
    if (!HasFailure()) std::filesystem::remove_all(dir_);
  }

  // Starts one Studio process on the shared display with the test plugin directory. Extra
  // command-line words such as {"--locale", "de-DE"} go in args, and dir_ is handed to RunStudio
  // together with the script text.
  StudioResult Run(const std::string& script, std::vector<std::string> args = {}) {
    testkit::StudioRun run;
    run.display = display_->name();
    run.plugin_dirs = {testkit::TestPluginDir()};
    run.extra_args = std::move(args);
    return testkit::RunStudio(run, script, dir_);
  }

  // Searches for an exact whole-line match, starting at from, and returns npos when there is none.
  // Tests compare the returned indexes to check order, and pass from to skip earlier lines; for
  // example, IndexOf(r, "clicked p alert 1", before) only finds lines at or after before.
  static size_t IndexOf(const StudioResult& r, const std::string& line, size_t from = 0) {
    for (size_t i = from; i < r.lines.size(); ++i) {
      if (r.lines[i] == line) return i;
    }
    return std::string::npos;
  }

  static testkit::XDisplay* display_;
  static std::string start_error_;
  std::string dir_;
};

testkit::XDisplay* StudioHostTest::display_ = nullptr;
std::string StudioHostTest::start_error_;

// The lines in this list only have to appear somewhere, in any order. Because "quit" ends the
// script, "echo never" must not show up, and the last line is "bye".
TEST_F(StudioHostTest, ModulesLoadAndRunUiTasksOnTheUiThread) {
  const StudioResult r = Run("frames 2\nquit\necho never\n");
  ASSERT_EQ(r.exit_code, 0) << r.Text();
  for (const char* line :
       {"log: info: probe: loaded on ui thread=1", "log: info: probe: ui task queued on ui thread=1",
        "log: info: probe: ui task waited on ui thread=1", "log: info: probe: waited task done", "ready",
        "frames 2", "log: info: probe: unloaded on ui thread=1", "libobs-allocations 0", "bye"}) {
    EXPECT_NE(IndexOf(r, line), std::string::npos) << line << "\n" << r.Text();
  }
  EXPECT_EQ(r.With("module pelko-studio-probe ").size(), 1u) << r.Text();
  EXPECT_EQ(IndexOf(r, "echo never"), std::string::npos);
  EXPECT_EQ(r.lines.back(), "bye");
}

// Every pixel of a 64x48 picture against the probe's four quadrants.
void ExpectQuadrants(const std::string& path) {
  Image img;
  std::string error;
  ASSERT_TRUE(ReadPng(path, &img, &error)) << error;
  ASSERT_EQ(img.width, 64u);
  ASSERT_EQ(img.height, 48u);
  ASSERT_EQ(img.bits, 8);
  size_t wrong = 0;
  for (uint32_t y = 0; y < 48; ++y) {
    for (uint32_t x = 0; x < 64; ++x) {
      // The boundaries are x=32 and y=24. The expected colors are red at top-left (255,0,0), green
      // at top-right (0,255,0), blue at bottom-left (0,0,255) and white at bottom-right. A picture
      // flipped upside down would put blue and white on top and fail.
      const bool right = x >= 32, bottom = y >= 24;
      const uint32_t r = (!bottom && !right) || (bottom && right) ? 255 : 0;
      const uint32_t g = (!bottom && right) || (bottom && right) ? 255 : 0;
      const uint32_t b = bottom ? 255 : 0;
      // Alpha (channel 3) is not compared. Wrong pixels are counted instead of being asserted one
      // by one, so a bad image gives a single failure showing the count and the top-left color.
      if (img.At(x, y, 0) != r || img.At(x, y, 1) != g || img.At(x, y, 2) != b) ++wrong;
    }
  }
  EXPECT_EQ(wrong, 0u) << path << ": top-left " << img.At(0, 0, 0) << "," << img.At(0, 0, 1) << ","
                       << img.At(0, 0, 2);
}

// The three info lines follow p from off air, to on air after three frames, and back again. The
// program snapshot must match the source while p is on air and be black once it is off.
TEST_F(StudioHostTest, SnapshotsAreUprightAndTheProgramShowsWhatIsOnAir) {
  const StudioResult r =
      Run("canvas 64 48\n"
          "create p pelko_probe_source\n"
          "info p\n"
          "snapshot p " +
          dir_ +
          "/source.png\n"
          "air p on\n"
          "frames 3\n"
          "info p\n"
          "snapshot @program " +
          dir_ +
          "/program.png\n"
          "air p off\n"
          "frames 3\n"
          "info p\n"
          "snapshot @program " +
          dir_ + "/off.png\n");
  ASSERT_EQ(r.exit_code, 0) << r.Text();
  const auto infos = r.With("info p ");
  ASSERT_EQ(infos.size(), 3u) << r.Text();
  EXPECT_EQ(infos[0], "info p type=pelko_probe_source width=64 height=48 active=0 showing=0 air=0");
  EXPECT_EQ(infos[1], "info p type=pelko_probe_source width=64 height=48 active=1 showing=1 air=1");
  EXPECT_EQ(infos[2], "info p type=pelko_probe_source width=64 height=48 active=0 showing=0 air=0");
  ExpectQuadrants(dir_ + "/source.png");
  ExpectQuadrants(dir_ + "/program.png");
  Image off;
  std::string error;
  ASSERT_TRUE(ReadPng(dir_ + "/off.png", &off, &error)) << error;
  uint32_t brightest = 0;
  // The brightest RGB value over every pixel of off.png must stay 0; alpha is ignored.
  for (uint32_t y = 0; y < off.height; ++y)
    for (uint32_t x = 0; x < off.width; ++x)
      for (int c = 0; c < 3; ++c) brightest = std::max(brightest, off.At(x, y, c));
  EXPECT_EQ(brightest, 0u);
}

// The status line of the last properties dump before the given index.
std::string StatusBefore(const StudioResult& r, size_t end) {
  // Returns an empty string when no status line comes before end.
  std::string status;
  for (size_t i = 0; i < end && i < r.lines.size(); ++i) {
    // rfind(prefix, 0) == 0 is a starts-with test, and substr(7) removes the 7-character "prop p "
    // prefix. Each later dump overwrites status, so the last one before end wins, giving a result
    // like "answer 0/warning".
    if (r.lines[i].rfind("prop p ", 0) != 0) continue;
    const json j = json::parse(r.lines[i].substr(7));
    if (j["name"] == "status")
      status = j["long_description"].get<std::string>() + "/" + j["info_type"].get<std::string>();
  }
  return status;
}

TEST_F(StudioHostTest, PropertiesButtonsAndAlertsFromTheScript) {
  const StudioResult r =
      Run("create p pelko_probe_source\n"
          "props p\n"
          "answer Update\n"
          "click p alert\n"
          "echo before modal\n"
          "click p alert\n"
          "echo inside modal\n"
          "answer Later\n"
          "echo after modal\n"
          "click p background\n"
          "answer #0\n"
          "wait-log 60000 probe: properties refreshed\n"
          "echo end\n");
  ASSERT_EQ(r.exit_code, 0) << r.Text();

  // The first dump: an info line and three buttons, one of them disabled.
  std::vector<json> first;
  // Collects the prop lines that come before the first line starting with "props p ".
  for (const std::string& l : r.lines) {
    if (l.rfind("props p ", 0) == 0) break;
    if (l.rfind("prop p ", 0) == 0) first.push_back(json::parse(l.substr(7)));
  }
  // There are four entries: status, alert, a third button at index 2 that is not checked here, and
  // off.
  ASSERT_EQ(first.size(), 4u) << r.Text();
  EXPECT_EQ(first[0]["name"], "status");
  EXPECT_EQ(first[0]["type"], "text");
  EXPECT_EQ(first[0]["text_type"], "info");
  EXPECT_EQ(first[0]["info_type"], "normal");
  EXPECT_EQ(first[0]["long_description"], "idle");
  EXPECT_EQ(first[1]["name"], "alert");
  EXPECT_EQ(first[1]["type"], "button");
  EXPECT_EQ(first[1]["description"], "Ask");
  EXPECT_EQ(first[1]["enabled"], true);
  EXPECT_EQ(first[3]["name"], "off");
  EXPECT_EQ(first[3]["enabled"], false);

  const auto alerts = r.With("alert ");
  // The three alerts come from the first click, the modal click and the background click;
  // substr(6) removes "alert ".
  ASSERT_EQ(alerts.size(), 3u) << r.Text();
  const json a = json::parse(alerts[0].substr(6));
  EXPECT_EQ(a["title"], "Probe question");
  EXPECT_EQ(a["text"], "Asked on the UI thread");
  EXPECT_EQ(a["buttons"], json::array({"Update", "Later"}));
  // Cancel is index 1, "Later". That is the button an alert still open at the end of the script
  // resolves to.
  EXPECT_EQ(a["cancel"], 1);
  EXPECT_EQ(json::parse(alerts[2].substr(6))["title"], "Probe background");

  // An answer given ahead is taken by the next alert.
  const size_t before = IndexOf(r, "echo before modal");
  ASSERT_NE(before, std::string::npos) << r.Text();
  // "answer Update" was given before any alert existed, so the first click uses it as button 0.
  EXPECT_NE(IndexOf(r, "log: info: probe: alert answered 0"), std::string::npos);
  EXPECT_EQ(StatusBefore(r, before), "answer 0/warning");

  // Modal: the script runs on inside the click until the answer comes.
  const size_t inside = IndexOf(r, "echo inside modal");
  const size_t answered = IndexOf(r, "answered 1 Later");
  const size_t after = IndexOf(r, "echo after modal");
  ASSERT_NE(inside, std::string::npos) << r.Text();
  ASSERT_NE(answered, std::string::npos) << r.Text();
  // "inside" coming before "answered" shows that the script kept reading lines while the alert was
  // open. "clicked p alert 1" falls between the answer and "echo after modal", so the click
  // finishes only after it is answered.
  EXPECT_LT(inside, answered);
  EXPECT_LT(IndexOf(r, "clicked p alert 1", before), after);
  EXPECT_GT(IndexOf(r, "clicked p alert 1", before), answered);
  EXPECT_EQ(StatusBefore(r, after), "answer 1/warning");

  // From another thread: the poster blocks until the script answers, and its
  // refresh of the properties rebuilds the open view.
  EXPECT_NE(IndexOf(r, "clicked p background 0"), std::string::npos) << r.Text();
  EXPECT_NE(IndexOf(r, "log: info: probe: background alert answered 0"), std::string::npos) << r.Text();
  const size_t end = IndexOf(r, "echo end");
  ASSERT_NE(end, std::string::npos);
  // The status must come from the rebuilt view; the script waits for that with wait-log before
  // "echo end".
  EXPECT_EQ(StatusBefore(r, end), "background 0/warning");
  // Sources, properties views and call data were all given back.
  EXPECT_NE(IndexOf(r, "libobs-allocations 0"), std::string::npos) << r.Text();
}

TEST_F(StudioHostTest, AnAlertStillShownWhenTheScriptEndsIsCancelled) {
  // No answer is queued, so the alert is still open when the script ends.
  const StudioResult r = Run("create p pelko_probe_source\nclick p alert\n");
  ASSERT_EQ(r.exit_code, 0) << r.Text();
  EXPECT_NE(IndexOf(r, "answered 1 Later"), std::string::npos) << r.Text();
  EXPECT_NE(IndexOf(r, "log: info: probe: alert answered 1"), std::string::npos) << r.Text();
}

// Errors do not stop the script. Each one carries its script line number: bogus on 4, click on 6,
// create on 7, wait-log on 8, and info on 12 after remove on 11. The run exits with 1 and ends
// with "bye errors=5".
TEST_F(StudioHostTest, LocaleSettingsAndScriptErrors) {
  const StudioResult r =
      Run("types\n"
          "locale en-US\n"
          "types\n"
          "bogus 1 2\n"
          "create p pelko_probe_source\n"
          "click p off\n"
          "create q no_such_type\n"
          "wait-log 50 text nobody logs\n"
          "set p {\"label\": \"x y\"}\n"
          "get p\n"
          "remove p\n"
          "info p\n",
          {"--locale", "de-DE"});
  EXPECT_EQ(r.exit_code, 1) << r.Text();
  const auto types = r.With("type pelko_probe_source ");
  ASSERT_EQ(types.size(), 2u) << r.Text();
  // The --locale argument gives the German display name. The "locale en-US" command then switches
  // the second types listing to English.
  EXPECT_EQ(types[0], "type pelko_probe_source Testmuster");
  EXPECT_EQ(types[1], "type pelko_probe_source Probe Pattern");
  const auto errors = r.With("error ");
  ASSERT_EQ(errors.size(), 5u) << r.Text();
  EXPECT_EQ(errors[0], "error 4: bogus: unknown command");
  EXPECT_EQ(errors[1], "error 6: click: off is disabled");
  EXPECT_EQ(errors[2], "error 7: create: unknown source type no_such_type");
  // Only the prefix is checked, because the message goes on after the quoted text; wait-log gave
  // up after 50 ms.
  EXPECT_EQ(errors[3].rfind("error 8: wait-log: no log line with \"text nobody logs\"", 0), 0u) << errors[3];
  EXPECT_EQ(errors[4], "error 12: info: no source named \"p\"");
  // The settings line appears twice, with the JSON printed compactly: the space after the colon is
  // gone, but the space inside the value stays.
  EXPECT_EQ(r.With("settings p "),
            (std::vector<std::string>{"settings p {\"label\":\"x y\"}", "settings p {\"label\":\"x y\"}"}));
  EXPECT_EQ(r.lines.back(), "bye errors=5");
}

// The X server Studio draws on ends while a command waits: Studio says so
// in one line and stops in order (sources released, libobs shut down)
// instead of crashing.
TEST_F(StudioHostTest, ADisplayThatClosesStopsStudioInOrder) {
  // A display of this test's own, to end under Studio.
  const char* shared = getenv("DISPLAY");
  const std::string saved = shared ? shared : "";
  // DISPLAY is cleared only while this display starts. It is put back afterwards if it had a
  // non-empty value.
  unsetenv("DISPLAY");
  testkit::XDisplay own;
  std::string error;
  const bool started = own.Start(&error);
  if (!saved.empty()) setenv("DISPLAY", saved.c_str(), 1);
  ASSERT_TRUE(started) << error;
  const std::string shown = dir_ + "/shown.png";
  // The thread checks for the snapshot every 100 ms, up to 1200 times (about 120 s, the same as
  // timeout_seconds), then stops the display. It stops the display even if the file never appears.
  // The 60000 ms wait-log keeps Studio inside a command at that moment.
  std::thread ender([&] {
    // Once Studio has drawn, its display goes.
    for (int i = 0; i < 1200 && !std::filesystem::exists(shown); ++i)
      std::this_thread::sleep_for(std::chrono::milliseconds(100));
    own.Stop();
  });
  testkit::StudioRun run;
  run.display = own.name();
  run.plugin_dirs = {testkit::TestPluginDir()};
  run.timeout_seconds = 120;
  const StudioResult r = testkit::RunStudio(run,
                                            "create p pelko_probe_source\n"
                                            "air p on\n"
                                            "snapshot @program " +
                                                shown +
                                                "\n"
                                                "wait-log 60000 a line nobody writes\n"
                                                "echo never\n",
                                            dir_);
  // The join comes before the checks because the thread holds own and shown by reference.
  ender.join();
  EXPECT_EQ(r.exit_code, 1) << r.Text() << r.stderr_text;
  // The closing is reported as error 0, not as the line of the waiting command.
  EXPECT_NE(IndexOf(r, "error 0: the X display " + own.name() + " closed; Studio stops"), std::string::npos)
      << r.Text();
  EXPECT_EQ(IndexOf(r, "echo never"), std::string::npos) << r.Text();
  // Shutdown still unloads the module on the UI thread and leaves no libobs allocations.
  EXPECT_NE(IndexOf(r, "log: info: probe: unloaded on ui thread=1"), std::string::npos) << r.Text();
  EXPECT_NE(IndexOf(r, "libobs-allocations 0"), std::string::npos) << r.Text();
  ASSERT_FALSE(r.lines.empty());
  EXPECT_EQ(r.lines.back().rfind("bye errors=", 0), 0u) << r.Text();
}

TEST_F(StudioHostTest, RecordsTheSoundASourceGives) {
  // Recording 300 ms at 48000 Hz gives 0.3 × 48000 = 14400 stereo frames.
  const StudioResult r =
      Run("create t pelko_probe_tone\n"
          "record t " +
          dir_ +
          "/tone.wav 300\n"
          "remove t\n");
  ASSERT_EQ(r.exit_code, 0) << r.Text();
  ASSERT_EQ(r.With("recorded t ").size(), 1u) << r.Text();
  EXPECT_NE(r.With("recorded t ")[0].find(" frames=14400 rate=48000 channels=2 peak=0.5000"),
            std::string::npos)
      << r.Text();
  Sound sound;
  std::string error;
  ASSERT_TRUE(ReadWav(dir_ + "/tone.wav", &sound, &error)) << error;
  EXPECT_EQ(sound.rate, 48000u);
  ASSERT_EQ(sound.channels, 2u);
  ASSERT_EQ(sound.frames(), 14400u);
  // Channels in order (right is the negated left) and a 1 kHz tone: about two
  // zero crossings per millisecond.
  size_t mismatched = 0, crossings = 0;
  for (size_t i = 0; i < sound.frames(); ++i) {
    if (sound.samples[2 * i + 1] != -sound.samples[2 * i]) ++mismatched;
    // Samples are interleaved, left at 2i and right at 2i+1. A crossing is a sign change between a
    // left sample and the left sample of the frame before.
    if (i > 0 && (sound.samples[2 * i] >= 0) != (sound.samples[2 * i - 2] >= 0)) ++crossings;
  }
  EXPECT_EQ(mismatched, 0u);
  // A 1 kHz tone over 300 ms has 300 cycles with two crossings each, so 600 crossings, with a
  // tolerance of ±3.
  EXPECT_NEAR(static_cast<double>(crossings), 600.0, 3.0);
}

}  // namespace
}  // namespace pelko::studio
