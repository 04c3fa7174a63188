/*
 * Feeds the code-signing library malformed manifests, damaged bundles and bad guest attributes,
 * and checks that each one is refused with a specific status and error text, without crashing or
 * hanging. The fixtures build a two-file bundle and usually sign it. A per-case prepare step then
 * damages the bundle tree or its signature folder before Verify runs with the strict and
 * nested-code flags. SealManifest signs arbitrary manifest text, so a bad manifest passes the
 * signature and cdhash checks and can only fail on its content. Separate tests check that signing
 * itself stops at links and FIFOs, and that guest lookup rejects bad attributes.
 */
#include <fcntl.h>
#include <gtest/gtest.h>
#include <sys/stat.h>
#include <unistd.h>

#include <filesystem>
#include <functional>

#include "platform/codesign/bundle_files.h"
#include "platform/codesign/codesign.h"
#include "platform/codesign/manifest.h"
#include "platform/codesign/signature.h"
#include "platform/codesign/tests/bundle_fixture.h"

namespace {

using namespace platform;
using namespace codesign_test;

// Builds attributes that name a process by pid alone and leave every other field at its default.
SecGuestAttributes ByPid(pid_t pid) {
  SecGuestAttributes attributes;
  attributes.pid = pid;
  return attributes;
}

// Suffix for the signature folder, appended to a bundle path; the three signature parts
// CodeResources, CodeSignature and CodeDirectoryHash live under it.
const std::string kSig = "/Contents/_CodeSignature/";
// A well-formed digest field of 64 lower-case hex digits, so any manifest line that uses it is
// judged on its path alone.
const std::string kDigest(64, 'a');

std::string Bundle(const std::string& dir) {
  // Two sealed files are enough for every case below; lib.so is the file the symlink-replacement
  // case swaps out.
  return MakeBundle(dir, "Plugin.bundle", {{"Contents/Info.plist", "plist"}, {"Contents/lib.so", "code"}});
}

// Makes a file of `size` bytes without writing them.
void Sparse(const std::string& path, off_t size) {
  // O_TRUNC drops any old content first, so the whole file is a hole; with the 1ll << 32 sizes
  // below, stat reports 4 GiB while almost no disk is used.
  int fd = open(path.c_str(), O_WRONLY | O_CREAT | O_TRUNC, 0644);
  ASSERT_GE(fd, 0);
  ASSERT_EQ(ftruncate(fd, size), 0);
  close(fd);
}

// Seals `manifest` as it stands with a trusted team key, as a hostile signer could.
void SealManifest(const std::string& bundle, const std::string& manifest) {
  std::string der;
  std::string error;
  // Signs the exact manifest text rather than one rebuilt from the bundle, so any refusal has to
  // come from reading the manifest's content.
  ASSERT_EQ(codesign_detail::SignContent(manifest, Identity("team1"), &der, &error), errSecSuccess) << error;
  Sha256 digest = codesign_detail::HashBytes(manifest);
  std::filesystem::create_directories(bundle + kSig);
  WriteFile(bundle + kSig + "CodeResources", manifest);
  WriteFile(bundle + kSig + "CodeSignature", der);
  // The cdhash is the first 20 bytes of the manifest's SHA-256 in hex plus a newline, which the
  // verifier accepts, so both the cdhash and signature checks pass.
  WriteFile(bundle + kSig + "CodeDirectoryHash", HexString(digest.data(), 20) + "\n");
}

TEST(Hostile, ManifestParserRefusesAnythingButTheCanonicalForm) {
  const std::string header = "pelko-code-resources 1\n";
  // Each entry breaks one rule of the canonical form. That form is a version-1 header, then lines
  // of a 64-digit lower-case digest, one space and an escaped relative path. Lines are strictly
  // ascending and unique, and each ends in \n. A path may not climb out, be absolute, hold empty
  // or dot segments, end in a slash or name the signature folder. Escapes are %XX with upper-case
  // hex, used only for bytes that need them.
  const std::vector<std::string> bad = {
      "",
      "pelko-code-resources 2\n",
      header + kDigest + " ../outside\n",
      header + kDigest + " Contents/../../outside\n",
      header + kDigest + " /etc/passwd\n",
      header + kDigest + " ./Contents/x\n",
      header + kDigest + " Contents//x\n",
      header + kDigest + " Contents/x/\n",
      header + kDigest + " Contents/_CodeSignature/CodeResources\n",
      header + kDigest + " %2E%2E/x\n",              // escaping an unescaped byte
      header + kDigest + " a%2fb\n",                 // lower-case escape
      header + kDigest + " a%00b\n",                 // NUL
      header + kDigest + " a b\n",                   // raw space
      header + kDigest + " a%2\n",                   // cut escape
      header + kDigest + " \n",                      // empty path
      header + std::string(64, 'A') + " x\n",        // upper-case digest
      header + std::string(63, 'a') + " x\n",        // short digest
      header + kDigest + "  x\n",                    // two spaces
      header + kDigest + " b\n" + kDigest + " a\n",  // out of order
      header + kDigest + " a\n" + kDigest + " a\n",  // repeated
      header + kDigest + " a",                       // no line end
      header + kDigest + " a\r\n",                   // CR is a control byte
  };
  for (const auto& text : bad) {
    std::vector<ManifestEntry> entries;
    std::string error;
    EXPECT_FALSE(ParseManifest(text, &entries, &error)) << text;
    // Every refusal must also say why; an empty error would otherwise go unnoticed.
    EXPECT_FALSE(error.empty());
  }
  // What FormatManifest writes reads back unchanged, odd names included.
  std::vector<ManifestEntry> entries = {{"b/c", {}}, {"a b%\x7f\x01/\xc3\xa9", {}}, {"a", {}}, {"a.b", {}}};
  entries[0].sha256[0] = 0xff;
  std::string text = FormatManifest(entries);
  std::vector<ManifestEntry> parsed;
  ASSERT_TRUE(ParseManifest(text, &parsed));
  ASSERT_EQ(parsed.size(), 4u);
  // Entries come back sorted. a is first as a prefix, and the odd name is next because its second
  // byte, raw or escaped, sorts below the dot of a.b. b/c, given first, comes last.
  EXPECT_EQ(parsed[0].path, "a");
  EXPECT_EQ(parsed[1].path, "a b%\x7f\x01/\xc3\xa9");
  EXPECT_EQ(parsed[3].path, "b/c");
  // The 0xff written into b/c's digest travels with its entry through the sort.
  EXPECT_EQ(parsed[3].sha256[0], 0xff);
  // Formatting the parsed list reproduces the text byte for byte, so each set of entries has a
  // single spelling.
  EXPECT_EQ(FormatManifest(parsed), text);
}

// One refusal scenario: prepare damages a freshly built bundle, with dir as a place outside it,
// and Verify must return expected with reason somewhere in its error text.
struct HostileCase {
  const char* name;
  std::function<void(const std::string& bundle, const std::string& dir)> prepare;
  OSStatus expected;
  std::string reason;
};

TEST(Hostile, BundlesAreRefusedWithoutCrashOrHang) {
  std::vector<HostileCase> cases = {
      {"symlink to a file outside",
       [](auto& b, auto& dir) {
         // Signs first and adds the link afterwards, so the failure comes from walking the tree at
         // verification.
         Sign(b, "team1");
         WriteFile(dir + "/secret", "outside");
         std::filesystem::create_symlink(dir + "/secret", b + "/Contents/link");
       },
       errSecCSBadResource, "symbolic link not allowed in a bundle: Contents/link"},
      {"symlink replacing a sealed file",
       [](auto& b, auto& dir) {
         Sign(b, "team1");
         // The link's target holds the same bytes as the sealed file, so only the link itself can
         // cause the refusal.
         WriteFile(dir + "/lib.so", "code");
         std::filesystem::remove(b + "/Contents/lib.so");
         std::filesystem::create_symlink(dir + "/lib.so", b + "/Contents/lib.so");
       },
       errSecCSBadResource, "symbolic link not allowed in a bundle: Contents/lib.so"},
      {"symlinked folder pointing out",
       [](auto& b, auto& dir) {
         Sign(b, "team1");
         // A link to a folder is refused like a link to a file; the reason only needs to contain
         // the words symbolic link.
         std::filesystem::create_symlink(dir, b + "/Contents/Resources");
       },
       errSecCSBadResource, "symbolic link"},
      {"signature folder is a symlink",
       [](auto& b, auto& dir) {
         // The link points at another bundle's validly signed signature folder, yet it is refused
         // as not a folder, so the check does not follow links.
         std::string other = MakeBundle(dir, "Other.bundle", {{"Contents/Info.plist", "plist"}});
         Sign(other, "team1");
         std::filesystem::create_symlink(other + "/Contents/_CodeSignature", b + "/Contents/_CodeSignature");
       },
       errSecCSSignatureInvalid, "is not a folder"},
      {"FIFO in the bundle",
       [](auto& b, auto&) {
         Sign(b, "team1");
         // Opening a FIFO for reading blocks until a writer appears, so this case can only finish
         // if the file type is checked before any read.
         ASSERT_EQ(mkfifo((b + "/Contents/pipe").c_str(), 0644), 0);
       },
       errSecCSBadResource, "not a regular file or folder: Contents/pipe"},
      {"FIFO as the signature",
       [](auto& b, auto&) {
         Sign(b, "team1");
         std::filesystem::remove(b + kSig + "CodeSignature");
         // The same FIFO trap on a signature part, which must be reported as unreadable rather
         // than waited on.
         ASSERT_EQ(mkfifo((b + kSig + "CodeSignature").c_str(), 0644), 0);
       },
       errSecCSSignatureInvalid, "cannot be read"},
      {"manifest naming ../",
       [](auto& b, auto& dir) {
         WriteFile(dir + "/outside", "x");
         // The manifest is sealed with a team key, so only the path rule stops it; the outside
         // file exists, so a lookup that followed the path would find something.
         SealManifest(b, "pelko-code-resources 1\n" + kDigest + " ../outside\n");
       },
       errSecCSResourcesInvalid, "path leaves the bundle"},
      {"manifest naming an absolute path",
       [](auto& b, auto&) { SealManifest(b, "pelko-code-resources 1\n" + kDigest + " /etc/passwd\n"); },
       errSecCSResourcesInvalid, "path leaves the bundle"},
      {"huge signature",
       [](auto& b, auto&) {
         Sign(b, "team1");
         // A 4 GiB sparse signature must be refused by its size, with the reason naming the part.
         Sparse(b + kSig + "CodeSignature", 1ll << 32);
       },
       errSecCSSignatureInvalid, "CodeSignature is too large"},
      {"huge manifest",
       [](auto& b, auto&) {
         Sign(b, "team1");
         Sparse(b + kSig + "CodeResources", 1ll << 32);
       },
       errSecCSSignatureInvalid, "CodeResources is too large"},
      {"truncated signature",
       [](auto& b, auto&) {
         Sign(b, "team1");
         std::string der = ReadFile(b + kSig + "CodeSignature");
         // Half a DER blob must be reported as malformed.
         WriteFile(b + kSig + "CodeSignature", der.substr(0, der.size() / 2));
       },
       errSecCSSignatureInvalid, "signature is malformed"},
      {"empty signature",
       [](auto& b, auto&) {
         Sign(b, "team1");
         WriteFile(b + kSig + "CodeSignature", "");
       },
       errSecCSSignatureInvalid, "signature is malformed"},
      {"garbage signature",
       [](auto& b, auto&) {
         Sign(b, "team1");
         // Arbitrary 12-byte content in place of the signature is also refused as malformed.
         WriteFile(b + kSig + "CodeSignature", std::string("\x30\x82\xff\xff garbage", 12));
       },
       errSecCSSignatureInvalid, "signature is malformed"},
      {"truncated manifest",
       [](auto& b, auto&) {
         Sign(b, "team1");
         std::string manifest = ReadFile(b + kSig + "CodeResources");
         // Dropping the last ten bytes leaves the stored cdhash stale, so the cdhash check fails
         // first.
         WriteFile(b + kSig + "CodeResources", manifest.substr(0, manifest.size() - 10));
       },
       errSecCSSignatureInvalid, "cdhash does not match the manifest"},
      {"truncated manifest with its cdhash redone",
       [](auto& b, auto&) {
         Sign(b, "team1");
         std::string manifest = ReadFile(b + kSig + "CodeResources");
         manifest.resize(manifest.size() - 10);
         Sha256 digest = codesign_detail::HashBytes(manifest);
         WriteFile(b + kSig + "CodeResources", manifest);
         // Recomputing the cdhash gets past that check, but the old signature no longer covers the
         // text, so the failure moves to the signature step; the two are checked in that order.
         WriteFile(b + kSig + "CodeDirectoryHash", HexString(digest.data(), 20) + "\n");
       },
       errSecCSSignatureFailed, "signature does not match the manifest"},
      {"cdhash file with extra bytes",
       [](auto& b, auto&) {
         Sign(b, "team1");
         // The signed cdhash file is 41 bytes (40 hex digits and a newline); with 43 bytes it
         // exceeds the size allowed for this part.
         WriteFile(b + kSig + "CodeDirectoryHash", ReadFile(b + kSig + "CodeDirectoryHash") + "xx");
       },
       errSecCSSignatureInvalid, "CodeDirectoryHash is too large"},
      {"signature part missing",
       [](auto& b, auto&) {
         Sign(b, "team1");
         // Removing just one of the three parts gives a malformed signature, not an unsigned
         // status.
         std::filesystem::remove(b + kSig + "CodeDirectoryHash");
       },
       errSecCSSignatureInvalid, "is missing"},
      {"deeply nested folders",
       [](auto& b, auto&) {
         std::string deep = b + "/Contents";
         // Seventy d folders under Contents. The manifest is sealed empty, so the tree walk, not
         // the manifest, must hit the depth limit and stop.
         for (int i = 0; i < 70; ++i) deep += "/d";
         std::filesystem::create_directories(deep);
         WriteFile(deep + "/f", "x");
         SealManifest(b, "pelko-code-resources 1\n");
       },
       errSecCSBadResource, "nested too deeply"},
  };
  // Held across all the cases; each case still gets its own temporary folder and bundle.
  AnchorScope anchor;
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    TempDir dir;
    std::string bundle = Bundle(dir.path());
    c.prepare(bundle, dir.path());
    std::string error;
    EXPECT_EQ(Verify(bundle, kSecCSStrictValidate | kSecCSCheckNestedCode, "", &error), c.expected) << error;
    EXPECT_NE(error.find(c.reason), std::string::npos) << error;
    // Reading the signing information must not crash either.
    SecStaticCodeRef code;
    ASSERT_EQ(SecStaticCodeCreateWithPath(bundle, 0, &code), errSecSuccess);
    SecSigningInformation info;
    // The status is ignored; this only checks that reading information from a bundle that failed
    // verification returns at all.
    SecCodeCopySigningInformation(code, kSecCSSigningInformation, &info, &error);
  }
}

