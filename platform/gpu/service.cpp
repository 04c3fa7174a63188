// The GPU service: does the layer's device work for the one process that
// started it, over the socket at descriptor 3. Kernels compiled for a CPU
// device are loaded here, never into the client. It ends with its client:
// at the socket's end, or when the client's pidfd reports it gone (a kernel
// may be running then).
#include <poll.h>
#include <sys/syscall.h>
#include <unistd.h>

#include <cerrno>
#include <cstdlib>
#include <cstring>
#include <mutex>
#include <string>
#include <thread>
#include <unordered_map>
#include <vector>

#include "platform/gpu/gpu.h"
#include "platform/gpu/wire.h"

namespace platform::gpu::internal {
const char* ServicePath() {
  return "";  // the service runs its devices itself
}
}  // namespace platform::gpu::internal

namespace {

namespace gpu = platform::gpu;
namespace wire = platform::gpu::wire;

// The client hands over its socket as this descriptor; main closes every descriptor above it, so
// the service keeps only the standard three and this socket.
constexpr int kSocket = 3;
// The most source bytes, 16 MiB, that a kLibrary request may have read from its descriptor, given
// to ReadTextFd as its limit.
constexpr size_t kMaxSource = 16 << 20;

// Serializes writes to the socket: Reply runs on the main loop and also in completion handlers on
// the queue's completion thread, and two records must not interleave.
std::mutex g_sendMu;

// Sends one record: the fixed Answer header, then up to kMaxText bytes of text, with anything
// beyond that cut. width and most carry a pipeline's thread execution width and thread limit;
// other replies leave them 0.
void Reply(uint32_t op, uint64_t seq, bool failed, const std::string& text, uint64_t width = 0,
           uint64_t most = 0) {
  wire::Answer a;
  a.op = op;
  a.seq = seq;
  a.failed = failed ? 1 : 0;
  a.width = width;
  a.most = most;
  a.textLength = uint32_t(std::min(text.size(), wire::kMaxText));
  std::vector<uint8_t> record(sizeof a + a.textLength);
  std::memcpy(record.data(), &a, sizeof a);
  std::memcpy(record.data() + sizeof a, text.data(), a.textLength);
  std::lock_guard<std::mutex> lock(g_sendMu);
  wire::Send(kSocket, record.data(), record.size());
}

// Runs on its own detached thread: blocks until the client's pidfd is readable, which it becomes
// when that process exits, then ends the service with _exit even while the main thread is inside a
// kernel. A poll interrupted by a signal is retried; any other poll failure also reaches _exit.
void WatchClient(pid_t client) {
  const int pidfd = int(syscall(SYS_pidfd_open, client, 0));
  if (pidfd < 0) return;  // the socket's end still ends the service
  pollfd p{pidfd, POLLIN, 0};
  while (poll(&p, 1, -1) < 0 && errno == EINTR) {
  }
  _exit(0);
}

// An absent id and a null entry, such as a texture whose creation failed, both set *missing and
// give null. The flag is only ever set, never cleared, so one flag collects every lookup of a
// request.
template <typename Map>
typename Map::mapped_type Find(const Map& map, uint32_t id, bool* missing) {
  auto it = map.find(id);
  if (it != map.end() && it->second) return it->second;
  *missing = true;
  return nullptr;
}

// The service's objects by the client's ids, one map per kind, all made on the one default device.
// Each entry holds a reference, so an object lives until kRelease erases its id or a later request
// reuses the id for that kind.
struct Objects {
  gpu::DeviceRef device;
  std::unordered_map<uint32_t, gpu::BufferRef> buffers;
  std::unordered_map<uint32_t, gpu::TextureRef> textures;
  std::unordered_map<uint32_t, gpu::CommandQueueRef> queues;
  std::unordered_map<uint32_t, gpu::LibraryRef> libraries;
  std::unordered_map<uint32_t, gpu::FunctionRef> functions;
  std::unordered_map<uint32_t, gpu::PipelineRef> pipelines;

