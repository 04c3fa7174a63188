/*
 * The three host suites the plug-in acquires through SPBasicSuite::AcquireSuite. Each is declared
 * as a name and version macro pair plus a struct of function pointers. A pointer to one of these
 * structs is what AcquireSuite writes through its suite argument. The slot order has to match the
 * host's table, and the static_asserts at the end pin the first few offsets.
 */
#pragma once
// The three host suites the Transmit plug-in acquires, by name and version,
// with their functions in the host's order.
#include "sdk/transmit/pr_types.h"

extern "C" {

// ---- "Premiere PPix Suite" version 1

#define kPrSDKPPixSuite "Premiere PPix Suite"
// This version goes to AcquireSuite together with the name string, and both must match what the
// host registered.
#define kPrSDKPPixSuiteVersion 1

// These are the values GetPixels takes as inRequestedAccess.
typedef enum {
  PrPPixBufferAccess_ReadOnly = 0,
  PrPPixBufferAccess_WriteOnly = 1,
  PrPPixBufferAccess_ReadWrite = 2,
} PrPPixBufferAccess;

// A caller reaches a frame's memory through GetPixels, GetBounds and GetRowBytes, and uses the row
// byte count as the stride between lines rather than width times pixel size.
typedef struct {
  prSuiteError (*Dispose)(PPixHand inPPixHand);
  prSuiteError (*GetPixels)(PPixHand inPPixHand, PrPPixBufferAccess inRequestedAccess,
                            char** outPixelAddress);
  prSuiteError (*GetBounds)(PPixHand inPPixHand, prRect* inoutBoundingRect);
  prSuiteError (*GetRowBytes)(PPixHand inPPixHand, csSDK_int32* outRowBytes);
  prSuiteError (*GetPixelAspectRatio)(PPixHand inPPixHand, csSDK_uint32* outNum, csSDK_uint32* outDen);
  prSuiteError (*GetPixelFormat)(PPixHand inPPixHand, PrPixelFormat* outPixelFormat);
  // The caller sizes inoutKeyBuffer with the value GetUniqueKeySize reports.
  prSuiteError (*GetUniqueKey)(PPixHand inPPixHand, unsigned char* inoutKeyBuffer, size_t inKeyBufferSize);
  prSuiteError (*GetUniqueKeySize)(size_t* outKeyBufferSize);
  prSuiteError (*GetRenderTime)(PPixHand inPPixHand, csSDK_int32* outRenderMilliseconds);
} PrSDKPPixSuite;

// ---- "Premiere Time Suite" version 1

#define kPrSDKTimeSuite "Premiere Time Suite"
#define kPrSDKTimeSuiteVersion 1

typedef csSDK_uint32 PrVideoFrameRates;

// Its values are in the PrTime tick unit that tmInstance and the push records carry.
typedef struct {
  prSuiteError (*GetTicksPerSecond)(PrTime* outTicksPerSec);
  prSuiteError (*GetTicksPerVideoFrame)(PrVideoFrameRates inVideoFrameRate, PrTime* outTicksPerFrame);
  prSuiteError (*GetTicksPerAudioSample)(float inSampleRate, PrTime* outTicksPerSample);
} PrSDKTimeSuite;

// ---- "MediaCore App Info Suite" version 3

#define kPrSDKAppInfoSuite "MediaCore App Info Suite"
#define kPrSDKAppInfoSuiteVersion 3

typedef csSDK_int32 PrAppInfoSelector;
enum : PrAppInfoSelector {
  kAppInfo_AppFourCC = 0,  // into a csSDK_uint32
};
// The application code of After Effects.
enum : csSDK_uint32 { kAppAfterEffects = PELKO_PR_FOURCC('F', 'X', 'T', 'C') };

// What outAppInfo must point to depends on the selector, for example a csSDK_uint32 for
// kAppInfo_AppFourCC.
typedef struct {
  prSuiteError (*GetAppInfo)(PrAppInfoSelector inSelector, void* outAppInfo);
} PrSDKAppInfoSuite;

}  // extern "C"

// Offsets step by 8, so these checks hold only with 8-byte function pointers; GetPixelFormat sits
// at 40 because GetPixelAspectRatio occupies 32.
static_assert(offsetof(PrSDKPPixSuite, Dispose) == 0 && offsetof(PrSDKPPixSuite, GetPixels) == 8 &&
              offsetof(PrSDKPPixSuite, GetBounds) == 16 && offsetof(PrSDKPPixSuite, GetRowBytes) == 24 &&
              offsetof(PrSDKPPixSuite, GetPixelFormat) == 40);
static_assert(offsetof(PrSDKTimeSuite, GetTicksPerSecond) == 0);
static_assert(offsetof(PrSDKAppInfoSuite, GetAppInfo) == 0);
