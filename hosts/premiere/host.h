#pragma once
// The core of premiere-host, the stand-in for Premiere Pro and After Effects:
// the suites a transmit plug-in reaches through its standard parameters, the
// pictures handed to it (each one counted until it is disposed), and a
// generated sequence with a moving marker and a two-tone sound.
//
// The suites are plain C function tables, so one Host serves a process at a
// time (the constructor makes it the current one).
#include <cstdint>
#include <map>
#include <memory>
#include <mutex>
#include <string>
#include <vector>

#include "hosts/picture_stamp.h"
#include "sdk/transmit/suites.h"
#include "sdk/transmit/tm_module.h"

namespace premierehost {

// Ticks per second of the stand-in's time base (the host's own value).
inline constexpr int64_t kTicksPerSecond = 254016000000;

struct HostConfig {
  uint32_t appCode = 0;  // 'FXTC' = After Effects; anything else Premiere Pro
  bool appInfoSuite = true;
  bool ppixSuite = true;
  bool timeSuite = true;
};

// How the pictures handed over fared.
struct PictureCounts {
  uint64_t handed = 0;
  uint64_t disposed = 0;
  uint64_t twice = 0;    // Dispose of a picture already disposed
  uint64_t unknown = 0;  // Dispose of something never handed over
  uint64_t Outstanding() const { return handed - disposed; }
};

// Pixels several pictures may share (the host renders each frame once).
struct PixelStore {
  std::vector<uint8_t> bytes;
  int32_t width = 0, height = 0;
  int32_t rowBytes = 0;  // of the rows in `bytes`
  PrPixelFormat format = 0;
};

class Host {
 public:
  explicit Host(HostConfig config);
  ~Host();
  Host(const Host&) = delete;
  Host& operator=(const Host&) = delete;

  // Loads a module binary and calls its entry point with the load flag.
  bool Load(const std::string& binary, std::string* error);
  // Or an entry point already in the process.
  tmResult Enter(tmEntryFunc entry);
  tmModule& module() { return module_; }
  tmStdParms* stdParms() { return &stdParms_; }

  // A new picture over `store`; the plug-in must dispose it. rowBytes and
  // format may be overridden to hand over odd pictures.
  PPixHand NewPicture(std::shared_ptr<const PixelStore> store);
  PPixHand NewPicture(std::shared_ptr<const PixelStore> store, int32_t rowBytes, PrPixelFormat format,
                      bool nullPixels = false);
  PictureCounts Counts() const;

  // How often each suite was acquired and released.
  int Acquired(const std::string& suite) const;
  int Released(const std::string& suite) const;

  // Test hook: the next call of `function` ("GetPixels" or "GetAppInfo")
  // throws `what` as a std::runtime_error, or an int when `what` is empty
  // (an exception of no standard type).
  void ThrowIn(const std::string& function, const std::string& what);

 private:
  struct Picture;
  static Host* Current();
  static SPErr AcquireSuite(const char* name, int32_t version, const void** suite);
  static SPErr ReleaseSuite(const char* name, int32_t version);
  static SPBasicSuite* GetBasic();
  static prSuiteError Dispose(PPixHand);
  static prSuiteError GetPixels(PPixHand, PrPPixBufferAccess, char**);
  static prSuiteError GetBounds(PPixHand, prRect*);
  static prSuiteError GetRowBytes(PPixHand, csSDK_int32*);
  static prSuiteError GetPixelFormat(PPixHand, PrPixelFormat*);
  static prSuiteError GetTicksPerSecond(PrTime*);
  static prSuiteError GetAppInfo(PrAppInfoSelector, void*);
  Picture* Find(PPixHand hand);
  // Throws what ThrowIn set up for `function`, once.
  void MaybeThrow(const std::string& function);
  // The id of a handle of the reserved range, or -1.
  int64_t IdOf(PPixHand hand) const;

  HostConfig config_;
  void* dl_ = nullptr;
  tmModule module_{};
  SPBasicSuite basic_{};
  PlugUtilFuncs util_{};
  piSuites suites_{};
  tmStdParms stdParms_{};
  PrSDKPPixSuite ppix_{};
  PrSDKTimeSuite time_{};
  PrSDKAppInfoSuite appInfo_{};

  mutable std::mutex mu_;
  // Handles are addresses in a reserved range nothing is mapped at, one per
  // picture ever handed over and never reused, so a late second Dispose is
  // told from a new picture's. Only the pictures not yet disposed keep a
  // record; the rest cost one bit.
  uint8_t* handles_ = nullptr;
  uint64_t nextId_ = 0;
  std::map<uint64_t, std::unique_ptr<Picture>> live_;
  std::vector<bool> disposed_;
  PictureCounts counts_;
  std::map<std::string, int> acquired_, released_;
  std::map<std::string, std::string> toThrow_;  // function -> text
};

// ---- the generated sequence

// The upright picture of frame `frame` in 10-bit levels per channel: red
// across, green down, blue varying with position and frame, and an 8-pixel
// white marker column moving 16 pixels a frame.
struct Levels {
  uint32_t r, g, b;
};
Levels ExpectedLevels(int32_t x, int32_t y, int32_t width, int32_t height, int64_t frame);

// The frame as the host hands it over: bottom row first, 'BGra' floats
// (level / 1023) or 'bgra' bytes (level >> 2), opaque. `padding` bytes end
// every row.
std::shared_ptr<PixelStore> RenderFrame(int32_t width, int32_t height, int64_t frame, PrPixelFormat format,
                                        int32_t padding = 0);

// Sample n of the tone: 440 Hz on the left, 660 Hz on the right.
float ToneSample(int channel, int64_t n);

// Sample n of the position marker (`--tone marker` puts it on the right): a
// ramp that tells every sample's position within 2^20 samples exactly, so a
// recording of it shows which sample the host wrote when.
inline constexpr int64_t kMarkerPeriod = int64_t(1) << 20;
float MarkerSample(int64_t n);
// The position (0 .. 2^20-1) a marker sample tells, or -1 when it is none.
int64_t MarkerPosition(float value);

// The frame number stamp (`--stamp`), laid out as hosts/picture_stamp.h says.
inline constexpr int kStampBits = pelko::stamp::kBits, kStampBlock = pelko::stamp::kBlock;
void StampFrame(PixelStore* store, int64_t number);

}  // namespace premierehost
