#pragma once
// The headless Studio and the plug-in stand-in as the receiver's system tests
// drive them: pelko-studio reading its script from a pipe, senders from the
// test bundles, and sums over statistics lines.
#include <gtest/gtest.h>

#include <chrono>
#include <cstdint>
#include <memory>
#include <regex>
#include <string>
#include <thread>
#include <vector>

#include "hosts/studio/testkit/studio_run.h"
#include "hosts/studio/testkit/xvfb.h"
#include "tests/studio_transmit/child.h"

namespace transmit_test {

namespace testkit = pelko::studio::testkit;
using Lines = std::vector<std::string>;

// The X display of the Studios a test program starts: started on first use
// (or $DISPLAY), stopped at exit.
testkit::XDisplay& StudioDisplay();
bool StartStudioDisplay(std::string* error);

constexpr const char* kService = "io.pelko.monitor.frames";

inline std::string App(const std::string& name) {
  return std::string(PELKO_TEST_APPS) + "/" + name + ".app/Contents/MacOS/pelko-test-sender";
}

// pelko-studio reading its script from a pipe, all its output kept.
class Studio {
 public:
  Studio(const std::string& runtime, const std::vector<std::string>& env = {},
         const std::string& plugins = testkit::BuildPluginDir()) {
    // A display that stopped answering would hang Studio in its first X call.
    StudioDisplay().RenewIfSilent(10000);
    std::vector<std::string> all_env = {"XDG_RUNTIME_DIR=" + runtime, "DISPLAY=" + StudioDisplay().name()};
    all_env.insert(all_env.end(), env.begin(), env.end());
    child_ = std::make_unique<Child>(
        std::vector<std::string>{testkit::StudioExecutable(), "--plugins", plugins, "--log-level", "debug",
                                 "--canvas", "320x240", "--fps", "30", "-"},
        all_env);
    ready_ = child_->WaitPrefix("ready", 120).has_value();
  }

  bool ready() const { return ready_; }
  Child& child() { return *child_; }

  // Runs a command and waits for the line it answers with (or an error).
  std::string Do(const std::string& command, const std::string& answer, int seconds = 120) {
    child_->Send(command);
    auto line = child_->Wait(
        [&](const std::string& l) { return l.rfind(answer, 0) == 0 || l.rfind("error ", 0) == 0; }, seconds);
    return line ? *line : "(no answer to " + command + ")";
  }
  // Waits for a module log line containing `text`, from the start of the run,
  // and for its copy on the output: Studio answers from its log history, and
  // the copy may arrive just after the answer (With reads the output).
  bool Logged(const std::string& text, int seconds = 60) {
    const std::string command = "wait-log " + std::to_string(seconds * 1000) + " " + text;
    if (Do(command, "found ", seconds + 30) != "found " + text) return false;
    const auto end = std::chrono::steady_clock::now() + std::chrono::seconds(seconds);
    while (With(text).empty()) {
      if (std::chrono::steady_clock::now() > end) return false;
      std::this_thread::sleep_for(std::chrono::milliseconds(5));
    }
    return true;
  }
  // Every output line that contains `text`.
  Lines With(const std::string& text) {
    Lines out;
    for (const std::string& l : child_->Lines()) {
      if (l.rfind("found ", 0) == 0) continue;  // wait-log's own answers
      if (l.find(text) != std::string::npos) out.push_back(l);
    }
    return out;
  }
  int Quit() {
    child_->Send("quit");
    return child_->Finish(120);
  }

 private:
  std::unique_ptr<Child> child_;
  bool ready_ = false;
};

inline std::unique_ptr<Child> Sender(const std::string& app) {
  auto child = std::make_unique<Child>(std::vector<std::string>{App(app)});
  EXPECT_EQ(child->Command("lookup 30000"), "ok lookup") << child->Text();
  return child;
}

inline std::string PidOf(Child& child) {
  const std::string answer = child.Command("pid");
  return answer.rfind("ok pid ", 0) == 0 ? answer.substr(7) : "?";
}

// Sums the numbers that follow (or, with `before`, precede) `label` over lines.
inline uint64_t Sum(const Lines& lines, const std::string& label, bool before = false) {
  uint64_t total = 0;
  const std::regex number(before ? "([0-9]+) " + label : label + " ([0-9]+)");
  for (const std::string& l : lines) {
    std::smatch m;
    if (std::regex_search(l, m, number)) total += std::stoull(m[1]);
  }
  return total;
}

}  // namespace transmit_test
