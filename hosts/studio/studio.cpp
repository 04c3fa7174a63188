/*
 * Runs libobs without a window and drives it from a line script, printing one line per result or
 * event. Start opens the X display, starts libobs, sets video and audio, registers Studio's own
 * source types and loads plug-in folders. Run then takes lines from loop_ and Execute hands each
 * to a Cmd handler that owns named sources in sources_. Libobs callbacks for logs, UI tasks,
 * rendered frames, captured audio and property updates fill shared state under mutexes and call
 * loop_.Notify, so the waits in RunUntil re-check their conditions. Stop undoes Start in a fixed
 * order.
 */
#include "hosts/studio/studio.h"

#include <X11/Xlib.h>
#include <obs-module.h>
#include <obs-nix-platform.h>

#include <algorithm>
#include <cmath>
#include <cstdarg>
#include <cstdio>
#include <filesystem>
#include <nlohmann/json.hpp>

#include "hosts/studio/alert_presenter.h"
#include "hosts/studio/app_audio_capture.h"
#include "hosts/studio/meeting_child.h"
#include "hosts/studio/snapshot.h"
#include "hosts/studio/wav_io.h"
#include "hosts/studio/whep_player.h"
#include "platform/alert/alert.h"

namespace pelko::studio {
namespace {

using json = nlohmann::json;

// Set by the constructor and cleared by the destructor; UiTaskHandler drops tasks while it is
// null.
Studio* g_studio = nullptr;  // for libobs callbacks that carry no parameter
// Print is called from the UI thread and from libobs threads through LogHandler; this lock keeps
// their lines from interleaving.
std::mutex g_print_mu;

// No indentation, and bytes that are not valid UTF-8 are replaced instead of making dump throw, so
// strings from a plug-in cannot abort a print.
std::string Compact(const json& j) {
  return j.dump(-1, ' ', false, json::error_handler_t::replace);
}

// libobs's settings as one JSON line, defaults included.
std::string SettingsJson(obs_source_t* source) {
  // Starts from a copy of the defaults and applies the explicit settings on top, so the line also
  // lists keys nobody set; both objects are released below.
  obs_data_t* settings = obs_source_get_settings(source);
  obs_data_t* all = obs_data_get_defaults(settings);
  obs_data_apply(all, settings);
  const char* text = obs_data_get_json(all);
  // Parsing without exceptions: a null or unparsable text ends as an empty object instead of
  // throwing.
  json j = json::parse(text ? text : "{}", nullptr, false);
  obs_data_release(all);
  obs_data_release(settings);
  return Compact(j.is_discarded() ? json::object() : j);
}

// Smaller libobs levels are more severe, so each threshold catches everything at or below it; a
// level lying between warning and info prints as info.
const char* LevelName(int level) {
  if (level <= LOG_ERROR) return "error";
  if (level <= LOG_WARNING) return "warning";
  if (level <= LOG_INFO) return "info";
  return "debug";
}

// Names used in the "type" field of prop lines; any value not listed, including the invalid type,
// gives "invalid".
const char* PropertyTypeName(obs_property_type t) {
  switch (t) {
    case OBS_PROPERTY_BOOL:
      return "bool";
    case OBS_PROPERTY_INT:
      return "int";
    case OBS_PROPERTY_FLOAT:
      return "float";
    case OBS_PROPERTY_TEXT:
      return "text";
    case OBS_PROPERTY_PATH:
      return "path";
    case OBS_PROPERTY_LIST:
      return "list";
    case OBS_PROPERTY_COLOR:
      return "color";
    case OBS_PROPERTY_BUTTON:
      return "button";
    case OBS_PROPERTY_FONT:
      return "font";
    case OBS_PROPERTY_EDITABLE_LIST:
      return "editable_list";
    case OBS_PROPERTY_FRAME_RATE:
      return "frame_rate";
    case OBS_PROPERTY_GROUP:
      return "group";
    case OBS_PROPERTY_COLOR_ALPHA:
      return "color_alpha";
    default:
      return "invalid";
  }
}

// Null names and descriptions become empty strings, so the JSON holds no nulls; long_description
// appears only when the property has one. Text properties add their kind, and info texts their
// severity; lists add their items.
json PropertyJson(obs_property_t* p) {
  json j;
  j["name"] = obs_property_name(p) ? obs_property_name(p) : "";
  const obs_property_type type = obs_property_get_type(p);
  j["type"] = PropertyTypeName(type);
  j["description"] = obs_property_description(p) ? obs_property_description(p) : "";
  if (const char* ld = obs_property_long_description(p)) j["long_description"] = ld;
  j["enabled"] = obs_property_enabled(p);
  j["visible"] = obs_property_visible(p);
  if (type == OBS_PROPERTY_TEXT) {
    const obs_text_type tt = obs_property_text_type(p);
    j["text_type"] = tt == OBS_TEXT_PASSWORD    ? "password"
                     : tt == OBS_TEXT_MULTILINE ? "multiline"
                     : tt == OBS_TEXT_INFO      ? "info"
                                                : "default";
    if (tt == OBS_TEXT_INFO) {
      const obs_text_info_type it = obs_property_text_info_type(p);
      j["info_type"] = it == OBS_TEXT_INFO_WARNING ? "warning"
                       : it == OBS_TEXT_INFO_ERROR ? "error"
                                                   : "normal";
    }
  } else if (type == OBS_PROPERTY_LIST) {
    json items = json::array();
    const obs_combo_format fmt = obs_property_list_format(p);
    for (size_t i = 0; i < obs_property_list_item_count(p); ++i) {
      json item;
      item["name"] = obs_property_list_item_name(p, i) ? obs_property_list_item_name(p, i) : "";
      // The value's JSON type follows the list's combo format; an item of any other format gets a
      // name but no value.
      if (fmt == OBS_COMBO_FORMAT_INT)
        item["value"] = obs_property_list_item_int(p, i);
      else if (fmt == OBS_COMBO_FORMAT_FLOAT)
        item["value"] = obs_property_list_item_float(p, i);
      else if (fmt == OBS_COMBO_FORMAT_STRING) {
        const char* v = obs_property_list_item_string(p, i);
        item["value"] = v ? v : "";
      }
      items.push_back(item);
    }
    j["items"] = items;
  }
  return j;
}

// Depth first: each property is printed before the contents of its group, and count includes the
// group properties themselves. Nested properties carry the name of their immediate group only.
void DumpGroup(const std::string& source, obs_properties_t* props, const std::string& group, size_t* count) {
  for (obs_property_t* p = obs_properties_first(props); p; obs_property_next(&p)) {
    json j = PropertyJson(p);
    if (!group.empty()) j["group"] = group;
    Studio::Print("prop " + source + " " + Compact(j));
    ++*count;
    if (obs_property_get_type(p) == OBS_PROPERTY_GROUP) {
      DumpGroup(source, obs_property_group_content(p), obs_property_name(p), count);
    }
  }
}

// Digits only and at most nine of them, so the value stays below 10^9 and always fits uint32_t;
// "", "-1", "+5" and "4294967295" (ten digits) are all rejected. Zero is accepted; callers that
// need a positive value check it.
bool ParseUint(const std::string& s, uint32_t* out) {
  if (s.empty() || s.size() > 9 || !std::all_of(s.begin(), s.end(), ::isdigit)) return false;
  *out = static_cast<uint32_t>(std::stoul(s));
  return true;
}

// Accepts three spellings for each value; on anything else *out is left untouched.
bool ParseBool(const std::string& s, bool* out) {
  if (s == "1" || s == "on" || s == "true")
    *out = true;
  else if (s == "0" || s == "off" || s == "false")
    *out = false;
  else
    return false;
  return true;
}

}  // namespace

void Studio::Print(const std::string& line) {
  std::lock_guard<std::mutex> lock(g_print_mu);
  // Flushed after every line so a process reading the pipe sees each result as soon as it is
  // printed.
  fwrite(line.data(), 1, line.size(), stdout);
  fputc('\n', stdout);
  fflush(stdout);
}

Studio::Studio(Options options) : options_(std::move(options)) {
  g_studio = this;
}

Studio::~Studio() {
  // started_ is set only once obs_startup has succeeded, so Stop runs here also when Start failed
  // later.
  if (started_) Stop();
  g_studio = nullptr;
}

// ---- start and stop ----------------------------------------------------------

bool Studio::Start() {
  // Installed before anything else so that messages from startup already land in log_lines_ and
  // can satisfy wait-log.
  base_set_log_handler(LogHandler, this);
  Display* display = XOpenDisplay(nullptr);
  if (!display) {
    Print("error 0: cannot open the X display (DISPLAY is \"" +
          std::string(getenv("DISPLAY") ? getenv("DISPLAY") : "") + "\")");
    return false;
  }
  display_ = display;
  // A lost server is reported by the display watch, in one line.
  XSetIOErrorHandler([](Display*) { return 0; });
  // The display name is captured by value, so the message is built without touching the Display;
  // the callback counts an error and aborts loop_ so the script stops.
  display_watch_ = std::make_unique<DisplayWatch>(
      ConnectionNumber(display), [this, name = std::string(DisplayString(display))] {
        ++errors_;
        Print("error 0: the X display " + name + " closed; Studio stops");
        loop_.Abort();
      });
  // The platform and the display connection are given to libobs before obs_startup, which uses
  // them.
  obs_set_nix_platform(OBS_NIX_PLATFORM_X11_EGL);
  obs_set_nix_platform_display(display);
  if (!obs_startup(options_.locale.c_str(),
                   options_.config_dir.empty() ? nullptr : options_.config_dir.c_str(), nullptr)) {
    Print("error 0: obs_startup failed");
    return false;
  }
  started_ = true;
  obs_set_ui_task_handler(UiTaskHandler);
  // libobs marks its UI thread from a UI task; run it before modules load so
  // they see this thread as the UI thread already.
  loop_.RunPending();
  // Plug-ins reach PresentAlert through the global proc handler under kAlertProcDecl, with this
  // Studio as its data.
  proc_handler_add(obs_get_proc_handler(), kAlertProcDecl, PresentAlert, this);

  // The first canvas is NV12 at the size and rate from the options; the canvas command can reset
  // it later.
  if (!ResetVideo(options_.width, options_.height, options_.fps, VIDEO_FORMAT_NV12)) return false;
  // Audio runs at 48 kHz stereo; record reads rate and channels back from libobs rather than
  // assuming them.
  struct obs_audio_info oai = {};
  oai.samples_per_sec = 48000;
  oai.speakers = SPEAKERS_STEREO;
  if (!obs_reset_audio(&oai)) {
    Print("error 0: obs_reset_audio failed");
    return false;
  }
  // Studio's own source types are registered before the plug-in folders load, and
  // obs_post_load_modules runs after all of them.
  RegisterAppAudioCapture();
  RegisterWhepPlayer(&MeetingChild::Get());
  LoadModules();
  obs_post_load_modules();
  // Counts every rendered canvas frame; frames and set wait on that counter.
  obs_add_main_render_callback(FrameRendered, this);
  // "ready" is printed only when every step above has succeeded.
  Print("ready");
  return true;
}

// Base and output sizes are equal, so the canvas is never scaled on output. The 10-bit formats
// P010 and I010 get the BT.2100 PQ colour space, every other format BT.709, always in partial
// range.
bool Studio::ResetVideo(uint32_t width, uint32_t height, uint32_t fps, video_format format) {
  struct obs_video_info ovi = {};
  ovi.graphics_module = "libobs-opengl";
  ovi.fps_num = fps;
  ovi.fps_den = 1;
  ovi.base_width = width;
  ovi.base_height = height;
  ovi.output_width = width;
  ovi.output_height = height;
  ovi.output_format = format;
  ovi.gpu_conversion = true;
  ovi.colorspace =
      format == VIDEO_FORMAT_P010 || format == VIDEO_FORMAT_I010 ? VIDEO_CS_2100_PQ : VIDEO_CS_709;
  ovi.range = VIDEO_RANGE_PARTIAL;
  ovi.scale_type = OBS_SCALE_BICUBIC;
  const int rc = obs_reset_video(&ovi);
  if (rc != OBS_VIDEO_SUCCESS) {
    Print("error 0: obs_reset_video failed with " + std::to_string(rc));
    return false;
  }
  return true;
}

// Each plug-in folder is read for subfolders laid out as <dir>/<name>/bin/64bit/<name>.so with
// data in <dir>/<name>/data. An unreadable folder, a module that does not open and one whose init
// fails each count an error and are skipped; loading goes on with the rest.
void Studio::LoadModules() {
  namespace fs = std::filesystem;
  for (const std::string& dir : options_.plugin_dirs) {
    std::vector<std::string> names;
    std::error_code ec;
    // With an error code, a folder that cannot be opened gives an empty loop and sets ec instead
    // of throwing.
    for (const auto& entry : fs::directory_iterator(dir, ec)) {
      if (entry.is_directory()) names.push_back(entry.path().filename().string());
    }
    if (ec) {
      Print("error 0: cannot read plug-in folder " + dir + ": " + ec.message());
      ++errors_;
      continue;
    }
    // Sorted so modules always load in the same order, whatever the file system lists first.
    std::sort(names.begin(), names.end());
    for (const std::string& name : names) {
      const fs::path bin = fs::path(dir) / name / "bin" / "64bit" / (name + ".so");
      const fs::path data = fs::path(dir) / name / "data";
      // Subfolders without that library are skipped without a message.
      if (!fs::exists(bin)) continue;
      obs_module_t* module = nullptr;
      const int rc = obs_open_module(&module, bin.c_str(), data.c_str());
      if (rc != MODULE_SUCCESS) {
        Print("error 0: cannot open module " + bin.string() + " (" + std::to_string(rc) + ")");
        ++errors_;
        continue;
      }
      if (!obs_init_module(module)) {
        Print("error 0: module " + name + " failed to load");
        ++errors_;
        continue;
      }
      Print("module " + name + " " + bin.string());
    }
  }
}

void Studio::Stop() {
  if (!started_) return;
  // Any alert still waiting gets its cancel button before sources go away.
  CancelAlerts();
  for (auto& [name, src] : sources_) ReleaseSource(&src);
  sources_.clear();
  // libobs destroys released sources on a thread of its own: wait for it, so
  // that the players end their sessions while meetrelay still answers.
  obs_wait_for_destroy_queue();
  StopMeeting();
  // Runs the UI tasks posted while the sources and the meeting shut down.
  loop_.RunPending();
  // The render callback is removed before obs_shutdown, so FrameRendered cannot run on a Studio
  // that is being torn down.
  obs_remove_main_render_callback(FrameRendered, this);
  // From here UI tasks are dropped: modules unload on this thread.
  loop_.Close();
  obs_shutdown();
  started_ = false;
  // What libobs's allocator still holds: objects somebody forgot to release.
  Print("libobs-allocations " + std::to_string(bnum_allocs()));
  // A display whose server is gone is left as it is: closing it would end
  // the process in Xlib.
  const bool lost = display_watch_ && display_watch_->Lost();
  display_watch_.reset();
  if (display_ && !lost) XCloseDisplay(static_cast<Display*>(display_));
  display_ = nullptr;
  // Cleared last, because LogHandler uses this Studio's members and libobs logs while it shuts
  // down.
  base_set_log_handler(nullptr, nullptr);
}

// Takes the source off its output channel, drops any open properties and disconnects the update
// signal before the release, so UpdatePropertiesSignal no longer fires for it. The Source entry
// stays in sources_ with a null source; callers erase it.
void Studio::ReleaseSource(Source* src) {
  src->meter.reset();
  if (src->channel >= 0) obs_set_output_source(static_cast<uint32_t>(src->channel), nullptr);
  src->channel = -1;
  if (src->props) obs_properties_destroy(src->props);
  src->props = nullptr;
  signal_handler_disconnect(obs_source_get_signal_handler(src->source), "update_properties",
                            UpdatePropertiesSignal, this);
  obs_source_remove(src->source);
  obs_source_release(src->source);
  src->source = nullptr;
}

// ---- script ------------------------------------------------------------------

void Studio::Run() {
  // Runs until quit or until the script has no more lines; alerts still waiting are then
  // cancelled.
  while (StepScript()) {
  }
  CancelAlerts();
}

bool Studio::StepScript() {
  if (quit_) return false;
  std::optional<std::string> line = loop_.NextLine();
  if (!line) return false;
  // Every line read is counted, also those ParseCommand yields nothing for, so error messages name
  // the script's own line numbers.
  ++line_no_;
  if (std::optional<Command> cmd = ParseCommand(*line, line_no_)) Execute(*cmd);
  return !quit_;
}

// Always returns false, so handlers can end with return Fail(...); the line reads "error <line>:
// <verb>: <message>".
bool Studio::Fail(const Command& cmd, const std::string& message) {
  ++errors_;
  Print("error " + std::to_string(cmd.line) + ": " + cmd.verb + ": " + message);
  return false;
}

// Prints the failure itself; callers only return false on null.
Studio::Source* Studio::Find(const Command& cmd, const std::string& name) {
  auto it = sources_.find(name);
  if (it == sources_.end()) {
    Fail(cmd, "no source named \"" + name + "\"");
    return nullptr;
  }
  return &it->second;
}

bool Studio::Execute(const Command& cmd) {
  using Handler = bool (Studio::*)(const Command&);
  // Built once on first use; quit and echo are handled below before the table is searched.
  static const std::map<std::string, Handler> kCommands = {
      {"canvas", &Studio::CmdCanvas},
      {"create", &Studio::CmdCreate},
      {"remove", &Studio::CmdRemove},
      {"air", &Studio::CmdAir},
      {"frames", &Studio::CmdFrames},
      {"snapshot", &Studio::CmdSnapshot},
      {"set", &Studio::CmdSet},
      {"get", &Studio::CmdGet},
      {"info", &Studio::CmdInfo},
      {"props", &Studio::CmdProps},
      {"close-props", &Studio::CmdCloseProps},
      {"click", &Studio::CmdClick},
      {"answer", &Studio::CmdAnswer},
      {"wait-log", &Studio::CmdWaitLog},
      {"types", &Studio::CmdTypes},
      {"locale", &Studio::CmdLocale},
      {"record", &Studio::CmdRecord},
      {"place", &Studio::CmdPlace},
      {"record-canvas", &Studio::CmdRecordCanvas},
      {"meeting", &Studio::CmdMeeting},
      {"participants", &Studio::CmdParticipants},
      {"trace", &Studio::CmdTrace},
      {"meter", &Studio::CmdMeter},
  };
  if (cmd.verb == "quit") {
    // Also cancels pending alerts, so an AskAlert looping on the UI thread can return.
    quit_ = true;
    CancelAlerts();
    return true;
  }
  if (cmd.verb == "echo") {
    Print("echo " + cmd.Tail(0));
    return true;
  }
  auto it = kCommands.find(cmd.verb);
  if (it == kCommands.end()) return Fail(cmd, "unknown command");
  return (this->*(it->second))(cmd);
}

// For example "canvas 1280 720 fps=60 format=p010" resets to that size, rate and format. Width and
// height must be positive, and fps is stored in options_ only after the reset succeeded.
bool Studio::CmdCanvas(const Command& cmd) {
  uint32_t w = 0, h = 0;
  if (cmd.words.size() < 2 || !ParseUint(cmd.words[0], &w) || !ParseUint(cmd.words[1], &h) || !w || !h) {
    return Fail(cmd, "usage: canvas <width> <height> [fps=<n>] [format=nv12|i420|bgra|rgba|p010|i010]");
  }
  std::map<std::string, std::string> opts;
  std::string error;
  if (!ParseOptions(cmd.words, 2, &opts, &error)) return Fail(cmd, error);
  // Without fps= the current rate is kept.
  uint32_t fps = options_.fps;
  if (opts.count("fps") && (!ParseUint(opts["fps"], &fps) || fps == 0)) return Fail(cmd, "bad fps");
  static const std::map<std::string, video_format> kFormats = {
      {"nv12", VIDEO_FORMAT_NV12}, {"i420", VIDEO_FORMAT_I420}, {"bgra", VIDEO_FORMAT_BGRA},
      {"rgba", VIDEO_FORMAT_RGBA}, {"p010", VIDEO_FORMAT_P010}, {"i010", VIDEO_FORMAT_I010}};
  // The format is not remembered: a canvas command without format= goes back to NV12.
  video_format format = VIDEO_FORMAT_NV12;
  if (opts.count("format")) {
    auto f = kFormats.find(opts["format"]);
    if (f == kFormats.end()) return Fail(cmd, "unknown format " + opts["format"]);
    format = f->second;
  }
  if (!ResetVideo(w, h, fps, format)) return Fail(cmd, "cannot reset video");
  options_.fps = fps;
  Print("canvas " + std::to_string(w) + " " + std::to_string(h));
  return true;
}

// The settings JSON is the rest of the line from the third word on. The type is checked through
// its display name before anything is created, and the name must not be in use.
bool Studio::CmdCreate(const Command& cmd) {
  if (cmd.words.size() < 2) return Fail(cmd, "usage: create <name> <type-id> [<settings-json>]");
  const std::string& name = cmd.words[0];
  const std::string& type = cmd.words[1];
  if (sources_.count(name)) return Fail(cmd, "a source named \"" + name + "\" exists");
  if (!obs_source_get_display_name(type.c_str())) return Fail(cmd, "unknown source type " + type);
  const std::string text = cmd.Tail(2);
  obs_data_t* settings = text.empty() ? obs_data_create() : obs_data_create_from_json(text.c_str());
  if (!settings) return Fail(cmd, "settings are not a JSON object");
  obs_source_t* source = obs_source_create(type.c_str(), name.c_str(), settings, nullptr);
  // Released straight away; the created source keeps what it needs, and the only reference kept
  // here is the source's own.
  obs_data_release(settings);
  if (!source) return Fail(cmd, "obs_source_create failed");
  // Catches a type whose create callback gave no data; the source is released and nothing is
  // stored.
  if (!obs_obj_get_data(source)) {
    obs_source_release(source);
    return Fail(cmd, "the source type did not create its data");
  }
  // Connected before the source is stored; ReleaseSource disconnects it with the same callback and
  // data.
  signal_handler_connect(obs_source_get_signal_handler(source), "update_properties", UpdatePropertiesSignal,
                         this);
  sources_[name].source = source;
  Print("created " + name);
  return true;
}

bool Studio::CmdRemove(const Command& cmd) {
  if (cmd.words.size() != 1) return Fail(cmd, "usage: remove <name>");
  Source* src = Find(cmd, cmd.words[0]);
  if (!src) return false;
  ReleaseSource(src);
  sources_.erase(cmd.words[0]);
  Print("removed " + cmd.words[0]);
  return true;
}

bool Studio::CmdAir(const Command& cmd) {
  bool on = false;
  if (cmd.words.size() != 2 || !ParseBool(cmd.words[1], &on)) return Fail(cmd, "usage: air <name> on|off");
  Source* src = Find(cmd, cmd.words[0]);
  if (!src) return false;
  // Takes the lowest channel no source uses: with sources on channels 0 and 2, the next one gets
  // 1. Turning on an aired source or off an unaired one changes nothing but still prints the line.
  if (on && src->channel < 0) {
    int channel = -1;
    for (int ch = 0; ch < MAX_CHANNELS && channel < 0; ++ch) {
      bool used = false;
      for (const auto& [n, s] : sources_) used = used || s.channel == ch;
      if (!used) channel = ch;
    }
    if (channel < 0) return Fail(cmd, "every output channel is in use");
    src->channel = channel;
    obs_set_output_source(static_cast<uint32_t>(channel), src->source);
  } else if (!on && src->channel >= 0) {
    obs_set_output_source(static_cast<uint32_t>(src->channel), nullptr);
    src->channel = -1;
  }
  Print("air " + cmd.words[0] + (on ? " on" : " off"));
  return true;
}

bool Studio::CmdFrames(const Command& cmd) {
  uint32_t n = 0;
  if (cmd.words.size() != 1 || !ParseUint(cmd.words[0], &n)) return Fail(cmd, "usage: frames <n>");
  // Counts from the frames rendered so far, so "frames 0" returns at once.
  const uint64_t target = frames_.load() + n;
  // Generous: a loaded software renderer may run far below the frame rate.
  const auto deadline = UiLoop::Clock::now() + std::chrono::seconds(30) + std::chrono::milliseconds(200) * n;
  if (!loop_.RunUntil([&] { return frames_.load() >= target; }, deadline)) {
    // On failure fewer than target frames have rendered, so this difference is the number rendered
    // since the command began.
    return Fail(cmd, "only " + std::to_string(n - (target - frames_.load())) + " of " + std::to_string(n) +
                         " frames were rendered");
  }
  Print("frames " + std::to_string(n));
  return true;
}

bool Studio::CmdSnapshot(const Command& cmd) {
  if (cmd.words.size() < 2) {
    return Fail(cmd,
                "usage: snapshot <name>|@program <file.png> [width=] [height=] "
                "[format=rgba|rgba-unorm|rgba16f] [space=srgb|srgb16f|709extended|709scrgb] "
                "[linear=0|1] [fbsrgb=0|1]");
  }
  const std::string& name = cmd.words[0];
  const std::string& path = cmd.words[1];
  obs_source_t* source = nullptr;
  SnapshotOptions o;
  // @program renders the canvas at its base size; a named source starts from its own current size.
  // width= and height= override either.
  if (name == "@program") {
    struct obs_video_info ovi;
    if (!obs_get_video_info(&ovi)) return Fail(cmd, "no video");
    o.width = ovi.base_width;
    o.height = ovi.base_height;
  } else {
    Source* src = Find(cmd, name);
    if (!src) return false;
    source = src->source;
    o.width = obs_source_get_width(source);
    o.height = obs_source_get_height(source);
  }
  std::map<std::string, std::string> opts;
  std::string error;
  if (!ParseOptions(cmd.words, 2, &opts, &error)) return Fail(cmd, error);
  // Options are applied by key, and the same key given twice keeps its last value; an unknown key
  // fails at once.
  for (const auto& [key, value] : opts) {
    bool ok = true;
    if (key == "width")
      ok = ParseUint(value, &o.width);
    else if (key == "height")
      ok = ParseUint(value, &o.height);
    else if (key == "linear")
      ok = ParseBool(value, &o.linear_srgb);
    else if (key == "fbsrgb")
      ok = ParseBool(value, &o.fb_srgb);
    else if (key == "format") {
      if (value == "rgba")
        o.format = GS_RGBA;
      else if (value == "rgba-unorm")
        o.format = GS_RGBA_UNORM;
      else if (value == "rgba16f")
        o.format = GS_RGBA16F;
      else
        ok = false;
    } else if (key == "space") {
      if (value == "srgb")
        o.space = GS_CS_SRGB;
      else if (value == "srgb16f")
        o.space = GS_CS_SRGB_16F;
      else if (value == "709extended")
        o.space = GS_CS_709_EXTENDED;
      else if (value == "709scrgb")
        o.space = GS_CS_709_SCRGB;
      else
        ok = false;
    } else {
      return Fail(cmd, "unknown option " + key);
    }
    if (!ok) return Fail(cmd, "bad value for " + key + ": " + value);
  }
  // rgba16f without space= switches to the 16-bit sRGB space; an explicit space= is kept as given.
  if (o.format == GS_RGBA16F && !opts.count("space")) o.space = GS_CS_SRGB_16F;
  SnapshotResult result;
  if (!RenderSnapshot(source, o, &result, &error)) return Fail(cmd, error);
  if (!WritePng(path, result.image, &error)) return Fail(cmd, error);
  Print("snapshot " + name + " " + path + " " + std::to_string(o.width) + "x" + std::to_string(o.height) +
        " fbsrgb-before=" + (result.fb_srgb_before ? "1" : "0") +
        " fbsrgb-after=" + (result.fb_srgb_after ? "1" : "0"));
  return true;
}

bool Studio::CmdSet(const Command& cmd) {
  if (cmd.words.size() < 2) return Fail(cmd, "usage: set <name> <settings-json>");
  Source* src = Find(cmd, cmd.words[0]);
  if (!src) return false;
  obs_data_t* settings = obs_data_create_from_json(cmd.Tail(1).c_str());
  if (!settings) return Fail(cmd, "settings are not a JSON object");
  obs_source_update(src->source, settings);
  obs_data_release(settings);
  // libobs applies a video source's update at its next video tick; wait for a
  // whole frame after that so the next command sees it.
  const uint64_t target = frames_.load() + 2;
  if (!loop_.RunUntil([&] { return frames_.load() >= target; },
                      UiLoop::Clock::now() + std::chrono::seconds(30))) {
    return Fail(cmd, "video does not advance");
  }
  // Printed after the wait, with defaults merged in, so the script sees the settings libobs now
  // holds.
  Print("settings " + cmd.words[0] + " " + SettingsJson(src->source));
  return true;
}

bool Studio::CmdGet(const Command& cmd) {
  if (cmd.words.size() != 1) return Fail(cmd, "usage: get <name>");
  Source* src = Find(cmd, cmd.words[0]);
  if (!src) return false;
  Print("settings " + cmd.words[0] + " " + SettingsJson(src->source));
  return true;
}

bool Studio::CmdInfo(const Command& cmd) {
  if (cmd.words.size() != 1) return Fail(cmd, "usage: info <name>");
  Source* src = Find(cmd, cmd.words[0]);
  if (!src) return false;
  obs_source_t* s = src->source;
  Print("info " + cmd.words[0] + " type=" + obs_source_get_id(s) + " width=" +
        std::to_string(obs_source_get_width(s)) + " height=" + std::to_string(obs_source_get_height(s)) +
        " active=" + (obs_source_active(s) ? "1" : "0") + " showing=" + (obs_source_showing(s) ? "1" : "0") +
        " air=" + (src->channel >= 0 ? "1" : "0"));
  return true;
}

// Any properties held are replaced by fresh ones. Holding props marks the source as open, which
// makes PropertiesChanged print them again on each update signal.
void Studio::DumpProperties(const std::string& name, Source* src) {
  if (src->props) obs_properties_destroy(src->props);
  src->props = obs_source_properties(src->source);
  size_t count = 0;
  if (src->props) DumpGroup(name, src->props, "", &count);
  Print("props " + name + " " + std::to_string(count));
}

bool Studio::CmdProps(const Command& cmd) {
  if (cmd.words.size() != 1) return Fail(cmd, "usage: props <name>");
  Source* src = Find(cmd, cmd.words[0]);
  if (!src) return false;
  DumpProperties(cmd.words[0], src);
  return true;
}

bool Studio::CmdCloseProps(const Command& cmd) {
  if (cmd.words.size() != 1) return Fail(cmd, "usage: close-props <name>");
  Source* src = Find(cmd, cmd.words[0]);
  if (!src) return false;
  // Once props is null, update signals for this source no longer print anything.
  if (src->props) obs_properties_destroy(src->props);
  src->props = nullptr;
  Print("closed-props " + cmd.words[0]);
  return true;
}

bool Studio::CmdClick(const Command& cmd) {
  if (cmd.words.size() != 2) return Fail(cmd, "usage: click <name> <property>");
  const std::string name = cmd.words[0];
  Source* src = Find(cmd, name);
  if (!src) return false;
  // A source never opened gets its properties built without a prop listing, and from then on
  // counts as open.
  if (!src->props) src->props = obs_source_properties(src->source);
  obs_property_t* p = src->props ? obs_properties_get(src->props, cmd.words[1].c_str()) : nullptr;
  if (!p) return Fail(cmd, "no property named \"" + cmd.words[1] + "\"");
  if (obs_property_get_type(p) != OBS_PROPERTY_BUTTON) return Fail(cmd, cmd.words[1] + " is not a button");
  if (!obs_property_enabled(p)) return Fail(cmd, cmd.words[1] + " is disabled");
  // True when the plug-in asks for its properties to be rebuilt; the new list is then printed.
  const bool rebuild = obs_property_button_clicked(p, src->source);
  Print("clicked " + name + " " + cmd.words[1] + (rebuild ? " 1" : " 0"));
  // The callback may have run a modal alert that removed the source.
  auto it = sources_.find(name);
  if (rebuild && it != sources_.end()) DumpProperties(name, &it->second);
  return true;
}

// Runs on the UI thread from UpdatePropertiesSignal's posted task; removed sources and sources
// without open properties are ignored.
void Studio::PropertiesChanged(const std::string& name) {
  auto it = sources_.find(name);
  if (it == sources_.end() || !it->second.props) return;
  DumpProperties(name, &it->second);
}

bool Studio::CmdWaitLog(const Command& cmd) {
  uint32_t ms = 0;
  // The text is the rest of the line after the timeout and may contain spaces.
  const std::string text = cmd.Tail(1);
  if (cmd.words.size() < 2 || !ParseUint(cmd.words[0], &ms) || text.empty()) {
    return Fail(cmd, "usage: wait-log <timeout-ms> <text>");
  }
  auto found = [&] {
    std::lock_guard<std::mutex> lock(log_mu_);
    // Searches from log_cursor_, so a line logged before this command still matches if no earlier
    // wait consumed it. The cursor moves past the match, so two waits for the same text need two
    // such lines.
    for (size_t i = log_cursor_; i < log_lines_.size(); ++i) {
      if (log_lines_[i].find(text) != std::string::npos) {
        log_cursor_ = i + 1;
        return true;
      }
    }
    return false;
  };
  if (!loop_.RunUntil(found, UiLoop::Clock::now() + std::chrono::milliseconds(ms))) {
    return Fail(cmd, "no log line with \"" + text + "\" within " + std::to_string(ms) + " ms");
  }
  Print("found " + text);
  return true;
}

bool Studio::CmdTypes(const Command& cmd) {
  if (!cmd.words.empty()) return Fail(cmd, "usage: types");
  const char* id = nullptr;
  size_t i = 0;
  // Stops at the first index libobs has no type for, so i ends as the number of types printed.
  for (; obs_enum_input_types(i, &id); ++i) {
    const char* display = obs_source_get_display_name(id);
    Print("type " + std::string(id) + " " + (display ? display : ""));
  }
  Print("types " + std::to_string(i));
  return true;
}

bool Studio::CmdLocale(const Command& cmd) {
  if (cmd.words.size() != 1) return Fail(cmd, "usage: locale <locale>");
  obs_set_locale(cmd.words[0].c_str());
  Print("locale " + cmd.words[0]);
  return true;
}

bool Studio::CmdRecord(const Command& cmd) {
  uint32_t ms = 0, wait_ms = 30000;
  const bool wait_ok =
      cmd.words.size() == 3 || (cmd.words.size() == 4 && cmd.words[3].rfind("wait=", 0) == 0 &&
                                ParseUint(cmd.words[3].substr(5), &wait_ms));
  if (cmd.words.size() < 3 || !wait_ok || !ParseUint(cmd.words[2], &ms) || ms == 0) {
    return Fail(cmd, "usage: record <name> <file.wav> <milliseconds> [wait=<milliseconds>]");
  }
  Source* src = Find(cmd, cmd.words[0]);
  if (!src) return false;
  audio_t* audio = obs_get_audio();
  if (!audio) return Fail(cmd, "no audio");
  Sound sound;
  sound.rate = audio_output_get_sample_rate(audio);
  sound.channels = static_cast<uint32_t>(audio_output_get_channels(audio));
  // Interleaved samples wanted: 500 ms at 48000 Hz stereo gives 500 * 48000 / 1000 * 2 = 48000
  // samples, 24000 frames.
  const size_t wanted = static_cast<size_t>(ms) * sound.rate / 1000 * sound.channels;
  {
    std::lock_guard<std::mutex> lock(record_mu_);
    record_samples_.clear();
    // A nonzero record_channels_ is what makes AudioCaptured keep data; it is set before the
    // callback is added.
    record_channels_ = sound.channels;
  }
  obs_source_add_audio_capture_callback(src->source, AudioCaptured, this);
  auto enough = [&] {
    std::lock_guard<std::mutex> lock(record_mu_);
    return record_samples_.size() >= wanted;
  };
  const bool complete = loop_.RunUntil(
      enough, UiLoop::Clock::now() + std::chrono::milliseconds(ms) + std::chrono::milliseconds(wait_ms));
  obs_source_remove_audio_capture_callback(src->source, AudioCaptured, this);
  {
    std::lock_guard<std::mutex> lock(record_mu_);
    sound.samples.swap(record_samples_);
    // Zero again, so a callback still in flight after removal drops its data.
    record_channels_ = 0;
  }
  if (!complete) {
    return Fail(cmd, "the source gave " + std::to_string(sound.frames()) + " of " +
                         std::to_string(wanted / sound.channels) + " frames");
  }
  // Trims what the last audio packet brought beyond the requested length.
  sound.samples.resize(wanted);
  float peak = 0.0f;
  for (float v : sound.samples) peak = std::max(peak, std::abs(v));
  std::string error;
  if (!WriteWav(cmd.words[1], sound, &error)) return Fail(cmd, error);
  char peak_text[32];
  snprintf(peak_text, sizeof(peak_text), "%.4f", static_cast<double>(peak));
  Print("recorded " + cmd.words[0] + " " + cmd.words[1] + " frames=" + std::to_string(sound.frames()) +
        " rate=" + std::to_string(sound.rate) + " channels=" + std::to_string(sound.channels) +
        " peak=" + peak_text);
  return true;
}

// ---- alerts ------------------------------------------------------------------

void Studio::PresentAlert(void* self, calldata_t* cd) {
  // Buttons arrive as one newline-separated string and empty labels are dropped: "Yes\nNo\n" gives
  // [Yes, No]. With no labels at all there is one "OK" button.
  auto* studio = static_cast<Studio*>(self);
  Alert alert;
  const char* title = calldata_string(cd, "title");
  const char* text = calldata_string(cd, "text");
  const char* buttons = calldata_string(cd, "buttons");
  alert.title = title ? title : "";
  alert.text = text ? text : "";
  std::string all = buttons ? buttons : "";
  size_t start = 0;
  while (start <= all.size()) {
    const size_t end = all.find('\n', start);
    const std::string label = all.substr(start, end == std::string::npos ? std::string::npos : end - start);
    if (!label.empty()) alert.buttons.push_back(label);
    if (end == std::string::npos) break;
    start = end + 1;
  }
  if (alert.buttons.empty()) alert.buttons.push_back("OK");
  // Cancel defaults to the last button; a cancel index outside the buttons also falls back to it.
  long long cancel = static_cast<long long>(alert.buttons.size()) - 1;
  calldata_get_int(cd, "cancel", &cancel);
  alert.cancel = cancel >= 0 && cancel < static_cast<long long>(alert.buttons.size())
                     ? static_cast<int>(cancel)
                     : static_cast<int>(alert.buttons.size()) - 1;
  // The chosen index goes back to the caller through the "button" field.
  calldata_set_int(cd, "button", studio->AskAlert(std::move(alert)));
}

// The Alert lives on this frame while pending_alerts_ holds its address; every path below gives it
// an answer, which removes it from that list, before the function returns. A negative answer means
// not answered yet.
int Studio::AskAlert(Alert alert) {
  json j;
  j["title"] = alert.title;
  j["text"] = alert.text;
  j["buttons"] = alert.buttons;
  j["cancel"] = alert.cancel;
  Print("alert " + Compact(j));
  if (options_.desktop_alerts) {
    // Modal for real: the UI thread waits for the user's answer.
    platform::Alert shown{alert.title, alert.text, alert.buttons, static_cast<size_t>(alert.cancel)};
    std::string error;
    if (std::optional<size_t> chosen = platform::RunDesktopDialog(shown, &error)) {
      Print("answered " + std::to_string(*chosen) + " " + alert.buttons[*chosen]);
      return static_cast<int>(*chosen);
    }
    Print("error 0: alert: " + error + "; the script answers it");
  }
  auto index_of = [&](const std::string& answer) {
    // "#2" picks a button by index, any other text must equal a label; "#" alone is read as a
    // label.
    if (answer.size() > 1 && answer[0] == '#') {
      uint32_t i = 0;
      if (ParseUint(answer.substr(1), &i) && i < alert.buttons.size()) return static_cast<int>(i);
      return -1;
    }
    for (size_t i = 0; i < alert.buttons.size(); ++i) {
      if (alert.buttons[i] == answer) return static_cast<int>(i);
    }
    return -1;
  };
  {
    std::unique_lock<std::mutex> lock(alert_mu_);
    // Answers given before the alert appeared are used first, oldest first.
    if (!queued_answers_.empty()) {
      const std::string answer = queued_answers_.front();
      queued_answers_.pop_front();
      alert.answer = index_of(answer);
      // An answer matching no button cancels the alert and counts an error instead of leaving it
      // waiting.
      if (alert.answer < 0) {
        lock.unlock();
        Print("error 0: answer: \"" + answer + "\" is no button of this alert; it is cancelled");
        ++errors_;
        alert.answer = alert.cancel;
      }
    } else if (quit_) {
      alert.answer = alert.cancel;
    } else {
      pending_alerts_.push_back(&alert);
    }
  }
  if (alert.answer < 0) {
    // The UI thread must not block here, so it runs further script lines itself until an answer
    // command or CancelAlerts gives this alert its answer.
    if (loop_.OnUiThread()) {
      // Modal: the script runs on until this alert has its answer.
      for (;;) {
        {
          std::lock_guard<std::mutex> lock(alert_mu_);
          if (alert.answer >= 0) break;
        }
        // When the script ends or quits, CancelAlerts gives the alert its cancel button and the
        // next check leaves the loop.
        if (!StepScript()) CancelAlerts();
      }
    } else {
      // Other threads sleep until CmdAnswer or CancelAlerts sets the answer and notifies.
      std::unique_lock<std::mutex> lock(alert_mu_);
      alert_cv_.wait(lock, [&] { return alert.answer >= 0; });
    }
  }
  Print("answered " + std::to_string(alert.answer) + " " + alert.buttons[static_cast<size_t>(alert.answer)]);
  return alert.answer;
}

// With no alert waiting the answer is queued for the next one; otherwise it answers the oldest.
// The "answered" line is printed by AskAlert, not here.
bool Studio::CmdAnswer(const Command& cmd) {
  const std::string answer = cmd.Tail(0);
  if (answer.empty()) return Fail(cmd, "usage: answer <button-label>|#<index>");
  std::unique_lock<std::mutex> lock(alert_mu_);
  if (pending_alerts_.empty()) {
    queued_answers_.push_back(answer);
    return true;
  }
  Alert* alert = pending_alerts_.front();
  int index = -1;
  if (answer.size() > 1 && answer[0] == '#') {
    uint32_t i = 0;
    if (ParseUint(answer.substr(1), &i) && i < alert->buttons.size()) index = static_cast<int>(i);
  } else {
    // The loop does not stop at a match, so with two equal labels the later button is chosen.
    for (size_t i = 0; i < alert->buttons.size(); ++i) {
      if (alert->buttons[i] == answer) index = static_cast<int>(i);
    }
  }
  // A wrong answer leaves the alert waiting for another answer.
  if (index < 0) {
    lock.unlock();
    return Fail(cmd, "\"" + answer + "\" is no button of the alert shown");
  }
  pending_alerts_.pop_front();
  alert->answer = index;
  alert_cv_.notify_all();
  return true;
}

// Every waiting alert gets its cancel button; a modal loop on the UI thread sees it at its next
// check, and waiting threads are woken.
void Studio::CancelAlerts() {
  std::lock_guard<std::mutex> lock(alert_mu_);
  for (Alert* a : pending_alerts_) a->answer = a->cancel;
  pending_alerts_.clear();
  alert_cv_.notify_all();
}

// ---- libobs callbacks --------------------------------------------------------

void Studio::LogHandler(int level, const char* format, va_list args, void* self) {
  auto* studio = static_cast<Studio*>(self);
  char buffer[8192];
  vsnprintf(buffer, sizeof(buffer), format, args);
  std::string text(buffer);
  std::vector<std::string> lines;
  size_t start = 0;
  while (start <= text.size()) {
    const size_t end = text.find('\n', start);
    lines.push_back(text.substr(start, end == std::string::npos ? std::string::npos : end - start));
    if (end == std::string::npos) break;
    start = end + 1;
  }
  {
    std::lock_guard<std::mutex> lock(studio->log_mu_);
    for (const std::string& l : lines) studio->log_lines_.push_back(l);
  }
  if (level <= studio->options_.log_level) {
    for (const std::string& l : lines) Print(std::string("log: ") + LevelName(level) + ": " + l);
  }
  // Wakes a RunUntil that may be waiting for this text in wait-log.
  studio->loop_.Notify();
}

void Studio::UiTaskHandler(obs_task_t task, void* param, bool wait) {
  if (!g_studio) return;
  // libobs's wait flag is passed on to loop_.Post.
  g_studio->loop_.Post([task, param] { task(param); }, wait);
}

void Studio::FrameRendered(void* self, uint32_t, uint32_t) {
  auto* studio = static_cast<Studio*>(self);
  // One count per rendered canvas frame; frames and set compare it against their targets.
  studio->frames_.fetch_add(1);
  studio->loop_.Notify();
}

// Turns libobs's planar float planes into interleaved samples: two channels and three frames give
// L0 R0 L1 R1 L2 R2. A missing plane is written as silence.
void Studio::AudioCaptured(void* self, obs_source_t*, const struct audio_data* data, bool) {
  auto* studio = static_cast<Studio*>(self);
  {
    std::lock_guard<std::mutex> lock(studio->record_mu_);
    const uint32_t channels = studio->record_channels_;
    // No recording in progress: returns without waking the loop.
    if (channels == 0) return;
    const size_t at = studio->record_samples_.size();
    studio->record_samples_.resize(at + static_cast<size_t>(data->frames) * channels);
    for (uint32_t c = 0; c < channels; ++c) {
      const auto* plane = reinterpret_cast<const float*>(data->data[c]);
      for (uint32_t i = 0; i < data->frames; ++i) {
        studio->record_samples_[at + static_cast<size_t>(i) * channels + c] = plane ? plane[i] : 0.0f;
      }
    }
  }
  studio->loop_.Notify();
}

// May fire on any thread; only the name is copied, and the redump is posted to the UI thread,
// where sources_ is used, without waiting for it.
void Studio::UpdatePropertiesSignal(void* self, calldata_t* cd) {
  auto* studio = static_cast<Studio*>(self);
  auto* source = static_cast<obs_source_t*>(calldata_ptr(cd, "source"));
  if (!source) return;
  const std::string name = obs_source_get_name(source);
  studio->loop_.Post([studio, name] { studio->PropertiesChanged(name); }, false);
}

}  // namespace pelko::studio
