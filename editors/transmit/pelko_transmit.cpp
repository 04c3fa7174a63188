// Entry point, plug-in information, instances and the one video and audio
// mode the plug-in offers.
#include "editors/transmit/pelko_transmit.h"

#include <algorithm>
#include <cctype>
#include <cstring>
#include <numeric>
#include <string>
#include <tuple>

#include "editors/resolve/open_url.h"
#include "editors/transmit/guard.h"
#include "platform/alert/alert.h"
#include "transport/log.h"
#include "transport/protocol.h"

namespace pelko {

// Set only by PushVideo, which swaps null for the pushing After Effects record. It is cleared only
// by the owner itself: on an inactive push, on deactivation or on disposal. Any other After
// Effects instance that pushes while it is set counts a NotOwner drop and sends nothing.
std::atomic<InstanceData*> gAeOwner{nullptr};

namespace {

// The same word becomes the sender's source id, the log source and the "host detected" line in
// CreateInstance.
constexpr const char* kWordPremiere = "premiere";
constexpr const char* kWordAfterEffects = "aftereffects";

// Null for a null instance. It is also null after DisposeInstance, which clears the field, so a
// later call on a disposed instance finds no record.
InstanceData* Record(const tmInstance* instance) {
  return instance ? static_cast<InstanceData*>(instance->ioPrivateInstanceData) : nullptr;
}

// Gives up the After Effects output if this record holds it.
void ReleaseOwnership(InstanceData* record) {
  InstanceData* expected = record;
  // The exchange succeeds only when this record is the current owner. If another instance owns the
  // output, or none does, the owner stays as it was, and the value written back into expected is
  // dropped.
  gAeOwner.compare_exchange_strong(expected, nullptr);
}

// The application code, or 0 when it cannot be asked.
uint32_t AppCode(SPBasicSuite* basic) {
  // Every missing link in the chain gives 0, and 0 never matches kAppAfterEffects, so an unknown
  // host is treated as Premiere.
  if (!basic || !basic->AcquireSuite) return 0;
  const void* suite = nullptr;
  if (basic->AcquireSuite(kPrSDKAppInfoSuite, kPrSDKAppInfoSuiteVersion, &suite) != 0 || !suite) return 0;
  uint32_t code = 0;
  const auto* appInfo = static_cast<const PrSDKAppInfoSuite*>(suite);
  // The code is reset to 0 when the call fails, so a partial write from a failing suite is not
  // mistaken for a host.
  if (!appInfo->GetAppInfo || appInfo->GetAppInfo(kAppInfo_AppFourCC, &code) != suiteError_NoError) code = 0;
  // The suite is released only on the path where it was acquired.
  if (basic->ReleaseSuite) basic->ReleaseSuite(kPrSDKAppInfoSuite, kPrSDKAppInfoSuiteVersion);
  return code;
}

// It follows the same acquire, read and release pattern as AppCode. A result of 0 means unknown,
// and RateFromTicks then falls back to 30000/1001.
int64_t TicksPerSecond(SPBasicSuite* basic) {
  if (!basic || !basic->AcquireSuite) return 0;
  const void* suite = nullptr;
  if (basic->AcquireSuite(kPrSDKTimeSuite, kPrSDKTimeSuiteVersion, &suite) != 0 || !suite) return 0;
  PrTime ticks = 0;
  const auto* time = static_cast<const PrSDKTimeSuite*>(suite);
  if (!time->GetTicksPerSecond || time->GetTicksPerSecond(&ticks) != suiteError_NoError) ticks = 0;
  if (basic->ReleaseSuite) basic->ReleaseSuite(kPrSDKTimeSuite, kPrSDKTimeSuiteVersion);
  return ticks;
}

// A path as a file URL the workspace accepts: everything outside the
// unreserved set and "/" escaped.
std::string FileUrl(const std::string& path) {
  static const char* hex = "0123456789ABCDEF";
  std::string url = "file://";
  for (unsigned char c : path) {
    if (std::isalnum(c) || c == '/' || c == '-' || c == '.' || c == '_' || c == '~') {
      url += char(c);
    } else {
      url += '%';
      url += hex[c >> 4];
      url += hex[c & 15];
    }
  }
  return url;
}

}  // namespace

SPBasicSuite* BasicSuite(const tmStdParms* stdParms) {
  // Each link is tested before it is followed, so any absent level yields null instead of a crash.
  if (!stdParms || !stdParms->piSuites || !stdParms->piSuites->utilFuncs ||
      !stdParms->piSuites->utilFuncs->getSPBasicSuite)
    return nullptr;
  return stdParms->piSuites->utilFuncs->getSPBasicSuite();
}

std::pair<int32_t, int32_t> ClampToBox(int32_t width, int32_t height, int32_t boxWidth, int32_t boxHeight) {
  // A width or height of zero or less offers the whole box. A size that already fits is returned
  // unchanged, odd values included.
  if (width <= 0 || height <= 0) return {boxWidth, boxHeight};
  if (width <= boxWidth && height <= boxHeight) return {width, height};
  // The smaller of the two ratios keeps the aspect ratio. For 4096x2160 in 3840x2160, s =
  // min(0.9375, 1) = 0.9375, which gives 3840 and 2025; clearing the low bit makes that 3840x2024.
  const double s = std::min(double(boxWidth) / width, double(boxHeight) / height);
  const auto w = int32_t(width * s) & ~1;
  const auto h = int32_t(height * s) & ~1;
  return {w, h};
}

std::pair<int32_t, int32_t> RateFromTicks(int64_t ticksPerSecond, int64_t ticksPerFrame) {
  if (ticksPerSecond <= 0 || ticksPerFrame <= 0) return {30000, 1001};
  // Reducing by the gcd gives the smallest fraction. With 240000 ticks per second and 10010 per
  // frame, the gcd is 10, which gives 24000/1001.
  const int64_t g = std::gcd(ticksPerSecond, ticksPerFrame);
  const int64_t num = ticksPerSecond / g;
  // A numerator that does not fit in int32_t also falls back to 30000/1001 and is not truncated.
  if (num > 2147483647) return {30000, 1001};
  return {int32_t(num), int32_t(ticksPerFrame / g)};
}

namespace PelkoTransmit {

tmResult Startup(tmStdParms*, tmPluginInfo* info) {
  if (!info) return tmResult_ErrorMissingArgument;
  auto* bytes = reinterpret_cast<uint8_t*>(info);
  // Bytes 36 up to 573 are zeroed first, so any field in that range that is not written below
  // reads as zero.
  std::memset(bytes + 36, 0, 573 - 36);
  std::memcpy(info->outIdentifier, kTransmitIdentifier, 36);
  info->outPriority = 0;
  info->outAudioAvailable = kPrTrue;
  info->outAudioDefaultEnabled = kPrTrue;
  info->outClockAvailable = kPrFalse;
  info->outVideoAvailable = kPrTrue;
  info->outVideoDefaultEnabled = kPrFalse;
  const char* name = kTransmitDisplayName;
  // Each byte of the name is widened to one 16-bit unit. It is copied with memcpy at its byte
  // offset, so no prUTF16Char store has to be aligned.
  for (size_t i = 0; name[i]; ++i) {
    const prUTF16Char unit = static_cast<unsigned char>(name[i]);
    std::memcpy(bytes + offsetof(tmPluginInfo, outDisplayName) + 2 * i, &unit, 2);
  }
  info->outHideInUI = kPrFalse;
  info->outHasSetup = kPrTrue;
  info->outInterfaceVersion = 4;
  info->outPushAudioAvailable = kPrTrue;
  info->outHasStreaming = kPrTrue;
  LogWrite(LogLevel::INFO, "Startup OK — pelko Transmit ready");
  return tmResult_Success;
}

tmResult Shutdown(tmStdParms*) {
  LogWrite(LogLevel::INFO, "Shutdown");
  return tmResult_Success;
}

tmResult SetupDialog(tmStdParms*, prParentWnd) {
  platform::Alert alert;
  alert.messageText = "Pelko Transmit";
  alert.informativeText =
      "Configure the stream in Pelko Studio and select Adobe Premiere Pro there.\n\n"
      "Its Stats window shows frame rate, bitrate and dropped frames in real time.";
  alert.buttons = {"OK", "Open Log…"};
  // Only the second button opens the log file, as a file URL. Any other answer just closes the
  // dialog, and the call succeeds either way.
  if (platform::RunModal(alert) == platform::NSAlertSecondButtonReturn) OpenURL(FileUrl(LogFilePath()));
  return tmResult_Success;
}

tmResult CreateInstance(const tmStdParms* stdParms, tmInstance* instance) {
  return Guarded(
      "tmResult PelkoTransmit::CreateInstance(const tmStdParms *, tmInstance *)", [&]() -> tmResult {
        if (!instance) return tmResult_ErrorMissingArgument;
        // The unique_ptr owns the record until the end. Every early return or thrown exception
        // below frees it, sender included, before the host sees it.
        auto record = std::make_unique<InstanceData>();
        SPBasicSuite* basic = BasicSuite(stdParms);

        record->isAfterEffects = AppCode(basic) == kAppAfterEffects;
        const char* word = record->isAfterEffects ? kWordAfterEffects : kWordPremiere;
        record->sender->SetSourceId(word);
        LogSetSource(word);
        LogWrite(LogLevel::INFO, "host detected: %s", word);

        const void* ppix = nullptr;
        // Without the PPix suite PushVideo could not read or dispose pictures, so the instance is
        // refused with NoSuchMode.
        if (!basic || !basic->AcquireSuite ||
            basic->AcquireSuite(kPrSDKPPixSuite, kPrSDKPPixSuiteVersion, &ppix) != 0 || !ppix) {
          LogWrite(LogLevel::ERROR,
                   "CreateInstance — PPix suite unavailable, cannot honour ownership transfer");
          return tmResult_ErrorNoSuchMode;
        }
        // The suite stays acquired for the instance's lifetime and is released in DisposeInstance.
        record->ppixSuite = static_cast<const PrSDKPPixSuite*>(ppix);

        record->ticksPerSecond = TicksPerSecond(basic);
        // A missing time base is not fatal. QueryVideoMode then offers 30000/1001 whatever the
        // sequence rate is.
        if (record->ticksPerSecond == 0)
          LogWrite(LogLevel::ERROR, "CreateInstance — Time Suite unavailable, the rate stays 29.97");

        // Only Premiere passes true as the second argument. A failed Connect is logged, but the
        // instance is still created.
        if (!record->sender->Connect(kServiceName, !record->isAfterEffects))
          LogWrite(LogLevel::ERROR,
                   "CreateInstance — the audio ring would not open, the instance sends no sound");

        // The pointer is stored before release(), so the success log cannot leak the record if it
        // throws.
        instance->ioPrivateInstanceData = record.get();
        LogWrite(LogLevel::INFO, "CreateInstance OK (ppixSuite=%p)",
                 static_cast<const void*>(record->ppixSuite));
        record.release();
        return tmResult_Success;
      });
}

tmResult DisposeInstance(const tmStdParms* stdParms, tmInstance* instance) {
  return Guarded("tmResult PelkoTransmit::DisposeInstance(const tmStdParms *, tmInstance *)",
                 [&]() -> tmResult {
                   InstanceData* record = Record(instance);
                   // A null record counts as success, so disposing twice is harmless: the second
                   // call finds the field already cleared.
                   if (!record) return tmResult_Success;
                   // Ownership is given up first, so gAeOwner never holds a record that has been
                   // deleted.
                   if (record->isAfterEffects) ReleaseOwnership(record);
                   // The suite is released only if CreateInstance acquired it, and the pointer is
                   // cleared so it is not released twice.
                   if (record->ppixSuite) {
                     SPBasicSuite* basic = BasicSuite(stdParms);
                     if (basic && basic->ReleaseSuite)
                       basic->ReleaseSuite(kPrSDKPPixSuite, kPrSDKPPixSuiteVersion);
                     record->ppixSuite = nullptr;
                   }
                   // The sender first: its queue may still hold a buffer of the pool.
                   record->sender.reset();
                   delete record;
                   instance->ioPrivateInstanceData = nullptr;
                   return tmResult_Success;
                 });
}

tmResult QueryAudioMode(const tmStdParms*, const tmInstance*, csSDK_int32 index, tmAudioMode* mode) {
  if (!mode) return tmResult_ErrorMissingArgument;
  // Any index above 0 gets NoSuchMode. The one mode is 48 kHz stereo, which matches the 48000 in
  // StartPushAudio and the two-channel interleave in PushAudio.
  if (index > 0) return tmResult_ErrorNoSuchMode;
  std::memset(mode, 0, sizeof *mode);
  mode->outAudioSampleRate = 48000.0f;
  mode->outMaxBufferSize = 4096;
  mode->outNumChannels = 2;
  return tmResult_Success;
}

tmResult QueryVideoMode(const tmStdParms*, const tmInstance* instance, csSDK_int32 index, tmVideoMode* mode) {
  return Guarded(
      "tmResult PelkoTransmit::QueryVideoMode(const tmStdParms *, const tmInstance *, csSDK_int32, "
      "tmVideoMode *)",
      [&]() -> tmResult {
        if (!mode) return tmResult_ErrorMissingArgument;
        if (index != 0) return tmResult_ErrorNoSuchMode;
        InstanceData* record = Record(instance);
        int32_t seqW = instance ? instance->inVideoWidth : 0;
        int32_t seqH = instance ? instance->inVideoHeight : 0;
        // Sizes of zero or less fall back to 1920x1080 before clamping.
        if (seqW <= 0) seqW = 1920;
        if (seqH <= 0) seqH = 1080;
        const auto [offerW, offerH] = ClampToBox(seqW, seqH, kBoxWidth, kBoxHeight);

        const int64_t rawRate = instance ? instance->inVideoFrameRate : 0;
        int32_t rateNum = 30000, rateDen = 1001;
        // A negative frame duration is treated as 0. That gives a latency of 0 and turns off the
        // continuity test in PushVideo, which needs ticksPerFrame > 0.
        const int64_t ticksPerFrame = rawRate < 0 ? 0 : rawRate;
        // The rate and frame duration are cached here for PushVideo, which uses them for NoteHost,
        // PostVideo and the continuity test. Without a record the offer still defaults to
        // 30000/1001, but nothing is stored.
        if (record) {
          std::tie(rateNum, rateDen) = RateFromTicks(record->ticksPerSecond, rawRate);
          record->rateNum = rateNum;
          record->rateDen = rateDen;
          record->ticksPerFrame = ticksPerFrame;
        }
        // Premiere is offered 32-bit float BGRA. After Effects, or a call with no record, gets
        // 8-bit. PushVideo checks the format of each picture that arrives anyway.
        const bool premiere = record && !record->isAfterEffects;

        // The first 20 bytes of the mode are left as the host passed them, and the rest is cleared
        // before the fields below are set.
        std::memset(reinterpret_cast<uint8_t*>(mode) + 20, 0, sizeof *mode - 20);
        mode->outWidth = offerW;
        mode->outHeight = offerH;
        mode->outPARNum = 1;
        mode->outPARDen = 1;
        mode->outFieldType = 0;
        mode->outPixelFormat = premiere ? PrPixelFormat_BGRA_4444_32f : PrPixelFormat_BGRA_4444_8u;
        // The latency is one frame, in ticks.
        mode->outLatency = ticksPerFrame;
        mode->outColorSpaceRec.word56 = 3;
        mode->outColorSpaceRec.word96 = 1;
        mode->outColorSpaceRec.word100 = 1;
        mode->outColorSpaceRec.word104 = 1;
        // This word follows the offered pixel depth: 32 for float, 8 otherwise.
        mode->outColorSpaceRec.word108 = premiere ? 32 : 8;
        mode->outColorSpaceRec.word112 = 1;
        mode->outColorSpaceRec.word116 = 1;
        LogWrite(LogLevel::INFO,
                 "QueryVideoMode: seq=%dx%d cap=%dx%d -> offer=%dx%d @ %d/%d %s (rawRate=%lld)", seqW, seqH,
                 kBoxWidth, kBoxHeight, offerW, offerH, rateNum, rateDen, premiere ? "32f" : "8u",
                 static_cast<long long>(rawRate));
        return tmResult_Success;
      });
}

tmResult ActivateDeactivate(const tmStdParms*, const tmInstance* instance, PrActivationEvent,
                            prBool audioActive, prBool videoActive) {
  return Guarded(
      "tmResult PelkoTransmit::ActivateDeactivate(const tmStdParms *, const tmInstance *, PrActivationEvent, "
      "prBool, prBool)",
      [&]() -> tmResult {
        InstanceData* record = Record(instance);
        if (!record || !record->sender) return tmResult_ErrorMissingArgument;
        // Only a value of exactly 1 turns a stream on. videoOn is read by PushVideo and audioOn by
        // PushAudio.
        record->videoOn.store(videoActive == 1 ? 1 : 0);
        record->audioOn.exchange(audioActive == 1 ? 1 : 0);
        // Either stream on activates the sender. Only both off deactivates it, and that also frees
        // the After Effects output. The event argument is ignored.
        if (videoActive == 1 || audioActive == 1) {
          record->sender->Activate();
          LogWrite(LogLevel::INFO, "Activate (audio=%d, video=%d)", int(audioActive), int(videoActive));
        } else {
          if (record->isAfterEffects) ReleaseOwnership(record);
          record->sender->Deactivate();
          LogWrite(LogLevel::INFO, "Deactivate");
        }
        return tmResult_Success;
      });
}

}  // namespace PelkoTransmit
}  // namespace pelko

