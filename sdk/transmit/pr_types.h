#pragma once
// Basic types of the Premiere Pro plug-in API as the Transmit interface uses
// them, and the way a plug-in reaches the host's suites: the standard
// parameters carry the legacy callback suites, whose utility functions hand
// out the basic suite (SPBasicSuite) that acquires every other suite by name
// and version. Records are byte-packed, as the host lays them out.
#include <cstddef>
#include <cstdint>

extern "C" {

typedef int32_t csSDK_int32;
typedef uint32_t csSDK_uint32;
typedef int64_t csSDK_int64;
typedef size_t csSDK_size_t;
typedef int32_t prBool;
typedef int64_t PrTime;  // ticks
typedef uint16_t prUTF16Char;
typedef int32_t prSuiteError;
typedef int32_t SPErr;
typedef uint32_t PrPixelFormat;  // four-character code, first character in the high byte
typedef int32_t prFieldType;
typedef int32_t PrActivationEvent;
typedef int32_t pmPlayMode;
typedef int32_t PrRenderQuality;
typedef uint32_t PrAudioChannelLabel;
typedef uint32_t PrAudioSampleType;
typedef int32_t PrTimelineID;
typedef int32_t PrPlayID;
typedef char* PrMemoryPtr;
typedef void* prParentWnd;

enum : prBool { kPrFalse = 0, kPrTrue = 1 };
enum : prSuiteError { suiteError_NoError = 0, suiteError_Fail = -1 };

#define PELKO_PR_FOURCC(a, b, c, d)                                                            \
  ((uint32_t(uint8_t(a)) << 24) | (uint32_t(uint8_t(b)) << 16) | (uint32_t(uint8_t(c)) << 8) | \
   uint32_t(uint8_t(d)))

enum : PrPixelFormat {
  PrPixelFormat_BGRA_4444_8u = PELKO_PR_FOURCC('b', 'g', 'r', 'a'),
  PrPixelFormat_BGRA_4444_32f = PELKO_PR_FOURCC('B', 'G', 'r', 'a'),
};

// A picture; only ever handled through the PPix suite.
struct PPix;
typedef PPix** PPixHand;

#pragma pack(push, 1)

// The macOS Rect order.
typedef struct {
  int16_t top;
  int16_t left;
  int16_t bottom;
  int16_t right;
} prRect;

// An opaque string handle of the host's string suite.
typedef struct {
  uint8_t opaque[16];
} PrSDKString;

typedef struct SPBasicSuite {
  SPErr (*AcquireSuite)(const char* name, int32_t version, const void** suite);
  SPErr (*ReleaseSuite)(const char* name, int32_t version);
  int32_t (*IsEqual)(const char* token1, const char* token2);
  SPErr (*AllocateBlock)(size_t size, void** block);
  SPErr (*FreeBlock)(void* block);
  SPErr (*ReallocateBlock)(void* block, size_t newSize, void** newBlock);
  SPErr (*Undefined)(void);
} SPBasicSuite;

typedef struct {
  void (*getSerialNumber)(char* buffer);
  csSDK_int32 (*getFileTimebase)(void* filespec, csSDK_int32 audioOnly, void* result);
  csSDK_int32 (*getFileVideo)(void* filespec, csSDK_int32 frame, PPixHand thePort, prRect* bounds,
                              csSDK_int32 flags);
  csSDK_int32 (*getFileVideoBounds)(void* filespec, prRect* bounds);
  SPBasicSuite* (*getSPBasicSuite)(void);
  csSDK_int32 (*getFileExtString)(csSDK_uint32 fileTypes, char* inBuffer, csSDK_uint32 inBufferSize);
} PlugUtilFuncs, *PlugUtilFuncsPtr;

typedef struct {
  int piInterfaceVer;
  void* memFuncs;
  void* windFuncs;
  void* ppixFuncs;
  PlugUtilFuncsPtr utilFuncs;
  void* timelineFuncs;
} piSuites, *piSuitesPtr;

#pragma pack(pop)

}  // extern "C"

static_assert(sizeof(prRect) == 8);
static_assert(offsetof(prRect, top) == 0 && offsetof(prRect, left) == 2 && offsetof(prRect, bottom) == 4 &&
              offsetof(prRect, right) == 6);
static_assert(sizeof(PrSDKString) == 16);
static_assert(sizeof(SPBasicSuite) == 7 * sizeof(void*));
static_assert(offsetof(SPBasicSuite, AcquireSuite) == 0 && offsetof(SPBasicSuite, ReleaseSuite) == 8);
static_assert(offsetof(PlugUtilFuncs, getSPBasicSuite) == 32 && sizeof(PlugUtilFuncs) == 48);
static_assert(offsetof(piSuites, memFuncs) == 4 && offsetof(piSuites, utilFuncs) == 28 &&
              sizeof(piSuites) == 44);
