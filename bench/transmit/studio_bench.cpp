// Pictures per second from premiere-host into the headless Studio at 4K60:
// premiere-host plays a 60 fps 3840x2160 sequence through the signed
// pelkoTransmit bundle, in Premiere Pro mode ('BGra' floats) and in After
// Effects mode ('bgra' bytes), while Studio with pelko-transmit shows the
// source on a 60 fps canvas. Figures per mode: pushes per second the host
// managed, what the sender sent and dropped (its one-second lines), what
// Studio counted as arrived and shown (its one-second lines).
#include <algorithm>
#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <map>
#include <regex>
#include <string>
#include <vector>

#include "hosts/studio/testkit/studio_run.h"
#include "hosts/studio/testkit/xvfb.h"
#include "tests/resolve_e2e/proc.h"

namespace {

namespace fs = std::filesystem;
namespace testkit = pelko::studio::testkit;
using namespace std::chrono_literals;
using resolve_e2e::Proc;

// Per line containing `marker`: the number after each counter name.
std::vector<std::map<std::string, long>> Counters(const std::vector<std::string>& lines,
                                                  const std::string& marker,
                                                  const std::vector<std::string>& names) {
  std::vector<std::map<std::string, long>> out;
  for (const auto& l : lines) {
    if (l.find(marker) == std::string::npos) continue;
    auto& values = out.emplace_back();
    for (const auto& n : names) {
      std::smatch m;
      values[n] = std::regex_search(l, m, std::regex(n + " (\\d+)")) ? std::stol(m[1]) : 0;
    }
  }
  return out;
}

// Mean per second over the full seconds (the first and last line cover part
// of a second).
double PerSecond(const std::vector<std::map<std::string, long>>& lines, const std::string& name) {
  if (lines.size() < 3) return 0;
  double sum = 0;
  for (size_t i = 1; i + 1 < lines.size(); ++i) sum += double(lines[i].at(name));
  return sum / double(lines.size() - 2);
}

long Total(const std::vector<std::map<std::string, long>>& lines, const std::string& name) {
  long sum = 0;
  for (const auto& l : lines) sum += l.at(name);
  return sum;
}

}  // namespace

int main(int argc, char** argv) {
  const int seconds = argc > 1 ? std::max(3, std::atoi(argv[1])) : 10;
  testkit::XDisplay display;
  std::string error;
  if (!display.Start(&error)) {
    std::fprintf(stderr, "no X display: %s\n", error.c_str());
    return 1;
  }
  const std::string dir = testkit::MakeTempDir("transmit-bench");
  fs::permissions(dir, fs::perms::owner_all, fs::perm_options::replace);
  const std::string home = dir + "/home";
  const std::string mediacore = home + "/Library/Application Support/Adobe/Common/Plug-ins/7.0/MediaCore";
  fs::create_directories(mediacore);
  fs::copy(PELKO_TRANSMIT_BUNDLE, mediacore + "/pelkoTransmit.bundle", fs::copy_options::recursive);
  fs::create_directories(home + "/.pelko-monitor");
  std::ofstream(home + "/.pelko-monitor/pelko-monitor.config") << R"({"logging": {"level": "debug"}})";

  std::printf("3840x2160 at 60 fps into Studio for %d s per mode\n", seconds);
  std::printf("%-13s %9s %9s %10s %9s %7s | %s\n", "mode", "pushes/s", "sent/s", "arrived/s", "shown/s",
              "drops", "sender drops by reason");
  for (const std::string app : {"premiere", "aftereffects"}) {
    fs::remove_all(home + "/.pelko-monitor/logs");
    Proc studio({testkit::StudioExecutable(), "--plugins", testkit::BuildPluginDir(), "--log-level", "debug",
                 "--canvas", "3840x2160", "--fps", "60", "-"},
                {"XDG_RUNTIME_DIR=" + dir, "DISPLAY=" + display.name()});
    if (!studio.WaitPrefix("ready", 120s)) {
      std::fprintf(stderr, "Studio did not start:\n%s", studio.Text().c_str());
      return 1;
    }
    studio.Send("create s pelko_" + app + "_source");
    studio.Send("air s on");
    studio.WaitPrefix("air s on", 60s);

    Proc host({PREMIERE_HOST, "--app", app, "--size", "3840x2160", "--rate", "60", "--frames",
               std::to_string(seconds * 60), "--distinct", "2", "--linger", "1.5"},
              {"XDG_RUNTIME_DIR=" + dir, "HOME=" + home});
    const int code = host.Finish(std::chrono::seconds(seconds * 10 + 120));
    studio.Send("quit");
    studio.Finish(120s);
    if (code != 0) {
      std::fprintf(stderr, "premiere-host failed (%d):\n%s", code, host.Text().c_str());
      return 1;
    }
    double pushesPerSecond = 0;
    for (const auto& l : host.With("played: ")) {
      std::smatch m;
      if (std::regex_search(l, m, std::regex("pushes=(\\d+) .*seconds=([0-9.]+)")))
        pushesPerSecond = std::stod(m[1]) / std::stod(m[2]);
    }
    std::vector<std::string> senderLines;
    {
      std::ifstream log(home + "/.pelko-monitor/logs/transmit.log");
      for (std::string l; std::getline(log, l);) senderLines.push_back(l);
    }
    const std::vector<std::string> dropNames = {"busy", "no buffer", "copy", "scrub", "no studio"};
    std::vector<std::string> names = {"sent"};
    names.insert(names.end(), dropNames.begin(), dropNames.end());
    const auto sender = Counters(senderLines, "1s video: ", names);
    const auto seen = Counters(studio.Lines(), "pelko-transmit: " + app + " 1s: ", {"arrived", "shown"});
    long drops = 0;
    std::string reasons;
    for (const auto& d : dropNames) {
      drops += Total(sender, d);
      reasons += d + " " + std::to_string(Total(sender, d)) + "  ";
    }
    std::printf("%-13s %9.1f %9.1f %10.1f %9.1f %7ld | %s\n", app.c_str(), pushesPerSecond,
                PerSecond(sender, "sent"), PerSecond(seen, "arrived"), PerSecond(seen, "shown"), drops,
                reasons.c_str());
  }
  fs::remove_all(dir);
  return 0;
}
