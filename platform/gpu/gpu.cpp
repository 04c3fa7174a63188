// Implements a GPU compute layer over OpenCL, covering devices, shared buffers, surface-backed
// textures, libraries, functions, pipelines, queues and command buffers. Encoders record commands
// into a command buffer. On commit, the commands go either onto an OpenCL queue, ending in a
// marker event, or, for a CPU device, into one record sent over a socket to a separate service
// process that the layer spawns itself. In service mode each object is a proxy with an id,
// registered lazily with the current service generation. A reader thread matches answers to
// blocked callers and completion records to running command buffers. Every completion path ends in
// Completed and then Finish on the queue's serial completion queue, which sets the status, runs
// the handlers and then drops the buffer's self-reference that waitUntilCompleted waits on.
#define CL_TARGET_OPENCL_VERSION 120
#include "platform/gpu/gpu.h"

#include <CL/cl.h>
#include <fcntl.h>
#include <signal.h>
#include <spawn.h>
#include <sys/mman.h>
#include <sys/socket.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>

#include <algorithm>
#include <atomic>
#include <chrono>
#include <condition_variable>
#include <cstdlib>
#include <cstring>
#include <map>
#include <mutex>
#include <thread>
#include <vector>

#include "platform/dispatch/dispatch.h"
#include "platform/gpu/wire.h"

namespace platform::gpu {

namespace {

// Texture writes as the BGR10A2Unorm format makes them. fmax/fmin (not
// clamp) so that NaN comes out 0.
const char kPrelude[] = R"CL(
#define texture2d_bgr10a2(name) __global uint* name##_pixels, const int name##_pitch
#define write_bgr10a2(name, x, y, rgba) do { \
    float4 v_ = fmin(fmax((float4)(rgba), (float4)(0.0f)), (float4)(1.0f)); \
    uint r_ = (uint)rint(v_.x * 1023.0f), g_ = (uint)rint(v_.y * 1023.0f); \
    uint b_ = (uint)rint(v_.z * 1023.0f), a_ = (uint)rint(v_.w * 3.0f); \
    name##_pixels[(size_t)(y) * (size_t)name##_pitch + (size_t)(x)] = b_ | (g_ << 10) | (r_ << 20) | (a_ << 30); \
  } while (0)
#line 1
)CL";

// Counters set by the testing hooks: while positive, each commit (or texture creation) takes one
// and fails.
std::atomic<int> g_failCommits{0};
std::atomic<int> g_failTextures{0};

// Takes one from an injected-fault counter; true when it had one.
bool TakeFault(std::atomic<int>& counter) {
  // compare_exchange_weak reloads n when it fails, so the loop ends once n reaches 0 or a
  // decrement succeeds. With the counter at 2, two calls return true and the third returns false.
  for (int n = counter.load(); n > 0;) {
    if (counter.compare_exchange_weak(n, n - 1)) return true;
  }
  return false;
}

// Two calls: the first asks only for the size, which includes the terminating NUL, and the second
// fills the string. Trailing NULs are then stripped, so a reported size of 4 for "abc" yields
// "abc". Returns an empty string when the query fails or reports size zero.
std::string DeviceString(cl_device_id d, cl_device_info what) {
  size_t n = 0;
  if (clGetDeviceInfo(d, what, 0, nullptr, &n) != CL_SUCCESS || n == 0) return {};
  std::string s(n, '\0');
  clGetDeviceInfo(d, what, n, s.data(), nullptr);
  while (!s.empty() && s.back() == '\0') s.pop_back();
  return s;
}

// The first device of `type` on any platform.
cl_device_id FirstDevice(cl_device_type type) {
  // Asks for the platform count, then asks each platform for at most one device of the type; the
  // first platform that has one wins, and nullptr means none has any.
  cl_uint n = 0;
  if (clGetPlatformIDs(0, nullptr, &n) != CL_SUCCESS || n == 0) return nullptr;
  std::vector<cl_platform_id> platforms(n);
  clGetPlatformIDs(n, platforms.data(), nullptr);
  for (cl_platform_id p : platforms) {
    cl_device_id d = nullptr;
    cl_uint count = 0;
    if (clGetDeviceIDs(p, type, 1, &d, &count) == CL_SUCCESS && count > 0) return d;
  }
  return nullptr;
}

// Rounds up to whole 4096-byte pages with at least one page, since aligned_alloc needs a size that
// is a multiple of the alignment: length 0 gives 4096, 5000 gives 8192. The whole rounded block is
// zeroed.
void* AlignedZeroed(size_t length) {
  const size_t rounded = (std::max<size_t>(length, 1) + 4095) & ~size_t(4095);
  void* p = std::aligned_alloc(4096, rounded);
  if (p) std::memset(p, 0, rounded);
  return p;
}

// Set by UseDevicesInProcess; while true, CreateSystemDefaultDevice never sets up a Remote, even
// for a CPU device.
bool g_inProcess = false;

// Reads errno, so it must be called before any other call can change it.
std::string Errno(const char* what) {
  return std::string(what) + ": " + std::strerror(errno);
}

// Shared memory for a buffer: a sealed memfd mapped here (and by the service).
bool MapMemfd(int fd, size_t length, void** at, size_t* mapped) {
  // Uses the same rounding as NewMemfd, so the mapping covers the whole file; the rounded length
  // is returned through mapped because munmap needs it.
  const size_t rounded = (std::max<size_t>(length, 1) + 4095) & ~size_t(4095);
  void* p = mmap(nullptr, rounded, PROT_READ | PROT_WRITE, MAP_SHARED, fd, 0);
  if (p == MAP_FAILED) return false;
  *at = p;
  *mapped = rounded;
  return true;
}

// The memfd is sized to whole pages, then sealed against shrinking, growing and further sealing,
// so a process that maps it can rely on its size; BufferOverMemfd on the service side checks the
// shrink seal. Any failure closes the descriptor and returns -1.
int NewMemfd(size_t length) {
  const size_t rounded = (std::max<size_t>(length, 1) + 4095) & ~size_t(4095);
  int fd = memfd_create("pelko-gpu-buffer", MFD_CLOEXEC | MFD_ALLOW_SEALING);
  if (fd < 0) return -1;
  if (ftruncate(fd, off_t(rounded)) != 0 ||
      fcntl(fd, F_ADD_SEALS, F_SEAL_SHRINK | F_SEAL_GROW | F_SEAL_SEAL) != 0) {
    close(fd);
    return -1;
  }
  return fd;
}

}  // namespace

// ---- the GPU service

// A CPU device runs each compiled kernel as a shared object loaded into the
// process that builds it. For such a device the work runs in a service
// process of the layer's own, so the process using the layer never maps
// generated code: its buffers are memfds and its textures surfaces (memfds
// too) that the service maps as well, and the objects are proxies the
// service knows by id. A service that ends fails what it had not finished;
// the next use starts a new one and registers again what is still used.
class Remote : public std::enable_shared_from_this<Remote> {
 public:
  // The client side of an object the service knows by id. gen 0 means it is known by no service,
  // since gen is 0 until the first ConnectLocked raises it to 1. The destructor sends a release
  // only when the current service is the one that knows the object.
  struct Proxy {
    std::shared_ptr<Remote> remote;
    uint32_t id = 0;
    uint64_t gen = 0;  // the service that knows the object (guarded by remote->mu)
    Proxy() = default;
    // Must run before the object is used with the Remote. NewId returns fetch_add plus one, so ids
    // start at 1 and 0 is never handed out.
    void Bind(std::shared_ptr<Remote> r) {
      remote = std::move(r);
      id = remote->NewId();
    }
    Proxy(const Proxy&) = delete;
    Proxy& operator=(const Proxy&) = delete;
    ~Proxy() {
      if (remote) remote->Release(id, gen);
    }
  };
  // Lives on the caller's stack while AskLocked waits; Read fills answer and text and sets done
  // under mu, then notifies answered.
  struct Waiter {
    bool done = false;
    wire::Answer answer;
    std::string text;
  };

  uint32_t NewId() { return nextId_.fetch_add(1) + 1; }

