// A long review session with things going wrong: resolve-host and
// premiere-host send 60 pictures a second with sound, the headless Studio
// shows both, and meetrelay (Studio's child, in a real LiveKit room with a
// Chromium participant) serves two WHEP players. On a seeded schedule a
// sender, Studio or meetrelay is killed with SIGKILL and started again, or a
// player reconnects; pictures must flow again soon after each restart. At
// the end nothing may be left over in any process, in the runtime folder or
// in /dev/shm, and memory must not have grown.
//
// Settings: PELKO_SOAK_SECONDS (length of the schedule, default 120),
// PELKO_SOAK_SEED (default 18), PELKO_SOAK_FLOW_MS (the longest time from a
// restart to pictures flowing again, default 1000), PELKO_SOAK_ONLY (only the
// events whose names hold this text, e.g. "Studio").
#include <gtest/gtest.h>
#include <signal.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <atomic>
#include <chrono>
#include <condition_variable>
#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <map>
#include <memory>
#include <mutex>
#include <optional>
#include <random>
#include <regex>
#include <sstream>
#include <string>
#include <thread>
#include <vector>

#include "hosts/studio/testkit/sound_server.h"
#include "hosts/studio/testkit/studio_run.h"
#include "hosts/studio/testkit/xvfb.h"
#include "hosts/studio/wav_io.h"
#include "tests/meetrelay_room/livekit_kit.h"
#include "tests/testkit/child.h"

namespace {

namespace fs = std::filesystem;
namespace studiokit = pelko::studio::testkit;
using namespace std::chrono_literals;
using pelko::testkit::Child;
using pelko::testkit::Usage;
using pelko::testkit::UsageOf;
using Clock = std::chrono::steady_clock;

const std::string kRoom = "soak-room";
const std::string kCode = "soak-7Qx";
const std::string kPassword = "pw-soak-Lm3";
const std::vector<std::string> kWords = {"resolve", "premiere"};
const std::vector<std::string> kPlayers = {"p1", "p2"};

long Setting(const char* name, long fallback) {
  const char* v = std::getenv(name);
  return v && *v ? std::strtol(v, nullptr, 10) : fallback;
}

double Ms(Clock::duration d) {
  return std::chrono::duration<double, std::milli>(d).count();
}

// Every output line of a program with the time it arrived, kept by a thread
// of its own so that the times are those of arrival, not of a later look.
class Tail {
 public:
  explicit Tail(Child& child) : child_(child), reader_([this] { Run(); }) {}
  ~Tail() {
    stop_ = true;
    reader_.join();
  }
  size_t Size() {
    std::lock_guard<std::mutex> lock(mu_);
    return lines_.size();
  }
  // The first line from index `from` on that matches; its arrival time and index.
  std::optional<std::pair<Clock::time_point, size_t>> Find(const std::regex& re, size_t from,
                                                           std::chrono::milliseconds timeout) {
    std::unique_lock<std::mutex> lock(mu_);
    const auto end = Clock::now() + timeout;
    for (size_t i = from;;) {
      for (; i < lines_.size(); ++i) {
        if (std::regex_search(lines_[i].second, re)) return std::make_pair(lines_[i].first, i);
      }
      if (ended_ || cv_.wait_until(lock, end) == std::cv_status::timeout) {
        for (; i < lines_.size(); ++i)
          if (std::regex_search(lines_[i].second, re)) return std::make_pair(lines_[i].first, i);
        return std::nullopt;
      }
    }
  }
  std::string At(size_t index) {
    std::lock_guard<std::mutex> lock(mu_);
    return lines_.at(index).second;
  }
  std::vector<std::string> Matching(const std::regex& re) {
    std::lock_guard<std::mutex> lock(mu_);
    std::vector<std::string> out;
    for (const auto& l : lines_)
      if (std::regex_search(l.second, re)) out.push_back(l.second);
    return out;
  }
  std::string Last(size_t count) {
    std::lock_guard<std::mutex> lock(mu_);
    std::string text;
    for (size_t i = lines_.size() > count ? lines_.size() - count : 0; i < lines_.size(); ++i)
      text += lines_[i].second + "\n";
    return text;
  }

