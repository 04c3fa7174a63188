// Transmit sources on real libobs graphics (OpenGL on EGL/X11, a virtual
// display when there is none), driven tick by tick: the module is loaded into
// this process and a probe source type carries the transmit callbacks
// without libobs's own video tick, so the test decides when a tick happens.
#include <gtest/gtest.h>
#include <obs-module.h>
#include <obs-nix-platform.h>
#include <obs.h>

#include <chrono>
#include <cmath>
#include <cstdlib>
#include <cstring>
#include <filesystem>
#include <set>
#include <string>
#include <thread>
#include <vector>

#include "hosts/studio/testkit/xvfb.h"
#include "plugins/pelko-transmit/pelko-transmit.h"
#include "plugins/pelko-transmit/registry.h"
#include "plugins/pelko-transmit/stats.h"
#include "plugins/pelko-transmit/tests/log_capture.h"
#include "plugins/pelko-transmit/transmit_source_internal.h"
#include "tests/studio_transmit/pattern.h"

// Opens the X connection that the suite hands to libobs as its platform display; CloseXConnection
// closes it after libobs shut down.
void* OpenXConnection(const char* name);
void CloseXConnection(void* display);

namespace {

using namespace platform;
using transmit_test::LogCapture;

constexpr const char* kProbe = "transmit_probe";  // kind 0, "premiere"

// ---- libobs for the whole suite ---------------------------------------------------

pelko::studio::testkit::XDisplay* g_display = nullptr;
// Held for the whole suite: passed to libobs before startup and closed only after obs_shutdown.
void* g_x = nullptr;
std::string g_runtime;

// Incremented from libobs's render thread while setup polls it from the test thread, hence atomic.
std::atomic<int> g_frames{0};
void CountFrame(void*, uint32_t, uint32_t) {
  g_frames.fetch_add(1);
}

const char* ProbeName(void*) {
  return "probe";
}

// libobs, the virtual display and the probe type live for the whole suite; each test gets a fresh
// private probe source and its own surfaces.
class Graphics : public ::testing::Test {
 public:
  static void SetUpTestSuite() {
    char tmpl[] = "/tmp/pelko-gfx-XXXXXX";
    g_runtime = mkdtemp(tmpl);
    setenv("XDG_RUNTIME_DIR", g_runtime.c_str(), 1);
    g_display = new pelko::studio::testkit::XDisplay();
    std::string error;
    ASSERT_TRUE(g_display->Start(&error)) << error;
    setenv("DISPLAY", g_display->name().c_str(), 1);
    g_x = OpenXConnection(g_display->name().c_str());
    ASSERT_NE(g_x, nullptr);
    // Platform and display must be set before obs_startup, which picks up the display from them.
    obs_set_nix_platform(OBS_NIX_PLATFORM_X11_EGL);
    obs_set_nix_platform_display(g_x);
    ASSERT_TRUE(obs_startup("en-US", nullptr, nullptr));
    struct obs_video_info ovi = {};
    ovi.graphics_module = "libobs-opengl";
    // 30 frames per second on a 64 by 64 canvas. Snapshot draws the probe into its own target
    // sized to the picture, so the canvas size does not limit what the tests check.
    ovi.fps_num = 30;
    ovi.fps_den = 1;
    ovi.base_width = ovi.output_width = 64;
    ovi.base_height = ovi.output_height = 64;
    ovi.output_format = VIDEO_FORMAT_NV12;
    ovi.colorspace = VIDEO_CS_709;
    ovi.range = VIDEO_RANGE_PARTIAL;
    ovi.scale_type = OBS_SCALE_BICUBIC;
    ASSERT_EQ(obs_reset_video(&ovi), OBS_VIDEO_SUCCESS);

    // Let libobs's graphics thread finish its first frames: a draw of ours
    // racing its start-up now and then reads back nothing on Mesa.
    obs_add_main_render_callback(CountFrame, nullptr);
    // Waits at most 3000 × 10 ms = 30 s for three frames.
    for (int i = 0; i < 3000 && g_frames.load() < 3; ++i)
      std::this_thread::sleep_for(std::chrono::milliseconds(10));
    obs_remove_main_render_callback(CountFrame, nullptr);
    ASSERT_GE(g_frames.load(), 3);

    ASSERT_TRUE(obs_module_load());
    // The counters are read by the tests; the one-second lines would empty them.
    stats_timer_stop();

    // Static so the structure outlives this function.
    static struct obs_source_info probe = {};
    probe.id = kProbe;
    probe.type = OBS_SOURCE_TYPE_INPUT;
    probe.output_flags = OBS_SOURCE_VIDEO | OBS_SOURCE_CUSTOM_DRAW;
    probe.get_name = ProbeName;
    probe.create = ProbeCreate;
    probe.destroy = ProbeDestroy;
    probe.get_width = transmit_width;
    probe.get_height = transmit_height;
    probe.activate = transmit_air_changed;
    probe.deactivate = transmit_air_changed;
    probe.video_render = transmit_render;
    probe.video_get_color_space = transmit_color_space;
    probe.type_data = nullptr;  // kind 0
    obs_register_source(&probe);
  }

