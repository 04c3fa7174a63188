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
#include <map>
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

// The summary's source table: word -> cells after the name.
std::map<std::string, std::vector<std::string>> SourceRows(const std::string& summary) {
  std::map<std::string, std::vector<std::string>> rows;
  std::istringstream in(summary);
  std::string line;
  while (std::getline(in, line)) {
    if (line.rfind("| resolve |", 0) != 0 && line.rfind("| premiere |", 0) != 0) continue;
    std::vector<std::string> cells;
    std::istringstream cols(line.substr(1));
    std::string cell;
    while (std::getline(cols, cell, '|')) {
      const auto a = cell.find_first_not_of(' '), b = cell.find_last_not_of(' ');
      if (a != std::string::npos) cells.push_back(cell.substr(a, b - a + 1));
    }
    if (!cells.empty()) rows[cells[0]] = std::vector<std::string>(cells.begin() + 1, cells.end());
  }
  return rows;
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

TEST(Demo, ShortRunDeliversEverySourceAndLeavesItsOutput) {
  const std::string out = fs::temp_directory_path() / ("pelko-demo-test-" + std::to_string(getpid()));
  std::string text;
  // Without the meeting: on a busy 2-core machine its browser, LiveKit server
  // and decoder take the editors below the rates checked here
  // (tests/studio_meeting covers the meeting player).
  ASSERT_EQ(RunDemo("DEMO_MEETING=0 DEMO_SECONDS=6 DEMO_SKIP_BUILD=1 BUILD_DIR='" +
                        std::string(PELKO_BUILD_DIR) + "' DEMO_OUT='" + out + "'",
                    &text),
            0)
      << text;
  std::printf("%s", text.c_str());

  // One progress line per step, then one line of figures per second.
  EXPECT_NE(text.find("] both editors arrive in Studio"), std::string::npos);
  EXPECT_NE(text.find("  t=6s  resolve "), std::string::npos) << text;

  std::ifstream summary_file(out + "/summary.md");
  std::stringstream summary;
  summary << summary_file.rdbuf();
  const auto rows = SourceRows(summary.str());
  for (const char* word : {"resolve", "premiere"}) {
    SCOPED_TRACE(word);
    ASSERT_EQ(rows.count(word), 1u) << summary.str();
    const auto& cells = rows.at(word);
    ASSERT_GE(cells.size(), 5u);
    // sent, delivered and shown per second; latency average in ms.
    EXPECT_EQ(cells[0], "25");
    EXPECT_GE(std::atoi(cells[1].c_str()), 20) << summary.str();
    EXPECT_GE(std::atoi(cells[2].c_str()), 20) << summary.str();
    const int latency = std::atoi(cells[3].c_str());
    EXPECT_TRUE(cells[3] != "n/a" && latency >= 0 && latency < 500) << cells[3];
  }
  for (const char* component : {"| pelko-studio | ", "| resolve-host | ", "| pulseaudio (sound server) | "}) {
    EXPECT_NE(summary.str().find(component), std::string::npos) << component;
  }
  EXPECT_GT(fs::file_size(out + "/statistics.log"), 0u);

  // Sound from both editors reached Studio: a WAV per source, not silent.
  for (const char* word : {"resolve", "premiere"}) {
    pelko::studio::Sound sound;
    std::string error;
    ASSERT_TRUE(pelko::studio::ReadWav(out + "/" + word + ".wav", &sound, &error)) << word << ": " << error;
    float peak = 0;
    for (float v : sound.samples) peak = std::max(peak, std::abs(v));
    EXPECT_GE(sound.frames(), 48000u) << word;
    EXPECT_GT(peak, 0.1f) << word;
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
  fs::remove_all(out);
}

}  // namespace