 private:
  void Run() {
    while (!stop_) {
      auto line = child_.NextLine(100ms);
      std::lock_guard<std::mutex> lock(mu_);
      if (line) {
        lines_.emplace_back(Clock::now(), *line);
        cv_.notify_all();
      } else if (child_.WaitExit(0ms)) {
        ended_ = true;
        cv_.notify_all();
      }
    }
  }
  Child& child_;
  std::mutex mu_;
  std::condition_variable cv_;
  std::vector<std::pair<Clock::time_point, std::string>> lines_;
  bool ended_ = false;
  std::atomic<bool> stop_{false};
  std::thread reader_;
};

// A program of the session with its tail. Lines matching `keep` outlive
// each life of the program (its figures over the whole run).
struct Running {
  std::unique_ptr<Child> child;
  std::unique_ptr<Tail> tail;
  Clock::time_point started;
  std::regex keep{"1s video: | 1s: arrived "};
  std::vector<std::string> kept;
  void Start(const std::vector<std::string>& argv, const std::vector<std::string>& env) {
    Retire();
    started = Clock::now();
    child = std::make_unique<Child>(argv, env);
    tail = std::make_unique<Tail>(*child);
  }
  void Retire() {
    if (!tail) return;
    for (auto& l : tail->Matching(keep)) kept.push_back(std::move(l));
    tail.reset();
    child.reset();
  }
  // SIGKILL to the program alone; it is then reaped.
  void Kill() {
    child->Signal(SIGKILL);
    child->WaitExit(10s);
  }
  std::vector<std::string> Kept() {
    std::vector<std::string> all = kept;
    if (tail)
      for (auto& l : tail->Matching(keep)) all.push_back(std::move(l));
    return all;
  }
};

struct Figures {
  std::map<std::string, long> sent, failed, shown, arrived, replaced, gaps, offAir, soundFrames;
  std::map<std::string, std::map<std::string, long>> dropped;  // word -> reason -> count
};

// Adds the `1s video:` lines of a host's output.
void AddSenderFigures(const std::vector<std::string>& lines, const std::string& word, Figures& f) {
  static const std::regex video("1s video: .*, sent (\\d+), failed (\\d+),.*; dropped: (.*); audio:");
  static const std::regex reason("([a-z ]+) (\\d+)");
  for (const auto& l : lines) {
    std::smatch m;
    if (!std::regex_search(l, m, video)) continue;
    f.sent[word] += std::stol(m[1]);
    f.failed[word] += std::stol(m[2]);
    const std::string drops = m[3];
    for (auto it = std::sregex_iterator(drops.begin(), drops.end(), reason); it != std::sregex_iterator();
         ++it) {
      std::string name = (*it)[1];
      name.erase(0, name.find_first_not_of(' '));
      f.dropped[word][name] += std::stol((*it)[2]);
    }
  }
}

// Adds Studio's statistics lines.
void AddStudioFigures(const std::vector<std::string>& lines, Figures& f) {
  static const std::regex stats(
      "pelko-transmit: (\\w+) 1s: arrived (\\d+) \\(gaps (\\d+),.*\\), shown (\\d+), replaced (\\d+),.*off "
      "air "
      "(\\d+); audio: doorbells \\d+, frames (\\d+),");
  for (const auto& l : lines) {
    std::smatch m;
    if (!std::regex_search(l, m, stats)) continue;
    const std::string w = m[1];
    f.arrived[w] += std::stol(m[2]);
    f.gaps[w] += std::stol(m[3]);
    f.shown[w] += std::stol(m[4]);
    f.replaced[w] += std::stol(m[5]);
    f.offAir[w] += std::stol(m[6]);
    f.soundFrames[w] += std::stol(m[7]);
  }
}

// Files in a folder tree by kind: sockets and everything else.
std::map<std::string, int> FolderCounts(const std::string& dir) {
  std::map<std::string, int> counts{{"sockets", 0}, {"other files", 0}};
  std::error_code ec;
  for (auto it = fs::recursive_directory_iterator(dir, ec); it != fs::recursive_directory_iterator();
       it.increment(ec)) {
    if (ec) break;
    if (it->is_socket(ec))
      ++counts["sockets"];
    else if (!it->is_directory(ec))
      ++counts["other files"];
  }
  return counts;
}

std::vector<std::string> ShmObjects() {
  std::vector<std::string> names;
  std::error_code ec;
  for (const auto& e : fs::directory_iterator("/dev/shm", ec))
    if (e.path().filename().string().rfind("pelko", 0) == 0) names.push_back(e.path().filename());
  std::sort(names.begin(), names.end());
  return names;
}

// A process's descriptors by what they are (numbers left out; sockets by
// protocol and state, from the process's /proc/net tables).
std::map<std::string, int> FdKinds(pid_t pid) {
  const std::string proc = "/proc/" + std::to_string(pid);
  std::map<std::string, std::string> sockets;  // inode -> protocol and state
  for (const char* table : {"tcp", "tcp6", "udp", "udp6"}) {
    std::ifstream in(proc + "/net/" + table);
    std::string line;
    std::getline(in, line);
    while (std::getline(in, line)) {
      std::istringstream f(line);
      std::string sl, local, remote, state, queues, timer, retr, uid, timeout, inode;
      f >> sl >> local >> remote >> state >> queues >> timer >> retr >> uid >> timeout >> inode;
      sockets[inode] = std::string(table) + " state " + state;
    }
  }
  std::map<std::string, int> kinds;
  std::error_code ec;
  for (const auto& e : fs::directory_iterator(proc + "/fd", ec)) {
    std::string target = fs::read_symlink(e.path(), ec).string();
    if (ec) continue;
    if (target.rfind("socket:[", 0) == 0) {
      auto it = sockets.find(target.substr(8, target.size() - 9));
      target = it == sockets.end() ? "socket (unix)" : "socket " + it->second;
    } else if (auto at = target.find(":["); at != std::string::npos && target[0] != '/') {
      target.resize(at);
    }
    ++kinds[target];
  }
  return kinds;
}

std::string KindsDiff(const std::map<std::string, int>& a, const std::map<std::string, int>& b) {
  std::string out;
  std::map<std::string, int> all = a;
  for (const auto& [k, n] : b) all.emplace(k, 0);
  for (const auto& [k, n] : all) {
    const int before = a.count(k) ? a.at(k) : 0, after = b.count(k) ? b.at(k) : 0;
    if (before != after) out += " " + k + " " + std::to_string(before) + "->" + std::to_string(after);
  }
  return out;
}

double Median(std::vector<double> v) {
  if (v.empty()) return 0;
  std::sort(v.begin(), v.end());
  return v[v.size() / 2];
}

class Soak : public ::testing::Test {
 protected:
  void SetUp() override {
    dir_ = studiokit::MakeTempDir("soak");
    fs::permissions(dir_, fs::perms::owner_all, fs::perm_options::replace);
    run_ = dir_ + "/run";
    root_ = dir_ + "/root";
    home_ = dir_ + "/home";
    fs::create_directories(run_);
    fs::permissions(run_, fs::perms::owner_all, fs::perm_options::replace);
    fs::create_directories(root_ + "/usr/OFX/Plugins");
    fs::copy(PELKO_RESOLVE_BUNDLE, root_ + "/usr/OFX/Plugins/pelkoResolve.ofx.bundle",
             fs::copy_options::recursive);
    const std::string mediacore = home_ + "/Library/Application Support/Adobe/Common/Plug-ins/7.0/MediaCore";
    fs::create_directories(mediacore);
    fs::copy(PELKO_TRANSMIT_BUNDLE, mediacore + "/pelkoTransmit.bundle", fs::copy_options::recursive);
    fs::create_directories(home_ + "/.pelko-monitor");
    // The senders log (their one-second lines) only at level debug.
    std::ofstream(home_ + "/.pelko-monitor/pelko-monitor.config") << R"({"logging": {"level": "debug"}})";
    std::string why;
    ASSERT_TRUE(display_.Start(&why)) << why;
    ASSERT_TRUE(sound_.Start(dir_ + "/pulse", &why)) << why;
  }
  void TearDown() override {
    std::error_code ec;
    if (!HasFailure()) {
      fs::remove_all(dir_, ec);
      return;
    }
    // Each program's whole output stays beside the run's files.
    if (studio_.tail) std::ofstream(dir_ + "/studio.out") << studio_.tail->Last(SIZE_MAX);
    for (auto& [word, s] : senders_)
      if (s.tail) std::ofstream(dir_ + "/" + word + "-host.out") << s.tail->Last(SIZE_MAX);
    std::printf("soak: the programs' output is kept in %s\n", dir_.c_str());
  }

