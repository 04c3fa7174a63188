// Op input: line splitting and op decoding of whatever Studio might write.
#include <cstdint>
#include <cstring>
#include <string>

#include "bridge/lines.h"
#include "bridge/ops.h"

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  // The first byte sets how the input arrives: in pieces of 1 to 256 bytes.
  size_t piece = size > 0 ? data[0] + 1u : 1u;
  size_t pos = size > 0 ? 1 : 0;
  meetrelay::lineReader in([&](char* p, size_t n) -> ssize_t {
    size_t take = std::min({n, piece, size - pos});
    std::memcpy(p, data + pos, take);
    pos += take;
    return static_cast<ssize_t>(take);
  });
  std::string line;
  while (in.next(line) == meetrelay::lineReader::status::line) {
    if (line.size() >= meetrelay::lineReader::kMaxLine) __builtin_trap();
    std::string error;
    auto o = meetrelay::decodeOp(line, error);
    if (!o && error.empty()) __builtin_trap();
  }
  return 0;
}
