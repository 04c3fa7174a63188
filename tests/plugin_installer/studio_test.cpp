// The installer inside the headless Studio: the plug-in line and buttons of
// the transmit sources, installs and removals from the buttons, the update
// alerts at start and for connected plug-ins, and an installed Resolve
// plug-in that resolve-host then loads. Studio runs from a copy of its signed
// bundle whose resources hold the carried zips a test wants.
#include <gtest/gtest.h>
#include <stdlib.h>
#include <unistd.h>

#include <cstring>
#include <filesystem>
#include <fstream>
#include <memory>
#include <nlohmann/json.hpp>
#include <regex>
#include <string>
#include <vector>

#include "hosts/studio/testkit/display_suite.h"
#include "hosts/studio/testkit/studio_run.h"
#include "plugins/pelko-transmit/plugin_installer_steps.h"
#include "tests/studio_transmit/child.h"

namespace {

namespace fs = std::filesystem;
namespace testkit = pelko::studio::testkit;
using json = nlohmann::json;
using transmit_test::Child;

std::string Hash(const std::string& bundle) {
  uint8_t h[20];
  // An empty string when the hash cannot be taken, e.g. after removal.
  return code_hash(bundle, h) ? std::string(reinterpret_cast<char*>(h), 20) : "";
}

// DisplaySuite provides the display Studio runs on. Each test works in its own folder holding the
// redirected root, home and temporary folders, plus the work folder for test bundles.
class StudioInstaller : public testkit::DisplaySuite {
 protected:
  void SetUp() override {
    dir_ = testkit::MakeTempDir("studio-installer");
    // Limits the folder to its owner, replacing whatever mode MakeTempDir gave it. The folder also
    // serves as XDG_RUNTIME_DIR for Studio, the senders and resolve-host.
    fs::permissions(dir_, fs::perms::owner_all, fs::perm_options::replace);
    root_ = dir_ + "/root";
    home_ = dir_ + "/home";
    tmp_ = dir_ + "/tmp";
    for (const auto& d : {root_ + "/Applications", home_, tmp_, dir_ + "/work"}) fs::create_directories(d);
  }
  void TearDown() override { fs::remove_all(dir_); }