  std::vector<std::string> Env() const {
    return {"XDG_RUNTIME_DIR=" + run_, "DISPLAY=" + display_.name(), sound_.env(), "PELKO_ROOT=" + root_,
            "HOME=" + home_};
  }

  void StartSender(const std::string& word, Running& r) {
    if (word == "resolve") {
      r.Start(
          {RESOLVE_HOST, "--size", "320x180", "--rate", "60", "--duration", std::to_string(playFrames_ / 60),
           "--no-verify", "--sound", "440", "--set", "transmitAudio=on"},
          Env());
    } else {
      r.Start(
          {PREMIERE_HOST, "--size", "320x180", "--rate", "60", "--frames", "100000000", "--linger", "0.2"},
          Env());
    }
  }

  // Sends a command to Studio and waits for its answer.
  bool Do(const std::string& command, const std::string& answer, std::chrono::milliseconds timeout = 60s) {
    const size_t from = studio_.tail->Size();
    studio_.child->Send(command);
    auto found = studio_.tail->Find(std::regex("^(" + answer + "|error )"), from, timeout);
    EXPECT_TRUE(found) << "no answer to " << command << "\n" << studio_.tail->Last(40);
    if (!found) return false;
    const std::string line = studio_.tail->At(found->second);
    const bool refused = line.rfind("error ", 0) == 0;
    EXPECT_FALSE(refused) << command << ": " << line;
    return !refused;
  }

