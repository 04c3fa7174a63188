// The plug-in installer with real tools: unzip, our codesign, bundles signed
// by the build's development PKI, the real pelkoResolve bundle, and an
// elevation program that grants or cancels. Every test runs in a private
// root, home and temporary folder.
#include <gtest/gtest.h>
#include <stdlib.h>
#include <unistd.h>

#include <algorithm>
#include <cstring>
#include <filesystem>
#include <fstream>
#include <functional>
#include <iostream>
#include <optional>
#include <sstream>
#include <string>
#include <vector>

#include "plugins/pelko-transmit/plugin_installer.h"
#include "plugins/pelko-transmit/plugin_installer_steps.h"
#include "plugins/pelko-transmit/tests/log_capture.h"

namespace {

namespace fs = std::filesystem;

// Code-signing requirement that accepts only a certificate chain whose leaf has PELKO_TEAM_ID_1 as
// its subject OU. It is handed to stage_zip and resolve_install_command, so a bundle signed by
// team 2 fails verification with "requirement" in the error.
const std::string kTeam1Requirement =
    std::string("anchor apple generic and certificate leaf[subject.OU] = \"") + PELKO_TEAM_ID_1 + "\"";

// Returns std::system's raw status, so callers compare it with 0. Any other value counts as a
// failure, including a shell that could not start or a command killed by a signal.
int Sh(const std::string& command) {
  return std::system(command.c_str());
}

// Reads the whole file in binary mode, so NUL bytes in the admin log survive. A missing file gives
// an empty string rather than an error, which is how an absent witness or log file reads in the
// checks.
std::string Read(const std::string& path) {
  std::ifstream in(path, std::ios::binary);
  std::stringstream ss;
  ss << in.rdbuf();
  return ss.str();
}

// Creates the parent folders first, so a caller can write deep inside a bundle that does not exist
// yet. Any existing file at the path is replaced.
void Write(const std::string& path, const std::string& text) {
  fs::create_directories(fs::path(path).parent_path());
  std::ofstream(path, std::ios::binary) << text;
}

// Smallest Info.plist the tests need: an identifier plus CFBundleShortVersionString, the key
// bundle_version reads, e.g. Plist("1.2.0") makes a bundle that reports 1.2.0.
std::string Plist(const std::string& version) {
  return "<?xml version=\"1.0\" encoding=\"UTF-8\"?>\n<plist version=\"1.0\"><dict>\n"
         "<key>CFBundleIdentifier</key><string>org.pelkolab.test</string>\n"
         "<key>CFBundleShortVersionString</key><string>" +
         version + "</string>\n</dict></plist>\n";
}

// Each test gets a fresh mkdtemp folder split into root, home, tmp, resources and work. The
// environment and the installer's globals are pointed at these folders, so no test reads or writes
// the machine's own Applications, plug-in or temporary folders.
class Installer : public ::testing::Test {
 protected:
  void SetUp() override {
    // mkdtemp fills in the XXXXXX in place, so tmpl holds the created folder's path afterwards.
    // The ASSERT ends SetUp at once if it could not be made.
    char tmpl[] = "/tmp/pelko-installer-test.XXXXXX";
    ASSERT_NE(mkdtemp(tmpl), nullptr);
    dir_ = tmpl;
    root_ = dir_ + "/root";
    home_ = dir_ + "/home";
    tmp_ = dir_ + "/tmp";
    res_ = dir_ + "/resources";
    work_ = dir_ + "/work";
    for (const auto& d : {root_ + "/Applications", home_, tmp_, res_, work_}) fs::create_directories(d);
    // PELKO_ROOT, HOME and TMPDIR move the application and OFX folders, the per-user MediaCore
    // folders and the staging folders into this test's folder. PELKO_ADMIN_RUNNER makes the test
    // elevation program stand in for the password prompt.
    setenv("PELKO_ROOT", root_.c_str(), 1);
    setenv("HOME", home_.c_str(), 1);
    setenv("TMPDIR", tmp_.c_str(), 1);
    setenv("PELKO_ADMIN_RUNNER", ADMIN_PROMPT, 1);
    // Without this, a cancel answer or log file left by an earlier test would change how the
    // elevation program behaves here.
    unsetenv("PELKO_TEST_ADMIN_ANSWER");
    unsetenv("PELKO_TEST_ADMIN_LOG");
    // Carried zips are read from res_, where Carry puts them. Clearing g_codesign_tool removes any
    // tool override left by an earlier test.
    g_carried_resources = res_;
    g_codesign_tool.clear();
    // A system-wide codesign on this machine is not what these tests use.
    g_system_codesign_tool = dir_ + "/no-system-codesign";
    // Forgets what an earlier test read from its carried zips, so a test sees carried versions
    // only after it calls pelko_plugin_read_carried itself.
    for (auto& c : g_carried) c.valid.store(false);
  }
  void TearDown() override {
    // HOME is not in this list, so it keeps pointing at the removed home folder until the next
    // SetUp sets it again.
    for (const char* name :
         {"PELKO_ROOT", "TMPDIR", "PELKO_ADMIN_RUNNER", "PELKO_TEST_ADMIN_ANSWER", "PELKO_TEST_ADMIN_LOG"}) {
      unsetenv(name);
    }
    g_codesign_tool.clear();
    // Gives the owner full rights on the test folder again before deleting it, because remove_all
    // has to list and enter the folder.
    fs::permissions(dir_, fs::perms::owner_all, fs::perm_options::add);
    fs::remove_all(dir_);
  }

