// Incoming notification datagrams come from any process of the user.
#include <cstddef>
#include <cstdint>

#include "platform/notify/notify.h"

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  auto note = platform::DecodeNotification(data, size, "io.pelko.monitor.ServerAnnounce");
  if (note) {
    // Whatever was accepted must survive a round trip through the encoder.
    auto again = platform::EncodeNotification(note->name, note->user_info);
    if (again) {
      auto back = platform::DecodeNotification(again->data(), again->size(), note->name);
      if (!back || back->user_info != note->user_info) __builtin_trap();
    }
  }
  return 0;
}
