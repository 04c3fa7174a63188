// pelko-wedge: a grayscale wedge test source, a row of grey bands from black
// on the left to white on the right that fills the canvas.
#include <obs-module.h>

#include <cmath>
#include <cstdint>
#include <mutex>
#include <new>

OBS_DECLARE_MODULE()
OBS_MODULE_USE_DEFAULT_LOCALE("pelko-wedge", "en-US")

namespace {

constexpr uint32_t kMaxSteps = 32;

// Per-source state: each band's grey is held twice, colors sRGB-encoded and linear decoded, so the
// render picks one table instead of converting each frame.
struct wedge {
  uint32_t stepCount;
  struct vec4 colors[kMaxSteps];
  struct vec4 linear[kMaxSteps];
  // An update rewrites the colours in place; the render copies them under this
  // lock so it never draws half of an old and half of a new wedge.
  std::mutex lock;
};

// Cuts the value to its low 32 bits, then maps it onto [2, kMaxSteps]: 0, 1 and 2 give 2, 11 stays
// 11, and 40 or -1 (4294967295) give 32. The floor of 2 keeps count - 1 nonzero in wedge_update.
uint32_t clamp_steps(long long value) {
  const uint32_t steps = static_cast<uint32_t>(value);  // low 32 bits, unsigned
  if (steps < 3) return 2;
  if (steps >= kMaxSteps) return kMaxSteps;
  return steps;
}

// sRGB piecewise decode of one channel; for example 0.5 gives about 0.214.
float srgb_to_linear(float u) {
  return u <= 0.04045f ? u / 12.92f : std::pow((u + 0.055f) / 1.055f, 2.4f);
}

// Base canvas size, or 0 by 0 when libobs has no video set up.
void canvas_size(uint32_t* w, uint32_t* h) {
  struct obs_video_info ovi;
  if (obs_get_video_info(&ovi)) {
    *w = ovi.base_width;
    *h = ovi.base_height;
  } else {
    *w = 0;
    *h = 0;
  }
}

const char* wedge_get_name(void*) {
  return obs_module_text("PelkoWedge");
}

// Builds both tables in locals and copies them under the lock, so the lock is held briefly;
// entries past count stay zero. With 11 steps band k gets the 8-bit grey 255*k/10 in integer
// division: 0, 25, 51, and so on up to 255.
void wedge_update(void* data, obs_data_t* settings) {
  auto* w = static_cast<wedge*>(data);
  const uint32_t count = clamp_steps(obs_data_get_int(settings, "steps"));
  struct vec4 colors[kMaxSteps] = {};
  struct vec4 linear[kMaxSteps] = {};
  for (uint32_t k = 0; k < count; ++k) {
    const uint32_t v = (255 * k) / (count - 1);
    const float u = static_cast<float>(v) / 255.0f;
    const float l = srgb_to_linear(u);
    vec4_set(&colors[k], u, u, u, 1.0f);
    vec4_set(&linear[k], l, l, l, 1.0f);
  }
  std::lock_guard<std::mutex> hold(w->lock);
  w->stepCount = count;
  for (uint32_t k = 0; k < kMaxSteps; ++k) {
    w->colors[k] = colors[k];
    w->linear[k] = linear[k];
  }
}

// An exception while creating the record or first applying its settings is logged and yields a
// null source.
void* wedge_create(obs_data_t* settings, obs_source_t*) {
  try {
    auto* w = new wedge();
    wedge_update(w, settings);
    return w;
  } catch (...) {
    blog(LOG_ERROR, "pelko-wedge: cannot create the source");
    return nullptr;
  }
}

void wedge_destroy(void* data) {
  delete static_cast<wedge*>(data);
}

// The size follows the canvas on each call.
uint32_t wedge_get_width(void*) {
  uint32_t w, h;
  canvas_size(&w, &h);
  return w;
}

uint32_t wedge_get_height(void*) {
  uint32_t w, h;
  canvas_size(&w, &h);
  return h;
}

void wedge_defaults(obs_data_t* settings) {
  obs_data_set_default_int(settings, "steps", 11);
}

void wedge_render(void* data, gs_effect_t*) {
  auto* w = static_cast<wedge*>(data);
  uint32_t width, height;
  canvas_size(&width, &height);

  // Linear output when libobs renders linear sRGB or any non-sRGB space: the linear table is drawn
  // and framebuffer sRGB encodes on write.
  const bool linear = gs_get_linear_srgb() || gs_get_color_space() != GS_CS_SRGB;
  uint32_t count;
  struct vec4 colors[kMaxSteps];
  {
    std::lock_guard<std::mutex> hold(w->lock);
    count = w->stepCount;
    const struct vec4* src = linear ? w->linear : w->colors;
    for (uint32_t k = 0; k < count; ++k) colors[k] = src[k];
  }
  // The last band takes the remainder: 1920 wide with 11 steps gives ten bands of 174 and a last
  // one of 180.
  const uint32_t band = width / count;

  // Framebuffer sRGB is shared graphics state, so its value is saved here and restored after
  // drawing.
  const bool previous = gs_framebuffer_srgb_enabled();
  gs_enable_framebuffer_srgb(linear);

  gs_effect_t* solid = obs_get_base_effect(OBS_EFFECT_SOLID);
  gs_eparam_t* color = gs_effect_get_param_by_name(solid, "color");
  gs_technique_t* tech = gs_effect_get_technique(solid, "Solid");
  for (uint32_t k = 0; k < count; ++k) {
    const uint32_t cx = (k + 1 == count) ? width - band * k : band;
    // libobs logs an error for every empty sprite; an empty band draws nothing anyway.
    if (cx == 0 || height == 0) continue;
    gs_effect_set_vec4(color, &colors[k]);
    gs_technique_begin(tech);
    gs_technique_begin_pass(tech, 0);
    gs_matrix_push();
    gs_matrix_translate3f(static_cast<float>(band * k), 0.0f, 0.0f);
    gs_draw_sprite(nullptr, 0, cx, height);
    gs_matrix_pop();
    gs_technique_end_pass(tech);
    gs_technique_end(tech);
  }

  gs_enable_framebuffer_srgb(previous);
}

// A self-drawing, sRGB-aware video input sized to the canvas.
struct obs_source_info make_wedge_info() {
  struct obs_source_info info = {};
  info.id = "pelko_wedge_source";
  info.type = OBS_SOURCE_TYPE_INPUT;
  info.output_flags = OBS_SOURCE_VIDEO | OBS_SOURCE_CUSTOM_DRAW | OBS_SOURCE_SRGB;
  info.icon_type = OBS_ICON_TYPE_COLOR;
  info.get_name = wedge_get_name;
  info.create = wedge_create;
  info.destroy = wedge_destroy;
  info.get_width = wedge_get_width;
  info.get_height = wedge_get_height;
  info.get_defaults = wedge_defaults;
  info.update = wedge_update;
  info.video_render = wedge_render;
  return info;
}

}  // namespace

MODULE_EXPORT const char* obs_module_description(void) {
  return "pelko grayscale wedge source";
}

bool obs_module_load(void) {
  static const struct obs_source_info info = make_wedge_info();
  obs_register_source(&info);
  return true;
}