  // Signs the whole bundle, nested code included, with the development identity of the given team.
  // --force replaces any earlier signature, which lets a copy of a signed bundle be signed again
  // after a change. A failure names the bundle.
  static void Sign(const std::string& bundle, int team) {
    ASSERT_EQ(Sh(std::string(CODESIGN) + " --sign " + PELKO_DEVPKI_DIR + "/team" + std::to_string(team) +
                 " --force --deep " + shell_quote(bundle) + " >/dev/null"),
              0)
        << bundle;
  }
  // A small signed bundle of the Transmit plug-in's name.
  std::string TransmitBundle(const std::string& version, const std::string& payload, int team = 1) {
    // The payload names both the work subfolder and the executable's text. Two bundles of the same
    // version, e.g. "carried" and "older", therefore still differ in code hash.
    const std::string b = work_ + "/" + payload + "/pelkoTransmit.bundle";
    Write(b + "/Contents/Info.plist", Plist(version));
    Write(b + "/Contents/MacOS/pelkoTransmit", "code " + payload + "\n");
    Sign(b, team);
    return b;
  }
  // A copy of the real Resolve bundle; `extra` adds a file and signs again.
  std::string ResolveCopy(const std::string& name, const std::string& extra = "", int team = 1) {
    // An unchanged copy keeps the real bundle's signature, so its hash equals
    // PELKO_RESOLVE_BUNDLE's. Only an extra file or another team leads to a new signature, giving
    // a valid bundle of the same version but a different hash.
    const std::string b = work_ + "/" + name + "/pelkoResolve.ofx.bundle";
    fs::create_directories(fs::path(b).parent_path());
    fs::copy(PELKO_RESOLVE_BUNDLE, b, fs::copy_options::recursive);
    if (!extra.empty() || team != 1) {
      if (!extra.empty()) Write(b + "/Contents/Resources/extra.txt", extra);
      Sign(b, team);
    }
    return b;
  }
  // A zip holding `bundle` at its top level.
  static void Zip(const std::string& bundle, const std::string& zip) {
    fs::remove(zip);
    // The archive is made from the bundle's parent folder, so its top entry is the bundle's own
    // name, the name stage_zip is told to look for.
    ASSERT_EQ(Sh("cd " + shell_quote(fs::path(bundle).parent_path().string()) + " && " + CMAKE_COMMAND +
                 " -E tar cf " + shell_quote(zip) + " --format=zip " +
                 shell_quote(fs::path(bundle).filename().string())),
              0);
  }
  void Carry(const std::string& bundle) {
    // The zip is named after the bundle, e.g. res_/pelkoResolve.ofx.bundle.zip, which is where the
    // tests expect the installer to find what this Studio carries.
    Zip(bundle, res_ + "/" + fs::path(bundle).filename().string() + ".zip");
  }
  // An Adobe application; `xml` is its Application.xml (none when empty).
  void App(const std::string& name, const std::string& xml) {
    fs::create_directories(root_ + "/Applications/" + name + "/Contents");
    // An empty xml leaves the application without Application.xml. As the API-version test shows,
    // such an application counts as API 7.0.
    if (!xml.empty()) Write(root_ + "/Applications/" + name + "/Contents/Application.xml", xml);
  }
  static std::string AppXml(const std::string& api) {
    return "<?xml version=\"1.0\"?><Application><Plugins APIVersion=\"" + api + "\"/></Application>";
  }
  std::string MediaCore(const std::string& api) const {
    // One MediaCore folder per Adobe API version under the redirected home, e.g. MediaCore("24.0")
    // ends in Plug-ins/24.0/MediaCore.
    return home_ + "/Library/Application Support/Adobe/Common/Plug-ins/" + api + "/MediaCore";
  }
  std::string OfxBundle() const { return root_ + "/usr/OFX/Plugins/pelkoResolve.ofx.bundle"; }
  void ResolveApp() const { fs::create_directories(root_ + "/Applications/DaVinci Resolve.app"); }
  // What is left in the temporary folder.
  std::vector<std::string> TempLeft() const {
    std::vector<std::string> left;
    // Every staging folder is created in TMPDIR, so an empty listing after an install, stage or
    // failure shows that none was left behind.
    for (const auto& e : fs::directory_iterator(tmp_)) left.push_back(e.path().filename().string());
    return left;
  }
  static pelko_plugin_status State(uint32_t kind) {
    pelko_plugin_status s;
    // The kind numbers follow the tests' use: 0 is Premiere Pro, 1 is After Effects and 2 is
    // DaVinci Resolve.
    pelko_plugin_state(&s, kind);
    return s;
  }
  static std::string Hash(const std::string& bundle) {
    uint8_t h[20];
    // An empty string when the hash cannot be taken. Two unreadable bundles therefore compare
    // equal, so the checks that compare hashes always use a bundle known to be readable on one
    // side.
    if (!code_hash(bundle, h)) return "";
    return std::string(reinterpret_cast<char*>(h), 20);
  }

