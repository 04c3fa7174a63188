/*
 * The host and a transmit plug-in pass these byte-packed records to each other. The host calls the
 * entry function named by kTmEntryName, and the plug-in fills a tmModule table of 19 function
 * pointers. Through those pointers the host starts the module, creates instances described by
 * tmInstance, queries audio and video modes, and pushes frames and audio. tmStdParms carries the
 * piSuites pointer, which leads to SPBasicSuite and from there to every other suite. The
 * static_asserts fix each offset the host reads, assuming 8-byte pointers.
 */
#pragma once
// The Transmit interface: the records the host and a transmit plug-in pass
// each other, the module table the plug-in fills at load, and its entry
// point. Every record is byte-packed; the offsets below are what the host
// reads and writes. Fields this plug-in does not use keep their place as
// reserved bytes.
#include "sdk/transmit/pr_types.h"

extern "C" {

// Success is zero, and every error code is negative.
typedef csSDK_int32 tmResult;
enum : tmResult {
  tmResult_Success = 0,
  tmResult_ErrorUnknown = -1,
  tmResult_ErrorMissingArgument = -3,
  tmResult_ErrorNoSuchMode = -4,
};

// This size fixes the length of outIdentifier, and with it the offset 37 of outPriority and of
// every later field in tmPluginInfo.
#define kTmPluginIdentifierSize 37

#pragma pack(push, 1)

// Because the record is packed, 8-byte pointers follow the 4-byte index at offset 4 without
// padding. This gives offsets 4, 12, 20 and 28 and a size of 36.
typedef struct {
  csSDK_int32 inPluginIndex;
  PrMemoryPtr ioSerializedPluginData;
  csSDK_size_t ioSerializedPluginDataSize;
  void* ioPrivatePluginData;
  piSuitesPtr piSuites;
} tmStdParms;

// Every flag here is a 4-byte prBool. The display name is 256 UTF-16 units, which is 512 bytes, so
// it runs from 61 to 573.
typedef struct {
  char outIdentifier[kTmPluginIdentifierSize];
  csSDK_uint32 outPriority;
  prBool outAudioAvailable;
  prBool outAudioDefaultEnabled;
  prBool outClockAvailable;
  prBool outVideoAvailable;
  prBool outVideoDefaultEnabled;
  prUTF16Char outDisplayName[256];
  prBool outHideInUI;
  prBool outHasSetup;
  csSDK_int32 outInterfaceVersion;
  prBool outPushAudioAvailable;
  prBool outHasStreaming;
} tmPluginInfo;

// inChannelLabels always takes 16 slots (64 bytes) whatever inNumChannels says, so
// inAudioSampleType lands at 84.
typedef struct {
  csSDK_int32 inInstanceID;
  PrTimelineID inTimelineID;
  PrPlayID inPlayID;
  prBool inHasAudio;
  csSDK_uint32 inNumChannels;
  PrAudioChannelLabel inChannelLabels[16];
  PrAudioSampleType inAudioSampleType;
  float inAudioSampleRate;
  prBool inHasVideo;
  csSDK_int32 inVideoWidth;
  csSDK_int32 inVideoHeight;
  csSDK_int32 inVideoPARNum;
  csSDK_int32 inVideoPARDen;
  PrTime inVideoFrameRate;  // ticks per frame
  prFieldType inVideoFieldType;
  // This per-instance pointer slot is the last field, at offset 124, and it makes the record 132
  // bytes.
  void* ioPrivateInstanceData;
} tmInstance;

// The 16 output names of 16 bytes each take 256 bytes from 84, which ends the record at 340.
typedef struct {
  float outAudioSampleRate;
  csSDK_uint32 outMaxBufferSize;
  csSDK_uint32 outNumChannels;
  PrAudioChannelLabel outChannelLabels[16];
  PrTime outLatency;
  PrSDKString outAudioOutputNames[16];
} tmAudioMode;

// The colour-space record of a video mode; only the words the plug-in sets
// are placed, by their offsets inside tmVideoMode.
typedef struct {
  // Each field is named by its absolute offset inside tmVideoMode rather than inside this struct;
  // the record starts at 48, so the first 8 bytes here cover 48 to 55.
  uint8_t reserved48[8];
  csSDK_int32 word56;
  // These 36 bytes fill the gap from 60 up to word96.
  uint8_t reserved60[36];
  csSDK_int32 word96;
  csSDK_int32 word100;
  csSDK_int32 word104;
  csSDK_int32 word108;  // bits per channel
  csSDK_int32 word112;
  csSDK_int32 word116;
  // This tail brings the record to 80 bytes, so tmVideoMode ends at 128.
  uint8_t reserved120[8];
} tmColorSpaceRec;

// With the 16-byte stream label at 24 and the 8-byte latency at 40, the colour-space record begins
// at 48.
typedef struct {
  csSDK_int32 outWidth;
  csSDK_int32 outHeight;
  csSDK_int32 outPARNum;
  csSDK_int32 outPARDen;
  prFieldType outFieldType;
  PrPixelFormat outPixelFormat;
  PrSDKString outStreamLabel;
  PrTime outLatency;
  tmColorSpaceRec outColorSpaceRec;
} tmVideoMode;

typedef int64_t PrSDKStreamLabel;

// The frame pointer and the 8-byte label make 16 bytes per entry, and tmPushVideo::inFrames walks
// entries at that stride.
typedef struct {
  PPixHand inFrame;
  PrSDKStreamLabel inStreamLabel;
} tmLabeledFrame;

// inFrames points at inFrameCount entries. The two 4-byte fields after the 8-byte time place it at
// 16.
typedef struct {
  PrTime inTime;
  pmPlayMode inPlayMode;
  PrRenderQuality inQuality;
  const tmLabeledFrame* inFrames;
  csSDK_size_t inFrameCount;
} tmPushVideo;

// After the 8-byte time and 8-byte buffer pointer, the two counts sit at 16 and 20, for 24 bytes.
typedef struct {
  PrTime inTime;
  float** inBuffers;
  csSDK_uint32 inNumSamples;
  csSDK_uint32 inNumChannels;
} tmPushAudio;

#pragma pack(pop)

// Used only by the playback-clock slots this plug-in leaves to the host.
typedef struct tmPlaybackClock tmPlaybackClock;
// The host hands inContext back exactly as it was given to SetStreamingStateChangedCallback.
typedef void (*tmStreamingStateChangedCallback)(void* inContext);

typedef struct {
  tmResult (*Startup)(tmStdParms* ioStdParms, tmPluginInfo* outPluginInfo);
  tmResult (*Shutdown)(tmStdParms* ioStdParms);
  tmResult (*SetupDialog)(tmStdParms* ioStdParms, prParentWnd inParent);
  tmResult (*NeedsReset)(const tmStdParms* inStdParms, prBool* outResetModule);
  tmResult (*CreateInstance)(const tmStdParms* inStdParms, tmInstance* ioInstance);
  tmResult (*DisposeInstance)(const tmStdParms* inStdParms, tmInstance* ioInstance);
  tmResult (*QueryAudioMode)(const tmStdParms* inStdParms, const tmInstance* inInstance,
                             csSDK_int32 inQueryIterationIndex, tmAudioMode* outAudioMode);
  tmResult (*QueryVideoMode)(const tmStdParms* inStdParms, const tmInstance* inInstance,
                             csSDK_int32 inQueryIterationIndex, tmVideoMode* outVideoMode);
  tmResult (*ActivateDeactivate)(const tmStdParms* inStdParms, const tmInstance* inInstance,
                                 PrActivationEvent inActivationEvent, prBool inAudioActive,
                                 prBool inVideoActive);
  tmResult (*StartPlaybackClock)(const tmStdParms* inStdParms, const tmInstance* inInstance,
                                 const tmPlaybackClock* inClock);
  tmResult (*StopPlaybackClock)(const tmStdParms* inStdParms, const tmInstance* inInstance);
  tmResult (*PushVideo)(const tmStdParms* inStdParms, const tmInstance* inInstance,
                        const tmPushVideo* inPushVideo);
  tmResult (*StartPushAudio)(const tmStdParms* inStdParms, const tmInstance* inInstance, PrTime inStartTime,
                             float inSpeed, PrTime inInTime, PrTime inOutTime, prBool inLoop,
                             prBool inScrubbing, csSDK_int32* outSamplesPerFrame);
  tmResult (*PushAudio)(const tmStdParms* inStdParms, const tmInstance* inInstance,
                        const tmPushAudio* inPushAudio);
  tmResult (*StopPushAudio)(const tmStdParms* inStdParms, const tmInstance* inInstance);
  tmResult (*SetStreamingStateChangedCallback)(const tmStdParms* inStdParms, void* inContext,
                                               tmStreamingStateChangedCallback inCallback);
  tmResult (*EnableStreaming)(const tmStdParms* inStdParms, prBool inEnabled);
  tmResult (*IsStreamingEnabled)(const tmStdParms* inStdParms, prBool* outEnabled);
  tmResult (*IsStreamingActive)(const tmStdParms* inStdParms, prBool* outActive);
} tmModule;

// The module's one exported symbol, called with inLoadModule 1 at load.
typedef tmResult (*tmEntryFunc)(csSDK_int32 inInterfaceVersion, prBool inLoadModule, piSuitesPtr piSuites,
                                tmModule* outModule);
// The host resolves the entry point by this exact string.
#define kTmEntryName "xTransmitEntry"

}  // extern "C"

