#pragma once
// CMS side of code signing (OpenSSL): a detached signature over the manifest,
// made with the signer's chain and checked against the trust anchor.
// Internal to platform/codesign.
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "platform/codesign/codesign.h"

namespace platform::codesign_detail {

inline constexpr size_t kPemMaxBytes = 1u << 20;

struct SignerInfo {
  std::optional<std::string> team;    // subject OU of the signing certificate
  std::vector<std::string> subjects;  // signer first, then the other certificates carried
};

// The anchor certificate(s) signatures must chain to, as PEM, and what to call
// them in messages.
struct TrustAnchor {
  std::string pem;
  std::string label;
};

// The anchor compiled into this build (generated source).
extern const char kTrustAnchorPem[];

// Checks the signature over `content` cryptographically, then the signer's
// chain to the anchor and its code-signing purpose.
// errSecCSSignatureFailed for a bad signature, CSSMERR_TP_NOT_TRUSTED for a
// chain that does not reach the anchor.
OSStatus VerifySignature(std::string_view content, std::string_view der, const TrustAnchor& anchor,
                         SignerInfo* signer, std::string* error);

// Reads the signer's certificate without checking anything.
OSStatus ReadSigner(std::string_view der, SignerInfo* signer, std::string* error);

// Makes the detached DER signature of `content`.
OSStatus SignContent(std::string_view content, const SecIdentityFiles& identity, std::string* der,
                     std::string* error);

}  // namespace platform::codesign_detail
