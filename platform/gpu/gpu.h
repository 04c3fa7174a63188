#pragma once
// Metal on Linux: the device, command queues and buffers, blit and compute
// encoders, libraries compiled at run time and textures over surfaces, with
// Metal's shape, backed by OpenCL. The system default device is the first
// OpenCL GPU when a driver for one is installed, else the first CPU device
// (PoCL's in tests).
//
// Objects are reference counted (std::shared_ptr, as Metal's are); a command
// buffer keeps every resource it references until it has completed.
// Nothing runs before Commit; the command buffers of one queue run in the
// order they were committed. Completion handlers run on the queue's own
// completion thread, in completion order, never on the committing thread.
//
// A device whose kernels run as host code (a CPU device: PoCL's) does its
// work in a GPU service process the layer starts on first use, so that this
// process never maps generated code; buffers and textures are shared memory
// both map. PELKO_GPU_IN_PROCESS=1 runs such a device here instead (for
// measuring the hop). A GPU driver's device runs in this process.
//
// Kernel source is OpenCL C. Metal's separate index spaces map onto the
// kernel's parameters in order: buffer and constant indices 0..N-1 are the
// first N parameters, then each texture index takes the two parameters that
// the prelude macro `texture2d_bgr10a2(name)` declares. The prelude also
// gives `write_bgr10a2(name, x, y, float4 rgba)`, the conversion Metal's
// BGR10A2Unorm format makes on a write (clamp to [0, 1], round to nearest,
// 10 bits of red, green and blue, 2 of alpha).
#include <cstddef>
#include <cstdint>
#include <functional>
#include <memory>
#include <string>

#include "platform/surface/surface.h"

namespace platform::gpu {

class Device;
class Buffer;
class Texture;
class Library;
class Function;
class ComputePipelineState;
class CommandQueue;
class CommandBuffer;
using DeviceRef = std::shared_ptr<Device>;
using BufferRef = std::shared_ptr<Buffer>;
using TextureRef = std::shared_ptr<Texture>;
using LibraryRef = std::shared_ptr<Library>;
using FunctionRef = std::shared_ptr<Function>;
using PipelineRef = std::shared_ptr<ComputePipelineState>;
using CommandQueueRef = std::shared_ptr<CommandQueue>;
using CommandBufferRef = std::shared_ptr<CommandBuffer>;

enum class PixelFormat { kInvalid, kBGR10A2Unorm };
enum class StorageMode { kShared };
enum TextureUsage : uint32_t { kTextureUsageShaderRead = 1, kTextureUsageShaderWrite = 2 };
enum class CommandBufferStatus { kNotEnqueued, kEnqueued, kCommitted, kScheduled, kCompleted, kError };

struct Size {
  size_t width = 1, height = 1, depth = 1;
};

struct TextureDescriptor {
  PixelFormat pixelFormat = PixelFormat::kInvalid;
  size_t width = 0, height = 0;
  size_t mipmapLevelCount = 1;
  uint32_t usage = kTextureUsageShaderRead;
  StorageMode storageMode = StorageMode::kShared;
};

// MTLCreateSystemDefaultDevice: the same device on every call, or null when
// no OpenCL device can be had.
DeviceRef CreateSystemDefaultDevice();

class Device : public std::enable_shared_from_this<Device> {
 public:
  struct Impl;
  explicit Device(std::unique_ptr<Impl> impl);
  ~Device();

  const std::string& name() const;
  // Whether the device works in the host's memory. When it does not, every
  // command buffer copies what it wrote back once at completion.
  bool sharesHostMemory() const;

  CommandQueueRef newCommandQueue();
  // Zero-filled shared memory of `length` bytes; null when it cannot be had.
  BufferRef newBuffer(size_t length);
  // Compiles OpenCL C (behind the layer's prelude). On failure null, with
  // the compiler's log in *error.
  LibraryRef newLibraryWithSource(const std::string& source, std::string* error);
  PipelineRef newComputePipelineState(const FunctionRef& function, std::string* error);
  // A texture whose pixels are plane 0 of the surface: writes land in the
  // surface's memory. Null unless the format is BGR10A2Unorm over an 'l10r'
  // surface of the same size, one mip level, shared storage.
  TextureRef newTexture(const TextureDescriptor& descriptor, IOSurfaceRef surface, size_t plane);

  Impl& impl() { return *impl_; }

