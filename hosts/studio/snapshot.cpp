/*
 * RenderSnapshot draws either one source or libobs's main texture into an offscreen texrender of
 * the requested size, format and colour space inside the graphics context. ReadBack then copies
 * the result through a staging surface into an Image. For GS_RGBA16F targets each half float is
 * decoded and clamped to 0..1 as a 16-bit integer; every other format is copied as 8-bit rows. The
 * caller's sRGB settings are saved first and restored on every path, and the framebuffer sRGB flag
 * is recorded just before and after drawing.
 */
#include "hosts/studio/snapshot.h"

#include <cmath>
#include <cstring>

namespace pelko::studio {

// Exponent 0 is subnormal, mant * 2^-24; otherwise the hidden bit is added and scaled by 2^(exp -
// 25). For example 0x3c00 has exp 15 and gives 1024 * 2^-10 = 1.0.
float HalfToFloat(uint16_t h) {
  const uint32_t sign = (h >> 15) & 1;
  const uint32_t exp = (h >> 10) & 0x1f;
  const uint32_t mant = h & 0x3ff;
  float v;
  if (exp == 0) {
    v = std::ldexp(static_cast<float>(mant), -24);
  } else if (exp == 31) {
    v = mant ? NAN : INFINITY;
  } else {
    v = std::ldexp(static_cast<float>(mant | 0x400), static_cast<int>(exp) - 25);
  }
  return sign ? -v : v;
}

namespace {

uint16_t UnitTo16(float f) {
  // Written as !(f > 0) so that NaN and negatives give 0; 0.5 gives lround(32767.5) = 32768.
  if (!(f > 0.0f)) return 0;
  if (f >= 1.0f) return 65535;
  return static_cast<uint16_t>(std::lround(f * 65535.0f));
}

bool ReadBack(gs_texture_t* tex, const SnapshotOptions& o, Image* image, std::string* error) {
  gs_stagesurf_t* stage = gs_stagesurface_create(o.width, o.height, o.format);
  if (!stage) {
    *error = "cannot create a staging surface";
    return false;
  }
  gs_stage_texture(stage, tex);
  uint8_t* data = nullptr;
  uint32_t linesize = 0;
  if (!gs_stagesurface_map(stage, &data, &linesize)) {
    gs_stagesurface_destroy(stage);
    *error = "cannot map the staging surface";
    return false;
  }
  image->width = o.width;
  image->height = o.height;
  // row counts width * 4 samples, which are halves in the 16-bit branch and bytes in the other.
  const size_t row = static_cast<size_t>(o.width) * 4;
  if (o.format == GS_RGBA16F) {
    image->bits = 16;
    image->rgba16.resize(row * o.height);
    for (uint32_t y = 0; y < o.height; ++y) {
      // Rows on the mapped surface are linesize apart, which can exceed the packed row.
      const uint8_t* src = data + static_cast<size_t>(y) * linesize;
      for (size_t i = 0; i < row; ++i) {
        uint16_t h;
        // memcpy reads each half without relying on the alignment of src.
        std::memcpy(&h, src + 2 * i, 2);
        image->rgba16[y * row + i] = UnitTo16(HalfToFloat(h));
      }
    }
  } else {
    image->bits = 8;
    image->rgba8.resize(row * o.height);
    for (uint32_t y = 0; y < o.height; ++y) {
      std::memcpy(&image->rgba8[y * row], data + static_cast<size_t>(y) * linesize, row);
    }
  }
  gs_stagesurface_unmap(stage);
  gs_stagesurface_destroy(stage);
  return true;
}

}  // namespace

bool RenderSnapshot(obs_source_t* source, const SnapshotOptions& o, SnapshotResult* result,
                    std::string* error) {
  if (o.width == 0 || o.height == 0) {
    *error = "nothing to snapshot: size is 0x0";
    return false;
  }
  obs_enter_graphics();
  bool ok = false;
  gs_texrender_t* target = gs_texrender_create(o.format, GS_ZS_NONE);
  const bool outer_fb_srgb = gs_framebuffer_srgb_enabled();
  // Both the framebuffer sRGB flag and the linear-sRGB setting are saved before the first change,
  // so the restore after the branches covers failures too.
  const bool outer_linear = gs_set_linear_srgb(o.linear_srgb);
  if (!target) {
    *error = "cannot create a render target";
  } else if (!gs_texrender_begin_with_color_space(target, o.width, o.height, o.space)) {
    *error = "cannot render into the target";
  } else {
    struct vec4 clear;
    vec4_zero(&clear);
    // The target starts transparent black, so uncovered areas read back as zeros.
    gs_clear(GS_CLEAR_COLOR, &clear, 0.0f, 0);
    gs_blend_state_push();
    gs_reset_blend_state();
    gs_enable_framebuffer_srgb(o.fb_srgb);
    result->fb_srgb_before = gs_framebuffer_srgb_enabled();
    if (source) {
      const uint32_t cx = obs_source_get_width(source);
      const uint32_t cy = obs_source_get_height(source);
      // The projection spans the source's own size, so the source fills the whole target; a
      // dimension the source reports as 0 falls back to the target's.
      gs_ortho(0.0f, static_cast<float>(cx ? cx : o.width), 0.0f, static_cast<float>(cy ? cy : o.height),
               -100.0f, 100.0f);
      obs_source_video_render(source);
    } else {
      gs_ortho(0.0f, static_cast<float>(o.width), 0.0f, static_cast<float>(o.height), -100.0f, 100.0f);
      obs_render_main_texture_src_color_only();
    }
    result->fb_srgb_after = gs_framebuffer_srgb_enabled();
    gs_blend_state_pop();
    gs_texrender_end(target);
    // The staging copy happens after gs_texrender_end, while still inside the graphics context.
    ok = ReadBack(gs_texrender_get_texture(target), o, &result->image, error);
  }
  gs_set_linear_srgb(outer_linear);
  gs_enable_framebuffer_srgb(outer_fb_srgb);
  gs_texrender_destroy(target);
  obs_leave_graphics();
  return ok;
}

}  // namespace pelko::studio
