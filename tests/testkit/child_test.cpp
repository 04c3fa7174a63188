/*
 * Exercises Child by running short sh scripts. The tests check line order and deadlines, stream
 * splitting, the environment and descriptors the program receives, stopping whole groups, exit
 * codes, closed output, leaks after many children, and the /proc counters.
 */
#include "tests/testkit/child.h"

#include <dirent.h>
#include <fcntl.h>
#include <gtest/gtest.h>
#include <signal.h>
#include <unistd.h>

#include <fstream>

namespace pelko::testkit {
namespace {

using Clock = std::chrono::steady_clock;

std::vector<std::string> Sh(const std::string& script) {
  return {"sh", "-c", script};
}

ChildOptions Apart() {
  ChildOptions options;
  options.mergeStderr = false;
  return options;
}

ChildOptions Dropping(const std::string& variable) {
  ChildOptions options;
  options.dropEnv = [variable](const std::string& name) { return name == variable; };
  return options;
}

// 'Z' for a zombie, 0 when there is no such process.
char StateOf(pid_t pid) {
  // The state is the character after the last ')', since the command name may itself hold spaces
  // or parentheses. An unreadable stat gives 0.
  std::ifstream stat("/proc/" + std::to_string(pid) + "/stat");
  std::string text;
  std::getline(stat, text);
  const size_t paren = text.rfind(')');
  return paren == std::string::npos || paren + 2 >= text.size() ? 0 : text[paren + 2];
}

TEST(Child, LinesArriveInOrderAndWaitsEndAtTheirDeadline) {
  // Merged output yields stdout and stderr lines in the order written; `sleep 30` keeps the
  // program alive, so the destructor must kill it.
  Child merged(Sh("echo one; echo two >&2; read x; echo \"got $x\"; sleep 30"));
  ASSERT_TRUE(merged.started());
  EXPECT_EQ(merged.NextLine(10s), "one");
  EXPECT_EQ(merged.NextLine(10s), "two");
  ASSERT_TRUE(merged.Send("hello"));
  EXPECT_EQ(merged.WaitPrefix("got", 10s), "got hello");
  const auto start = Clock::now();
  // The program is still running, so the wait lasts its full 300 ms deadline.
  EXPECT_FALSE(merged.WaitPrefix("never", 300ms));
  const auto waited = Clock::now() - start;
  EXPECT_GE(waited, 300ms);
  EXPECT_LT(waited, 5s);

  // Both streams end with an unterminated line, which still counts as a line once its stream ends.
  Child apart(Sh("echo out; echo err >&2; echo 'no newline' >&2; printf tail"), {}, Apart());
  EXPECT_EQ(apart.Finish(10s), 0);
  EXPECT_EQ(apart.Lines(Stream::out), (std::vector<std::string>{"out", "tail"}));
  EXPECT_EQ(apart.Lines(Stream::err), (std::vector<std::string>{"err", "no newline"}));
  // An ended stream answers at once instead of waiting for its deadline.
  EXPECT_EQ(apart.NextLine(60s, Stream::err), "err");
  EXPECT_EQ(apart.NextLine(60s, Stream::err), "no newline");
  const auto asked = Clock::now();
  EXPECT_FALSE(apart.NextLine(60s, Stream::err).has_value());
  EXPECT_LT(Clock::now() - asked, 5s);
}

TEST(Child, OnlyStandardStreamsAndTheGivenEnvironmentReachTheProgram) {
  const int loose = open("/dev/null", O_RDONLY);  // inheritable on purpose
  ASSERT_GE(loose, 0);
  // Descriptor 200 has no close-on-exec flag and must still be closed in the program.
  ASSERT_EQ(dup2(loose, 200), 200);
  setenv("PELKO_KIT_KEEP", "ours", 1);
  setenv("PELKO_KIT_DROP", "ours", 1);
  // The expected output has no "open" line, so none of 3, 4, 5 or 200 may be open in the shell.
  Child child(Sh("for fd in 3 4 5 200; do test -e /proc/$$/fd/$fd && echo \"open $fd\"; done;"
                 "echo \"keep=$PELKO_KIT_KEEP drop=$PELKO_KIT_DROP set=$PELKO_KIT_SET\""),
              {"PELKO_KIT_SET=given", "PELKO_KIT_KEEP=replaced"}, Dropping("PELKO_KIT_DROP"));
  EXPECT_EQ(child.Finish(10s), 0);
  close(200);
  close(loose);
  EXPECT_EQ(child.Lines(), (std::vector<std::string>{"keep=replaced drop= set=given"})) << child.Text();

  Child missing({"/nonexistent/program"});
  EXPECT_FALSE(missing.started());
  // The exec failure reaches the caller through errno.
  EXPECT_EQ(errno, ENOENT);
  EXPECT_EQ(missing.Finish(1s), -1);
}

TEST(Child, StopEndsTheWholeGroupAndReapsIt) {
  struct Case {
    const char* script;
    std::chrono::milliseconds grace;
    int code;
  } cases[] = {
      {"sleep 300 & echo $!; wait", 5s, -1},                                        // ends on SIGTERM
      {"trap '' TERM; sleep 300 & echo $!; while :; do sleep 1; done", 300ms, -1},  // needs SIGKILL
      {"trap 'exit 3' TERM; sleep 300 & echo $!; wait", 5s, 3},                     // its own exit code
  };
  // The scripts cover a shell ending on SIGTERM, one ignoring it until SIGKILL, and one exiting
  // with 3 from its trap; each prints the pid of a background sleep.
  for (const auto& c : cases) {
    SCOPED_TRACE(c.script);
    Child child(Sh(c.script));
    auto helper = child.NextLine(10s);
    ASSERT_TRUE(helper);
    const pid_t helperPid = std::stoi(*helper);
    const pid_t pid = child.pid();
    const auto start = Clock::now();
    EXPECT_EQ(child.Stop(c.grace), c.code);
    EXPECT_LT(Clock::now() - start, c.grace + 5s);
    // 0 means the program was reaped, not left as a zombie.
    EXPECT_EQ(StateOf(pid), 0) << "the program is left as " << StateOf(pid);
    // The helper's parent is gone; whoever adopts it must find it ended.
    for (int i = 0; i < 200 && StateOf(helperPid) != 0 && StateOf(helperPid) != 'Z'; ++i)
      std::this_thread::sleep_for(10ms);
    // The helper is waited on for up to 2 s (200 rounds of 10 ms) to be gone or a zombie.
    const char helperState = StateOf(helperPid);
    EXPECT_TRUE(helperState == 0 || helperState == 'Z') << "helper still " << helperState;
  }
}

TEST(Child, FinishGivesTheExitCodeOrKillsAfterItsTimeout) {
  Child exits(Sh("read x; exit 7"));
  EXPECT_EQ(exits.Finish(10s), 7);

  // TERM is ignored, but Finish sends SIGKILL, so a killed program reports -1 after the 300 ms
  // timeout.
  Child stays(Sh("trap '' TERM; while :; do sleep 1; done"));
  const auto start = Clock::now();
  EXPECT_EQ(stays.Finish(300ms), -1);
  EXPECT_LT(Clock::now() - start, 5s);

  Child killed(Sh("echo up; sleep 300"));
  ASSERT_TRUE(killed.NextLine(10s));
  // Only the shell is signalled; its sleep is killed with the group by WaitExit.
  killed.Signal(SIGKILL);
  auto status = killed.WaitExit(10s);
  ASSERT_TRUE(status);
  EXPECT_TRUE(WIFSIGNALED(*status) && WTERMSIG(*status) == SIGKILL);
}

TEST(Child, AProgramWhoseOutputIsNoLongerReadFailsToWrite) {
  // Ignoring SIGPIPE makes the failed echo return an error instead of killing the shell.
  Child child(Sh("trap '' PIPE; read x; echo data || echo 'write failed' >&2"), {}, Apart());
  child.CloseOutput();
  ASSERT_TRUE(child.Send("go"));
  EXPECT_EQ(child.WaitPrefix("write failed", 10s, Stream::err), "write failed") << child.Text();
  EXPECT_EQ(child.Finish(10s), 0);
}

TEST(Child, NothingOfOursIsLeftAfterManyChildren) {
  // Warm up whatever the library sets up once.
  { Child(Sh("true")).Finish(10s); }
  // Taken after a warm-up child, so one-time setup is not counted as a leak.
  auto before = UsageOf(getpid());
  ASSERT_TRUE(before);
  for (int i = 0; i < 20; ++i) {
    // Even rounds merge output and odd ones keep it apart; every third child is stopped, and the
    // rest end in the destructor.
    Child a(Sh("echo a; echo b >&2; sleep 300"), {}, i % 2 == 0 ? ChildOptions() : Apart());
    ASSERT_TRUE(a.NextLine(10s));
    if (i % 3 == 0) a.Stop(1s);  // the rest end in the destructor
  }
  auto after = UsageOf(getpid());
  ASSERT_TRUE(after);
  EXPECT_EQ(after->fds, before->fds) << Describe(*before) << " -> " << Describe(*after);
  EXPECT_EQ(after->threads, before->threads) << Describe(*before) << " -> " << Describe(*after);
}

TEST(Child, UsageCountsWhatAProcessHolds) {
  Child child(Sh("exec 3</dev/null 4</dev/null; echo ready; read x || true"));
  ASSERT_EQ(child.NextLine(10s), "ready");
  auto usage = UsageOf(child.pid());
  ASSERT_TRUE(usage);
  // Five descriptors: 0 is the input pipe, 1 and 2 share the merged output pipe, and 3 and 4 are
  // /dev/null.
  EXPECT_EQ(usage->fds, 5) << Describe(*usage);
  const auto kinds = DescriptorKinds(child.pid());
  EXPECT_EQ(kinds.at("/dev/null"), 2);
  EXPECT_EQ(kinds.at("pipe"), 3);
  EXPECT_EQ(KindsChange({{"pipe", 3}, {"/dev/null", 1}}, kinds), " /dev/null 1->2");
  EXPECT_EQ(usage->threads, 1);
  EXPECT_GT(usage->residentKiB, 0);
  const pid_t pid = child.pid();
  EXPECT_EQ(child.Finish(10s), 0);
  // After Finish the program is reaped, so its /proc entry is gone.
  EXPECT_FALSE(UsageOf(pid));
}

}  // namespace
}  // namespace pelko::testkit
