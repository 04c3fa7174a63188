// resolve-host as a real process, loading the copy test effect from a
// throw-away OpenFX plug-in folder.
#include <fcntl.h>
#include <gtest/gtest.h>
#include <spawn.h>
#include <sys/wait.h>
#include <unistd.h>

#include <cstring>
#include <filesystem>
#include <fstream>
#include <regex>
#include <sstream>
#include <string>
#include <vector>

// The host under test is spawned with this process's environment, which Host copies entry by entry
// except for any inherited PELKO_ROOT.
extern char** environ;

namespace {

namespace fs = std::filesystem;

// Outcome of one host run. code stays -1 when the spawn itself fails, and becomes 128 plus the
// signal number when the child is killed. Has and Count search only stdout, so stderr checks call
// err.find directly.
struct Result {
  int code = -1;
  std::string out, err;
  bool Has(const std::string& s) const { return out.find(s) != std::string::npos; }
  // Counts the non-overlapping matches of an ECMAScript regex in stdout. For example, "time=\\d"
  // matches only single-digit frame times.
  int Count(const std::string& re) const {
    std::regex r(re);
    return int(std::distance(std::sregex_iterator(out.begin(), out.end(), r), std::sregex_iterator()));
  }
};

// Each test gets a fresh temporary root holding usr/OFX/Plugins with the copy bundle in it, and
// the host is pointed at that root through PELKO_ROOT.
class ResolveHost : public ::testing::Test {
 protected:
  void SetUp() override {
    // mkdtemp rewrites the XXXXXX in place, so after the call tmpl names the created directory. If
    // it fails, ASSERT_NE aborts SetUp before root_ is used.
    char tmpl[] = "/tmp/resolve-host-test-XXXXXX";
    ASSERT_NE(mkdtemp(tmpl), nullptr);
    root_ = tmpl;
    fs::create_directories(root_ / "usr/OFX/Plugins");
    // The bundle is copied under the name pelkoTestCopy.ofx.bundle, which the expected "bundle
    // pelkoTestCopy" output line depends on.
    fs::copy(TEST_BUNDLE, root_ / "usr/OFX/Plugins/pelkoTestCopy.ofx.bundle", fs::copy_options::recursive);
  }
  // Removes the whole tree, including the out.txt and err.txt captures.
  void TearDown() override { fs::remove_all(root_); }

  // Runs RESOLVE_HOST with args as argv[1..]. The environment is PELKO_ROOT first, then the
  // inherited entries, then env, so any extra entries come last. Both captures go to fixed files
  // under root_, so each call overwrites the previous run's output.
  Result Host(std::vector<std::string> args, std::vector<std::string> env = {}) {
    Result r;
    std::string out = (root_ / "out.txt").string(), err = (root_ / "err.txt").string();
    std::vector<std::string> envs = {"PELKO_ROOT=" + root_.string()};
    // 11 is the length of "PELKO_ROOT=". Dropping the inherited value leaves the child with only
    // the fixture's root.
    for (char** e = environ; *e; ++e)
      if (std::strncmp(*e, "PELKO_ROOT=", 11) != 0) envs.push_back(*e);
    envs.insert(envs.end(), env.begin(), env.end());
    // argv[0] is the host's own path.
    args.insert(args.begin(), RESOLVE_HOST);
    std::vector<char*> argv, envp;
    // These pointers into args and envs stay valid because neither vector changes again before
    // posix_spawn.
    for (auto& a : args) argv.push_back(a.data());
    argv.push_back(nullptr);
    for (auto& e : envs) envp.push_back(e.data());
    envp.push_back(nullptr);
    posix_spawn_file_actions_t fa;
    posix_spawn_file_actions_init(&fa);
    // In the child, fd 1 and fd 2 are opened on truncated files. Because output goes to files, the
    // parent never has to drain pipes while it blocks in waitpid.
    posix_spawn_file_actions_addopen(&fa, 1, out.c_str(), O_WRONLY | O_CREAT | O_TRUNC, 0600);
    posix_spawn_file_actions_addopen(&fa, 2, err.c_str(), O_WRONLY | O_CREAT | O_TRUNC, 0600);
    pid_t pid;
    int rc = posix_spawn(&pid, RESOLVE_HOST, &fa, nullptr, argv.data(), envp.data());
    posix_spawn_file_actions_destroy(&fa);
    // On a spawn failure the result has code -1 and empty out and err.
    if (rc != 0) return r;
    int status = 0;
    // The files are read only after the child has exited, so they are complete.
    waitpid(pid, &status, 0);
    // A signal death is encoded the way a shell does it: SIGSEGV (11) gives 139, which cannot be
    // mistaken for the expected codes 0, 2 or 3.
    r.code = WIFEXITED(status) ? WEXITSTATUS(status) : 128 + WTERMSIG(status);
    r.out = Slurp(out);
    r.err = Slurp(err);
    return r;
  }

