#pragma once
// The GPU half of the picture conversion: one blit passes the host's picture
// through, one dispatch of TapConvert turns it into the 'l10r' texture of a
// pooled surface, upright.
#include <string>

#include "platform/gpu/gpu.h"

namespace pelko {

// Encodes into `commandBuffer` (commits nothing). With a destination, the
// pass-through copy of as many bytes as the shorter buffer holds; with a
// texture, the conversion too. False when the conversion was not encoded
// (no texture, or no pipeline for the device); the copy may still be.
bool RunMetalTap(const platform::gpu::CommandBufferRef& commandBuffer, const platform::gpu::BufferRef& source,
                 const platform::gpu::BufferRef& destination, const platform::gpu::TextureRef& texture,
                 int width, int height);

// The TapConvert pipeline of `device`, built once per device under the
// cache's mutex; a failed build is logged once and not retried.
platform::gpu::PipelineRef PipelineFor(const platform::gpu::DeviceRef& device);

// Builds the pipeline for the system default device in the background.
void PrewarmMetalTap();

// The kernel source the bundle carries.
const std::string& TapConvertSource();

namespace testing {
// Replaces the kernel source and forgets the cached pipeline (tests only).
void SetTapConvertSource(const std::string& source);
}  // namespace testing

}  // namespace pelko