// Packing lets ioSerializedPluginData start at 4, right after the 4-byte index, instead of being
// aligned to 8.
static_assert(offsetof(tmStdParms, inPluginIndex) == 0 && offsetof(tmStdParms, ioSerializedPluginData) == 4 &&
              offsetof(tmStdParms, ioSerializedPluginDataSize) == 12 &&
              offsetof(tmStdParms, ioPrivatePluginData) == 20 && offsetof(tmStdParms, piSuites) == 28 &&
              sizeof(tmStdParms) == 36);

// Each offset is derived from the previous field. For example, 37 + 4 gives 41 for
// outAudioAvailable, and 61 + 512 gives 573 for outHideInUI.
static_assert(offsetof(tmPluginInfo, outIdentifier) == 0 && offsetof(tmPluginInfo, outPriority) == 37 &&
              offsetof(tmPluginInfo, outAudioAvailable) == 41 &&
              offsetof(tmPluginInfo, outAudioDefaultEnabled) == 45 &&
              offsetof(tmPluginInfo, outClockAvailable) == 49 &&
              offsetof(tmPluginInfo, outVideoAvailable) == 53 &&
              offsetof(tmPluginInfo, outVideoDefaultEnabled) == 57 &&
              offsetof(tmPluginInfo, outDisplayName) == 61 && offsetof(tmPluginInfo, outHideInUI) == 573 &&
              offsetof(tmPluginInfo, outHasSetup) == 577 &&
              offsetof(tmPluginInfo, outInterfaceVersion) == 581 &&
              offsetof(tmPluginInfo, outPushAudioAvailable) == 585 &&
              offsetof(tmPluginInfo, outHasStreaming) == 589 && sizeof(tmPluginInfo) == 593);