  // An ASSERT inside a helper ends only the helper, so a failed command marks the test failed but
  // the caller goes on.
  static void Run(const std::string& command) { ASSERT_EQ(std::system(command.c_str()), 0) << command; }
  static void Sign(const std::string& bundle, int team) {
    Run(std::string(CODESIGN) + " --sign " + PELKO_DEVPKI_DIR + "/team" + std::to_string(team) +
        " --force --deep " + shell_quote(bundle) + " >/dev/null");
  }
  static void Zip(const std::string& bundle, const std::string& zip) {
    Run("cd " + shell_quote(fs::path(bundle).parent_path().string()) + " && " + CMAKE_COMMAND +
        " -E tar cf " + shell_quote(zip) + " --format=zip " +
        shell_quote(fs::path(bundle).filename().string()));
  }
  // A small signed pelkoTransmit.bundle standing in for the Transmit plug-in.
  std::string TransmitBundle(const std::string& version, const std::string& build) {
    // The build name sets both the folder and the executable's text, so two bundles of the same
    // version differ in code hash.
    const std::string b = dir_ + "/work/" + build + "/pelkoTransmit.bundle";
    fs::create_directories(b + "/Contents/MacOS");
    std::ofstream(b + "/Contents/Info.plist") << "<plist><dict><key>CFBundleShortVersionString</key><string>"
                                              << version << "</string></dict></plist>";
    std::ofstream(b + "/Contents/MacOS/pelkoTransmit") << "build " << build << "\n";
    Sign(b, 1);
    return b;
  }
  // Keeps the real bundle's version 1.2.0 but adds a file and signs again with team 1. The result
  // is a valid bundle the installer reports as "another build of plug-in 1.2.0".
  std::string ResolveOtherBuild() {
    const std::string b = dir_ + "/work/other/pelkoResolve.ofx.bundle";
    fs::create_directories(fs::path(b).parent_path());
    fs::copy(PELKO_RESOLVE_BUNDLE, b, fs::copy_options::recursive);
    fs::create_directories(b + "/Contents/Resources");
    std::ofstream(b + "/Contents/Resources/extra.txt") << "another build\n";
    EXPECT_TRUE(fs::exists(b + "/Contents/Resources/extra.txt"));
    Sign(b, 1);
    return b;
  }
  // A copy of Studio's signed bundle carrying `bundles` (none: no zips).
  std::string StudioCopy(const std::vector<std::string>& bundles) {
    // Only the listed zips stay in Resources. Changing Resources breaks the copied signature, so
    // the whole app is signed again with team 1 after the zips are in place.
    const std::string app = dir_ + "/Studio.app";
    fs::copy(PELKO_STUDIO_BUNDLE, app, fs::copy_options::recursive);
    fs::remove_all(app + "/Contents/Resources");
    fs::create_directories(app + "/Contents/Resources");
    for (const std::string& b : bundles) {
      Zip(b, app + "/Contents/Resources/" + fs::path(b).filename().string() + ".zip");
    }
    Sign(app, 1);
    return app + "/Contents/MacOS/pelko-studio";
  }
  // Studio's environment: its own runtime folder and display, the redirected root, home and
  // temporary folders, the test elevation program and its answer. The SAYS variable is added only
  // when non-empty, so otherwise the default dismissal text is printed.
  std::vector<std::string> Env(const std::string& answer, const std::string& says) const {
    std::vector<std::string> env = {"XDG_RUNTIME_DIR=" + dir_,
                                    "DISPLAY=" + display().name(),
                                    "PELKO_ROOT=" + root_,
                                    "HOME=" + home_,
                                    "TMPDIR=" + tmp_,
                                    std::string("PELKO_ADMIN_RUNNER=") + ADMIN_PROMPT,
                                    "PELKO_TEST_ADMIN_ANSWER=" + answer};
    if (!says.empty()) env.push_back("PELKO_TEST_ADMIN_SAYS=" + says);
    return env;
  }
  std::unique_ptr<Child> Studio(const std::string& exe, const std::string& answer = "grant",
                                const std::string& says = "") {
    // Studio loads the build's plug-ins, logs at debug level and takes its commands from standard
    // input ("-"). The test waits up to 120 s for "ready", and on a timeout the failure shows
    // where each thread was waiting.
    auto studio = std::make_unique<Child>(
        std::vector<std::string>{exe, "--plugins", testkit::BuildPluginDir(), "--log-level", "debug", "-"},
        Env(answer, says));
    EXPECT_TRUE(studio->WaitPrefix("ready", 120)) << studio->Text() << Threads(studio->pid());
    return studio;
  }
  // Where each thread of a process waits (for a start that never finished).
  static std::string Threads(pid_t pid) {
    std::string out = "threads of " + std::to_string(pid) + ":\n";
    std::error_code ec;
    for (const auto& task : fs::directory_iterator("/proc/" + std::to_string(pid) + "/task", ec)) {
      std::string comm, wchan;
      std::getline(std::ifstream(task.path() / "comm"), comm);
      std::getline(std::ifstream(task.path() / "wchan"), wchan);
      out += "  " + task.path().filename().string() + " " + comm + " " + wchan + "\n";
    }
    return out;
  }
  static bool Logged(Child& studio, const std::string& text, int seconds = 60) {
    // Studio gets the wait in milliseconds, while the test waits 30 s longer for the answer than
    // Studio does. Only an exact "found <text>" line counts; an "error " line or a timeout gives
    // false.
    studio.Send("wait-log " + std::to_string(seconds * 1000) + " " + text);
    auto line = studio.Wait(
        [&](const std::string& l) { return l.rfind("found ", 0) == 0 || l.rfind("error ", 0) == 0; },
        seconds + 30);
    return line && *line == "found " + text;
  }
  // Returns the first line starting with the expected answer or "error ". On a timeout it returns
  // a text naming the command, so the failing EXPECT_EQ shows which one got no answer.
  static std::string Do(Child& studio, const std::string& command, const std::string& answer) {
    studio.Send(command);
    auto line = studio.Wait(
        [&](const std::string& l) { return l.rfind(answer, 0) == 0 || l.rfind("error ", 0) == 0; }, 120);
    return line ? *line : "(no answer to " + command + ")";
  }
  // The next dump of `source`'s properties: name -> property.
  static std::map<std::string, json> Props(Child& studio, const std::string& source) {
    std::map<std::string, json> out;
    for (;;) {
      // A dump is a series of "prop <source> <json>" lines closed by a "props <source> " line.
      auto line = studio.Wait(
          [&](const std::string& l) {
            return l.rfind("prop " + source + " ", 0) == 0 || l.rfind("props " + source + " ", 0) == 0 ||
                   l.rfind("error ", 0) == 0;
          },
          120);
      // Any line other than a property ends the dump: the closing "props" line, an error, or a
      // timeout (no line).
      if (!line || line->rfind("prop ", 0) != 0) return out;
      // Skips "prop ", the source name and a space: for source "r" that is 6 + 1 = 7 characters.
      json j = json::parse(line->substr(6 + source.size()));
      // Keyed by the property's "name" field, e.g. out["install"]["enabled"].
      out[j["name"]] = j;
    }
  }
  // Dumps of `source` until one whose plug-in line reads `status`.
  static std::map<std::string, json> PropsWith(Child& studio, const std::string& source,
                                               const std::string& status) {
    // Reads up to 20 dumps and returns the first whose plug-in line reads `status`. An empty dump
    // returns at once. After 20 misses an empty map makes the caller's checks fail.
    for (int i = 0; i < 20; ++i) {
      auto props = Props(studio, source);
      if (props.empty() || props["plugin"]["long_description"] == status) return props;
    }
    return {};
  }
  // The next alert Studio shows.
  static json Alert(Child& studio) {
    // An alert line is "alert " followed by JSON with title, text, buttons and the cancel index.
    auto line = studio.WaitPrefix("alert ", 120);
    if (!line) ADD_FAILURE() << "no alert: " << studio.Text();
    return line ? json::parse(line->substr(6)) : json::object();
  }
  void ResolveApp() { fs::create_directories(root_ + "/Applications/DaVinci Resolve.app"); }
  std::string OfxBundle() const { return root_ + "/usr/OFX/Plugins/pelkoResolve.ofx.bundle"; }
  std::string MediaCore(const std::string& api) const {
    return home_ + "/Library/Application Support/Adobe/Common/Plug-ins/" + api + "/MediaCore";
  }
  void AdobeApp(const std::string& name, const std::string& api) {
    fs::create_directories(root_ + "/Applications/" + name + "/Contents");
    std::ofstream(root_ + "/Applications/" + name + "/Contents/Application.xml")
        << "<Application><Plugins APIVersion=\"" << api << "\"/></Application>";
  }
  int PlayResolve(std::string* text) {
    // resolve-host gets the same runtime folder, root and home as Studio, so it finds the
    // installed OFX bundle and reaches Studio. It plays 25 frames of 640x360 at 25 fps, with 300 s
    // allowed.
    Child host({RESOLVE_HOST, "--size", "640x360", "--rate", "25", "--frames", "25"},
               {"XDG_RUNTIME_DIR=" + dir_, "PELKO_ROOT=" + root_, "HOME=" + home_});
    const int code = host.Finish(300);
    *text = host.Text();
    return code;
  }