  std::mutex mu;
  std::condition_variable answered;
  int sock = -1;     // guarded by mu
  pid_t pid = -1;    // guarded by mu
  // An object whose proxy.gen equals gen is registered with the running service; after a restart
  // the values differ, so Register sends the object again.
  uint64_t gen = 0;  // bumps with each service started (guarded by mu)
  // One counter serves both requests and commits, so a seq never appears in both waiting and
  // running.
  uint64_t nextSeq = 0;
  // Holds each command buffer sent to the service until a kDone with the same seq arrives or the
  // service ends.
  std::map<uint64_t, std::shared_ptr<CommandBuffer>> running;  // by serial
  std::map<uint64_t, Waiter*> waiting;                         // by request

  // A running service; starts one when there is none. Under mu.
  bool ConnectLocked(std::string* why);
  // fd -1 sends no descriptor. Returns false when no service is connected.
  bool SendLocked(const void* data, size_t length, int fd = -1) {
    return sock >= 0 && wire::Send(sock, data, length, fd);
  }
  // Sends a request and waits for its answer. Under `lock` (on mu).
  bool AskLocked(std::unique_lock<std::mutex>& lock, wire::Request& r, int fd, Waiter& w) {
    r.seq = ++nextSeq;
    waiting[r.seq] = &w;
    if (!SendLocked(&r, sizeof r, fd)) {
      waiting.erase(r.seq);
      w.text = "GPU service unreachable";
      return false;
    }
    // Wakes when Read delivers the answer, or when the service ends and Read marks every waiter
    // done and failed.
    answered.wait(lock, [&] { return w.done; });
    return w.answer.failed == 0;
  }
  // Does nothing when there is no service or the object belongs to an older one whose objects
  // ended with it; no answer is awaited.
  void Release(uint32_t id, uint64_t objectGen) {
    std::lock_guard<std::mutex> lock(mu);
    if (sock < 0 || objectGen != gen) return;
    wire::Request r;
    r.op = wire::kRelease;
    r.id = id;
    SendLocked(&r, sizeof r);
  }

 private:
  // The thread holds a shared_ptr to the Remote, which keeps it alive while the socket is read.
  static void Read(std::shared_ptr<Remote> self, int sock, pid_t pid);
  std::atomic<uint32_t> nextId_{0};
};

namespace {
// Declared ahead because Read completes command buffers, and the definition needs
// CommandBuffer::Impl, which comes below.
void Completed(const std::shared_ptr<CommandBuffer>& cb, bool failed, std::string why);
}  // namespace

// Returns true at once while a socket exists. Otherwise it creates a socket pair and spawns the
// service with the child end as descriptor 3 and this process's pid as its one argument. It then
// keeps the parent end, raises gen and starts a reader for the new service.
bool Remote::ConnectLocked(std::string* why) {
  if (sock >= 0) return true;
  int sv[2];
  if (socketpair(AF_UNIX, SOCK_SEQPACKET | SOCK_CLOEXEC, 0, sv) != 0) {
    *why = Errno("cannot start the GPU service: socketpair");
    return false;
  }
  // posix_spawn's dup2 onto the same number would keep close-on-exec.
  if (sv[1] == 3) {
    // F_DUPFD_CLOEXEC takes the lowest free number from 4 up. If it fails, moved is -1, and the
    // spawn below is skipped with EMFILE.
    const int moved = fcntl(sv[1], F_DUPFD_CLOEXEC, 4);
    close(sv[1]);
    sv[1] = moved;
  }
  posix_spawn_file_actions_t actions;
  posix_spawn_file_actions_init(&actions);
  posix_spawn_file_actions_adddup2(&actions, sv[1], 3);
  posix_spawnattr_t attr;
  posix_spawnattr_init(&attr);
  // The child starts with no blocked signals, whatever mask the calling thread has.
  sigset_t none;
  sigemptyset(&none);
  posix_spawnattr_setsigmask(&attr, &none);
  posix_spawnattr_setflags(&attr, POSIX_SPAWN_SETSIGMASK);
  const std::string parent = std::to_string(getpid());
  const char* path = internal::ServicePath();
  char* argv[] = {const_cast<char*>(path), const_cast<char*>(parent.c_str()), nullptr};
  pid_t child = -1;
  const int err = sv[1] < 0 ? EMFILE : posix_spawn(&child, path, &actions, &attr, argv, environ);
  posix_spawnattr_destroy(&attr);
  posix_spawn_file_actions_destroy(&actions);
  // The parent's copy of the child end is closed whether or not the spawn worked; a spawned child
  // has its own copy at 3.
  if (sv[1] >= 0) close(sv[1]);
  if (err != 0) {
    close(sv[0]);
    *why = std::string("cannot start the GPU service ") + path + ": " + std::strerror(err);
    return false;
  }
  // These are set under mu only after the spawn succeeds, so other callers never see a
  // half-started service.
  sock = sv[0];
  pid = child;
  ++gen;
  // The reader gets its own copies of sock and pid, so after a restart an old reader cleans up
  // only its own socket and process.
  std::thread(Read, shared_from_this(), sock, pid).detach();
  return true;
}

void Remote::Read(std::shared_ptr<Remote> self, int sock, pid_t pid) {
  // Sized for the largest answer: the fixed header plus at most kMaxText bytes of text.
  std::vector<uint8_t> buf(sizeof(wire::Answer) + wire::kMaxText);
  for (;;) {
    int fd = -1;
    const long n = wire::Receive(sock, buf.data(), buf.size(), &fd);
    // No answer carries a descriptor this side uses, so any descriptor that arrives is closed at
    // once.
    if (fd >= 0) close(fd);
    // Receive returns -1 on an error or end of stream, which means the service is gone. A
    // truncated record returns 0 and is skipped by the size check below.
    if (n < 0) break;
    if (size_t(n) < sizeof(wire::Answer)) continue;
    wire::Answer a;
    std::memcpy(&a, buf.data(), sizeof a);
    // The text length is clamped to what arrived: with n = sizeof(Answer) + 5 and textLength 100,
    // the text is 5 bytes.
    std::string text(reinterpret_cast<const char*>(buf.data()) + sizeof a,
                     std::min<size_t>(a.textLength, size_t(n) - sizeof a));
    if (a.op == wire::kAnswer) {
      std::lock_guard<std::mutex> lock(self->mu);
      // An answer whose seq no caller is waiting for is dropped.
      if (auto it = self->waiting.find(a.seq); it != self->waiting.end()) {
        it->second->answer = a;
        it->second->text = std::move(text);
        it->second->done = true;
        self->waiting.erase(it);
        self->answered.notify_all();
      }
    } else if (a.op == wire::kDone) {
      std::shared_ptr<CommandBuffer> cb;
      {
        std::lock_guard<std::mutex> lock(self->mu);
        // The buffer is taken out of running under mu, but Completed is called only after the lock
        // is released.
        if (auto it = self->running.find(a.seq); it != self->running.end()) {
          cb = std::move(it->second);
          self->running.erase(it);
        }
      }
      if (cb) Completed(cb, a.failed != 0, std::move(text));
    }
  }
  // The service is gone: what it had not answered fails; the next use
  // starts another.
  std::map<uint64_t, std::shared_ptr<CommandBuffer>> lost;
  {
    std::lock_guard<std::mutex> lock(self->mu);
    // With sock at -1, the next ConnectLocked starts a new service and Register sends every object
    // in use again.
    self->sock = -1;
    self->pid = -1;
    // Closes this reader's own socket, the parameter, not whatever the member may hold later.
    close(sock);
    for (auto& [seq, w] : self->waiting) {
      w->answer.failed = 1;
      w->text = "GPU service ended";
      w->done = true;
    }
    self->waiting.clear();
    // Running buffers are swapped out so they are failed after mu is released.
    lost.swap(self->running);
    self->answered.notify_all();
  }
  // Reaps this reader's child so it does not stay a zombie, retrying when a signal interrupts the
  // wait.
  while (waitpid(pid, nullptr, 0) < 0 && errno == EINTR) {
  }
  // Every command buffer this service had not reported as done fails with the same message.
  for (auto& [serial, cb] : lost) Completed(cb, true, "GPU service ended");
}

