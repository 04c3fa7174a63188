/*
 * Client-side ServicePath: the PELKO_GPU_SERVICE value, fixed when this is compiled.
 */
#include "platform/gpu/wire.h"

namespace platform::gpu::internal {
const char* ServicePath() {
  return PELKO_GPU_SERVICE;
}
}  // namespace platform::gpu::internal
