// pelko-test-sender: a plug-in stand-in that speaks the frame transport
// through the platform layer and sends what its commands say, well formed or
// not. Runs from a (signed or unsigned) .app bundle so Studio's trust check
// sees a real process. Commands on standard input, one per line; every
// command answers one line "ok <verb> ..." or "error <verb> <reason>".
//
//   lookup [ms]                 find the receiver (retry until ms, default 10000)
//   connect <host> [version]
//   control <host> <word>
//   deactivate <host>
//   audio <host> <channels>
//   video <host> <BGRA|l10r> <w> <h> [seed=N] [rate=N/D] [flags=N] [sent=now|N]
//         [surface=WxH] [surfacefmt=XXXX] [bpe=N] [ports=N] [descriptors=N] [datasize=N]
//   burst <n> <same arguments as video>      n pictures in a row
//   stream <host> <BGRA|l10r> <w> <h> <fps> <seconds> [stamps=<file>]   paced, from a pool of six
//         surfaces; with stamps, each picture carries its number (from 1) at its top left
//         (hosts/picture_stamp.h), and <file> gets "sent <k> <number> <CLOCK_MONOTONIC ns after
//         the send>" per picture
//   pooled <host> <BGRA|l10r> <w> <h> <n>   n pictures at 60 a second from the plug-ins' SurfacePool
//   pool-free <BGRA|l10r> <w> <h>           "ok pool-free <k>": buffers that pool can hand out now
//   ring [channels=N] [rate=HZ] [size=BYTES]   create the AudioRing with this header
//   unring                      unmap it and remove its name
//   write <frames>              append frames of the test sound, no doorbell
//   sound <host> <seconds> [block=N] [doorbell=CHANNELS]   real time: a block and a doorbell each
//   play <seconds>              play a tone to the sound server (this process's own sound)
//   hold-name / release-name    register / give up the receiver's name ourselves
//   pid                         "ok pid <pid>"
//   load <path>                 load a shared library into this process (as a host loads a plug-in)
//   quit
#include <dlfcn.h>
#include <pulse/error.h>
#include <pulse/simple.h>
#include <sys/mman.h>
#include <unistd.h>

#include <algorithm>
#include <atomic>
#include <chrono>
#include <cstdio>
#include <cstring>
#include <ctime>
#include <iostream>
#include <map>
#include <memory>
#include <sstream>
#include <string>
#include <thread>
#include <vector>

#include "hosts/picture_stamp.h"
#include "platform/clock/clock.h"
#include "platform/mach/ports.h"
#include "platform/shm/shm.h"
#include "platform/surface/surface.h"
#include "tests/studio_transmit/pattern.h"
#include "tests/studio_transmit/signal.h"
#include "transport/audio_ring.h"
#include "transport/protocol.h"
#include "transport/surface_pool.h"

using namespace platform;