  // Rebuilds a client's command buffer from the commands after the request header and commits it.
  // kDone with the request's seq goes back at once when the commit is rejected, otherwise from the
  // completion handler. Any unknown id, bad argument index, unknown command kind or too many
  // arguments rejects the whole buffer, and it is never committed.
  void Commit(const wire::Request& r, const uint8_t* record, size_t length) {
    bool missing = false;
    // The length must match the count exactly: count 2 means sizeof(Request) + 2 * sizeof(Command)
    // bytes.
    if (r.count > wire::kMaxCommands || length != sizeof r + size_t(r.count) * sizeof(wire::Command))
      return Reply(wire::kDone, r.seq, true, "malformed commit");
    gpu::CommandQueueRef queue = Find(queues, r.ref, &missing);
    if (!queue) return Reply(wire::kDone, r.seq, true, "unknown command queue");
    gpu::CommandBufferRef cb = queue->commandBuffer();
    for (uint32_t i = 0; i < r.count && !missing; ++i) {
      wire::Command c;
      // Copied out with memcpy because the commands sit at an offset in the byte record that need
      // not suit Command's alignment.
      std::memcpy(&c, record + sizeof r + i * sizeof c, sizeof c);
      if (c.kind == wire::Command::kCopy) {
        // Each copy gets a blit encoder of its own, opened and ended here, since a command buffer
        // allows one open encoder at a time.
        gpu::BlitCommandEncoder* blit = cb->blitCommandEncoder();
        blit->copyFromBuffer(Find(buffers, c.source, &missing), c.sourceOffset,
                             Find(buffers, c.destination, &missing), c.destinationOffset, c.size);
        blit->endEncoding();
      } else if (c.kind == wire::Command::kDispatch && c.argCount <= wire::kMaxArgs) {
        gpu::ComputeCommandEncoder* enc = cb->computeCommandEncoder();
        // A zero pipeline id leaves the encoder without a pipeline, which the layer reports as a
        // kError at completion.
        if (c.pipeline) enc->setComputePipelineState(Find(pipelines, c.pipeline, &missing));
        for (uint32_t k = 0; k < c.argCount; ++k) {
          const wire::Arg& a = c.args[k];
          // An index at or past kMaxArgs counts as an unknown object and ends the argument loop.
          if (a.index >= wire::kMaxArgs) missing = true;
          if (missing) break;
          if (a.kind == wire::Arg::kNone) enc->setBuffer(nullptr, 0, a.index);
          if (a.kind == wire::Arg::kBuffer) enc->setBuffer(Find(buffers, a.id, &missing), 0, a.index);
          // Inline bytes are cut to kMaxBytes whatever length the client declared.
          if (a.kind == wire::Arg::kBytes)
            enc->setBytes(a.bytes, std::min<size_t>(a.length, wire::kMaxBytes), a.index);
          if (a.kind == wire::Arg::kTexture)
            enc->setTexture(a.id ? Find(textures, a.id, &missing) : nullptr, a.index);
        }
        enc->dispatchThreads({c.grid[0], c.grid[1], c.grid[2]}, {c.group[0], c.group[1], c.group[2]});
        enc->endEncoding();
      } else {
        missing = true;
      }
    }
    if (missing) return Reply(wire::kDone, r.seq, true, "command names an unknown object");
    // The handler captures only seq, so the reply needs nothing else from this request; on kError
    // it carries the command buffer's reason, otherwise error() is empty.
    cb->addCompletedHandler([seq = r.seq](gpu::CommandBuffer& done) {
      Reply(wire::kDone, seq, done.status() == gpu::CommandBufferStatus::kError, done.error());
    });
    cb->commit();
  }

