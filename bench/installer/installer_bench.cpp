// What the carried plug-ins cost: the background read of both (unpack,
// verify, hash, version) and an install of each kind, each against a bare
// unzip of the same zips in the same run; then Studio started for real, to
// show that load returns ("ready") before the read has logged its result.
//   bench_plugin_installer [rounds]
#include <stdlib.h>
#include <unistd.h>

#include <algorithm>
#include <chrono>
#include <cstdio>
#include <filesystem>
#include <fstream>
#include <string>
#include <vector>

#include "hosts/studio/testkit/studio_run.h"
#include "hosts/studio/testkit/xvfb.h"
#include "plugins/pelko-transmit/plugin_installer.h"
#include "plugins/pelko-transmit/plugin_installer_steps.h"
#include "tests/studio_transmit/child.h"

namespace fs = std::filesystem;
namespace testkit = pelko::studio::testkit;
using Clock = std::chrono::steady_clock;

namespace {

double Ms(Clock::duration d) {
  return std::chrono::duration<double, std::milli>(d).count();
}

// Takes a copy, so the caller's order is kept; for an even count it returns the upper of the two
// middle values, and 0 when empty.
double Median(std::vector<double> v) {
  std::sort(v.begin(), v.end());
  return v.empty() ? 0 : v[v.size() / 2];
}

const std::string kResources = std::string(PELKO_STUDIO_BUNDLE) + "/Contents/Resources";

// Unpacks the named zips into a fresh folder and removes it again.
double BareUnzip(const std::vector<std::string>& zips, const std::string& tmp) {
  // The time includes starting one unzip process per zip and deleting its output.
  const auto t = Clock::now();
  for (const std::string& zip : zips) {
    // Every zip unpacks into the same folder, which is removed after each one, so each unzip
    // writes into an empty folder.
    const std::string dir = tmp + "/bare";
    const std::string cmd = std::string(UNZIP) + " -q '" + kResources + "/" + zip + "' -d '" + dir + "'";
    // A failed unzip ends the whole program, not just this measurement.
    if (std::system(cmd.c_str()) != 0) std::exit(1);
    fs::remove_all(dir);
  }
  return Ms(Clock::now() - t);
}

}  // namespace

