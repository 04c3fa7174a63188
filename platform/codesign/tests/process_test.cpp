#include <fcntl.h>
#include <gtest/gtest.h>
#include <poll.h>
#include <spawn.h>
#include <sys/wait.h>
#include <unistd.h>

#include <cstring>
#include <filesystem>
#include <optional>
#include <sstream>

#include "platform/codesign/codesign.h"
#include "platform/codesign/tests/bundle_fixture.h"

extern char** environ;

namespace {

using namespace platform;
using namespace codesign_test;

SecGuestAttributes ByPid(pid_t pid) {
  SecGuestAttributes attributes;
  attributes.pid = pid;
  return attributes;
}

const std::string kTeam1 = PELKO_TEAM_ID_1;
const std::string kRequireTeam1 =
    "anchor apple generic and certificate leaf[subject.OU] = \"" + kTeam1 + "\"";
const std::string kRequireTeam2 =
    std::string("anchor apple generic and certificate leaf[subject.OU] = \"") + PELKO_TEAM_ID_2 + "\"";

// A running stand-in with its stdin held open; closing it ends the program.
class Child {
 public:
  // Both pipes are close-on-exec so no stray ends reach the child; the dup2 actions give the child
  // fresh descriptors 0 and 1, which do not carry that flag.
  explicit Child(const std::string& program) {
    int in[2];
    int out[2];
    EXPECT_EQ(pipe2(in, O_CLOEXEC), 0);
    EXPECT_EQ(pipe2(out, O_CLOEXEC), 0);
    posix_spawn_file_actions_t actions;
    posix_spawn_file_actions_init(&actions);
    posix_spawn_file_actions_adddup2(&actions, in[0], 0);
    posix_spawn_file_actions_adddup2(&actions, out[1], 1);
    char* argv[] = {const_cast<char*>(program.c_str()), nullptr};
    int rc = posix_spawn(&pid_, program.c_str(), &actions, nullptr, argv, environ);
    posix_spawn_file_actions_destroy(&actions);
    EXPECT_EQ(rc, 0) << program << ": " << strerror(rc);
    // The parent closes the child's ends, so Stop's close of input removes the last writer and the
    // child sees end of file.
    close(in[0]);
    close(out[1]);
    input_ = in[1];
    output_ = out[0];
    // If the spawn fails, pid stays -1, so pid() names no process and Stop skips waitpid; the
    // parent-side pipe ends are still closed by Stop.
    if (rc != 0) pid_ = -1;
  }
  ~Child() { Stop(); }

  // The line the program prints once it is up ("ready <team>").
  std::string ReadyLine() {
    std::string line;
    char c;
    // Reads one byte at a time so nothing past the newline is consumed. Each byte waits at most 30
    // seconds, and on a timeout or end of file the partial line is returned.
    pollfd p{output_, POLLIN, 0};
    while (poll(&p, 1, 30000) == 1 && read(output_, &c, 1) == 1 && c != '\n') line += c;
    return line;
  }

  // Closing input first lets the child's read loop end, then waitpid reaps it. Returns the raw
  // wait status, or -1 when the child was already stopped, so a second call does nothing.
  int Stop() {
    int status = -1;
    if (input_ >= 0) close(input_);
    input_ = -1;
    if (pid_ > 0) waitpid(pid_, &status, 0);
    pid_ = -1;
    if (output_ >= 0) close(output_);
    output_ = -1;
    return status;
  }

  pid_t pid() const { return pid_; }

