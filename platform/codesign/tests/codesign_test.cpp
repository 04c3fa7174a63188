/*
 * Exercises bundle signing and verification end to end through the public codesign API. Each row
 * of the table builds a fresh App.app with a nested plug-in, signs and then damages it, sets a
 * trust anchor, verifies with the row's flags and requirement, and checks both the status and a
 * fragment of the error text. Other tests check that the cdhash follows the sealed content and not
 * the signing time or the signer, that signing information lists the carried certificates, and
 * which inputs signing refuses.
 */
#include "platform/codesign/codesign.h"

#include <gtest/gtest.h>
#include <unistd.h>

#include <filesystem>
#include <functional>
#include <optional>
#include <set>

#include "platform/codesign/tests/bundle_fixture.h"

namespace {

using namespace platform;
using namespace codesign_test;

// Build definitions supply the team IDs; the tests expect them as the OU of the dev PKI's team1
// and team2 certificates.
const std::string kTeam1 = PELKO_TEAM_ID_1;
const std::string kTeam2 = PELKO_TEAM_ID_2;
const std::string kRequireTeam1 =
    "anchor apple generic and certificate leaf[subject.OU] = \"" + kTeam1 + "\"";
const std::string kRequireTeam2 =
    "anchor apple generic and certificate leaf[subject.OU] = \"" + kTeam2 + "\"";
// The parentheses matter: and binds tighter than or, so without them a team-2 signer would pass
// without the anchor clause.
const std::string kRequireEither = "anchor apple generic and (certificate leaf[subject.OU] = \"" + kTeam1 +
                                   "\" or certificate leaf[subject.OU] = \"" + kTeam2 + "\")";

// The literal is split because a hex escape takes every following hex digit, and E is one; 10 is 1
// for 0x7f plus 9 for "ELF inner".
const std::map<std::string, std::string> kInnerFiles = {
    {"Contents/Info.plist", "<plist><dict/></plist>\n"},
    {"Contents/Linux-x86-64/inner.so", std::string("\x7f"
                                                   "ELF inner",
                                                   10)},
};

// App.app with resources, an odd file name and a nested plug-in bundle.
std::string MakeApp(const std::string& dir) {
  // 16 is 1 + 8 ("ELF main") + 1 NUL + 6 ("binary"), so the embedded NUL is kept; the spaced,
  // percent-bearing and empty files test odd names and zero-length content.
  std::string app = MakeBundle(dir, "App.app",
                               {{"Contents/Info.plist", "<plist><dict/></plist>\n"},
                                {"Contents/MacOS/app", std::string("\x7f"
                                                                   "ELF main\0binary",
                                                                   16)},
                                {"Contents/Resources/data.txt", "payload\n"},
                                {"Contents/Resources/with space%.txt", "odd name\n"},
                                {"Contents/Resources/empty", ""}});
  MakeBundle(app + "/Contents/PlugIns", "Inner.bundle", kInnerFiles);
  return app;
}

struct Case {
  const char* name;
  // Runs before the row's anchor scope opens, so signing happens under whatever anchor the process
  // already had.
  std::function<void(const std::string& app)> prepare;  // signs, then damages
  SecCSFlags flags;
  std::string requirement;
  OSStatus expected;
  std::string reason;  // part of the error text
  std::string anchor = AnchorScope::DevAnchor();
};

// Signs with nested checking so the plug-in gets its own signature, which SigningRules checks on
// disk.
void SignAll(const std::string& app, const std::string& identity = "team1") {
  Sign(app, identity, kSecCSCheckNestedCode);
}

TEST(CodeSignTable, Verify) {
  // Most rows verify deep and strict, so nested bundles and the signature folder are both
  // examined.
  constexpr SecCSFlags kDeepStrict = kSecCSCheckNestedCode | kSecCSStrictValidate;
  const std::string inner = "Contents/PlugIns/Inner.bundle";
  std::vector<Case> cases = {
      {"valid", [](auto& app) { SignAll(app); }, kDeepStrict, "", errSecSuccess, ""},
      {"valid with team requirement", [](auto& app) { SignAll(app); }, kDeepStrict, kRequireTeam1,
       errSecSuccess, ""},
      {"team 2 meets either-team requirement", [](auto& app) { SignAll(app, "team2"); }, kDeepStrict,
       kRequireEither, errSecSuccess, ""},
      {"wrong team", [](auto& app) { SignAll(app); }, kDeepStrict, kRequireTeam2, errSecCSReqFailed,
       "requirement not satisfied: " + kRequireTeam2 + " (signer team " + kTeam1 + ")"},
      {"no team, team required", [](auto& app) { SignAll(app, "noteam"); }, kDeepStrict, kRequireEither,
       errSecCSReqFailed, "(signer team none)"},
      {"no team, anchor only", [](auto& app) { SignAll(app, "noteam"); }, kDeepStrict, "anchor apple generic",
       errSecSuccess, ""},
      {"modified file",
       [](auto& app) {
         SignAll(app);
         // Same length with one byte changed, so the size stays equal and only the content hash
         // can catch it.
         WriteFile(app + "/Contents/Resources/data.txt", "payloaD\n");
       },
       kDeepStrict, "", errSecCSBadResource, "file modified: Contents/Resources/data.txt"},
      {"emptied file",
       [](auto& app) {
         SignAll(app);
         // Emptying a file counts as a modification, not a removal.
         WriteFile(app + "/Contents/MacOS/app", "");
       },
       kDeepStrict, "", errSecCSBadResource, "file modified: Contents/MacOS/app"},
      {"added file",
       [](auto& app) {
         SignAll(app);
         WriteFile(app + "/Contents/Resources/extra.txt", "x");
       },
       kDeepStrict, "", errSecCSBadResource, "file added: Contents/Resources/extra.txt"},
      {"added file, not strict",
       [](auto& app) {
         // Without strict or nested flags, an added file still fails.
         SignAll(app);
         WriteFile(app + "/Contents/Resources/extra.txt", "x");
       },
       0, "", errSecCSBadResource, "file added: Contents/Resources/extra.txt"},
      {"removed file",
       [](auto& app) {
         SignAll(app);
         // Removing the file with a space and % in its name checks that such names are reported
         // verbatim.
         std::filesystem::remove(app + "/Contents/Resources/with space%.txt");
       },
       kDeepStrict, "", errSecCSBadResource, "file missing: Contents/Resources/with space%.txt"},
      {"nested file modified",
       [&](auto& app) {
         SignAll(app);
         WriteFile(app + "/" + inner + "/Contents/Info.plist", "changed");
       },
       kDeepStrict, "", errSecCSBadResource, "file modified: " + inner + "/Contents/Info.plist"},
      // The outer seal was made over a nested bundle already broken: only --deep sees it.
      {"nested broken before outer seal, deep",
       [&](auto& app) {
         // The outer signing has no nested flag, so the inner bundle is not re-signed (as "nested
         // unsigned, deep" shows) and the outer seal records its broken bytes.
         Sign(app + "/" + inner, "team1");
         WriteFile(app + "/" + inner + "/Contents/Info.plist", "changed");
         Sign(app, "team1");
       },
       kDeepStrict, "", errSecCSBadNestedCode,
       "nested code " + inner + ": file modified: Contents/Info.plist"},
      {"nested broken before outer seal, shallow",
       [&](auto& app) {
         // Shallow passes because the outer seal matches the inner bytes as they are now.
         Sign(app + "/" + inner, "team1");
         WriteFile(app + "/" + inner + "/Contents/Info.plist", "changed");
         Sign(app, "team1");
       },
       kSecCSStrictValidate, "", errSecSuccess, ""},
      {"nested unsigned, deep", [](auto& app) { Sign(app, "team1"); }, kDeepStrict, "", errSecCSBadNestedCode,
       "code object is not signed at all"},
      {"nested signed under another anchor, deep",
       [&](auto& app) {
         // The inner chain ends at a foreign root; deep verification reports it as a nested
         // failure carrying the inner trust message.
         Sign(app + "/" + inner, "foreign-team1");
         Sign(app, "team1");
       },
       kDeepStrict, "", errSecCSBadNestedCode, "signer is not trusted"},
      {"signed under another anchor", [](auto& app) { SignAll(app, "foreign-team1"); }, kDeepStrict,
       kRequireTeam1, CSSMERR_TP_NOT_TRUSTED, "signer is not trusted"},
      {"another anchor configured", [](auto& app) { SignAll(app); }, kDeepStrict, "", CSSMERR_TP_NOT_TRUSTED,
       "signer is not trusted", AnchorScope::ForeignAnchor()},
      {"anchor file missing", [](auto& app) { SignAll(app); }, kDeepStrict, "",
       errSecCSSignatureNotVerifiable, "trust anchor cannot be read", "/nonexistent/anchor.pem"},
      {"unsigned", [](auto&) {}, kDeepStrict, "", errSecCSUnsigned, "not signed at all"},
      {"stray item in signature folder, strict",
       [](auto& app) {
         // Strict validation refuses anything extra in _CodeSignature, while the next row without
         // it passes.
         SignAll(app);
         WriteFile(app + "/Contents/_CodeSignature/extra", "x");
       },
       kDeepStrict, "", errSecCSBadResource, "unexpected item in the signature folder"},
      {"stray item in signature folder, not strict",
       [](auto& app) {
         SignAll(app);
         WriteFile(app + "/Contents/_CodeSignature/extra", "x");
       },
       kSecCSCheckNestedCode, "", errSecSuccess, ""},
      {"signature swapped from another bundle",
       [](auto& app) {
         // The copied signature is valid for Other.app, so it fails as a manifest mismatch, not as
         // untrusted; `other` is removed at lambda end after its bytes are read.
         SignAll(app);
         TempDir other;
         std::string copy = MakeBundle(other.path(), "Other.app", {{"Contents/x", "y"}});
         Sign(copy, "team1");
         WriteFile(app + "/Contents/_CodeSignature/CodeSignature",
                   ReadFile(copy + "/Contents/_CodeSignature/CodeSignature"));
       },
       kDeepStrict, "", errSecCSSignatureFailed, "signature does not match the manifest"},
  };
  // Each row gets its own folder and app, so damage never carries over.
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    TempDir dir;
    std::string app = MakeApp(dir.path());
    c.prepare(app);
    AnchorScope anchor(c.anchor);
    std::string error;
    OSStatus status = Verify(app, c.flags, c.requirement, &error);
    EXPECT_EQ(status, c.expected) << error;
    if (!c.reason.empty()) {
      // Only a fragment is checked, so messages can grow context without breaking rows.
      EXPECT_NE(error.find(c.reason), std::string::npos) << error;
    }
  }
}

