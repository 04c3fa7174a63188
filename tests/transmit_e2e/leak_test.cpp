// Nothing leaks over a long run of premiere-host -> pelkoTransmit -> Studio.
// One premiere-host plays a Premiere Pro sequence with sound for the whole
// run while After Effects hosts (two instances each) come and go one after
// the other. The Premiere host holds twice, after a warm-up and at the end:
// nothing flows then, so what Studio and the host hold settles, and what they
// hold at the second hold must not exceed what they held at the first:
// descriptors, sockets, surfaces (memfds) and their mappings, threads, and
// the runtime folder's entries. Before the first hold one After Effects host
// has come and gone, so Studio's After Effects source is in the same state at
// both holds.
//   PELKO_TRANSMIT_LEAK_SECONDS: the run between the holds (default 60)
#include <gtest/gtest.h>

#include <algorithm>
#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <map>
#include <memory>
#include <optional>
#include <regex>
#include <string>
#include <thread>
#include <vector>

#include "hosts/studio/testkit/display_suite.h"
#include "hosts/studio/testkit/studio_run.h"
#include "tests/resolve_e2e/proc.h"
#include "tests/testkit/child.h"

namespace {

namespace fs = std::filesystem;
namespace testkit = pelko::studio::testkit;
using namespace std::chrono_literals;
using pelko::testkit::Usage;
using resolve_e2e::Proc;
using Clock = std::chrono::steady_clock;

constexpr int kRate = 30;           // the Premiere sequence's pictures per second
constexpr int kWarmUpSeconds = 15;  // before the first hold
// The Premiere host's pool makes surfaces as pictures are in flight, up to six.
constexpr int kPoolSurfaces = 6;

// What one process holds, with its descriptors by kind.
struct Holding {
  Usage usage;
  std::map<std::string, int> kinds;
};

std::optional<Holding> HoldingOf(pid_t pid) {
  auto usage = pelko::testkit::UsageOf(pid);
  if (!usage) return std::nullopt;
  return Holding{*usage, pelko::testkit::DescriptorKinds(pid)};
}

bool SameCounts(const Usage& a, const Usage& b) {
  return a.fds == b.fds && a.sockets == b.sockets && a.memfds == b.memfds && a.threads == b.threads &&
         a.shmMappings == b.shmMappings;
}

// Entries under a folder, by kind of file.
std::map<std::string, int> FolderCounts(const std::string& dir) {
  std::map<std::string, int> counts;
  std::error_code ec;
  for (auto it = fs::recursive_directory_iterator(dir, ec); !ec && it != fs::recursive_directory_iterator();
       it.increment(ec)) {
    const auto type = it->symlink_status(ec).type();
    ++counts[type == fs::file_type::socket      ? "sockets"
             : type == fs::file_type::directory ? "folders"
                                                : "files"];
  }
  return counts;
}

// Sum of the number after `name` over the lines containing `marker`.
long Sum(const std::vector<std::string>& lines, const std::string& marker, const std::string& name) {
  const std::regex number(name + " (\\d+)");
  long sum = 0;
  for (const auto& l : lines) {
    std::smatch m;
    if (l.find(marker) != std::string::npos && std::regex_search(l, m, number)) sum += std::stol(m[1]);
  }
  return sum;
}

class TransmitLeak : public testkit::DisplaySuite {
 protected:
  void SetUp() override {
    dir_ = testkit::MakeTempDir("transmit-leak");
    fs::permissions(dir_, fs::perms::owner_all, fs::perm_options::replace);
    run_ = dir_ + "/run";
    home_ = dir_ + "/home";
    fs::create_directories(run_);
    fs::permissions(run_, fs::perms::owner_all, fs::perm_options::replace);
    const std::string mediacore = home_ + "/Library/Application Support/Adobe/Common/Plug-ins/7.0/MediaCore";
    fs::create_directories(mediacore);
    fs::copy(PELKO_TRANSMIT_BUNDLE, mediacore + "/pelkoTransmit.bundle", fs::copy_options::recursive);
  }
  void TearDown() override { fs::remove_all(dir_); }

  static std::string Do(Proc& studio, const std::string& command, const std::string& answer) {
    studio.Send(command);
    auto line = studio.Wait(
        [&](const std::string& l) { return l.rfind(answer, 0) == 0 || l.rfind("error ", 0) == 0; }, 120s);
    return line ? *line : "(no answer to " + command + ")";
  }
  std::unique_ptr<Proc> Host(std::vector<std::string> args) {
    args.insert(args.begin(), PREMIERE_HOST);
    return std::make_unique<Proc>(args, std::vector<std::string>{"XDG_RUNTIME_DIR=" + run_, "HOME=" + home_});
  }
  std::unique_ptr<Proc> AfterEffects() {
    return Host({"--app", "aftereffects", "--instances", "2", "--size", "640x360", "--rate", "25", "--frames",
                 "100", "--linger", "0.5"});
  }
  // An After Effects host's end: exit 0 and every picture disposed once.
  static void Ended(Proc& host) {
    EXPECT_EQ(host.Finish(120s), 0) << host.Text();
    EXPECT_EQ(host.With("twice=0 unknown=0 outstanding=0").size(), 1u) << host.Text();
  }

  // Once no count of any of the processes has changed for three seconds
  // (at most 90 s): what each holds, or nothing for a process that is gone.
  std::vector<std::optional<Holding>> Steady(const std::vector<pid_t>& pids) {
    const auto end = Clock::now() + 90s;
    std::vector<std::optional<Holding>> last;
    for (pid_t pid : pids) last.push_back(HoldingOf(pid));
    for (auto since = Clock::now(); Clock::now() < end && Clock::now() - since < 3s;) {
      std::this_thread::sleep_for(250ms);
      for (size_t i = 0; i < pids.size(); ++i) {
        auto now = HoldingOf(pids[i]);
        if (now.has_value() != last[i].has_value() || (now && !SameCounts(now->usage, last[i]->usage)))
          since = Clock::now();
        last[i] = std::move(now);
      }
    }
    return last;
  }