 private:
  pid_t pid_ = -1;
  int input_ = -1;
  int output_ = -1;
};

std::string MakeStandinApp(const std::string& dir, const std::string& name) {
  std::string app = MakeBundle(dir, name, {{"Contents/Info.plist", "<plist><dict/></plist>\n"}});
  std::filesystem::create_directories(app + "/Contents/MacOS");
  std::filesystem::copy_file(CODESIGN_STANDIN, app + "/Contents/MacOS/standin");
  return app;
}

// Uses the start time from /proc/pid/stat as the pid version; it differs between two processes
// that reuse a pid.
uint32_t PidVersion(pid_t pid) {
  std::string stat = ReadFile("/proc/" + std::to_string(pid) + "/stat");
  // Parsing starts after the last ')' because the command name may hold spaces or parentheses; +2
  // skips ") " so the first token read is field 3.
  std::string rest = stat.substr(stat.rfind(')') + 2);
  std::istringstream fields(rest);
  std::string field;
  // Reading fields 3 through 22 leaves field 22, the start time in clock ticks since boot, in
  // field; it is then truncated to 32 bits.
  for (int i = 3; i <= 22; ++i) fields >> field;
  return static_cast<uint32_t>(std::stoull(field));
}

std::vector<uint8_t> AuditToken(pid_t pid, uint32_t pidVersion) {
  // Eight 32-bit words carry this process's uid and gid, the pid in word 5 and the pid version in
  // word 7; they are copied to 32 bytes in native byte order.
  uint32_t words[8] = {0, getuid(), getgid(), getuid(), getgid(), static_cast<uint32_t>(pid), 0, pidVersion};
  std::vector<uint8_t> token(32);
  std::memcpy(token.data(), words, sizeof words);
  return token;
}

OSStatus CheckProcess(pid_t pid, const std::string& requirement, std::string* error,
                      std::optional<uint32_t> pidVersion = std::nullopt) {
  SecGuestAttributes attributes;
  // With a pid version, the process is named only by audit token, so the lookup can tell when a
  // pid now belongs to a later process.
  if (pidVersion) {
    attributes.audit = AuditToken(pid, *pidVersion);
  } else {
    attributes.pid = pid;
  }
  SecCodeRef code;
  OSStatus status = SecCodeCopyGuestWithAttributes(nullptr, attributes, 0, &code);
  if (status != errSecSuccess) return status;
  SecRequirementRef compiled;
  // A requirement that fails to compile is reported as errSecCSReqInvalid.
  if (!requirement.empty() && SecRequirementCreateWithString(requirement, 0, &compiled) != errSecSuccess) {
    return errSecCSReqInvalid;
  }
  return SecCodeCheckValidity(code, 0, compiled, error);
}

TEST(ProcessCode, SignedAndUnsignedStandins) {
  AnchorScope anchor;
  TempDir dir;
  std::string signedApp = MakeStandinApp(dir.path(), "Signed.app");
  Sign(signedApp, "team1");
  std::string unsignedApp = MakeStandinApp(dir.path(), "Unsigned.app");
  std::string foreignApp = MakeStandinApp(dir.path(), "Foreign.app");
  Sign(foreignApp, "foreign-team1");

  // All four children start before any ready line is read, so they run at the same time.
  Child good(signedApp + "/Contents/MacOS/standin");
  Child bad(unsignedApp + "/Contents/MacOS/standin");
  Child loose(CODESIGN_STANDIN);
  Child foreign(foreignApp + "/Contents/MacOS/standin");
  // The code of the current process, as each program sees itself.
  EXPECT_EQ(good.ReadyLine(), "ready " + kTeam1);
  EXPECT_EQ(bad.ReadyLine(), "ready none");
  EXPECT_EQ(loose.ReadyLine(), "ready none");
  // The foreign copy reports the team found in its own signing information, yet the trust check
  // below still fails it.
  EXPECT_EQ(foreign.ReadyLine(), "ready " + kTeam1);

  std::string error;
  EXPECT_EQ(CheckProcess(good.pid(), kRequireTeam1, &error), errSecSuccess) << error;
  // The real pid version must give the same result as a lookup by pid.
  EXPECT_EQ(CheckProcess(good.pid(), kRequireTeam1, &error, PidVersion(good.pid())), errSecSuccess) << error;
  EXPECT_EQ(CheckProcess(good.pid(), kRequireTeam2, &error), errSecCSReqFailed);
  // An audit token of an earlier process with the same pid names no process.
  EXPECT_EQ(CheckProcess(good.pid(), kRequireTeam1, &error, PidVersion(good.pid()) + 1), errSecCSNoSuchCode);

  // An unsigned bundle and a bare executable both count as unsigned; the bare one is explained as
  // lying in no .app bundle.
  EXPECT_EQ(CheckProcess(bad.pid(), kRequireTeam1, &error), errSecCSUnsigned);
  EXPECT_EQ(CheckProcess(loose.pid(), "", &error), errSecCSUnsigned);
  EXPECT_NE(error.find("is in no .app bundle"), std::string::npos) << error;
  // Even though the foreign app reports the required team, it is refused as not trusted.
  EXPECT_EQ(CheckProcess(foreign.pid(), kRequireTeam1, &error), CSSMERR_TP_NOT_TRUSTED) << error;

  // A code object stays bound to its process instance.
  SecCodeRef code;
  ASSERT_EQ(SecCodeCopyGuestWithAttributes(nullptr, ByPid(good.pid()), 0, &code), errSecSuccess);
  SecStaticCodeRef onDisk;
  ASSERT_EQ(SecCodeCopyStaticCode(code, 0, &onDisk), errSecSuccess);
  EXPECT_EQ(onDisk->path(), signedApp);
  // Once the child is stopped and reaped, the same code object reports no such code rather than
  // checking whatever process gets that pid next.
  EXPECT_EQ(WEXITSTATUS(good.Stop()), 0);
  EXPECT_EQ(SecCodeCheckValidity(code, 0, nullptr, &error), errSecCSNoSuchCode);
}

TEST(ProcessCode, ReplacedExecutableStillReportsTheRunningCode) {
  AnchorScope anchor;
  TempDir dir;
  std::string app = MakeStandinApp(dir.path(), "Studio.app");
  Sign(app, "team1");
  SecStaticCodeRef bundle;
  // Signing information of the untouched bundle, kept to compare the running process against
  // later.
  ASSERT_EQ(SecStaticCodeCreateWithPath(app, 0, &bundle), errSecSuccess);
  SecSigningInformation sealed;
  ASSERT_EQ(SecCodeCopySigningInformation(bundle, 0, &sealed), errSecSuccess);

  std::string executable = app + "/Contents/MacOS/standin";
  Child running(executable);
  ASSERT_EQ(running.ReadyLine(), "ready " + kTeam1);

  // Swap in other bytes under the same name, as an attacker with write access could.
  std::string replacement = dir.path() + "/replacement";
  std::filesystem::copy_file(executable, replacement);
  WriteFile(replacement, ReadFile(replacement) + "tampered");
  std::filesystem::permissions(replacement, std::filesystem::perms::owner_all);
  // rename replaces the directory entry, so the running process keeps its original file while new
  // opens of the path get the altered bytes; owner_all set beforehand keeps the file executable.
  std::filesystem::rename(replacement, executable);

  std::string error;
  // The running process still validates and its unique value equals the sealed one, so it is
  // judged by the code it started from, not by what the path now holds.
  EXPECT_EQ(CheckProcess(running.pid(), kRequireTeam1, &error), errSecSuccess) << error;
  SecCodeRef code;
  ASSERT_EQ(SecCodeCopyGuestWithAttributes(nullptr, ByPid(running.pid()), 0, &code), errSecSuccess);
  SecSigningInformation info;
  ASSERT_EQ(SecCodeCopySigningInformation(code, 0, &info), errSecSuccess);
  EXPECT_EQ(info.unique, sealed.unique);
  EXPECT_EQ(info.teamIdentifier, kTeam1);

  // The bundle on disk and a process started from it now fail.
  EXPECT_EQ(SecStaticCodeCheckValidity(bundle, 0, nullptr, &error), errSecCSBadResource);
  EXPECT_NE(error.find("file modified: Contents/MacOS/standin"), std::string::npos) << error;
  Child tampered(executable);
  EXPECT_EQ(tampered.ReadyLine(), "ready " + kTeam1);  // it still claims the team
  // A process started from the altered file fails in the same way as the bundle on disk.
  EXPECT_EQ(CheckProcess(tampered.pid(), kRequireTeam1, &error), errSecCSBadResource);
  EXPECT_NE(error.find("file modified: Contents/MacOS/standin"), std::string::npos) << error;

  // Removing the file does not break the running process's check either.
  std::filesystem::remove(executable);
  EXPECT_EQ(CheckProcess(running.pid(), kRequireTeam1, &error), errSecSuccess) << error;
}

TEST(ProcessCode, CurrentProcessOutsideABundleIsUnsigned) {
  SecCodeRef self;
  // The test binary lies in no .app bundle. Its static code is its own executable, it has no
  // unique value or team, and the validity check reports it as unsigned.
  ASSERT_EQ(SecCodeCopySelf(0, &self), errSecSuccess);
  EXPECT_EQ(SecCodeGetPid(self), getpid());
  SecStaticCodeRef onDisk;
  ASSERT_EQ(SecCodeCopyStaticCode(self, 0, &onDisk), errSecSuccess);
  EXPECT_EQ(onDisk->path(), std::filesystem::canonical("/proc/self/exe").string());
  SecSigningInformation info;
  ASSERT_EQ(SecCodeCopySigningInformation(self, 0, &info), errSecSuccess);
  EXPECT_FALSE(info.unique);
  EXPECT_FALSE(info.teamIdentifier);
  std::string error;
  EXPECT_EQ(SecCodeCheckValidity(self, 0, nullptr, &error), errSecCSUnsigned);
}

}  // namespace