  // Undoes setup in reverse: the module before libobs, and libobs before its X connection and the
  // display it draws on.
  static void TearDownTestSuite() {
    obs_module_unload();
    obs_shutdown();
    CloseXConnection(g_x);
    delete g_display;
    std::filesystem::remove_all(g_runtime);
  }

 protected:
  void SetUp() override {
    // Private, so it sits in no source list; each test creates its own, and the creation replaces
    // the registration for kind 0.
    source_ = obs_source_create_private(kProbe, "probe", nullptr);
    ASSERT_NE(source_, nullptr);
    src_ = static_cast<transmit_source*>(obs_obj_get_data(source_));
    ASSERT_NE(src_, nullptr);
    stats_tick();  // empties the counters
  }
  void TearDown() override {
    // Taken off air before the release, so deactivation happens while the test still holds its
    // reference.
    Air(false);
    obs_source_release(source_);
    // src_ is null when a test destroyed its own probe and left a placeholder scene in source_.
    if (src_) {
      EXPECT_TRUE(Destroyed(src_));
    }
    // Surfaces are released last, after the source had to give up its own uses of them.
    for (IOSurfaceRef s : surfaces_) IOSurfaceRelease(s);
  }

  // Puts the probe on air (output channel 0) or takes it off, and waits
  // until libobs says so.
  void Air(bool on) {
    obs_set_output_source(0, on ? source_ : nullptr);
    // Polls up to 500 × 10 ms = 5 s.
    for (int i = 0; i < 500 && obs_source_active(source_) != on; ++i) {
      std::this_thread::sleep_for(std::chrono::milliseconds(10));
    }
    ASSERT_EQ(obs_source_active(source_), on);
  }

  // libobs destroys a source on a thread of its own, and its video thread may
  // hold the last reference for a moment: waits until `record` was destroyed
  // (it is then no longer any kind's registered source).
  static bool Destroyed(transmit_source* record) {
    // Up to 1000 rounds of 10 ms, each first flushing libobs's destroy queue.
    for (int i = 0; i < 1000; ++i) {
      obs_wait_for_destroy_queue();
      {
        std::lock_guard<std::mutex> hold(destroyed_mu_);
        if (destroyed_.count(record)) return true;
      }
      std::this_thread::sleep_for(std::chrono::milliseconds(10));
    }
    return false;
  }
  static void* ProbeCreate(obs_data_t* settings, obs_source_t* source) {
    void* record = transmit_create(settings, source);
    std::lock_guard<std::mutex> hold(destroyed_mu_);
    // A new record may get the address of an earlier destroyed one, so its entry is removed here;
    // otherwise Destroyed could report a live record as gone.
    destroyed_.erase(record);
    return record;
  }
  static void ProbeDestroy(void* data) {
    transmit_destroy(data);
    std::lock_guard<std::mutex> hold(destroyed_mu_);
    // Inserted only after transmit_destroy returned, so Destroyed reports a record whose teardown
    // has finished.
    destroyed_.insert(data);
  }
  static inline std::mutex destroyed_mu_;
  static inline std::set<void*> destroyed_;