// ---- objects

using Proxy = Remote::Proxy;

// In local mode the Impl holds the OpenCL context. In service mode the context stays null and
// remote is set, and unified keeps its default of true, so such a device reports shared host
// memory.
struct Device::Impl {
  cl_device_id id = nullptr;
  cl_context context = nullptr;
  std::string name;
  bool unified = true;
  std::shared_ptr<Remote> remote;  // set when the work runs in the service
  ~Impl() {
    if (context) clReleaseContext(context);
  }
};

// host is either a memfd mapping (fd >= 0, in service mode and in the service) or an aligned_alloc
// block (fd -1). The destructor unmaps and closes, or frees, to match. mem is null in service
// mode.
struct Buffer::Impl {
  DeviceRef device;
  cl_mem mem = nullptr;
  void* host = nullptr;
  size_t length = 0;
  int fd = -1;  // memfd behind `host` (else allocated)
  // Rounded length of the mapping, needed by munmap.
  size_t mapped = 0;
  Proxy proxy;
  ~Impl() {
    if (mem) clReleaseMemObject(mem);
    if (fd >= 0) {
      if (host) munmap(host, mapped);
      close(fd);
    } else {
      std::free(host);
    }
  }
};

// pitchWords is the row length in 32-bit pixels; it becomes the pitch argument that the prelude's
// texture2d_bgr10a2 declares beside the pixel pointer. In local mode mem wraps the surface's own
// memory.
struct Texture::Impl {
  DeviceRef device;
  IOSurfaceRef surface = nullptr;
  cl_mem mem = nullptr;
  size_t width = 0, height = 0;
  int pitchWords = 0;
  Proxy proxy;
  ~Impl() {
    if (mem) clReleaseMemObject(mem);
    IOSurfaceRelease(surface);
  }
};

struct Library::Impl {
  DeviceRef device;
  cl_program program = nullptr;
  std::string source;  // the service compiles it again after a restart
  Proxy proxy;
  ~Impl() {
    if (program) clReleaseProgram(program);
  }
};

struct Function::Impl {
  DeviceRef device;
  std::string name;
  cl_kernel kernel = nullptr;
  // Set only in service mode, so that Register can register the library again before the function
  // after a restart.
  LibraryRef library;
  Proxy proxy;
  ~Impl() {
    if (kernel) clReleaseKernel(kernel);
  }
};

struct ComputePipelineState::Impl {
  DeviceRef device;
  FunctionRef function;
  // Stay at 1 until pipeline creation fills them from the device or the service.
  size_t executionWidth = 1, maxThreads = 1;
  // A kernel's arguments are its own state: set and enqueue under this lock.
  std::mutex argsMu;
  Proxy proxy;
};

struct CommandQueue::Impl {
  DeviceRef device;
  cl_command_queue queue = nullptr;
  // The serial queue on which Finish runs for every command buffer of this queue, one at a time.
  QueueRef completion;
  // Commits of one queue reach OpenCL in commit order.
  std::mutex commitMu;
  Proxy proxy;
  // Waits for all enqueued work before releasing the queue.
  ~Impl() {
    if (queue) {
      clFinish(queue);
      clReleaseCommandQueue(queue);
    }
  }
};

// The argument tables of a compute encoder. dispatchThreads copies the whole State, so later set
// calls do not change commands already recorded.
struct ComputeCommandEncoder::State {
  PipelineRef pipeline;
  // set is false for an index never bound, or cleared by a rejected set call. A non-null buffer
  // makes it a buffer argument; otherwise bytes holds constant data.
  struct Arg {
    bool set = false;
    std::vector<uint8_t> bytes;  // constant data
    BufferRef buffer;
  };
  std::vector<Arg> buffers;
  std::vector<TextureRef> textures;
};

// One recorded command; it keeps what it uses until completion.
struct Recorded {
  // kInvalid is a dispatch without a pipeline or with a zero grid dimension; it is still recorded
  // so that the commit fails.
  enum Kind { kCopy, kDispatch, kInvalid } kind = kInvalid;
  BufferRef source, destination;
  size_t sourceOffset = 0, destinationOffset = 0, size = 0;
  std::shared_ptr<ComputeCommandEncoder::State> state;
  Size grid, group;
};

// One encoder may be open at a time, tracked by encoding. mu guards the status, the error, gpuUs,
// the handlers and selfWhileRunning. selfWhileRunning keeps the buffer alive from commit until
// Finish, and clearing it is what waitUntilCompleted waits for.
struct CommandBuffer::Impl {
  CommandQueueRef queue;
  std::vector<Recorded> commands;
  std::vector<Handler> handlers;
  std::unique_ptr<BlitCommandEncoder> blit;
  std::unique_ptr<ComputeCommandEncoder> compute;
  bool encoding = false;
  mutable std::mutex mu;
  std::condition_variable done;
  CommandBufferStatus status = CommandBufferStatus::kNotEnqueued;
  std::string error;
  std::chrono::steady_clock::time_point committedAt;
  // Steady-clock time from commit to Finish, which includes queueing and the hop to the completion
  // queue.
  int64_t gpuUs = 0;
  std::shared_ptr<CommandBuffer> selfWhileRunning;
};

Device::Device(std::unique_ptr<Impl> impl) : impl_(std::move(impl)) {}
Device::~Device() = default;
const std::string& Device::name() const {
  return impl_->name;
}
bool Device::sharesHostMemory() const {
  return impl_->unified;
}

Buffer::Buffer(std::unique_ptr<Impl> impl) : impl_(std::move(impl)) {}
Buffer::~Buffer() = default;
void* Buffer::contents() const {
  return impl_->host;
}
size_t Buffer::length() const {
  return impl_->length;
}
DeviceRef Buffer::device() const {
  return impl_->device;
}

Texture::Texture(std::unique_ptr<Impl> impl) : impl_(std::move(impl)) {}
Texture::~Texture() = default;
size_t Texture::width() const {
  return impl_->width;
}
size_t Texture::height() const {
  return impl_->height;
}
PixelFormat Texture::pixelFormat() const {
  // The only format newTexture accepts.
  return PixelFormat::kBGR10A2Unorm;
}
IOSurfaceRef Texture::iosurface() const {
  return impl_->surface;
}

Library::Library(std::unique_ptr<Impl> impl) : impl_(std::move(impl)) {}
Library::~Library() = default;
Function::Function(std::unique_ptr<Impl> impl) : impl_(std::move(impl)) {}
Function::~Function() = default;
const std::string& Function::name() const {
  return impl_->name;
}
ComputePipelineState::ComputePipelineState(std::unique_ptr<Impl> impl) : impl_(std::move(impl)) {}
ComputePipelineState::~ComputePipelineState() = default;
size_t ComputePipelineState::threadExecutionWidth() const {
  return impl_->executionWidth;
}
size_t ComputePipelineState::maxTotalThreadsPerThreadgroup() const {
  return impl_->maxThreads;
}
DeviceRef ComputePipelineState::device() const {
  return impl_->device;
}
CommandQueue::CommandQueue(std::unique_ptr<Impl> impl) : impl_(std::move(impl)) {}
CommandQueue::~CommandQueue() = default;
DeviceRef CommandQueue::device() const {
  return impl_->device;
}
CommandBuffer::CommandBuffer(std::unique_ptr<Impl> impl) : impl_(std::move(impl)) {}
CommandBuffer::~CommandBuffer() = default;
DeviceRef CommandBuffer::device() const {
  return impl_->queue->device();
}

// ---- registration with the service (all under Remote::mu)

