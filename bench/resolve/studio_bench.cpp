// How many pictures per second reach Studio from a 60 fps clip: resolve-host
// plays the clip through the signed pelkoResolve bundle (output not checked,
// as in a timing run) while the headless Studio with pelko-transmit shows
// the Resolve source on a 60 fps canvas. Figures per size: renders per
// second the host managed, what the sender sent and dropped (its one-second
// lines), what Studio counted as arrived and shown (its one-second lines).
// With --gpu the host renders in GPU mode (Metal, its own command queue).
#include <stdlib.h>

#include <chrono>
#include <cstdio>
#include <filesystem>
#include <fstream>
#include <map>
#include <memory>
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

// The named counters of every line that contains `line`, in order.
std::vector<std::map<std::string, long>> PerLine(const std::vector<std::string>& lines,
                                                 const std::string& line,
                                                 const std::vector<std::string>& counters) {
  std::vector<std::map<std::string, long>> out;
  for (const auto& l : lines) {
    if (l.find(line) == std::string::npos) continue;
    auto& values = out.emplace_back();
    for (const auto& c : counters) {
      std::smatch m;
      if (std::regex_search(l, m, std::regex(c + " (\\d+)"))) values[c] = std::stol(m[1]);
    }
  }
  return out;
}

// Mean per second of one counter over the full seconds (the first and last
// line of a run cover part of a second).
double PerSecond(const std::vector<std::map<std::string, long>>& lines, const std::string& counter) {
  const size_t first = lines.size() >= 3 ? 1 : 0, last = lines.size() >= 3 ? lines.size() - 1 : lines.size();
  if (first >= last) return 0;
  double sum = 0;
  for (size_t i = first; i < last; ++i) sum += double(lines[i].at(counter));
  return sum / double(last - first);
}

long Total(const std::vector<std::map<std::string, long>>& lines, const std::string& counter) {
  long sum = 0;
  for (const auto& l : lines) sum += l.at(counter);
  return sum;
}

}  // namespace

int main(int argc, char** argv) {
  int seconds = 10;
  bool gpu = false;
  for (int i = 1; i < argc; ++i) {
    if (std::string(argv[i]) == "--gpu")
      gpu = true;
    else
      seconds = std::max(3, std::atoi(argv[i]));
  }
  testkit::XDisplay display;
  std::string error;
  if (!display.Start(&error)) {
    std::fprintf(stderr, "no X display: %s\n", error.c_str());
    return 1;
  }
  const std::string dir = testkit::MakeTempDir("resolve-bench");
  fs::permissions(dir, fs::perms::owner_all, fs::perm_options::replace);
  const std::string root = dir + "/root", home = dir + "/home";
  fs::create_directories(root + "/usr/OFX/Plugins");
  fs::copy(PELKO_RESOLVE_BUNDLE, root + "/usr/OFX/Plugins/pelkoResolve.ofx.bundle",
           fs::copy_options::recursive);
  fs::create_directories(home + "/.pelko-monitor");
  std::ofstream(home + "/.pelko-monitor/pelko-monitor.config") << R"({"logging": {"level": "debug"}})";

  std::printf("60 fps clip into Studio for %d s per size, %s mode\n", seconds, gpu ? "GPU" : "CPU");
  std::printf("%-10s %10s %10s %10s %10s %10s | %s\n", "size", "renders/s", "sent/s", "arrived/s", "shown/s",
              "drops", "sender drops by reason");
  for (const auto& [width, height] : {std::pair{1920, 1080}, std::pair{1280, 720}}) {
    const int w = width, h = height;
    const std::string size = std::to_string(w) + "x" + std::to_string(h);
    fs::remove_all(home + "/.pelko-monitor/logs");
    Proc studio({testkit::StudioExecutable(), "--plugins", testkit::BuildPluginDir(), "--log-level", "debug",
                 "--canvas", size, "--fps", "60", "-"},
                {"XDG_RUNTIME_DIR=" + dir, "DISPLAY=" + display.name()});
    if (!studio.WaitPrefix("ready", 120s)) {
      std::fprintf(stderr, "Studio did not start:\n%s", studio.Text().c_str());
      return 1;
    }
    studio.Send("create r pelko_resolve_source");
    studio.Send("air r on");
    studio.WaitPrefix("air r on", 60s);

    const auto t0 = std::chrono::steady_clock::now();
    std::vector<std::string> hostArgs = {
        RESOLVE_HOST,  "--size",   size, "--rate", "60", "--duration", std::to_string(seconds),
        "--no-verify", "--linger", "1.5"};
    if (gpu) hostArgs.push_back("--gpu");
    Proc host(hostArgs, {"XDG_RUNTIME_DIR=" + dir, "PELKO_ROOT=" + root, "HOME=" + home});
    const int code = host.Finish(std::chrono::seconds(seconds * 10 + 60));
    const double wall = std::chrono::duration<double>(std::chrono::steady_clock::now() - t0).count() - 1.5;
    studio.Send("quit");
    studio.Finish(120s);
    if (code != 0) {
      std::fprintf(stderr, "resolve-host failed (%d):\n%s", code, host.Text().c_str());
      return 1;
    }

    const double renders = double(host.With("render inst=0 ").size());
    std::vector<std::string> senderLines;
    {
      std::ifstream log(home + "/.pelko-monitor/logs/transmit.log");
      for (std::string l; std::getline(log, l);) senderLines.push_back(l);
    }
    const std::vector<std::string> dropNames = {"busy", "no buffer", "deeper node", "no studio", "copy"};
    std::vector<std::string> senderCounters = {"sent"};
    senderCounters.insert(senderCounters.end(), dropNames.begin(), dropNames.end());
    const auto sender = PerLine(senderLines, "1s video: ", senderCounters);
    const auto seen = PerLine(studio.Lines(), "pelko-transmit: resolve 1s: ", {"arrived", "shown"});
    long drops = 0;
    std::string reasons;
    for (const auto& d : dropNames) {
      drops += Total(sender, d);
      reasons += d + " " + std::to_string(Total(sender, d)) + "  ";
    }
    std::printf("%-10s %10.1f %10.1f %10.1f %10.1f %10ld | %s\n", size.c_str(), renders / wall,
                PerSecond(sender, "sent"), PerSecond(seen, "arrived"), PerSecond(seen, "shown"), drops,
                reasons.c_str());
  }
  fs::remove_all(dir);
  return 0;
}
