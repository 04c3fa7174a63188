// The meeting server's answer, and the link and server address texts.
#include <cstdint>
#include <string>
#include <string_view>

#include "bridge/answer.h"
#include "bridge/links.h"

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  if (size < 2) return 0;
  // The first two bytes, read big-endian, choose a status from 100 to 599: 0x01 0xF4 gives 100 +
  // 500 % 500 = 100. The remaining bytes are the body.
  long status = 100 + (data[0] << 8 | data[1]) % 500;
  std::string_view body(reinterpret_cast<const char*>(data) + 2, size - 2);

  auto result = meetrelay::readAccess(status, body);
  if (auto* g = std::get_if<meetrelay::grant>(&result)) {
    // A grant must never come from a status of 400 or more. It must also have its token, its
    // WebSocket address and an identity on each source.
    if (status >= 400 || g->token.empty() || g->wsUrl.empty()) __builtin_trap();
    for (const auto& s : g->sources) {
      if (s.Identity.empty()) __builtin_trap();
    }
  } else if (std::get<meetrelay::refusal>(result).Code == "failed" &&
             !std::get<meetrelay::refusal>(result).Failure) {
    __builtin_trap();
  }

  auto link = meetrelay::meetingLink(body);
  if (link.ok && link.host.empty()) __builtin_trap();
  auto api = meetrelay::envBase(body);
  if (api.ok && api.host.empty()) __builtin_trap();
  meetrelay::loopback(body);
  meetrelay::trimSpace(body);
  return 0;
}
