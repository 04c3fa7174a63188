/*
 * Drives the codesign tool as a separate process and checks its exit statuses and the text it
 * writes to standard output and error. Codesign spawns the tool with posix_spawn, sends its stdout
 * and stderr into two files in a scratch directory, and reads them back after the child exits, so
 * each call overwrites the previous run's output. The first test signs a bundle holding a nested
 * bundle, then verifies and displays it and walks through failures: re-signing, unmet or malformed
 * requirements, bad options, missing paths, a modified resource, an unsigned bundle and a foreign
 * trust anchor. The second test checks a bundle this test did not sign.
 */
#include <fcntl.h>
#include <gtest/gtest.h>
#include <spawn.h>
#include <sys/wait.h>
#include <unistd.h>

#include <algorithm>
#include <filesystem>

#include "platform/codesign/manifest.h"
#include "platform/codesign/tests/bundle_fixture.h"

// Passed to posix_spawn so the tool runs with the same environment as the test, including whatever
// AnchorScope has set.
extern char** environ;

namespace {

using namespace codesign_test;

// kTeam1 is the team the team1 signing material signs as; kTeam2 appears only in a requirement
// that must fail.
const std::string kTeam1 = PELKO_TEAM_ID_1;
const std::string kTeam2 = PELKO_TEAM_ID_2;

// status stays -1 when the spawn failed or the tool did not exit normally, for example when a
// signal ended it.
struct ToolRun {
  int status = -1;
  std::string out;
  std::string err;
};

// Runs the tool as the installer does: a real process, its exit status and output.
ToolRun Codesign(const std::string& scratch, std::vector<std::string> args) {
  // argv[0] is the tool path; args is taken by value, so the caller's vector is untouched, and its
  // strings outlive the spawn that borrows their data().
  args.insert(args.begin(), CODESIGN_TOOL);
  std::vector<char*> argv;
  for (auto& arg : args) argv.push_back(arg.data());
  argv.push_back(nullptr);
  std::string outPath = scratch + "/out";
  std::string errPath = scratch + "/err";
  posix_spawn_file_actions_t actions;
  posix_spawn_file_actions_init(&actions);
  // Descriptors 1 and 2 are opened in the child only, truncated on each run, so out and err hold
  // this run alone.
  posix_spawn_file_actions_addopen(&actions, 1, outPath.c_str(), O_WRONLY | O_CREAT | O_TRUNC, 0600);
  posix_spawn_file_actions_addopen(&actions, 2, errPath.c_str(), O_WRONLY | O_CREAT | O_TRUNC, 0600);
  pid_t pid = -1;
  ToolRun run;
  int rc = posix_spawn(&pid, CODESIGN_TOOL, &actions, nullptr, argv.data(), environ);
  posix_spawn_file_actions_destroy(&actions);
  EXPECT_EQ(rc, 0);
  // On a failed spawn the result keeps status -1 and empty output, so the caller's own checks fail
  // as well.
  if (rc != 0) return run;
  int status = 0;
  waitpid(pid, &status, 0);
  run.status = WIFEXITED(status) ? WEXITSTATUS(status) : -1;
  run.out = ReadFile(outPath);
  run.err = ReadFile(errPath);
  return run;
}

// Counts newline characters: one message ending in a newline counts 1, and a message without a
// final newline counts 0.
size_t Lines(const std::string& text) {
  return std::count(text.begin(), text.end(), '\n');
}

TEST(CodesignTool, SignVerifyDisplay) {
  AnchorScope anchor;
  TempDir dir;
  std::string scratch = dir.path();
  std::string app = MakeBundle(scratch, "Studio.app",
                               {{"Contents/Info.plist", "plist"},
                                {"Contents/MacOS/studio", "binary"},
                                {"Contents/Resources/data.txt", "data"}});
  MakeBundle(app + "/Contents/PlugIns", "Inner.bundle", {{"Contents/Info.plist", "inner"}});
  std::string team1 = std::string(PELKO_DEVPKI_DIR) + "/team1";
  // requireTeam1 carries its "-R=" prefix; requireTeam2 does not, because its bare text also
  // appears in the expected error and is prefixed where it is passed.
  std::string requireTeam1 = "-R=anchor apple generic and certificate leaf[subject.OU] = \"" + kTeam1 + "\"";
  std::string requireTeam2 = "anchor apple generic and certificate leaf[subject.OU] = \"" + kTeam2 + "\"";

  // --deep also signs Inner.bundle under Contents/PlugIns, which the deep verify below then
  // checks.
  ToolRun run = Codesign(scratch, {"--sign", team1, "--deep", app});
  ASSERT_EQ(run.status, 0) << run.err;
  run = Codesign(scratch, {"--verify", "--deep", "--strict", requireTeam1, app});
  EXPECT_EQ(run.status, 0) << run.err;
  // A successful verify writes nothing at all to stderr.
  EXPECT_EQ(run.err, "");
  // "-R" and "=TEXT" as two arguments mean the same.
  run = Codesign(scratch, {"--verify", "-R", "=anchor apple generic", app});
  EXPECT_EQ(run.status, 0) << run.err;

  run = Codesign(scratch, {"-d", app});
  ASSERT_EQ(run.status, 0) << run.err;
  EXPECT_NE(run.out.find("TeamIdentifier=" + kTeam1 + "\n"), std::string::npos) << run.out;
  platform::SecStaticCodeRef code;
  platform::SecSigningInformation info;
  // Cross-checks the display: its CDHash line must equal the first 20 bytes of the signing
  // information's unique value, in hex.
  ASSERT_EQ(platform::SecStaticCodeCreateWithPath(app, 0, &code), platform::errSecSuccess);
  ASSERT_EQ(platform::SecCodeCopySigningInformation(code, 0, &info), platform::errSecSuccess);
  ASSERT_TRUE(info.unique);
  EXPECT_NE(run.out.find("CDHash=" + platform::HexString(info.unique->data(), 20) + "\n"), std::string::npos)
      << run.out;

  // Failures: exit status non-zero and one line naming what failed.
  struct Failure {
    std::vector<std::string> args;
    int status;
    std::string says;
  };
  // Signing an already signed bundle without --force fails with status 1.
  run = Codesign(scratch, {"--sign", team1, app});
  EXPECT_EQ(run.status, 1);
  EXPECT_NE(run.err.find("is already signed"), std::string::npos) << run.err;

  // Statuses expected: 3 for an unmet requirement, 1 for an invalid requirement or a missing path,
  // 2 for usage errors. A separate "-R" argument must begin with "=", so "anchor apple generic"
  // alone is a usage error while "=anchor apple generic" was accepted above.
  std::vector<Failure> failures = {
      {{"--verify", "--deep", "--strict", "-R=" + requireTeam2, app},
       3,
       "requirement not satisfied: " + requireTeam2 + " (signer team " + kTeam1 + ")"},
      {{"--verify", "-R=anchor apple generic or identifier \"x\"", app}, 1, "invalid requirement"},
      {{"--verify", "-R", "anchor apple generic", app}, 2, "-R=TEXT"},
      {{"--verify", "--bogus", app}, 2, "unknown option --bogus"},
      {{"--verify"}, 2, "no path given"},
      {{"-d", scratch + "/missing.app"}, 1, "missing.app: code object not found"},
  };
  for (const auto& f : failures) {
    run = Codesign(scratch, f.args);
    EXPECT_EQ(run.status, f.status) << f.says;
    EXPECT_NE(run.err.find(f.says), std::string::npos) << run.err;
  }

  // Changing one resource makes the deep strict verify fail and name exactly that file, relative
  // to the bundle.
  WriteFile(app + "/Contents/Resources/data.txt", "changed");
  run = Codesign(scratch, {"--verify", "--deep", "--strict", requireTeam1, app});
  EXPECT_EQ(run.status, 1);
  EXPECT_EQ(run.err, "codesign: " + app + ": file modified: Contents/Resources/data.txt\n");

  std::string bare = MakeBundle(scratch, "Bare.bundle", {{"Contents/Info.plist", "plist"}});
  run = Codesign(scratch, {"-d", bare});
  EXPECT_EQ(run.status, 1);
  EXPECT_EQ(run.err, "codesign: " + bare + ": code object is not signed at all\n");
  run = Codesign(scratch, {"--verify", bare});
  EXPECT_EQ(run.status, 1);
  // Only the shape of this message is checked, one line, not its wording.
  EXPECT_EQ(Lines(run.err), 1u);

  // The trust anchor comes from the environment.
  Codesign(scratch, {"--sign", team1, "--force", bare});
  {
    // The foreign anchor lasts only for this block; the verify after it succeeds again, so the
    // failure came from the anchor alone and not from the bundle re-signed with --force.
    AnchorScope foreign(AnchorScope::ForeignAnchor());
    run = Codesign(scratch, {"--verify", bare});
    EXPECT_EQ(run.status, 1);
    EXPECT_NE(run.err.find("signer is not trusted"), std::string::npos) << run.err;
    EXPECT_EQ(Lines(run.err), 1u);
  }
  run = Codesign(scratch, {"--verify", bare});
  EXPECT_EQ(run.status, 0) << run.err;
}

TEST(CodesignTool, BundleSignedByTheBuildVerifies) {
  AnchorScope anchor;
  TempDir dir;
  std::string requirement = "-R=anchor apple generic and certificate leaf[subject.OU] = \"" + kTeam1 + "\"";
  // The temporary directory only holds the tool's out and err files; the bundle is the one at
  // STANDIN_APP.
  ToolRun run = Codesign(dir.path(), {"--verify", "--deep", "--strict", requirement, STANDIN_APP});
  EXPECT_EQ(run.status, 0) << run.err;
  run = Codesign(dir.path(), {"-d", STANDIN_APP});
  EXPECT_NE(run.out.find("TeamIdentifier=" + kTeam1 + "\n"), std::string::npos) << run.out << run.err;
}

}  // namespace