// The channel labels run from 20 for 16 × 4 bytes to 84. The 8-byte frame rate at 112 pushes the
// field type to 120.
static_assert(offsetof(tmInstance, inInstanceID) == 0 && offsetof(tmInstance, inTimelineID) == 4 &&
              offsetof(tmInstance, inPlayID) == 8 && offsetof(tmInstance, inHasAudio) == 12 &&
              offsetof(tmInstance, inNumChannels) == 16 && offsetof(tmInstance, inChannelLabels) == 20 &&
              offsetof(tmInstance, inAudioSampleType) == 84 &&
              offsetof(tmInstance, inAudioSampleRate) == 88 && offsetof(tmInstance, inHasVideo) == 92 &&
              offsetof(tmInstance, inVideoWidth) == 96 && offsetof(tmInstance, inVideoHeight) == 100 &&
              offsetof(tmInstance, inVideoPARNum) == 104 && offsetof(tmInstance, inVideoPARDen) == 108 &&
              offsetof(tmInstance, inVideoFrameRate) == 112 &&
              offsetof(tmInstance, inVideoFieldType) == 120 &&
              offsetof(tmInstance, ioPrivateInstanceData) == 124 && sizeof(tmInstance) == 132);

// Twelve plus 64 bytes of labels gives 76 for the 8-byte latency, and the names then start at 84.
static_assert(offsetof(tmAudioMode, outAudioSampleRate) == 0 &&
              offsetof(tmAudioMode, outMaxBufferSize) == 4 && offsetof(tmAudioMode, outNumChannels) == 8 &&
              offsetof(tmAudioMode, outChannelLabels) == 12 && offsetof(tmAudioMode, outLatency) == 76 &&
              offsetof(tmAudioMode, outAudioOutputNames) == 84 && sizeof(tmAudioMode) == 340);

