#define CL_TARGET_OPENCL_VERSION 120
#include "platform/gpu/gpu.h"

#include <CL/cl.h>

#include <algorithm>
#include <atomic>
#include <chrono>
#include <condition_variable>
#include <cstdlib>
#include <cstring>
#include <mutex>
#include <vector>

#include "platform/dispatch/dispatch.h"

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

std::atomic<int> g_failCommits{0};
std::atomic<int> g_failTextures{0};

// Takes one from an injected-fault counter; true when it had one.
bool TakeFault(std::atomic<int>& counter) {
  for (int n = counter.load(); n > 0;) {
    if (counter.compare_exchange_weak(n, n - 1)) return true;
  }
  return false;
}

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

void* AlignedZeroed(size_t length) {
  const size_t rounded = (std::max<size_t>(length, 1) + 4095) & ~size_t(4095);
  void* p = std::aligned_alloc(4096, rounded);
  if (p) std::memset(p, 0, rounded);
  return p;
}

}  // namespace

// ---- objects

struct Device::Impl {
  cl_device_id id = nullptr;
  cl_context context = nullptr;
  std::string name;
  bool unified = true;
  std::weak_ptr<Device> self;
  ~Impl() {
    if (context) clReleaseContext(context);
  }
};

struct Buffer::Impl {
  DeviceRef device;
  cl_mem mem = nullptr;
  void* host = nullptr;
  size_t length = 0;
  ~Impl() {
    if (mem) clReleaseMemObject(mem);
    std::free(host);
  }
};

struct Texture::Impl {
  DeviceRef device;
  IOSurfaceRef surface = nullptr;
  cl_mem mem = nullptr;
  size_t width = 0, height = 0;
  int pitchWords = 0;
  ~Impl() {
    if (mem) clReleaseMemObject(mem);
    IOSurfaceRelease(surface);
  }
};

struct Library::Impl {
  DeviceRef device;
  cl_program program = nullptr;
  ~Impl() {
    if (program) clReleaseProgram(program);
  }
};

struct Function::Impl {
  DeviceRef device;
  std::string name;
  cl_kernel kernel = nullptr;
  ~Impl() {
    if (kernel) clReleaseKernel(kernel);
  }
};

struct ComputePipelineState::Impl {
  DeviceRef device;
  FunctionRef function;
  size_t executionWidth = 1, maxThreads = 1;
  // A kernel's arguments are its own state: set and enqueue under this lock.
  std::mutex argsMu;
};

struct CommandQueue::Impl {
  DeviceRef device;
  cl_command_queue queue = nullptr;
  QueueRef completion;
  // Commits of one queue reach OpenCL in commit order.
  std::mutex commitMu;
  ~Impl() {
    if (queue) {
      clFinish(queue);
      clReleaseCommandQueue(queue);
    }
  }
};

// One recorded command: enqueues itself, answering an OpenCL status.
using Command = std::function<cl_int(cl_command_queue)>;

struct CommandBuffer::Impl {
  CommandQueueRef queue;
  std::vector<Command> commands;
  std::vector<std::shared_ptr<void>> resources;  // kept until completion
  std::vector<cl_mem> written;                   // copied back on unshared devices
  std::vector<Handler> handlers;
  std::unique_ptr<BlitCommandEncoder> blit;
  std::unique_ptr<ComputeCommandEncoder> compute;
  bool encoding = false;
  mutable std::mutex mu;
  std::condition_variable done;
  CommandBufferStatus status = CommandBufferStatus::kNotEnqueued;
  std::string error;
  std::chrono::steady_clock::time_point committedAt;
  int64_t gpuUs = 0;
  std::shared_ptr<CommandBuffer> selfWhileRunning;
};