  // Starts Studio with the two editors' sources and the two players on air;
  // the time it was ready.
  Clock::time_point StartStudio() {
    studio_.Start({studiokit::StudioExecutable(), "--plugins", studiokit::BuildPluginDir(), "--log-level",
                   "debug", "--canvas", "640x360", "--fps", "60", "-"},
                  Env());
    auto ready = studio_.tail->Find(std::regex("^ready$"), 0, 120s);
    EXPECT_TRUE(ready) << studio_.tail->Last(40);
    for (const auto& w : kWords) {
      Do("create " + w + " pelko_" + w + "_source", "created");
      Do("air " + w + " on", "air");
    }
    for (const auto& p : kPlayers) {
      Do("create " + p + " whep_player", "created");
      Do("air " + p + " on", "air");
    }
    return ready ? ready->first : Clock::now();
  }

  // meetrelay started, joined and the participant selected; its pid.
  pid_t StartMeeting() {
    size_t from = studio_.tail->Size();
    studio_.child->Send("meeting start api=" + api_);
    auto started = studio_.tail->Find(std::regex("^meeting started pid=\\d+$"), from, 30s);
    EXPECT_TRUE(started) << studio_.tail->Last(40);
    if (!started) return -1;
    const std::string line =
        studio_.tail->Matching(std::regex("^meeting started pid=")).back();  // the one just found is the last
    studio_.child->Send("meeting join {\"link\":\"" + link_ + "\",\"name\":\"Soak\",\"password\":\"" +
                        kPassword + "\"}");
    EXPECT_TRUE(studio_.tail->Find(std::regex("^meeting \\{\"event\":\"participants\".*alice"), from, 30s))
        << studio_.tail->Last(40);
    studio_.child->Send("meeting select alice");
    return std::stoi(line.substr(line.find('=') + 1));
  }

  // The time the player's next first picture arrived (after line `from`).
  std::optional<Clock::time_point> PlayerPicture(const std::string& player, size_t from,
                                                 std::chrono::milliseconds timeout = 30s) {
    auto found = studio_.tail->Find(std::regex("whep player " + player + ": first picture"), from, timeout);
    if (!found) return std::nullopt;
    return found->first;
  }
  // The time Studio saw the sender connect (its Connect goes with its first
  // picture), after line `from`.
  std::optional<Clock::time_point> SenderPicture(const std::string& word, pid_t pid, size_t from,
                                                 std::chrono::milliseconds timeout = 30s) {
    auto found = studio_.tail->Find(
        std::regex("pelko-transmit: plug-in '" + word + "' [0-9.]+ connected, pid " + std::to_string(pid)),
        from, timeout);
    if (!found) return std::nullopt;
    return found->first;
  }