 private:
  std::unique_ptr<Impl> impl_;
};

class Buffer : public std::enable_shared_from_this<Buffer> {
 public:
  struct Impl;
  explicit Buffer(std::unique_ptr<Impl> impl);
  ~Buffer();
  // CPU address of the contents; read what the GPU wrote after the command
  // buffer that wrote it has completed.
  void* contents() const;
  size_t length() const;
  DeviceRef device() const;
  Impl& impl() { return *impl_; }

 private:
  std::unique_ptr<Impl> impl_;
};

class Texture {
 public:
  struct Impl;
  explicit Texture(std::unique_ptr<Impl> impl);
  ~Texture();
  size_t width() const;
  size_t height() const;
  PixelFormat pixelFormat() const;
  IOSurfaceRef iosurface() const;
  Impl& impl() { return *impl_; }

 private:
  std::unique_ptr<Impl> impl_;
};

class Library : public std::enable_shared_from_this<Library> {
 public:
  struct Impl;
  explicit Library(std::unique_ptr<Impl> impl);
  ~Library();
  // The kernel of that name, or null.
  FunctionRef newFunctionWithName(const std::string& name);
  Impl& impl() { return *impl_; }

 private:
  std::unique_ptr<Impl> impl_;
};

class Function {
 public:
  struct Impl;
  explicit Function(std::unique_ptr<Impl> impl);
  ~Function();
  const std::string& name() const;
  Impl& impl() { return *impl_; }

 private:
  std::unique_ptr<Impl> impl_;
};

class ComputePipelineState {
 public:
  struct Impl;
  explicit ComputePipelineState(std::unique_ptr<Impl> impl);
  ~ComputePipelineState();
  size_t threadExecutionWidth() const;
  size_t maxTotalThreadsPerThreadgroup() const;
  DeviceRef device() const;
  Impl& impl() { return *impl_; }

 private:
  std::unique_ptr<Impl> impl_;
};

class CommandQueue : public std::enable_shared_from_this<CommandQueue> {
 public:
  struct Impl;
  explicit CommandQueue(std::unique_ptr<Impl> impl);
  ~CommandQueue();
  CommandBufferRef commandBuffer();
  DeviceRef device() const;
  Impl& impl() { return *impl_; }

 private:
  std::unique_ptr<Impl> impl_;
};

class BlitCommandEncoder {
 public:
  explicit BlitCommandEncoder(CommandBuffer* owner) : owner_(owner) {}
  void copyFromBuffer(const BufferRef& source, size_t sourceOffset, const BufferRef& destination,
                      size_t destinationOffset, size_t size);
  void endEncoding();

 private:
  CommandBuffer* owner_;
};

class ComputeCommandEncoder {
 public:
  explicit ComputeCommandEncoder(CommandBuffer* owner);
  ~ComputeCommandEncoder();
  void setComputePipelineState(const PipelineRef& pipeline);
  void setBuffer(const BufferRef& buffer, size_t offset, size_t index);
  // Inline constant data (copied now).
  void setBytes(const void* bytes, size_t length, size_t index);
  void setTexture(const TextureRef& texture, size_t index);
  // One thread per grid position; a grid that the threadgroup does not divide
  // gets no thread outside it.
  void dispatchThreads(Size grid, Size threadsPerThreadgroup);
  void endEncoding();

  struct State;

 private:
  CommandBuffer* owner_;
  std::unique_ptr<State> state_;
};

class CommandBuffer : public std::enable_shared_from_this<CommandBuffer> {
 public:
  struct Impl;
  explicit CommandBuffer(std::unique_ptr<Impl> impl);
  ~CommandBuffer();

  // Encoders belong to the command buffer; one open at a time.
  BlitCommandEncoder* blitCommandEncoder();
  ComputeCommandEncoder* computeCommandEncoder();

  using Handler = std::function<void(CommandBuffer&)>;
  // Before Commit only.
  void addCompletedHandler(Handler handler);
  // Hands the work to the GPU and returns at once.
  void commit();
  void waitUntilCompleted();
  CommandBufferStatus status() const;
  // Why the status is kError ("" otherwise).
  std::string error() const;
  DeviceRef device() const;
  // Microseconds from Commit to completion (0 before).
  int64_t gpuMicroseconds() const;

  Impl& impl() { return *impl_; }

 private:
  std::unique_ptr<Impl> impl_;
};

namespace testing {
// The next `count` command buffers committed complete with status kError
// without running their work, as a device fault would.
void FailNextCommits(int count);
// The next `count` texture requests fail, as on a device out of memory.
void FailNextTextures(int count);
// The pid of the default device's GPU service, or -1 (none running, or the
// device runs in this process).
int ServiceProcess();
}  // namespace testing

}  // namespace platform::gpu
