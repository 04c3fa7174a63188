// `trace`: the program's output as an encoder receives it, for timing
// figures: one line per sound block of the first mix and per picture, with
// libobs's timestamp and the monotonic time it was handed out. The file is
// written as the trace runs (a quarter second behind).
#include <obs.h>
#include <util/platform.h>

#include <algorithm>
#include <charconv>
#include <cstdio>
#include <map>
#include <memory>
#include <mutex>
#include <string>
#include <vector>

#include "hosts/studio/script.h"
#include "hosts/studio/studio.h"

namespace pelko::studio {
namespace {

// CmdTrace parses the options into a heap Trace and works out the bytes per pixel and the traced
// channel from libobs's output format. It then registers SoundOut and PictureOut as raw callbacks;
// each formats one text line and appends it to lines under mu, counting it in audio or video.
// Meanwhile the command's thread runs the UI loop in steps of at most 250 ms, and after each step
// it swaps the pending lines out and appends them to the file. row, step and count choose which
// pixels of one canvas row PictureOut samples.
struct Trace {
  uint32_t row = 0, step = 8, count = 16;
  uint32_t width = 0, height = 0;
  size_t pixel_bytes = 4;  // in plane 0
  size_t channel = 1;      // the byte of a pixel traced: green, or luma
  std::mutex mu;
  std::vector<std::string> lines;
  size_t audio = 0, video = 0;
};

// Runs on libobs's audio thread for mix 0, reading planes 0 and 1 as float left and right; the
// line holds both times, the frame count, the first left and right samples and the last right
// sample.
void SoundOut(void* param, size_t, struct audio_data* data) {
  auto* t = static_cast<Trace*>(param);
  const uint64_t now = os_gettime_ns();
  const auto* left = reinterpret_cast<const float*>(data->data[0]);
  const auto* right = reinterpret_cast<const float*>(data->data[1]);
  // An empty block or one without two planes adds no line; the check also keeps frames - 1 below
  // from wrapping.
  if (!data->frames || !left || !right) return;
  char line[160];
  std::snprintf(line, sizeof line, "a %llu %llu %u %.9g %.9g %.9g",
                static_cast<unsigned long long>(data->timestamp), static_cast<unsigned long long>(now),
                data->frames, static_cast<double>(left[0]), static_cast<double>(right[0]),
                static_cast<double>(right[data->frames - 1]));
  // The line is formatted before locking, so the mutex is held only for the append that
  // write_out's swap contends with.
  std::lock_guard<std::mutex> hold(t->mu);
  t->lines.emplace_back(line);
  ++t->audio;
}

// Samples count pixels of row t->row centred in step-wide cells: step 8 and count 16 read x = 4,
// 12, ..., 124, stopping early at the canvas width. Only plane 0 is read, so planar formats yield
// luma.
void PictureOut(void* param, struct video_data* frame) {
  auto* t = static_cast<Trace*>(param);
  const uint64_t now = os_gettime_ns();
  std::string line = "v " + std::to_string(frame->timestamp) + " " + std::to_string(now);
  // A row at or below the canvas height leaves a line with only the two times.
  if (frame->data[0] && t->row < t->height) {
    const uint8_t* row = frame->data[0] + size_t(t->row) * frame->linesize[0];
    for (uint32_t i = 0; i < t->count; ++i) {
      const uint32_t x = t->step / 2 + i * t->step;
      if (x >= t->width) break;
      line += " " + std::to_string(row[size_t(x) * t->pixel_bytes + t->channel]);
    }
  }
  std::lock_guard<std::mutex> hold(t->mu);
  t->lines.push_back(std::move(line));
  ++t->video;
}

// Succeeds only when the whole string is decimal digits that fit uint32_t; an empty string, a sign
// or trailing text fails.
bool ParseNumber(const std::string& s, uint32_t* out) {
  const auto [end, ec] = std::from_chars(s.data(), s.data() + s.size(), *out);
  return ec == std::errc() && end == s.data() + s.size();
}

}  // namespace

bool Studio::CmdTrace(const Command& cmd) {
  static const char kUsage[] = "usage: trace <file> <milliseconds> [row=<y>] [step=<pixels>] [count=<n>]";
  uint32_t ms = 0;
  // Word 0 is the output file and word 1 the duration; zero milliseconds is refused.
  if (cmd.words.size() < 2 || !ParseNumber(cmd.words[1], &ms) || ms == 0) return Fail(cmd, kUsage);
  auto t = std::make_unique<Trace>();
  // Each option writes straight into its Trace field, so a repeated key simply overrides the
  // earlier one.
  std::map<std::string, uint32_t*> fields = {{"row", &t->row}, {"step", &t->step}, {"count", &t->count}};
  for (size_t i = 2; i < cmd.words.size(); ++i) {
    const std::string& w = cmd.words[i];
    const size_t eq = w.find('=');
    // A word without '=' maps to end(), so the substr(eq + 1) below is never evaluated with npos.
    const auto it = eq == std::string::npos ? fields.end() : fields.find(w.substr(0, eq));
    if (it == fields.end() || !ParseNumber(w.substr(eq + 1), it->second)) return Fail(cmd, kUsage);
  }
  // With step 0 every sample would land on x = 0.
  if (t->step == 0) return Fail(cmd, kUsage);
  obs_video_info ovi = {};
  if (!obs_get_video_info(&ovi)) return Fail(cmd, "no video");
  // In the 4-byte formats byte 1 is green in both B-first and R-first orders; the planar YUV
  // formats trace one luma byte per pixel.
  switch (ovi.output_format) {
    case VIDEO_FORMAT_BGRA:
    case VIDEO_FORMAT_BGRX:
    case VIDEO_FORMAT_RGBA:
      t->pixel_bytes = 4;
      t->channel = 1;
      break;
    case VIDEO_FORMAT_NV12:
    case VIDEO_FORMAT_I420:
    case VIDEO_FORMAT_I444:
      t->pixel_bytes = 1;
      t->channel = 0;
      break;
    default:
      return Fail(cmd, "trace needs an 8-bit canvas format");
  }
  t->width = ovi.output_width;
  t->height = ovi.output_height;
  std::unique_ptr<FILE, int (*)(FILE*)> out(std::fopen(cmd.words[0].c_str(), "w"), std::fclose);
  if (!out) return Fail(cmd, "cannot write " + cmd.words[0]);

  // The file grows while the trace runs, so that it can be read live.
  bool written = true;
  // Lines are swapped out under the lock and written unlocked, so callbacks never wait on file
  // I/O; written stays false once any flush fails.
  auto write_out = [&] {
    std::vector<std::string> lines;
    {
      std::lock_guard<std::mutex> hold(t->mu);
      lines.swap(t->lines);
    }
    for (const std::string& line : lines) std::fprintf(out.get(), "%s\n", line.c_str());
    written = std::fflush(out.get()) == 0 && written;
  };
  obs_add_raw_audio_callback(0, nullptr, SoundOut, t.get());
  obs_add_raw_video_callback(nullptr, PictureOut, t.get());
  const auto end = UiLoop::Clock::now() + std::chrono::milliseconds(ms);
  for (auto now = UiLoop::Clock::now(); now < end; now = UiLoop::Clock::now()) {
    // The predicate never holds, so each call runs the UI loop until the earlier of the end and a
    // quarter second later.
    loop_.RunUntil([] { return false; }, std::min(end, now + std::chrono::milliseconds(250)));
    write_out();
  }
  // Both return only once their thread is out of the callback.
  obs_remove_raw_video_callback(PictureOut, t.get());
  obs_remove_raw_audio_callback(0, SoundOut, t.get());
  // Catches lines added between the last periodic write and the removal of the callbacks.
  write_out();
  if (!written) return Fail(cmd, "cannot write " + cmd.words[0]);
  Print("traced " + cmd.words[0] + " sound=" + std::to_string(t->audio) +
        " pictures=" + std::to_string(t->video));
  return true;
}

}  // namespace pelko::studio