  std::string dir_, root_, home_, tmp_, res_, work_;
};

TEST_F(Installer, StagingUnpacksAndVerifiesTheCarriedZipOrFailsWithTheToolsOwnWords) {
  const std::string good = ResolveCopy("good");
  const std::string team2 = ResolveCopy("team2", "", 2);
  const std::string modified = ResolveCopy("modified");
  // Appending to Info.plist after signing leaves the signature in place, but that sealed file no
  // longer matches it, so verification names Info.plist.
  Write(modified + "/Contents/Info.plist", Read(modified + "/Contents/Info.plist") + "<!-- changed -->\n");
  const std::string unsigned_copy = ResolveCopy("unsigned");
  // Without _CodeSignature the copy is unsigned, and verification reports "not signed".
  fs::remove_all(unsigned_copy + "/Contents/_CodeSignature");
  for (const auto& [name, bundle] :
       {std::pair{"good", good}, {"team2", team2}, {"modified", modified}, {"unsigned", unsigned_copy}}) {
    Zip(bundle, work_ + "/" + name + ".zip");
  }
  // Plain text under a .zip name makes unzip itself fail, so the error carries unzip's own words,
  // which include "zipfile".
  Write(work_ + "/notazip.zip", "this is not a zip file\n");

  struct Case {
    const char* zip;
    bool ok;
    const char* error_part;  // in the error text when it fails
  } cases[] = {
      {"good", true, ""},
      {"team2", false, "requirement"},
      {"modified", false, "Info.plist"},
      {"unsigned", false, "not signed"},
      {"notazip", false, "zipfile"},
  };
  for (const Case& c : cases) {
    char error[256] = {};
    // On failure stage_zip fills error, up to the buffer's size, and returns no path. On success
    // it returns the verified bundle's path inside a new staging folder.
    const auto staged = stage_zip(work_ + "/" + c.zip + ".zip", "pelkoResolve.ofx.bundle", kTeam1Requirement,
                                  error, sizeof error);
    EXPECT_EQ(staged.has_value(), c.ok) << c.zip << ": " << error;
    if (staged) {
      EXPECT_EQ(fs::path(*staged).filename(), "pelkoResolve.ofx.bundle");
      // The staged bundle must sit one folder below tmp_. The appended "/" makes both sides
      // compare as folder paths.
      EXPECT_EQ(fs::path(*staged).parent_path().parent_path().string() + "/", tmp_ + "/");
      EXPECT_EQ(fs::path(*staged).parent_path().filename().string().rfind("pelko-plugin.", 0), 0u) << *staged;
      EXPECT_EQ(Hash(*staged), Hash(PELKO_RESOLVE_BUNDLE));
      // The staging folder is only open to its owner (0700), so no other user can change the
      // bundle between verification and install.
      EXPECT_EQ(fs::status(fs::path(*staged).parent_path()).permissions() & fs::perms::all,
                fs::perms::owner_all);
      // A successful stage leaves its folder to the caller. Removing it here is what lets the
      // TempLeft check below pass.
      fs::remove_all(fs::path(*staged).parent_path());
    } else {
      EXPECT_NE(std::string(error).find(c.error_part), std::string::npos) << c.zip << ": " << error;
      // Tool output is expected to be trimmed: neither the first nor the last character of the
      // error text may be whitespace.
      EXPECT_FALSE(isspace(static_cast<unsigned char>(error[0])) ||
                   isspace(static_cast<unsigned char>(error[strlen(error) - 1])))
          << "trimmed: " << error;
    }
    EXPECT_TRUE(TempLeft().empty()) << c.zip;
  }
}

TEST_F(Installer, ReadingTheCarriedPlugInsLogsEachAndLeavesNoTemporaryFolder) {
  transmit_test::LogCapture log;
  // Nothing carried: both unreadable, no carried version, never a difference.
  pelko_plugin_read_carried();
  for (const char* name : {"pelkoTransmit.bundle", "pelkoResolve.ofx.bundle"}) {
    EXPECT_EQ(log.With(std::string("error pelko-transmit: cannot read the ") + name +
                       " this Studio carries: This Studio build carries no plug-in. Build it with "
                       "plugins/*/scripts/build.sh.")
                  .size(),
              1u)
        << name;
  }
  ResolveApp();
  fs::create_directories(OfxBundle());  // an unsigned folder
  // With nothing carried there is nothing to compare with, so even an unsigned installed folder is
  // reported as installed and never as different.
  pelko_plugin_status s = State(2);
  EXPECT_TRUE(s.installed);
  EXPECT_FALSE(s.differs);
  EXPECT_STREQ(s.carried_version, "");

  // Both carried: their versions are read.
  Carry(TransmitBundle("1.2.0", "carried"));
  Carry(PELKO_RESOLVE_BUNDLE);
  // Clears the first read's lines, so each count below sees only the second read.
  log.Clear();
  pelko_plugin_read_carried();
  EXPECT_EQ(log.With("info pelko-transmit: this Studio carries pelkoTransmit.bundle 1.2.0").size(), 1u);
  EXPECT_EQ(log.With("info pelko-transmit: this Studio carries pelkoResolve.ofx.bundle 1.2.0").size(), 1u);
  EXPECT_TRUE(g_carried[0].valid.load());
  EXPECT_TRUE(g_carried[1].valid.load());
  // Entry 1 holds the Resolve plug-in; the hash stored for it must equal the real bundle's code
  // hash.
  EXPECT_EQ(std::string(reinterpret_cast<char*>(g_carried[1].hash), 20), Hash(PELKO_RESOLVE_BUNDLE));
  EXPECT_TRUE(TempLeft().empty());
  EXPECT_TRUE(State(2).differs) << "an unsigned installed copy differs from a readable carried one";

  // This test program is in no signed bundle: the signer goes unchecked, said once.
  EXPECT_FALSE(requirement().has_value());
}

TEST_F(Installer, VersionsComeFromInfoPlistAndApiVersionsFromApplicationXml) {
  struct VersionCase {
    const char* plist;
    const char* version;
  } versions[] = {
      {"<plist><dict><key>CFBundleShortVersionString</key><string>2.0.1</string></dict></plist>", "2.0.1"},
      {"<plist><dict><key>A</key><string>x</string><key>CFBundleShortVersionString</key><string>3</string>"
       "</dict></plist>",
       "3"},
      {"<plist><dict><key>CFBundleShortVersionString</key><integer>2</integer></dict></plist>", ""},
      {"<plist><dict><key>CFBundleVersion</key><string>9</string></dict></plist>", ""},
      {"<plist><dict><key>CFBundleShortVersionString</key>", ""},
      {"", ""},
  };
  // Each case starts from a removed bundle. An empty plist string means no Info.plist exists at
  // all, which must also give an empty version.
  for (const auto& c : versions) {
    const std::string b = work_ + "/v/x.bundle";
    fs::remove_all(b);
    // The cases show that only a string value of CFBundleShortVersionString counts. An integer,
    // CFBundleVersion or a cut-off document all give an empty version.
    if (*c.plist) Write(b + "/Contents/Info.plist", c.plist);
    EXPECT_EQ(bundle_version(b), c.version) << c.plist;
  }
  struct ApiCase {
    const char* xml;
    const char* api;
  } apis[] = {
      {"<Application><Plugins APIVersion=\"24.0\"/></Application>", "24.0"},
      {"<Application><Plugins APIVersion=\"12\"/></Application>", "12"},
      {"<Application><Plugins APIVersion=\"24.0a\"/></Application>", "7.0"},
      {"<Application><Plugins APIVersion=\"../24\"/></Application>", "7.0"},
      {"<Application><Plugins/></Application>", "7.0"},
      {"<Other><Plugins APIVersion=\"24.0\"/></Other>", "7.0"},
      {"<Application><Plugins APIVersion=\"24.0\">", "7.0"},
      {"", "7.0"},
  };
  // Any value with a character other than digits and dots, a missing attribute, another root
  // element, an unclosed document or a missing file falls back to "7.0". The value becomes a
  // folder name in the MediaCore path.
  for (const auto& c : apis) {
    const std::string app = work_ + "/a/Adobe Premiere Pro 2024";
    fs::remove_all(app);
    fs::create_directories(app);
    if (*c.xml) Write(app + "/Contents/Application.xml", c.xml);
    EXPECT_EQ(api_version(app), c.api) << c.xml;
  }
  // A version of 200 000 characters is no folder name; matching it against
  // the pattern once overflowed the stack.
  std::string long_version;
  // Builds "1.1.…1" with 100 000 "1." pairs plus a final "1", 200 001 characters of digits and
  // dots.
  for (int i = 0; i < 100000; ++i) long_version += "1.";
  EXPECT_EQ(
      application_api_version("<Application><Plugins APIVersion=\"" + long_version + "1\"/></Application>"),
      "7.0");
}

TEST_F(Installer, MediaCoreFoldersFollowTheInstalledAdobeVersions) {
  // With no applications at all there are no MediaCore folders.
  EXPECT_TRUE(mediacore_dirs(0).empty());
  App("Adobe Premiere Pro 2024", AppXml("24.0"));
  App("Adobe Premiere Pro 2024 (Beta)", AppXml("24.0"));
  App("Adobe Premiere Pro 2023", "");
  App("Adobe After Effects 2024", AppXml("23.1"));
  App("Premiere Elements", AppXml("1.0"));
  // The 2024 release and its Beta both give 24.0 but yield one folder. The 2023 release without
  // Application.xml adds 7.0. Premiere Elements is not counted.
  EXPECT_EQ(mediacore_dirs(0), (std::vector<std::string>{MediaCore("7.0"), MediaCore("24.0")}));
  EXPECT_EQ(mediacore_dirs(1), (std::vector<std::string>{MediaCore("23.1")}));
  // Resolve is not an Adobe application, so kind 2 has no MediaCore folders.
  EXPECT_TRUE(mediacore_dirs(2).empty());
}

TEST_F(Installer, AdobePlugInInstallsIntoEveryMediaCoreFolderOnceAndIsRemovedAgain) {
  transmit_test::LogCapture log;
  char error[256] = {};
  Carry(TransmitBundle("1.2.0", "carried"));
  pelko_plugin_read_carried();

  // Without an Adobe application the install fails with that message, while the carried version is
  // still reported.
  EXPECT_EQ(pelko_plugin_install(0, error, sizeof error), 0);
  EXPECT_STREQ(error, "The host application is not in Applications.");
  EXPECT_TRUE(State(0).carried_version[0] == '1' && !State(0).host);

  App("Adobe Premiere Pro 2024", AppXml("24.0"));
  App("Adobe Premiere Pro 2024 (Beta)", AppXml("24.0"));
  App("Adobe Premiere Pro 2022", AppXml("22.0"));
  // Removing with nothing installed succeeds and touches nothing.
  EXPECT_EQ(pelko_plugin_remove(0, error, sizeof error), 1);
  EXPECT_FALSE(fs::exists(home_ + "/Library"));

  error[0] = 0;
  // Resets the error so that a message from the failed install above cannot show up in a later
  // failure here.
  EXPECT_EQ(pelko_plugin_install(0, error, sizeof error), 1) << error;
  // The Beta shares API 24.0 with the 2024 release, so exactly one install per MediaCore folder is
  // logged.
  EXPECT_EQ(log.With("info pelko-transmit: MediaCore plug-in installed for API 24.0").size(), 1u);
  EXPECT_EQ(log.With("info pelko-transmit: MediaCore plug-in installed for API 22.0").size(), 1u);
  for (const char* api : {"22.0", "24.0"}) {
    EXPECT_EQ(Hash(MediaCore(api) + "/pelkoTransmit.bundle"), Hash(work_ + "/carried/pelkoTransmit.bundle"));
  }
  pelko_plugin_status s = State(0);
  EXPECT_TRUE(s.host && s.installed && !s.differs);
  EXPECT_STREQ(s.installed_version, "1.2.0");
  EXPECT_STREQ(s.carried_version, "1.2.0");
  EXPECT_FALSE(State(1).host);
  EXPECT_TRUE(TempLeft().empty());

  // Another build of the same version in one folder: reported, with that copy's version.
  fs::remove_all(MediaCore("24.0") + "/pelkoTransmit.bundle");
  fs::copy(TransmitBundle("1.1.0", "older"), MediaCore("24.0") + "/pelkoTransmit.bundle",
           fs::copy_options::recursive);
  s = State(0);
  // One folder holding another build is enough for the whole kind to be reported as different, and
  // installed_version then comes from that copy.
  EXPECT_TRUE(s.installed && s.differs);
  EXPECT_STREQ(s.installed_version, "1.1.0");

  // An update replaces it.
  EXPECT_EQ(pelko_plugin_install(0, error, sizeof error), 1) << error;
  EXPECT_FALSE(State(0).differs);

  EXPECT_EQ(pelko_plugin_remove(0, error, sizeof error), 1) << error;
  EXPECT_FALSE(fs::exists(MediaCore("22.0") + "/pelkoTransmit.bundle"));
  EXPECT_FALSE(fs::exists(MediaCore("24.0") + "/pelkoTransmit.bundle"));
  // Removal deletes only the bundles and leaves the MediaCore folders in place.
  EXPECT_TRUE(fs::exists(MediaCore("24.0")));
  EXPECT_FALSE(State(0).installed);
  EXPECT_TRUE(TempLeft().empty());
}

TEST_F(Installer, ResolveStateTellsTheCarriedCopyFromAnotherBuildAndAnUnsignedOne) {
  Carry(PELKO_RESOLVE_BUNDLE);
  pelko_plugin_read_carried();
  pelko_plugin_status s = State(2);
  // There is no DaVinci Resolve application yet, so the host is reported missing.
  EXPECT_FALSE(s.host);
  EXPECT_FALSE(s.installed);
  EXPECT_STREQ(s.carried_version, "1.2.0");
  // An app nested inside a "DaVinci Resolve" folder also counts as the host.
  fs::create_directories(root_ + "/Applications/DaVinci Resolve/DaVinci Resolve.app");
  EXPECT_TRUE(State(2).host);

  struct Case {
    const char* name;
    std::string bundle;
    bool differs;
  } cases[] = {
      {"the carried copy", ResolveCopy("same"), false},
      {"another build of the same version", ResolveCopy("other", "another build\n"), true},
      {"an unsigned copy", ResolveCopy("unsigned", "x"), true},
  };
  // The signature is removed only after construction, since ResolveCopy signs any copy that has an
  // extra file.
  fs::remove_all(cases[2].bundle + "/Contents/_CodeSignature");
  for (const Case& c : cases) {
    // Each case replaces the installed bundle with that case's copy.
    fs::remove_all(OfxBundle());
    fs::create_directories(fs::path(OfxBundle()).parent_path());
    fs::copy(c.bundle, OfxBundle(), fs::copy_options::recursive);
    s = State(2);
    EXPECT_TRUE(s.installed) << c.name;
    EXPECT_EQ(s.differs, c.differs) << c.name;
    // All three copies keep the real Info.plist, so their versions are equal. Only the code hash
    // tells the carried build apart, and an unsigned copy, having no hash, always differs.
    EXPECT_STREQ(s.installed_version, "1.2.0") << c.name;
    EXPECT_STREQ(s.carried_version, "1.2.0") << c.name;
  }
}

TEST_F(Installer, ResolveInstallGoesThroughTheAdministratorStepAndACancelKeepsTheOldBundle) {
  transmit_test::LogCapture log;
  char error[256] = {};
  Carry(PELKO_RESOLVE_BUNDLE);
  pelko_plugin_read_carried();
  ResolveApp();
  // A legacy audio unit goes on every install and removal.
  const std::string au = home_ + "/Library/Audio/Plug-Ins/Components/pelkoResolveAudio.component";
  Write(au + "/Contents/Info.plist", "<plist/>");

  const std::string args = dir_ + "/admin-args";
  // The elevation program writes its arguments to this file, each ended by a NUL, so the shell
  // command it was given can be checked.
  setenv("PELKO_TEST_ADMIN_LOG", args.c_str(), 1);
  EXPECT_EQ(pelko_plugin_install(2, error, sizeof error), 1) << error;
  // The legacy audio unit is deleted as part of the Resolve install, without the administrator
  // step, since it lies in the user's home.
  EXPECT_FALSE(fs::exists(au));
  EXPECT_EQ(log.With("info pelko-transmit: removed the legacy Fairlight AU").size(), 1u);
  EXPECT_EQ(Hash(OfxBundle()), Hash(PELKO_RESOLVE_BUNDLE));
  EXPECT_FALSE(State(2).differs);
  EXPECT_TRUE(TempLeft().empty());
  const std::string argv = Read(args);
  // The first 11 bytes are "/bin/sh", NUL, "-c", NUL: the elevation program is asked to run a
  // shell with a script.
  EXPECT_EQ(argv.substr(0, 11), std::string("/bin/sh\0-c\0", 11)) << "the elevation program runs a shell";

  // Another build installed, then an update the user cancels: it stays.
  fs::remove_all(OfxBundle());
  fs::copy(ResolveCopy("other", "another build\n"), OfxBundle(), fs::copy_options::recursive);
  const std::string other_hash = Hash(OfxBundle());
  setenv("PELKO_TEST_ADMIN_ANSWER", "cancel", 1);
  // With the prompt cancelled, both install and removal must fail and leave the other build
  // untouched.
  EXPECT_EQ(pelko_plugin_install(2, error, sizeof error), 0);
  // The error is the elevation program's stderr line, without its trailing newline.
  EXPECT_STREQ(error, "Error executing command as another user: Request dismissed");
  EXPECT_EQ(Hash(OfxBundle()), other_hash);
  EXPECT_TRUE(State(2).differs);
  EXPECT_TRUE(TempLeft().empty());
  EXPECT_EQ(pelko_plugin_remove(2, error, sizeof error), 0);
  EXPECT_TRUE(fs::exists(OfxBundle()));

  // Granted, the removal deletes it; removing again is no failure.
  setenv("PELKO_TEST_ADMIN_ANSWER", "grant", 1);
  EXPECT_EQ(pelko_plugin_remove(2, error, sizeof error), 1) << error;
  EXPECT_FALSE(fs::exists(OfxBundle()));
  // Removal deletes only the bundle, and the OFX Plugins folder stays.
  EXPECT_TRUE(fs::exists(fs::path(OfxBundle()).parent_path()));
  // Removing a bundle that is already gone still succeeds.
  EXPECT_EQ(pelko_plugin_remove(2, error, sizeof error), 1) << error;
}

TEST_F(Installer, AResolveBundleThatFailsVerificationIsNeverInstalled) {
  char error[256] = {};
  ResolveApp();
  // A carried zip with a modified file: not readable, and installing fails
  // with codesign's words while the installed bundle stays.
  const std::string modified = ResolveCopy("modified");
  Write(modified + "/Contents/Info.plist", Read(modified + "/Contents/Info.plist") + "<!-- changed -->\n");
  Carry(modified);
  pelko_plugin_read_carried();
  // A carried zip that fails verification is not counted as readable.
  EXPECT_FALSE(g_carried[1].valid.load());
  fs::create_directories(fs::path(OfxBundle()).parent_path());
  fs::copy(PELKO_RESOLVE_BUNDLE, OfxBundle(), fs::copy_options::recursive);
  EXPECT_EQ(pelko_plugin_install(2, error, sizeof error), 0);
  // The installer stages again and fails with codesign's words, prefixed "codesign: ", before any
  // administrator step, so the installed bundle stays as it was.
  EXPECT_NE(std::string(error).find("codesign: "), std::string::npos) << error;
  EXPECT_NE(std::string(error).find("Info.plist"), std::string::npos) << error;
  EXPECT_EQ(Hash(OfxBundle()), Hash(PELKO_RESOLVE_BUNDLE));
  EXPECT_TRUE(TempLeft().empty());

  // The administrator step verifies its own copy again: a staged bundle
  // changed after the first check never reaches the plug-in folder.
  Carry(PELKO_RESOLVE_BUNDLE);
  // Stages the now-genuine carried zip, then changes the staged copy, as another process could
  // after the user-side check.
  const auto staged = stage("pelkoResolve.ofx.bundle", error, sizeof error);
  ASSERT_TRUE(staged) << error;
  Write(*staged + "/Contents/Info.plist", "<plist/>");
  fs::remove_all(OfxBundle());
  fs::copy(ResolveCopy("other", "another build\n"), OfxBundle(), fs::copy_options::recursive);
  const std::string before = Hash(OfxBundle());
  // Runs the administrator command directly. It must verify the staged copy itself, fail on the
  // changed Info.plist and leave the other build installed.
  EXPECT_FALSE(run_admin(resolve_install_command(*staged, kTeam1Requirement), error, sizeof error));
  EXPECT_NE(std::string(error).find("Info.plist"), std::string::npos) << error;
  EXPECT_EQ(Hash(OfxBundle()), before);
  // Nothing installed the staged copy, so its folder is removed here for the checks of later
  // tests.
  fs::remove_all(fs::path(*staged).parent_path());
}

TEST_F(Installer, HostileFolderNamesStayOneWordInTheAdministratorCommand) {
  Carry(PELKO_RESOLVE_BUNDLE);
  pelko_plugin_read_carried();
  ResolveApp();
  const std::string witness = dir_ + "/injected";
  // Single quotes, a closed-and-reopened quote with a command, $( ) and backticks, double quotes
  // and backslashes, a newline and a leading dash. Each one would break a command built by plain
  // string joining, and three of them would create the witness file if run.
  const std::vector<std::string> names = {
      "it's here",
      "a'b'c",
      "'; touch " + witness + "; '",
      "$(touch " + witness + ")",
      "`touch " + witness + "`",
      "say \"hi\" \\ and \\\\",
      "line\nbreak",
      "--not-an-option",
  };
  for (const std::string& name : names) {
    SCOPED_TRACE(name);
    // The temporary folder (staging and the administrator's fresh folder)
    // and the root of the plug-in folder both carry the name.
    const std::string tmp = dir_ + "/" + name + "/tmp";
    const std::string root = dir_ + "/" + name + "/root";
    fs::create_directories(tmp);
    fs::create_directories(root + "/Applications/DaVinci Resolve.app");
    // TMPDIR and PELKO_ROOT both lie below the hostile name, so both the staged source and the
    // install target carry it in the administrator's script.
    setenv("TMPDIR", tmp.c_str(), 1);
    setenv("PELKO_ROOT", root.c_str(), 1);
    const std::string args = dir_ + "/admin-args";
    setenv("PELKO_TEST_ADMIN_LOG", args.c_str(), 1);

    char error[256] = {};
    EXPECT_EQ(pelko_plugin_install(2, error, sizeof error), 1) << error;
    const std::string installed = root + "/usr/OFX/Plugins/pelkoResolve.ofx.bundle";
    EXPECT_EQ(Hash(installed), Hash(PELKO_RESOLVE_BUNDLE));
    // The staging folder is removed even when its path holds the hostile name.
    EXPECT_TRUE(fs::is_empty(tmp));
    // The shell got exactly three words from the elevation program.
    const std::string argv = Read(args);
    // Three NUL bytes mean three words: /bin/sh, -c and one script. However odd the name, it stays
    // inside that script.
    EXPECT_EQ(std::count(argv.begin(), argv.end(), '\0'), 3);
    EXPECT_EQ(pelko_plugin_remove(2, error, sizeof error), 1) << error;
    EXPECT_FALSE(fs::exists(installed));
    EXPECT_TRUE(fs::exists(root + "/usr/OFX/Plugins"));
    // If any injected command had run, the witness file would exist.
    EXPECT_FALSE(fs::exists(witness));
  }
}

TEST_F(Installer, TheAdministratorStepRunsNoToolAndInstallsNoBundleAnotherUserCanChange) {
  Carry(PELKO_RESOLVE_BUNDLE);
  pelko_plugin_read_carried();
  ResolveApp();
  // Fakes note every run inside the administrator step, then do the real
  // program's work so that whatever the user runs still succeeds.
  const std::string witness = dir_ + "/elevated-runs";
  // Each fake is a shell script that appends its own path to the witness when elevated, then execs
  // the real program with the same arguments, so the outcome is unchanged.
  auto Fake = [&](const std::string& path, const std::string& real) {
    Write(path, "#!/bin/sh\n[ -n \"$PELKO_TEST_ELEVATED\" ] && echo \"$0\" >> " + shell_quote(witness) +
                    "\nexec " + shell_quote(real) + " \"$@\"\n");
    fs::permissions(path, fs::perms(0755));
  };
  // The witness works: a fake run by the elevation program is noted.
  Fake(dir_ + "/control/codesign", CODESIGN);
  // Control run: a fake started through ADMIN_PROMPT must record itself. Otherwise an empty
  // witness in the cases below would prove nothing.
  char error[256] = {};
  ASSERT_TRUE(
      run(ADMIN_PROMPT, {dir_ + "/control/codesign", "-d", PELKO_RESOLVE_BUNDLE}, error, sizeof error))
      << error;
  ASSERT_EQ(Read(witness), dir_ + "/control/codesign\n");
  fs::remove(witness);

  // The PATH is saved to restore it after each case; /usr/bin:/bin stands in when PATH is unset.
  const std::string path = getenv("PATH") ? getenv("PATH") : "/usr/bin:/bin";
  // Used at the end as the genuine copy the swap link points to.
  const std::string mine = ResolveCopy("mine");  // a genuine copy in the user's own folder
  const std::string other = ResolveCopy("other", "another build\n");
  struct Case {
    const char* name;
    std::function<void()> arrange;
    std::string error;  // empty: the genuine bundle is installed
    // Set only for the case that needs a file of another owner, which chown can only make as root.
    bool needs_root = false;
  };
  const std::vector<Case> cases = {
      {"the module's own tool, in a folder of another user (the per-user plug-in folder)",
       [&] {
         const std::string folder = dir_ + "/user/obs-plugins/pelko-transmit/bin/64bit";
         Fake(folder + "/codesign", CODESIGN);
         // Gives the folder to user id 4242, so the tool belongs to someone else. The expected
         // message names that owner.
         ASSERT_EQ(Sh("chown -R 4242 " + shell_quote(dir_ + "/user")), 0);
         g_codesign_tool = folder + "/codesign";
       },
       "does not run " + dir_ + "/user/obs-plugins/pelko-transmit/bin/64bit/codesign: " + dir_ +
           "/user/obs-plugins/pelko-transmit/bin/64bit/codesign belongs to user 4242",
       true},
      {"a tool in a folder everyone can write",
       [&] {
         Fake(dir_ + "/open/codesign", CODESIGN);
         // Anyone could replace a tool in a folder with mode 0777, so the administrator step must
         // refuse it and say which folder is open.
         fs::permissions(dir_ + "/open", fs::perms(0777));
         g_codesign_tool = dir_ + "/open/codesign";
       },
       "does not run " + dir_ + "/open/codesign: " + dir_ + "/open is writable by its group or others"},
      {"a tool its group can write",
       [&] {
         Fake(dir_ + "/group/codesign", CODESIGN);
         // The tool file itself is writable by its group (0775); the check finds this on the file,
         // not the folder.
         fs::permissions(dir_ + "/group/codesign", fs::perms(0775));
         g_codesign_tool = dir_ + "/group/codesign";
       },
       "does not run " + dir_ + "/group/codesign: " + dir_ +
           "/group/codesign is writable by its group or others"},
      {"a link in an open folder to the build's tool: the tool it reaches is run",
       [&] {
         fs::create_directories(dir_ + "/link");
         // A link in an open folder leading to the build's real codesign. The expected success
         // with no witness shows that the tool the link reaches is run, not a fake.
         fs::create_symlink(CODESIGN, dir_ + "/link/codesign");
         fs::permissions(dir_ + "/link", fs::perms(0777));
         g_codesign_tool = dir_ + "/link/codesign";
       },
       ""},
      {"the user's tool, but a system-wide one installed: that one is run",
       [&] {
         Fake(dir_ + "/open2/codesign", CODESIGN);
         fs::permissions(dir_ + "/open2", fs::perms(0777));
         g_codesign_tool = dir_ + "/open2/codesign";
         // Once a system-wide codesign is set, the step runs that one instead of the user's fake
         // in an open folder, so no witness appears and the install succeeds.
         g_system_codesign_tool = CODESIGN;
       },
       ""},
      {"the user's programs first in the search path",
       [&] {
         // For each program, looks up its real path along the saved PATH and puts a fake in a
         // folder placed first. With no witness afterwards, the step took none of these programs
         // from the caller's PATH.
         for (const char* tool :
              {"cp", "mktemp", "readlink", "stat", "id", "dirname", "mkdir", "rm", "chmod"}) {
           std::string real;
           std::stringstream dirs(path);
           for (std::string d; real.empty() && std::getline(dirs, d, ':');) {
             if (access((d + "/" + tool).c_str(), X_OK) == 0) real = d + "/" + tool;
           }
           ASSERT_FALSE(real.empty()) << tool;
           Fake(dir_ + "/path/" + tool, real);
         }
         setenv("PATH", (dir_ + "/path:" + path).c_str(), 1);
       },
       ""},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    // Cases that need root are reported and skipped when the tests run as another user.
    if (c.needs_root && geteuid() != 0) {
      std::cout << "not run (giving a file another owner needs root): " << c.name << "\n";
      continue;
    }
    fs::remove_all(OfxBundle());
    fs::create_directories(fs::path(OfxBundle()).parent_path());
    // Each case starts with another build installed, so success shows as the genuine hash and a
    // refusal as the hash unchanged.
    fs::copy(other, OfxBundle(), fs::copy_options::recursive);
    const std::string before = Hash(OfxBundle());
    c.arrange();
    char message[256] = {};
    const int done = pelko_plugin_install(2, message, sizeof message);
    // Restored right after the install and before any check, so the next case starts from SetUp's
    // values whatever these checks find.
    setenv("PATH", path.c_str(), 1);
    g_codesign_tool.clear();
    g_system_codesign_tool = dir_ + "/no-system-codesign";
    if (c.error.empty()) {
      EXPECT_EQ(done, 1) << message;
      EXPECT_EQ(Hash(OfxBundle()), Hash(PELKO_RESOLVE_BUNDLE));
    } else {
      EXPECT_EQ(done, 0);
      // Refusals are reported as "The administrator step " followed by the case's reason.
      EXPECT_EQ(std::string(message), "The administrator step " + c.error);
      EXPECT_EQ(Hash(OfxBundle()), before);
    }
    // No fake may have run elevated in any case, including the refused ones.
    EXPECT_FALSE(fs::exists(witness)) << Read(witness);
    fs::remove(witness);
    EXPECT_TRUE(TempLeft().empty());
  }

  // A staged bundle swapped for a link to a genuine copy the user can change
  // later: the step never installs the link (nor follows it).
  fs::create_directories(dir_ + "/swap");
  // The staged path is replaced by a link to a genuine copy in a folder the user owns. The step
  // must refuse it as not a folder, install no link and leave the old bundle in place.
  fs::create_symlink(mine, dir_ + "/swap/pelkoResolve.ofx.bundle");
  const std::string before = Hash(OfxBundle());
  EXPECT_FALSE(run_admin(resolve_install_command(dir_ + "/swap/pelkoResolve.ofx.bundle", kTeam1Requirement),
                         error, sizeof error));
  EXPECT_EQ(std::string(error), dir_ + "/swap/pelkoResolve.ofx.bundle is not a folder");
  EXPECT_FALSE(fs::is_symlink(OfxBundle()));
  EXPECT_EQ(Hash(OfxBundle()), before);
}

TEST_F(Installer, ShellQuotingKeepsEveryValueOneWord) {
  // Each value, quoted, comes back from the shell as one word unchanged.
  const std::vector<std::string> values = {"",        "plain", "it's", "''",
                                           "a'\\''b", "$(id)", "`id`", "\"q\"",
                                           "x\ny",    "\\",    "*",    "-R=anchor apple generic"};
  for (const std::string& v : values) {
    const std::string out = dir_ + "/word";
    // printf '%s' writes its one argument without adding a newline, so the file equals the value
    // exactly only if the shell saw it as one unchanged word.
    ASSERT_EQ(Sh("printf '%s' " + shell_quote(v) + " > " + shell_quote(out)), 0) << v;
    EXPECT_EQ(Read(out), v);
  }
  // The single quote is written by closing the quote, adding an escaped quote and opening again.
  EXPECT_EQ(shell_quote("it's"), "'it'\\''s'");
}

TEST_F(Installer, ToolsJoinTheirOutputAndFailuresAreTrimmedAndTruncated) {
  char error[256] = {};
  // A run that succeeds leaves the error empty, even though the tool printed to both streams.
  EXPECT_TRUE(run("/bin/sh", {"-c", "echo out; echo err >&2"}, error, sizeof error));
  EXPECT_STREQ(error, "");
  // On failure stdout and stderr are joined, then trimmed: "\n  out\n" plus "err\n" becomes
  // "out\nerr".
  EXPECT_FALSE(run("/bin/sh", {"-c", "printf '\\n  out\\n'; echo err >&2; exit 3"}, error, sizeof error));
  EXPECT_STREQ(error, "out\nerr");
  // A failure with no output gets the fallback text "unknown error".
  EXPECT_FALSE(run("/bin/sh", {"-c", "exit 1"}, error, sizeof error));
  EXPECT_STREQ(error, "unknown error");
  // A program killed by a signal counts as a failure.
  EXPECT_FALSE(run("/bin/sh", {"-c", "kill -9 $$"}, error, sizeof error));
  // A program that cannot be started fails with the system's own error text.
  EXPECT_FALSE(run(dir_ + "/no-such-tool", {}, error, sizeof error));
  EXPECT_NE(std::string(error).find("No such file"), std::string::npos) << error;
  char small[8];
  // An 8-byte buffer keeps 7 characters and the terminating NUL: "0123456789" becomes "0123456".
  EXPECT_FALSE(run("/bin/sh", {"-c", "echo 0123456789; exit 1"}, small, sizeof small));
  EXPECT_STREQ(small, "0123456");
}

}  // namespace
