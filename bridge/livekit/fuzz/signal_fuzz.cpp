// Messages of a LiveKit server, as the room client decodes and applies them.
#include <cstddef>
#include <cstdint>

#include "bridge/livekit/room.h"

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  meetrelay::livekit::room::digest({data, size});
  return 0;
}
