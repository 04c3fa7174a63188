#pragma once
// Textures over shared surfaces. libobs on Linux has no surface-backed
// textures (and the GL drivers here import only memory they exported
// themselves), so a texture of the surface's format is filled from its mapped
// pixels: the one copy Studio's side makes per picture, by the driver.
#include <obs-module.h>

#include <cstddef>
#include <cstdint>

#include "platform/surface/surface.h"

// Texture of a surface's format filled from its pixels, and an update of an
// existing one (recreated when the size changed). Inside the graphics context.
gs_texture_t* texture_from_surface(platform::IOSurfaceRef surface);
bool texture_rebind(gs_texture_t** texture, platform::IOSurfaceRef surface);

// Without direct state access: the copy of a picture into a mapped texture of
// 4-byte pixels, red and blue swapped into the GPU's order (red in the low
// bits) for both formats.
void copy_pixels(uint8_t* dst, uint32_t dst_row, const uint8_t* src, size_t src_row, uint32_t width,
                 uint32_t height, platform::OSType format);