namespace {

// Each Register returns true without sending when the object is already known by the current
// service. Otherwise it sends the registration without waiting for an answer and records the
// generation. For a buffer the memfd goes with the request, so the service maps the same pages.
bool Register(Remote& r, Buffer::Impl& b) {
  if (b.proxy.gen == r.gen) return true;
  wire::Request q;
  q.op = wire::kBuffer;
  q.id = b.proxy.id;
  q.size[0] = b.length;
  if (!r.SendLocked(&q, sizeof q, b.fd)) return false;
  b.proxy.gen = r.gen;
  return true;
}

bool Register(Remote& r, Texture::Impl& t) {
  if (t.proxy.gen == r.gen) return true;
  wire::Request q;
  q.op = wire::kTexture;
  q.id = t.proxy.id;
  q.size[0] = t.width;
  q.size[1] = t.height;
  // The socket passes a duplicate of the descriptor, so this copy is closed whatever the send
  // result.
  const int fd = IOSurfaceCopyFd(t.surface);
  const bool sent = fd >= 0 && r.SendLocked(&q, sizeof q, fd);
  if (fd >= 0) close(fd);
  if (!sent) return false;
  t.proxy.gen = r.gen;
  return true;
}

bool Register(Remote& r, CommandQueue::Impl& c) {
  if (c.proxy.gen == r.gen) return true;
  wire::Request q;
  q.op = wire::kQueue;
  q.id = c.proxy.id;
  if (!r.SendLocked(&q, sizeof q)) return false;
  c.proxy.gen = r.gen;
  return true;
}

bool Register(Remote& r, Library::Impl& l) {
  if (l.proxy.gen == r.gen) return true;
  wire::Request q;
  q.op = wire::kLibrary;
  q.id = l.proxy.id;
  q.size[0] = l.source.size();
  // The source goes in a sealed memfd rather than in the record, with its length in size[0].
  const int fd = wire::TextFd(l.source);
  const bool sent = fd >= 0 && r.SendLocked(&q, sizeof q, fd);
  if (fd >= 0) close(fd);
  if (!sent) return false;
  l.proxy.gen = r.gen;
  return true;
}

bool Register(Remote& r, Function::Impl& f) {
  if (f.proxy.gen == r.gen) return true;
  // Dependencies go first. Records on the socket arrive in order, so the service knows the library
  // before the function that refers to it, and the function before the pipeline.
  if (!Register(r, f.library->impl())) return false;
  wire::Request q;
  q.op = wire::kFunction;
  q.id = f.proxy.id;
  q.ref = f.library->impl().proxy.id;
  std::snprintf(q.name, sizeof q.name, "%s", f.name.c_str());
  if (!r.SendLocked(&q, sizeof q)) return false;
  f.proxy.gen = r.gen;
  return true;
}

bool Register(Remote& r, ComputePipelineState::Impl& p) {
  if (p.proxy.gen == r.gen) return true;
  if (!Register(r, p.function->impl())) return false;
  wire::Request q;
  q.op = wire::kPipeline;
  q.id = p.proxy.id;
  q.ref = p.function->impl().proxy.id;
  if (!r.SendLocked(&q, sizeof q)) return false;
  p.proxy.gen = r.gen;
  return true;
}

}  // namespace

// ---- device

DeviceRef CreateSystemDefaultDevice() {
  // The first call decides the device. tried is set before any attempt, so later calls return the
  // same device, or nullptr when the first attempt failed, without trying again.
  static std::mutex mu;
  static DeviceRef device;
  static bool tried = false;
  std::lock_guard<std::mutex> lock(mu);
  if (tried) return device;
  tried = true;
  // Prefers a GPU, then a CPU, then any type.
  cl_device_id id = FirstDevice(CL_DEVICE_TYPE_GPU);
  if (!id) id = FirstDevice(CL_DEVICE_TYPE_CPU);
  if (!id) id = FirstDevice(CL_DEVICE_TYPE_ALL);
  if (!id) return nullptr;
  auto impl = std::make_unique<Device::Impl>();
  impl->id = id;
  impl->name = DeviceString(id, CL_DEVICE_NAME);
  cl_device_type type = 0;
  clGetDeviceInfo(id, CL_DEVICE_TYPE, sizeof type, &type, nullptr);
  const char* inProcess = std::getenv("PELKO_GPU_IN_PROCESS");
  // A CPU device goes to the service unless UseDevicesInProcess was called or the environment
  // variable is exactly "1".
  if ((type & CL_DEVICE_TYPE_CPU) && !g_inProcess && !(inProcess && std::strcmp(inProcess, "1") == 0)) {
    // Kernels of a CPU device work in host memory; they run in the service.
    impl->remote = std::make_shared<Remote>();
  } else {
    cl_int err = CL_SUCCESS;
    impl->context = clCreateContext(nullptr, 1, &id, nullptr, nullptr, &err);
    if (!impl->context) return nullptr;
    cl_bool unified = CL_FALSE;
    // Read only for local devices; a failed query leaves unified false.
    clGetDeviceInfo(id, CL_DEVICE_HOST_UNIFIED_MEMORY, sizeof unified, &unified, nullptr);
    impl->unified = unified == CL_TRUE;
  }
  device = std::make_shared<Device>(std::move(impl));
  return device;
}

CommandQueueRef Device::newCommandQueue() {
  auto impl = std::make_unique<CommandQueue::Impl>();
  impl->device = shared_from_this();
  // In service mode the queue is only bound; it is registered at its first commit. Both modes get
  // a completion queue.
  if (impl_->remote) {
    impl->proxy.Bind(impl_->remote);
  } else {
    cl_int err = CL_SUCCESS;
    impl->queue = clCreateCommandQueue(impl_->context, impl_->id, 0, &err);
    if (!impl->queue) return nullptr;
  }
  impl->completion = CreateSerialQueue("io.pelko.gpu.completion");
  return std::make_shared<CommandQueue>(std::move(impl));
}

BufferRef Device::newBuffer(size_t length) {
  auto impl = std::make_unique<Buffer::Impl>();
  impl->device = shared_from_this();
  impl->length = length;
  // A new memfd reads as zeros, so the buffer starts zeroed, as the local one does. The proxy is
  // registered only when a commit first uses the buffer.
  if (impl_->remote) {
    impl->fd = NewMemfd(length);
    if (impl->fd < 0 || !MapMemfd(impl->fd, length, &impl->host, &impl->mapped)) return nullptr;
    impl->proxy.Bind(impl_->remote);
    return std::make_shared<Buffer>(std::move(impl));
  }
  // CL_MEM_USE_HOST_PTR over the page-aligned block means contents() and the device share that
  // memory. Size is at least 1 because OpenCL rejects a zero-size buffer.
  impl->host = AlignedZeroed(length);
  if (!impl->host) return nullptr;
  cl_int err = CL_SUCCESS;
  impl->mem = clCreateBuffer(impl_->context, CL_MEM_READ_WRITE | CL_MEM_USE_HOST_PTR,
                             std::max<size_t>(length, 1), impl->host, &err);
  if (!impl->mem) return nullptr;
  return std::make_shared<Buffer>(std::move(impl));
}

LibraryRef Device::newLibraryWithSource(const std::string& source, std::string* error) {
  // In service mode the library is compiled by the service and awaited here, so build errors come
  // back as the answer text.
  if (impl_->remote) {
    Remote& r = *impl_->remote;
    auto impl = std::make_unique<Library::Impl>();
    impl->device = shared_from_this();
    impl->source = source;
    impl->proxy.Bind(impl_->remote);
    std::string why;
    Remote::Waiter w;
    std::unique_lock<std::mutex> lock(r.mu);
    if (!r.ConnectLocked(&why)) {
      if (error) *error = why;
      return nullptr;
    }
    // Captured before AskLocked releases mu. If the service restarts during the wait, the library
    // keeps the old generation and is registered again at its next use.
    const uint64_t gen = r.gen;
    wire::Request q;
    q.op = wire::kLibrary;
    q.id = impl->proxy.id;
    q.size[0] = source.size();
    const int fd = wire::TextFd(source);
    const bool built = fd >= 0 && r.AskLocked(lock, q, fd, w);
    if (fd >= 0) close(fd);
    if (!built) {
      if (error) *error = w.text.empty() ? "cannot hand the source to the GPU service" : w.text;
      return nullptr;
    }
    impl->proxy.gen = gen;
    return std::make_shared<Library>(std::move(impl));
  }
  const std::string text = std::string(kPrelude) + source;
  const char* p = text.c_str();
  cl_int err = CL_SUCCESS;
  cl_program program = clCreateProgramWithSource(impl_->context, 1, &p, nullptr, &err);
  if (!program) {
    if (error) *error = "cannot create program (OpenCL " + std::to_string(err) + ")";
    return nullptr;
  }
  err = clBuildProgram(program, 1, &impl_->id, "", nullptr, nullptr);
  if (err != CL_SUCCESS) {
    if (error) {
      size_t n = 0;
      clGetProgramBuildInfo(program, impl_->id, CL_PROGRAM_BUILD_LOG, 0, nullptr, &n);
      std::string log(n, '\0');
      if (n) clGetProgramBuildInfo(program, impl_->id, CL_PROGRAM_BUILD_LOG, n, log.data(), nullptr);
      while (!log.empty() && (log.back() == '\0' || log.back() == '\n')) log.pop_back();
      *error = log.empty() ? "build failed (OpenCL " + std::to_string(err) + ")" : log;
    }
    clReleaseProgram(program);
    return nullptr;
  }
  auto impl = std::make_unique<Library::Impl>();
  impl->device = shared_from_this();
  impl->program = program;
  return std::make_shared<Library>(std::move(impl));
}

