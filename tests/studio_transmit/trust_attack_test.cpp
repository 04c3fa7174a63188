// An unsigned program of the same user, with no privileges, tries to have
// Studio believe its pictures: borrowed pids, exec after queueing, pid reuse,
// foreign code in a signed program, a stolen name, a replaced anchor. Each
// attempt is refused with one ERROR line naming the pid and the reason, and
// the genuine signed sender keeps working throughout.
#include <gtest/gtest.h>
#include <signal.h>

#include <chrono>
#include <cstdio>
#include <filesystem>
#include <fstream>
#include <memory>
#include <string>
#include <thread>
#include <vector>

#include "hosts/studio/testkit/studio_run.h"
#include "platform/mach/ports.h"
#include "tests/studio_transmit/child.h"
#include "tests/studio_transmit/studio_child.h"

namespace {

using namespace transmit_test;
namespace testkit = pelko::studio::testkit;

// Same setup as the transmit suite: one display per suite, and one temporary runtime directory per
// test.
class TrustAttack : public ::testing::Test {
 public:
  static void SetUpTestSuite() {
    std::string error;
    ASSERT_TRUE(StartStudioDisplay(&error)) << error;
  }

 protected:
  void SetUp() override {
    dir_ = testkit::MakeTempDir("trust");
    setenv("XDG_RUNTIME_DIR", dir_.c_str(), 1);
  }
  void TearDown() override { std::filesystem::remove_all(dir_); }

  // The ERROR lines Studio wrote about a pid.
  static Lines Refusals(Studio& studio, const std::string& pid) {
    // The trailing " dropped" keeps pid 12 from matching lines about pid 123.
    return studio.With("untrusted pid " + pid + " dropped");
  }

  // A genuine signed sender is heard: its control word reaches Studio.
  static void ExpectGenuineHeard(Studio& studio, int word) {
    // A fresh signed sender on each call, so the check never depends on an older connection.
    auto genuine = Sender("TeamOne");
    EXPECT_EQ(genuine->Command("control aftereffects " + std::to_string(word)), "ok control");
    char hex[16];
    // Lower-case hex with no padding matches the log, e.g. word 10 gives "0xa".
    std::snprintf(hex, sizeof hex, "0x%x", word);
    EXPECT_TRUE(studio.Logged(std::string("plug-in 'aftereffects' control ") + hex, 20))
        << studio.child().Text();
  }