  // fd is the descriptor that came with the record, or -1. A case that keeps it sets fd to -1, and
  // main closes any descriptor left. kBuffer, kTexture and kQueue never reply; the other creation
  // requests reply only when seq is not 0.
  void Handle(const wire::Request& r, const uint8_t* record, size_t length, int& fd) {
    switch (r.op) {
      case wire::kBuffer:
        if (fd >= 0) {
          if (gpu::BufferRef b = gpu::internal::BufferOverMemfd(device, fd, r.size[0])) buffers[r.id] = b;
          // Marked taken whether or not the buffer was made, so main does not close it.
          fd = -1;  // taken
        }
        break;
      case wire::kTexture: {
        // The lookup's reference is released once newTexture has been tried; a failed texture is
        // stored as null, which Find treats as missing.
        platform::IOSurfaceRef surface = platform::IOSurfaceLookupFromFd(fd);
        gpu::TextureDescriptor d;
        d.pixelFormat = gpu::PixelFormat::kBGR10A2Unorm;
        d.width = r.size[0];
        d.height = r.size[1];
        d.usage = gpu::kTextureUsageShaderWrite;
        if (surface) textures[r.id] = device->newTexture(d, surface, 0);
        platform::IOSurfaceRelease(surface);
        break;
      }
      case wire::kQueue:
        queues[r.id] = device->newCommandQueue();
        break;
      case wire::kLibrary: {
        // error starts as the read failure and is replaced by the compiler's log once compiling is
        // reached.
        std::string source, error = "cannot read the kernel source";
        gpu::LibraryRef library;
        if (fd >= 0 && wire::ReadTextFd(fd, r.size[0], kMaxSource, &source))
          library = device->newLibraryWithSource(source, &error);
        if (library) libraries[r.id] = library;
        if (r.seq) Reply(wire::kAnswer, r.seq, !library, library ? "" : error);
        break;
      }
      case wire::kFunction: {
        bool missing = false;
        wire::Request q = r;
        // A copy whose last name byte is forced to NUL, so the lookup reads a terminated string
        // whatever the client sent.
        q.name[sizeof q.name - 1] = '\0';
        gpu::FunctionRef function;
        if (gpu::LibraryRef library = Find(libraries, r.ref, &missing))
          function = library->newFunctionWithName(q.name);
        if (function) functions[r.id] = function;
        if (r.seq) Reply(wire::kAnswer, r.seq, !function, function ? "" : "no such function");
        break;
      }
      case wire::kPipeline: {
        bool missing = false;
        std::string error = "no such function";
        gpu::PipelineRef pipeline;
        if (gpu::FunctionRef function = Find(functions, r.ref, &missing))
          pipeline = device->newComputePipelineState(function, &error);
        if (pipeline) pipelines[r.id] = pipeline;
        // width and most carry the pipeline's threadExecutionWidth and
        // maxTotalThreadsPerThreadgroup, or 0 on failure.
        if (r.seq)
          Reply(wire::kAnswer, r.seq, !pipeline, pipeline ? "" : error,
                pipeline ? pipeline->threadExecutionWidth() : 0,
                pipeline ? pipeline->maxTotalThreadsPerThreadgroup() : 0);
        break;
      }
      // The id is erased from every map; a map without it is unchanged. A command buffer keeps
      // what it references, so work already committed still has its objects.
      case wire::kRelease:
        buffers.erase(r.id);
        textures.erase(r.id);
        queues.erase(r.id);
        libraries.erase(r.id);
        functions.erase(r.id);
        pipelines.erase(r.id);
        break;
      case wire::kCommit:
        Commit(r, record, length);
        break;
      default:
        break;
    }
  }
};

}  // namespace

int main(int argc, char** argv) {
  // argv[1] is the client's pid; exit code 2 means the arguments are wrong.
  if (argc != 2) return 2;
  const pid_t client = pid_t(std::atol(argv[1]));
  if (client <= 1 || getppid() != client) return 0;  // started by hand, or the client is gone
  // Everything above the socket is closed, so no descriptor inherited from the client stays open
  // here.
  close_range(kSocket + 1, ~0U, 0);
  std::thread(WatchClient, client).detach();

  gpu::internal::UseDevicesInProcess();
  Objects objects;
  objects.device = gpu::CreateSystemDefaultDevice();
  // Exit code 1 when no device can be had.
  if (!objects.device) return 1;
  // One receive buffer of kMaxRecord bytes, reused for every record.
  std::vector<uint8_t> record(wire::kMaxRecord);
  for (;;) {
    int fd = -1;
    const long n = wire::Receive(kSocket, record.data(), record.size(), &fd);
    // A negative result ends the loop and the service.
    if (n < 0) break;
    // A record shorter than a Request header is dropped, and any descriptor that came with it is
    // still closed below.
    if (size_t(n) >= sizeof(wire::Request)) {
      wire::Request r;
      std::memcpy(&r, record.data(), sizeof r);
      objects.Handle(r, record.data(), size_t(n), fd);
    }
    // A descriptor that no request took is closed here, so none pile up.
    if (fd >= 0) close(fd);
  }
  // The client is gone: nothing left to hand back (and no exit-time work).
  _exit(0);
}