  // Reads a whole file into a string.
  static std::string Slurp(const std::string& path) {
    std::ifstream in(path);
    std::stringstream ss;
    ss << in.rdbuf();
    return ss.str();
  }

  // Set in SetUp and removed in TearDown.
  fs::path root_;
};

// Small and fast: 96x54 pictures, no pacing, three CPUs offered.
const std::vector<std::string> kQuick = {"--size", "96x54", "--no-pace", "--threads", "3", "--linger", "0"};

// The quick options come first and extra is appended after them.
std::vector<std::string> With(std::vector<std::string> extra) {
  std::vector<std::string> v = kQuick;
  v.insert(v.end(), extra.begin(), extra.end());
  return v;
}

// The three --at events switch invert on, switch it off, then press throwNext, giving the frame
// outcomes described below across six frames.
TEST_F(ResolveHost, DescribesCreatesRendersInBandsChangesAndUnloads) {
  // Frame 2 renders inverted, 3 is back to a copy, 4 throws, 5 renders again.
  Result r = Host(With({"--frames", "6", "--at", "0.08:param=invert=on", "--at", "0.12:param=invert=off",
                        "--at", "0.16:press=throwNext"}));
  // Prints the full host output whenever an expectation in this test fails.
  SCOPED_TRACE(r.out + r.err);
  EXPECT_EQ(r.code, 3);
  EXPECT_TRUE(r.Has("bundle pelkoTestCopy: version 1.2.3, 1 plug-in(s)"));
  EXPECT_TRUE(r.Has("plugin 0: id=io.pelko.test.copy version=1.2 api=OfxImageEffectPluginAPI/1"));
  EXPECT_TRUE(r.Has("test-effect: load\nload: status=0(OK)"));
  EXPECT_TRUE(
      r.Has("describe: label=\"Copy Test\" short=\"Copy\" long=\"Copy Test Effect\" grouping=\"Pelko Tests\" "
            "contexts=Filter,General depths=Float tiles=0 multires=0 frame-threading=0"));
  EXPECT_TRUE(r.Has("description: Copies its source.||For tests."));
  EXPECT_TRUE(r.Has("context Filter: clips=Source(RGBA,tiles=0,optional=0) Output(RGBA,tiles=0,optional=0)"));
  EXPECT_TRUE(
      r.Has("param invert: type=Boolean label=\"Invert\" short=\"Invert\" long=\"Invert\" hint=\"Invert the "
            "colours.\" parent=\"\" default=0 animates=0 evaluate-on-change=0"));
  EXPECT_TRUE(r.Has("param tricks: type=Group label=\"Tricks\""));
  EXPECT_TRUE(r.Has(" open=0\n"));
  EXPECT_TRUE(r.Has("param throwNext: type=PushButton label=\"throwNext\""));
  EXPECT_TRUE(r.Has("parent=\"tricks\""));
  EXPECT_TRUE(
      r.Has("test-effect: create host=io.pelko.stand-in.resolve host-sequential=2 "
            "context=OfxImageEffectContextFilter rate=25 invert=0"));
  EXPECT_TRUE(r.Has("instance 0: created status=0(OK)"));
  // Real threads: one band per offered CPU, each on its own thread.
  EXPECT_EQ(r.Count("test-effect: render time=\\d scale=1.00 bands=3 threads=3"), 5);
  EXPECT_TRUE(r.Has("render inst=0 time=0 scale=1.00 size=96x54 status=0(OK) output=match"));
  EXPECT_TRUE(r.Has("render inst=0 time=1 scale=1.00 size=96x54 status=0(OK) output=match"));
  EXPECT_TRUE(r.Has("test-effect: changed invert reason=0"));
  EXPECT_TRUE(r.Has("changed inst=0 param=invert value=1 status=0(OK)"));
  // The inverted frame differs from the source in all 54 rows, starting at row 0.
  EXPECT_TRUE(
      r.Has("render inst=0 time=2 scale=1.00 size=96x54 status=0(OK) output=MISMATCH rows=54 first=0"));
  EXPECT_TRUE(r.Has("render inst=0 time=3 scale=1.00 size=96x54 status=0(OK) output=match"));
  EXPECT_TRUE(r.Has("changed inst=0 param=throwNext pressed status=0(OK)"));
  // The throw is caught at the host entry, logged and answered as a failure.
  EXPECT_TRUE(r.Has("render inst=0 time=4 scale=1.00 size=96x54 status=1(Failed) output=-"));
  EXPECT_NE(r.err.find("ofx: OfxImageEffectActionRender failed: asked to throw"), std::string::npos);
  EXPECT_TRUE(r.Has("render inst=0 time=5 scale=1.00 size=96x54 status=0(OK) output=match"));
  EXPECT_TRUE(r.Has("test-effect: destroy\ninstance 0: destroyed status=0(OK)"));
  EXPECT_FALSE(r.Has("never released"));
  EXPECT_TRUE(r.Has("test-effect: unload\nunload: status=0(OK)"));
  // Six renders in total: the one failure is frame 4 and the one mismatch is frame 2.
  EXPECT_TRUE(r.Has("resolve-host: renders=6 failed=1 mismatches=1"));
}

TEST_F(ResolveHost, ChangedParamThrowFailsAndPluginEditsComeBackAsChanges) {
  // throwHere makes the effect's changedParam throw. selfSet makes the effect flip invert itself.
  Result r = Host(With({"--frames", "3", "--at", "0.04:press=throwHere", "--at", "0.08:press=selfSet"}));
  SCOPED_TRACE(r.out + r.err);
  EXPECT_EQ(r.code, 3);
  EXPECT_TRUE(r.Has("changed inst=0 param=throwHere pressed status=1(Failed)"));
  EXPECT_NE(r.err.find("ofx: OfxActionInstanceChanged failed: thrown in changedParam"), std::string::npos);
  // selfSet flips "invert" through the parameter suite; the host reports the
  // plug-in's own change back to it before the press returns.
  EXPECT_TRUE(
      r.Has("test-effect: changed selfSet reason=0\ntest-effect: changed invert reason=1\n"
            "changed inst=0 param=invert reason=plugin status=0\n"
            "changed inst=0 param=selfSet pressed status=0(OK)"));
  EXPECT_TRUE(r.Has("render inst=0 time=1 scale=1.00 size=96x54 status=0(OK) output=match"));
  // After selfSet has turned invert on, frame 2 no longer matches the source.
  EXPECT_TRUE(r.Has("render inst=0 time=2 scale=1.00 size=96x54 status=0(OK) output=MISMATCH"));
  // The one failure is the throwHere press, since all the listed renders report OK.
  EXPECT_TRUE(r.Has("resolve-host: renders=3 failed=1 mismatches=1"));
}

TEST_F(ResolveHost, InstancesComeAndGoRepeatsScaleAndPaddedRows) {
  // Uses two starting instances, one added and instance 0 removed, frame 1 repeated three times,
  // half scale and padded rows.
  Result r = Host(With({"--frames", "4", "--instances", "2", "--set", "invert=off", "--repeat", "1:3",
                        "--scale", "0.5", "--row-pad", "48", "--at", "0.04:add", "--at", "0.08:remove@0"}));
  SCOPED_TRACE(r.out + r.err);
  EXPECT_EQ(r.code, 0);
  EXPECT_TRUE(r.Has("instance 0: created status=0(OK)"));
  EXPECT_TRUE(r.Has("instance 1: created status=0(OK)"));
  EXPECT_TRUE(r.Has("instance 2: created status=0(OK)"));
  EXPECT_TRUE(r.Has("instance 0: destroyed status=0(OK)"));
  // Frame 1 three times in each of three instances; frame 0 in two; frames 2
  // and 3 in instances 1 and 2.
  EXPECT_EQ(r.Count("render inst=\\d time=1 "), 9);
  EXPECT_EQ(r.Count("render inst=\\d time=0 "), 2);
  EXPECT_EQ(r.Count("render inst=0 time=[23] "), 0);
  EXPECT_EQ(r.Count("render inst=[12] time=[23] "), 4);
  // All 15 renders are at half of 96x54, which is 48x27, and the 48-byte row padding still yields
  // matching output: 9 + 2 + 4 = 15.
  EXPECT_EQ(r.Count("scale=0.50 size=48x27 status=0\\(OK\\) output=match"), 15);
  EXPECT_TRUE(r.Has("resolve-host: renders=15 failed=0 mismatches=0"));
}

// A throw at load or describe makes the host exit with 2. A throw at create is reported as a
// failed instance and the host exits with 3.
TEST_F(ResolveHost, GuardAnswersThrowsAtLoadDescribeAndCreate) {
  struct Case {
    const char* where;
    const char* line;
    int code;
  } cases[] = {
      {"load", "load: status=2(ErrFatal)", 2},
      {"describe", "describe: status=1(Failed)", 2},
      {"create", "instance 0: created status=1(Failed)", 3},
  };
  for (const auto& c : cases) {
    // The effect throws only when this variable exactly equals the step name.
    Result r = Host(With({"--frames", "1"}), {std::string("PELKO_TEST_EFFECT_THROW=") + c.where});
    SCOPED_TRACE(std::string(c.where) + "\n" + r.out + r.err);
    EXPECT_EQ(r.code, c.code);
    EXPECT_TRUE(r.Has(c.line));
    EXPECT_NE(r.err.find(std::string("told to throw in ") + c.where), std::string::npos);
  }
}

// An effect that appends to the descriptor's lists, defines one parameter of
// every standard type, reads and writes their values and hands the suites
// made-up handles: every check it makes holds and nothing crashes.
TEST_F(ResolveHost, AFilterEffectOnTheStandardPatternsFindsEverythingItAsksFor) {
  // A second bundle is placed beside the copy bundle, and --bundle picks it by name.
  fs::copy(CONFORMANCE_BUNDLE, root_ / "usr/OFX/Plugins/pelkoTestConformance.ofx.bundle",
           fs::copy_options::recursive);
  Result r = Host(With({"--bundle", "pelkoTestConformance", "--frames", "2"}));
  SCOPED_TRACE(r.out + r.err);
  EXPECT_EQ(r.code, 0);
  EXPECT_EQ(r.Count("conformance: FAIL"), 0);
  for (const char* action : {"describe", "describe-in-context", "create-instance"})
    EXPECT_EQ(r.Count(std::string("conformance: ") + action + " [0-9]+ checks, 0 failed"), 1) << action;
  EXPECT_TRUE(r.Has("describe: status=0(OK)"));
  EXPECT_TRUE(r.Has("contexts=Filter,General depths=Float"));
  EXPECT_EQ(r.Count("output=match"), 2);
  // The parametric parameter is refused with a message on stderr, yet the run still exits 0.
  EXPECT_NE(r.err.find("parameter curve of type OfxParamTypeParametric is not supported"), std::string::npos);
}

TEST_F(ResolveHost, RefusesWhatItCannotDo) {
  // Metal images are rows of exactly width x 16 bytes.
  Result gpu = Host(With({"--gpu", "--row-pad", "16", "--frames", "1"}));
  EXPECT_EQ(gpu.code, 2);
  EXPECT_NE(gpu.err.find("--row-pad does not apply to GPU mode"), std::string::npos);
  Result missing = Host(With({"--bundle", "nothingHere", "--frames", "1"}));
  EXPECT_EQ(missing.code, 2);
  EXPECT_NE(missing.err.find("cannot load"), std::string::npos);
  // Removing the only bundle leaves the plug-in folder empty for the last case.
  fs::remove_all(root_ / "usr/OFX/Plugins/pelkoTestCopy.ofx.bundle");
  Result none = Host(With({"--frames", "1"}));
  EXPECT_EQ(none.code, 2);
  EXPECT_NE(none.err.find("no OpenFX bundle in " + (root_ / "usr/OFX/Plugins").string()), std::string::npos);
}

}  // namespace
