// Test module for the headless Studio. Source "pelko_probe_source" draws a
// 64x48 picture of four quadrants (red, green / blue, white) and offers
// properties: an info line and buttons that raise alerts on the UI thread and
// on another thread, and one that refreshes the properties from another thread.
// Source "pelko_probe_tone" makes a known sound.
#include <obs-module.h>
#include <util/platform.h>

#include <atomic>
#include <cmath>
#include <mutex>
#include <string>
#include <thread>

OBS_DECLARE_MODULE()
OBS_MODULE_USE_DEFAULT_LOCALE("pelko-studio-probe", "en-US")

namespace {

// A thread started in obs_module_load that queues two UI tasks; obs_module_unload joins it.
std::thread g_loader;

// Per-source state. status is written from the button callback and the worker thread and read when
// properties are built, so lock guards it. worker runs the background question.
struct probe {
  obs_source_t* source;
  std::mutex lock;
  std::string status = "idle";
  std::thread worker;
};

// Asks the host's presenter; -1 when there is none.
int ask(const char* title, const char* text) {
  calldata_t cd = {};
  calldata_set_string(&cd, "title", title);
  calldata_set_string(&cd, "text", text);
  // The button labels travel as one string separated by newlines.
  calldata_set_string(&cd, "buttons", "Update\nLater");
  calldata_set_int(&cd, "cancel", 1);
  long long button = -1;
  // When no "pelko_present_alert" procedure is registered, the call fails and button stays -1.
  if (proc_handler_call(obs_get_proc_handler(), "pelko_present_alert", &cd))
    button = calldata_int(&cd, "button");
  calldata_free(&cd);
  return static_cast<int>(button);
}

void set_status(probe* p, const std::string& s) {
  std::lock_guard<std::mutex> hold(p->lock);
  p->status = s;
}

void ui_task(void* param) {
  // Logs whether the task runs on the UI thread, which is what the host's log output can show.
  blog(LOG_INFO, "probe: ui task %s on ui thread=%d", static_cast<const char*>(param),
       obs_in_task_thread(OBS_TASK_UI) ? 1 : 0);
}

const char* probe_name(void*) {
  return obs_module_text("ProbeSource");
}

void* probe_create(obs_data_t*, obs_source_t* source) {
  // A new probe starts with status "idle", so its info line is normal rather than a warning.
  auto* p = new probe();
  p->source = source;
  return p;
}

void probe_destroy(void* data) {
  auto* p = static_cast<probe*>(data);
  // Joins a background question still in progress before deleting p, because that thread uses p.
  if (p->worker.joinable()) p->worker.join();
  delete p;
}

uint32_t probe_width(void*) {
  return 64;
}
uint32_t probe_height(void*) {
  return 48;
}

void probe_render(void*, gs_effect_t*) {
  // Framebuffer sRGB is turned off while the flat colours are drawn and restored afterwards to its
  // previous state.
  const bool previous = gs_framebuffer_srgb_enabled();
  gs_enable_framebuffer_srgb(false);
  gs_effect_t* solid = obs_get_base_effect(OBS_EFFECT_SOLID);
  gs_eparam_t* color = gs_effect_get_param_by_name(solid, "color");
  gs_technique_t* tech = gs_effect_get_technique(solid, "Solid");
  const struct {
    float x, y, r, g, b;
  } quads[] = {{0, 0, 1, 0, 0}, {32, 0, 0, 1, 0}, {0, 24, 0, 0, 1}, {32, 24, 1, 1, 1}};
  for (const auto& q : quads) {
    struct vec4 c;
    vec4_set(&c, q.r, q.g, q.b, 1.0f);
    gs_effect_set_vec4(color, &c);
    gs_technique_begin(tech);
    gs_technique_begin_pass(tech, 0);
    gs_matrix_push();
    gs_matrix_translate3f(q.x, q.y, 0.0f);
    // With no texture and an explicit size, gs_draw_sprite draws a 32x24 quad at the translated
    // origin.
    gs_draw_sprite(nullptr, 0, 32, 24);
    gs_matrix_pop();
    gs_technique_end_pass(tech);
    gs_technique_end(tech);
  }
  gs_enable_framebuffer_srgb(previous);
}

bool clicked_alert(obs_properties_t*, obs_property_t*, void* data) {
  auto* p = static_cast<probe*>(data);
  const int answer = ask("Probe question", "Asked on the UI thread");
  blog(LOG_INFO, "probe: alert answered %d", answer);
  // Returning true asks for the properties to be rebuilt, so the info line shows "answer N" at
  // once.
  set_status(p, "answer " + std::to_string(answer));
  return true;
}

bool clicked_background(obs_properties_t*, obs_property_t*, void* data) {
  auto* p = static_cast<probe*>(data);
  // A second click first waits for the previous background question to finish.
  if (p->worker.joinable()) p->worker.join();
  p->worker = std::thread([p] {
    const int answer = ask("Probe background", "Asked on another thread");
    blog(LOG_INFO, "probe: background alert answered %d", answer);
    set_status(p, "background " + std::to_string(answer));
    // The refresh is requested from the worker thread only after the status is set, so the rebuilt
    // view shows "background N".
    obs_source_update_properties(p->source);
    blog(LOG_INFO, "probe: properties refreshed");
  });
  // Returning false requests no immediate refresh; the worker asks for one when its answer is in.
  return false;
}

obs_properties_t* probe_properties(void* data) {
  auto* p = static_cast<probe*>(data);
  obs_properties_t* props = obs_properties_create();
  std::string status;
  {
    std::lock_guard<std::mutex> hold(p->lock);
    // The status is copied under the lock, so the rest of the build does not hold it.
    status = p->status;
  }
  obs_property_t* info = obs_properties_add_text(props, "status", "Status", OBS_TEXT_INFO);
  obs_property_set_long_description(info, status.c_str());
  // Any status other than "idle" is shown as a warning.
  obs_property_text_set_info_type(info, status == "idle" ? OBS_TEXT_INFO_NORMAL : OBS_TEXT_INFO_WARNING);
  obs_properties_add_button2(props, "alert", "Ask", clicked_alert, p);
  obs_properties_add_button2(props, "background", "Ask later", clicked_background, p);
  // A disabled button wired to the same callback as "Ask".
  obs_property_t* off = obs_properties_add_button2(props, "off", "Never", clicked_alert, p);
  obs_property_set_enabled(off, false);
  return props;
}

void probe_defaults(obs_data_t* settings) {
  obs_data_set_default_string(settings, "label", "probe");
}

struct obs_source_info make_info() {
  struct obs_source_info info = {};
  info.id = "pelko_probe_source";
  info.type = OBS_SOURCE_TYPE_INPUT;
  // With OBS_SOURCE_CUSTOM_DRAW, probe_render sets up its own effect instead of receiving one.
  info.output_flags = OBS_SOURCE_VIDEO | OBS_SOURCE_CUSTOM_DRAW | OBS_SOURCE_SRGB;
  info.get_name = probe_name;
  info.create = probe_create;
  info.destroy = probe_destroy;
  info.get_width = probe_width;
  info.get_height = probe_height;
  info.video_render = probe_render;
  info.get_properties = probe_properties;
  info.get_defaults = probe_defaults;
  return info;
}

// Source "pelko_probe_tone": pushes a 1 kHz sine at half scale, left channel
// positive and right channel its negation, in 10 ms blocks from its own thread.
struct tone {
  obs_source_t* source;
  std::atomic<bool> stop{false};
  std::thread thread;
};

void tone_run(tone* t) {
  // Blocks of 480 frames at 48000 Hz are 10 ms each.
  constexpr uint32_t kRate = 48000, kBlock = 480;
  float left[kBlock], right[kBlock];
  const uint64_t start = os_gettime_ns();
  for (uint64_t n = 0; !t->stop.load(); n += kBlock) {
    for (uint32_t i = 0; i < kBlock; ++i) {
      // Since 1000 Hz divides 48000, one second holds exactly 1000 periods. Wrapping the sample
      // index at kRate keeps the phase small without a jump: sample 48000 has the same phase as
      // sample 0.
      const double phase = 2.0 * M_PI * 1000.0 * static_cast<double>((n + i) % kRate) / kRate;
      left[i] = static_cast<float>(0.5 * std::sin(phase));
      right[i] = -left[i];
    }
    struct obs_source_audio audio = {};
    audio.data[0] = reinterpret_cast<const uint8_t*>(left);
    audio.data[1] = reinterpret_cast<const uint8_t*>(right);
    audio.frames = kBlock;
    audio.speakers = SPEAKERS_STEREO;
    audio.format = AUDIO_FORMAT_FLOAT_PLANAR;
    audio.samples_per_sec = kRate;
    // The timestamp comes from the sample count, not the wall clock: n = 4800 gives start + 100
    // ms.
    audio.timestamp = start + n * 1000000000ull / kRate;
    obs_source_output_audio(t->source, &audio);
    // Sleeps until the next block's due time, measured from start, so timing errors do not add up
    // across blocks.
    os_sleepto_ns(start + (n + kBlock) * 1000000000ull / kRate);
  }
}

void* tone_create(obs_data_t*, obs_source_t* source) {
  auto* t = new tone();
  t->source = source;
  // The thread starts at creation, so the source produces sound for as long as it exists.
  t->thread = std::thread(tone_run, t);
  return t;
}

void tone_destroy(void* data) {
  auto* t = static_cast<tone*>(data);
  // The loop checks stop once per block, so the join waits about one block at most.
  t->stop = true;
  t->thread.join();
  delete t;
}

const char* tone_name(void*) {
  return "Probe Tone";
}

struct obs_source_info make_tone_info() {
  struct obs_source_info info = {};
  info.id = "pelko_probe_tone";
  info.type = OBS_SOURCE_TYPE_INPUT;
  info.output_flags = OBS_SOURCE_AUDIO;
  info.get_name = tone_name;
  info.create = tone_create;
  info.destroy = tone_destroy;
  return info;
}

}  // namespace

bool obs_module_load(void) {
  // The static info objects stay alive for the whole life of the module.
  static const struct obs_source_info info = make_info();
  obs_register_source(&info);
  static const struct obs_source_info tone_info = make_tone_info();
  obs_register_source(&tone_info);
  blog(LOG_INFO, "probe: loaded on ui thread=%d", obs_in_task_thread(OBS_TASK_UI) ? 1 : 0);
  // From another thread, one task is queued without waiting and one with waiting. "waited task
  // done" is logged only after the UI thread has run the second task.
  g_loader = std::thread([] {
    static char queued[] = "queued", waited[] = "waited";
    obs_queue_task(OBS_TASK_UI, ui_task, queued, false);
    obs_queue_task(OBS_TASK_UI, ui_task, waited, true);
    blog(LOG_INFO, "probe: waited task done");
  });
  return true;
}

void obs_module_unload(void) {
  // Unload blocks here until the loader thread, and thus its waited UI task, has finished.
  if (g_loader.joinable()) g_loader.join();
  blog(LOG_INFO, "probe: unloaded on ui thread=%d", obs_in_task_thread(OBS_TASK_UI) ? 1 : 0);
}