  // A surface holding the test pattern; released at the end of the test.
  IOSurfaceRef Picture(OSType format, uint32_t w, uint32_t h, uint32_t seed = 0) {
    // 4 bytes per element for both formats; rows are then addressed by the surface's own stride,
    // which may be larger than w × 4.
    IOSurfaceRef s = IOSurfaceCreate(static_cast<int32_t>(w), static_cast<int32_t>(h), format, 4);
    EXPECT_NE(s, nullptr);
    const size_t row = IOSurfaceGetBytesPerRow(s);
    auto* base = static_cast<uint8_t*>(IOSurfaceGetBaseAddress(s));
    for (uint32_t y = 0; y < h; ++y) {
      auto* px = reinterpret_cast<uint32_t*>(base + y * row);
      for (uint32_t x = 0; x < w; ++x) {
        // 10-bit surfaces get the packed 10-bit pattern and all others the 8-bit BGRA one, both
        // from the same seed.
        px[x] = format == kCVPixelFormatType_30RGBLEPackedWideGamut
                    ? transmit_test::PackL10r(transmit_test::Pattern10(x, y, w, h, seed))
                    : transmit_test::PackBgra(transmit_test::Pattern8(x, y, w, h, seed));
      }
    }
    surfaces_.push_back(s);
    return s;
  }

  // Hands a surface in under kind 0's name at time sent_us, as a connected plug-in would.
  void Arrive(IOSurfaceRef s, int64_t sent_us = 0) { on_video("premiere", s, sent_us, 1); }

  struct Shot {
    uint32_t w = 0, h = 0;
    std::vector<float> rgba;  // 0..1 as stored in the target
    // Framebuffer sRGB state read right after transmit_render, to check that the render left it as
    // it was set.
    bool fb_srgb_after = false;
  };

  // Draws the probe into a target of the given format and colour space and
  // reads it back.
  Shot Snapshot(enum gs_color_format format = GS_RGBA, enum gs_color_space space = GS_CS_SRGB,
                bool fb_srgb = false) {
    Shot shot;
    shot.w = transmit_width(src_);
    shot.h = transmit_height(src_);
    // A source without a picture has size 0: the shot stays empty and Mismatches8 reports -1.
    if (!shot.w || !shot.h) return shot;
    obs_enter_graphics();
    gs_texrender_t* target = gs_texrender_create(format, GS_ZS_NONE);
    if (gs_texrender_begin_with_color_space(target, shot.w, shot.h, space)) {
      struct vec4 clear;
      // Cleared to transparent black, so pixels the render misses show up as mismatches.
      vec4_zero(&clear);
      gs_clear(GS_CLEAR_COLOR, &clear, 0.0f, 0);
      gs_ortho(0.0f, float(shot.w), 0.0f, float(shot.h), -100.0f, 100.0f);
      // Default blending for the draw, with the previous blend state restored afterwards.
      gs_blend_state_push();
      gs_reset_blend_state();
      // Set before the draw so the test can see whether transmit_render leaves the state as it
      // found it.
      gs_enable_framebuffer_srgb(fb_srgb);
      transmit_render(src_, nullptr);
      shot.fb_srgb_after = gs_framebuffer_srgb_enabled();
      // Turned off again before the pop and readback, so each snapshot starts from off.
      gs_enable_framebuffer_srgb(false);
      gs_blend_state_pop();
      gs_texrender_end(target);
      // Read back through a staging surface of the same format as the target.
      gs_stagesurf_t* stage = gs_stagesurface_create(shot.w, shot.h, format);
      gs_stage_texture(stage, gs_texrender_get_texture(target));
      uint8_t* data = nullptr;
      uint32_t linesize = 0;
      if (gs_stagesurface_map(stage, &data, &linesize)) {
        shot.rgba.resize(size_t(shot.w) * shot.h * 4);
        for (uint32_t y = 0; y < shot.h; ++y) {
          for (uint32_t i = 0; i < shot.w * 4; ++i) {
            // Half floats take 2 bytes per channel, hence the byte offset 2 × i within the row;
            // linesize is in bytes on both paths.
            if (format == GS_RGBA16F) {
              uint16_t half;
              std::memcpy(&half, data + y * linesize + 2 * i, 2);
              shot.rgba[y * shot.w * 4 + i] = HalfToFloat(half);
            } else {
              shot.rgba[y * shot.w * 4 + i] = data[y * linesize + i] / 255.0f;
            }
          }
        }
        gs_stagesurface_unmap(stage);
      }
      gs_stagesurface_destroy(stage);
    }
    gs_texrender_destroy(target);
    obs_leave_graphics();
    return shot;
  }

