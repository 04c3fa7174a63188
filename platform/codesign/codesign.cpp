/*
 * Implements code signing for bundles and running processes on Linux. A bundle's seal (a manifest,
 * its cdhash and a detached signature under Contents/_CodeSignature) is read with size caps. The
 * signature is checked against the trust anchor, and every sealed file is hashed again through
 * descriptors that never follow links. A process is reached in one of two ways: as a pid opened
 * through /proc and pinned by its start time, whose enclosing .app is verified, or as a peer
 * pinned by the Mach layer, each of whose executable mappings is judged from its maps and auxv
 * files. Signing scans and hashes the tree, signs the manifest and writes the three seal files
 * with the cdhash last.
 */
#include "platform/codesign/codesign.h"

#include <elf.h>
#include <fcntl.h>
#include <sys/stat.h>
#include <sys/sysmacros.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <cstdlib>
#include <cstring>
#include <map>

#include "platform/codesign/bundle_files.h"
#include "platform/codesign/manifest.h"
#include "platform/codesign/signature.h"
#include "platform/mach/peer.h"

namespace platform {

using namespace codesign_detail;

// A process instance: /proc/<pid> opened once, so a later pid reuse shows up
// as a vanished process rather than as another program.
class SecCode {
 public:
  // procDir is the open /proc/<pid> folder, and later reads go through it; LocateImage compares
  // the start time again, so a reused pid is not taken for the same process.
  SecCode(pid_t pid, uint64_t startTime, UniqueFd procDir)
      : pid_(pid), startTime_(startTime), procDir_(std::move(procDir)) {}
  // A process pinned by the Mach layer when its connection was accepted.
  explicit SecCode(std::shared_ptr<MachPeer> peer)
      : pid_(peer->pid()), startTime_(0), peer_(std::move(peer)) {}
  pid_t pid() const { return pid_; }
  uint64_t startTime() const { return startTime_; }
  int procDir() const { return procDir_.get(); }
  const std::shared_ptr<MachPeer>& peer() const { return peer_; }