TEST(Hostile, SigningRefusesLinksAndSpecialFiles) {
  TempDir dir;
  std::string bundle = Bundle(dir.path());
  std::filesystem::create_symlink("/etc/passwd", bundle + "/Contents/passwd");
  std::string error;
  // A link aborts signing, the error names the link, and no _CodeSignature folder is left behind.
  EXPECT_EQ(SecCodeSignBundle(bundle, Identity("team1"), 0, &error), errSecCSBadResource);
  EXPECT_NE(error.find("Contents/passwd"), std::string::npos) << error;
  EXPECT_FALSE(std::filesystem::exists(bundle + "/Contents/_CodeSignature"));
  // After the link is removed, a FIFO shows that special files are refused the same way at signing
  // time.
  std::filesystem::remove(bundle + "/Contents/passwd");
  ASSERT_EQ(mkfifo((bundle + "/Contents/pipe").c_str(), 0644), 0);
  EXPECT_EQ(SecCodeSignBundle(bundle, Identity("team1"), 0, &error), errSecCSBadResource);
  EXPECT_NE(error.find("Contents/pipe"), std::string::npos) << error;
}

TEST(Hostile, GuestAttributesAreChecked) {
  SecCodeRef code;
  // Attributes with neither pid nor audit set count as unsupported, which is a different status
  // from naming a process that does not exist.
  EXPECT_EQ(SecCodeCopyGuestWithAttributes(nullptr, {}, 0, &code), errSecCSUnsupportedGuestAttributes);
  // Pids 0 and -1 never resolve to a process.
  EXPECT_EQ(SecCodeCopyGuestWithAttributes(nullptr, ByPid(0), 0, &code), errSecCSNoSuchCode);
  EXPECT_EQ(SecCodeCopyGuestWithAttributes(nullptr, ByPid(-1), 0, &code), errSecCSNoSuchCode);
  SecGuestAttributes shortToken;
  // An audit token one byte short of 32 is an invalid value, and the out code is left null.
  shortToken.audit = std::vector<uint8_t>(31);
  EXPECT_EQ(SecCodeCopyGuestWithAttributes(nullptr, shortToken, 0, &code), errSecCSInvalidAttributeValues);
  EXPECT_EQ(code, nullptr);
}

}  // namespace
