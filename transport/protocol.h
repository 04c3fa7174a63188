#pragma once
// The frame transport as both ends speak it: names, message kinds, the
// payload records byte for byte, and the AudioRing layout. Every field has a
// fixed width and is little-endian, because the two ends may run as
// different architectures on one machine.
#include <cstddef>
#include <cstdint>
#include <string>
#include <string_view>

namespace pelko {

inline constexpr const char* kServiceName = "io.pelko.monitor.frames";
inline constexpr const char* kServerAnnounce = "io.pelko.monitor.ServerAnnounce";
inline constexpr const char* kServerAnnounceRequest = "io.pelko.monitor.ServerAnnounceRequest";
inline constexpr const char* kAudioRingName = "/pelko.transmit.audio";
inline constexpr const char* kPluginVersion = "1.2.0";

enum class MessageKind : int32_t {
  Connect = 1,
  Video = 2,
  Audio = 3,
  Deactivate = 4,
  Control = 5,
};

// Label used in the sender's log lines.
const char* MessageLabel(MessageKind kind);
// Send time-out in seconds.
double MessageTimeout(MessageKind kind);
bool IsMessageKind(int32_t id);

inline constexpr size_t kSourceIdSize = 16;
inline constexpr size_t kVersionSize = 32;

// Video flags.
inline constexpr uint32_t kVideoContinuous = 1;
inline constexpr uint32_t kVideoDiscontinuity = 2;

// Control word bit 0: the user wants the editing application's own sound.
inline constexpr uint32_t kControlRecordAppAudio = 1;

struct ConnectPayload {
  char version[kVersionSize];
  uint8_t reserved[8];
  char sourceId[kSourceIdSize];
};

struct VideoPayload {
  uint32_t width;
  uint32_t height;
  uint32_t rateNum;
  uint32_t rateDen;
  uint32_t reserved0;
  uint32_t flags;
  int64_t timeUs;
  char sourceId[kSourceIdSize];
  uint64_t reserved1;
};

struct AudioPayload {
  uint8_t reserved0[12];
  uint32_t channelCount;
  uint8_t reserved1[16];
  char sourceId[kSourceIdSize];
};

struct DeactivatePayload {
  uint8_t reserved[40];
  char sourceId[kSourceIdSize];
};

struct ControlPayload {
  char sourceId[kSourceIdSize];
  uint32_t control;
  uint32_t reserved;
};

static_assert(sizeof(ConnectPayload) == 56);
static_assert(offsetof(ConnectPayload, version) == 0);
static_assert(offsetof(ConnectPayload, reserved) == 32);
static_assert(offsetof(ConnectPayload, sourceId) == 40);

static_assert(sizeof(VideoPayload) == 56);
static_assert(offsetof(VideoPayload, width) == 0);
static_assert(offsetof(VideoPayload, height) == 4);
static_assert(offsetof(VideoPayload, rateNum) == 8);
static_assert(offsetof(VideoPayload, rateDen) == 12);
static_assert(offsetof(VideoPayload, reserved0) == 16);
static_assert(offsetof(VideoPayload, flags) == 20);
static_assert(offsetof(VideoPayload, timeUs) == 24);
static_assert(offsetof(VideoPayload, sourceId) == 32);
static_assert(offsetof(VideoPayload, reserved1) == 48);

static_assert(sizeof(AudioPayload) == 48);
static_assert(offsetof(AudioPayload, channelCount) == 12);
static_assert(offsetof(AudioPayload, sourceId) == 32);

static_assert(sizeof(DeactivatePayload) == 56);
static_assert(offsetof(DeactivatePayload, sourceId) == 40);

static_assert(sizeof(ControlPayload) == 24);
static_assert(offsetof(ControlPayload, sourceId) == 0);
static_assert(offsetof(ControlPayload, control) == 16);
static_assert(offsetof(ControlPayload, reserved) == 20);

// Copies at most 15 characters into a zeroed 16-byte field.
void WriteSourceId(char (&field)[kSourceIdSize], std::string_view sourceId);

// Reads at most `limit` characters from `offset` of a received payload into a
// zeroed buffer; a field that does not fit in `length` reads as empty.
std::string ReadText(const void* data, size_t length, size_t offset, size_t limit);
inline std::string ReadSourceId(const void* data, size_t length, size_t offset) {
  return ReadText(data, length, offset, kSourceIdSize - 1);
}

// Little-endian field readers for received payloads (no alignment assumed).
uint32_t ReadU32(const void* data, size_t offset);
int64_t ReadI64(const void* data, size_t offset);

}  // namespace pelko
