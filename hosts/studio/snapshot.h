// Renders a source (or the program, the composed canvas) into an offscreen
// target of a chosen format and colour space and reads the pixels back.
#pragma once

#include <obs.h>

#include <string>

#include "hosts/studio/png_io.h"

namespace pelko::studio {

struct SnapshotOptions {
  uint32_t width = 0;  // target size
  uint32_t height = 0;
  enum gs_color_format format = GS_RGBA;  // GS_RGBA (sRGB), GS_RGBA_UNORM or GS_RGBA16F
  enum gs_color_space space = GS_CS_SRGB;
  bool linear_srgb = false;  // gs_set_linear_srgb while the source renders
  bool fb_srgb = false;      // framebuffer sRGB state the source finds
};

struct SnapshotResult {
  Image image;                  // 8-bit for the 8-bit formats, 16-bit (0..1 scaled) for 16F
  bool fb_srgb_before = false;  // read just before the source rendered
  bool fb_srgb_after = false;   // read just after it rendered
};

// source == nullptr renders the program (the main texture). Enters the
// graphics context itself; call it from any thread but the graphics thread.
bool RenderSnapshot(obs_source_t* source, const SnapshotOptions& options, SnapshotResult* result,
                    std::string* error);

// IEEE half to float.
float HalfToFloat(uint16_t h);

}  // namespace pelko::studio