namespace {

std::shared_ptr<MachSendPort> g_port;
std::shared_ptr<MachReceivePort> g_held;

// The AudioRing this sender produces into.
void* g_ring = nullptr;
size_t g_ring_size = 0;
uint32_t g_ring_channels = 2;
uint32_t g_ring_rate = 48000;  // the rate the test sound is made at
uint64_t g_next_frame = 0;     // the next frame of the test sound
std::thread g_player;

void Say(const std::string& line) {
  std::fputs((line + "\n").c_str(), stdout);
  std::fflush(stdout);
}

OSType Code(const std::string& s) {
  if (s.size() != 4) return 0;
  return (OSType(uint8_t(s[0])) << 24) | (OSType(uint8_t(s[1])) << 16) | (OSType(uint8_t(s[2])) << 8) |
         OSType(uint8_t(s[3]));
}

template <class T>
std::vector<uint8_t> Bytes(const T& record) {
  std::vector<uint8_t> out(sizeof record);
  std::memcpy(out.data(), &record, sizeof record);
  return out;
}

// Sends the components; "ok" when delivered before the message's time-out.
bool Send(pelko::MessageKind kind, std::vector<PortComponent> components, std::string* why) {
  if (!g_port) {
    *why = "no receiver (lookup first)";
    return false;
  }
  try {
    if (PortMessage(g_port, std::move(components), static_cast<int32_t>(kind))
            .SendBeforeTimeout(pelko::MessageTimeout(kind))) {
      return true;
    }
    *why = "timed out";
  } catch (const PortException& e) {
    *why = e.name();
  }
  return false;
}

void FillPattern(IOSurfaceRef surface, uint32_t seed) {
  const uint32_t w = static_cast<uint32_t>(IOSurfaceGetWidth(surface));
  const uint32_t h = static_cast<uint32_t>(IOSurfaceGetHeight(surface));
  const size_t row = IOSurfaceGetBytesPerRow(surface);
  const bool ten = IOSurfaceGetPixelFormat(surface) == kCVPixelFormatType_30RGBLEPackedWideGamut;
  IOSurfaceLock(surface, 0, nullptr);
  auto* base = static_cast<uint8_t*>(IOSurfaceGetBaseAddress(surface));
  for (uint32_t y = 0; y < h; ++y) {
    auto* px = reinterpret_cast<uint32_t*>(base + y * row);
    for (uint32_t x = 0; x < w; ++x) {
      px[x] = ten ? transmit_test::PackL10r(transmit_test::Pattern10(x, y, w, h, seed))
                  : transmit_test::PackBgra(transmit_test::Pattern8(x, y, w, h, seed));
    }
  }
  IOSurfaceUnlock(surface, 0, nullptr);
}

// The picture's number as the stamp's white and black blocks.
void Stamp(IOSurfaceRef surface, uint64_t number) {
  const uint32_t w = static_cast<uint32_t>(IOSurfaceGetWidth(surface));
  const uint32_t h = static_cast<uint32_t>(IOSurfaceGetHeight(surface));
  const size_t row = IOSurfaceGetBytesPerRow(surface);
  const bool ten = IOSurfaceGetPixelFormat(surface) == kCVPixelFormatType_30RGBLEPackedWideGamut;
  IOSurfaceLock(surface, 0, nullptr);
  auto* base = static_cast<uint8_t*>(IOSurfaceGetBaseAddress(surface));
  constexpr uint32_t kBlock = pelko::stamp::kBlock;
  for (int bit = 0; bit < pelko::stamp::kBits && uint32_t(bit + 1) * kBlock <= w; ++bit) {
    const bool one = pelko::stamp::BitSet(int64_t(number), bit);
    const uint32_t value = ten ? (one ? 0xffffffffu : 3u << 30) : (one ? 0xffffffffu : 0xff000000u);
    for (uint32_t y = 0; y < kBlock && y < h; ++y) {
      auto* px = reinterpret_cast<uint32_t*>(base + y * row);
      std::fill(px + uint32_t(bit) * kBlock, px + uint32_t(bit + 1) * kBlock, value);
    }
  }
  IOSurfaceUnlock(surface, 0, nullptr);
}

uint64_t MonotonicNs() {
  timespec ts{};
  clock_gettime(CLOCK_MONOTONIC, &ts);
  return uint64_t(ts.tv_sec) * 1000000000ull + uint64_t(ts.tv_nsec);
}

struct VideoArgs {
  std::string host;
  OSType format = 0;
  uint32_t w = 0, h = 0;
  std::map<std::string, std::string> opts;
};

bool ParseVideo(std::istringstream& in, VideoArgs* v, std::string* why) {
  std::string fmt;
  if (!(in >> v->host >> fmt >> v->w >> v->h)) {
    *why = "usage: video <host> <BGRA|l10r> <w> <h> [key=value...]";
    return false;
  }
  v->format = Code(fmt);
  std::string kv;
  while (in >> kv) {
    const size_t eq = kv.find('=');
    if (eq == std::string::npos) {
      *why = "bad option " + kv;
      return false;
    }
    v->opts[kv.substr(0, eq)] = kv.substr(eq + 1);
  }
  return true;
}

uint32_t Opt(const VideoArgs& v, const std::string& key, uint32_t fallback) {
  auto it = v.opts.find(key);
  return it == v.opts.end() ? fallback : static_cast<uint32_t>(std::stoul(it->second));
}

bool SendVideo(const VideoArgs& v, uint32_t seed, std::string* why) {
  uint32_t sw = v.w, sh = v.h;
  if (auto it = v.opts.find("surface"); it != v.opts.end())
    std::sscanf(it->second.c_str(), "%ux%u", &sw, &sh);
  OSType sf = v.format;
  if (auto it = v.opts.find("surfacefmt"); it != v.opts.end()) sf = Code(it->second);
  IOSurfaceRef surface = IOSurfaceCreate(static_cast<int32_t>(sw), static_cast<int32_t>(sh), sf,
                                         static_cast<int32_t>(Opt(v, "bpe", 4)));
  if (!surface) {
    *why = "no surface";
    return false;
  }
  FillPattern(surface, seed);

  uint32_t num = 60, den = 1;
  if (auto it = v.opts.find("rate"); it != v.opts.end()) std::sscanf(it->second.c_str(), "%u/%u", &num, &den);
  pelko::VideoPayload p{};
  p.width = v.w;
  p.height = v.h;
  p.rateNum = num;
  p.rateDen = den;
  p.flags = Opt(v, "flags", 1);
  auto sent = v.opts.find("sent");
  p.timeUs = sent == v.opts.end() || sent->second == "now" ? static_cast<int64_t>(UptimeUs())
                                                           : std::stoll(sent->second);
  pelko::WriteSourceId(p.sourceId, v.host);
  std::vector<uint8_t> data = Bytes(p);
  data.resize(Opt(v, "datasize", static_cast<uint32_t>(data.size())));

  const mach_port_t port = IOSurfaceCreateMachPort(surface);
  std::vector<mach_port_t> extra_ports;
  std::vector<PortComponent> components = {PortRight{port}, data};
  for (uint32_t i = 1; i < Opt(v, "ports", 1); ++i) {
    extra_ports.push_back(IOSurfaceCreateMachPort(surface));
    components.emplace_back(std::in_place_type<PortRight>, PortRight{extra_ports.back()});
  }
  while (components.size() < Opt(v, "descriptors", 0)) {
    components.emplace_back(std::in_place_type<std::vector<uint8_t>>, 8, 0x55);
  }
  const bool ok = Send(pelko::MessageKind::Video, std::move(components), why);
  mach_port_deallocate(port);
  for (mach_port_t p2 : extra_ports) mach_port_deallocate(p2);
  IOSurfaceRelease(surface);
  return ok;
}

// Sends at the given rate for `seconds`; surfaces are reused only once the
// receiver let go of them (use count 0).
std::string Stream(const VideoArgs& v, uint32_t fps, uint32_t seconds, const std::string& stamps) {
  std::unique_ptr<FILE, int (*)(FILE*)> log(nullptr, std::fclose);
  if (!stamps.empty()) {
    log.reset(std::fopen(stamps.c_str(), "w"));
    if (!log) return "error stream cannot write " + stamps;
  }
  std::vector<std::pair<uint64_t, uint64_t>> sentAt;  // written after the run, off the paced loop
  std::vector<IOSurfaceRef> pool;
  for (int i = 0; i < 6; ++i) {
    IOSurfaceRef s = IOSurfaceCreate(static_cast<int32_t>(v.w), static_cast<int32_t>(v.h), v.format, 4);
    if (!s) return "error stream no surface";
    FillPattern(s, static_cast<uint32_t>(i));
    pool.push_back(s);
  }
  pelko::VideoPayload p{};
  p.width = v.w;
  p.height = v.h;
  p.rateNum = fps;
  p.rateDen = 1;
  p.flags = 1;
  pelko::WriteSourceId(p.sourceId, v.host);
  uint64_t sent = 0, busy = 0, failed = 0;
  size_t next = 0;
  const auto period = std::chrono::nanoseconds(1000000000 / fps);
  auto deadline = std::chrono::steady_clock::now();
  const uint64_t frames = uint64_t(fps) * seconds;
  for (uint64_t f = 0; f < frames; ++f) {
    deadline += period;
    IOSurfaceRef surface = nullptr;
    for (size_t k = 0; k < pool.size() && !surface; ++k) {
      IOSurfaceRef candidate = pool[(next + k) % pool.size()];
      if (!IOSurfaceIsInUse(candidate)) {
        surface = candidate;
        next = (next + k + 1) % pool.size();
      }
    }
    if (!surface) {
      ++busy;
    } else {
      if (log) Stamp(surface, f + 1);
      p.timeUs = static_cast<int64_t>(UptimeUs());
      const mach_port_t port = IOSurfaceCreateMachPort(surface);
      std::string why;
      if (Send(pelko::MessageKind::Video, {PortRight{port}, Bytes(p)}, &why)) {
        ++sent;
        if (log) sentAt.emplace_back(f + 1, MonotonicNs());
      } else {
        ++failed;
      }
      mach_port_deallocate(port);
    }
    std::this_thread::sleep_until(deadline);
  }
  for (IOSurfaceRef s : pool) IOSurfaceRelease(s);
  for (const auto& [number, ns] : sentAt) {
    std::fprintf(log.get(), "sent 0 %llu %llu\n", static_cast<unsigned long long>(number),
                 static_cast<unsigned long long>(ns));
  }
  if (log && std::fflush(log.get()) != 0) return "error stream cannot write " + stamps;
  return "ok stream sent=" + std::to_string(sent) + " busy=" + std::to_string(busy) +
         " failed=" + std::to_string(failed);
}

pelko::SurfacePool g_pool;  // as a plug-in instance keeps it

std::string Pooled(const VideoArgs& v, uint32_t n) {
  pelko::VideoPayload p{};
  p.width = v.w;
  p.height = v.h;
  p.rateNum = 60;
  p.rateDen = 1;
  p.flags = 1;
  pelko::WriteSourceId(p.sourceId, v.host);
  uint32_t sent = 0, busy = 0, failed = 0;
  for (uint32_t i = 0; i < n; ++i) {
    if (i > 0) std::this_thread::sleep_for(std::chrono::microseconds(16667));
    CVPixelBufferRef buffer = g_pool.Take(static_cast<int32_t>(v.w), static_cast<int32_t>(v.h), v.format);
    if (!buffer) {
      ++busy;
      continue;
    }
    IOSurfaceRef surface = CVPixelBufferGetIOSurface(buffer);
    FillPattern(surface, i);
    p.timeUs = static_cast<int64_t>(UptimeUs());
    const mach_port_t port = IOSurfaceCreateMachPort(surface);
    std::string why;
    (Send(pelko::MessageKind::Video, {PortRight{port}, Bytes(p)}, &why) ? sent : failed) += 1;
    mach_port_deallocate(port);
    CVPixelBufferRelease(buffer);
  }
  return "ok pooled sent=" + std::to_string(sent) + " busy=" + std::to_string(busy) +
         " failed=" + std::to_string(failed);
}

std::string PoolFree(OSType format, uint32_t w, uint32_t h) {
  std::vector<CVPixelBufferRef> taken;
  while (CVPixelBufferRef b = g_pool.Take(static_cast<int32_t>(w), static_cast<int32_t>(h), format)) {
    taken.push_back(b);
  }
  for (CVPixelBufferRef b : taken) CVPixelBufferRelease(b);
  return "ok pool-free " + std::to_string(taken.size());
}

std::map<std::string, std::string> Options(std::istringstream& in) {
  std::map<std::string, std::string> opts;
  std::string kv;
  while (in >> kv) {
    const size_t eq = kv.find('=');
    if (eq != std::string::npos) opts[kv.substr(0, eq)] = kv.substr(eq + 1);
  }
  return opts;
}

uint64_t Num(const std::map<std::string, std::string>& opts, const std::string& key, uint64_t fallback) {
  auto it = opts.find(key);
  return it == opts.end() ? fallback : std::stoull(it->second);
}

std::string MakeRing(std::istringstream& in) {
  if (g_ring) return "error ring already open";
  const auto opts = Options(in);
  g_ring_channels = static_cast<uint32_t>(Num(opts, "channels", 2));
  const uint32_t rate = static_cast<uint32_t>(Num(opts, "rate", 48000));
  g_ring_rate = rate >= 8000 && rate <= 192000 ? rate : 48000;
  g_ring_size = Num(opts, "size", pelko::kAudioRingSize);
  std::string why;
  ShmUnlink(pelko::kAudioRingName);  // one a killed sender left behind
  const int fd = ShmCreateExclusive(pelko::kAudioRingName, &why);
  if (fd < 0) return "error ring " + why;
  if (ftruncate(fd, static_cast<off_t>(g_ring_size)) != 0) {
    close(fd);
    return "error ring ftruncate";
  }
  void* mapping = mmap(nullptr, g_ring_size, PROT_READ | PROT_WRITE, MAP_SHARED, fd, 0);
  close(fd);
  if (mapping == MAP_FAILED) return "error ring mmap";
  g_ring = mapping;
  if (g_ring_size >= pelko::kAudioRingSize) {
    pelko::AudioRingHeader* h = pelko::RingHeader(g_ring);
    h->sampleRate = rate;
    h->channelCount = g_ring_channels;
    h->bytesPerFrame = 4 * g_ring_channels;
    pelko::AudioRingAttach(g_ring);
  }
  g_next_frame = 0;
  return "ok ring";
}

std::string DropRing() {
  if (g_ring) munmap(g_ring, g_ring_size);
  g_ring = nullptr;
  ShmUnlink(pelko::kAudioRingName);
  return "ok unring";
}

// Appends `frames` frames of the test sound; false when the ring is full.
bool WriteSound(uint32_t frames) {
  std::vector<float> block(size_t(frames) * g_ring_channels);
  for (uint32_t i = 0; i < frames; ++i) {
    for (uint32_t c = 0; c < g_ring_channels; ++c) {
      block[size_t(i) * g_ring_channels + c] =
          transmit_test::Signal(g_next_frame + i, c, g_ring_channels, g_ring_rate);
    }
  }
  if (pelko::AudioRingWrite(g_ring, block.data(), frames, block.size() * sizeof(float)) !=
      pelko::RingWrite::Written) {
    return false;
  }
  g_next_frame += frames;
  return true;
}

bool Doorbell(const std::string& host, uint32_t channels, std::string* why) {
  pelko::AudioPayload p{};
  p.channelCount = channels;
  pelko::WriteSourceId(p.sourceId, host);
  return Send(pelko::MessageKind::Audio, {Bytes(p)}, why);
}

// Real time at the ring's rate: one block per block period, and a doorbell
// for it unless the last doorbell is still waiting to be read (it will take
// this block too), as a producer coalesces them; a doorbell that waited 100 ms
// goes out anyway ("late"). The last block is always rung for.
std::string Sound(std::istringstream& in) {
  std::string host;
  double seconds = 0;
  if (!(in >> host >> seconds) || !g_ring) return "error sound usage: sound <host> <seconds> (after ring)";
  const auto opts = Options(in);
  const uint32_t block = static_cast<uint32_t>(Num(opts, "block", 1024));
  const uint32_t doorbell = static_cast<uint32_t>(Num(opts, "doorbell", g_ring_channels));
  const uint64_t blocks = static_cast<uint64_t>(seconds * g_ring_rate / block);
  const auto period = std::chrono::nanoseconds(uint64_t(block) * 1000000000 / g_ring_rate);
  pelko::AudioRingHeader* header = pelko::RingHeader(g_ring);
  auto index = [](uint64_t& field) {
    return std::atomic_ref<uint64_t>(field).load(std::memory_order_acquire);
  };
  auto deadline = std::chrono::steady_clock::now();
  auto rung_at = deadline - std::chrono::seconds(1);
  uint64_t written = 0, full = 0, failed = 0, rung = 0, late = 0, pending_until = 0;
  std::string why;
  for (uint64_t b = 0; b < blocks; ++b) {
    if (WriteSound(block)) {
      written += block;
    } else {
      ++full;
    }
    const auto now = std::chrono::steady_clock::now();
    const bool pending = index(header->readIndex) < pending_until;
    if (!pending || now - rung_at > std::chrono::milliseconds(100) || b + 1 == blocks) {
      late += pending;
      pending_until = index(header->writeIndex);
      rung_at = now;
      ++rung;
      if (!Doorbell(host, doorbell, &why)) ++failed;
    }
    deadline += period;
    std::this_thread::sleep_until(deadline);
  }
  return "ok sound frames=" + std::to_string(written) + " full=" + std::to_string(full) +
         " failed=" + std::to_string(failed) + " doorbells=" + std::to_string(rung) +
         " late=" + std::to_string(late) + " next=" + std::to_string(g_next_frame);
}

// This process's own sound, as an editing application plays it: a 1 kHz tone
// to the sound server's default output.
std::string Play(std::istringstream& in) {
  double seconds = 0;
  if (!(in >> seconds)) return "error play usage: play <seconds>";
  if (g_player.joinable()) g_player.join();
  static const pa_sample_spec kSpec = {PA_SAMPLE_FLOAT32LE, 48000, 2};
  int error = 0;
  pa_simple* out = pa_simple_new(nullptr, "pelko-test-sender", PA_STREAM_PLAYBACK, nullptr, "tone", &kSpec,
                                 nullptr, nullptr, &error);
  if (!out) return std::string("error play ") + pa_strerror(error);
  g_player = std::thread([out, seconds] {
    const uint64_t frames = static_cast<uint64_t>(seconds * 48000);
    std::vector<float> block(480 * 2);
    for (uint64_t f = 0; f < frames; f += 480) {
      for (uint32_t i = 0; i < 480; ++i) block[2 * i] = block[2 * i + 1] = transmit_test::Tone(f + i, 48000);
      if (pa_simple_write(out, block.data(), block.size() * sizeof(float), nullptr) < 0) break;
    }
    pa_simple_drain(out, nullptr);
    pa_simple_free(out);
  });
  return "ok play";
}

std::string Run(const std::string& line) {
  std::istringstream in(line);
  std::string verb;
  in >> verb;
  std::string why;
  if (verb == "load") {
    std::string path;
    in >> path;
    return dlopen(path.c_str(), RTLD_NOW | RTLD_LOCAL) ? "ok load" : std::string("error load ") + dlerror();
  }
  if (verb == "lookup") {
    int ms = 10000;
    in >> ms;
    const auto end = std::chrono::steady_clock::now() + std::chrono::milliseconds(ms);
    for (;;) {
      g_port = MachBootstrapServer::sharedInstance().portForName(pelko::kServiceName);
      if (g_port) return "ok lookup";
      if (std::chrono::steady_clock::now() >= end) return "error lookup not found";
      std::this_thread::sleep_for(std::chrono::milliseconds(20));
    }
  }
  if (verb == "connect") {
    std::string host, version = pelko::kPluginVersion;
    in >> host >> version;
    pelko::ConnectPayload p{};
    std::memcpy(p.version, version.data(), std::min(version.size(), sizeof p.version));
    pelko::WriteSourceId(p.sourceId, host);
    return Send(pelko::MessageKind::Connect, {Bytes(p)}, &why) ? "ok connect" : "error connect " + why;
  }
  if (verb == "control") {
    std::string host;
    uint32_t word = 0;
    in >> host >> word;
    pelko::ControlPayload p{};
    pelko::WriteSourceId(p.sourceId, host);
    p.control = word;
    return Send(pelko::MessageKind::Control, {Bytes(p)}, &why) ? "ok control" : "error control " + why;
  }
  if (verb == "deactivate") {
    std::string host;
    in >> host;
    pelko::DeactivatePayload p{};
    pelko::WriteSourceId(p.sourceId, host);
    return Send(pelko::MessageKind::Deactivate, {Bytes(p)}, &why) ? "ok deactivate"
                                                                  : "error deactivate " + why;
  }
  if (verb == "audio") {
    std::string host;
    uint32_t channels = 2;
    in >> host >> channels;
    pelko::AudioPayload p{};
    p.channelCount = channels;
    pelko::WriteSourceId(p.sourceId, host);
    return Send(pelko::MessageKind::Audio, {Bytes(p)}, &why) ? "ok audio" : "error audio " + why;
  }
  if (verb == "video" || verb == "burst") {
    uint32_t n = 1;
    if (verb == "burst" && !(in >> n)) return "error burst usage: burst <n> <video arguments>";
    VideoArgs v;
    if (!ParseVideo(in, &v, &why)) return "error " + verb + " " + why;
    uint32_t sent = 0;
    for (uint32_t i = 0; i < n; ++i) sent += SendVideo(v, Opt(v, "seed", 0) + i, &why);
    if (sent != n) return "error " + verb + " " + std::to_string(n - sent) + " not sent: " + why;
    return "ok " + verb;
  }
  if (verb == "stream") {
    VideoArgs v;
    std::string fmt;
    uint32_t fps = 0, seconds = 0;
    if (!(in >> v.host >> fmt >> v.w >> v.h >> fps >> seconds) || fps == 0) {
      return "error stream usage: stream <host> <fmt> <w> <h> <fps> <seconds> [stamps=<file>]";
    }
    v.format = Code(fmt);
    std::string stamps;
    if (std::string word; in >> word) {
      if (word.rfind("stamps=", 0) != 0 || word.size() == 7) {
        return "error stream usage: stream <host> <fmt> <w> <h> <fps> <seconds> [stamps=<file>]";
      }
      stamps = word.substr(7);
    }
    return Stream(v, fps, seconds, stamps);
  }
  if (verb == "pooled" || verb == "pool-free") {
    VideoArgs v;
    std::string fmt;
    uint32_t n = 0;
    if (verb == "pooled") in >> v.host;
    if (!(in >> fmt >> v.w >> v.h) || (verb == "pooled" && !(in >> n))) return "error " + verb + " usage";
    v.format = Code(fmt);
    return verb == "pooled" ? Pooled(v, n) : PoolFree(v.format, v.w, v.h);
  }
  if (verb == "ring") return MakeRing(in);
  if (verb == "unring") return DropRing();
  if (verb == "write") {
    uint32_t frames = 0;
    if (!(in >> frames) || !g_ring) return "error write usage: write <frames> (after ring)";
    return WriteSound(frames) ? "ok write next=" + std::to_string(g_next_frame) : "error write full";
  }
  if (verb == "sound") return Sound(in);
  if (verb == "play") return Play(in);
  if (verb == "hold-name") {
    g_held = MachBootstrapServer::sharedInstance().servicePortWithName(pelko::kServiceName);
    return g_held ? "ok hold-name" : "error hold-name refused";
  }
  if (verb == "release-name") {
    if (g_held) g_held->invalidate();
    g_held.reset();
    return "ok release-name";
  }
  if (verb == "pid") return "ok pid " + std::to_string(getpid());
  return "error " + verb + " unknown command";
}

}  // namespace

int main() {
  std::string line;
  while (std::getline(std::cin, line)) {
    if (line.empty()) continue;
    if (line == "quit") break;
    try {
      Say(Run(line));
    } catch (const std::exception& e) {
      Say("error " + line + " " + e.what());
    }
  }
  if (g_player.joinable()) g_player.join();
  if (g_ring) DropRing();
  return 0;
}
