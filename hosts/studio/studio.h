// Headless Studio on real libobs: starts OBS with OpenGL on EGL/X11, loads OBS
// modules from plug-in folders, runs the UI thread and executes a script.
#pragma once

#include <obs.h>

#include <atomic>
#include <condition_variable>
#include <deque>
#include <map>
#include <memory>
#include <mutex>
#include <string>
#include <vector>

#include "hosts/studio/display_watch.h"
#include "hosts/studio/script.h"
#include "hosts/studio/ui_loop.h"

namespace pelko::studio {

struct Options {
  std::vector<std::string> plugin_dirs;  // folders in the OBS plug-in layout
  std::string locale = "en-US";
  std::string config_dir;  // module configuration folder (none when empty)
  uint32_t width = 1920;
  uint32_t height = 1080;
  uint32_t fps = 30;
  int log_level = 300;          // LOG_INFO: lines above it (debug) are not printed
  bool desktop_alerts = false;  // alerts as real dialogs on the desktop, not answered by the script
};

class Studio {
 public:
  explicit Studio(Options options);
  ~Studio();
  Studio(const Studio&) = delete;
  Studio& operator=(const Studio&) = delete;

  // Starts libobs, video, audio, the presenter and the modules. Prints errors.
  bool Start();

  // Reads the script through the UI loop until its end or "quit".
  void Run();

  // Releases the sources and shuts libobs down (modules unload here).
  void Stop();

  UiLoop& loop() { return loop_; }
  int errors() const { return errors_.load(); }

  // Writes one line to standard output (thread-safe, flushed).
  static void Print(const std::string& line);

 private:
  struct Alert {
    std::string title, text;
    std::vector<std::string> buttons;
    int cancel = 0;
    int answer = -1;
  };
  struct Source {
    obs_source_t* source = nullptr;
    int channel = -1;                   // output channel while on air
    obs_properties_t* props = nullptr;  // the open properties view, if any
    std::shared_ptr<void> meter;        // its level meter, if any (level_meter.cpp)
  };

  // Executes the next script line; false at the end of the script or after quit.
  bool StepScript();
  bool Execute(const Command& cmd);
  bool Fail(const Command& cmd, const std::string& message);
  Source* Find(const Command& cmd, const std::string& name);

  bool CmdCanvas(const Command& cmd);
  bool CmdCreate(const Command& cmd);
  bool CmdRemove(const Command& cmd);
  bool CmdAir(const Command& cmd);
  bool CmdFrames(const Command& cmd);
  bool CmdSnapshot(const Command& cmd);
  bool CmdSet(const Command& cmd);
  bool CmdGet(const Command& cmd);
  bool CmdInfo(const Command& cmd);
  bool CmdProps(const Command& cmd);
  bool CmdClick(const Command& cmd);
  bool CmdAnswer(const Command& cmd);
  bool CmdWaitLog(const Command& cmd);
  bool CmdTypes(const Command& cmd);
  bool CmdLocale(const Command& cmd);
  bool CmdCloseProps(const Command& cmd);
  bool CmdRecord(const Command& cmd);
  bool CmdPlace(const Command& cmd);         // scene_place.cpp
  bool CmdRecordCanvas(const Command& cmd);  // canvas_record.cpp
  bool CmdMeeting(const Command& cmd);       // meeting_child.cpp
  bool CmdParticipants(const Command& cmd);  // meeting_child.cpp
  bool CmdTrace(const Command& cmd);         // output_trace.cpp
  bool CmdMeter(const Command& cmd);         // level_meter.cpp

  bool ResetVideo(uint32_t width, uint32_t height, uint32_t fps, video_format format);
  void LoadModules();
  void DumpProperties(const std::string& name, Source* src);
  void PropertiesChanged(const std::string& name);
  void ReleaseSource(Source* src);

  // Alerts.
  static void PresentAlert(void* self, calldata_t* cd);
  int AskAlert(Alert alert);
  void CancelAlerts();

  // Log capture.
  static void LogHandler(int level, const char* format, va_list args, void* self);
  static void UiTaskHandler(obs_task_t task, void* param, bool wait);
  static void FrameRendered(void* self, uint32_t cx, uint32_t cy);
  static void UpdatePropertiesSignal(void* self, calldata_t* cd);
  static void AudioCaptured(void* self, obs_source_t* source, const struct audio_data* data, bool muted);

  // The recording under way: the source's sound as it leaves the source.
  std::mutex record_mu_;
  std::vector<float> record_samples_;  // interleaved
  uint32_t record_channels_ = 0;

  Options options_;
  UiLoop loop_;
  bool started_ = false;
  std::atomic<bool> quit_{false};
  std::atomic<int> errors_{0};
  void* display_ = nullptr;
  std::unique_ptr<DisplayWatch> display_watch_;
  std::map<std::string, Source> sources_;
  std::atomic<uint64_t> frames_{0};

  std::mutex log_mu_;
  std::vector<std::string> log_lines_;
  size_t log_cursor_ = 0;  // wait-log searches lines from here

  int line_no_ = 0;

  std::mutex alert_mu_;
  std::condition_variable alert_cv_;
  std::deque<std::string> queued_answers_;  // answers given before their alert
  std::deque<Alert*> pending_alerts_;       // alerts shown and not yet answered
};

}  // namespace pelko::studio