// EXPECT, not ASSERT, because gtest's ASSERT cannot be used in a function returning a value;
// unsigned code gives no cdhash, as the next test expects.
std::optional<std::array<uint8_t, 20>> CdHash(const std::string& path, std::string* team = nullptr) {
  SecStaticCodeRef code;
  EXPECT_EQ(SecStaticCodeCreateWithPath(path, 0, &code), errSecSuccess);
  SecSigningInformation info;
  std::string error;
  EXPECT_EQ(SecCodeCopySigningInformation(code, 0, &info, &error), errSecSuccess) << error;
  if (team) *team = info.teamIdentifier.value_or("");
  return info.unique;
}

TEST(CodeSign, CdHashNamesTheSealedContent) {
  AnchorScope anchor;
  TempDir dir;
  std::string app = MakeApp(dir.path());
  EXPECT_FALSE(CdHash(app)) << "unsigned code has no cdhash";

  SignAll(app);
  std::string team;
  auto first = CdHash(app, &team);
  ASSERT_TRUE(first);
  EXPECT_EQ(team, kTeam1);
  std::string error;
  ASSERT_EQ(Verify(app, kSecCSStrictValidate, "", &error), errSecSuccess) << error;
  EXPECT_EQ(CdHash(app), first) << "re-verification changes nothing";

  // Signing the same content again (signature time differs) keeps the cdhash.
  Sign(app, "team2", kSecCodeSignForce);
  // Re-signed by team2 over the same content: the cdhash is unchanged while the reported team
  // follows the new signer.
  EXPECT_EQ(CdHash(app, &team), first);
  EXPECT_EQ(team, kTeam2);

  // Any file's change, once re-sealed, gives another cdhash.
  std::vector<std::string> files = {"Contents/Info.plist", "Contents/MacOS/app",
                                    "Contents/Resources/data.txt", "Contents/Resources/empty",
                                    "Contents/PlugIns/Inner.bundle/Contents/Linux-x86-64/inner.so"};
  std::set<std::array<uint8_t, 20>> seen = {*first};
  for (const auto& file : files) {
    SCOPED_TRACE(file);
    // Appending a byte changes each file in turn; seen.insert returning true proves each re-seal
    // gives a cdhash not seen before.
    WriteFile(app + "/" + file, ReadFile(app + "/" + file) + "!");
    Sign(app, "team1", kSecCodeSignForce | kSecCSCheckNestedCode);
    auto now = CdHash(app);
    ASSERT_TRUE(now);
    EXPECT_TRUE(seen.insert(*now).second);
    EXPECT_EQ(Verify(app, kSecCSStrictValidate | kSecCSCheckNestedCode, kRequireTeam1, &error), errSecSuccess)
        << error;
  }
  // A rename is a change too.
  std::filesystem::rename(app + "/Contents/Resources/data.txt", app + "/Contents/Resources/data2.txt");
  // A rename keeps every byte but still changes the sealed content and so the cdhash.
  Sign(app, "team1", kSecCodeSignForce);
  EXPECT_TRUE(seen.insert(*CdHash(app)).second);
}

