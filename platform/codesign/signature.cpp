/*
 * Wraps OpenSSL's CMS and X.509 calls to make and check detached signatures over a manifest.
 * VerifySignature and ReadSigner both start with ParseCms and FindSigner, which parse the DER,
 * demand exactly one signer and find that signer's certificate among those carried.
 * VerifySignature then checks the bytes against the content, builds a chain to the anchor loaded
 * by LoadAnchors, and requires the code-signing extended key usage. SignContent reads a PEM key
 * and chain, checks that the key belongs to the first certificate, and emits DER. Every failure
 * goes through Fail, which records the message and empties OpenSSL's per-thread error queue.
 */
#include "platform/codesign/signature.h"

#include <openssl/bio.h>
#include <openssl/cms.h>
#include <openssl/err.h>
#include <openssl/pem.h>
#include <openssl/x509.h>
#include <openssl/x509v3.h>

#include <memory>

#include "platform/codesign/bundle_files.h"

namespace platform::codesign_detail {
namespace {

// Adapts a plain free function to a unique_ptr deleter, so each OpenSSL object below is released
// on every early return.
template <typename T, void (*F)(T*)>
struct Deleter {
  void operator()(T* p) const { F(p); }
};
void FreeBio(BIO* bio) {
  BIO_free(bio);
}
// Frees each certificate and then the stack; CMS_get1_certs hands back new references that the
// caller must release.
void FreeCertStack(STACK_OF(X509) * certs) {
  sk_X509_pop_free(certs, X509_free);
}
using BioPtr = std::unique_ptr<BIO, Deleter<BIO, FreeBio>>;
using CmsPtr = std::unique_ptr<CMS_ContentInfo, Deleter<CMS_ContentInfo, CMS_ContentInfo_free>>;
using X509Ptr = std::unique_ptr<X509, Deleter<X509, X509_free>>;
using StorePtr = std::unique_ptr<X509_STORE, Deleter<X509_STORE, X509_STORE_free>>;
using StoreCtxPtr = std::unique_ptr<X509_STORE_CTX, Deleter<X509_STORE_CTX, X509_STORE_CTX_free>>;
using KeyPtr = std::unique_ptr<EVP_PKEY, Deleter<EVP_PKEY, EVP_PKEY_free>>;
using CertsPtr = std::unique_ptr<STACK_OF(X509), Deleter<STACK_OF(X509), FreeCertStack>>;

// OpenSSL keeps errors per thread; take the latest as text and leave none behind.
std::string OpenSslReason() {
  // ERR_peek_last_error reads the newest entry without popping it, so the clear below is what
  // empties the queue; an empty queue gives an empty reason.
  unsigned long code = ERR_peek_last_error();
  std::string reason;
  if (code != 0) {
    char buffer[256];
    ERR_error_string_n(code, buffer, sizeof buffer);
    reason = buffer;
  }
  ERR_clear_error();
  return reason;
}

// The message is stored only when the caller passed a string; the status passes through unchanged
// so callers can write return Fail(...).
OSStatus Fail(std::string* error, OSStatus status, std::string message) {
  if (error) *error = std::move(message);
  ERR_clear_error();
  return status;
}

// The memory BIO reads the caller's bytes in place and does not copy them, so `bytes` must outlive
// the returned BIO.
BioPtr MemoryBio(std::string_view bytes) {
  return BioPtr(BIO_new_mem_buf(bytes.data(), static_cast<int>(bytes.size())));
}

// One-line subject form such as "CN = x, OU = y"; clearing ASN1_STRFLGS_ESC_MSB leaves non-ASCII
// bytes unescaped. Gives an empty string if the BIO cannot be made or nothing is printed.
std::string SubjectText(X509* cert) {
  BioPtr out(BIO_new(BIO_s_mem()));
  if (!out) return {};
  X509_NAME_print_ex(out.get(), X509_get_subject_name(cert), 0, XN_FLAG_ONELINE & ~ASN1_STRFLGS_ESC_MSB);
  char* data = nullptr;
  long size = BIO_get_mem_data(out.get(), &data);
  return size > 0 ? std::string(data, static_cast<size_t>(size)) : std::string();
}

// The team identifier: the subject's one OU entry, when there is exactly one.
std::optional<std::string> TeamOf(X509* cert) {
  X509_NAME* name = X509_get_subject_name(cert);
  // Searching again from the first OU's index finds any second OU; two OU entries make the team
  // ambiguous, so none is reported.
  int index = X509_NAME_get_index_by_NID(name, NID_organizationalUnitName, -1);
  if (index < 0 || X509_NAME_get_index_by_NID(name, NID_organizationalUnitName, index) >= 0)
    return std::nullopt;
  ASN1_STRING* value = X509_NAME_ENTRY_get_data(X509_NAME_get_entry(name, index));
  unsigned char* utf8 = nullptr;
  // ASN1_STRING_to_UTF8 allocates the buffer; a length of zero or less means an empty value or a
  // failed conversion, and both give no team.
  int length = ASN1_STRING_to_UTF8(&utf8, value);
  if (length <= 0) return std::nullopt;
  std::string team(reinterpret_cast<char*>(utf8), static_cast<size_t>(length));
  OPENSSL_free(utf8);
  if (team.find('\0') != std::string::npos) return std::nullopt;
  return team;
}

// Parses a detached signedData with exactly one signer.
OSStatus ParseCms(std::string_view der, CmsPtr* cms, std::string* error) {
  // The size cap is applied before any parsing.
  if (der.size() > kSignatureMaxBytes) return Fail(error, errSecCSSignatureInvalid, "signature is too large");
  BioPtr in = MemoryBio(der);
  if (!in) return Fail(error, errSecCSInternalError, "out of memory");
  cms->reset(d2i_CMS_bio(in.get(), nullptr));
  if (!*cms) return Fail(error, errSecCSSignatureInvalid, "signature is malformed: " + OpenSslReason());
  // A well-formed message is still refused if it is not signedData or if it carries its content
  // inside rather than detached.
  if (OBJ_obj2nid(CMS_get0_type(cms->get())) != NID_pkcs7_signed || CMS_is_detached(cms->get()) != 1) {
    return Fail(error, errSecCSSignatureInvalid, "signature is not a detached signedData");
  }
  // Exactly one SignerInfo is what lets FindSigner take index 0 without checking.
  STACK_OF(CMS_SignerInfo)* infos = CMS_get0_SignerInfos(cms->get());
  if (!infos || sk_CMS_SignerInfo_num(infos) != 1) {
    return Fail(error, errSecCSSignatureInvalid, "signature must have exactly one signer");
  }
  return errSecSuccess;
}

// The certificate carried in the CMS that matches its one signer.
X509* FindSigner(CMS_ContentInfo* cms, STACK_OF(X509) * certs) {
  // Index 0 exists because ParseCms accepted only one signer. The returned pointer belongs to
  // `certs`, so it is valid only while that stack lives.
  CMS_SignerInfo* info = sk_CMS_SignerInfo_value(CMS_get0_SignerInfos(cms), 0);
  for (int i = 0; i < sk_X509_num(certs); ++i) {
    if (CMS_SignerInfo_cert_cmp(info, sk_X509_value(certs, i)) == 0) return sk_X509_value(certs, i);
  }
  return nullptr;
}

// Replaces any earlier subjects: the leaf's comes first, then every other carried certificate in
// CMS order, skipping the leaf by pointer. A leaf carried with one CA gives two entries.
void DescribeSigner(X509* leaf, STACK_OF(X509) * certs, SignerInfo* signer) {
  signer->team = TeamOf(leaf);
  signer->subjects.clear();
  signer->subjects.push_back(SubjectText(leaf));
  for (int i = 0; i < sk_X509_num(certs); ++i) {
    if (sk_X509_value(certs, i) != leaf) signer->subjects.push_back(SubjectText(sk_X509_value(certs, i)));
  }
}

// Adds every PEM certificate in the anchor text to the store, so an anchor may hold several roots;
// an empty pem is reported as unreadable, with the label.
OSStatus LoadAnchors(const TrustAnchor& anchor, X509_STORE* store, std::string* error) {
  if (anchor.pem.empty()) {
    return Fail(error, errSecCSSignatureNotVerifiable, "trust anchor cannot be read: " + anchor.label);
  }
  BioPtr in = MemoryBio(anchor.pem);
  int count = 0;
  while (X509* cert = PEM_read_bio_X509(in.get(), nullptr, nullptr, nullptr)) {
    // X509_STORE_add_cert takes its own reference, so this one is dropped at the end of each pass.
    X509Ptr owned(cert);
    if (X509_STORE_add_cert(store, cert) != 1) {
      return Fail(error, errSecCSSignatureNotVerifiable, "trust anchor cannot be used: " + OpenSslReason());
    }
    ++count;
  }
  ERR_clear_error();  // the end of the PEM data
  if (count == 0)
    return Fail(error, errSecCSSignatureNotVerifiable, "trust anchor holds no certificate: " + anchor.label);
  return errSecSuccess;
}

// Reports a zero-length password, so an encrypted key fails to load instead of prompting on the
// terminal.
int NoPassword(char*, int, int, void*) {
  return 0;
}

}  // namespace

// Fixed order with distinct statuses: parse, then the signature against `content`
// (errSecCSSignatureFailed), then the signer certificate, then chain and key usage
// (CSSMERR_TP_NOT_TRUSTED). `signer` is filled only when every step passes.
OSStatus VerifySignature(std::string_view content, std::string_view der, const TrustAnchor& anchor,
                         SignerInfo* signer, std::string* error) {
  // Starts with an empty queue so OpenSslReason reports this call's failure, not an older one.
  ERR_clear_error();
  CmsPtr cms;
  if (OSStatus status = ParseCms(der, &cms, error); status != errSecSuccess) return status;

  // First the signature itself, then whom it comes from.
  StorePtr empty(X509_STORE_new());
  BioPtr data = MemoryBio(content);
  if (!empty || !data) return Fail(error, errSecCSInternalError, "out of memory");
  // An empty store with CMS_NO_SIGNER_CERT_VERIFY checks only the signature math; trust is decided
  // separately below, so a tampered manifest and an untrusted signer get different statuses.
  // CMS_BINARY keeps the content bytes untranslated.
  if (CMS_verify(cms.get(), nullptr, empty.get(), data.get(), nullptr,
                 CMS_BINARY | CMS_NO_SIGNER_CERT_VERIFY) != 1) {
    return Fail(error, errSecCSSignatureFailed, "signature does not match the manifest: " + OpenSslReason());
  }
  // No certificates in the CMS gives a null stack, which is reported as no signing certificate.
  CertsPtr certs(CMS_get1_certs(cms.get()));
  X509* leaf = certs ? FindSigner(cms.get(), certs.get()) : nullptr;
  if (!leaf) return Fail(error, errSecCSSignatureInvalid, "signature carries no signing certificate");

  // A fresh store holding only the configured anchor, so it is the sole root a chain may end at.
  StorePtr store(X509_STORE_new());
  if (!store) return Fail(error, errSecCSInternalError, "out of memory");
  if (OSStatus status = LoadAnchors(anchor, store.get(), error); status != errSecSuccess) return status;
  StoreCtxPtr ctx(X509_STORE_CTX_new());
  // The carried certificates serve only as untrusted intermediates for building the chain.
  if (!ctx || X509_STORE_CTX_init(ctx.get(), store.get(), leaf, certs.get()) != 1) {
    return Fail(error, errSecCSInternalError, "cannot check the certificate chain");
  }
  // The code-signing purpose is checked below; the S/MIME default would refuse it.
  X509_STORE_CTX_set_purpose(ctx.get(), X509_PURPOSE_ANY);
  if (X509_verify_cert(ctx.get()) != 1) {
    int code = X509_STORE_CTX_get_error(ctx.get());
    return Fail(error, CSSMERR_TP_NOT_TRUSTED,
                std::string("signer is not trusted (anchor ") + anchor.label +
                    "): " + X509_verify_cert_error_string(code));
  }
  // EXFLAG_XKUSAGE is set only when the leaf has an extended key usage extension, so a leaf
  // without one is refused rather than treated as unrestricted.
  if (!(X509_get_extension_flags(leaf) & EXFLAG_XKUSAGE) ||
      !(X509_get_extended_key_usage(leaf) & XKU_CODE_SIGN)) {
    return Fail(error, CSSMERR_TP_NOT_TRUSTED, "signing certificate is not for code signing");
  }
  DescribeSigner(leaf, certs.get(), signer);
  ERR_clear_error();
  return errSecSuccess;
}

// Same parse and signer lookup as VerifySignature, but with no signature, chain or usage check, so
// the result only describes who the signature names.
OSStatus ReadSigner(std::string_view der, SignerInfo* signer, std::string* error) {
  ERR_clear_error();
  CmsPtr cms;
  if (OSStatus status = ParseCms(der, &cms, error); status != errSecSuccess) return status;
  CertsPtr certs(CMS_get1_certs(cms.get()));
  X509* leaf = certs ? FindSigner(cms.get(), certs.get()) : nullptr;
  if (!leaf) return Fail(error, errSecCSSignatureInvalid, "signature carries no signing certificate");
  DescribeSigner(leaf, certs.get(), signer);
  ERR_clear_error();
  return errSecSuccess;
}

// Both PEM files are read with kPemMaxBytes as the cap. The chain's first certificate must be the
// leaf that matches the key; the rest are embedded in the signature.
OSStatus SignContent(std::string_view content, const SecIdentityFiles& identity, std::string* der,
                     std::string* error) {
  ERR_clear_error();
  std::string keyPem;
  std::string chainPem;
  if (ReadPath(identity.keyPath, kPemMaxBytes, &keyPem) != ReadResult::kOk) {
    return Fail(error, errSecParam, "cannot read the signing key " + identity.keyPath);
  }
  if (ReadPath(identity.chainPath, kPemMaxBytes, &chainPem) != ReadResult::kOk) {
    return Fail(error, errSecParam, "cannot read the certificate chain " + identity.chainPath);
  }
  BioPtr keyIn = MemoryBio(keyPem);
  KeyPtr key(PEM_read_bio_PrivateKey(keyIn.get(), nullptr, NoPassword, nullptr));
  if (!key) return Fail(error, errSecParam, "signing key is not a PEM private key without password");
  BioPtr chainIn = MemoryBio(chainPem);
  CertsPtr chain(sk_X509_new_null());
  while (X509* cert = PEM_read_bio_X509(chainIn.get(), nullptr, nullptr, nullptr)) {
    // Until the push succeeds the stack does not own the certificate, hence the explicit free.
    if (!sk_X509_push(chain.get(), cert)) {
      X509_free(cert);
      return Fail(error, errSecCSInternalError, "out of memory");
    }
  }
  // Drops the end-of-data error left by the last PEM read.
  ERR_clear_error();
  if (sk_X509_num(chain.get()) == 0)
    return Fail(error, errSecParam, "certificate chain holds no certificate");
  // Shifting removes the leaf from the stack, so it is not also passed as an extra certificate;
  // leafOwner frees it.
  X509* leaf = sk_X509_shift(chain.get());
  X509Ptr leafOwner(leaf);
  if (X509_check_private_key(leaf, key.get()) != 1) {
    return Fail(error, errSecParam, "the key does not belong to the first certificate of the chain");
  }
  BioPtr data = MemoryBio(content);
  // CMS_DETACHED leaves the content out, which is what ParseCms's detached check requires;
  // CMS_BINARY matches the verify side.
  CmsPtr cms(CMS_sign(leaf, key.get(), chain.get(), data.get(), CMS_DETACHED | CMS_BINARY));
  if (!cms) return Fail(error, errSecCSInternalError, "cannot sign: " + OpenSslReason());
  BioPtr out(BIO_new(BIO_s_mem()));
  if (!out || i2d_CMS_bio(out.get(), cms.get()) != 1) {
    return Fail(error, errSecCSInternalError, "cannot encode the signature: " + OpenSslReason());
  }
  char* bytes = nullptr;
  long size = BIO_get_mem_data(out.get(), &bytes);
  // The bytes point into `out`, so they are copied before the BIO is freed.
  der->assign(bytes, static_cast<size_t>(size));
  return errSecSuccess;
}

}  // namespace platform::codesign_detail