 private:
  pid_t pid_;
  uint64_t startTime_;
  // Set only by the pid constructor. The peer constructor leaves it at -1 and sets peer_ instead,
  // so exactly one of the two is in use.
  UniqueFd procDir_;
  std::shared_ptr<MachPeer> peer_;
};

namespace codesign_detail {
// Declared ahead of its definition at the end of this file so that VerifyBundle can take the
// anchor in effect.
TrustAnchor SecTrustAnchorInEffect();
}

namespace {

constexpr std::string_view kManifestFile = "Contents/_CodeSignature/CodeResources";
constexpr std::string_view kCdHashFile = "Contents/_CodeSignature/CodeDirectoryHash";
constexpr std::string_view kSignatureFile = "Contents/_CodeSignature/CodeSignature";
// A cdhash is the first 20 bytes of the manifest's SHA-256, written as 40 hex digits plus "\n". A
// longer file is read as too large.
constexpr size_t kCdHashFileBytes = 41;  // 40 hex digits and a line end
// CheckResources refuses to recurse once a job's depth reaches this. The top bundle has depth 0,
// so a bundle at depth 8 that itself holds nested code fails.
constexpr int kMaxNesting = 8;

// Stores the message only when the caller passed an error string, and returns status unchanged so
// that a failure can be reported and returned in one expression.
OSStatus Fail(std::string* error, OSStatus status, std::string message) {
  if (error) *error = std::move(message);
  return status;
}

// Trailing slashes are dropped first, so "/x/Foo.app/" yields "Foo.app". A path with no slash
// comes back whole.
std::string BaseName(const std::string& path) {
  std::string trimmed = path;
  while (trimmed.size() > 1 && trimmed.back() == '/') trimmed.pop_back();
  size_t slash = trimmed.rfind('/');
  return slash == std::string::npos ? trimmed : trimmed.substr(slash + 1);
}

// Avoids a doubled slash: Join("/a/", "b") and Join("/a", "b") both give "/a/b", and an empty base
// gives "/b".
std::string Join(const std::string& base, const std::string& relative) {
  return !base.empty() && base.back() == '/' ? base + relative : base + "/" + relative;
}

// The parts of a signature, read with caps; `kUnsigned` when the bundle has none.
enum class SealState { kSigned, kUnsigned, kBroken };
// cdhash is derived from manifest, not parsed from cdhashText. ReadSeal fills it and then checks
// that the text matches it.
struct Seal {
  std::string manifest;
  std::string cdhashText;
  std::string signature;
  std::array<uint8_t, 20> cdhash{};
};

// Sorts the signature folder into three cases: absent means unsigned, and anything else wrong
// means broken, with status and error set. Each of the three parts must be readable within its own
// cap. Then the cdhash file must equal the hex of the first 20 manifest-hash bytes plus a newline.
SealState ReadSeal(int rootFd, Seal* seal, OSStatus* status, std::string* error) {
  struct stat st {};
  std::string dir(kCodeSignatureDir);
  if (fstatat(rootFd, dir.c_str(), &st, AT_SYMLINK_NOFOLLOW) != 0) {
    // ENOTDIR covers a Contents that is a plain file: such a bundle has no signature folder, which
    // counts as unsigned rather than broken.
    if (errno == ENOENT || errno == ENOTDIR) return SealState::kUnsigned;
    *status = Fail(error, errSecCSBadObjectFormat,
                   "cannot read the signature folder: " + std::string(strerror(errno)));
    return SealState::kBroken;
  }
  // fstatat was told not to follow links, so a link at this name ends up here as "not a folder".
  if (!S_ISDIR(st.st_mode)) {
    *status = Fail(error, errSecCSSignatureInvalid, std::string(kCodeSignatureDir) + " is not a folder");
    return SealState::kBroken;
  }
  struct Part {
    std::string_view path;
    size_t cap;
    std::string* out;
  } parts[] = {{kManifestFile, kManifestMaxBytes, &seal->manifest},
               {kCdHashFile, kCdHashFileBytes, &seal->cdhashText},
               {kSignatureFile, kSignatureMaxBytes, &seal->signature}};
  for (const Part& part : parts) {
    // The parts are read in order and the first failure wins. A bundle missing both the manifest
    // and the signature reports only the manifest.
    switch (ReadBeneath(rootFd, part.path, part.cap, part.out)) {
      case ReadResult::kOk:
        break;
      case ReadResult::kMissing:
        *status = Fail(error, errSecCSSignatureInvalid,
                       "signature is incomplete: " + std::string(part.path) + " is missing");
        return SealState::kBroken;
      case ReadResult::kTooLarge:
        *status = Fail(error, errSecCSSignatureInvalid, std::string(part.path) + " is too large");
        return SealState::kBroken;
      case ReadResult::kError:
        *status = Fail(error, errSecCSSignatureInvalid, std::string(part.path) + " cannot be read");
        return SealState::kBroken;
    }
  }
  // Recomputed from the manifest bytes just read, so the cdhash file cannot name a different
  // manifest than the one whose signature is checked later.
  Sha256 digest = HashBytes(seal->manifest);
  std::copy_n(digest.begin(), seal->cdhash.size(), seal->cdhash.begin());
  if (seal->cdhashText != HexString(seal->cdhash.data(), seal->cdhash.size()) + "\n") {
    *status = Fail(error, errSecCSSignatureInvalid, "cdhash does not match the manifest");
    return SealState::kBroken;
  }
  return SealState::kSigned;
}

// ENOTDIR means the path names a plain file, which cannot carry a bundle seal, so it is reported
// as unsigned rather than not found. Other errors, such as EACCES, are reported as not found
// together with the system's reason.
UniqueFd OpenBundleRoot(const std::string& path, OSStatus* status, std::string* error) {
  UniqueFd root(open(path.c_str(), O_RDONLY | O_DIRECTORY | O_CLOEXEC));
  if (!root) {
    if (errno == ENOENT) {
      *status = Fail(error, errSecCSStaticCodeNotFound, "no such file or folder");
    } else if (errno == ENOTDIR) {
      *status = Fail(error, errSecCSUnsigned, "code object is not signed at all");
    } else {
      *status = Fail(error, errSecCSStaticCodeNotFound, std::string("cannot open: ") + strerror(errno));
    }
  }
  return root;
}

// Carries the options of one verification. Nested jobs copy only flags and depth, so requirement,
// executable and team apply to the top bundle alone.
struct VerifyJob {
  SecCSFlags flags = 0;
  const SecRequirement* requirement = nullptr;
  std::string executable;  // relative path of the running executable, if any
  // Hashed in place of the sealed file at `executable`, so the bytes the process actually runs are
  // checked even if the path now names another file.
  int executableFd = -1;   // read instead of the file on disk
  int nesting = 0;
  // Written once the resources check passes, before the requirement is evaluated.
  std::optional<std::string>* team = nullptr;  // the signer's team, when verified
};

OSStatus VerifyBundle(const std::string& path, const VerifyJob& job, std::string* error);

// Compares the bundle on disk with the parsed manifest in three passes: names (missing or added
// files), then content hashes, then, with kSecCSCheckNestedCode, a full VerifyBundle of each
// nested bundle. The merge and binary_search rely on the manifest being sorted by path. The
// running executable is skipped by the scan and put back into the list, so it counts as present
// even if its path no longer names a file.
OSStatus CheckResources(int rootFd, const std::string& path, const std::vector<ManifestEntry>& manifest,
                        const VerifyJob& job, std::string* error) {
  BundleScan scan;
  std::string reason;
  if (!ScanBundle(rootFd, job.executable, &scan, &reason)) return Fail(error, errSecCSBadResource, reason);
  // Strays in the signature folder are tolerated unless strict validation was asked for.
  if ((job.flags & kSecCSStrictValidate) && !scan.strays.empty()) {
    return Fail(error, errSecCSBadResource,
                "unexpected item in the signature folder: " + scan.strays.front());
  }
  std::vector<std::string> present = std::move(scan.files);
  if (!job.executable.empty()) {
    // lower_bound keeps present sorted, which the merge below needs.
    present.insert(std::lower_bound(present.begin(), present.end(), job.executable), job.executable);
    // A running executable that the seal does not cover fails here with a clearer message than
    // "file added" would give.
    bool sealed =
        std::binary_search(manifest.begin(), manifest.end(), ManifestEntry{job.executable, {}},
                           [](const ManifestEntry& a, const ManifestEntry& b) { return a.path < b.path; });
    if (!sealed)
      return Fail(error, errSecCSBadResource, "running executable is not sealed: " + job.executable);
  }
  // Missing and added files first: they need no hashing.
  size_t m = 0;
  size_t p = 0;
  // Merges two sorted lists, so the smaller unmatched name at each step is the fault. Example:
  // with manifest {a, c} and present {a, b, c}, a matches, then b < c, so b is reported as added.
  while (m < manifest.size() || p < present.size()) {
    if (p == present.size() || (m < manifest.size() && manifest[m].path < present[p])) {
      return Fail(error, errSecCSBadResource, "file missing: " + manifest[m].path);
    }
    if (m == manifest.size() || present[p] < manifest[m].path) {
      return Fail(error, errSecCSBadResource, "file added: " + present[p]);
    }
    ++m;
    ++p;
  }
  // Hashing starts only after the name sets agree, so each manifest entry was present in the scan.
  for (const auto& entry : manifest) {
    Sha256 digest{};
    // The running executable is hashed through the descriptor the caller holds, never reopened by
    // path.
    if (entry.path == job.executable) {
      if (!HashFd(job.executableFd, &digest)) {
        return Fail(error, errSecCSBadResource, "cannot read the running executable " + entry.path);
      }
    } else {
      UniqueFd fd = OpenBeneath(rootFd, entry.path);
      // errno here comes from whichever of OpenBeneath or HashFd failed.
      if (!fd || !HashFd(fd.get(), &digest)) {
        return Fail(error, errSecCSBadResource, "cannot read " + entry.path + ": " + strerror(errno));
      }
    }
    if (digest != entry.sha256) return Fail(error, errSecCSBadResource, "file modified: " + entry.path);
  }
  // scan.nested is still intact, because only scan.files was moved from above.
  if (job.flags & kSecCSCheckNestedCode) {
    for (const auto& nested : scan.nested) {
      if (job.nesting >= kMaxNesting) return Fail(error, errSecCSBadNestedCode, "bundles nested too deeply");
      // A fresh job: nested bundles are checked under the same flags but without requirement,
      // executable or team.
      VerifyJob inner;
      inner.flags = job.flags;
      inner.nesting = job.nesting + 1;
      std::string reason2;
      if (VerifyBundle(Join(path, nested), inner, &reason2) != errSecSuccess) {
        return Fail(error, errSecCSBadNestedCode, "nested code " + nested + ": " + reason2);
      }
    }
  }
  return errSecSuccess;
}

// The order matters. The signature over the raw manifest is verified before the manifest is
// parsed, files are hashed again only after that, and the team is handed out and the requirement
// checked last.
OSStatus VerifyBundle(const std::string& path, const VerifyJob& job, std::string* error) {
  OSStatus status = errSecSuccess;
  UniqueFd root = OpenBundleRoot(path, &status, error);
  if (!root) return status;
  // The folder name must end in .app or .bundle. Any other folder is treated as unsigned, even if
  // it holds a seal.
  if (!IsBundleName(BaseName(path))) return Fail(error, errSecCSUnsigned, "code object is not signed at all");
  Seal seal;
  switch (ReadSeal(root.get(), &seal, &status, error)) {
    case SealState::kUnsigned:
      return Fail(error, errSecCSUnsigned, "code object is not signed at all");
    case SealState::kBroken:
      return status;
    case SealState::kSigned:
      break;
  }
  SignerInfo signer;
  status = VerifySignature(seal.manifest, seal.signature, SecTrustAnchorInEffect(), &signer, error);
  if (status != errSecSuccess) return status;
  std::vector<ManifestEntry> manifest;
  std::string reason;
  if (!ParseManifest(seal.manifest, &manifest, &reason)) return Fail(error, errSecCSResourcesInvalid, reason);
  status = CheckResources(root.get(), path, manifest, job, error);
  if (status != errSecSuccess) return status;
  if (job.team) *job.team = signer.team;
  if (job.requirement) {
    // A bundle that reaches this point always chained to the anchor, so the facts carry true along
    // with the signer's team, if any.
    RequirementFacts facts{true, signer.team};
    if (!job.requirement->Evaluate(facts)) {
      return Fail(error, errSecCSReqFailed,
                  "requirement not satisfied: " + job.requirement->text() + " (signer team " +
                      (signer.team ? *signer.team : std::string("none")) + ")");
    }
  }
  return errSecSuccess;
}

// Process start time (field 22 of /proc/<pid>/stat), read through the pinned folder.
bool ReadStartTime(int procDir, uint64_t* startTime) {
  std::string stat;
  UniqueFd fd(openat(procDir, "stat", O_RDONLY | O_CLOEXEC));
  if (!fd) return false;
  // One byte is kept free, and a single read is taken as the whole stat line.
  char buffer[4096];
  ssize_t n = read(fd.get(), buffer, sizeof buffer - 1);
  if (n <= 0) return false;
  stat.assign(buffer, static_cast<size_t>(n));
  // The command name may hold spaces and parentheses: fields start after the last ')'.
  size_t close = stat.rfind(')');
  if (close == std::string::npos) return false;
  size_t pos = close + 1;
  // Field 3 is the first field after the name. Each pass skips spaces and takes one field, so the
  // 20th pass lands on field 22, the start time in clock ticks since boot.
  for (int field = 3; field <= 22; ++field) {
    while (pos < stat.size() && stat[pos] == ' ') ++pos;
    size_t end = stat.find(' ', pos);
    if (end == std::string::npos) end = stat.size();
    if (field == 22) {
      char* parsed = nullptr;
      std::string text = stat.substr(pos, end - pos);
      errno = 0;
      unsigned long long value = strtoull(text.c_str(), &parsed, 10);
      // Rejects overflow, an empty field and any trailing characters in the field.
      if (errno != 0 || text.empty() || *parsed != '\0') return false;
      *startTime = value;
      return true;
    }
    pos = end;
  }
  return false;
}

// pidVersion, when given, must equal the low 32 bits of the start time. A mismatch means the pid
// now belongs to another process, which is reported as no such code.
OSStatus OpenProcess(pid_t pid, std::optional<uint32_t> pidVersion, SecCodeRef* code) {
  if (pid <= 0) return errSecCSNoSuchCode;
  std::string procPath = "/proc/" + std::to_string(pid);
  UniqueFd dir(open(procPath.c_str(), O_RDONLY | O_DIRECTORY | O_CLOEXEC));
  if (!dir) return errSecCSNoSuchCode;
  uint64_t startTime = 0;
  if (!ReadStartTime(dir.get(), &startTime)) return errSecCSNoSuchCode;
  if (pidVersion && static_cast<uint32_t>(startTime) != *pidVersion) return errSecCSNoSuchCode;
  *code = std::make_shared<const SecCode>(pid, startTime, std::move(dir));
  return errSecSuccess;
}

// Where a process runs from: its executable (opened through /proc), the
// enclosing *.app and the executable's path inside it (empty bundle when none).
struct RunningImage {
  // Opened through /proc/<pid>/exe, so it reads the file the process runs even after its path was
  // replaced or removed.
  UniqueFd executable;
  std::string path;
  // bundle and relative stay empty when no .app folder encloses path.
  std::string bundle;
  std::string relative;
};

// Checks the start time again first, so an exited process whose pid was reused fails as gone
// instead of describing the newcomer.
OSStatus LocateImage(const SecCode& code, RunningImage* image, std::string* error) {
  uint64_t startTime = 0;
  if (!ReadStartTime(code.procDir(), &startTime) || startTime != code.startTime()) {
    return Fail(error, errSecCSNoSuchCode, "process " + std::to_string(code.pid()) + " is gone");
  }
  image->executable = UniqueFd(openat(code.procDir(), "exe", O_RDONLY | O_CLOEXEC));
  if (!image->executable) {
    return Fail(
        error, errSecCSNoSuchCode,
        "cannot read the executable of process " + std::to_string(code.pid()) + ": " + strerror(errno));
  }
  char target[4096];
  // readlinkat gives the path text, while the descriptor opened above holds the file itself; the
  // two are taken separately.
  ssize_t n = readlinkat(code.procDir(), "exe", target, sizeof target - 1);
  if (n <= 0)
    return Fail(error, errSecCSNoSuchCode,
                "cannot locate the executable of process " + std::to_string(code.pid()));
  image->path.assign(target, static_cast<size_t>(n));
  // A replaced or removed executable shows as "<path> (deleted)".
  constexpr std::string_view kDeleted = " (deleted)";
  struct stat st {};
  // The suffix is stripped only when the open file really has no links left, so a file whose real
  // name ends in " (deleted)" keeps its name.
  if (fstat(image->executable.get(), &st) == 0 && st.st_nlink == 0 && image->path.size() > kDeleted.size() &&
      image->path.compare(image->path.size() - kDeleted.size(), kDeleted.size(), kDeleted) == 0) {
    image->path.resize(image->path.size() - kDeleted.size());
  }
  if (image->path.empty() || image->path.front() != '/') {
    return Fail(error, errSecCSNoSuchCode,
                "executable of process " + std::to_string(code.pid()) + " has no path");
  }
  // The innermost *.app folder above the executable.
  size_t end = image->path.rfind('/');
  // Walks up one folder at a time from the executable's folder, and the first .app met from the
  // bottom wins. Example: /opt/Foo.app/Contents/MacOS/foo gives bundle /opt/Foo.app and relative
  // Contents/MacOS/foo. A folder named just ".app" does not match.
  while (end != std::string::npos && end > 0) {
    size_t start = image->path.rfind('/', end - 1);
    if (start == std::string::npos) break;
    std::string_view name(image->path.data() + start + 1, end - start - 1);
    if (name.size() > 4 && name.substr(name.size() - 4) == ".app") {
      image->bundle = image->path.substr(0, end);
      image->relative = image->path.substr(end + 1);
      return errSecSuccess;
    }
    end = start;
  }
  // No enclosing .app is not an error here; callers decide what an empty bundle means.
  return errSecSuccess;
}

// Reports signing facts without verifying anything. Unlike VerifyBundle, no file is hashed again
// and VerifySignature is not called. The unsigned cases return success with only mainExecutable
// filled.
OSStatus CopyInformation(const std::string& path, SecCSFlags flags, SecSigningInformation* information,
                         std::string* error) {
  *information = SecSigningInformation{};
  information->mainExecutable = path;
  OSStatus status = errSecSuccess;
  UniqueFd root(open(path.c_str(), O_RDONLY | O_DIRECTORY | O_CLOEXEC));
  if (!root) {
    // A plain file carries no bundle seal, so it is reported as unsigned with success.
    if (errno == ENOTDIR) return errSecSuccess;  // a plain file: unsigned
    return Fail(error, errSecCSStaticCodeNotFound, "no such file or folder");
  }
  if (!IsBundleName(BaseName(path))) return errSecSuccess;
  Seal seal;
  switch (ReadSeal(root.get(), &seal, &status, error)) {
    case SealState::kUnsigned:
      return errSecSuccess;
    case SealState::kBroken:
      return status;
    case SealState::kSigned:
      break;
  }
  SignerInfo signer;
  status = ReadSigner(seal.signature, &signer, error);
  if (status != errSecSuccess) return status;
  // unique is the 20-byte cdhash that ReadSeal has already matched against the cdhash file.
  information->unique = seal.cdhash;
  information->teamIdentifier = signer.team;
  // Certificate subjects are copied only when kSecCSSigningInformation is asked for.
  if (flags & kSecCSSigningInformation) information->certificates = signer.subjects;
  return errSecSuccess;
}

// Signs a single bundle, not its nested ones. It scans every regular file with nothing skipped,
// hashes each one, formats and signs the manifest, then writes the seal. ScanBundle leaves out the
// signature folder, so an old seal is never sealed into a new one.
OSStatus SignOne(const std::string& path, const SecIdentityFiles& identity, SecCSFlags flags,
                 std::string* error) {
  OSStatus status = errSecSuccess;
  UniqueFd root = OpenBundleRoot(path, &status, error);
  if (!root)
    return status == errSecCSUnsigned ? Fail(error, errSecCSBadBundleFormat, "not a bundle folder") : status;
  if (!IsBundleName(BaseName(path))) {
    return Fail(error, errSecCSBadBundleFormat, "not a bundle (*.app, *.bundle): " + path);
  }
  struct stat st {};
  if (fstatat(root.get(), "Contents", &st, AT_SYMLINK_NOFOLLOW) != 0 || !S_ISDIR(st.st_mode)) {
    return Fail(error, errSecCSBadBundleFormat, "bundle has no Contents folder: " + path);
  }
  std::string sigDir(kCodeSignatureDir);
  // Any entry at that name counts as an earlier signature, even one that is not a folder. It is
  // inspected below only when kSecCodeSignForce lets signing go on.
  bool signedBefore = fstatat(root.get(), sigDir.c_str(), &st, AT_SYMLINK_NOFOLLOW) == 0;
  if (signedBefore && !(flags & kSecCodeSignForce))
    return Fail(error, errSecCSBadObjectFormat, "is already signed");
  BundleScan scan;
  std::string reason;
  if (!ScanBundle(root.get(), "", &scan, &reason)) return Fail(error, errSecCSBadResource, reason);
  std::vector<ManifestEntry> entries;
  entries.reserve(scan.files.size());
  for (const auto& file : scan.files) {
    ManifestEntry entry{file, {}};
    UniqueFd fd = OpenBeneath(root.get(), file);
    if (!fd || !HashFd(fd.get(), &entry.sha256)) {
      return Fail(error, errSecCSBadResource, "cannot read " + file + ": " + strerror(errno));
    }
    entries.push_back(std::move(entry));
  }
  std::string manifest = FormatManifest(std::move(entries));
  std::string der;
  status = SignContent(manifest, identity, &der, error);
  if (status != errSecSuccess) return status;
  Sha256 digest = HashBytes(manifest);
  // The first 20 bytes of the manifest hash, the same value that ReadSeal recomputes when
  // verifying.
  std::string cdhash = HexString(digest.data(), 20) + "\n";

  if (signedBefore) {
    // The earlier check only saw that something existed at that name. It must be a real folder
    // before files are written into it.
    if (fstatat(root.get(), sigDir.c_str(), &st, AT_SYMLINK_NOFOLLOW) != 0 || !S_ISDIR(st.st_mode)) {
      return Fail(error, errSecCSBadObjectFormat, std::string(kCodeSignatureDir) + " is not a folder");
    }
  } else if (mkdirat(root.get(), sigDir.c_str(), 0755) != 0) {
    return Fail(error, errSecCSBadObjectFormat,
                "cannot create the signature folder: " + std::string(strerror(errno)));
  }
  // O_NOFOLLOW keeps a link swapped in at the folder's name from redirecting the writes.
  UniqueFd dir(openat(root.get(), sigDir.c_str(), O_RDONLY | O_DIRECTORY | O_NOFOLLOW | O_CLOEXEC));
  if (!dir) return Fail(error, errSecCSBadObjectFormat, "cannot open the signature folder");
  // The cdhash is written last so an interrupted re-sign fails verification.
  if (!WriteFileAt(dir.get(), "CodeResources", manifest, error) ||
      !WriteFileAt(dir.get(), "CodeSignature", der, error) ||
      !WriteFileAt(dir.get(), "CodeDirectoryHash", cdhash, error)) {
    return errSecCSBadObjectFormat;
  }
  return errSecSuccess;
}

// ---- processes pinned by the Mach layer ----

// Reads a /proc file the peer opened for us from its start; empty once the
// image it was opened in has been replaced by exec (or has exited).
std::string ReadImageFile(int fd, size_t cap) {
  // Reads with pread from offset 0, so the shared descriptor's file position never matters and
  // each call reads the file afresh. The cap is checked only between 16 KiB chunks, so the result
  // can exceed it by up to 16383 bytes; with cap 1 it is non-empty whenever anything is readable.
  std::string out;
  char buffer[16384];
  off_t at = 0;
  while (out.size() < cap) {
    ssize_t n = pread(fd, buffer, sizeof buffer, at);
    // A read interrupted by a signal is retried at the same offset.
    if (n < 0 && errno == EINTR) continue;
    if (n <= 0) break;
    out.append(buffer, static_cast<size_t>(n));
    at += n;
  }
  return out;
}

struct Mapping {
  uint64_t start = 0, end = 0;
  bool write = false, exec = false;
  dev_t dev = 0;
  ino_t inode = 0;
  std::string path;
};

// Each line is read as start-end, perms, offset, major:minor and inode, and %n marks where the
// path begins; a line with fewer than seven fields is skipped. Example: "7f00-7f10 r-xp 00000000
// 08:01 42 /usr/lib/libx.so" gives exec true, write false, inode 42 and path /usr/lib/libx.so.
std::vector<Mapping> ParseMaps(const std::string& text) {
  std::vector<Mapping> out;
  size_t pos = 0;
  while (pos < text.size()) {
    size_t end = text.find('\n', pos);
    if (end == std::string::npos) end = text.size();
    std::string line = text.substr(pos, end - pos);
    pos = end + 1;
    unsigned long long start = 0, stop = 0, offset = 0, inode = 0;
    unsigned major_dev = 0, minor_dev = 0;
    char perms[8] = {};
    int consumed = 0;
    if (std::sscanf(line.c_str(), "%llx-%llx %7s %llx %x:%x %llu %n", &start, &stop, perms, &offset,
                    &major_dev, &minor_dev, &inode, &consumed) < 7) {
      continue;
    }
    Mapping m;
    m.start = start;
    m.end = stop;
    m.write = perms[1] == 'w';
    m.exec = perms[2] == 'x';
    m.dev = makedev(major_dev, minor_dev);
    m.inode = static_cast<ino_t>(inode);
    // A mapping with no file leaves path empty, while bracketed names such as [vdso] become the
    // path as they are.
    if (consumed > 0 && static_cast<size_t>(consumed) <= line.size()) m.path = line.substr(consumed);
    out.push_back(std::move(m));
  }
  return out;
}

// The entry point the kernel recorded at exec: it lies in the main program.
std::optional<uint64_t> EntryPoint(const std::string& auxv) {
  // auxv is read as pairs of an 8-byte type and an 8-byte value. A trailing partial pair is
  // ignored, and AT_NULL ends the scan early.
  for (size_t at = 0; at + 16 <= auxv.size(); at += 16) {
    uint64_t type, value;
    std::memcpy(&type, auxv.data() + at, 8);
    std::memcpy(&value, auxv.data() + at + 8, 8);
    if (type == AT_ENTRY) return value;
    if (type == AT_NULL) break;
  }
  return std::nullopt;
}

// Code the system ships: under the system library folders, owned by root and
// writable by nobody else.
bool IsSystemLibrary(const std::string& path, const struct stat& st) {
  static const char* const kFolders[] = {"/usr/lib/", "/lib/", "/lib64/", "/usr/lib64/", "/usr/libexec/"};
  bool under = false;
  // rfind(folder, 0) == 0 is a prefix test.
  for (const char* folder : kFolders) under = under || path.rfind(folder, 0) == 0;
  // Rejecting "/../" keeps a path such as /usr/lib/../../home/x from passing on its prefix. The
  // file must also be owned by root and be neither group- nor world-writable.
  return under && path.find("/../") == std::string::npos && st.st_uid == 0 &&
         !(st.st_mode & (S_IWGRP | S_IWOTH));
}

// The innermost bundle folder above a file, and the file's path inside it.
bool EnclosingBundle(const std::string& path, bool appOnly, std::string* bundle, std::string* relative) {
  // The same upward walk as LocateImage. With appOnly false, any *.app or *.bundle folder matches,
  // so code inside Contents/PlugIns/X.bundle resolves to X.bundle rather than to the outer app.
  size_t end = path.rfind('/');
  while (end != std::string::npos && end > 0) {
    size_t start = path.rfind('/', end - 1);
    if (start == std::string::npos) break;
    std::string_view name(path.data() + start + 1, end - start - 1);
    const bool match =
        appOnly ? name.size() > 4 && name.substr(name.size() - 4) == ".app" : IsBundleName(name);
    if (match) {
      *bundle = path.substr(0, end);
      *relative = path.substr(end + 1);
      return true;
    }
    end = start;
  }
  return false;
}

// Builds a failed verdict: only status and error are set, and code, team and anchored keep their
// defaults.
MachPeerImage Judge(OSStatus status, std::string error) {
  MachPeerImage image;
  image.status = status;
  image.error = std::move(error);
  return image;
}

// Verdicts on bundles whose code a peer maps, by the mapped file as it is now.
// A trusted sender's verdict is renewed every tenth of a second while it
// sends; a renewal hashes a bundle again only when the mapped file changed (its
// ctime moves on any write, and no user can set it back).
struct BundleVerdictKey {
  std::string bundle, relative;
  dev_t dev;
  ino_t inode;
  off_t size;
  time_t mtime;
  long mtime_ns;
  time_t ctime;
  long ctime_ns;
  // The defaulted ordering compares every field, so any change of size, mtime or ctime makes a new
  // key and forces a fresh hash.
  auto operator<=>(const BundleVerdictKey&) const = default;
};
struct BundleVerdict {
  OSStatus status;
  std::optional<std::string> team;
  std::string error;
};
std::mutex g_bundle_verdicts_lock;
std::map<BundleVerdictKey, BundleVerdict> g_bundle_verdicts;  // guarded by the lock

// Returns a copy, so the caller uses it after the lock is released.
std::optional<BundleVerdict> CachedBundleVerdict(const BundleVerdictKey& key) {
  std::lock_guard<std::mutex> hold(g_bundle_verdicts_lock);
  auto it = g_bundle_verdicts.find(key);
  if (it == g_bundle_verdicts.end()) return std::nullopt;
  return it->second;
}

void CacheBundleVerdict(const BundleVerdictKey& key, BundleVerdict verdict) {
  std::lock_guard<std::mutex> hold(g_bundle_verdicts_lock);
  // At 1024 entries the whole cache is dropped rather than evicting one entry; later lookups
  // simply miss and hash again.
  if (g_bundle_verdicts.size() >= 1024) g_bundle_verdicts.clear();
  g_bundle_verdicts[key] = std::move(verdict);
}

// What the code of a pinned process is worth: its main program's bundle must
// verify against the anchor, and so must every other bundle it has code
// mapped from; any other executable memory must be a system library.
// A renewal (a peer judged good before) may take bundle verdicts from the
// cache; a first check hashes every bundle.
MachPeerImage VerifyPinnedImage(MachPeer& peer, bool renewal) {
  const std::string who = "process " + std::to_string(peer.pid());
  // A refusal from the Mach layer decides the verdict before anything is read.
  if (std::string why = peer.refusal(); !why.empty()) return Judge(errSecCSGuestInvalid, why);
  if (peer.mapsFd() < 0 || peer.auxvFd() < 0) return Judge(errSecCSGuestInvalid, who + " sent no image");
  // auxv is capped at 64 KiB and maps at 16 MiB.
  const std::string auxv = ReadImageFile(peer.auxvFd(), 1 << 16);
  const std::string maps = ReadImageFile(peer.mapsFd(), 16u << 20);
  std::optional<uint64_t> entry = EntryPoint(auxv);
  // Both files were opened in the image the peer had when it connected. An empty maps or a missing
  // entry point is taken as that image being gone.
  if (maps.empty() || !entry) {
    return Judge(errSecCSGuestInvalid, "the program of " + who + " changed (exec) since it connected");
  }
  std::vector<Mapping> mappings = ParseMaps(maps);
  const Mapping* main = nullptr;
  // The main program is the mapping that contains the entry point the kernel recorded.
  for (const Mapping& m : mappings) {
    if (m.start <= *entry && *entry < m.end) main = &m;
  }
  if (!main || main->path.empty() || main->path.front() != '/') {
    return Judge(errSecCSGuestInvalid, "the main program of " + who + " is not mapped from a file");
  }

  MachPeerImage result;
  // Bundles judged in this pass, so a library bundle with several code mappings is verified once.
  std::map<std::string, OSStatus> bundles;  // verified this time, by folder
  for (const Mapping& m : mappings) {
    if (!m.exec) continue;
    // Pages the kernel itself provides have no file behind them and are allowed.
    if (m.path == "[vdso]" || m.path == "[vsyscall]") continue;
    char where[48];
    std::snprintf(where, sizeof where, "%llx", static_cast<unsigned long long>(m.start));
    // Memory that is both writable and executable fails the peer outright, whatever it maps.
    if (m.write) return Judge(errSecCSGuestInvalid, who + " has writable executable memory at " + where);
    if (m.path.empty() || m.path.front() != '/') {
      return Judge(errSecCSGuestInvalid, who + " runs code that is in no file (" +
                                             (m.path.empty() ? std::string("anonymous") : m.path) + " at " +
                                             where + ")");
    }
    struct stat st {};
    // stat follows the path as it is now. A different device or inode means that the file mapped
    // from this path has since been replaced there.
    if (stat(m.path.c_str(), &st) != 0 || st.st_dev != m.dev || st.st_ino != m.inode) {
      return Judge(errSecCSGuestInvalid,
                   who + " runs code from a file that was replaced or removed: " + m.path);
    }
    // Other code mappings of the main file's inode count as the main program too.
    const bool isMain = &m == main || (m.dev == main->dev && m.inode == main->inode);
    // The main program is never excused as a system library; it must lie inside a .app.
    if (!isMain && IsSystemLibrary(m.path, st)) continue;
    std::string bundle;
    std::string relative;
    if (!EnclosingBundle(m.path, isMain, &bundle, &relative)) {
      if (isMain) {
        return Judge(errSecCSUnsigned,
                     "code object is not signed at all (" + m.path + " is in no .app bundle)");
      }
      return Judge(errSecCSGuestInvalid, who + " runs code that is not signed: " + m.path);
    }
    if (bundles.count(bundle)) {
      if (bundles[bundle] != errSecSuccess) return Judge(errSecCSGuestInvalid, who + " runs unsigned code");
      continue;
    }
    // Opened by path and compared with the mapping again, so the descriptor hashed below is the
    // mapped file and not one swapped in after the stat above.
    UniqueFd file(open(m.path.c_str(), O_RDONLY | O_CLOEXEC));
    struct stat opened {};
    if (!file || fstat(file.get(), &opened) != 0 || opened.st_dev != m.dev || opened.st_ino != m.inode) {
      return Judge(errSecCSGuestInvalid,
                   who + " runs code from a file that was replaced or removed: " + m.path);
    }
    std::optional<std::string> team;
    std::string error;
    OSStatus status;
    const BundleVerdictKey key{bundle,
                               relative,
                               opened.st_dev,
                               opened.st_ino,
                               opened.st_size,
                               opened.st_mtim.tv_sec,
                               opened.st_mtim.tv_nsec,
                               opened.st_ctim.tv_sec,
                               opened.st_ctim.tv_nsec};
    std::optional<BundleVerdict> known;
    // Only a renewal consults the cache. A first check always verifies, and its result is cached
    // either way.
    if (renewal) known = CachedBundleVerdict(key);
    if (known) {
      status = known->status;
      team = known->team;
      error = known->error;
    } else {
      // No flags and no requirement, so nested code and strict validation are not applied here.
      // The mapped file's descriptor stands in for the sealed executable.
      VerifyJob job;
      job.executable = relative;
      job.executableFd = file.get();
      job.team = &team;
      status = VerifyBundle(bundle, job, &error);
      CacheBundleVerdict(key, BundleVerdict{status, team, error});
    }
    bundles[bundle] = status;
    // Only the main program sets code, team and anchored. A failure there keeps its own status,
    // while failures of other bundles become errSecCSGuestInvalid.
    if (isMain) {
      if (status != errSecSuccess) return Judge(status, error);
      result.code = bundle;
      result.team = team;
      result.anchored = true;
    } else if (status != errSecSuccess) {
      return Judge(errSecCSGuestInvalid, who + " runs code that does not verify: " + bundle + ": " + error);
    }
  }
  // Read again: an exec while we looked would leave us judging the old program.
  if (ReadImageFile(peer.mapsFd(), 1).empty() || !peer.alive()) {
    return Judge(errSecCSGuestInvalid, "the program of " + who + " changed (exec) since it connected");
  }
  return result;
}

// A peer whose stored verdict was a success is judged as a renewal and may reuse cached bundle
// verdicts. A first check, or a peer judged bad before, hashes every bundle.
void VerifyPeerForMach(MachPeer& peer) {
  const std::optional<MachPeerImage> before = peer.image();
  peer.SetImage(VerifyPinnedImage(peer, before && before->status == errSecSuccess));
}

// Every receive port of a process that checks code has its new peers judged
// before their messages are read.
[[maybe_unused]] const bool kPeerVerifierInstalled = [] {
  // Runs from a namespace-scope initializer, so no explicit call is needed to install the
  // verifier.
  MachPeerSetVerifier(&VerifyPeerForMach);
  return true;
}();

}  // namespace

// Statuses with no case here, among them errSecCSInvalidFlags, errSecCSInvalidObjectRef and
// errSecCSGuestInvalid, get the default text with their number.
std::string SecCopyErrorMessageString(OSStatus status) {
  switch (status) {
    case errSecSuccess:
      return "no error";
    case errSecParam:
      return "invalid parameter";
    case errSecCSStaticCodeNotFound:
      return "code object not found";
    case errSecCSUnsupportedGuestAttributes:
      return "unsupported guest attributes";
    case errSecCSInvalidAttributeValues:
      return "invalid attribute values";
    case errSecCSNoSuchCode:
      return "no such code (process gone or not found)";
    case errSecCSUnsigned:
      return "code object is not signed at all";
    case errSecCSSignatureFailed:
      return "invalid signature (code or signature have been modified)";
    case errSecCSSignatureNotVerifiable:
      return "the signature cannot be verified";
    case errSecCSResourcesInvalid:
      return "the sealed resource directory is invalid";
    case errSecCSBadResource:
      return "a sealed resource is missing or invalid";
    case errSecCSReqInvalid:
      return "invalid requirement syntax";
    case errSecCSReqFailed:
      return "the code failed to satisfy the requirement";
    case errSecCSBadObjectFormat:
      return "code object format is unrecognized or invalid";
    case errSecCSSignatureInvalid:
      return "invalid or unsupported signature format";
    case errSecCSBadBundleFormat:
      return "bundle format unrecognized, invalid, or unsuitable";
    case errSecCSBadNestedCode:
      return "nested code is modified or invalid";
    case errSecCSNotAHost:
      return "the host is not a code host";
    case CSSMERR_TP_NOT_TRUSTED:
      return "the signer is not trusted";
    default:
      return "code signing error " + std::to_string(status);
  }
}

// Only builds with PELKO_TEST_SETTINGS read the override. In other builds the result is always
// empty, and the built-in anchor is used.
std::string SecTrustAnchorPath() {
#ifdef PELKO_TEST_SETTINGS
  const char* path = getenv("PELKO_TRUST_ANCHOR");
  if (path && *path) return path;
#endif
  return "";
}

// When the override file cannot be read within kPemMaxBytes, pem is left empty while the source
// still names the path.
TrustAnchor codesign_detail::SecTrustAnchorInEffect() {
  const std::string path = SecTrustAnchorPath();
  if (path.empty()) return TrustAnchor{kTrustAnchorPem, "built in"};
  TrustAnchor anchor{"", path};
  if (ReadPath(path, kPemMaxBytes, &anchor.pem) != ReadResult::kOk) anchor.pem.clear();
  return anchor;
}

// Only checks that the path exists (stat follows links); no verification happens until
// SecStaticCodeCheckValidity.
OSStatus SecStaticCodeCreateWithPath(const std::string& path, SecCSFlags flags,
                                     SecStaticCodeRef* staticCode) {
  if (!staticCode) return errSecParam;
  staticCode->reset();
  if (flags != 0) return errSecCSInvalidFlags;
  struct stat st {};
  if (path.empty() || stat(path.c_str(), &st) != 0) return errSecCSStaticCodeNotFound;
  *staticCode = std::make_shared<const SecStaticCode>(path);
  return errSecSuccess;
}

OSStatus SecCodeCopyGuestWithAttributes(const SecCodeRef& host, const SecGuestAttributes& attributes,
                                        SecCSFlags flags, SecCodeRef* guest) {
  if (!guest) return errSecParam;
  guest->reset();
  // Only a null host is accepted.
  if (host) return errSecCSNotAHost;
  if (flags != 0) return errSecCSInvalidFlags;
  std::optional<pid_t> pid = attributes.pid;
  std::optional<uint32_t> pidVersion;
  // audit must be 32 bytes, read as eight 32-bit words: word 5 is taken as the pid and word 7 as
  // the pid version. A pid given alongside it must agree with word 5.
  if (attributes.audit) {
    if (attributes.audit->size() != 32) return errSecCSInvalidAttributeValues;
    uint32_t words[8];
    std::memcpy(words, attributes.audit->data(), sizeof words);
    if (pid && *pid != static_cast<pid_t>(words[5])) return errSecCSInvalidAttributeValues;
    pid = static_cast<pid_t>(words[5]);
    pidVersion = words[7];
  }
  if (!pid) return errSecCSUnsupportedGuestAttributes;
  // With the pinned bit set, the code refers to a peer registered with the Mach layer. Without it,
  // the pid version is matched against the low bits of the /proc start time.
  if (pidVersion && (*pidVersion & kPinnedPidversionBit)) {
    std::shared_ptr<MachPeer> peer = MachPeerLookup(*pid, *pidVersion);
    if (!peer) return errSecCSNoSuchCode;
    *guest = std::make_shared<const SecCode>(std::move(peer));
    return errSecSuccess;
  }
  return OpenProcess(*pid, pidVersion, guest);
}

OSStatus SecCodeCopySelf(SecCSFlags flags, SecCodeRef* self) {
  if (!self) return errSecParam;
  self->reset();
  if (flags != 0) return errSecCSInvalidFlags;
  // The caller's own process, with no pid version to match.
  return OpenProcess(getpid(), std::nullopt, self);
}

pid_t SecCodeGetPid(const SecCodeRef& code) {
  // A null code gives pid 0.
  return code ? code->pid() : 0;
}

OSStatus SecCodeCopyStaticCode(const SecCodeRef& code, SecCSFlags flags, SecStaticCodeRef* staticCode) {
  if (!staticCode) return errSecParam;
  staticCode->reset();
  if (!code) return errSecCSInvalidObjectRef;
  if (flags != 0) return errSecCSInvalidFlags;
  if (const auto& peer = code->peer()) {
    // A peer not judged yet is judged here, on the caller's thread.
    if (!peer->image()) VerifyPeerForMach(*peer);
    std::optional<MachPeerImage> image = peer->image();
    // An empty code means that verification failed or no main bundle was found. A success status
    // with no code still reports no such code.
    if (image->code.empty()) return image->status != errSecSuccess ? image->status : errSecCSNoSuchCode;
    *staticCode = std::make_shared<const SecStaticCode>(image->code);
    return errSecSuccess;
  }
  RunningImage image;
  if (OSStatus status = LocateImage(*code, &image, nullptr); status != errSecSuccess) return status;
  *staticCode = std::make_shared<const SecStaticCode>(image.bundle.empty() ? image.path : image.bundle);
  return errSecSuccess;
}

OSStatus SecStaticCodeCheckValidity(const SecStaticCodeRef& code, SecCSFlags flags,
                                    const SecRequirementRef& requirement, std::string* error) {
  if (!code) return Fail(error, errSecCSInvalidObjectRef, "no code object");
  // Only kSecCSCheckNestedCode and kSecCSStrictValidate are accepted.
  if (flags & ~(kSecCSCheckNestedCode | kSecCSStrictValidate))
    return Fail(error, errSecCSInvalidFlags, "invalid flags");
  VerifyJob job;
  job.flags = flags;
  job.requirement = requirement.get();
  return VerifyBundle(code->path(), job, error);
}

OSStatus SecCodeCheckValidity(const SecCodeRef& code, SecCSFlags flags, const SecRequirementRef& requirement,
                              std::string* error) {
  if (!code) return Fail(error, errSecCSInvalidObjectRef, "no code object");
  if (flags & ~(kSecCSCheckNestedCode | kSecCSStrictValidate))
    return Fail(error, errSecCSInvalidFlags, "invalid flags");
  // For a pinned peer, the stored verdict is used and no file is hashed here.
  if (const auto& peer = code->peer()) {
    // Judged when it connected (on the Mach layer's worker), or now.
    std::optional<MachPeerImage> image = peer->image();
    if (!image) {
      VerifyPeerForMach(*peer);
      image = peer->image();
    }
    // Checks run in order: refusal, liveness, stored verdict, then a fresh one-byte read of maps
    // to catch an exec since the verdict.
    if (std::string why = peer->refusal(); !why.empty()) return Fail(error, errSecCSGuestInvalid, why);
    if (!peer->alive()) {
      return Fail(error, errSecCSNoSuchCode, "process " + std::to_string(peer->pid()) + " is gone");
    }
    if (image->status != errSecSuccess) return Fail(error, image->status, image->error);
    if (ReadImageFile(peer->mapsFd(), 1).empty()) {
      return Fail(
          error, errSecCSGuestInvalid,
          "the program of process " + std::to_string(peer->pid()) + " changed (exec) since it connected");
    }
    // The requirement is evaluated against the facts stored with the verdict.
    if (requirement && !requirement->Evaluate(RequirementFacts{image->anchored, image->team})) {
      return Fail(error, errSecCSReqFailed,
                  "requirement not satisfied: " + requirement->text() + " (signer team " +
                      (image->team ? *image->team : std::string("none")) + ")");
    }
    return errSecSuccess;
  }
  RunningImage image;
  if (OSStatus status = LocateImage(*code, &image, error); status != errSecSuccess) return status;
  // A process running from outside any .app cannot be verified as a bundle.
  if (image.bundle.empty()) {
    return Fail(error, errSecCSUnsigned,
                "code object is not signed at all (" + image.path + " is in no .app bundle)");
  }
  VerifyJob job;
  job.flags = flags;
  job.requirement = requirement.get();
  job.executable = image.relative;
  job.executableFd = image.executable.get();
  return VerifyBundle(image.bundle, job, error);
}

OSStatus SecCodeCopySigningInformation(const SecStaticCodeRef& code, SecCSFlags flags,
                                       SecSigningInformation* information, std::string* error) {
  if (!information) return errSecParam;
  if (!code) return Fail(error, errSecCSInvalidObjectRef, "no code object");
  // Works on the stored path only; no process is involved.
  return CopyInformation(code->path(), flags, information, error);
}

OSStatus SecCodeCopySigningInformation(const SecCodeRef& code, SecCSFlags flags,
                                       SecSigningInformation* information, std::string* error) {
  if (!information) return errSecParam;
  SecStaticCodeRef staticCode;
  // Resolves the running code to a path first. A process in no .app resolves to its executable,
  // which CopyInformation then reports as unsigned.
  OSStatus status = SecCodeCopyStaticCode(code, 0, &staticCode);
  if (status != errSecSuccess) return Fail(error, status, SecCopyErrorMessageString(status));
  return CopyInformation(staticCode->path(), flags, information, error);
}

OSStatus SecCodeSignBundle(const std::string& bundlePath, const SecIdentityFiles& identity, SecCSFlags flags,
                           std::string* error) {
  // Only kSecCodeSignForce and kSecCSCheckNestedCode are accepted.
  if (flags & ~(kSecCodeSignForce | kSecCSCheckNestedCode))
    return Fail(error, errSecCSInvalidFlags, "invalid flags");
  if (flags & kSecCSCheckNestedCode) {
    // Inside out: a nested bundle's signature is part of what its parent seals.
    OSStatus status = errSecSuccess;
    UniqueFd root = OpenBundleRoot(bundlePath, &status, error);
    if (!root) return status;
    BundleScan scan;
    std::string reason;
    if (!ScanBundle(root.get(), "", &scan, &reason)) return Fail(error, errSecCSBadResource, reason);
    // Sorting by slash count puts deeper paths first, so a bundle lying inside another listed
    // bundle is signed before it, and the outer one's manifest then seals the inner one's fresh
    // seal files.
    std::vector<std::string> nested = scan.nested;
    std::sort(nested.begin(), nested.end(), [](const std::string& a, const std::string& b) {
      return std::count(a.begin(), a.end(), '/') > std::count(b.begin(), b.end(), '/');
    });
    for (const auto& inner : nested) {
      std::string innerError;
      // Only kSecCodeSignForce is passed on, since SignOne signs one bundle and this loop handles
      // the nested ones.
      status = SignOne(Join(bundlePath, inner), identity, flags & kSecCodeSignForce, &innerError);
      if (status != errSecSuccess) return Fail(error, status, inner + ": " + innerError);
    }
  }
  // The top bundle is signed last with the caller's flags, after every nested seal exists.
  return SignOne(bundlePath, identity, flags, error);
}

}  // namespace platform