TEST(CodeSign, SigningInformationListsTheChain) {
  TempDir dir;
  std::string app = MakeApp(dir.path());
  SignAll(app);
  SecStaticCodeRef code;
  ASSERT_EQ(SecStaticCodeCreateWithPath(app, 0, &code), errSecSuccess);
  SecSigningInformation info;
  ASSERT_EQ(SecCodeCopySigningInformation(code, kSecCSSigningInformation, &info), errSecSuccess);
  // Leaf first, then the signing CA, the order DescribeSigner produces.
  ASSERT_EQ(info.certificates.size(), 2u);
  EXPECT_NE(info.certificates[0].find("OU = " + kTeam1), std::string::npos) << info.certificates[0];
  EXPECT_NE(info.certificates[1].find("Signing CA"), std::string::npos) << info.certificates[1];
  EXPECT_EQ(info.mainExecutable, app);
}

TEST(CodeSign, SigningRules) {
  TempDir dir;
  std::string app = MakeApp(dir.path());
  std::string error;
  // Re-signing needs force; nested bundles are signed inside out with --deep.
  SignAll(app);
  // Without force, signing an already signed bundle is refused.
  EXPECT_EQ(SecCodeSignBundle(app, Identity("team1"), 0, &error), errSecCSBadObjectFormat);
  EXPECT_NE(error.find("already signed"), std::string::npos) << error;
  EXPECT_TRUE(
      std::filesystem::exists(app + "/Contents/PlugIns/Inner.bundle/Contents/_CodeSignature/CodeSignature"));

  std::string plain = dir.path() + "/Plain";
  std::filesystem::create_directories(plain + "/Contents");
  // A folder whose Contents is empty and one with no Contents at all are both refused as bad
  // bundles.
  EXPECT_EQ(SecCodeSignBundle(plain, Identity("team1"), 0, &error), errSecCSBadBundleFormat);
  std::string noContents = dir.path() + "/Empty.bundle";
  std::filesystem::create_directories(noContents);
  EXPECT_EQ(SecCodeSignBundle(noContents, Identity("team1"), 0, &error), errSecCSBadBundleFormat);

  // A key that is not the chain's leaf key is refused.
  std::string other = MakeBundle(dir.path(), "Other.bundle", {{"Contents/a", "b"}});
  SecIdentityFiles mixed{Identity("team2").keyPath, Identity("team1").chainPath};
  // team2's key with team1's chain fails the key check in SignContent, and no signature folder is
  // left behind.
  EXPECT_EQ(SecCodeSignBundle(other, mixed, 0, &error), errSecParam);
  EXPECT_NE(error.find("does not belong"), std::string::npos) << error;
  EXPECT_FALSE(std::filesystem::exists(other + "/Contents/_CodeSignature"));

  std::string missing = dir.path() + "/Missing.app";
  SecStaticCodeRef code;
  // A path that does not exist fails at open time, before any check.
  EXPECT_EQ(SecStaticCodeCreateWithPath(missing, 0, &code), errSecCSStaticCodeNotFound);
}

}  // namespace
