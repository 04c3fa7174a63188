#include "hosts/premiere/host.h"

#include <dlfcn.h>
#include <sys/mman.h>

#include <cmath>
#include <cstring>
#include <stdexcept>

namespace premierehost {

namespace {
std::mutex g_currentMu;
Host* g_current = nullptr;
// 2^27 pictures: 25 days at 60 a second.
constexpr size_t kHandleBytes = size_t(1) << 30;
// Slots are pointer-sized, so each handle is aligned like a real pointer; IdOf rejects any address
// between slots.
constexpr size_t kHandleStride = sizeof(PPix*);
}  // namespace

// The record behind a live handle. The store may be shared by several pictures. rowBytes and
// format are what the plug-in is told and may differ from the store's. nullPixels makes GetPixels
// answer a null pointer.
struct Host::Picture {
  std::shared_ptr<const PixelStore> store;
  int32_t rowBytes = 0;
  PrPixelFormat format = 0;
  bool nullPixels = false;
};

Host::Host(HostConfig config) : config_(config) {
  basic_.AcquireSuite = &Host::AcquireSuite;
  basic_.ReleaseSuite = &Host::ReleaseSuite;
  util_.getSPBasicSuite = &Host::GetBasic;
  suites_.piInterfaceVer = 9;
  suites_.utilFuncs = &util_;
  stdParms_.piSuites = &suites_;
  ppix_.Dispose = &Host::Dispose;
  ppix_.GetPixels = &Host::GetPixels;
  ppix_.GetBounds = &Host::GetBounds;
  ppix_.GetRowBytes = &Host::GetRowBytes;
  ppix_.GetPixelFormat = &Host::GetPixelFormat;
  time_.GetTicksPerSecond = &Host::GetTicksPerSecond;
  appInfo_.GetAppInfo = &Host::GetAppInfo;
  // Address space only: PROT_NONE with MAP_NORESERVE commits no memory, and any read or write
  // through a handle faults.
  void* range = mmap(nullptr, kHandleBytes, PROT_NONE, MAP_PRIVATE | MAP_ANONYMOUS | MAP_NORESERVE, -1, 0);
  if (range == MAP_FAILED) throw std::runtime_error("premiere-host: no address range for picture handles");
  handles_ = static_cast<uint8_t*>(range);
  std::lock_guard<std::mutex> lock(g_currentMu);
  // Replaces any Host made earlier as the one the static suite functions reach.
  g_current = this;
}

Host::~Host() {
  {
    std::lock_guard<std::mutex> lock(g_currentMu);
    // Cleared only if it is still this Host, so a newer Host stays current.
    if (g_current == this) g_current = nullptr;
  }
  if (dl_) {
    // Shutdown first, then the entry point with the unload flag, and only then dlclose, since both
    // calls run code from the library.
    if (module_.Shutdown) module_.Shutdown(&stdParms_);
    auto entry = reinterpret_cast<tmEntryFunc>(dlsym(dl_, kTmEntryName));
    if (entry) entry(4, kPrFalse, &suites_, &module_);
    dlclose(dl_);
  }
  munmap(handles_, kHandleBytes);
}

Host* Host::Current() {
  std::lock_guard<std::mutex> lock(g_currentMu);
  return g_current;
}

bool Host::Load(const std::string& binary, std::string* error) {
  // dl_ is kept even when a later step fails, so the destructor still closes the library.
  dl_ = dlopen(binary.c_str(), RTLD_NOW | RTLD_LOCAL);
  if (!dl_) {
    *error = dlerror();
    return false;
  }
  auto entry = reinterpret_cast<tmEntryFunc>(dlsym(dl_, kTmEntryName));
  if (!entry) {
    *error = std::string("no ") + kTmEntryName + " in " + binary;
    return false;
  }
  const tmResult r = Enter(entry);
  if (r != tmResult_Success) {
    *error = kTmEntryName + std::string(" answered ") + std::to_string(r);
    return false;
  }
  return true;
}

tmResult Host::Enter(tmEntryFunc entry) {
  return entry(4, kPrTrue, &suites_, &module_);
}

PPixHand Host::NewPicture(std::shared_ptr<const PixelStore> store) {
  // Read into locals before the move, because function arguments are evaluated in no fixed order
  // and `store` may already be empty when they are read.
  const int32_t rowBytes = store->rowBytes;
  const PrPixelFormat format = store->format;
  return NewPicture(std::move(store), rowBytes, format);
}

PPixHand Host::NewPicture(std::shared_ptr<const PixelStore> store, int32_t rowBytes, PrPixelFormat format,
                          bool nullPixels) {
  auto picture = std::make_unique<Picture>();
  picture->store = std::move(store);
  picture->rowBytes = rowBytes;
  picture->format = format;
  picture->nullPixels = nullPixels;
  std::lock_guard<std::mutex> lock(mu_);
  // Ids are never reused, so 2^27 pictures exhaust the range and the next one throws.
  if (nextId_ >= kHandleBytes / kHandleStride)
    throw std::runtime_error("premiere-host: out of picture handles");
  const uint64_t id = nextId_++;
  live_[id] = std::move(picture);
  // disposed_ is indexed by id and grows by one bit per picture.
  disposed_.push_back(false);
  ++counts_.handed;
  // The handle is base + id * stride; e.g. id 3 with 8-byte slots is base + 24.
  return reinterpret_cast<PPixHand>(handles_ + id * kHandleStride);
}

PictureCounts Host::Counts() const {
  std::lock_guard<std::mutex> lock(mu_);
  return counts_;
}

int Host::Acquired(const std::string& suite) const {
  std::lock_guard<std::mutex> lock(mu_);
  auto it = acquired_.find(suite);
  return it == acquired_.end() ? 0 : it->second;
}

int Host::Released(const std::string& suite) const {
  std::lock_guard<std::mutex> lock(mu_);
  auto it = released_.find(suite);
  return it == released_.end() ? 0 : it->second;
}

void Host::ThrowIn(const std::string& function, const std::string& what) {
  std::lock_guard<std::mutex> lock(mu_);
  toThrow_[function] = what;
}

// The entry is erased under the lock, so each ThrowIn fires once. The throw happens after the lock
// is released.
void Host::MaybeThrow(const std::string& function) {
  std::string what;
  {
    std::lock_guard<std::mutex> lock(mu_);
    auto it = toThrow_.find(function);
    if (it == toThrow_.end()) return;
    what = it->second;
    toThrow_.erase(it);
  }
  if (what.empty()) throw 7;
  throw std::runtime_error(what);
}

int64_t Host::IdOf(PPixHand hand) const {
  const auto at = reinterpret_cast<uintptr_t>(hand), base = reinterpret_cast<uintptr_t>(handles_);
  // Rejects addresses below the range, at or past the first unissued slot, or off a slot boundary.
  // Callers hold mu_ while this reads nextId_.
  if (at < base || at >= base + nextId_ * kHandleStride || (at - base) % kHandleStride) return -1;
  return int64_t((at - base) / kHandleStride);
}

Host::Picture* Host::Find(PPixHand hand) {
  const int64_t id = IdOf(hand);
  if (id < 0) return nullptr;
  auto it = live_.find(uint64_t(id));
  return it == live_.end() ? nullptr : it->second.get();
}

// A suite is given out only when its name and version match and the config enables it. Only
// successful acquisitions are counted.
SPErr Host::AcquireSuite(const char* name, int32_t version, const void** suite) {
  Host* h = Current();
  if (!h || !name || !suite) return -1;
  *suite = nullptr;
  const std::string n = name;
  if (n == kPrSDKPPixSuite && version == kPrSDKPPixSuiteVersion && h->config_.ppixSuite) *suite = &h->ppix_;
  if (n == kPrSDKTimeSuite && version == kPrSDKTimeSuiteVersion && h->config_.timeSuite) *suite = &h->time_;
  if (n == kPrSDKAppInfoSuite && version == kPrSDKAppInfoSuiteVersion && h->config_.appInfoSuite)
    *suite = &h->appInfo_;
  if (!*suite) return -1;
  std::lock_guard<std::mutex> lock(h->mu_);
  ++h->acquired_[n];
  return 0;
}

// Counts every release by name, including names never acquired, and never fails for a known name.
SPErr Host::ReleaseSuite(const char* name, int32_t) {
  Host* h = Current();
  if (!h || !name) return -1;
  std::lock_guard<std::mutex> lock(h->mu_);
  ++h->released_[name];
  return 0;
}

SPBasicSuite* Host::GetBasic() {
  Host* h = Current();
  return h ? &h->basic_ : nullptr;
}

// Three outcomes: an address never issued counts as unknown, a second Dispose of an issued id
// counts as twice, and otherwise the record is dropped and the disposed bit set. Only the first
// Dispose succeeds.
prSuiteError Host::Dispose(PPixHand hand) {
  Host* h = Current();
  if (!h) return suiteError_Fail;
  std::lock_guard<std::mutex> lock(h->mu_);
  const int64_t id = h->IdOf(hand);
  if (id < 0) {
    ++h->counts_.unknown;
    return suiteError_Fail;
  }
  if (h->disposed_[size_t(id)]) {
    ++h->counts_.twice;
    return suiteError_Fail;
  }
  h->disposed_[size_t(id)] = true;
  h->live_.erase(uint64_t(id));
  ++h->counts_.disposed;
  return suiteError_NoError;
}

prSuiteError Host::GetPixels(PPixHand hand, PrPPixBufferAccess, char** out) {
  Host* h = Current();
  if (!h || !out) return suiteError_Fail;
  {
    std::lock_guard<std::mutex> lock(h->mu_);
    Picture* p = h->Find(hand);
    *out = nullptr;
    if (!p) return suiteError_Fail;
    if (!p->nullPixels) *out = reinterpret_cast<char*>(const_cast<uint8_t*>(p->store->bytes.data()));
  }
  // Runs after the lock is released and after *out is set, so a test throw still leaves the
  // pointer written.
  h->MaybeThrow("GetPixels");
  return *out ? suiteError_NoError : suiteError_Fail;
}

prSuiteError Host::GetBounds(PPixHand hand, prRect* out) {
  Host* h = Current();
  if (!h || !out) return suiteError_Fail;
  std::lock_guard<std::mutex> lock(h->mu_);
  Picture* p = h->Find(hand);
  if (!p) return suiteError_Fail;
  out->top = 0;
  out->left = 0;
  out->bottom = int16_t(p->store->height);
  out->right = int16_t(p->store->width);
  return suiteError_NoError;
}

prSuiteError Host::GetRowBytes(PPixHand hand, csSDK_int32* out) {
  Host* h = Current();
  if (!h || !out) return suiteError_Fail;
  std::lock_guard<std::mutex> lock(h->mu_);
  Picture* p = h->Find(hand);
  if (!p) return suiteError_Fail;
  *out = p->rowBytes;
  return suiteError_NoError;
}

prSuiteError Host::GetPixelFormat(PPixHand hand, PrPixelFormat* out) {
  Host* h = Current();
  if (!h || !out) return suiteError_Fail;
  std::lock_guard<std::mutex> lock(h->mu_);
  Picture* p = h->Find(hand);
  if (!p) return suiteError_Fail;
  *out = p->format;
  return suiteError_NoError;
}

// Needs no Host, so it answers even when none is current.
prSuiteError Host::GetTicksPerSecond(PrTime* out) {
  if (!out) return suiteError_Fail;
  *out = kTicksPerSecond;
  return suiteError_NoError;
}

prSuiteError Host::GetAppInfo(PrAppInfoSelector selector, void* out) {
  Host* h = Current();
  if (!h || !out || selector != kAppInfo_AppFourCC) return suiteError_Fail;
  h->MaybeThrow("GetAppInfo");
  const uint32_t code = h->config_.appCode;
  // Writes exactly the four bytes of the code into `out`.
  std::memcpy(out, &code, sizeof code);
  return suiteError_NoError;
}

// ---- the generated sequence

Levels ExpectedLevels(int32_t x, int32_t y, int32_t width, int32_t height, int64_t frame) {
  // The marker starts at frame*16 modulo the width; e.g. width 1920 and frame 2 give columns 32 to
  // 39 white. Blue at x 1, y 0, frame 0 is 149.
  const int64_t marker = (frame * 16) % width;
  if (x >= marker && x < marker + 8) return {1023, 1023, 1023};
  return {uint32_t(int64_t(x) * 1023 / (width > 1 ? width - 1 : 1)),
          uint32_t(int64_t(y) * 1023 / (height > 1 ? height - 1 : 1)),
          uint32_t(((int64_t(x) + 2 * y) * 149 + frame * 401) % 1024)};
}

std::shared_ptr<PixelStore> RenderFrame(int32_t width, int32_t height, int64_t frame, PrPixelFormat format,
                                        int32_t padding) {
  auto store = std::make_shared<PixelStore>();
  store->width = width;
  store->height = height;
  store->format = format;
  const bool isFloat = format == PrPixelFormat_BGRA_4444_32f;
  // 16 bytes per pixel for four floats, 4 for four bytes, plus padding. The buffer is zeroed, so
  // padding bytes stay 0.
  store->rowBytes = width * (isFloat ? 16 : 4) + padding;
  store->bytes.assign(size_t(store->rowBytes) * size_t(height), 0);
  for (int32_t i = 0; i < height; ++i) {
    const int32_t y = height - 1 - i;  // host row i is picture row height-1-i
    uint8_t* row = store->bytes.data() + size_t(i) * size_t(store->rowBytes);
    for (int32_t x = 0; x < width; ++x) {
      const Levels l = ExpectedLevels(x, y, width, height, frame);
      if (isFloat) {
        const float px[4] = {float(l.b) / 1023.0f, float(l.g) / 1023.0f, float(l.r) / 1023.0f, 1.0f};
        std::memcpy(row + size_t(x) * 16, px, 16);
      } else {
        // A right shift by 2 maps 10-bit levels to 8 bits, so 1023 becomes 255. Blue is written
        // first to match the byte order.
        const uint8_t px[4] = {uint8_t(l.b >> 2), uint8_t(l.g >> 2), uint8_t(l.r >> 2), 255};
        std::memcpy(row + size_t(x) * 4, px, 4);
      }
    }
  }
  return store;
}

float ToneSample(int channel, int64_t n) {
  const double hz = channel == 0 ? 440.0 : 660.0;
  // The index is taken modulo 48000 to keep the sine's argument small. At 48000 samples a second,
  // 440 and 660 Hz both complete whole cycles in that span, so the wave stays continuous.
  return float(0.25 * std::sin(2.0 * M_PI * hz * double(n % 48000) / 48000.0));
}

float MarkerSample(int64_t n) {
  // A ramp from -0.5 up to just below 0.5 in steps of 2^-20. Every value fits a float exactly,
  // since it needs at most 20 fraction bits.
  return float(n % kMarkerPeriod) / float(kMarkerPeriod) - 0.5f;
}

int64_t MarkerPosition(float value) {
  // The inverse of MarkerSample, checked by a round trip so only exact ramp values pass; e.g. 0.0
  // gives 2^19.
  const int64_t position = std::llround((double(value) + 0.5) * double(kMarkerPeriod));
  if (position < 0 || position >= kMarkerPeriod || MarkerSample(position) != value) return -1;
  return position;
}

void StampFrame(PixelStore* store, int64_t number) {
  const bool isFloat = store->format == PrPixelFormat_BGRA_4444_32f;
  const size_t pixelBytes = isFloat ? 16 : 4;
  // Each bit's block is drawn only when it fits fully within the width, so a narrow picture
  // carries fewer bits.
  for (int bit = 0; bit < kStampBits && (bit + 1) * kStampBlock <= store->width; ++bit) {
    const float level = (number >> bit) & 1 ? 1.0f : 0.0f;
    for (int32_t y = 0; y < kStampBlock && y < store->height; ++y) {
      // Picture row y is buffer row height-1-y, because the buffer holds the bottom row first;
      // this puts the stamp at the picture's top.
      uint8_t* row = store->bytes.data() + size_t(store->height - 1 - y) * size_t(store->rowBytes);
      for (int32_t x = bit * kStampBlock; x < (bit + 1) * kStampBlock; ++x) {
        if (isFloat) {
          const float px[4] = {level, level, level, 1.0f};
          std::memcpy(row + size_t(x) * pixelBytes, px, sizeof px);
        } else {
          const uint8_t v = level > 0 ? 255 : 0;
          const uint8_t px[4] = {v, v, v, 255};
          std::memcpy(row + size_t(x) * pixelBytes, px, sizeof px);
        }
      }
    }
  }
}

}  // namespace premierehost