FunctionRef Library::newFunctionWithName(const std::string& name) {
  auto impl = std::make_unique<Function::Impl>();
  impl->device = impl_->device;
  impl->name = name;
  if (const auto& remote = impl_->device->impl().remote) {
    // The name has to fit in the fixed Request::name field together with its NUL, because snprintf
    // would otherwise cut it. Failures here return nullptr with no error text.
    if (name.empty() || name.size() >= sizeof(wire::Request::name)) return nullptr;
    Remote& r = *remote;
    impl->library = shared_from_this();
    impl->proxy.Bind(remote);
    Remote::Waiter w;
    std::unique_lock<std::mutex> lock(r.mu);
    std::string why;
    // The library is registered first, which matters after a service restart.
    if (!r.ConnectLocked(&why) || !Register(r, *impl_)) return nullptr;
    const uint64_t gen = r.gen;
    wire::Request q;
    q.op = wire::kFunction;
    q.id = impl->proxy.id;
    q.ref = impl_->proxy.id;
    std::snprintf(q.name, sizeof q.name, "%s", name.c_str());
    if (!r.AskLocked(lock, q, -1, w)) return nullptr;
    impl->proxy.gen = gen;
    return std::make_shared<Function>(std::move(impl));
  }
  cl_int err = CL_SUCCESS;
  impl->kernel = clCreateKernel(impl_->program, name.c_str(), &err);
  if (!impl->kernel) return nullptr;
  return std::make_shared<Function>(std::move(impl));
}

PipelineRef Device::newComputePipelineState(const FunctionRef& function, std::string* error) {
  // A pipeline may only use a function of this same device.
  if (!function || function->impl().device.get() != this) {
    if (error) *error = function ? "function of another device" : "no function";
    return nullptr;
  }
  auto impl = std::make_unique<ComputePipelineState::Impl>();
  impl->device = shared_from_this();
  impl->function = function;
  if (impl_->remote) {
    Remote& r = *impl_->remote;
    impl->proxy.Bind(impl_->remote);
    Remote::Waiter w;
    std::unique_lock<std::mutex> lock(r.mu);
    std::string why;
    if (!r.ConnectLocked(&why) || !Register(r, function->impl())) {
      if (error) *error = why.empty() ? "GPU service unreachable" : why;
      return nullptr;
    }
    const uint64_t gen = r.gen;
    wire::Request q;
    q.op = wire::kPipeline;
    q.id = impl->proxy.id;
    q.ref = function->impl().proxy.id;
    if (!r.AskLocked(lock, q, -1, w)) {
      if (error) *error = w.text.empty() ? "pipeline refused" : w.text;
      return nullptr;
    }
    impl->proxy.gen = gen;
    // The width is at least 1 and the limit at least the width: width 0 and most 0 give 1 and 1,
    // width 32 and most 16 give 32 and 32.
    impl->executionWidth = std::max<size_t>(1, w.answer.width);
    impl->maxThreads = std::max<size_t>(impl->executionWidth, w.answer.most);
    return std::make_shared<ComputePipelineState>(std::move(impl));
  }
  cl_kernel k = function->impl().kernel;
  size_t multiple = 0, most = 0;
  // The preferred work-group size multiple serves as the execution width, and the kernel's largest
  // work-group size as the thread limit.
  if (clGetKernelWorkGroupInfo(k, impl_->id, CL_KERNEL_PREFERRED_WORK_GROUP_SIZE_MULTIPLE, sizeof multiple,
                               &multiple, nullptr) != CL_SUCCESS ||
      clGetKernelWorkGroupInfo(k, impl_->id, CL_KERNEL_WORK_GROUP_SIZE, sizeof most, &most, nullptr) !=
          CL_SUCCESS) {
    if (error) *error = "cannot query the kernel's work-group sizes";
    return nullptr;
  }
  impl->executionWidth = std::max<size_t>(1, multiple);
  impl->maxThreads = std::max(impl->executionWidth, most);
  return std::make_shared<ComputePipelineState>(std::move(impl));
}

TextureRef Device::newTexture(const TextureDescriptor& d, IOSurfaceRef surface, size_t plane) {
  // Only single-level shared BGR10A2Unorm textures over plane 0 pass. TakeFault comes last, so an
  // injected fault is used up only by a call that passed the other checks.
  if (!surface || plane != 0 || d.pixelFormat != PixelFormat::kBGR10A2Unorm || d.mipmapLevelCount != 1 ||
      d.storageMode != StorageMode::kShared || d.width == 0 || d.height == 0 || TakeFault(g_failTextures))
    return nullptr;
  // The surface must be 4-byte pixels of the matching packed format and exactly the described
  // size.
  if (IOSurfaceGetPixelFormat(surface) != kCVPixelFormatType_30RGBLEPackedWideGamut ||
      IOSurfaceGetBytesPerElement(surface) != 4 || IOSurfaceGetWidth(surface) != d.width ||
      IOSurfaceGetHeight(surface) != d.height)
    return nullptr;
  const size_t rowBytes = IOSurfaceGetBytesPerRow(surface);
  void* base = IOSurfaceGetBaseAddress(surface);
  // Rows must hold whole 32-bit words because the kernel indexes uint pixels.
  if (!base || rowBytes % 4 != 0) return nullptr;
  auto impl = std::make_unique<Texture::Impl>();
  impl->device = shared_from_this();
  impl->width = d.width;
  impl->height = d.height;
  // For example, 448 bytes per row gives a pitch of 112, so pixel (x, y) is word y*112 + x even
  // when the width is 100.
  impl->pitchWords = int(rowBytes / 4);
  if (impl_->remote) {
    impl->proxy.Bind(impl_->remote);
  } else {
    cl_int err = CL_SUCCESS;
    // The buffer wraps the surface's memory directly, all rowBytes*height bytes of it.
    impl->mem = clCreateBuffer(impl_->context, CL_MEM_READ_WRITE | CL_MEM_USE_HOST_PTR, rowBytes * d.height,
                               base, &err);
    if (!impl->mem) return nullptr;
  }
  // Retained only after every step that can fail, so no failure path has to release the surface;
  // the destructor releases it.
  impl->surface = IOSurfaceRetain(surface);
  return std::make_shared<Texture>(std::move(impl));
}

// ---- encoders

namespace {
CommandBuffer::Impl& Owner(CommandBuffer* cb) {
  return cb->impl();
}
}  // namespace

void BlitCommandEncoder::copyFromBuffer(const BufferRef& source, size_t sourceOffset,
                                        const BufferRef& destination, size_t destinationOffset, size_t size) {
  // Null buffers or a zero size record nothing; offsets and bounds are not checked here.
  if (!source || !destination || size == 0) return;
  Recorded c;
  c.kind = Recorded::kCopy;
  c.source = source;
  c.destination = destination;
  c.sourceOffset = sourceOffset;
  c.destinationOffset = destinationOffset;
  c.size = size;
  Owner(owner_).commands.push_back(std::move(c));
}