  std::string dir_;
};

// Puts the helper program's path in front as argv[0]; the remaining arguments pick its mode.
std::unique_ptr<Child> Attacker(std::vector<std::string> args) {
  args.insert(args.begin(), PELKO_TRUST_ATTACKER);
  return std::make_unique<Child>(args);
}

std::string AfterPrefix(const std::optional<std::string>& line, const std::string& prefix) {
  // Returns the text after prefix, or an empty string when the line is missing or starts
  // otherwise. An empty pid is then caught by the ASSERT_FALSE checks that follow.
  return line && line->rfind(prefix, 0) == 0 ? line->substr(prefix.size()) : "";
}

TEST_F(TrustAttack, SenderIdentityIsTheKernelsAndCannotBeBorrowed) {
  Studio studio(dir_);
  ASSERT_TRUE(studio.ready()) << studio.child().Text();
  const pid_t studio_pid = studio.child().pid();
  // The word is raised before each check, so every genuine check waits for a control line not seen
  // earlier.
  int word = 1;

  {
    SCOPED_TRACE("messages queued, then exec of a signed sender while Studio is stopped");
    // With Studio stopped, the queued messages stay unread until after the exec, so Studio reads
    // them only once the process already runs signed code.
    kill(studio_pid, SIGSTOP);
    auto attacker = Attacker({"exec", App("TeamOne")});
    const std::string pid = AfterPrefix(attacker->WaitPrefix("queued ", 20), "queued ");
    // The signed program answers once the exec is done.
    const std::string now = attacker->Command("pid", 20);
    // SIGCONT comes before the ASSERT, so a failed assertion cannot leave Studio stopped and make
    // Quit hang.
    kill(studio_pid, SIGCONT);
    ASSERT_FALSE(pid.empty()) << attacker->Text();
    EXPECT_EQ(now, "ok pid " + pid);
    EXPECT_TRUE(studio.Logged("untrusted pid " + pid + " dropped", 20)) << studio.child().Text();
    // Exactly one refusal line, with the exec as its reason.
    EXPECT_EQ(Refusals(studio, pid),
              Lines{"log: error: pelko-transmit: mach: message from untrusted pid " + pid +
                    " dropped: the program of process " + pid + " changed (exec) since it connected"});
    // The program it became is genuine: on a connection of its own it is heard.
    EXPECT_EQ(attacker->Command("lookup 10000"), "ok lookup");
    EXPECT_EQ(attacker->Command("control resolve 3"), "ok control");
    EXPECT_TRUE(studio.Logged("plug-in 'resolve' control 0x3", 20));
    ExpectGenuineHeard(studio, ++word);
  }

  {
    SCOPED_TRACE("messages queued by a process that exits; a signed sender may get its pid");
    kill(studio_pid, SIGSTOP);
    auto attacker = Attacker({"exit"});
    const std::string pid = AfterPrefix(attacker->WaitPrefix("queued ", 20), "queued ");
    // The empty line lets the helper exit; Finish then expects exit status 0.
    attacker->Send("");
    EXPECT_EQ(attacker->Finish(), 0);
    // Hand the freed pid to a signed sender where the machine lets tests pick
    // the next pid; the refusal must not depend on it.
    std::unique_ptr<Child> reuser;
    // The kernel hands out the value written here plus one as the next pid, so writing pid - 1
    // aims the next fork at the freed pid. When the file cannot be opened for writing, no reuser
    // is started.
    if (std::ofstream last("/proc/sys/kernel/ns_last_pid"); last && !pid.empty()) {
      last << std::stoi(pid) - 1;
      last.close();
      // The stream state is checked after close, so the child is started only when the write was
      // accepted.
      if (last) reuser = std::make_unique<Child>(std::vector<std::string>{App("TeamOne")});
    }
    kill(studio_pid, SIGCONT);
    ASSERT_FALSE(pid.empty()) << attacker->Text();
    // This reports only whether the pid could be handed on; the refusal below is expected either
    // way.
    if (reuser) {
      std::printf("pid %s %s to a signed sender\n", pid.c_str(),
                  PidOf(*reuser) == pid ? "was handed" : "could not be handed");
    }
    EXPECT_TRUE(studio.Logged("untrusted pid " + pid + " dropped", 20)) << studio.child().Text();
    EXPECT_EQ(Refusals(studio, pid), Lines{"log: error: pelko-transmit: mach: message from untrusted pid " +
                                           pid + " dropped: process is gone"});
    ExpectGenuineHeard(studio, ++word);
  }

  {
    SCOPED_TRACE("a signed sender started in the attacker's own user and pid namespace, its pid claimed");
    // The service's abstract socket name, which the helper connects to from inside its own
    // namespaces.
    auto address = platform::MachBootstrapServer::AbstractAddress(kService);
    ASSERT_TRUE(address);
    // Probes whether an unprivileged user namespace with root mapping and a new pid namespace can
    // be created here.
    Child probe({"/usr/bin/unshare", "-Urpf", "true"});
    if (probe.Finish() != 0) {
      std::printf("unprivileged user namespaces are not available here: attempt skipped\n");
    } else {
      // --kill-child ends the namespaced program when unshare exits. Inside, the helper runs the
      // signed sender under a pid that differs from the one Studio sees.
      auto attacker = std::make_unique<Child>(std::vector<std::string>{"/usr/bin/unshare", "-Urpf",
                                                                       "--kill-child", PELKO_TRUST_ATTACKER,
                                                                       "forge", *address, App("TeamOne")});
      EXPECT_TRUE(attacker->WaitPrefix("forged ", 20)) << attacker->Text();
      EXPECT_TRUE(studio.Logged("dropped: process runs in another user namespace", 20))
          << studio.child().Text();
      // The refusal is logged once for this connection.
      EXPECT_EQ(studio.With("dropped: process runs in another user namespace").size(), 1u);
      attacker->Finish();
    }
    ExpectGenuineHeard(studio, ++word);
  }

  // Nothing any attacker queued was believed.
  EXPECT_EQ(studio.With("control 0x7"), Lines{});
  EXPECT_EQ(studio.Quit(), 0) << studio.child().Text();
}

TEST_F(TrustAttack, ForeignCodeInASignedSenderIsRefused) {
  {
    SCOPED_TRACE("loader variables");
    // A signed sender started with this loader variable refuses to run and exits with 126.
    Child preloaded({App("TeamOne")}, {std::string("LD_PRELOAD=") + PELKO_UNSIGNED_PLUGIN});
    EXPECT_EQ(preloaded.Finish(), 126);
    // The predicate never matches, so this waits until the output ends or the limit passes,
    // leaving Text complete.
    preloaded.Wait([](const std::string&) { return false; }, 10);  // until its output has ended
    EXPECT_NE(preloaded.Text().find("refusing to start with LD_PRELOAD="), std::string::npos)
        << preloaded.Text();
  }

  Studio studio(dir_);
  ASSERT_TRUE(studio.ready()) << studio.child().Text();
  {
    SCOPED_TRACE("an unsigned plug-in loaded by a signed sender");
    // A plain Child instead of Sender: the plug-in is loaded first, and the lookup then connects.
    auto host = std::make_unique<Child>(std::vector<std::string>{App("TeamOne")});
    EXPECT_EQ(host->Command(std::string("load ") + PELKO_UNSIGNED_PLUGIN), "ok load");
    EXPECT_EQ(host->Command("lookup 10000"), "ok lookup");
    EXPECT_EQ(host->Command("control premiere 7"), "ok control");
    const std::string pid = PidOf(*host);
    EXPECT_TRUE(studio.Logged("untrusted pid " + pid + " dropped", 20)) << studio.child().Text();
    // Studio reports the resolved path of the loaded library, hence the canonical path in the
    // expected line.
    EXPECT_EQ(Refusals(studio, pid),
              Lines{"log: error: pelko-transmit: mach: message from untrusted pid " + pid +
                    " dropped: process " + pid + " runs code that is not signed: " +
                    std::filesystem::canonical(PELKO_UNSIGNED_PLUGIN).string()});
  }
  {
    // A plug-in in a bundle of its own, as an OpenFX host loads one: the
    // bundle's signature must verify against the same anchor, whatever team
    // its leaf names.
    SCOPED_TRACE("plug-in bundles loaded by a signed sender");
    struct Case {
      std::string name;
      std::string identity;  // signs the bundle; empty: left unsigned
      std::string why;       // the refusal's reason after the bundle's path
    };
    const std::vector<Case> cases = {
        {"Unsigned", "", "code object is not signed at all"},
        {"OwnPki", std::string(PELKO_DEVPKI_DIR) + "/foreign-team1",
         "signer is not trusted (anchor built in): unable to get local issuer certificate"},
    };
    for (const Case& c : cases) {
      SCOPED_TRACE(c.name);
      // The binary is placed inside a bundle layout so that Studio checks the bundle's signature.
      const std::string bundle = dir_ + "/" + c.name + ".ofx.bundle";
      const std::string binary = bundle + "/Contents/Linux-x86-64/" + c.name + ".ofx";
      std::filesystem::create_directories(std::filesystem::path(binary).parent_path());
      std::filesystem::copy_file(PELKO_UNSIGNED_PLUGIN, binary);
      if (!c.identity.empty()) {
        Child sign({PELKO_CODESIGN_TOOL_PATH, "--sign", c.identity, "--force", "--deep", bundle});
        ASSERT_EQ(sign.Finish(), 0) << sign.Text();
      }
      auto host = std::make_unique<Child>(std::vector<std::string>{App("TeamOne")});
      EXPECT_EQ(host->Command("load " + binary), "ok load");
      EXPECT_EQ(host->Command("lookup 10000"), "ok lookup");
      EXPECT_EQ(host->Command("control premiere 7"), "ok control");
      const std::string pid = PidOf(*host);
      EXPECT_TRUE(studio.Logged("untrusted pid " + pid + " dropped", 20)) << studio.child().Text();
      // The reason names the bundle's path and then the verifier's own message.
      EXPECT_EQ(Refusals(studio, pid),
                Lines{"log: error: pelko-transmit: mach: message from untrusted pid " + pid +
                      " dropped: process " + pid + " runs code that does not verify: " +
                      std::filesystem::canonical(bundle).string() + ": " + c.why});
    }
  }
  {
    // Trusted first, then it maps foreign code: nothing it sends once its
    // verdict was renewed is believed.
    SCOPED_TRACE("an unsigned plug-in loaded after the signed sender was trusted");
    auto host = Sender("TeamOne");
    const std::string pid = PidOf(*host);
    EXPECT_EQ(host->Command("control premiere 20"), "ok control");
    // 20 is 0x14: before the load the sender is still trusted and heard.
    EXPECT_TRUE(studio.Logged("plug-in 'premiere' control 0x14", 20)) << studio.child().Text();
    EXPECT_EQ(host->Command(std::string("load ") + PELKO_UNSIGNED_PLUGIN), "ok load");
    std::this_thread::sleep_for(std::chrono::milliseconds(250));  // older than a verdict lives
    // Words 21 and 22 (0x15, 0x16) are both sent after the load, yet only one refusal line may
    // appear.
    EXPECT_EQ(host->Command("control premiere 21"), "ok control");
    EXPECT_EQ(host->Command("control premiere 22"), "ok control");
    EXPECT_TRUE(studio.Logged("untrusted pid " + pid + " dropped", 20)) << studio.child().Text();
    EXPECT_EQ(Refusals(studio, pid),
              Lines{"log: error: pelko-transmit: mach: message from untrusted pid " + pid +
                    " dropped: process " + pid + " runs code that is not signed: " +
                    std::filesystem::canonical(PELKO_UNSIGNED_PLUGIN).string()});
    // A new genuine sender is still heard afterwards.
    ExpectGenuineHeard(studio, 23);
    EXPECT_EQ(studio.With("control 0x15"), Lines{});
    EXPECT_EQ(studio.With("control 0x16"), Lines{});
  }
  {
    SCOPED_TRACE("tracing and memory of a signed sender");
    auto host = Sender("TeamOne");
    const std::string pid = PidOf(*host);
    // The helper tries to attach to the signed sender and read its memory; both attempts must fail
    // with exactly these error texts.
    auto attacker = Attacker({"trace", pid});
    const auto line = attacker->WaitPrefix("attach ", 20);
    ASSERT_TRUE(line) << attacker->Text();
    EXPECT_EQ(*line, "attach Operation not permitted, mem Permission denied");
    EXPECT_EQ(host->Command("control aftereffects 12"), "ok control");
    // 12 is 0xc: the sender keeps working after the failed attach.
    EXPECT_TRUE(studio.Logged("plug-in 'aftereffects' control 0xc", 20));
  }
  EXPECT_EQ(studio.With("control 0x7"), Lines{});
  EXPECT_EQ(studio.Quit(), 0) << studio.child().Text();
}

TEST_F(TrustAttack, TheNameCannotBeTakenWhileStudioHoldsIt) {
  Studio studio(dir_);
  ASSERT_TRUE(studio.ready()) << studio.child().Text();
  auto address = platform::MachBootstrapServer::AbstractAddress(kService);
  ASSERT_TRUE(address);
  // The helper tries to bind the same abstract address Studio holds.
  auto attacker = Attacker({"bind", *address});
  // An empty prefix takes the helper's first line of output.
  const auto line = attacker->WaitPrefix("", 20);
  EXPECT_EQ(line.value_or(""), "error Address already in use");
  // No file stands for the name: there is nothing to unlink and re-create.
  for (const auto& entry : std::filesystem::recursive_directory_iterator(dir_)) {
    EXPECT_FALSE(entry.is_socket() && entry.path().filename().string().find(kService) != std::string::npos)
        << entry.path();
  }
  auto genuine = Sender("TeamOne");
  EXPECT_EQ(genuine->Command("control premiere 5"), "ok control");
  EXPECT_TRUE(studio.Logged("plug-in 'premiere' control 0x5", 20));
  EXPECT_EQ(studio.Quit(), 0) << studio.child().Text();
}

TEST_F(TrustAttack, TheAnchorIsPartOfTheBuild) {
  // Overwriting the anchor file in the build folder (here: mounting the
  // attacker's anchor over it, in a private mount namespace) changes nothing.
  Child probe({"/usr/bin/unshare", "-Urm", "true"});
  // The test is skipped, not failed, where namespaces are unavailable.
  if (probe.Finish() != 0) GTEST_SKIP() << "unprivileged user and mount namespaces are not available here";
  const std::string anchor = std::string(PELKO_DEVPKI_DIR) + "/anchor.pem";
  const std::string foreign = std::string(PELKO_DEVPKI_DIR) + "/foreign-anchor.pem";
  const std::string apps = PELKO_TEST_APPS;
  // Inside a private mount namespace, the foreign anchor is bind-mounted over the build's anchor
  // file. Each app is then verified, and its name is printed with the exit status.
  const std::string script = "mount --bind " + foreign + " " + anchor +
                             " && for app in TeamOne Foreign; do " + PELKO_CODESIGN_TOOL_PATH +
                             " --verify --deep --strict " + apps +
                             "/$app.app >/dev/null 2>&1; echo $app $?; done";
  Child run({"/usr/bin/unshare", "-Urm", "sh", "-c", script}, {"PELKO_TRUST_ANCHOR="});
  EXPECT_EQ(run.Finish(), 0) << run.Text();
  const std::vector<std::string> lines = run.Lines();
  // TeamOne still verifies, so the anchor in use is not the file on disk.
  EXPECT_NE(std::find(lines.begin(), lines.end(), "TeamOne 0"), lines.end()) << run.Text();
  EXPECT_EQ(std::find(lines.begin(), lines.end(), "Foreign 0"), lines.end()) << run.Text();
  // This confirms that a Foreign line was printed at all, so the missing "Foreign 0" cannot come
  // from a loop that never ran.
  EXPECT_NE(std::find_if(lines.begin(), lines.end(),
                         [](const std::string& l) { return l.rfind("Foreign ", 0) == 0; }),
            lines.end())
      << run.Text();
}

}  // namespace
