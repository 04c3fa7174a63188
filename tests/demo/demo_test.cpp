// A short run of the demo on this build: the summary's figures and the canvas,
// each quadrant showing its source.
#include <gtest/gtest.h>
#include <sys/wait.h>

#include <algorithm>
#include <cmath>
#include <cstdio>
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <iterator>
#include <regex>
#include <sstream>
#include <string>
#include <vector>

#include "hosts/studio/png_io.h"
#include "hosts/studio/wav_io.h"

namespace fs = std::filesystem;

namespace {

struct Rgb {
  int r, g, b;
};

Rgb Pixel(const pelko::studio::Image& image, uint32_t x, uint32_t y) {
  return {int(image.At(x, y, 0)), int(image.At(x, y, 1)), int(image.At(x, y, 2))};
}

// Runs the demo script; exit status, and what it printed.
int RunDemo(const std::string& settings, std::string* text) {
  const std::string command = settings + " bash '" PELKO_SOURCE_DIR "/scripts/demo.sh' 2>&1";
  FILE* pipe = popen(command.c_str(), "r");
  if (!pipe) return -1;
  char buf[4096];
  while (size_t n = fread(buf, 1, sizeof buf, pipe)) text->append(buf, n);
  const int status = pclose(pipe);
  return WIFEXITED(status) ? WEXITSTATUS(status) : -1;
}

TEST(Demo, AStepThatCannotStartIsNamedInOneLine) {
  const std::string out = fs::temp_directory_path() / ("pelko-demo-fail-" + std::to_string(getpid()));
  std::string text;
  EXPECT_EQ(RunDemo("DEMO_SKIP_BUILD=1 BUILD_DIR=" + out + "/no-build DEMO_OUT=" + out, &text), 1);
  EXPECT_NE(text.find("demo: step \"checking the build in " + out + "/no-build\" could not start: " + out +
                      "/no-build/pelko-studio.app/Contents/MacOS/pelko-studio is missing\n"),
            std::string::npos)
      << text;
  fs::remove_all(out);
}

// The cells of the summary's row that starts with `name`.
std::vector<std::string> Row(const std::string& summary, const std::string& name) {
  std::istringstream in(summary);
  std::string line;
  while (std::getline(in, line)) {
    if (line.rfind("| " + name + " |", 0) != 0) continue;
    std::vector<std::string> cells;
    std::istringstream cols(line.substr(1));
    std::string cell;
    while (std::getline(cols, cell, '|')) {
      const auto a = cell.find_first_not_of(' '), b = cell.find_last_not_of(' ');
      if (a != std::string::npos) cells.push_back(cell.substr(a, b - a + 1));
    }
    return cells;
  }
  return {};
}

TEST(Demo, ShortRunDeliversEverySourceAndLeavesItsOutput) {
  const std::string out = fs::temp_directory_path() / ("pelko-demo-test-" + std::to_string(getpid()));
  std::string text;
  // With the meeting: a LiveKit server, a Chromium participant and the
  // player's decoder share the machine with both editors.
  ASSERT_EQ(RunDemo("DEMO_SECONDS=6 DEMO_SKIP_BUILD=1 BUILD_DIR='" + std::string(PELKO_BUILD_DIR) +
                        "' DEMO_OUT='" + out + "'",
                    &text),
            0)
      << text;
  std::printf("%s", text.c_str());

  // One progress line per step, then one line of figures per second.
  EXPECT_NE(text.find("] both editors arrive in Studio"), std::string::npos);
  EXPECT_NE(text.find("  t=6s  resolve "), std::string::npos) << text;
  // Latency per picture (median/p99 of the second's stamped pictures) and
  // the sound level in the live lines.
  EXPECT_TRUE(std::regex_search(
      text, std::regex("  premiere \\d+/s latency -?\\d+/-?\\d+ ms drops \\d+ level -?[0-9.]+ dBFS")))
      << text;
  EXPECT_NE(text.find("/s level "), std::string::npos) << "no meeting figures in the live lines";

  std::ifstream summary_file(out + "/summary.md");
  std::stringstream summary;
  summary << summary_file.rdbuf();
  for (const char* word : {"resolve", "premiere"}) {
    SCOPED_TRACE(word);
    const auto row = Row(summary.str(), word);
    ASSERT_GE(row.size(), 8u) << summary.str();
    const std::vector<std::string> cells(row.begin() + 1, row.end());
    // sent (by the plug-in), delivered and shown per second; latency per
    // picture, median and p99 in ms, over the pictures timed; the sender's
    // drops by reason. The floors say that pictures flow all along; the
    // figures themselves are the summary's (a loaded 2-core machine cuts them
    // to a third at times).
    EXPECT_GE(std::atoi(cells[0].c_str()), 5) << summary.str();
    EXPECT_GE(std::atoi(cells[1].c_str()), 5) << summary.str();
    EXPECT_GE(std::atoi(cells[2].c_str()), 5) << summary.str();
    const double median = std::atof(cells[3].c_str()), p99 = std::atof(cells[4].c_str());
    EXPECT_TRUE(cells[3] != "n/a" && median > 0 && median < 500) << summary.str();
    EXPECT_GE(p99, median) << summary.str();
    // 6 s of pictures at 5 or more a second, each found by its stamp.
    EXPECT_GE(std::atoi(cells[5].c_str()), 20) << summary.str();
    // Both editors play a tone.
    ASSERT_GE(row.size(), 13u) << summary.str();
    EXPECT_GT(std::atof(cells[11].c_str()), -60.0) << "sound level: " << summary.str();
    EXPECT_TRUE(cells[6] == "none" || std::regex_match(cells[6], std::regex("[a-z ]+ \\d+(, [a-z ]+ \\d+)*")))
        << summary.str();
  }
  for (const char* component : {"| pelko-studio | ", "| resolve-host | ", "| pulseaudio (sound server) | "}) {
    EXPECT_NE(summary.str().find(component), std::string::npos) << component;
  }
  EXPECT_GT(fs::file_size(out + "/statistics.log"), 0u);

  // The meeting player: the participant's pictures arrive every second, with
  // sound; the switch figures are there.
  const auto meeting = Row(summary.str(), "participant");
  ASSERT_EQ(meeting.size(), 6u) << summary.str();
  EXPECT_GE(std::atoi(meeting[1].c_str()), 5) << "pictures per second: " << summary.str();
  // The browser leaves silence out (Opus DTX): half the frames and fewer.
  EXPECT_GT(std::atoi(meeting[2].c_str()), 4800) << "sound frames per second: " << summary.str();
  EXPECT_GT(std::atof(meeting[3].c_str()), -60.0) << "sound level: " << summary.str();
  EXPECT_GT(std::atoi(meeting[5].c_str()), std::atoi(meeting[4].c_str())) << summary.str();

  // Sound from both editors reached Studio: a WAV per source, not silent.
  for (const char* word : {"resolve", "premiere", "meeting"}) {
    pelko::studio::Sound sound;
    std::string error;
    ASSERT_TRUE(pelko::studio::ReadWav(out + "/" + word + ".wav", &sound, &error)) << word << ": " << error;
    float peak = 0;
    for (float v : sound.samples) peak = std::max(peak, std::abs(v));
    EXPECT_GE(sound.frames(), 48000u) << word;
    EXPECT_GT(peak, std::string(word) == "meeting" ? 0.01f : 0.1f) << word;
  }

  // The canvas recording: an MP4 with an H.264 and an AAC track, frames counted by libobs.
  std::ifstream mp4_file(out + "/canvas.mp4", std::ios::binary);
  const std::string mp4((std::istreambuf_iterator<char>(mp4_file)), std::istreambuf_iterator<char>());
  ASSERT_GT(mp4.size(), 8u);
  EXPECT_EQ(mp4.substr(4, 4), "ftyp");
  for (const char* box : {"moov", "avc1", "mp4a"}) EXPECT_NE(mp4.find(box), std::string::npos) << box;
  const auto frames_at = summary.str().find("canvas.mp4 frames=");
  ASSERT_NE(frames_at, std::string::npos) << summary.str();
  EXPECT_GE(std::atoi(summary.str().c_str() + frames_at + 18), 90) << "5 s at 30 fps";

  // The plot of the run, embedded in the summary.
  pelko::studio::Image plot;
  std::string plot_error;
  ASSERT_TRUE(pelko::studio::ReadPng(out + "/figures.png", &plot, &plot_error)) << plot_error;
  EXPECT_EQ(plot.width, 1000u);
  EXPECT_NE(summary.str().find("](figures.png)"), std::string::npos);

  pelko::studio::Image canvas;
  std::string error;
  ASSERT_TRUE(pelko::studio::ReadPng(out + "/canvas.png", &canvas, &error)) << error;
  ASSERT_EQ(canvas.width, 1280u);
  ASSERT_EQ(canvas.height, 720u);
  ASSERT_EQ(canvas.bits, 8);
  // Top left, the Resolve clip: colour bars (their order moves with the
  // frame); red, green and blue are among the eight.
  bool red = false, green = false, blue = false;
  for (uint32_t x = 40; x < 640; x += 80) {
    const Rgb p = Pixel(canvas, x, 120);
    red = red || (p.r > 150 && p.g < 80 && p.b < 80);
    green = green || (p.g > 150 && p.r < 80 && p.b < 80);
    blue = blue || (p.b > 150 && p.r < 80 && p.g < 80);
  }
  EXPECT_TRUE(red && green && blue) << "no colour bars in the Resolve quadrant";
  // Top right, the Premiere sequence: red grows to the right, green downwards,
  // and a white column (the sequence's marker) runs from top to bottom.
  // The marker can cover one probe; the low end takes the smaller of two probes 30 pixels apart.
  for (uint32_t y : {60u, 300u}) {
    const int left = std::min(Pixel(canvas, 650, y).r, Pixel(canvas, 680, y).r);
    const int right = Pixel(canvas, 1260, y).r;
    EXPECT_GT(right - left, 150) << "y=" << y;
  }
  for (uint32_t x : {700u, 1000u}) {
    const int top = std::min(Pixel(canvas, x, 10).g, Pixel(canvas, x + 30, 10).g);
    const int bottom = Pixel(canvas, x, 350).g;
    EXPECT_GT(bottom - top, 150) << "x=" << x;
  }
  bool marker = false;
  for (uint32_t x = 640; x < 1280 && !marker; ++x) {
    marker = true;
    for (uint32_t y : {20u, 180u, 340u}) {
      const Rgb p = Pixel(canvas, x, y);
      marker = marker && p.r > 240 && p.g > 240 && p.b > 240;
    }
  }
  EXPECT_TRUE(marker) << "no marker column in the Premiere quadrant";
  // Bottom right, the wedge: grey bands growing lighter from left to right.
  int previous = -1;
  for (uint32_t x = 660; x < 1200; x += 58) {
    const Rgb p = Pixel(canvas, x, 540);
    EXPECT_LE(std::abs(p.r - p.g) + std::abs(p.g - p.b), 6) << "x=" << x;
    EXPECT_GT(p.g, previous) << "x=" << x;
    previous = p.g;
  }
  // Bottom left, the participant: Chromium's fake camera, a picture with
  // detail that moves between the two looks at the canvas.
  pelko::studio::Image later;
  ASSERT_TRUE(pelko::studio::ReadPng(out + "/canvas-later.png", &later, &error)) << error;
  ASSERT_EQ(later.width, canvas.width);
  // Most of the fake camera's picture stands still (only its clock and a
  // sweeping circle move), so motion is counted in clearly changed pixels,
  // not in an average a still background dilutes; a frozen player changes none.
  double sum = 0, squares = 0;
  int n = 0, moved = 0;
  for (uint32_t y = 370; y < 710; ++y) {
    for (uint32_t x = 10; x < 630; ++x) {
      const Rgb a = Pixel(canvas, x, y), b = Pixel(later, x, y);
      const double v = (a.r + a.g + a.b) / 3.0;
      sum += v;
      squares += v * v;
      moved += std::abs(a.r - b.r) + std::abs(a.g - b.g) + std::abs(a.b - b.b) > 90;
      ++n;
    }
  }
  const double mean = sum / n, spread = std::sqrt(std::max(0.0, squares / n - mean * mean));
  EXPECT_GT(mean, 20) << "the meeting quadrant is black";
  EXPECT_GT(spread, 10) << "the meeting quadrant is flat";
  EXPECT_GE(moved, 40) << "the meeting quadrant does not move (" << moved << " pixels changed)";
  fs::remove_all(out);
}

}  // namespace