void BlitCommandEncoder::endEncoding() {
  Owner(owner_).encoding = false;
}

ComputeCommandEncoder::ComputeCommandEncoder(CommandBuffer* owner)
    : owner_(owner), state_(std::make_unique<State>()) {}
ComputeCommandEncoder::~ComputeCommandEncoder() = default;

void ComputeCommandEncoder::setComputePipelineState(const PipelineRef& pipeline) {
  state_->pipeline = pipeline;
}

void ComputeCommandEncoder::setBuffer(const BufferRef& buffer, size_t offset, size_t index) {
  // The table grows to reach index, and any gap stays unset, which fails the commit. Setting only
  // index 2 leaves 0 and 1 unset.
  if (state_->buffers.size() <= index) state_->buffers.resize(index + 1);
  auto& a = state_->buffers[index];
  a = {};
  if (!buffer || offset != 0) return;  // sub-buffer offsets are not needed here
  a.set = true;
  a.buffer = buffer;
}

void ComputeCommandEncoder::setBytes(const void* bytes, size_t length, size_t index) {
  if (state_->buffers.size() <= index) state_->buffers.resize(index + 1);
  auto& a = state_->buffers[index];
  a = {};
  // Null or empty data leaves the slot unset.
  if (!bytes || length == 0) return;
  a.set = true;
  a.bytes.assign(static_cast<const uint8_t*>(bytes), static_cast<const uint8_t*>(bytes) + length);
}

void ComputeCommandEncoder::setTexture(const TextureRef& texture, size_t index) {
  if (state_->textures.size() <= index) state_->textures.resize(index + 1);
  // Textures have their own table. In the kernel's argument order they follow every buffer, and
  // each one takes two arguments.
  state_->textures[index] = texture;
}

void ComputeCommandEncoder::dispatchThreads(Size grid, Size group) {
  Recorded c;
  c.grid = grid;
  c.group = group;
  // Without a pipeline or with an empty grid, the record stays kInvalid and carries no state.
  if (state_->pipeline && grid.width != 0 && grid.height != 0 && grid.depth != 0) {
    c.kind = Recorded::kDispatch;
    c.state = std::make_shared<State>(*state_);
  }
  Owner(owner_).commands.push_back(std::move(c));
}

void ComputeCommandEncoder::endEncoding() {
  // Only clears the flag; the encoder object stays owned by the buffer until the next encoder of
  // the same kind replaces it.
  Owner(owner_).encoding = false;
}

// ---- command queue and buffer

CommandBufferRef CommandQueue::commandBuffer() {
  auto impl = std::make_unique<CommandBuffer::Impl>();
  impl->queue = shared_from_this();
  return std::make_shared<CommandBuffer>(std::move(impl));
}

BlitCommandEncoder* CommandBuffer::blitCommandEncoder() {
  // A new encoder opens only when none is open and the buffer is not yet committed.
  if (impl_->encoding || impl_->status != CommandBufferStatus::kNotEnqueued) return nullptr;
  impl_->encoding = true;
  impl_->blit = std::make_unique<BlitCommandEncoder>(this);
  return impl_->blit.get();
}

ComputeCommandEncoder* CommandBuffer::computeCommandEncoder() {
  if (impl_->encoding || impl_->status != CommandBufferStatus::kNotEnqueued) return nullptr;
  impl_->encoding = true;
  impl_->compute = std::make_unique<ComputeCommandEncoder>(this);
  return impl_->compute.get();
}

void CommandBuffer::addCompletedHandler(Handler handler) {
  std::lock_guard<std::mutex> lock(impl_->mu);
  // Once committed, a handler is not stored and so never runs.
  if (impl_->status == CommandBufferStatus::kNotEnqueued) impl_->handlers.push_back(std::move(handler));
}