  // The recent output of every program of the session, for a failure message.
  std::string Outputs(size_t lines = 60) {
    std::string text =
        "--- Studio (pid " + std::to_string(studio_.child ? studio_.child->pid() : -1) + "):\n";
    if (studio_.tail) text += studio_.tail->Last(lines);
    for (auto& [word, s] : senders_) {
      if (!s.tail) continue;
      text += "--- " + word + "-host (pid " + std::to_string(s.child->pid()) +
              (s.child->WaitExit(0ms) ? ", ended" : "") + "):\n" + s.tail->Last(lines);
    }
    return text;
  }

  std::map<std::string, pid_t> Pids() {
    return {{"studio", studio_.child->pid()},
            {"meetrelay", relay_},
            {"resolve-host", senders_["resolve"].child->pid()},
            {"premiere-host", senders_["premiere"].child->pid()}};
  }

  // What each process held soon after it started (and pictures flowed),
  // the most of each count over three seconds: pictures waiting in Studio and
  // a pool's surfaces in flight come and go. Taken once per process.
  void NoteNewLives() {
    std::map<Life, Usage> fresh;
    for (int i = 0; i < 3; ++i) {
      if (i) std::this_thread::sleep_for(1s);
      for (const auto& [name, pid] : Pids()) {
        if (pid <= 0 || lives_.count({name, pid})) continue;
        auto u = UsageOf(pid);
        if (!u) continue;
        if (!fresh.count({name, pid})) kinds_[{name, pid}] = FdKinds(pid);
        Usage& m = fresh[{name, pid}];
        m.fds = std::max(m.fds, u->fds);
        m.sockets = std::max(m.sockets, u->sockets);
        m.memfds = std::max(m.memfds, u->memfds);
        m.threads = std::max(m.threads, u->threads);
        m.shmMappings = std::max(m.shmMappings, u->shmMappings);
        m.residentKiB = std::max(m.residentKiB, u->residentKiB);
      }
    }
    lives_.insert(fresh.begin(), fresh.end());
  }

