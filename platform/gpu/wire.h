#pragma once
// The records between the layer and its GPU service process: fixed-size
// structs over a SOCK_SEQPACKET socketpair, one record per message, a
// descriptor beside it (SCM_RIGHTS) where the record names memory. Both ends
// are built from the same tree; the service still checks every size.
#include <cstddef>
#include <cstdint>
#include <string>

#include "platform/gpu/gpu.h"

namespace platform::gpu::wire {

enum Op : uint32_t {
  // layer → service
  kBuffer = 1,  // id, size[0] = length; fd: the buffer's memfd
  kTexture,     // id, size[0..1] = width, height; fd: the surface's memfd
  kQueue,       // id
  kLibrary,     // id, seq (0: no answer wanted), size[0] = source length; fd: memfd with the source
  kFunction,    // id, ref = library, seq, name
  kPipeline,    // id, ref = function, seq
  kRelease,     // id
  kCommit,      // ref = queue, seq = command buffer serial, count commands follow
  // service → layer
  kAnswer = 64,  // seq of the request
  kDone,         // seq = command buffer serial
};

struct Request {
  uint32_t op = 0;
  uint32_t id = 0;
  uint32_t ref = 0;
  uint32_t count = 0;
  uint64_t seq = 0;
  uint64_t size[2] = {};
  char name[128] = {};
};

constexpr uint32_t kMaxArgs = 16;
constexpr size_t kMaxBytes = 48;  // constant data carried in a command
constexpr uint32_t kMaxCommands = 32;

struct Arg {
  enum Kind : uint32_t { kNone, kBuffer, kBytes, kTexture } kind = kNone;
  uint32_t id = 0;
  uint32_t length = 0;
  uint32_t index = 0;  // buffer or texture index
  uint8_t bytes[kMaxBytes] = {};
};

struct Command {
  enum Kind : uint32_t { kInvalid, kCopy, kDispatch } kind = kInvalid;
  uint32_t pipeline = 0;
  uint32_t source = 0, destination = 0;
  uint64_t sourceOffset = 0, destinationOffset = 0, size = 0;
  uint64_t grid[3] = {}, group[3] = {};
  uint32_t argCount = 0;
  uint32_t pad = 0;
  Arg args[kMaxArgs];
};

struct Answer {
  uint32_t op = 0;
  int32_t failed = 0;
  uint64_t seq = 0;
  uint64_t width = 0, most = 0;  // a pipeline's execution width and threads per group
  uint32_t textLength = 0;       // text follows the struct
  uint32_t pad = 0;
};

constexpr size_t kMaxText = 32 * 1024;
constexpr size_t kMaxRecord = sizeof(Request) + kMaxCommands * sizeof(Command);
static_assert(kMaxRecord < 64 * 1024, "a record must fit a socket buffer");

// One record with at most one descriptor. Never raises SIGPIPE.
bool Send(int sock, const void* data, size_t length, int fd = -1);
// One record into buf (kMaxRecord + kMaxText bytes); its length, or -1 at the
// end of the connection. *fd gets the descriptor that came with it (close-on-exec)
// or -1. A record larger than the buffer is cut and reported as 0 bytes.
long Receive(int sock, void* buf, size_t capacity, int* fd);

// A sealed memfd holding `text`, or -1.
int TextFd(const std::string& text);
// At most `limit` bytes of a memfd's contents.
bool ReadTextFd(int fd, size_t length, size_t limit, std::string* out);

}  // namespace platform::gpu::wire

namespace platform::gpu::internal {
// The service runs every device in its own process.
void UseDevicesInProcess();
// What the service needs to make objects over the layer's memory.
BufferRef BufferOverMemfd(const DeviceRef& device, int fd, size_t length);
// Where the layer finds its service executable.
const char* ServicePath();
}  // namespace platform::gpu::internal
