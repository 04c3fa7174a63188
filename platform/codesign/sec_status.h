#pragma once
// Result codes in the shape of the Security framework's OSStatus values, so
// callers compare against the same names they would on the platform.
#include <cstdint>
#include <string>

namespace platform {

using OSStatus = int32_t;

inline constexpr OSStatus errSecSuccess = 0;
inline constexpr OSStatus errSecParam = -50;
inline constexpr OSStatus errSecCSUnimplemented = -67072;
inline constexpr OSStatus errSecCSInvalidObjectRef = -67071;
inline constexpr OSStatus errSecCSInvalidFlags = -67070;
inline constexpr OSStatus errSecCSStaticCodeNotFound = -67068;
inline constexpr OSStatus errSecCSUnsupportedGuestAttributes = -67067;
inline constexpr OSStatus errSecCSInvalidAttributeValues = -67066;
inline constexpr OSStatus errSecCSNoSuchCode = -67065;
inline constexpr OSStatus errSecCSGuestInvalid = -67063;
inline constexpr OSStatus errSecCSUnsigned = -67062;
inline constexpr OSStatus errSecCSSignatureFailed = -67061;
inline constexpr OSStatus errSecCSSignatureNotVerifiable = -67060;
inline constexpr OSStatus errSecCSResourcesInvalid = -67055;
inline constexpr OSStatus errSecCSBadResource = -67054;
inline constexpr OSStatus errSecCSReqInvalid = -67052;
inline constexpr OSStatus errSecCSReqFailed = -67050;
inline constexpr OSStatus errSecCSBadObjectFormat = -67049;
inline constexpr OSStatus errSecCSInternalError = -67048;
inline constexpr OSStatus errSecCSNotAHost = -67046;
inline constexpr OSStatus errSecCSSignatureInvalid = -67045;
inline constexpr OSStatus errSecCSBadBundleFormat = -67028;
inline constexpr OSStatus errSecCSBadNestedCode = -67021;
// The certificate chain does not lead to a trusted anchor.
inline constexpr OSStatus CSSMERR_TP_NOT_TRUSTED = -2147409622;

// A short English description of a result code.
std::string SecCopyErrorMessageString(OSStatus status);

}  // namespace platform