  studiokit::XDisplay display_;
  studiokit::SoundServer sound_;
  roomtest::liveKitServer livekit_;
  std::string dir_, run_, root_, home_, api_, link_;
  Running studio_;
  std::map<std::string, Running> senders_;
  pid_t relay_ = -1;
  long playFrames_ = 0;  // enough for the whole run
  // A life is a program and its pid: a new Studio may get a pid a killed
  // host had.
  using Life = std::pair<std::string, pid_t>;
  std::map<Life, Usage> lives_;
  std::map<Life, std::map<std::string, int>> kinds_;
};

TEST_F(Soak, KillsAndRestartsLeaveNothingBehind) {
  const long seconds = Setting("PELKO_SOAK_SECONDS", 120);
  const unsigned seed = unsigned(Setting("PELKO_SOAK_SEED", 18));
  const double flowLimitMs = double(Setting("PELKO_SOAK_FLOW_MS", 1000));
  playFrames_ = (seconds + 600) * 60;
  std::string why;
  if (!livekit_.start(why)) GTEST_SKIP() << why;
  const auto shm_before = ShmObjects();

  // The meeting: one participant publishing a camera and a microphone.
  roomtest::publishers participants;
  participants.width = 320;
  participants.height = 180;
  ASSERT_TRUE(
      participants.open("alice", livekit_.url(), livekit_.token("alice", kRoom, true), "h264", true, why))
      << why;
  const auto published = participants.waitFor("alice", [](const roomtest::json& s) {
    return s.value("phase", "") == "published" || s.value("phase", "") == "error";
  });
  ASSERT_EQ(published.value("phase", ""), "published") << published.dump();
  std::ofstream(dir_ + "/password") << kPassword << "\n";
  Child meeting({PELKO_MEETING_EXE, "--livekit", livekit_.url(), "--room", kRoom, "--code", kCode,
                 "--password-file", dir_ + "/password"},
                {"LIVEKIT_API_KEY=" + livekit_.key, "LIVEKIT_API_SECRET=" + livekit_.secret});
  const auto link_line =
      meeting.Wait([](const std::string& l) { return l.rfind("meeting http://127.0.0.1:", 0) == 0; }, 20s);
  ASSERT_TRUE(link_line) << meeting.Text();
  link_ = link_line->substr(8);
  api_ = link_.substr(0, link_.find("/meet/"));

  // Everything up and flowing.
  StartStudio();
  for (const auto& w : kWords) StartSender(w, senders_[w]);
  relay_ = StartMeeting();
  ASSERT_GT(relay_, 0);
  for (const auto& w : kWords) ASSERT_TRUE(SenderPicture(w, senders_[w].child->pid(), 0, 60s)) << w;
  for (const auto& p : kPlayers) ASSERT_TRUE(PlayerPicture(p, 0, 60s)) << p << "\n" << studio_.tail->Last(60);
  std::this_thread::sleep_for(10s);  // warm: pools filled, first-use allocations made
  NoteNewLives();
  std::map<std::string, Usage> first_life;
  for (const auto& [name, pid] : Pids()) first_life[name] = lives_[{name, pid}];
  const auto folder_start = FolderCounts(run_);
  const auto shm_running = ShmObjects();

  // The schedule: every 5 to 15 s one of the five events.
  std::mt19937 rng(seed);
  std::vector<std::string> kinds = {"kill resolve-host", "kill premiere-host", "kill Studio",
                                    "kill meetrelay", "player reconnects"};
  if (const char* only = std::getenv("PELKO_SOAK_ONLY"); only && *only) {
    // To chase one kind of event: those whose names hold the setting's text.
    std::erase_if(kinds, [&](const std::string& k) { return k.find(only) == std::string::npos; });
    ASSERT_FALSE(kinds.empty()) << "no event matches PELKO_SOAK_ONLY=" << only;
  }
  std::map<std::string, std::vector<double>> flow;  // kind -> ms to pictures flowing again
  std::map<std::string, int> done;
  const auto end = Clock::now() + std::chrono::seconds(seconds);
  while (Clock::now() < end && !HasFatalFailure()) {
    std::this_thread::sleep_for(std::chrono::milliseconds(5000 + rng() % 10000));
    const std::string kind = kinds[rng() % kinds.size()];
    const auto pause = std::chrono::milliseconds(200 + rng() % 1800);  // dead for this long
    std::printf("soak: t=%.0fs %s\n", seconds - Ms(end - Clock::now()) / 1000, kind.c_str());
    std::fflush(stdout);
    ++done[kind];
    if (kind.rfind("kill ", 0) == 0 && kind.find("-host") != std::string::npos) {
      const std::string word = kind.substr(5, kind.find('-') - 5);
      Running& s = senders_[word];
      // A killed sender sends no Deactivate: Studio only sees its pictures stop.
      s.Kill();
      std::this_thread::sleep_for(pause);
      const size_t mark = studio_.tail->Size();
      StartSender(word, s);
      auto first = SenderPicture(word, s.child->pid(), mark);
      ASSERT_TRUE(first) << word << " did not come back\n" << Outputs();
      // Counted from the plug-in's sender being made (the host has started
      // and loaded the plug-in; the stand-in host's own start is not ours).
      auto up = s.tail->Find(std::regex("IpcSender::Connect ok"), 0, 0ms);
      ASSERT_TRUE(up) << Outputs();
      flow[kind].push_back(Ms(*first - up->first));
      std::printf(
          "soak: %s restarted: plug-in's sender made after %.0f ms, pictures in Studio %.0f ms later\n",
          word.c_str(), Ms(up->first - s.started), Ms(*first - up->first));
    } else if (kind == "kill Studio") {
      studio_.Kill();
      std::this_thread::sleep_for(pause);
      const auto ready = StartStudio();
      for (const auto& w : kWords) {
        auto first = SenderPicture(w, senders_[w].child->pid(), 0);
        ASSERT_TRUE(first) << w << " did not reach the new Studio\n" << Outputs();
        flow[kind].push_back(Ms(*first - ready));
      }
      const size_t mark = studio_.tail->Size();
      relay_ = StartMeeting();
      for (const auto& p : kPlayers)
        ASSERT_TRUE(PlayerPicture(p, mark)) << p << "\n" << studio_.tail->Last(60);
    } else if (kind == "kill meetrelay") {
      const size_t from = studio_.tail->Size();
      ASSERT_EQ(kill(relay_, SIGKILL), 0);
      EXPECT_TRUE(
          studio_.tail->Find(std::regex("meetrelay ended unexpectedly: killed by signal 9"), from, 10s));
      std::this_thread::sleep_for(pause);
      const size_t mark = studio_.tail->Size();
      relay_ = StartMeeting();
      auto selected = studio_.tail->Find(
          std::regex("^meeting \\{\"codec\":\"h264\",\"event\":\"selected\"\\}$"), mark, 30s);
      ASSERT_TRUE(selected) << studio_.tail->Last(60);
      for (const auto& p : kPlayers) {
        auto first = PlayerPicture(p, mark);
        ASSERT_TRUE(first) << p << "\n" << studio_.tail->Last(60);
        flow[kind].push_back(Ms(*first - selected->first));
      }
    } else {
      const std::string p = kPlayers[rng() % kPlayers.size()];
      Do("remove " + p, "removed");
      std::this_thread::sleep_for(pause);
      const size_t mark = studio_.tail->Size();
      const auto t0 = Clock::now();
      Do("create " + p + " whep_player", "created");
      Do("air " + p + " on", "air");
      auto first = PlayerPicture(p, mark);
      ASSERT_TRUE(first) << p << "\n" << studio_.tail->Last(60);
      flow[kind].push_back(Ms(*first - t0));
    }
    NoteNewLives();
  }

  // Settled again: every process holds no more than when it started, but
  // for what its design lets come and go: Studio keeps up to three pictures
  // per editor (two waiting, one shown), a sender's pool up to six surfaces,
  // and meetrelay's worker pools keep a thread or two more once players
  // have come and gone (seen: +1 after 12 reconnects, +2 over 30 minutes;
  // a thread per session would be far more).
  const std::map<std::string, int> kSurfaces = {{"studio", 6}, {"resolve-host", 6}, {"premiere-host", 6}};
  std::map<std::string, Usage> usage_end, allowed;
  std::map<std::string, std::map<std::string, int>> kinds_end;
  std::map<std::string, int> folder_end;
  for (const auto& [name, pid] : Pids()) {
    allowed[name] = lives_[{name, pid}];
    const int extra =
        std::max(0, (kSurfaces.count(name) ? kSurfaces.at(name) : 0) - lives_[{name, pid}].memfds);
    allowed[name].fds += extra;
    allowed[name].memfds += extra;
    allowed[name].shmMappings += extra;
    if (name == "meetrelay") allowed[name].threads += 2;
  }
  auto grown = [&] {
    for (const auto& [name, a] : allowed) {
      const Usage& z = usage_end[name];
      if (z.fds > a.fds || z.sockets > a.sockets || z.memfds > a.memfds || z.threads > a.threads ||
          z.shmMappings > a.shmMappings)
        return true;
    }
    for (const auto& [kind, n] : folder_start)
      if (folder_end[kind] > n) return true;
    return false;
  };
  const auto settle_end = Clock::now() + 60s;
  do {
    std::this_thread::sleep_for(2s);
    for (const auto& [name, pid] : Pids()) {
      usage_end[name] = UsageOf(pid).value_or(Usage{});
      kinds_end[name] = FdKinds(pid);
    }
    folder_end = FolderCounts(run_);
  } while (grown() && Clock::now() < settle_end);

  // Both editors' sound reaches Studio.
  for (const auto& w : kWords) {
    const std::string wav = dir_ + "/" + w + ".wav";
    ASSERT_TRUE(Do("record " + w + " " + wav + " 1000 wait=5000", "recorded " + w, 30s));
    pelko::studio::Sound sound;
    ASSERT_TRUE(pelko::studio::ReadWav(wav, &sound, &why)) << why;
    float peak = 0;
    for (float v : sound.samples) peak = std::max(peak, std::abs(v));
    EXPECT_GT(peak, 0.01f) << w << " is silent";
  }

  // The figures of the run.
  Figures f;
  AddStudioFigures(studio_.Kept(), f);
  for (const auto& w : kWords) AddSenderFigures(senders_[w].Kept(), w, f);
  std::printf("soak: %ld s, seed %u; events:", seconds, seed);
  for (const auto& [k, n] : done) std::printf(" %s %d,", k.c_str(), n);
  std::printf("\n");
  for (const auto& w : kWords) {
    std::printf("soak: %s: sent %ld, failed %ld; dropped:", w.c_str(), f.sent[w], f.failed[w]);
    for (const auto& [reason, n] : f.dropped[w])
      if (n) std::printf(" %s %ld", reason.c_str(), n);
    std::printf("; Studio: arrived %ld, shown %ld, replaced %ld, gaps %ld, off air %ld, sound %ld frames\n",
                f.arrived[w], f.shown[w], f.replaced[w], f.gaps[w], f.offAir[w], f.soundFrames[w]);
    EXPECT_GT(f.shown[w], 0) << w;
    EXPECT_GT(f.sent[w], 0) << w;
  }
  for (const auto& [kind, ms] : flow) {
    const double worst = *std::max_element(ms.begin(), ms.end());
    std::printf("soak: pictures again after %s: median %.0f ms, max %.0f ms (%zu)\n", kind.c_str(),
                Median(ms), worst, ms.size());
    EXPECT_LE(worst, flowLimitMs) << kind;
  }
  for (const auto& [name, pid] : Pids()) {
    const Usage& a = allowed[name];
    const Usage& z = usage_end[name];
    std::printf(
        "soak: %-13s first start: %s\nsoak: %-13s this start:  %s (pid %d)\nsoak: %-13s end:         %s\n",
        name.c_str(), pelko::testkit::Describe(first_life[name]).c_str(), name.c_str(),
        pelko::testkit::Describe(lives_[{name, pid}]).c_str(), int(pid), name.c_str(),
        pelko::testkit::Describe(z).c_str());
    const std::string diff = KindsDiff(kinds_[{name, pid}], kinds_end[name]);
    EXPECT_LE(z.fds, a.fds) << name << ":" << diff;
    EXPECT_LE(z.sockets, a.sockets) << name << ":" << diff;
    EXPECT_LE(z.memfds, a.memfds) << name << ":" << diff;
    EXPECT_LE(z.threads, a.threads) << name;
    EXPECT_LE(z.shmMappings, a.shmMappings) << name;
    EXPECT_LE(z.residentKiB, a.residentKiB + a.residentKiB / 5 + 16 * 1024) << name << ": memory grew";
  }
  for (const auto& [kind, n] : folder_start) {
    std::printf("soak: runtime folder %s: start %d, end %d\n", kind.c_str(), n, folder_end[kind]);
    EXPECT_LE(folder_end[kind], n) << kind << " left in " << run_;
  }
  EXPECT_EQ(ShmObjects(), shm_running);
  std::fflush(stdout);

  // A clean end leaves no shared-memory object of ours behind. The senders
  // end killed, so the sound ring's name stays until the next sender: a
  // short premiere-host run takes the killed ones' attaches back and, as the
  // last to detach, removes the name.
  const auto quit = Clock::now();
  Do("quit", "bye", 60s);
  EXPECT_EQ(studio_.child->Finish(60s), 0);
  std::printf("soak: Studio quit in %.0f ms\n", Ms(Clock::now() - quit));
  for (const auto& w : kWords) senders_[w].child->Stop(10s);
  Child last({PREMIERE_HOST, "--size", "320x180", "--rate", "60", "--frames", "30", "--linger", "0.2"},
             Env());
  EXPECT_EQ(last.Finish(60s), 0) << last.Text();
  std::string left;
  for (const auto& name : ShmObjects()) {
    if (std::find(shm_before.begin(), shm_before.end(), name) != shm_before.end()) continue;
    left += " " + name;
  }
  EXPECT_EQ(left, "");
  std::printf("soak: left in /dev/shm after the end:%s\n", left.empty() ? " nothing" : left.c_str());
}

}  // namespace