namespace {

// Runs on the queue's completion thread.
void Finish(const std::shared_ptr<CommandBuffer>& cb, bool failed, std::string why) {
  // Status, error and timing are set, and the handlers taken, under mu. The handlers then run
  // without the lock, so they can call status() or error().
  auto& impl = cb->impl();
  std::vector<CommandBuffer::Handler> handlers;
  {
    std::lock_guard<std::mutex> lock(impl.mu);
    impl.status = failed ? CommandBufferStatus::kError : CommandBufferStatus::kCompleted;
    impl.error = failed ? std::move(why) : std::string();
    impl.gpuUs = std::chrono::duration_cast<std::chrono::microseconds>(std::chrono::steady_clock::now() -
                                                                       impl.committedAt)
                     .count();
    handlers.swap(impl.handlers);
  }
  // Each handler already sees the final status and error.
  for (auto& h : handlers) h(*cb);
  std::shared_ptr<CommandBuffer> self;
  std::vector<Recorded> used;
  {
    std::lock_guard<std::mutex> lock(impl.mu);
    // The recorded commands are moved out and released at the end of this function, and with them
    // the buffers, textures and pipelines they held.
    used.swap(impl.commands);
    self = std::move(impl.selfWhileRunning);
  }
  // Wakes waitUntilCompleted, whose predicate is the now-cleared selfWhileRunning.
  impl.done.notify_all();
}

void Completed(const std::shared_ptr<CommandBuffer>& cb, bool failed, std::string why) {
  // The lambda holds cb, so the buffer stays alive until Finish has run on the completion queue.
  cb->impl().queue->impl().completion->Async(
      [cb, failed, why = std::move(why)]() mutable { Finish(cb, failed, std::move(why)); });
}

struct Pending {
  std::shared_ptr<CommandBuffer> cb;
};

void CL_CALLBACK OnMarker(cl_event event, cl_int status, void* user) {
  // Takes ownership of the Pending allocated in commit and drops commit's reference to the marker.
  // A negative status is an OpenCL error code.
  std::unique_ptr<Pending> p(static_cast<Pending*>(user));
  clReleaseEvent(event);
  // OpenCL's callback thread must not block: the handlers run on ours.
  Completed(std::move(p->cb), status < 0,
            status < 0 ? "device error (OpenCL " + std::to_string(status) + ")" : "");
}

// Arguments are numbered with buffers first by index, then two per texture (pixels and pitch). Two
// buffers and one texture give buffers 0 and 1, pixels 2 and pitch 3, matching the pair the
// prelude's texture2d_bgr10a2 declares.
cl_int Enqueue(const Recorded& c, cl_command_queue q) {
  if (c.kind == Recorded::kCopy)
    return clEnqueueCopyBuffer(q, c.source->impl().mem, c.destination->impl().mem, c.sourceOffset,
                               c.destinationOffset, c.size, 0, nullptr, nullptr);
  // A kInvalid dispatch fails the commit.
  if (c.kind != Recorded::kDispatch) return CL_INVALID_KERNEL_ARGS;
  const auto& state = *c.state;
  auto& pipe = state.pipeline->impl();
  cl_kernel k = pipe.function->impl().kernel;
  // OpenCL captures kernel arguments at enqueue, so the lock is held from the first clSetKernelArg
  // until the kernel is enqueued.
  std::lock_guard<std::mutex> lock(pipe.argsMu);
  cl_uint arg = 0;
  for (const auto& a : state.buffers) {
    if (!a.set) return CL_INVALID_KERNEL_ARGS;
    cl_int e = a.buffer ? clSetKernelArg(k, arg, sizeof(cl_mem), &a.buffer->impl().mem)
                        : clSetKernelArg(k, arg, a.bytes.size(), a.bytes.data());
    if (e != CL_SUCCESS) return e;
    ++arg;
  }
  for (const auto& t : state.textures) {
    if (!t) return CL_INVALID_KERNEL_ARGS;
    cl_int e = clSetKernelArg(k, arg++, sizeof(cl_mem), &t->impl().mem);
    if (e == CL_SUCCESS) e = clSetKernelArg(k, arg++, sizeof(int), &t->impl().pitchWords);
    if (e != CL_SUCCESS) return e;
  }
  const Size& grid = c.grid;
  const Size& group = c.group;
  const size_t global[3] = {grid.width, grid.height, grid.depth};
  const size_t local[3] = {group.width, group.height, group.depth};
  // OpenCL 1.2 wants the grid to be a multiple of the group; otherwise the
  // implementation picks the group, and still no thread falls outside.
  const bool divides = group.width && group.height && group.depth && grid.width % group.width == 0 &&
                       grid.height % group.height == 0 && grid.depth % group.depth == 0 &&
                       group.width * group.height * group.depth <= pipe.maxThreads;
  // Two dimensions unless depth exceeds 1; in 2D the third entries are ignored.
  return clEnqueueNDRangeKernel(q, k, grid.depth > 1 ? 3 : 2, nullptr, global, divides ? local : nullptr, 0,
                                nullptr, nullptr);
}

// The record of a command for the service; false with *why when it cannot
// be carried. Under Remote::mu.
bool Describe(Remote& r, const Recorded& c, wire::Command* out, std::string* why) {
  const auto unreachable = [&] {
    *why = "GPU service unreachable";
    return false;
  };
  if (c.kind == Recorded::kCopy) {
    if (!Register(r, c.source->impl()) || !Register(r, c.destination->impl())) return unreachable();
    out->kind = wire::Command::kCopy;
    out->source = c.source->impl().proxy.id;
    out->destination = c.destination->impl().proxy.id;
    out->sourceOffset = c.sourceOffset;
    out->destinationOffset = c.destinationOffset;
    out->size = c.size;
    return true;
  }
  out->kind = wire::Command::kDispatch;
  out->grid[0] = c.grid.width, out->grid[1] = c.grid.height, out->grid[2] = c.grid.depth;
  out->group[0] = c.group.width, out->group[1] = c.group.height, out->group[2] = c.group.depth;
  if (c.kind != Recorded::kDispatch) return true;  // no pipeline: the service fails it the same way
  const auto& state = *c.state;
  if (!Register(r, state.pipeline->impl())) return unreachable();
  out->pipeline = state.pipeline->impl().proxy.id;
  // The total is checked before any argument is written, so argCount never passes kMaxArgs.
  if (state.buffers.size() + state.textures.size() > wire::kMaxArgs) {
    *why = "more than " + std::to_string(wire::kMaxArgs) + " arguments";
    return false;
  }
  for (size_t i = 0; i < state.buffers.size(); ++i) {
    const auto& a = state.buffers[i];
    wire::Arg& w = out->args[out->argCount++];
    w.index = uint32_t(i);
    // An unset argument still takes a slot carrying only its index.
    if (!a.set) continue;
    if (a.buffer) {
      if (!Register(r, a.buffer->impl())) return unreachable();
      w.kind = wire::Arg::kBuffer;
      w.id = a.buffer->impl().proxy.id;
    } else {
      // Constant data must fit the fixed bytes field of an argument.
      if (a.bytes.size() > wire::kMaxBytes) {
        *why = "constant data over " + std::to_string(wire::kMaxBytes) + " bytes";
        return false;
      }
      w.kind = wire::Arg::kBytes;
      w.length = uint32_t(a.bytes.size());
      std::memcpy(w.bytes, a.bytes.data(), a.bytes.size());
    }
  }
  for (size_t i = 0; i < state.textures.size(); ++i) {
    wire::Arg& w = out->args[out->argCount++];
    w.kind = wire::Arg::kTexture;
    w.index = uint32_t(i);
    // A null texture slot carries only its index.
    if (const auto& t = state.textures[i]) {
      if (!Register(r, t->impl())) return unreachable();
      w.id = t->impl().proxy.id;
    }
  }
  return true;
}

void CommitToService(const std::shared_ptr<CommandBuffer>& self) {
  // Everything runs under Remote::mu. It connects, starting a service if needed, then registers
  // the queue and describes each command. Registrations are sent ahead of the commit on the same
  // socket, so the service knows every object first.
  auto& impl = self->impl();
  auto& q = impl.queue->impl();
  Remote& r = *q.proxy.remote;
  std::string why;
  std::shared_ptr<CommandBuffer> unsent;
  {
    std::lock_guard<std::mutex> lock(r.mu);
    const size_t n = impl.commands.size();
    // The record is a Request header followed by n Commands: with n = 3 it is sizeof(Request) +
    // 3*sizeof(Command) bytes.
    std::vector<uint8_t> record(sizeof(wire::Request) + n * sizeof(wire::Command));
    bool ok = r.ConnectLocked(&why);
    if (ok && n > wire::kMaxCommands) {
      why = "more than " + std::to_string(wire::kMaxCommands) + " commands";
      ok = false;
    }
    if (ok && !Register(r, q)) {
      why = "GPU service unreachable";
      ok = false;
    }
    for (size_t i = 0; ok && i < n; ++i) {
      wire::Command c;
      ok = Describe(r, impl.commands[i], &c, &why);
      std::memcpy(record.data() + sizeof(wire::Request) + i * sizeof c, &c, sizeof c);
    }
    if (ok) {
      wire::Request req;
      req.op = wire::kCommit;
      req.ref = q.proxy.id;
      req.seq = ++r.nextSeq;
      req.count = uint32_t(n);
      std::memcpy(record.data(), &req, sizeof req);
      // Added to running before the send, so a quick kDone from the reader finds it.
      r.running[req.seq] = self;
      if (!r.SendLocked(record.data(), record.size())) {
        // The reference moved out of running is kept until after mu is released.
        unsent = std::move(r.running[req.seq]);
        r.running.erase(req.seq);
        why = "GPU service unreachable";
        ok = false;
      }
    }
    // On success, completion comes later from the reader, through kDone or the service-ended path;
    // any failure completes with an error here, outside mu.
    if (ok) return;
  }
  Completed(self, true, why);
}

}  // namespace

void CommandBuffer::commit() {
  auto& q = impl_->queue->impl();
  {
    std::lock_guard<std::mutex> lock(impl_->mu);
    // Only the first commit of a buffer goes ahead; later ones return without effect.
    if (impl_->status != CommandBufferStatus::kNotEnqueued) return;
    impl_->status = CommandBufferStatus::kCommitted;
    impl_->committedAt = std::chrono::steady_clock::now();
    // Keeps the buffer alive until Finish clears it, even if the caller drops its reference.
    impl_->selfWhileRunning = shared_from_this();
  }
  auto self = shared_from_this();
  auto fail = [&](const std::string& why) { Completed(self, true, why); };
  if (TakeFault(g_failCommits)) return fail("device error (injected)");
  if (q.proxy.remote) return CommitToService(self);

  // Keeps the commands of concurrent commits on one queue from interleaving.
  std::lock_guard<std::mutex> lock(q.commitMu);
  for (const auto& command : impl_->commands) {
    if (cl_int e = Enqueue(command, q.queue); e != CL_SUCCESS) {
      // What was enqueued before still runs; completion waits for it.
      clFinish(q.queue);
      return fail("cannot enqueue (OpenCL " + std::to_string(e) + ")");
    }
  }
  // Without shared host memory, each mem written by a copy or a texture is mapped for reading and
  // unmapped. This makes OpenCL bring the device's contents back into the host memory behind it,
  // queued before the marker.
  if (!q.device->sharesHostMemory()) {
    // One copy back of what the GPU wrote into host memory.
    std::vector<cl_mem> written;
    for (const auto& c : impl_->commands) {
      if (c.kind == Recorded::kCopy) written.push_back(c.destination->impl().mem);
      if (c.kind == Recorded::kDispatch)
        for (const auto& t : c.state->textures)
          if (t) written.push_back(t->impl().mem);
    }
    for (cl_mem m : written) {
      size_t size = 0;
      clGetMemObjectInfo(m, CL_MEM_SIZE, sizeof size, &size, nullptr);
      cl_int e = CL_SUCCESS;
      void* p = clEnqueueMapBuffer(q.queue, m, CL_FALSE, CL_MAP_READ, 0, size, 0, nullptr, nullptr, &e);
      if (p) clEnqueueUnmapMemObject(q.queue, m, p, 0, nullptr, nullptr);
    }
  }
  cl_event marker = nullptr;
  // The queue was created with no properties, so it runs in order and the marker completes only
  // after everything enqueued before it.
  cl_int e = clEnqueueMarkerWithWaitList(q.queue, 0, nullptr, &marker);
  if (e != CL_SUCCESS) {
    clFinish(q.queue);
    return fail("cannot enqueue (OpenCL " + std::to_string(e) + ")");
  }
  auto* pending = new Pending{self};
  // If no callback can be attached, this thread waits for the marker and completes from its
  // execution status.
  if (clSetEventCallback(marker, CL_COMPLETE, OnMarker, pending) != CL_SUCCESS) {
    delete pending;
    clWaitForEvents(1, &marker);
    cl_int st = 0;
    clGetEventInfo(marker, CL_EVENT_COMMAND_EXECUTION_STATUS, sizeof st, &st, nullptr);
    clReleaseEvent(marker);
    return Completed(self, st < 0, st < 0 ? "device error" : "");
  }
  // Flushes so the work starts without waiting for a later call on the queue.
  clFlush(q.queue);
}