extern "C" tmResult xTransmitEntry(csSDK_int32, prBool inLoadModule, piSuitesPtr, tmModule* module) {
  using namespace pelko;
  if (!module) return tmResult_ErrorMissingArgument;
  // An unload call succeeds without touching the module. The interface version and the suites are
  // ignored.
  if (inLoadModule != 1) return tmResult_Success;
  module->Startup = PelkoTransmit::Startup;
  module->Shutdown = PelkoTransmit::Shutdown;
  module->SetupDialog = PelkoTransmit::SetupDialog;
  module->CreateInstance = PelkoTransmit::CreateInstance;
  module->DisposeInstance = PelkoTransmit::DisposeInstance;
  module->QueryAudioMode = PelkoTransmit::QueryAudioMode;
  module->QueryVideoMode = PelkoTransmit::QueryVideoMode;
  module->ActivateDeactivate = PelkoTransmit::ActivateDeactivate;
  module->PushVideo = PelkoTransmit::PushVideo;
  module->StartPushAudio = PelkoTransmit::StartPushAudio;
  module->PushAudio = PelkoTransmit::PushAudio;
  module->StopPushAudio = PelkoTransmit::StopPushAudio;
  LogWrite(LogLevel::INFO, "xTransmitEntry — module function pointers wired");
  return tmResult_Success;
}