  // 0x3C00 has exponent 15 and mantissa 0, giving 0x400 × 2^(15−25) = 1024 / 1024 = 1.0; exponent
  // 0 is subnormal, mant × 2^−24.
  static float HalfToFloat(uint16_t h) {
    const int exp = (h >> 10) & 0x1f;
    const int mant = h & 0x3ff;
    const float v = exp == 0 ? std::ldexp(float(mant), -24) : std::ldexp(float(mant | 0x400), exp - 25);
    return (h & 0x8000) ? -v : v;
  }

  // Pixels of an 8-bit snapshot that differ from the 8-bit pattern.
  static int Mismatches8(const Shot& shot, uint32_t seed) {
    if (shot.rgba.empty()) return -1;  // nothing was drawn
    int bad = 0;
    for (uint32_t y = 0; y < shot.h; ++y) {
      for (uint32_t x = 0; x < shot.w; ++x) {
        const transmit_test::Rgba8 e = transmit_test::Pattern8(x, y, shot.w, shot.h, seed);
        const float* p = &shot.rgba[(y * shot.w + x) * 4];
        // Compared after rounding to 8 bits: a stored 0.50196 × 255 = 128.0 rounds to 128.
        const bool wrong = std::lround(p[0] * 255) != e.r || std::lround(p[1] * 255) != e.g ||
                           std::lround(p[2] * 255) != e.b || std::lround(p[3] * 255) != e.a;
        // Only the first wrong pixel is reported in detail; the return value counts all of them.
        if (wrong && bad == 0) {
          ADD_FAILURE() << "first wrong pixel (" << x << "," << y << "): " << p[0] * 255 << " " << p[1] * 255
                        << " " << p[2] * 255 << " " << p[3] * 255 << " instead of " << int(e.r) << " "
                        << int(e.g) << " " << int(e.b) << " " << int(e.a);
        }
        bad += wrong;
      }
    }
    return bad;
  }