void CommandBuffer::waitUntilCompleted() {
  std::unique_lock<std::mutex> lock(impl_->mu);
  // A buffer never committed returns at once. Otherwise the wait ends after Finish has run the
  // handlers and cleared selfWhileRunning.
  if (impl_->status == CommandBufferStatus::kNotEnqueued) return;
  impl_->done.wait(lock, [&] { return !impl_->selfWhileRunning; });
}

CommandBufferStatus CommandBuffer::status() const {
  std::lock_guard<std::mutex> lock(impl_->mu);
  return impl_->status;
}

std::string CommandBuffer::error() const {
  std::lock_guard<std::mutex> lock(impl_->mu);
  return impl_->error;
}

int64_t CommandBuffer::gpuMicroseconds() const {
  std::lock_guard<std::mutex> lock(impl_->mu);
  // Zero until the buffer completes.
  return impl_->gpuUs;
}

// ---- what the service uses

namespace internal {

void UseDevicesInProcess() {
  // With this set, a CPU device is used directly by this process.
  g_inProcess = true;
}

// Takes ownership of fd; every failure path closes it, either directly or through the Impl
// destructor once fd is stored.
BufferRef BufferOverMemfd(const DeviceRef& device, int fd, size_t length) {
  struct stat st {};
  const int seals = fcntl(fd, F_GET_SEALS);
  // Accepts only a local device and a memfd sealed against shrinking that is at least length
  // bytes, so the file cannot be cut short under the mapping.
  if (!device || device->impl().remote || seals < 0 || (seals & F_SEAL_SHRINK) == 0 || fstat(fd, &st) != 0 ||
      uint64_t(st.st_size) < length) {
    close(fd);
    return nullptr;
  }
  auto impl = std::make_unique<Buffer::Impl>();
  impl->device = device;
  impl->length = length;
  impl->fd = fd;
  if (!MapMemfd(fd, length, &impl->host, &impl->mapped)) return nullptr;
  cl_int err = CL_SUCCESS;
  impl->mem = clCreateBuffer(device->impl().context, CL_MEM_READ_WRITE | CL_MEM_USE_HOST_PTR,
                             std::max<size_t>(length, 1), impl->host, &err);
  if (!impl->mem) return nullptr;
  return std::make_shared<Buffer>(std::move(impl));
}

}  // namespace internal

namespace wire {

// Sends one record per sendmsg, with at most one descriptor as SCM_RIGHTS. MSG_NOSIGNAL turns a
// closed peer into an error rather than SIGPIPE. A partial send counts as a failure, and an
// interrupted one is retried.
bool Send(int sock, const void* data, size_t length, int fd) {
  iovec iov{const_cast<void*>(data), length};
  msghdr msg{};
  msg.msg_iov = &iov;
  msg.msg_iovlen = 1;
  alignas(cmsghdr) char control[CMSG_SPACE(sizeof(int))] = {};
  if (fd >= 0) {
    msg.msg_control = control;
    msg.msg_controllen = sizeof control;
    cmsghdr* c = CMSG_FIRSTHDR(&msg);
    c->cmsg_level = SOL_SOCKET;
    c->cmsg_type = SCM_RIGHTS;
    c->cmsg_len = CMSG_LEN(sizeof(int));
    std::memcpy(CMSG_DATA(c), &fd, sizeof fd);
  }
  for (;;) {
    const ssize_t n = sendmsg(sock, &msg, MSG_NOSIGNAL);
    if (n == ssize_t(length)) return true;
    if (n < 0 && errno == EINTR) continue;
    return false;
  }
}

long Receive(int sock, void* buf, size_t capacity, int* fd) {
  *fd = -1;
  iovec iov{buf, capacity};
  msghdr msg{};
  msg.msg_iov = &iov;
  msg.msg_iovlen = 1;
  // Room for up to four descriptors per record; the first is kept and the rest are closed.
  alignas(cmsghdr) char control[CMSG_SPACE(4 * sizeof(int))];
  msg.msg_control = control;
  msg.msg_controllen = sizeof control;
  ssize_t n;
  do {
    n = recvmsg(sock, &msg, MSG_CMSG_CLOEXEC);
  } while (n < 0 && errno == EINTR);
  if (n <= 0) return -1;  // a record is never empty: 0 is the end
  for (cmsghdr* c = CMSG_FIRSTHDR(&msg); c; c = CMSG_NXTHDR(&msg, c)) {
    if (c->cmsg_level != SOL_SOCKET || c->cmsg_type != SCM_RIGHTS) continue;
    // The count comes from the message length: two descriptors give (CMSG_LEN(8) - CMSG_LEN(0)) /
    // 4 = 2.
    const size_t count = (c->cmsg_len - CMSG_LEN(0)) / sizeof(int);
    for (size_t i = 0; i < count; ++i) {
      int got;
      std::memcpy(&got, CMSG_DATA(c) + i * sizeof(int), sizeof got);
      if (*fd < 0)
        *fd = got;
      else
        close(got);
    }
  }
  // A truncated record returns 0 after its descriptors are handled, which Read skips as too short.
  if (msg.msg_flags & (MSG_TRUNC | MSG_CTRUNC)) return 0;
  return long(n);
}

int TextFd(const std::string& text) {
  // The text is written in full, then sealed against writes and size changes, so the receiver
  // reads fixed contents. An empty text yields an empty sealed memfd.
  int fd = memfd_create("pelko-gpu-text", MFD_CLOEXEC | MFD_ALLOW_SEALING);
  if (fd < 0) return -1;
  size_t done = 0;
  while (done < text.size()) {
    const ssize_t n = write(fd, text.data() + done, text.size() - done);
    if (n < 0 && errno == EINTR) continue;
    if (n <= 0) {
      close(fd);
      return -1;
    }
    done += size_t(n);
  }
  if (fcntl(fd, F_ADD_SEALS, F_SEAL_SHRINK | F_SEAL_GROW | F_SEAL_WRITE | F_SEAL_SEAL) != 0) {
    close(fd);
    return -1;
  }
  return fd;
}

bool ReadTextFd(int fd, size_t length, size_t limit, std::string* out) {
  // The length is checked against limit before anything is allocated. pread reads from explicit
  // offsets, so the descriptor's position does not matter, and a file shorter than length returns
  // false.
  if (length > limit) return false;
  out->assign(length, '\0');
  size_t done = 0;
  while (done < length) {
    const ssize_t n = pread(fd, out->data() + done, length - done, off_t(done));
    if (n < 0 && errno == EINTR) continue;
    if (n <= 0) return false;
    done += size_t(n);
  }
  return true;
}

}  // namespace wire

namespace testing {
void FailNextCommits(int count) {
  // store replaces any count still left rather than adding to it.
  g_failCommits.store(count);
}
void FailNextTextures(int count) {
  g_failTextures.store(count);
}
int ServiceProcess() {
  // Returns the pid of the running service. It is -1 when the device is local or no service has
  // started since the last one ended.
  DeviceRef device = CreateSystemDefaultDevice();
  if (!device || !device->impl().remote) return -1;
  std::lock_guard<std::mutex> lock(device->impl().remote->mu);
  return device->impl().remote->pid;
}
}  // namespace testing

}  // namespace platform::gpu
