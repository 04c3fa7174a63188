#pragma once
// Code signing in the shape of the Security framework calls the Studio module
// makes: static code for a bundle on disk, code of a running process found by
// pid or audit token, requirements, validity checks and signing information.
//
// A signed bundle (*.app, *.bundle, *.ofx.bundle) carries Contents/_CodeSignature/
// with CodeResources (the manifest, see manifest.h), CodeDirectoryHash (the
// cdhash: first 20 bytes of SHA-256 of the manifest, hex) and CodeSignature (a
// detached CMS signature of the manifest with the signer's chain, DER). The
// team identifier is the signing certificate's subject OU. Signatures must
// chain to the trust anchor compiled into this code (a build made for tests
// also honours a certificate file named by PELKO_TRUST_ANCHOR).
#include <sys/types.h>

#include <array>
#include <cstdint>
#include <memory>
#include <optional>
#include <string>
#include <vector>

#include "platform/codesign/requirement.h"
#include "platform/codesign/sec_status.h"

namespace platform {

using SecCSFlags = uint32_t;
inline constexpr SecCSFlags kSecCSDefaultFlags = 0;
inline constexpr SecCSFlags kSecCSCheckNestedCode = 1u << 3;  // --deep: verify nested bundles too
inline constexpr SecCSFlags kSecCSStrictValidate = 1u << 4;   // --strict
inline constexpr SecCSFlags kSecCSSigningInformation = 1u << 1;

inline constexpr size_t kSignatureMaxBytes = 1u << 20;

// A bundle (or any file) on disk.
class SecStaticCode {
 public:
  explicit SecStaticCode(std::string path) : path_(std::move(path)) {}
  const std::string& path() const { return path_; }

 private:
  std::string path_;
};
using SecStaticCodeRef = std::shared_ptr<const SecStaticCode>;

// A running process, pinned to its instance: a reused pid is another process.
class SecCode;
using SecCodeRef = std::shared_ptr<const SecCode>;

// Guest look-up attributes (kSecGuestAttributePid, kSecGuestAttributeAudit).
// The audit token is the 32-byte trailer token: 8 x u32 (auid, euid, egid,
// ruid, rgid, pid, asid, pidversion) where pidversion is the low 32 bits of the
// process start time (field 22 of /proc/<pid>/stat).
struct SecGuestAttributes {
  std::optional<pid_t> pid;
  std::optional<std::vector<uint8_t>> audit;
};

// What SecCodeCopySigningInformation reports; empty fields for unsigned code.
struct SecSigningInformation {
  std::optional<std::array<uint8_t, 20>> unique;  // kSecCodeInfoUnique: the cdhash
  std::optional<std::string> teamIdentifier;      // kSecCodeInfoTeamIdentifier
  std::string mainExecutable;                     // the bundle (or file) path
  std::vector<std::string> certificates;          // subjects, leaf first (kSecCSSigningInformation)
};

// A signing identity: private key and certificate chain (leaf first).
struct SecIdentityFiles {
  std::string keyPath;
  std::string chainPath;
};

// The anchor file a build made for tests was told to use ($PELKO_TRUST_ANCHOR);
// empty when the compiled-in anchor is in effect (always, in other builds).
std::string SecTrustAnchorPath();

OSStatus SecStaticCodeCreateWithPath(const std::string& path, SecCSFlags flags, SecStaticCodeRef* staticCode);

// The guest of `host` (nullptr: the system) with the given pid or audit token.
OSStatus SecCodeCopyGuestWithAttributes(const SecCodeRef& host, const SecGuestAttributes& attributes,
                                        SecCSFlags flags, SecCodeRef* guest);

// The code of the calling process.
OSStatus SecCodeCopySelf(SecCSFlags flags, SecCodeRef* self);

// The code on disk a process runs: its enclosing *.app, or the executable
// itself when it is in none (unsigned).
OSStatus SecCodeCopyStaticCode(const SecCodeRef& code, SecCSFlags flags, SecStaticCodeRef* staticCode);

// Verifies signature, anchor, sealed files and the requirement (may be null).
// The reason for a failure, naming the file or requirement, goes to `error`.
OSStatus SecStaticCodeCheckValidity(const SecStaticCodeRef& code, SecCSFlags flags,
                                    const SecRequirementRef& requirement, std::string* error = nullptr);

// As above for a running process; its executable is read through
// /proc/<pid>/exe, so replacing the file on disk does not change the verdict.
OSStatus SecCodeCheckValidity(const SecCodeRef& code, SecCSFlags flags, const SecRequirementRef& requirement,
                              std::string* error = nullptr);

// Reads cdhash and team identifier without verifying the signature.
OSStatus SecCodeCopySigningInformation(const SecStaticCodeRef& code, SecCSFlags flags,
                                       SecSigningInformation* information, std::string* error = nullptr);
OSStatus SecCodeCopySigningInformation(const SecCodeRef& code, SecCSFlags flags,
                                       SecSigningInformation* information, std::string* error = nullptr);

// The pid of a process code object.
pid_t SecCodeGetPid(const SecCodeRef& code);

// Signs a bundle folder. An existing signature is replaced only with
// kSecCodeSignForce; kSecCSCheckNestedCode signs nested bundles first.
inline constexpr SecCSFlags kSecCodeSignForce = 1u << 0;
OSStatus SecCodeSignBundle(const std::string& bundlePath, const SecIdentityFiles& identity, SecCSFlags flags,
                           std::string* error = nullptr);

}  // namespace platform
