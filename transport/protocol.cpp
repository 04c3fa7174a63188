/*
 * Implements the shared protocol helpers: a log label and a send time-out for each message kind,
 * the check that an id is a kind, and fixed-width source-id and little-endian field codecs that
 * work on raw payload bytes.
 */
#include "transport/protocol.h"

#include <algorithm>
#include <bit>
#include <cstring>

namespace pelko {

// ReadU32 and ReadI64 copy wire bytes straight into native integers, so they decode the
// little-endian wire only because this assert holds.
static_assert(std::endian::native == std::endian::little, "the wire is little-endian");

const char* MessageLabel(MessageKind kind) {
  switch (kind) {
    case MessageKind::Connect:
      return "connect";
    case MessageKind::Video:
      return "video";
    case MessageKind::Audio:
      return "audio";
    case MessageKind::Deactivate:
      return "deactivate";
    case MessageKind::Control:
      return "control";
  }
  return "unknown";
}

double MessageTimeout(MessageKind kind) {
  switch (kind) {
    case MessageKind::Connect:
      return 0.5;
    case MessageKind::Video:
    case MessageKind::Audio:
      return 0.05;
    case MessageKind::Deactivate:
    case MessageKind::Control:
      return 0.2;
  }
  return 0.05;
}

// Matches the enum values Connect = 1 through Control = 5; any id outside that range is not a
// message kind.
bool IsMessageKind(int32_t id) {
  return id >= 1 && id <= 5;
}

void WriteSourceId(char (&field)[kSourceIdSize], std::string_view sourceId) {
  std::memset(field, 0, kSourceIdSize);
  // The field is zeroed first and at most 15 bytes are copied, so the last byte always stays NUL;
  // "aftereffects" fills 12 bytes and leaves 4 zeros.
  std::memcpy(field, sourceId.data(), std::min(sourceId.size(), kSourceIdSize - 1));
}

std::string ReadText(const void* data, size_t length, size_t offset, size_t limit) {
  if (data == nullptr || offset >= length) return {};
  const char* start = static_cast<const char*>(data) + offset;
  // The span is cut to what the payload holds past offset: length 48, offset 32, limit 15 reads at
  // most 15 bytes, and strnlen stops earlier at the first NUL.
  const size_t span = std::min(limit, length - offset);
  return std::string(start, strnlen(start, span));
}

// The caller must keep offset + 4 within the payload; memcpy reads it at any alignment.
uint32_t ReadU32(const void* data, size_t offset) {
  uint32_t value;
  std::memcpy(&value, static_cast<const uint8_t*>(data) + offset, sizeof value);
  return value;
}

int64_t ReadI64(const void* data, size_t offset) {
  int64_t value;
  std::memcpy(&value, static_cast<const uint8_t*>(data) + offset, sizeof value);
  return value;
}

}  // namespace pelko