static_assert(offsetof(tmVideoMode, outWidth) == 0 && offsetof(tmVideoMode, outHeight) == 4 &&
              offsetof(tmVideoMode, outPARNum) == 8 && offsetof(tmVideoMode, outPARDen) == 12 &&
              offsetof(tmVideoMode, outFieldType) == 16 && offsetof(tmVideoMode, outPixelFormat) == 20 &&
              offsetof(tmVideoMode, outStreamLabel) == 24 && offsetof(tmVideoMode, outLatency) == 40 &&
              offsetof(tmVideoMode, outColorSpaceRec) == 48 && sizeof(tmVideoMode) == 128);
// These checks tie each word name to its absolute offset in tmVideoMode. The plug-in writes
// colour-space values by these offsets.
static_assert(offsetof(tmVideoMode, outColorSpaceRec) + offsetof(tmColorSpaceRec, word56) == 56 &&
              offsetof(tmVideoMode, outColorSpaceRec) + offsetof(tmColorSpaceRec, word96) == 96 &&
              offsetof(tmVideoMode, outColorSpaceRec) + offsetof(tmColorSpaceRec, word100) == 100 &&
              offsetof(tmVideoMode, outColorSpaceRec) + offsetof(tmColorSpaceRec, word104) == 104 &&
              offsetof(tmVideoMode, outColorSpaceRec) + offsetof(tmColorSpaceRec, word108) == 108 &&
              offsetof(tmVideoMode, outColorSpaceRec) + offsetof(tmColorSpaceRec, word112) == 112 &&
              offsetof(tmVideoMode, outColorSpaceRec) + offsetof(tmColorSpaceRec, word116) == 116);

static_assert(sizeof(tmLabeledFrame) == 16 && offsetof(tmLabeledFrame, inFrame) == 0);
static_assert(offsetof(tmPushVideo, inTime) == 0 && offsetof(tmPushVideo, inFrames) == 16 &&
              offsetof(tmPushVideo, inFrameCount) == 24 && sizeof(tmPushVideo) == 32);
static_assert(offsetof(tmPushAudio, inTime) == 0 && offsetof(tmPushAudio, inBuffers) == 8 &&
              offsetof(tmPushAudio, inNumSamples) == 16 && offsetof(tmPushAudio, inNumChannels) == 20 &&
              sizeof(tmPushAudio) == 24);

// StopPushAudio is slot 14, giving 14 × 8 = 112. The whole table is 19 slots.
static_assert(offsetof(tmModule, Startup) == 0 && offsetof(tmModule, SetupDialog) == 16 &&
              offsetof(tmModule, NeedsReset) == 24 && offsetof(tmModule, CreateInstance) == 32 &&
              offsetof(tmModule, ActivateDeactivate) == 64 && offsetof(tmModule, StartPlaybackClock) == 72 &&
              offsetof(tmModule, StopPlaybackClock) == 80 && offsetof(tmModule, PushVideo) == 88 &&
              offsetof(tmModule, StopPushAudio) == 112 && sizeof(tmModule) == 19 * sizeof(void*));
