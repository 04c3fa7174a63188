// The one copy Studio's side makes per picture: filling the source's dynamic
// texture from the shared surface (texture_rebind, with the 'l10r' channel
// swap), against memcpy of the same bytes in the same run. Real libobs on
// OpenGL (Mesa on the display in DISPLAY, or a virtual one).
#include <obs-nix-platform.h>
#include <obs.h>

#include <algorithm>
#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <functional>
#include <string>
#include <vector>

#include "hosts/studio/testkit/xvfb.h"
#include "plugins/pelko-transmit/texture_upload.h"

// Opened on the virtual display's name and handed to libobs as its X11 display; main closes it
// only after obs_shutdown.
void* OpenXConnection(const char* name);
void CloseXConnection(void* display);

namespace {

using namespace platform;
using Clock = std::chrono::steady_clock;

// Makes one untimed warm-up call, then times each of `passes` calls and returns the middle of the
// sorted times; with 30 passes that is t[15]. `passes` must be at least 1, or t stays empty.
double MedianUs(const std::function<void()>& fn, int passes) {
  fn();
  std::vector<double> t;
  for (int i = 0; i < passes; ++i) {
    const auto t0 = Clock::now();
    fn();
    t.push_back(std::chrono::duration<double, std::micro>(Clock::now() - t0).count());
  }
  std::sort(t.begin(), t.end());
  return t[t.size() / 2];
}

void Run(const char* name, OSType format, uint32_t w, uint32_t h, int passes) {
  IOSurfaceRef surface = IOSurfaceCreate(int32_t(w), int32_t(h), format, 4);
  auto* base = static_cast<uint32_t*>(IOSurfaceGetBaseAddress(surface));
  // Counts whole rows, padding included, so the fill below writes every word of the surface.
  const size_t words = IOSurfaceGetBytesPerRow(surface) / 4 * h;
  // Gives each word a different value from its index, so the copies move varied data.
  for (size_t i = 0; i < words; ++i) base[i] = uint32_t(i * 2654435761u);
  // Only the pixels, with no row padding; both the memcpy and the pixel copy's destination use
  // this size.
  const size_t bytes = size_t(w) * h * 4;
  std::vector<uint8_t> dst(bytes);

  obs_enter_graphics();
  gs_texture_t* texture = texture_from_surface(surface);
  // gs_flush inside the timed call makes the rebind's commands go out within the measured time.
  const double rebind = MedianUs(
      [&] {
        texture_rebind(&texture, surface);
        gs_flush();
      },
      passes);
  // Measured with a quarter of the passes plus one: 30 passes give 8.
  const double create = MedianUs(
      [&] {
        gs_texture_t* t = texture_from_surface(surface);
        gs_texture_destroy(t);
      },
      passes / 4 + 1);
  gs_texture_destroy(texture);
  obs_leave_graphics();
  // The plain memcpy runs outside the graphics context, on the same surface and byte count.
  const double copy =
      MedianUs([&] { std::memcpy(dst.data(), IOSurfaceGetBaseAddress(surface), bytes); }, passes);
  // Our share of the rebind: the copy (and swap) into plain memory.
  const double ours = MedianUs(
      [&] {
        // Destination rows are packed at w*4 bytes; source rows step by the surface's own row
        // size.
        copy_pixels(dst.data(), w * 4, static_cast<const uint8_t*>(IOSurfaceGetBaseAddress(surface)),
                    IOSurfaceGetBytesPerRow(surface), w, h, format);
      },
      passes);
  // Every ratio divides by this run's memcpy median, so all figures in a row compare to the same
  // copy.
  std::printf(
      "%-5s %4ux%-4u  rebind %6.0f us (%5.2f x memcpy)  pixel copy alone %6.0f us (%4.2f x)  "
      "create %6.0f us  memcpy %6.0f us\n",
      name, w, h, rebind, rebind / copy, ours, ours / copy, create, copy);
  IOSurfaceRelease(surface);
}

}  // namespace

int main(int argc, char** argv) {
  const int passes = argc > 1 ? std::atoi(argv[1]) : 30;
  pelko::studio::testkit::XDisplay display;
  std::string error;
  if (!display.Start(&error)) {
    std::fprintf(stderr, "no display: %s\n", error.c_str());
    return 1;
  }
  setenv("DISPLAY", display.name().c_str(), 1);
  void* x = OpenXConnection(display.name().c_str());
  // Drops libobs log messages, so standard output carries only the table.
  base_set_log_handler([](int, const char*, va_list, void*) {}, nullptr);
  obs_set_nix_platform(OBS_NIX_PLATFORM_X11_EGL);
  obs_set_nix_platform_display(x);
  if (!obs_startup("en-US", nullptr, nullptr)) {
    std::fprintf(stderr, "obs_startup failed\n");
    return 1;
  }
  // obs_reset_video loads the graphics module named here; the graphics calls below need it to
  // succeed.
  struct obs_video_info ovi = {};
  ovi.graphics_module = "libobs-opengl";
  ovi.fps_num = 60;
  ovi.fps_den = 1;
  ovi.base_width = ovi.output_width = 1920;
  ovi.base_height = ovi.output_height = 1080;
  ovi.output_format = VIDEO_FORMAT_NV12;
  ovi.colorspace = VIDEO_CS_709;
  ovi.range = VIDEO_RANGE_PARTIAL;
  ovi.scale_type = OBS_SCALE_BICUBIC;
  if (obs_reset_video(&ovi) != OBS_VIDEO_SUCCESS) {
    std::fprintf(stderr, "obs_reset_video failed\n");
    return 1;
  }
  obs_enter_graphics();
  // Read inside the graphics context; a null name prints as "?".
  const char* renderer = gs_get_device_name();
  obs_leave_graphics();
  std::printf("per picture, median of %d passes; renderer %s\n", passes, renderer ? renderer : "?");
  for (auto [w, h] : {std::pair<uint32_t, uint32_t>{1920, 1080}, {3840, 2160}}) {
    Run("BGRA", kCVPixelFormatType_32BGRA, w, h, passes);
    Run("l10r", kCVPixelFormatType_30RGBLEPackedWideGamut, w, h, passes);
  }
  // libobs shuts down before the X connection it was given is closed.
  obs_shutdown();
  CloseXConnection(x);
  return 0;
}