  std::string dir_, run_, home_;
};

TEST_F(TransmitLeak, NothingGrowsOverALongRun) {
  int seconds = 60;
  if (const char* s = std::getenv("PELKO_TRANSMIT_LEAK_SECONDS")) seconds = std::max(10, std::atoi(s));
  const long firstHold = long(kWarmUpSeconds) * kRate, secondHold = firstHold + long(seconds) * kRate;

  Proc studio({testkit::StudioExecutable(), "--plugins", testkit::BuildPluginDir(), "--log-level", "debug",
               "--canvas", "960x540", "--fps", std::to_string(kRate), "-"},
              {"XDG_RUNTIME_DIR=" + run_, "DISPLAY=" + display().name()});
  ASSERT_TRUE(studio.WaitPrefix("ready", 120s)) << studio.Text();
  EXPECT_EQ(Do(studio, "create p pelko_premiere_source", "created"), "created p");
  EXPECT_EQ(Do(studio, "create a pelko_aftereffects_source", "created"), "created a");
  EXPECT_EQ(Do(studio, "air p on", "air"), "air p on");
  EXPECT_EQ(Do(studio, "air a on", "air"), "air a on");

  auto premiere = Host({"--size", "960x540", "--rate", std::to_string(kRate), "--frames",
                        std::to_string(secondHold + kRate), "--hold-at", std::to_string(firstHold),
                        "--hold-at", std::to_string(secondHold), "--linger", "0.5"});
  int lives = 0;
  {
    auto ae = AfterEffects();
    ++lives;
    Ended(*ae);
  }
  ASSERT_TRUE(premiere->WaitPrefix("held after push " + std::to_string(firstHold), 300s)) << premiere->Text();
  const std::vector<pid_t> pids = {studio.pid(), premiere->pid()};
  const auto start = Steady(pids);
  ASSERT_TRUE(start[0] && start[1]) << premiere->Text();
  const auto folderStart = FolderCounts(run_);
  const size_t arrivedFrom = studio.Lines().size();

  // The run: the Premiere host plays on, After Effects hosts come and go
  // until it holds again.
  const auto t0 = Clock::now();
  premiere->Send("go");
  const std::string secondHoldLine = "held after push " + std::to_string(secondHold);
  while (premiere->With(secondHoldLine).empty() &&
         Clock::now() - t0 < std::chrono::seconds(seconds * 5 + 300)) {
    auto ae = AfterEffects();
    ++lives;
    Ended(*ae);
    if (HasFailure()) break;
  }
  ASSERT_TRUE(premiere->WaitPrefix(secondHoldLine, 300s)) << premiere->Text();
  const double ranSeconds = std::chrono::duration<double>(Clock::now() - t0).count();
  const auto end = Steady(pids);
  ASSERT_TRUE(end[0] && end[1]) << premiere->Text();
  const auto folderEnd = FolderCounts(run_);

  const char* names[] = {"Studio", "premiere-host"};
  for (size_t i = 0; i < 2; ++i) {
    const Usage& a = start[i]->usage;
    const Usage& z = end[i]->usage;
    std::printf("leak: %-13s first hold: %s\nleak: %-13s last hold:  %s\n", names[i],
                pelko::testkit::Describe(a).c_str(), names[i], pelko::testkit::Describe(z).c_str());
    // Surfaces the pool had not needed yet at the first hold may come.
    const int more = i == 1 ? std::max(0, kPoolSurfaces - a.memfds) : 0;
    const std::string change = pelko::testkit::KindsChange(start[i]->kinds, end[i]->kinds);
    SCOPED_TRACE(std::string(names[i]) + ":" + change);
    EXPECT_LE(z.fds, a.fds + more);
    EXPECT_LE(z.sockets, a.sockets);
    EXPECT_LE(z.memfds, a.memfds + more);
    EXPECT_LE(z.shmMappings, a.shmMappings + more);
    EXPECT_LE(z.threads, a.threads);
  }
  for (const auto& [kind, n] : folderStart) {
    std::printf("leak: runtime folder %s: first hold %d, last hold %d\n", kind.c_str(), n,
                folderEnd.at(kind));
  }
  EXPECT_EQ(folderEnd, folderStart);

  // The figures of the run.
  std::vector<std::string> lines = studio.Lines();
  lines.erase(lines.begin(), lines.begin() + long(arrivedFrom));
  std::printf(
      "leak: %.0f s between the holds (%d asked), %d After Effects hosts; Studio: premiere arrived %ld, "
      "shown %ld; aftereffects arrived %ld, shown %ld\n",
      ranSeconds, seconds, lives, Sum(lines, "premiere 1s: ", "arrived"),
      Sum(lines, "premiere 1s: ", "shown"), Sum(lines, "aftereffects 1s: ", "arrived"),
      Sum(lines, "aftereffects 1s: ", "shown"));
  std::fflush(stdout);

  premiere->Send("go");
  EXPECT_EQ(premiere->Finish(120s), 0) << premiere->Text();
  EXPECT_EQ(premiere->With("twice=0 unknown=0 outstanding=0").size(), 1u) << premiere->Text();
  for (const auto& l : premiere->With("played: ")) std::printf("leak: premiere-host %s\n", l.c_str());
  studio.Send("quit");
  EXPECT_EQ(studio.Finish(120s), 0) << studio.Text();
}

}  // namespace
