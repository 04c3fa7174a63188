// Studio in a real meeting: a LiveKit server, two Chromium participants
// publishing pictures of their own, pelko-meeting granting access, and the
// headless Studio driving meetrelay and playing the chosen participant
// through its WHEP player.
#include <fcntl.h>
#include <gtest/gtest.h>
#include <signal.h>
#include <spawn.h>
#include <sys/wait.h>
#include <unistd.h>

#include <chrono>
#include <condition_variable>
#include <cstdio>
#include <filesystem>
#include <fstream>
#include <mutex>
#include <optional>
#include <regex>
#include <string>
#include <thread>
#include <vector>

#include "hosts/studio/png_io.h"
#include "hosts/studio/testkit/studio_run.h"
#include "hosts/studio/testkit/xvfb.h"
#include "hosts/studio/wav_io.h"
#include "tests/meetrelay_room/livekit_kit.h"

extern char** environ;

namespace {

using namespace std::chrono_literals;
using Clock = std::chrono::steady_clock;
namespace testkit = pelko::studio::testkit;

const std::string kRoom = "review-room";
const std::string kCode = "rv-7Kq2";
const std::string kPassword = "pw-meeting-Zt5";

// A child process with its standard input and output piped, its output
// collected line by line.
class Process {
 public:
  Process(std::vector<std::string> args, std::vector<std::string> env, const std::string& err_log) {
    int in[2], out[2];
    if (pipe2(in, O_CLOEXEC) != 0 || pipe2(out, O_CLOEXEC) != 0) return;
    std::vector<char*> argv, envp;
    for (auto& a : args) argv.push_back(a.data());
    argv.push_back(nullptr);
    for (auto& e : env) envp.push_back(e.data());
    envp.push_back(nullptr);
    posix_spawn_file_actions_t files;
    posix_spawn_file_actions_init(&files);
    posix_spawn_file_actions_adddup2(&files, in[0], 0);
    posix_spawn_file_actions_adddup2(&files, out[1], 1);
    posix_spawn_file_actions_addopen(&files, 2, err_log.c_str(), O_WRONLY | O_CREAT | O_TRUNC, 0600);
    if (posix_spawn(&pid_, argv[0], &files, nullptr, argv.data(), envp.data()) != 0) pid_ = -1;
    posix_spawn_file_actions_destroy(&files);
    close(in[0]);
    close(out[1]);
    in_ = in[1];
    reader_ = std::thread([this, fd = out[0]] {
      std::string buffer;
      char chunk[4096];
      ssize_t n;
      while ((n = read(fd, chunk, sizeof chunk)) > 0) {
        buffer.append(chunk, static_cast<size_t>(n));
        size_t at;
        while ((at = buffer.find('\n')) != std::string::npos) {
          std::lock_guard<std::mutex> lock(mu_);
          lines_.push_back(buffer.substr(0, at));
          buffer.erase(0, at + 1);
          cv_.notify_all();
        }
      }
      close(fd);
      std::lock_guard<std::mutex> lock(mu_);
      ended_ = true;
      cv_.notify_all();
    });
  }
  ~Process() {
    CloseInput();
    if (pid_ > 0 && stop_signal_) kill(pid_, stop_signal_);
    if (pid_ > 0 && !Wait(10s)) {
      kill(pid_, SIGKILL);
      waitpid(pid_, nullptr, 0);
    }
    if (reader_.joinable()) reader_.join();
  }
  bool started() const { return pid_ > 0; }
  // Ends the process with this signal at the end instead of by its input alone.
  void StopWith(int sig) { stop_signal_ = sig; }
  void Send(const std::string& line) {
    const std::string text = line + "\n";
    if (in_ >= 0 && write(in_, text.data(), text.size()) != static_cast<ssize_t>(text.size())) {
      ADD_FAILURE() << "cannot write to the process";
    }
  }
  void CloseInput() {
    if (in_ >= 0) close(in_);
    in_ = -1;
  }
  // The first line from `from` on that matches; its index goes to `index`.
  std::optional<std::string> WaitLine(const std::regex& re, std::chrono::milliseconds timeout,
                                      size_t from = 0, size_t* index = nullptr) {
    std::unique_lock<std::mutex> lock(mu_);
    std::optional<std::string> found;
    cv_.wait_for(lock, timeout, [&] {
      for (size_t i = from; i < lines_.size(); ++i) {
        if (std::regex_search(lines_[i], re)) {
          found = lines_[i];
          if (index) *index = i;
          return true;
        }
      }
      return ended_;
    });
    return found;
  }
  size_t LineCount() {
    std::lock_guard<std::mutex> lock(mu_);
    return lines_.size();
  }
  std::string Text() {
    std::lock_guard<std::mutex> lock(mu_);
    std::string all;
    for (auto& l : lines_) all += l + "\n";
    return all;
  }
  bool Wait(std::chrono::milliseconds timeout, int* status = nullptr) {
    const auto end = Clock::now() + timeout;
    int s = 0;
    while (Clock::now() < end) {
      if (waitpid(pid_, &s, WNOHANG) == pid_) {
        if (status) *status = s;
        pid_ = -1;
        return true;
      }
      std::this_thread::sleep_for(20ms);
    }
    return false;
  }

