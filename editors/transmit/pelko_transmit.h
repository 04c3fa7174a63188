#pragma once
// pelkoTransmit: the Transmit plug-in Premiere Pro and After Effects load as
// a playback output. Each host instance owns one sender to Studio; pictures
// are copied into pooled surfaces on the host's video thread and sent from
// the sender's queue, sound goes into the AudioRing.
#include <atomic>
#include <cstdint>
#include <memory>
#include <utility>
#include <vector>

#include "platform/surface/surface.h"
#include "sdk/transmit/suites.h"
#include "sdk/transmit/tm_module.h"
#include "transport/ipc_sender.h"
#include "transport/surface_pool.h"

extern "C" __attribute__((visibility("default"))) tmResult xTransmitEntry(csSDK_int32 inInterfaceVersion,
                                                                          prBool inLoadModule,
                                                                          piSuitesPtr piSuites,
                                                                          tmModule* outModule);

namespace pelko {

inline constexpr const char* kTransmitIdentifier = "PLKO0001-PLKO-PLKO-PLKO-PELKO2026MVP1";
inline constexpr const char* kTransmitDisplayName = "Pelko Transmit";
inline constexpr int32_t kBoxWidth = 3840;
inline constexpr int32_t kBoxHeight = 2160;
// Discontinuous pictures closer than this to the last one let through are
// dropped: while the user scrubs, at most one picture per 200 ms reaches Studio.
inline constexpr int64_t kScrubThrottleUs = 199999;

// One per host instance, in the instance's private-data field.
struct InstanceData {
  std::unique_ptr<IpcSender> sender = std::make_unique<IpcSender>();
  bool isAfterEffects = false;
  int32_t rateNum = 30000;
  int32_t rateDen = 1001;
  int64_t ticksPerSecond = 0;
  int64_t ticksPerFrame = 0;
  // Video thread only.
  int64_t lastDiscontinuityUs = 0;
  int64_t lastTime = -1;
  uint8_t formatWarned = 0;
  // Written by the activation call, read by the video thread.
  std::atomic<uint8_t> videoOn{0};
  std::atomic<uint8_t> audioOn{0};
  const PrSDKPPixSuite* ppixSuite = nullptr;
  SurfacePool pool;
  std::vector<float> sound;  // audio thread only
};

// The After Effects instance that owns the output; null when none.
extern std::atomic<InstanceData*> gAeOwner;

// A sequence size offered inside a width x height box.
std::pair<int32_t, int32_t> ClampToBox(int32_t width, int32_t height, int32_t boxWidth, int32_t boxHeight);

// rateNum / rateDen from the time base and the frame duration in ticks;
// 30000/1001 when either is unknown or the fraction does not fit.
std::pair<int32_t, int32_t> RateFromTicks(int64_t ticksPerSecond, int64_t ticksPerFrame);

// Host row i lands in surface row height - 1 - i. Float pictures become
// 'l10r' (rows converted in parallel), 8-bit ones are reflected as they are.
bool CopyPPixToSurface(platform::IOSurfaceRef surface, const char* pixels, int32_t rowBytes, int32_t width,
                       int32_t height, bool isFloat);

namespace PelkoTransmit {

tmResult Startup(tmStdParms* ioStdParms, tmPluginInfo* outPluginInfo);
tmResult Shutdown(tmStdParms* ioStdParms);
tmResult SetupDialog(tmStdParms* ioStdParms, prParentWnd inParent);
tmResult CreateInstance(const tmStdParms* inStdParms, tmInstance* ioInstance);
tmResult DisposeInstance(const tmStdParms* inStdParms, tmInstance* ioInstance);
tmResult QueryAudioMode(const tmStdParms* inStdParms, const tmInstance* inInstance, csSDK_int32 inIndex,
                        tmAudioMode* outAudioMode);
tmResult QueryVideoMode(const tmStdParms* inStdParms, const tmInstance* inInstance, csSDK_int32 inIndex,
                        tmVideoMode* outVideoMode);
tmResult ActivateDeactivate(const tmStdParms* inStdParms, const tmInstance* inInstance,
                            PrActivationEvent inEvent, prBool inAudioActive, prBool inVideoActive);
tmResult PushVideo(const tmStdParms* inStdParms, const tmInstance* inInstance,
                   const tmPushVideo* inPushVideo);
tmResult StartPushAudio(const tmStdParms* inStdParms, const tmInstance* inInstance, PrTime inStartTime,
                        float inSpeed, PrTime inInTime, PrTime inOutTime, prBool inLoop, prBool inScrubbing,
                        csSDK_int32* outSamplesPerFrame);
tmResult PushAudio(const tmStdParms* inStdParms, const tmInstance* inInstance,
                   const tmPushAudio* inPushAudio);
tmResult StopPushAudio(const tmStdParms* inStdParms, const tmInstance* inInstance);

}  // namespace PelkoTransmit

// The basic suite behind the standard parameters, or null.
SPBasicSuite* BasicSuite(const tmStdParms* stdParms);

}  // namespace pelko