  obs_source_t* source_ = nullptr;
  transmit_source* src_ = nullptr;
  // Every surface Picture made, released in TearDown.
  std::vector<IOSurfaceRef> surfaces_;
};

// sRGB decode: 0.5 gives ((0.5 + 0.055) / 1.055)^2.4 ≈ 0.214.
float SrgbToLinear(float u) {
  return u <= 0.04045f ? u / 12.92f : std::pow((u + 0.055f) / 1.055f, 2.4f);
}
// Inverse of SrgbToLinear, used to turn half-float readings back into encoded values.
float LinearToSrgb(float l) {
  return l <= 0.0031308f ? l * 12.92f : 1.055f * std::pow(l, 1.0f / 2.4f) - 0.055f;
}

// ---- pictures ----------------------------------------------------------------------

TEST_F(Graphics, BgraPictureIsShownPixelForPixel) {
  IOSurfaceRef picture = Picture(kCVPixelFormatType_32BGRA, 37, 23, 5);
  Arrive(picture);
  // After arrival one use of the surface is held while it waits for a tick.
  EXPECT_EQ(IOSurfaceGetUseCount(picture), 1);
  transmit_tick(src_, 0);
  EXPECT_EQ(transmit_width(src_), 37u);
  EXPECT_EQ(transmit_height(src_), 23u);
  EXPECT_EQ(IOSurfaceGetUseCount(picture), 1);  // shown now

  // The pattern must match exactly with framebuffer sRGB both off and on.
  for (bool fb_srgb : {false, true}) {
    const Shot shot = Snapshot(GS_RGBA, GS_CS_SRGB, fb_srgb);
    ASSERT_EQ(shot.rgba.size(), 37u * 23 * 4);
    EXPECT_EQ(Mismatches8(shot, 5), 0) << "fb_srgb " << fb_srgb;
    EXPECT_EQ(shot.fb_srgb_after, fb_srgb);  // restored
  }
  const enum gs_color_space both[] = {GS_CS_SRGB, GS_CS_SRGB_16F};
  // An 8-bit picture picks 8-bit sRGB even when half float is offered.
  EXPECT_EQ(transmit_color_space(src_, 2, both), GS_CS_SRGB);
}

TEST_F(Graphics, L10rPictureKeepsItsChannelsAndAsksForHalfFloat) {
  const uint32_t w = 41, h = 19;
  IOSurfaceRef picture = Picture(kCVPixelFormatType_30RGBLEPackedWideGamut, w, h, 3);
  Arrive(picture);
  transmit_tick(src_, 0);

  const enum gs_color_space both[] = {GS_CS_SRGB, GS_CS_SRGB_16F};
  const enum gs_color_space eight[] = {GS_CS_SRGB, GS_CS_709_EXTENDED};
  // Half float only when the caller offers it; with an 8-bit-only list or no list at all, plain
  // sRGB.
  EXPECT_EQ(transmit_color_space(src_, 2, both), GS_CS_SRGB_16F);
  EXPECT_EQ(transmit_color_space(src_, 2, eight), GS_CS_SRGB);
  EXPECT_EQ(transmit_color_space(src_, 0, nullptr), GS_CS_SRGB);

  // Into an 8-bit sRGB target: each channel within one 8-bit step.
  const Shot shot8 = Snapshot(GS_RGBA, GS_CS_SRGB);
  ASSERT_EQ(shot8.rgba.size(), size_t(w) * h * 4);
  int bad = 0;
  for (uint32_t y = 0; y < h; ++y) {
    for (uint32_t x = 0; x < w; ++x) {
      const transmit_test::Rgb10 e = transmit_test::Pattern10(x, y, w, h, 3);
      const float* p = &shot8.rgba[(y * w + x) * 4];
      const uint32_t ev[3] = {e.r, e.g, e.b};
      // Tolerance of one 8-bit step: a 10-bit value of 512 should read near 512 × 255 / 1023 ≈
      // 127.6.
      for (int c = 0; c < 3; ++c) bad += std::abs(p[c] * 255.0f - ev[c] * 255.0f / 1023.0f) > 1.0f;
      // Alpha must be opaque, since the 10-bit pattern carries only three channels.
      bad += std::lround(p[3] * 255) != 255;
    }
  }
  EXPECT_EQ(bad, 0);

  // Into a linear half-float target (the space it asked for): decoded from
  // sRGB, within one 10-bit step once encoded again.
  const Shot shot16 = Snapshot(GS_RGBA16F, GS_CS_SRGB_16F);
  ASSERT_EQ(shot16.rgba.size(), size_t(w) * h * 4);
  bad = 0;
  for (uint32_t y = 0; y < h; ++y) {
    for (uint32_t x = 0; x < w; ++x) {
      const transmit_test::Rgb10 e = transmit_test::Pattern10(x, y, w, h, 3);
      const float* p = &shot16.rgba[(y * w + x) * 4];
      const uint32_t ev[3] = {e.r, e.g, e.b};
      // Re-encoded to sRGB and scaled to 10 bits, each channel must be within one 10-bit step.
      for (int c = 0; c < 3; ++c) bad += std::abs(LinearToSrgb(p[c]) * 1023.0f - float(ev[c])) > 1.0f;
      // and the decode really happened (not a plain copy of the encoded value)
      if (ev[0] == 512 && std::abs(p[0] - SrgbToLinear(512 / 1023.0f)) > 0.01f) ++bad;
    }
  }
  EXPECT_EQ(bad, 0);
}

TEST_F(Graphics, SameFormatRebindsOtherFormatOrSizeMakesANewTexture) {
  Arrive(Picture(kCVPixelFormatType_32BGRA, 16, 8, 1));
  transmit_tick(src_, 0);
  gs_texture_t* first = src_->texture;
  ASSERT_NE(first, nullptr);
  Arrive(Picture(kCVPixelFormatType_32BGRA, 16, 8, 2));
  transmit_tick(src_, 0);
  // Same format and size: the texture object is kept and the new surface is bound to it.
  EXPECT_EQ(src_->texture, first);  // rebound
  EXPECT_EQ(Mismatches8(Snapshot(), 2), 0);

  // A 10-bit picture of the same size needs a half-float texture, so the source switches format.
  Arrive(Picture(kCVPixelFormatType_30RGBLEPackedWideGamut, 16, 8, 3));
  transmit_tick(src_, 0);
  const enum gs_color_space both[] = {GS_CS_SRGB, GS_CS_SRGB_16F};
  EXPECT_EQ(transmit_color_space(src_, 2, both), GS_CS_SRGB_16F);
  Arrive(Picture(kCVPixelFormatType_32BGRA, 16, 8, 4));
  transmit_tick(src_, 0);
  EXPECT_EQ(transmit_color_space(src_, 2, both), GS_CS_SRGB);  // back to 8 bits
  EXPECT_EQ(Mismatches8(Snapshot(), 4), 0);

  Arrive(Picture(kCVPixelFormatType_32BGRA, 24, 10, 6));
  transmit_tick(src_, 0);
  EXPECT_EQ(transmit_width(src_), 24u);
  EXPECT_EQ(transmit_height(src_), 10u);
  EXPECT_EQ(Mismatches8(Snapshot(), 6), 0);
  // Five pictures, each followed by a tick, give five shown and none counted as not bound.
  EXPECT_EQ(stats_of(0).shown.load(), 5u);
  EXPECT_EQ(stats_of(0).not_bound.load(), 0u);
}

// ---- pacing --------------------------------------------------------------------------

TEST_F(Graphics, ThreePicturesBetweenTwoTicks) {
  // On air, although the ticks here are still called by hand.
  Air(true);
  IOSurfaceRef a = Picture(kCVPixelFormatType_32BGRA, 8, 8, 1);
  IOSurfaceRef b = Picture(kCVPixelFormatType_32BGRA, 8, 8, 2);
  IOSurfaceRef c = Picture(kCVPixelFormatType_32BGRA, 8, 8, 3);
  Arrive(a);
  Arrive(b);
  // Two waiting pictures fit; the third replaces the oldest, a.
  EXPECT_EQ(stats_of(0).replaced.load(), 0u);
  Arrive(c);
  EXPECT_EQ(stats_of(0).replaced.load(), 1u);
  EXPECT_EQ(IOSurfaceGetUseCount(a), 0);  // let go at the third arrival
  EXPECT_EQ(stats_of(0).arrived.load(), 3u);

  // Ticks show the waiting pictures oldest first: b, then c.
  transmit_tick(src_, 0);
  EXPECT_EQ(Mismatches8(Snapshot(), 2), 0);
  transmit_tick(src_, 0);
  EXPECT_EQ(Mismatches8(Snapshot(), 3), 0);
  // b is released once c takes its place, and c stays held while it is shown.
  EXPECT_EQ(IOSurfaceGetUseCount(b), 0);
  EXPECT_EQ(IOSurfaceGetUseCount(c), 1);
  EXPECT_EQ(stats_of(0).shown.load(), 2u);
  // Each tick had a new picture, so none counts as repeated.
  EXPECT_EQ(stats_of(0).repeated_ticks.load(), 0u);
}

TEST_F(Graphics, RepeatedTicksCountOnlyOnAirWithAPictureShown) {
  // Nothing has been shown yet, so this tick is not a repeat.
  transmit_tick(src_, 0);  // nothing shown yet
  Arrive(Picture(kCVPixelFormatType_32BGRA, 8, 8, 7));
  transmit_tick(src_, 0);
  // Off air, repeats of the shown picture are not counted.
  for (int i = 0; i < 3; ++i) transmit_tick(src_, 0);  // off air
  EXPECT_EQ(stats_of(0).repeated_ticks.load(), 0u);
  Air(true);
  for (int i = 0; i < 4; ++i) transmit_tick(src_, 0);
  // Four on-air ticks without a new picture give four repeats.
  EXPECT_EQ(stats_of(0).repeated_ticks.load(), 4u);
  EXPECT_EQ(Mismatches8(Snapshot(), 7), 0);  // the last picture stays
}

TEST_F(Graphics, OffAirPicturesAreNotWantedButTheirFormatIsPublished) {
  // Off air the answer is no, but the offered width, height and rate are still written to the
  // source's settings.
  EXPECT_FALSE(on_wants_video("premiere", 1280, 720, 25, 1));
  obs_data_t* settings = obs_source_get_settings(source_);
  EXPECT_EQ(obs_data_get_int(settings, "frame_width"), 1280);
  EXPECT_EQ(obs_data_get_int(settings, "frame_height"), 720);
  EXPECT_EQ(obs_data_get_int(settings, "frame_fps_num"), 25);
  EXPECT_EQ(obs_data_get_int(settings, "frame_fps_den"), 1);
  obs_data_release(settings);
  Air(true);
  EXPECT_TRUE(on_wants_video("premiere", 1280, 720, 25, 1));
}

TEST_F(Graphics, DeactivateEmptiesTheSourceAtTheNextTick) {
  IOSurfaceRef shown = Picture(kCVPixelFormatType_32BGRA, 8, 8, 1);
  IOSurfaceRef waiting = Picture(kCVPixelFormatType_32BGRA, 8, 8, 2);
  // Announced so the settings hold a format, which the tick after the disconnect resets to 0.
  on_wants_video("premiere", 8, 8, 60, 1);
  Arrive(shown);
  transmit_tick(src_, 0);
  Arrive(waiting);
  LogCapture log;
  on_disconnected("premiere");
  EXPECT_EQ(log.With("disconnected"),
            std::vector<std::string>{"info pelko-transmit: plug-in 'premiere' disconnected"});
  EXPECT_EQ(IOSurfaceGetUseCount(waiting), 0);  // dropped at once
  EXPECT_EQ(IOSurfaceGetUseCount(shown), 1);    // until the tick
  // The tick empties the source: size 0, no texture, and the shown surface released.
  transmit_tick(src_, 0);
  EXPECT_EQ(IOSurfaceGetUseCount(shown), 0);
  EXPECT_EQ(transmit_width(src_), 0u);
  EXPECT_EQ(transmit_height(src_), 0u);
  EXPECT_EQ(src_->texture, nullptr);
  obs_data_t* settings = obs_source_get_settings(source_);
  EXPECT_EQ(obs_data_get_int(settings, "frame_width"), 0);
  EXPECT_EQ(obs_data_get_int(settings, "frame_fps_num"), 0);
  obs_data_release(settings);
}

TEST_F(Graphics, DeactivateThenAPictureBeforeTheTickShowsThePicture) {
  Arrive(Picture(kCVPixelFormatType_32BGRA, 8, 8, 1));
  transmit_tick(src_, 0);
  gs_texture_t* texture = src_->texture;
  // Disconnect followed by a picture before the tick: the picture wins and the existing texture is
  // rebound.
  on_disconnected("premiere");
  Arrive(Picture(kCVPixelFormatType_32BGRA, 8, 8, 2));
  transmit_tick(src_, 0);
  EXPECT_EQ(src_->texture, texture);  // rebound, never blank
  EXPECT_EQ(transmit_width(src_), 8u);
  EXPECT_EQ(Mismatches8(Snapshot(), 2), 0);
}

TEST_F(Graphics, TwoSourcesOfOneTypeOnlyTheNewerReceives) {
  obs_source_t* newer = obs_source_create_private(kProbe, "newer", nullptr);
  auto* second = static_cast<transmit_source*>(obs_obj_get_data(newer));
  {
    // g_lock guards the registry that transmit_registered reads.
    std::lock_guard<std::mutex> hold(g_lock);
    // The newest source of a kind takes over the registration.
    EXPECT_EQ(transmit_registered(0), second);
  }
  IOSurfaceRef p = Picture(kCVPixelFormatType_32BGRA, 8, 8, 9);
  Arrive(p);
  // Only the registered source got the picture; the older one stays at width 0.
  transmit_tick(src_, 0);
  transmit_tick(second, 0);
  EXPECT_EQ(transmit_width(src_), 0u);
  EXPECT_EQ(transmit_width(second), 8u);

  // The older one goes away; the newer keeps working.
  obs_source_release(source_);
  EXPECT_TRUE(Destroyed(src_));
  // A placeholder scene gives TearDown a source to release, and the null src_ skips its destroy
  // check.
  source_ = obs_source_create_private("scene", "placeholder", nullptr);  // for TearDown
  src_ = nullptr;
  {
    std::lock_guard<std::mutex> hold(g_lock);
    // Destroying the older source leaves the newer one registered.
    EXPECT_EQ(transmit_registered(0), second);
  }
  Arrive(Picture(kCVPixelFormatType_32BGRA, 12, 8, 10));
  transmit_tick(second, 0);
  EXPECT_EQ(transmit_width(second), 12u);
  obs_source_release(newer);
  EXPECT_TRUE(Destroyed(second));
  // p was shown by second, whose destruction lets go of it.
  EXPECT_EQ(IOSurfaceGetUseCount(p), 0);
  std::lock_guard<std::mutex> hold(g_lock);
  // With both destroyed, kind 0 has no registered source.
  EXPECT_EQ(transmit_registered(0), nullptr);
}

TEST_F(Graphics, DestroyLetsGoOfEveryPicture) {
  IOSurfaceRef shown = Picture(kCVPixelFormatType_32BGRA, 8, 8, 1);
  IOSurfaceRef w1 = Picture(kCVPixelFormatType_32BGRA, 8, 8, 2);
  IOSurfaceRef w2 = Picture(kCVPixelFormatType_32BGRA, 8, 8, 3);
  Arrive(shown);
  transmit_tick(src_, 0);
  Arrive(w1);
  Arrive(w2);
  // Destroying with one shown and two waiting pictures must release all three.
  obs_source_release(source_);
  EXPECT_TRUE(Destroyed(src_));
  source_ = obs_source_create_private("scene", "placeholder", nullptr);
  src_ = nullptr;
  EXPECT_EQ(IOSurfaceGetUseCount(shown), 0);
  EXPECT_EQ(IOSurfaceGetUseCount(w1), 0);
  EXPECT_EQ(IOSurfaceGetUseCount(w2), 0);
}

TEST_F(Graphics, LatencyOnlyForTimesOfOurClock) {
  const uint64_t now = now_us();
  // Sent 16.7 ms before now: counted as latency.
  Arrive(Picture(kCVPixelFormatType_32BGRA, 8, 8, 1), static_cast<int64_t>(now) - 16700);
  transmit_tick(src_, 0);
  // A sent time of 0 and one 20 s old are shown but left out of the latency counters.
  Arrive(Picture(kCVPixelFormatType_32BGRA, 8, 8, 2), 0);
  transmit_tick(src_, 0);
  Arrive(Picture(kCVPixelFormatType_32BGRA, 8, 8, 3), static_cast<int64_t>(now) - 20000000);
  transmit_tick(src_, 0);
  EXPECT_EQ(stats_of(0).shown.load(), 3u);
  EXPECT_EQ(stats_of(0).latency_count.load(), 1u);
  EXPECT_GE(stats_of(0).latency_max_us.load(), 16700);
  // The upper bound leaves 5 s of slack for slow runs.
  EXPECT_LT(stats_of(0).latency_max_us.load(), 16700 + 5000000);
}

TEST_F(Graphics, RegistryNamesWhetherASourceExists) {
  LogCapture log;
  // The pids are passed through into the log lines; only kind 0 has a probe source, so the second
  // connection adds "no source yet".
  on_connected("premiere", "1.2.0", 31337);
  on_connected("aftereffects", "1.2.0", 31338);
  EXPECT_EQ(
      log.With("connected"),
      (std::vector<std::string>{"info pelko-transmit: plug-in 'premiere' 1.2.0 connected, pid 31337",
                                "info pelko-transmit: plug-in 'aftereffects' 1.2.0 connected, pid 31338, "
                                "no source yet"}));
}

}  // namespace
