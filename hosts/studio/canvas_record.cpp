// `record-canvas`: records the canvas with its sound into an MP4 file through
// libobs's own recording output (ffmpeg_muxer fed by the x264 and AAC
// encoders), the way Studio records a session. The encoders and the output
// come from the system's OBS modules, loaded on first use.
#include <obs.h>

#include <atomic>
#include <charconv>
#include <chrono>
#include <filesystem>
#include <string>

#include "hosts/studio/script.h"
#include "hosts/studio/studio.h"

#ifndef PELKO_OBS_SYSTEM_PLUGINS
// Folder of the system's OBS plug-in libraries; a build can define another.
#define PELKO_OBS_SYSTEM_PLUGINS "/usr/lib/x86_64-linux-gnu/obs-plugins"
#endif
#ifndef PELKO_OBS_SYSTEM_DATA
// Folder holding each system plug-in's data, one subfolder per module name.
#define PELKO_OBS_SYSTEM_DATA "/usr/share/obs/obs-plugins"
#endif

namespace pelko::studio {
namespace {

// Walks an obs_enum_*_types enumerator until it returns false, comparing each type id with wanted.
bool HasType(bool (*enumerate)(size_t, const char**), const char* wanted) {
  const char* id = nullptr;
  for (size_t i = 0; enumerate(i, &id); ++i) {
    if (std::string(id) == wanted) return true;
  }
  return false;
}

// Opens <plugins>/<name>.so with its data in <data>/<name>, then initializes it; on failure error
// names the library or module.
bool LoadSystemModule(const std::string& name, std::string* error) {
  const std::string bin = std::string(PELKO_OBS_SYSTEM_PLUGINS) + "/" + name + ".so";
  const std::string data = std::string(PELKO_OBS_SYSTEM_DATA) + "/" + name;
  obs_module_t* module = nullptr;
  const int rc = obs_open_module(&module, bin.c_str(), data.c_str());
  if (rc != MODULE_SUCCESS) {
    *error = "cannot open " + bin + " (" + std::to_string(rc) + "; package obs-plugins)";
    return false;
  }
  if (!obs_init_module(module)) {
    *error = "module " + name + " failed to load";
    return false;
  }
  return true;
}

// Atomic because the stop signal that writes it and the UI loop that polls it need not share a
// thread.
struct StopState {
  std::atomic<bool> stopped{false};
  std::atomic<long long> code{0};
};

void OnStop(void* data, calldata_t* cd) {
  auto* state = static_cast<StopState*>(data);
  state->code = calldata_int(cd, "code");
  state->stopped = true;
}

}  // namespace

bool Studio::CmdRecordCanvas(const Command& cmd) {
  uint32_t ms = 0;
  // Exactly two words are needed; a missing, non-numeric, partly numeric ("1500ms") or zero
  // duration leaves ms at 0, which fails with the usage below.
  if (cmd.words.size() == 2) {
    const std::string& s = cmd.words[1];
    const auto [end, ec] = std::from_chars(s.data(), s.data() + s.size(), ms);
    if (ec != std::errc() || end != s.data() + s.size()) ms = 0;
  }
  if (ms == 0 || ms > 600000) return Fail(cmd, "usage: record-canvas <file.mp4> <milliseconds up to 600000>");
  const std::string& path = cmd.words[0];
  if (!obs_get_video() || !obs_get_audio()) return Fail(cmd, "no canvas");
  std::string error;
  // A module is loaded only when its type is absent, so later recordings do not reopen it.
  if (!HasType(obs_enum_output_types, "ffmpeg_muxer") && !LoadSystemModule("obs-ffmpeg", &error)) {
    return Fail(cmd, error);
  }
  if (!HasType(obs_enum_encoder_types, "obs_x264") && !LoadSystemModule("obs-x264", &error)) {
    return Fail(cmd, error);
  }

  obs_data_t* video_settings = obs_data_create();
  obs_data_set_string(video_settings, "rate_control", "CBR");
  obs_data_set_int(video_settings, "bitrate", 2500);
  obs_data_set_string(video_settings, "preset", "veryfast");
  obs_encoder_t* video = obs_video_encoder_create("obs_x264", "canvas video", video_settings, nullptr);
  obs_data_release(video_settings);
  obs_data_t* audio_settings = obs_data_create();
  obs_data_set_int(audio_settings, "bitrate", 160);
  obs_encoder_t* audio = obs_audio_encoder_create("ffmpeg_aac", "canvas sound", audio_settings, 0, nullptr);
  obs_data_release(audio_settings);
  obs_data_t* output_settings = obs_data_create();
  obs_data_set_string(output_settings, "path", path.c_str());
  obs_output_t* output = obs_output_create("ffmpeg_muxer", "canvas recording", output_settings, nullptr);
  obs_data_release(output_settings);
  // Releases whatever was created; used on every exit path from here on.
  auto release = [&] {
    if (output) obs_output_release(output);
    if (video) obs_encoder_release(video);
    if (audio) obs_encoder_release(audio);
  };
  if (!video || !audio || !output) {
    release();
    return Fail(cmd, "cannot create the recording output and its encoders");
  }
  // Encoders are bound to the global video and audio before the output takes them.
  obs_encoder_set_video(video, obs_get_video());
  obs_encoder_set_audio(audio, obs_get_audio());
  obs_output_set_video_encoder(output, video);
  obs_output_set_audio_encoder(output, audio, 0);

  StopState state;
  signal_handler_t* signals = obs_output_get_signal_handler(output);
  // Connected before start so a stop arriving at any point after start reaches state.
  signal_handler_connect(signals, "stop", OnStop, &state);
  if (!obs_output_start(output)) {
    const char* last = obs_output_get_last_error(output);
    signal_handler_disconnect(signals, "stop", OnStop, &state);
    const std::string why = last && *last ? last : "obs_output_start failed";
    release();
    return Fail(cmd, why);
  }
  // The predicate never holds, so UI tasks run for the whole duration, 5000 ms for "record-canvas
  // a.mp4 5000".
  loop_.RunUntil([] { return false; }, UiLoop::Clock::now() + std::chrono::milliseconds(ms));
  obs_output_stop(output);
  // After obs_output_stop the muxer finishes the file and raises stop; the loop waits up to 20 s
  // for it.
  const bool stopped =
      loop_.RunUntil([&] { return state.stopped.load(); }, UiLoop::Clock::now() + std::chrono::seconds(20));
  // The frame count is read before release, while the output still exists.
  const int frames = obs_output_get_total_frames(output);
  signal_handler_disconnect(signals, "stop", OnStop, &state);
  release();
  if (!stopped) return Fail(cmd, "the recording did not stop");
  if (state.code.load() != OBS_OUTPUT_SUCCESS) {
    return Fail(cmd, "the recording stopped with code " + std::to_string(state.code.load()));
  }
  std::error_code ec;
  // A missing or unreadable file is reported as 0 bytes instead of failing the command.
  const auto bytes = std::filesystem::file_size(path, ec);
  Print("recorded canvas " + path + " frames=" + std::to_string(frames) +
        " bytes=" + std::to_string(ec ? 0 : bytes));
  return true;
}

}  // namespace pelko::studio