 private:
  pid_t pid_ = -1;
  int in_ = -1;
  int stop_signal_ = 0;
  std::thread reader_;
  std::mutex mu_;
  std::condition_variable cv_;
  std::vector<std::string> lines_;
  bool ended_ = false;
};

// A looping camera picture for Chromium's fake capture: a plain colour with
// a white bar that moves across it.
void WriteY4m(const std::string& path, uint8_t y, uint8_t u, uint8_t v) {
  constexpr int kW = 320, kH = 180, kFrames = 60;
  std::ofstream out(path, std::ios::binary);
  out << "YUV4MPEG2 W" << kW << " H" << kH << " F30:1 Ip A1:1 C420jpeg\n";
  for (int f = 0; f < kFrames; ++f) {
    out << "FRAME\n";
    std::vector<uint8_t> luma(kW * kH, y);
    const int bar = (f * kW / kFrames) % kW;
    for (int row = 0; row < kH; ++row) {
      for (int x = bar; x < std::min(bar + 24, kW); ++x) luma[row * kW + x] = 235;
    }
    out.write(reinterpret_cast<const char*>(luma.data()), static_cast<std::streamsize>(luma.size()));
    std::vector<uint8_t> cu(kW / 2 * kH / 2, u), cv(kW / 2 * kH / 2, v);
    for (int row = 0; row < kH / 2; ++row) {
      for (int x = bar / 2; x < std::min((bar + 24) / 2, kW / 2); ++x)
        cu[row * kW / 2 + x] = cv[row * kW / 2 + x] = 128;
    }
    out.write(reinterpret_cast<const char*>(cu.data()), static_cast<std::streamsize>(cu.size()));
    out.write(reinterpret_cast<const char*>(cv.data()), static_cast<std::streamsize>(cv.size()));
  }
}

struct Colour {
  double r = 0, g = 0, b = 0;
};

Colour Mean(const pelko::studio::Image& img) {
  Colour c;
  const double n = static_cast<double>(img.width) * img.height;
  for (uint32_t y = 0; y < img.height; ++y) {
    for (uint32_t x = 0; x < img.width; ++x) {
      c.r += img.At(x, y, 0);
      c.g += img.At(x, y, 1);
      c.b += img.At(x, y, 2);
    }
  }
  c.r /= n;
  c.g /= n;
  c.b /= n;
  return c;
}

double MeanDifference(const pelko::studio::Image& a, const pelko::studio::Image& b) {
  if (a.width != b.width || a.height != b.height) return 255;
  double sum = 0;
  for (size_t i = 0; i < a.rgba8.size(); ++i) sum += std::abs(int{a.rgba8[i]} - int{b.rgba8[i]});
  return sum / static_cast<double>(a.rgba8.size());
}

class StudioMeeting : public ::testing::Test {
 protected:
  void SetUp() override {
    dir_ = testkit::MakeTempDir("studio-meeting");
    std::string why;
    ASSERT_TRUE(display_.Start(&why)) << why;
  }
  void TearDown() override {
    std::error_code ec;
    if (!HasFailure()) std::filesystem::remove_all(dir_, ec);
  }