int main(int argc, char** argv) {
  // Rounds come from the first argument, at least 1, or 5 by default.
  const int rounds = argc > 1 ? std::max(1, std::atoi(argv[1])) : 5;
  for (const char* zip : {"pelkoTransmit.bundle.zip", "pelkoResolve.ofx.bundle.zip"}) {
    if (!fs::exists(kResources + "/" + zip)) {
      std::fprintf(stderr, "missing %s/%s: build pelko_studio_carried first\n", kResources.c_str(), zip);
      return 1;
    }
  }
  const std::string dir = testkit::MakeTempDir("installer-bench");
  const std::string root = dir + "/root", home = dir + "/home", tmp = dir + "/tmp";
  // A fake install root under PELKO_ROOT, holding the Resolve application folder and separate home
  // and temp folders.
  for (const std::string& d : {root + "/Applications/DaVinci Resolve.app", home, tmp})
    fs::create_directories(d);
  // Premiere Pro and After Effects application folders, each with an Application.xml giving its
  // plug-in API version.
  for (const auto& [app, api] :
       {std::pair{"Adobe Premiere Pro 2024", "24.0"}, {"Adobe After Effects 2024", "23.1"}}) {
    fs::create_directories(root + "/Applications/" + app + "/Contents");
    std::ofstream(root + "/Applications/" + app + "/Contents/Application.xml")
        << "<Application><Plugins APIVersion=\"" << api << "\"/></Application>";
  }
  setenv("PELKO_ROOT", root.c_str(), 1);
  setenv("HOME", home.c_str(), 1);
  setenv("TMPDIR", tmp.c_str(), 1);
  // Admin prompts go to ADMIN_PROMPT, and the test answer "grant" approves them.
  setenv("PELKO_ADMIN_RUNNER", ADMIN_PROMPT, 1);
  setenv("PELKO_TEST_ADMIN_ANSWER", "grant", 1);
  g_carried_resources = kResources;

  // install and bare_one are indexed by kind 0..2, in the order of names below.
  std::vector<double> read, bare_both, install[3], bare_one[3];
  for (int r = 0; r < rounds; ++r) {
    auto t = Clock::now();
    pelko_plugin_read_carried();
    read.push_back(Ms(Clock::now() - t));
    // The bare unzip of both zips runs right after the read in the same round, so both sides of
    // the ratio see the same machine load.
    bare_both.push_back(BareUnzip({"pelkoTransmit.bundle.zip", "pelkoResolve.ofx.bundle.zip"}, tmp));
    for (uint32_t kind = 0; kind < 3; ++kind) {
      char error[256] = {};
      t = Clock::now();
      if (!pelko_plugin_install(kind, error, sizeof error)) {
        std::fprintf(stderr, "install of kind %u failed: %s\n", kind, error);
        return 1;
      }
      install[kind].push_back(Ms(Clock::now() - t));
      // Kind 2 (DaVinci Resolve) installs from the Resolve zip; kinds 0 and 1 both install from
      // the Transmit zip.
      bare_one[kind].push_back(
          BareUnzip({kind == 2 ? "pelkoResolve.ofx.bundle.zip" : "pelkoTransmit.bundle.zip"}, tmp));
    }
  }
  std::printf("carried read (both bundles): median %.1f ms; bare unzip of both %.1f ms; ratio %.1f\n",
              Median(read), Median(bare_both), Median(read) / Median(bare_both));
  const char* names[3] = {"Premiere Pro", "After Effects", "DaVinci Resolve"};
  for (int kind = 0; kind < 3; ++kind) {
    std::printf("install %s: median %.1f ms; bare unzip of its zip %.1f ms; ratio %.1f\n", names[kind],
                Median(install[kind]), Median(bare_one[kind]),
                Median(install[kind]) / Median(bare_one[kind]));
  }

  // Studio itself: "ready" is printed once obs_module_load returned.
  testkit::XDisplay display;
  std::string error;
  if (!display.Start(&error)) {
    std::fprintf(stderr, "no display for Studio: %s\n", error.c_str());
    return 1;
  }
  std::vector<double> ready_ms, read_ms;
  int ready_first = 0;
  for (int r = 0; r < rounds; ++r) {
    const auto t0 = Clock::now();
    transmit_test::Child studio(
        {testkit::StudioExecutable(), "--plugins", testkit::BuildPluginDir(), "--log-level", "info", "-"},
        {"XDG_RUNTIME_DIR=" + dir, "DISPLAY=" + display.name(), "PELKO_ROOT=" + root, "HOME=" + home,
         "TMPDIR=" + tmp});
    int carried = 0;
    double ready_at = -1, read_at = -1;
    int order = 0, ready_order = -1, read_order = -1;
    // Keeps reading matching lines until "ready" has been seen and "this Studio carries" has
    // appeared twice, once per bundle.
    while (ready_at < 0 || carried < 2) {
      auto line = studio.Wait(
          [](const std::string& l) {
            // rfind at position 0 is a prefix test for "ready".
            return l.rfind("ready", 0) == 0 || l.find("this Studio carries") != std::string::npos;
          },
          120);
      // Wait gave nothing within 120 seconds; the Studio output so far is printed to show why.
      if (!line) {
        std::fprintf(stderr, "Studio:\n%s\n", studio.Text().c_str());
        return 1;
      }
      ++order;
      if (line->rfind("ready", 0) == 0) {
        ready_at = Ms(Clock::now() - t0);
        ready_order = order;
      } else if (++carried == 2) {
        read_at = Ms(Clock::now() - t0);
        read_order = order;
      }
    }
    // order rises by one for each matched line, so the two positions differ and this adds 1 only
    // when "ready" came earlier.
    ready_first += ready_order < read_order;
    ready_ms.push_back(ready_at);
    read_ms.push_back(read_at);
    studio.Send("quit");
    studio.Finish(120);
  }
  std::printf(
      "Studio: \"ready\" after %.0f ms, carried read logged after %.0f ms (medians); ready came first in "
      "%d of %d starts\n",
      Median(ready_ms), Median(read_ms), ready_first, rounds);
  fs::remove_all(dir);
  return 0;
}