  std::string dir_, root_, home_, tmp_;
};

TEST_F(StudioInstaller, ResolveInstalledFromTheButtonIsLoadedByResolveAndRemovedAgain) {
  ResolveApp();
  // The Studio of this build, with the zips the build put in its resources.
  auto studio = Studio(testkit::StudioExecutable());
  // The build's own Studio carries the real Resolve bundle at version 1.2.0.
  ASSERT_TRUE(Logged(*studio, "pelko-transmit: this Studio carries pelkoResolve.ofx.bundle 1.2.0"));
  EXPECT_EQ(Do(*studio, "create r pelko_resolve_source", "created"), "created r");
  studio->Send("props r");
  auto props = Props(*studio, "r");
  EXPECT_EQ(props["plugin"]["long_description"], "Not installed") << studio->Text();
  EXPECT_EQ(props["plugin"]["info_type"], "normal");
  EXPECT_EQ(props["install"]["enabled"], true);
  EXPECT_EQ(props["remove"]["enabled"], false);

  // The click first brings a "Working..." dump with both buttons disabled while the install runs.
  studio->Send("click r install");
  props = Props(*studio, "r");
  EXPECT_EQ(props["plugin"]["long_description"], "Working...");
  EXPECT_EQ(props["install"]["enabled"], false);
  EXPECT_EQ(props["remove"]["enabled"], false);
  props = PropsWith(*studio, "r", "Installed: 1.2.0");
  EXPECT_EQ(props["plugin"]["long_description"], "Installed: 1.2.0") << studio->Text();
  ASSERT_TRUE(Logged(*studio, "pelko-transmit: resolve plug-in install done")) << studio->Text();
  EXPECT_EQ(props["remove"]["enabled"], true);
  EXPECT_EQ(Hash(OfxBundle()), Hash(PELKO_RESOLVE_BUNDLE));
  // Staging left nothing in Studio's temporary folder.
  EXPECT_TRUE(fs::is_empty(tmp_));

  // resolve-host loads what was installed; its pictures reach the source.
  EXPECT_EQ(Do(*studio, "air r on", "air"), "air r on");
  std::string host_text;
  EXPECT_EQ(PlayResolve(&host_text), 0) << host_text;
  EXPECT_TRUE(Logged(*studio, "pelko-transmit: 'resolve' sends 640x360 at 25/1")) << studio->Text();
  EXPECT_TRUE(Logged(*studio, "plug-in 'resolve' disconnected"));
  // Pictures were shown: the one-second statistics count them.
  long shown = 0;
  // Sums the "shown" count of every one-second statistics line for the resolve source.
  const std::regex re("resolve 1s: arrived \\d+ .*shown (\\d+),");
  for (const auto& l : studio->Lines()) {
    std::smatch m;
    if (std::regex_search(l, m, re)) shown += std::stol(m[1]);
  }
  EXPECT_GT(shown, 0) << studio->Text();

  studio->Send("click r remove");
  ASSERT_TRUE(Logged(*studio, "pelko-transmit: resolve plug-in removal done")) << studio->Text();
  EXPECT_FALSE(fs::exists(OfxBundle()));
  // With the bundle removed, resolve-host finds no OpenFX bundle and exits with an error.
  EXPECT_NE(PlayResolve(&host_text), 0);
  EXPECT_NE(host_text.find("resolve-host: no OpenFX bundle in"), std::string::npos) << host_text;

  studio->Send("quit");
  EXPECT_EQ(studio->Finish(120), 0) << studio->Text();
  EXPECT_EQ(studio->Text().find("ad-hoc build"), std::string::npos) << "Studio is signed by a team";
  EXPECT_EQ(studio->Text().find("alert "), std::string::npos) << "nothing differed";
}

TEST_F(StudioInstaller, AStudioWithoutZipsReportsThemMissingAndCannotInstall) {
  ResolveApp();
  fs::create_directories(fs::path(OfxBundle()).parent_path());
  // Another build is installed, but with nothing carried there is nothing to compare with, so it
  // is shown as installed and no alert appears.
  fs::copy(ResolveOtherBuild(), OfxBundle(), fs::copy_options::recursive);
  auto studio = Studio(StudioCopy({}));
  for (const char* name : {"pelkoTransmit.bundle", "pelkoResolve.ofx.bundle"}) {
    EXPECT_TRUE(
        Logged(*studio, std::string("pelko-transmit: cannot read the ") + name +
                            " this Studio carries: This Studio build carries no plug-in. Build it with "
                            "plugins/*/scripts/build.sh."));
  }
  EXPECT_EQ(Do(*studio, "create r pelko_resolve_source", "created"), "created r");
  studio->Send("props r");
  auto props = Props(*studio, "r");
  EXPECT_EQ(props["plugin"]["long_description"], "Installed: 1.2.0") << "never differs";
  studio->Send("click r install");
  // Installing has no carried zip to stage, so the status line shows the missing-plug-in text at
  // error level.
  props = PropsWith(*studio, "r",
                    "This Studio build carries no plug-in. Build it with plugins/*/scripts/build.sh.");
  ASSERT_TRUE(Logged(
      *studio, "pelko-transmit: resolve plug-in install failed: This Studio build carries no plug-in."));
  EXPECT_EQ(props["plugin"]["long_description"],
            "This Studio build carries no plug-in. Build it with plugins/*/scripts/build.sh.");
  EXPECT_EQ(props["plugin"]["info_type"], "error");
  studio->Send("quit");
  EXPECT_EQ(studio->Finish(120), 0) << studio->Text();
  EXPECT_EQ(studio->Text().find("alert "), std::string::npos);
}

TEST_F(StudioInstaller, TwoAdobePlugInsOfAnotherBuildGetOneAlertAndTwoInstallsInTurn) {
  const std::string carried = TransmitBundle("1.2.0", "carried");
  AdobeApp("Adobe Premiere Pro 2024", "24.0");
  AdobeApp("Adobe After Effects 2024", "23.1");
  fs::create_directories(MediaCore("24.0"));
  fs::create_directories(MediaCore("23.1"));
  // Premiere holds the older 1.1.0, and After Effects holds another build of 1.2.0; the alert text
  // below words the two cases differently.
  fs::copy(TransmitBundle("1.1.0", "older"), MediaCore("24.0") + "/pelkoTransmit.bundle",
           fs::copy_options::recursive);
  fs::copy(TransmitBundle("1.2.0", "other"), MediaCore("23.1") + "/pelkoTransmit.bundle",
           fs::copy_options::recursive);
  auto studio = Studio(StudioCopy({carried, PELKO_RESOLVE_BUNDLE}));
  // Sent before the alert appears and answers it with button 0, "Update Plug-ins", so both Adobe
  // plug-ins are installed.
  studio->Send("answer #0");

  const json alert = Alert(*studio);
  EXPECT_EQ(alert["title"], "Update the editor plug-ins?") << studio->Text();
  EXPECT_EQ(alert["text"],
            "Premiere Pro: plug-in 1.1.0 is installed, this Studio carries 1.2.0.\n"
            "After Effects: another build of plug-in 1.2.0 is installed than the one this Studio carries.\n\n"
            "A plug-in that does not match Studio may send pictures Studio cannot show. "
            "Restart the editing applications after the update.");
  EXPECT_EQ(alert["buttons"], json({"Update Plug-ins", "Later"}));
  // Index 1, "Later", is the button used when the alert is cancelled.
  EXPECT_EQ(alert["cancel"], 1);
  ASSERT_TRUE(Logged(*studio, "pelko-transmit: plug-in alert answered update"));
  ASSERT_TRUE(Logged(*studio, "pelko-transmit: premiere plug-in install done"));
  ASSERT_TRUE(Logged(*studio, "pelko-transmit: aftereffects plug-in install done"));
  EXPECT_EQ(Hash(MediaCore("24.0") + "/pelkoTransmit.bundle"), Hash(carried));
  EXPECT_EQ(Hash(MediaCore("23.1") + "/pelkoTransmit.bundle"), Hash(carried));

  // Each install ran to its end before the next began.
  std::vector<std::string> order;
  // Collects install lines in log order, to show that the second install started only after the
  // first was done.
  for (const auto& l : studio->Lines()) {
    if (l.rfind("log: ", 0) == 0 && (l.find("MediaCore plug-in installed for API") != std::string::npos ||
                                     l.find("plug-in install done") != std::string::npos)) {
      order.push_back(l.substr(l.find("pelko-transmit: ")));
    }
  }
  EXPECT_EQ(order, (std::vector<std::string>{"pelko-transmit: MediaCore plug-in installed for API 24.0",
                                             "pelko-transmit: premiere plug-in install done",
                                             "pelko-transmit: MediaCore plug-in installed for API 23.1",
                                             "pelko-transmit: aftereffects plug-in install done"}));
  studio->Send("quit");
  EXPECT_EQ(studio->Finish(120), 0) << studio->Text();
}

TEST_F(StudioInstaller, OnlyResolveDiffersAndTheAlertEndsWithTheAdministratorNote) {
  ResolveApp();
  fs::create_directories(fs::path(OfxBundle()).parent_path());
  fs::copy(ResolveOtherBuild(), OfxBundle(), fs::copy_options::recursive);
  // The elevation program will answer as a dismissed prompt, so the later install attempt fails.
  auto studio = Studio(testkit::StudioExecutable(), "cancel");
  // Button 1, "Later", so nothing is installed at start.
  studio->Send("answer #1");
  const json alert = Alert(*studio);
  EXPECT_EQ(alert["title"], "Update the DaVinci Resolve plug-in?");
  EXPECT_EQ(
      alert["text"],
      "DaVinci Resolve: another build of plug-in 1.2.0 is installed than the one this Studio carries.\n\n"
      "A plug-in that does not match Studio may send pictures Studio cannot show. "
      "Restart DaVinci Resolve after the update.\nYou will be asked for an administrator's password.");
  EXPECT_EQ(alert["buttons"], json({"Update Plug-in", "Later"}));
  EXPECT_TRUE(
      Logged(*studio, "pelko-transmit: installed resolve plug-in 1.2.0 differs from the carried 1.2.0"));
  ASSERT_TRUE(Logged(*studio, "pelko-transmit: plug-in alert answered later"));

  EXPECT_EQ(Do(*studio, "create r pelko_resolve_source", "created"), "created r");
  studio->Send("props r");
  auto props = Props(*studio, "r");
  EXPECT_EQ(props["plugin"]["long_description"],
            "DaVinci Resolve has another build of plug-in 1.2.0 installed than the one this Studio carries.");
  EXPECT_EQ(props["plugin"]["info_type"], "warning");

  // Application gone, copy still there: missing text, only removal possible.
  fs::rename(root_ + "/Applications/DaVinci Resolve.app", root_ + "/Applications/Gone");
  studio->Send("props r");
  props = Props(*studio, "r");
  EXPECT_EQ(props["plugin"]["long_description"], "DaVinci Resolve is not installed on this computer.");
  EXPECT_EQ(props["plugin"]["info_type"], "normal");
  EXPECT_EQ(props["install"]["enabled"], false);
  EXPECT_EQ(props["remove"]["enabled"], true);
  // Moved back, the next dump offers install again.
  fs::rename(root_ + "/Applications/Gone", root_ + "/Applications/DaVinci Resolve.app");
  studio->Send("props r");
  EXPECT_EQ(Props(*studio, "r")["install"]["enabled"], true);

  // The administrator prompt is cancelled: the old bundle stays, the status
  // line shows the prompt's words at error level.
  const std::string before = Hash(OfxBundle());
  studio->Send("click r install");
  // The cancelled prompt's own words become the status line.
  props = PropsWith(*studio, "r", "Error executing command as another user: Request dismissed");
  ASSERT_TRUE(Logged(*studio,
                     "pelko-transmit: resolve plug-in install failed: Error executing command as another "
                     "user: Request dismissed"))
      << studio->Text();
  EXPECT_EQ(props["plugin"]["long_description"],
            "Error executing command as another user: Request dismissed");
  EXPECT_EQ(props["plugin"]["info_type"], "error");
  EXPECT_EQ(Hash(OfxBundle()), before);
  // Staging left nothing in the temporary folder, even though the install failed.
  EXPECT_TRUE(fs::is_empty(tmp_));
  studio->Send("quit");
  EXPECT_EQ(studio->Finish(120), 0) << studio->Text();
}

TEST_F(StudioInstaller, AFailureTextLongerThanTheBufferIsShownTruncated) {
  ResolveApp();
  // The 303-character failure text is longer than the status line can hold: only the first 255 x's
  // remain, so "END" is never shown.
  const std::string says(300, 'x');
  auto studio = Studio(testkit::StudioExecutable(), "cancel", says + "END");
  ASSERT_TRUE(Logged(*studio, "pelko-transmit: this Studio carries pelkoResolve.ofx.bundle"));
  EXPECT_EQ(Do(*studio, "create r pelko_resolve_source", "created"), "created r");
  studio->Send("click r install");
  auto props = PropsWith(*studio, "r", std::string(255, 'x'));
  ASSERT_TRUE(Logged(*studio, "pelko-transmit: resolve plug-in install failed: xxx"));
  EXPECT_EQ(props["plugin"]["long_description"], std::string(255, 'x'));
  EXPECT_EQ(props["plugin"]["info_type"], "error");
  studio->Send("quit");
  EXPECT_EQ(studio->Finish(120), 0) << studio->Text();
}

TEST_F(StudioInstaller, AConnectedPlugInOfAnotherBuildIsAskedAboutOncePerProcess) {
  ResolveApp();
  fs::create_directories(fs::path(OfxBundle()).parent_path());
  fs::copy(ResolveOtherBuild(), OfxBundle(), fs::copy_options::recursive);
  AdobeApp("Adobe Premiere Pro 2024", "24.0");
  const std::string carried = TransmitBundle("1.2.0", "carried");
  auto studio = Studio(StudioCopy({carried, PELKO_RESOLVE_BUNDLE}));
  studio->Send("answer #1");  // the start-up alert (Resolve differs): later
  json alert = Alert(*studio);
  EXPECT_EQ(alert["title"], "Update the DaVinci Resolve plug-in?");
  ASSERT_TRUE(Logged(*studio, "pelko-transmit: plug-in alert answered later"));

  // A test sender app signed by team one, which the sender's lookup and connect commands run
  // through.
  const std::string sender = std::string(PELKO_TEST_APPS) + "/TeamOne.app/Contents/MacOS/pelko-test-sender";
  const std::vector<std::string> env = {"XDG_RUNTIME_DIR=" + dir_};
  {
    Child first({sender}, env);
    ASSERT_EQ(first.Command("lookup").rfind("ok", 0), 0u) << first.Text();
    ASSERT_EQ(first.Command("connect resolve 1.2.0").rfind("ok", 0), 0u);
    // Declines the alert this connect brings up.
    studio->Send("answer #1");
    alert = Alert(*studio);
    EXPECT_EQ(alert["title"], "Update the DaVinci Resolve plug-in?");
    EXPECT_EQ(
        alert["text"],
        "DaVinci Resolve runs plug-in 1.2.0, but another build of it is installed than the one this Studio "
        "carries. A plug-in that does not match Studio may send pictures Studio cannot show. Restart "
        "DaVinci Resolve after the update. You will be asked for an administrator's password.");
    EXPECT_TRUE(
        Logged(*studio, "pelko-transmit: resolve connected with plug-in 1.2.0, this Studio carries 1.2.0"));
    // The same process connecting again is not asked again.
    ASSERT_EQ(first.Command("connect resolve 1.2.0").rfind("ok", 0), 0u);
    // A Premiere plug-in of another version.
    ASSERT_EQ(first.Command("connect premiere 1.1.0").rfind("ok", 0), 0u);
    // Declines the Premiere alert, so the first process has been asked about two kinds.
    studio->Send("answer #1");
    alert = Alert(*studio);
    EXPECT_EQ(alert["title"], "Update the Premiere Pro plug-in?");
    EXPECT_EQ(
        alert["text"],
        "Premiere Pro runs plug-in 1.1.0; this Studio carries 1.2.0. A plug-in that does not match Studio "
        "may send pictures Studio cannot show. Restart Premiere Pro after the update.");
    first.Send("quit");
    first.Finish();
  }
  {
    Child second({sender}, env);
    ASSERT_EQ(second.Command("lookup").rfind("ok", 0), 0u);
    ASSERT_EQ(second.Command("connect resolve 1.2.0").rfind("ok", 0), 0u);
    studio->Send("answer #1");
    alert = Alert(*studio);
    EXPECT_EQ(alert["title"], "Update the DaVinci Resolve plug-in?") << "a new process is asked again";
    second.Send("quit");
    second.Finish();
  }
  studio->Send("quit");
  EXPECT_EQ(studio->Finish(120), 0) << studio->Text();
  size_t alerts = 0;
  for (const auto& l : studio->Lines()) alerts += l.rfind("alert ", 0) == 0;
  // Four alerts: the start-up one, Resolve and Premiere for the first process, and Resolve again
  // for the second.
  EXPECT_EQ(alerts, 4u) << studio->Text();
}

// While the start-up alert is open (modal: the UI thread runs tasks and the
// script), a plug-in of another version connects for a kind that alert does
// not cover. Its check runs then and must stay silent; the start-up check's
// own pass over the connected plug-ins asks about it once the alert is done.
TEST_F(StudioInstaller, NoConnectedPlugInAlertBeforeTheStartUpCheckHasFinished) {
  AdobeApp("Adobe Premiere Pro 2024", "24.0");
  fs::create_directories(MediaCore("24.0"));
  fs::copy(TransmitBundle("1.1.0", "older"), MediaCore("24.0") + "/pelkoTransmit.bundle",
           fs::copy_options::recursive);
  const std::string carried = TransmitBundle("1.2.0", "carried");
  auto studio = Studio(StudioCopy({carried, PELKO_RESOLVE_BUNDLE}));
  // The start-up alert stays open, with no answer sent, while the plug-in connects.
  json alert = Alert(*studio);
  ASSERT_EQ(alert["title"], "Update the Premiere Pro plug-in?") << studio->Text();

  const std::string sender = std::string(PELKO_TEST_APPS) + "/TeamOne.app/Contents/MacOS/pelko-test-sender";
  Child plugin({sender}, {"XDG_RUNTIME_DIR=" + dir_});
  ASSERT_EQ(plugin.Command("lookup").rfind("ok", 0), 0u) << plugin.Text();
  // The second connect's line is logged after the first connect queued its
  // check; the echo's line reaches the UI thread after that check has run.
  for (int i = 0; i < 2; ++i) ASSERT_EQ(plugin.Command("connect aftereffects 1.1.0").rfind("ok", 0), 0u);
  // Waits until both connects have been logged.
  int connects = 0;
  ASSERT_TRUE(studio->Wait(
      [&](const std::string& l) {
        return l.find("plug-in 'aftereffects' 1.1.0 connected") != std::string::npos && ++connects == 2;
      },
      60))
      << studio->Text();
  // The echo's answer comes after the queued check has run; seeing no alert before it shows the
  // check stayed silent.
  EXPECT_EQ(Do(*studio, "echo checked", "echo"), "echo checked");
  // Answers by button label. Closing the start-up alert lets its pass over connected plug-ins ask
  // about After Effects.
  studio->Send("answer Later");
  alert = Alert(*studio);
  EXPECT_EQ(alert["title"], "Update the After Effects plug-in?") << studio->Text();
  EXPECT_EQ(
      alert["text"],
      "After Effects runs plug-in 1.1.0; this Studio carries 1.2.0. A plug-in that does not match Studio "
      "may send pictures Studio cannot show. Restart After Effects after the update.");
  studio->Send("answer Later");
  ASSERT_TRUE(Logged(*studio,
                     "pelko-transmit: aftereffects connected with plug-in 1.1.0, this Studio carries 1.2.0"));
  plugin.Send("quit");
  plugin.Finish();
  studio->Send("quit");
  EXPECT_EQ(studio->Finish(120), 0) << studio->Text();

  // Nothing was asked between the start-up alert and the echo.
  std::vector<std::string> seen;
  for (const auto& l : studio->Lines()) {
    // Records every alert title and the echo in the order Studio printed them.
    if (l.rfind("alert ", 0) == 0) seen.push_back(json::parse(l.substr(6))["title"]);
    if (l == "echo checked") seen.push_back("(checked)");
  }
  EXPECT_EQ(seen, (std::vector<std::string>{"Update the Premiere Pro plug-in?", "(checked)",
                                            "Update the After Effects plug-in?"}))
      << studio->Text();
}

// With "--alerts desktop" the alerts are real GTK dialogs on the (virtual)
// desktop. The test finds each window by its title and answers it with the
// keyboard, as a user would: Return takes the default button, Escape the
// cancelling one.
TEST_F(StudioInstaller, DesktopAlertsAreRealDialogsAnsweredFromTheKeyboard) {
  // The keyboard is driven with xdotool, so the test is skipped where it is missing.
  if (std::system("command -v xdotool >/dev/null") != 0) GTEST_SKIP() << "xdotool is not installed";
  AdobeApp("Adobe Premiere Pro 2024", "24.0");
  fs::create_directories(MediaCore("24.0"));
  fs::copy(TransmitBundle("1.1.0", "older"), MediaCore("24.0") + "/pelkoTransmit.bundle",
           fs::copy_options::recursive);
  const std::string carried = TransmitBundle("1.2.0", "carried");
  // "--alerts desktop" shows real dialogs on the test display instead of alert lines alone.
  Child studio({StudioCopy({carried, PELKO_RESOLVE_BUNDLE}), "--plugins", testkit::BuildPluginDir(),
                "--alerts", "desktop", "--log-level", "debug", "-"},
               Env("grant", ""));
  ASSERT_TRUE(studio.WaitPrefix("ready", 120)) << studio.Text();
  const std::string x = "DISPLAY=" + display().name() + " xdotool ";
  auto press = [&](const std::string& title, const std::string& key) {
    // --sync waits until a visible window with the title exists. The first match is focused,
    // waiting for focus, and then gets the key. The return value is the shell's status.
    const std::string cmd = x + "search --sync --onlyvisible --name " + shell_quote(title) +
                            " | head -1 | xargs -I{} sh -c '" + x + "windowfocus --sync {} key " + key + "'";
    return std::system(cmd.c_str());
  };
  json alert = Alert(studio);
  ASSERT_EQ(alert["title"], "Update the Premiere Pro plug-in?") << studio.Text();
  // The title is given without "?", since xdotool reads --name as a regular expression, where "?"
  // is a quantifier.
  ASSERT_EQ(press("Update the Premiere Pro plug-in", "Return"), 0);
  ASSERT_TRUE(Logged(studio, "pelko-transmit: plug-in alert answered update")) << studio.Text();
  ASSERT_TRUE(Logged(studio, "pelko-transmit: premiere plug-in install done")) << studio.Text();
  EXPECT_EQ(Hash(MediaCore("24.0") + "/pelkoTransmit.bundle"), Hash(carried));

  const std::string sender = std::string(PELKO_TEST_APPS) + "/TeamOne.app/Contents/MacOS/pelko-test-sender";
  Child plugin({sender}, {"XDG_RUNTIME_DIR=" + dir_});
  ASSERT_EQ(plugin.Command("lookup").rfind("ok", 0), 0u) << plugin.Text();
  ASSERT_EQ(plugin.Command("connect aftereffects 1.1.0").rfind("ok", 0), 0u);
  alert = Alert(studio);
  ASSERT_EQ(alert["title"], "Update the After Effects plug-in?") << studio.Text();
  ASSERT_EQ(press("Update the After Effects plug-in", "Escape"), 0);
  ASSERT_TRUE(Logged(studio, "pelko-transmit: plug-in alert answered later")) << studio.Text();
  plugin.Send("quit");
  plugin.Finish();
  studio.Send("quit");
  EXPECT_EQ(studio.Finish(120), 0) << studio.Text();
  // Studio logs each answer's button index and label: Return chose button 0 and Escape chose
  // button 1.
  EXPECT_NE(studio.Text().find("answered 0 Update Plug-in"), std::string::npos) << studio.Text();
  EXPECT_NE(studio.Text().find("answered 1 Later"), std::string::npos) << studio.Text();
}

}  // namespace