  testkit::XDisplay display_;
  roomtest::liveKitServer livekit_;
  std::string dir_;
};

std::vector<std::string> Environment(std::vector<std::string> extra) {
  std::vector<std::string> env;
  for (char** e = environ; *e; ++e) {
    const std::string s = *e;
    bool replaced = false;
    for (const auto& x : extra) replaced |= s.compare(0, x.find('=') + 1, x.substr(0, x.find('=') + 1)) == 0;
    if (!replaced) env.push_back(s);
  }
  env.insert(env.end(), extra.begin(), extra.end());
  return env;
}

TEST_F(StudioMeeting, PlaysSwitchesAndGoesBlack) {
  std::string why;
  if (!livekit_.start(why)) GTEST_SKIP() << why;
  // Two participants with pictures of their own: red for alice, blue for bob.
  const std::string red = dir_ + "/red.y4m", blue = dir_ + "/blue.y4m";
  WriteY4m(red, 81, 90, 240);
  WriteY4m(blue, 41, 240, 110);
  roomtest::publishers participants;
  ASSERT_TRUE(participants.open("alice", livekit_.url(), livekit_.token("alice", kRoom, true), "h264", true,
                                why, {"--use-file-for-fake-video-capture=" + red}))
      << why;
  ASSERT_TRUE(participants.open("bob", livekit_.url(), livekit_.token("bob", kRoom, true), "h264", true, why,
                                {"--use-file-for-fake-video-capture=" + blue}))
      << why;
  for (const char* id : {"alice", "bob"}) {
    const auto published = participants.waitFor(id, [](const roomtest::json& s) {
      return s.value("phase", "") == "published" || s.value("phase", "") == "error";
    });
    ASSERT_EQ(published.value("phase", ""), "published") << id << ": " << published.dump();
  }

  // The meeting server, then Studio with meetrelay asking it.
  std::ofstream(dir_ + "/password") << kPassword << "\n";
  Process meeting({PELKO_MEETING_EXE, "--livekit", livekit_.url(), "--room", kRoom, "--code", kCode,
                   "--password-file", dir_ + "/password"},
                  Environment({"LIVEKIT_API_KEY=" + livekit_.key, "LIVEKIT_API_SECRET=" + livekit_.secret}),
                  dir_ + "/meeting.log");
  ASSERT_TRUE(meeting.started());
  meeting.StopWith(SIGTERM);
  const auto link_line = meeting.WaitLine(std::regex("^meeting http://127\\.0\\.0\\.1:\\d+/meet/"), 10s);
  ASSERT_TRUE(link_line) << meeting.Text();
  const std::string link = link_line->substr(8);
  const std::string api = link.substr(0, link.find("/meet/"));

  Process studio(
      {testkit::StudioExecutable(), "--plugins", testkit::BuildPluginDir(), "--canvas", "640x360", "-"},
      Environment({"DISPLAY=" + display_.name(), "PELKO_API_URL=" + api}), dir_ + "/studio.err");
  ASSERT_TRUE(studio.started());
  ASSERT_TRUE(studio.WaitLine(std::regex("^ready$"), 30s)) << studio.Text();
  auto expect = [&](const std::string& pattern, std::chrono::milliseconds timeout = 20s, size_t from = 0) {
    size_t index = 0;
    auto line = studio.WaitLine(std::regex(pattern), timeout, from, &index);
    EXPECT_TRUE(line) << "no line matching " << pattern << "\n" << studio.Text();
    return line ? std::optional<std::pair<std::string, size_t>>({*line, index}) : std::nullopt;
  };

  // The player exists before the meeting: meetrelay answers 409 until a
  // picture is forwarded, and the player asks again after Retry-After.
  studio.Send("create cam whep_player");
  studio.Send("air cam on");
  studio.Send("meeting start");
  const auto started = expect("^meeting started pid=\\d+$");
  ASSERT_TRUE(started);
  const pid_t relay = std::stoi(started->first.substr(started->first.find('=') + 1));
  ASSERT_TRUE(expect("whep player cam: offer refused with 409 \\(no picture forwarded\\), retrying in 2 s"));
  ASSERT_TRUE(
      expect("whep player cam: offer refused with 409 .*", 10s, expect("offer refused with 409")->second + 1))
      << "the 409 was not retried";
  // Before any select the player's steps carry no time since one.
  ASSERT_TRUE(expect("whep player cam: offer sent, before any select$"));
  EXPECT_EQ(studio.Text().find("ms after the last select"), std::string::npos) << studio.Text();

  // Join with the password; the participants list shows both.
  studio.Send("meeting join {\"link\":\"" + link + "\",\"name\":\"Studio Test\",\"password\":\"" + kPassword +
              "\"}");
  ASSERT_TRUE(expect("^meeting \\{\"event\":\"access\".*\"identity\":\"alice\""));
  ASSERT_TRUE(expect("^meeting \\{\"event\":\"joined\"\\}$"));
  ASSERT_TRUE(
      expect("^meeting \\{\"event\":\"participants\".*alice.*bob|^meeting "
             "\\{\"event\":\"participants\".*bob.*alice"));
  studio.Send("participants");
  ASSERT_TRUE(expect("^participant alice playable=1 alice$"));
  ASSERT_TRUE(expect("^participant bob playable=1 bob$"));
  EXPECT_EQ(studio.Text().find(kPassword), std::string::npos) << "the password was shown";

  // alice: her red moving picture, and her sound.
  size_t mark = studio.LineCount();
  studio.Send("meeting select alice");
  ASSERT_TRUE(expect("^meeting \\{\"codec\":\"h264\",\"event\":\"selected\"\\}$", 20s, mark));
  const auto first =
      expect("whep player cam: first picture \\d+x\\d+, (\\d+) ms after the last select", 20s, mark);
  ASSERT_TRUE(first);
  EXPECT_TRUE(expect("whep player cam: key frame requested", 1s, mark));
  auto snapshot = [&](const std::string& source, const std::string& name) {
    const size_t at = studio.LineCount();
    studio.Send("snapshot " + source + " " + dir_ + "/" + name);
    pelko::studio::Image img;
    if (!expect("^snapshot " + source + " ", 20s, at)) return img;
    std::string error;
    EXPECT_TRUE(pelko::studio::ReadPng(dir_ + "/" + name, &img, &error)) << error;
    return img;
  };
  std::this_thread::sleep_for(300ms);
  const auto a1 = snapshot("cam", "alice1.png");
  std::this_thread::sleep_for(400ms);
  const auto a2 = snapshot("cam", "alice2.png");
  const Colour ca = Mean(a1);
  EXPECT_GT(ca.r, ca.b + 60) << "alice's picture is not red: " << ca.r << "," << ca.g << "," << ca.b;
  EXPECT_GT(MeanDifference(a1, a2), 1.0) << "alice's picture does not move";

  mark = studio.LineCount();
  studio.Send("record cam " + dir_ + "/alice.wav 1500 wait=5000");
  const auto recorded = expect("^recorded cam ", 20s, mark);
  ASSERT_TRUE(recorded);
  pelko::studio::Sound sound;
  std::string error;
  ASSERT_TRUE(pelko::studio::ReadWav(dir_ + "/alice.wav", &sound, &error)) << error;
  EXPECT_GE(sound.frames(), 48000u) << recorded->first;
  float peak = 0;
  for (float s : sound.samples) peak = std::max(peak, std::abs(s));
  EXPECT_GT(peak, 0.01f) << "the participant's sound did not arrive";

  // A second player on the same participant gets its first key frame by a
  // picture loss request that reaches alice's browser; removing it deletes
  // its session.
  // A browser's report may not carry its video figures yet.
  auto plis = [](const roomtest::json& report) {
    const auto video = report.find("video");
    return video != report.end() && video->is_object() ? video->value("pliCount", 0.0) : 0.0;
  };
  const double plis_before = plis(participants.last("alice"));
  mark = studio.LineCount();
  studio.Send("create cam2 whep_player");
  studio.Send("air cam2 on");
  ASSERT_TRUE(expect("whep player cam2: first picture", 20s, mark));
  const auto more = participants.waitFor(
      "alice", [&](const roomtest::json& s) { return plis(s) > plis_before; }, 10s);
  EXPECT_FALSE(more.is_null()) << "no picture loss request reached alice (" << plis_before << " before)";
  studio.Send("remove cam2");
  EXPECT_TRUE(expect("whep player cam2: session deleted \\(200\\)", 10s, mark));

  // Switching shows the other participant's picture about a second after the
  // select: meetrelay announces the new selection half a second after the
  // last of the tracks arrived, then the player connects and asks for a key
  // frame. The bounds are functional (a key frame that is not asked for at
  // once costs its repeat, a lost session the stall renewal); the figures
  // and where they went are printed.
  auto millis = [](const std::string& line) {
    std::smatch m;
    return std::regex_search(line, m, std::regex("(\\d+) ms after")) ? std::stoi(m[1]) : -1;
  };
  for (const char* to : {"bob", "alice"}) {
    SCOPED_TRACE(to);
    mark = studio.LineCount();
    studio.Send(std::string("meeting select ") + to);
    const auto announced = expect("meeting: selection announced, \\d+ ms after the select", 20s, mark);
    const auto switched =
        expect("whep player cam: first picture \\d+x\\d+, \\d+ ms after the last select", 20s, mark);
    ASSERT_TRUE(announced && switched);
    const int announce_ms = millis(announced->first), switch_ms = millis(switched->first);
    std::string steps;
    for (size_t i = mark; i <= switched->second; ++i) {
      const auto line = studio.WaitLine(std::regex("."), 0ms, i);
      std::smatch m;
      if (line &&
          std::regex_search(*line, m, std::regex("whep player cam: (.*), (\\d+) ms after the last select"))) {
        steps += " " + m[1].str() + " " + m[2].str() + ";";
      }
    }
    printf(
        "participant switch to %s: selection announced after %d ms, first picture after %d ms (player: %d "
        "ms):%s\n",
        to, announce_ms, switch_ms, switch_ms - announce_ms, steps.c_str());
    EXPECT_LT(switch_ms - announce_ms, 1500);
    EXPECT_LT(switch_ms, 3000);
    std::this_thread::sleep_for(200ms);
    const Colour c = Mean(snapshot("cam", std::string(to) + ".png"));
    if (std::string(to) == "bob") {
      EXPECT_GT(c.b, c.r + 60) << "bob's picture is not blue: " << c.r << "," << c.g << "," << c.b;
    } else {
      EXPECT_GT(c.r, c.b + 60) << "alice's picture is not red: " << c.r << "," << c.g << "," << c.b;
    }
  }

  // meetrelay dies: Studio says so and the player goes black.
  mark = studio.LineCount();
  ASSERT_EQ(kill(relay, SIGKILL), 0);
  EXPECT_TRUE(expect("meetrelay ended unexpectedly: killed by signal 9", 10s, mark));
  EXPECT_TRUE(expect("whep player cam: meetrelay gone, picture black", 10s, mark));
  std::this_thread::sleep_for(200ms);
  const Colour dark = Mean(snapshot("cam", "dead.png"));
  EXPECT_LT(dark.r + dark.g + dark.b, 30) << dark.r << "," << dark.g << "," << dark.b;

  studio.Send("quit");
  int status = -1;
  ASSERT_TRUE(studio.Wait(30s, &status)) << studio.Text();
  EXPECT_TRUE(WIFEXITED(status) && WEXITSTATUS(status) == 0) << studio.Text();
  if (HasFailure()) std::ofstream(dir_ + "/studio.out") << studio.Text();
}

// Closing Studio's script ends meetrelay by closing its input: it leaves the
// room, and Studio reports a normal end.
TEST_F(StudioMeeting, QuitEndsMeetrelayByClosingItsInput) {
  Process studio({testkit::StudioExecutable(), "--plugins", testkit::BuildPluginDir(), "-"},
                 Environment({"DISPLAY=" + display_.name()}), dir_ + "/studio.err");
  ASSERT_TRUE(studio.WaitLine(std::regex("^ready$"), 30s)) << studio.Text();
  studio.Send("meeting start");
  const auto started = studio.WaitLine(std::regex("^meeting started pid=\\d+$"), 20s);
  ASSERT_TRUE(started) << studio.Text();
  const pid_t relay = std::stoi(started->substr(started->find('=') + 1));
  studio.Send("quit");
  int status = -1;
  ASSERT_TRUE(studio.Wait(30s, &status)) << studio.Text();
  EXPECT_TRUE(studio.WaitLine(std::regex("meetrelay ended: exit status 0"), 1s)) << studio.Text();
  EXPECT_EQ(kill(relay, 0), -1) << "meetrelay still runs";
}

}  // namespace