struct ComputeCommandEncoder::State {
  PipelineRef pipeline;
  struct Arg {
    bool set = false;
    std::vector<uint8_t> bytes;  // constant data
    cl_mem mem = nullptr;        // buffer
  };
  std::vector<Arg> buffers;
  std::vector<TextureRef> textures;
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

// ---- device

DeviceRef CreateSystemDefaultDevice() {
  static std::mutex mu;
  static DeviceRef device;
  static bool tried = false;
  std::lock_guard<std::mutex> lock(mu);
  if (tried) return device;
  tried = true;
  cl_device_id id = FirstDevice(CL_DEVICE_TYPE_GPU);
  if (!id) id = FirstDevice(CL_DEVICE_TYPE_CPU);
  if (!id) id = FirstDevice(CL_DEVICE_TYPE_ALL);
  if (!id) return nullptr;
  auto impl = std::make_unique<Device::Impl>();
  impl->id = id;
  cl_int err = CL_SUCCESS;
  impl->context = clCreateContext(nullptr, 1, &id, nullptr, nullptr, &err);
  if (!impl->context) return nullptr;
  impl->name = DeviceString(id, CL_DEVICE_NAME);
  cl_bool unified = CL_FALSE;
  clGetDeviceInfo(id, CL_DEVICE_HOST_UNIFIED_MEMORY, sizeof unified, &unified, nullptr);
  impl->unified = unified == CL_TRUE;
  device = std::make_shared<Device>(std::move(impl));
  device->impl().self = device;
  return device;
}

CommandQueueRef Device::newCommandQueue() {
  cl_int err = CL_SUCCESS;
  cl_command_queue q = clCreateCommandQueue(impl_->context, impl_->id, 0, &err);
  if (!q) return nullptr;
  auto impl = std::make_unique<CommandQueue::Impl>();
  impl->device = shared_from_this();
  impl->queue = q;
  impl->completion = CreateSerialQueue("io.pelko.gpu.completion");
  return std::make_shared<CommandQueue>(std::move(impl));
}

BufferRef Device::newBuffer(size_t length) {
  auto impl = std::make_unique<Buffer::Impl>();
  impl->device = shared_from_this();
  impl->length = length;
  impl->host = AlignedZeroed(length);
  if (!impl->host) return nullptr;
  cl_int err = CL_SUCCESS;
  impl->mem = clCreateBuffer(impl_->context, CL_MEM_READ_WRITE | CL_MEM_USE_HOST_PTR,
                             std::max<size_t>(length, 1), impl->host, &err);
  if (!impl->mem) return nullptr;
  return std::make_shared<Buffer>(std::move(impl));
}

LibraryRef Device::newLibraryWithSource(const std::string& source, std::string* error) {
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
  cl_int err = CL_SUCCESS;
  cl_kernel k = clCreateKernel(impl_->program, name.c_str(), &err);
  if (!k) return nullptr;
  auto impl = std::make_unique<Function::Impl>();
  impl->device = impl_->device;
  impl->name = name;
  impl->kernel = k;
  return std::make_shared<Function>(std::move(impl));
}

PipelineRef Device::newComputePipelineState(const FunctionRef& function, std::string* error) {
  if (!function || function->impl().device.get() != this) {
    if (error) *error = function ? "function of another device" : "no function";
    return nullptr;
  }
  auto impl = std::make_unique<ComputePipelineState::Impl>();
  impl->device = shared_from_this();
  impl->function = function;
  cl_kernel k = function->impl().kernel;
  size_t multiple = 0, most = 0;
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
  if (!surface || plane != 0 || d.pixelFormat != PixelFormat::kBGR10A2Unorm || d.mipmapLevelCount != 1 ||
      d.storageMode != StorageMode::kShared || d.width == 0 || d.height == 0 || TakeFault(g_failTextures))
    return nullptr;
  if (IOSurfaceGetPixelFormat(surface) != kCVPixelFormatType_30RGBLEPackedWideGamut ||
      IOSurfaceGetBytesPerElement(surface) != 4 || IOSurfaceGetWidth(surface) != d.width ||
      IOSurfaceGetHeight(surface) != d.height)
    return nullptr;
  const size_t rowBytes = IOSurfaceGetBytesPerRow(surface);
  void* base = IOSurfaceGetBaseAddress(surface);
  if (!base || rowBytes % 4 != 0) return nullptr;
  auto impl = std::make_unique<Texture::Impl>();
  impl->device = shared_from_this();
  impl->width = d.width;
  impl->height = d.height;
  impl->pitchWords = int(rowBytes / 4);
  cl_int err = CL_SUCCESS;
  impl->mem = clCreateBuffer(impl_->context, CL_MEM_READ_WRITE | CL_MEM_USE_HOST_PTR, rowBytes * d.height,
                             base, &err);
  if (!impl->mem) return nullptr;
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
  auto& cb = Owner(owner_);
  if (!source || !destination || size == 0) return;
  cb.resources.push_back(source);
  cb.resources.push_back(destination);
  cb.written.push_back(destination->impl().mem);
  cl_mem s = source->impl().mem, d = destination->impl().mem;
  cb.commands.push_back([=](cl_command_queue q) {
    return clEnqueueCopyBuffer(q, s, d, sourceOffset, destinationOffset, size, 0, nullptr, nullptr);
  });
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
  if (state_->buffers.size() <= index) state_->buffers.resize(index + 1);
  auto& a = state_->buffers[index];
  a = {};
  if (!buffer || offset != 0) return;  // sub-buffer offsets are not needed here
  a.set = true;
  a.mem = buffer->impl().mem;
  Owner(owner_).resources.push_back(buffer);
}

void ComputeCommandEncoder::setBytes(const void* bytes, size_t length, size_t index) {
  if (state_->buffers.size() <= index) state_->buffers.resize(index + 1);
  auto& a = state_->buffers[index];
  a = {};
  if (!bytes || length == 0) return;
  a.set = true;
  a.bytes.assign(static_cast<const uint8_t*>(bytes), static_cast<const uint8_t*>(bytes) + length);
}

void ComputeCommandEncoder::setTexture(const TextureRef& texture, size_t index) {
  if (state_->textures.size() <= index) state_->textures.resize(index + 1);
  state_->textures[index] = texture;
  if (texture) {
    Owner(owner_).resources.push_back(texture);
    Owner(owner_).written.push_back(texture->impl().mem);
  }
}

void ComputeCommandEncoder::dispatchThreads(Size grid, Size group) {
  auto& cb = Owner(owner_);
  auto state = std::make_shared<State>(*state_);
  if (!state->pipeline || grid.width == 0 || grid.height == 0 || grid.depth == 0) {
    cb.commands.push_back([](cl_command_queue) { return cl_int(CL_INVALID_KERNEL_ARGS); });
    return;
  }
  cb.resources.push_back(state->pipeline);
  cb.commands.push_back([state, grid, group](cl_command_queue q) -> cl_int {
    auto& pipe = state->pipeline->impl();
    cl_kernel k = pipe.function->impl().kernel;
    std::lock_guard<std::mutex> lock(pipe.argsMu);
    cl_uint arg = 0;
    for (const auto& a : state->buffers) {
      if (!a.set) return CL_INVALID_KERNEL_ARGS;
      cl_int e = a.mem ? clSetKernelArg(k, arg, sizeof(cl_mem), &a.mem)
                       : clSetKernelArg(k, arg, a.bytes.size(), a.bytes.data());
      if (e != CL_SUCCESS) return e;
      ++arg;
    }
    for (const auto& t : state->textures) {
      if (!t) return CL_INVALID_KERNEL_ARGS;
      cl_int e = clSetKernelArg(k, arg++, sizeof(cl_mem), &t->impl().mem);
      if (e == CL_SUCCESS) e = clSetKernelArg(k, arg++, sizeof(int), &t->impl().pitchWords);
      if (e != CL_SUCCESS) return e;
    }
    const size_t global[3] = {grid.width, grid.height, grid.depth};
    const size_t local[3] = {group.width, group.height, group.depth};
    // OpenCL 1.2 wants the grid to be a multiple of the group; otherwise the
    // implementation picks the group, and still no thread falls outside.
    const bool divides = group.width && group.height && group.depth && grid.width % group.width == 0 &&
                         grid.height % group.height == 0 && grid.depth % group.depth == 0 &&
                         group.width * group.height * group.depth <= pipe.maxThreads;
    return clEnqueueNDRangeKernel(q, k, grid.depth > 1 ? 3 : 2, nullptr, global, divides ? local : nullptr, 0,
                                  nullptr, nullptr);
  });
}

void ComputeCommandEncoder::endEncoding() {
  Owner(owner_).encoding = false;
}

// ---- command queue and buffer

CommandBufferRef CommandQueue::commandBuffer() {
  auto impl = std::make_unique<CommandBuffer::Impl>();
  impl->queue = shared_from_this();
  return std::make_shared<CommandBuffer>(std::move(impl));
}

BlitCommandEncoder* CommandBuffer::blitCommandEncoder() {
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
  if (impl_->status == CommandBufferStatus::kNotEnqueued) impl_->handlers.push_back(std::move(handler));
}

namespace {

// Runs on the queue's completion thread.
void Finish(const std::shared_ptr<CommandBuffer>& cb, bool failed, std::string why) {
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
  for (auto& h : handlers) h(*cb);
  std::shared_ptr<CommandBuffer> self;
  {
    std::lock_guard<std::mutex> lock(impl.mu);
    impl.resources.clear();
    self = std::move(impl.selfWhileRunning);
  }
  impl.done.notify_all();
}

struct Pending {
  std::shared_ptr<CommandBuffer> cb;
};

void CL_CALLBACK OnMarker(cl_event event, cl_int status, void* user) {
  std::unique_ptr<Pending> p(static_cast<Pending*>(user));
  clReleaseEvent(event);
  // OpenCL's callback thread must not block: the handlers run on ours.
  auto cb = std::move(p->cb);
  cb->impl().queue->impl().completion->Async([cb, status] {
    Finish(cb, status < 0, status < 0 ? "device error (OpenCL " + std::to_string(status) + ")" : "");
  });
}

}  // namespace

void CommandBuffer::commit() {
  auto& q = impl_->queue->impl();
  {
    std::lock_guard<std::mutex> lock(impl_->mu);
    if (impl_->status != CommandBufferStatus::kNotEnqueued) return;
    impl_->status = CommandBufferStatus::kCommitted;
    impl_->committedAt = std::chrono::steady_clock::now();
    impl_->selfWhileRunning = shared_from_this();
  }
  auto self = shared_from_this();
  auto fail = [&](const std::string& why) { q.completion->Async([self, why] { Finish(self, true, why); }); };
  if (TakeFault(g_failCommits)) return fail("device error (injected)");

  std::lock_guard<std::mutex> lock(q.commitMu);
  for (auto& command : impl_->commands) {
    if (cl_int e = command(q.queue); e != CL_SUCCESS) {
      // What was enqueued before still runs; completion waits for it.
      clFinish(q.queue);
      return fail("cannot enqueue (OpenCL " + std::to_string(e) + ")");
    }
  }
  if (!q.device->sharesHostMemory()) {
    // One copy back of what the GPU wrote into host memory.
    for (cl_mem m : impl_->written) {
      size_t size = 0;
      clGetMemObjectInfo(m, CL_MEM_SIZE, sizeof size, &size, nullptr);
      cl_int e = CL_SUCCESS;
      void* p = clEnqueueMapBuffer(q.queue, m, CL_FALSE, CL_MAP_READ, 0, size, 0, nullptr, nullptr, &e);
      if (p) clEnqueueUnmapMemObject(q.queue, m, p, 0, nullptr, nullptr);
    }
  }
  cl_event marker = nullptr;
  cl_int e = clEnqueueMarkerWithWaitList(q.queue, 0, nullptr, &marker);
  if (e != CL_SUCCESS) {
    clFinish(q.queue);
    return fail("cannot enqueue (OpenCL " + std::to_string(e) + ")");
  }
  auto* pending = new Pending{self};
  if (clSetEventCallback(marker, CL_COMPLETE, OnMarker, pending) != CL_SUCCESS) {
    delete pending;
    clWaitForEvents(1, &marker);
    cl_int st = 0;
    clGetEventInfo(marker, CL_EVENT_COMMAND_EXECUTION_STATUS, sizeof st, &st, nullptr);
    clReleaseEvent(marker);
    q.completion->Async([self, st] { Finish(self, st < 0, st < 0 ? "device error" : ""); });
    return;
  }
  clFlush(q.queue);
}

void CommandBuffer::waitUntilCompleted() {
  std::unique_lock<std::mutex> lock(impl_->mu);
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
  return impl_->gpuUs;
}

namespace testing {
void FailNextCommits(int count) {
  g_failCommits.store(count);
}
void FailNextTextures(int count) {
  g_failTextures.store(count);
}
}  // namespace testing

}  // namespace platform::gpu
