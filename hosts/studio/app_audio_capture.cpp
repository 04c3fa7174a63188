/*
 * Implements the "sck_audio_capture" source by recording, through libpulse on a threaded mainloop,
 * each playback stream whose process resolves to the requested bundle identifier. Create connects
 * a context and waits for it to become ready. The ready callback subscribes to sink-input events
 * and lists existing sink inputs; each one passes through SinkInputInfo and SinkInfo to
 * StartMonitor, which opens a record stream on its sink's monitor, tied to that one sink input.
 * Each stream's read callback appends samples to its Monitor and calls Flush, which sums what all
 * monitors hold and outputs it on the OBS source. Ended monitors wait in Capture::ended and are
 * freed only on the next subscription event or in Destroy.
 */
#include "hosts/studio/app_audio_capture.h"

#include <obs-module.h>
#include <pulse/pulseaudio.h>
#include <util/platform.h>

#include <algorithm>
#include <chrono>
#include <cstdlib>
#include <cstring>
#include <map>
#include <string>
#include <thread>
#include <vector>

#include "platform/workspace/workspace.h"

namespace pelko::studio {
namespace {

// Every record stream is asked for 48 kHz float32 stereo, so pending buffers hold interleaved
// float frames that Flush sums without conversion; kMaxLagFrames below comes to 4800 frames, 100
// ms.
constexpr uint32_t kRate = 48000;
constexpr uint32_t kChannels = 2;
// A stream that lags further than this behind another is mixed as silence,
// so one stalled stream cannot hold the others back.
constexpr size_t kMaxLagFrames = kRate / 10;
// How long creating the source waits for the sound server.
constexpr std::chrono::seconds kConnectWait{5};

struct Capture;

// One record stream bound to a single sink input; owner lets the stream callbacks, which receive
// only the Monitor, reach the shared mix.
struct Monitor {
  Capture* owner = nullptr;
  // Also the key of this monitor in Capture::monitors.
  uint32_t sink_input = PA_INVALID_INDEX;
  pa_stream* stream = nullptr;
  std::vector<float> pending;  // interleaved frames not yet mixed
};

// Private data of one source instance; loop and context are released in Destroy, and ready and
// failed are set by ContextState and polled by Create while it waits.
struct Capture {
  obs_source_t* source = nullptr;
  std::string application;
  pa_threaded_mainloop* loop = nullptr;
  pa_context* context = nullptr;
  // Mainloop thread only (or under the mainloop lock).
  std::map<uint32_t, Monitor*> monitors;
  std::vector<Monitor*> ended;  // streams that ended, freed outside their own callbacks
  // Scratch buffer refilled by each Flush; its data goes straight to obs_source_output_audio.
  std::vector<float> mix;
  bool ready = false;
  bool failed = false;
};

// The process behind a playback stream, from the client's own properties.
pid_t StreamPid(const pa_proplist* props) {
  // Returns 0, which callers treat as no process, when the property is missing, is not wholly a
  // decimal number, or is not positive: "12x" gives 0, "4242" gives 4242.
  const char* text = pa_proplist_gets(props, PA_PROP_APPLICATION_PROCESS_ID);
  if (!text) return 0;
  char* end = nullptr;
  const long pid = std::strtol(text, &end, 10);
  return end && *end == 0 && pid > 0 ? static_cast<pid_t>(pid) : 0;
}

// Mixes what every monitor has in common and outputs it on the source.
void Flush(Capture* c) {
  // With no monitor there is nothing to mix.
  if (c->monitors.empty()) return;
  size_t least = SIZE_MAX, most = 0;
  for (auto& [index, m] : c->monitors) {
    least = std::min(least, m->pending.size() / kChannels);
    most = std::max(most, m->pending.size() / kChannels);
  }
  // Normally the shortest buffer sets the count, so each stream contributes to every frame; once
  // the fullest exceeds kMaxLagFrames it sets the count instead and shorter buffers count as
  // silence past their end. With 960 and 5000 frames pending, 5000 > 4800 and 5000 frames go out;
  // with 960 and 1920, 960 go out and 960 stay with the second.
  const size_t frames = most > kMaxLagFrames ? most : least;
  if (frames == 0) return;
  // assign zeroes the whole mix, which is the silence given by streams holding fewer frames.
  c->mix.assign(frames * kChannels, 0.0f);
  for (auto& [index, m] : c->monitors) {
    // Each buffer gives up at most frames frames; a shorter one is emptied, the rest stays for the
    // next Flush.
    const size_t n = std::min(frames * kChannels, m->pending.size());
    for (size_t i = 0; i < n; ++i) c->mix[i] += m->pending[i];
    m->pending.erase(m->pending.begin(), m->pending.begin() + static_cast<ptrdiff_t>(n));
  }
  struct obs_source_audio out = {};
  out.data[0] = reinterpret_cast<const uint8_t*>(c->mix.data());
  out.frames = static_cast<uint32_t>(frames);
  out.speakers = SPEAKERS_STEREO;
  out.format = AUDIO_FORMAT_FLOAT;
  out.samples_per_sec = kRate;
  // The timestamp is the moment of mixing, not of capture.
  out.timestamp = os_gettime_ns();
  obs_source_output_audio(c->source, &out);
}

// Drains every fragment the server has ready into the monitor's pending buffer, then mixes, so
// output is driven by whichever stream delivers data.
void StreamRead(pa_stream* stream, size_t, void* param) {
  auto* m = static_cast<Monitor*>(param);
  const void* data = nullptr;
  size_t bytes = 0;
  while (pa_stream_readable_size(stream) > 0 && pa_stream_peek(stream, &data, &bytes) == 0) {
    // Zero bytes means nothing is left to peek, and pa_stream_drop must not be called then.
    if (bytes == 0) break;
    // Null data with nonzero bytes marks a hole in the stream; it is dropped without adding
    // samples.
    if (data) {
      const auto* samples = static_cast<const float*>(data);
      m->pending.insert(m->pending.end(), samples, samples + bytes / sizeof(float));
    }
    pa_stream_drop(stream);
  }
  Flush(m->owner);
}

// Callbacks are cleared before the disconnect so its state change cannot reach a Monitor about to
// be deleted.
void FreeMonitor(Monitor* m) {
  pa_stream_set_read_callback(m->stream, nullptr, nullptr);
  pa_stream_set_state_callback(m->stream, nullptr, nullptr);
  pa_stream_disconnect(m->stream);
  pa_stream_unref(m->stream);
  delete m;
}

void FreeEnded(Capture* c) {
  for (Monitor* m : c->ended) FreeMonitor(m);
  c->ended.clear();
}

// The stream of a sink input leaves the mix; it is freed later, as this may
// run inside its own callback.
void DropMonitor(Capture* c, uint32_t sink_input) {
  // An unknown sink input is ignored, so a remove event for an uncaptured application, or a second
  // drop, does nothing.
  auto it = c->monitors.find(sink_input);
  if (it == c->monitors.end()) return;
  c->ended.push_back(it->second);
  c->monitors.erase(it);
}

void StreamState(pa_stream* stream, void* param) {
  auto* m = static_cast<Monitor*>(param);
  const pa_stream_state_t state = pa_stream_get_state(stream);
  // Only the failed and terminated states take the stream out of the mix.
  if (state == PA_STREAM_FAILED || state == PA_STREAM_TERMINATED) DropMonitor(m->owner, m->sink_input);
}

// Starts recording one playback stream through the monitor of its sink.
void StartMonitor(Capture* c, uint32_t sink_input, uint32_t monitor_source) {
  // Repeated info replies for one sink input open a single stream.
  if (c->monitors.count(sink_input)) return;
  static const pa_sample_spec kSpec = {PA_SAMPLE_FLOAT32LE, kRate, kChannels};
  pa_stream* stream = pa_stream_new(c->context, "Studio application audio", &kSpec, nullptr);
  if (!stream) return;
  auto* m = new Monitor{c, sink_input, stream, {}};
  // Registered before the connect so a failed connect can leave through DropMonitor like any ended
  // stream.
  c->monitors[sink_input] = m;
  // Ties the record stream to this one sink input, so only that application's playback is heard
  // rather than the whole sink monitor.
  pa_stream_set_monitor_stream(stream, sink_input);
  pa_stream_set_read_callback(stream, StreamRead, m);
  pa_stream_set_state_callback(stream, StreamState, m);
  pa_buffer_attr attr;
  // All 0xff sets every buffer attribute to (uint32_t)-1, the server's default; only fragsize is
  // then chosen, 10 ms of 48 kHz stereo float being 480 frames, 3840 bytes.
  std::memset(&attr, 0xff, sizeof attr);
  attr.fragsize = static_cast<uint32_t>(pa_usec_to_bytes(10000, &kSpec));  // 10 ms blocks
  const std::string device = std::to_string(monitor_source);
  // The device is the monitor source's index as text; PA_STREAM_DONT_MOVE keeps the stream on that
  // source, and PA_STREAM_ADJUST_LATENCY makes fragsize the latency asked of the server.
  if (pa_stream_connect_record(
          stream, device.c_str(), &attr,
          static_cast<pa_stream_flags_t>(PA_STREAM_DONT_MOVE | PA_STREAM_ADJUST_LATENCY)) != 0) {
    // The failed stream is queued in ended and freed at the next subscription event or in Destroy.
    DropMonitor(c, sink_input);
  }
}

// Carries the sink input through the sink lookup, whose callback learns only the sink; allocated
// per lookup and deleted by SinkInfo.
struct Pending {
  Capture* capture;
  uint32_t sink_input;
};

void SinkInfo(pa_context*, const pa_sink_info* info, int eol, void* param) {
  auto* p = static_cast<Pending*>(param);
  // The end-of-list call is the last one for this lookup, so the Pending is deleted there.
  if (eol) {
    delete p;
    return;
  }
  if (info) StartMonitor(p->capture, p->sink_input, info->monitor_source);
}

// Keeps only sink inputs whose process runs as the requested application, then looks up their sink
// to learn its monitor source.
void SinkInputInfo(pa_context* context, const pa_sink_input_info* info, int eol, void* param) {
  auto* c = static_cast<Capture*>(param);
  if (eol || !info) return;
  const pid_t pid = StreamPid(info->proplist);
  if (pid == 0) return;
  const auto app = platform::RunningApplicationWithProcessIdentifier(pid);
  // Matching is per process by bundle identifier, so each process of that application is captured.
  if (!app || app->bundleIdentifier != c->application) return;
  pa_operation* op =
      pa_context_get_sink_info_by_index(context, info->sink, SinkInfo, new Pending{c, info->index});
  if (op) pa_operation_unref(op);
}

void Subscribed(pa_context* context, pa_subscription_event_type_t event, uint32_t index, void* param) {
  auto* c = static_cast<Capture*>(param);
  // Runs first on every event, outside any stream callback, so streams dropped earlier are
  // released here.
  FreeEnded(c);
  if ((event & PA_SUBSCRIPTION_EVENT_FACILITY_MASK) != PA_SUBSCRIPTION_EVENT_SINK_INPUT) return;
  const auto type = event & PA_SUBSCRIPTION_EVENT_TYPE_MASK;
  if (type == PA_SUBSCRIPTION_EVENT_REMOVE) {
    DropMonitor(c, index);
    // Flushing after a removal lets out frames of the remaining streams that were held back to the
    // removed stream's shorter buffer.
    Flush(c);
  } else if (type == PA_SUBSCRIPTION_EVENT_NEW) {
    // The new sink input's properties arrive later in SinkInputInfo.
    pa_operation* op = pa_context_get_sink_input_info(context, index, SinkInputInfo, c);
    if (op) pa_operation_unref(op);
  }
}

void ContextState(pa_context* context, void* param) {
  auto* c = static_cast<Capture*>(param);
  switch (pa_context_get_state(context)) {
    // Subscribing and listing existing sink inputs both happen at ready, so streams begun before
    // the source and those begun after are both covered.
    case PA_CONTEXT_READY: {
      c->ready = true;
      pa_context_set_subscribe_callback(context, Subscribed, c);
      pa_operation* op = pa_context_subscribe(context, PA_SUBSCRIPTION_MASK_SINK_INPUT, nullptr, nullptr);
      if (op) pa_operation_unref(op);
      op = pa_context_get_sink_input_info_list(context, SinkInputInfo, c);
      if (op) pa_operation_unref(op);
      break;
    }
    case PA_CONTEXT_FAILED:
    case PA_CONTEXT_TERMINATED:
      // Setting failed ends Create's wait early.
      c->failed = true;
      break;
    default:
      break;
  }
}

// Also called by Create on a failed start, when the context never became ready.
void Destroy(void* data) {
  auto* c = static_cast<Capture*>(data);
  if (!c) return;
  if (c->loop) {
    // Monitors are dropped and freed under the mainloop lock so no callback runs on them
    // meanwhile; the loop is stopped only after unlocking, because stopping waits for the mainloop
    // thread.
    pa_threaded_mainloop_lock(c->loop);
    while (!c->monitors.empty()) DropMonitor(c, c->monitors.begin()->first);
    FreeEnded(c);
    if (c->context) {
      pa_context_set_state_callback(c->context, nullptr, nullptr);
      pa_context_set_subscribe_callback(c->context, nullptr, nullptr);
      pa_context_disconnect(c->context);
      pa_context_unref(c->context);
    }
    pa_threaded_mainloop_unlock(c->loop);
    pa_threaded_mainloop_stop(c->loop);
    pa_threaded_mainloop_free(c->loop);
  }
  delete c;
}

void* Create(obs_data_t* settings, obs_source_t* source) {
  auto* c = new Capture;
  c->source = source;
  c->application = obs_data_get_string(settings, "application");
  // Any type other than 1, or an empty application, returns null so the source has no private
  // data.
  if (obs_data_get_int(settings, "type") != 1 || c->application.empty()) {
    blog(LOG_ERROR,
         "sck_audio_capture: only one application's sound (type 1 with an application) is offered");
    delete c;
    return nullptr;
  }
  c->loop = pa_threaded_mainloop_new();
  pa_proplist* props = pa_proplist_new();
  pa_proplist_sets(props, PA_PROP_APPLICATION_NAME, "Studio");
  pa_proplist_sets(props, PA_PROP_APPLICATION_ID, "io.pelko.studio");
  c->context = pa_context_new_with_proplist(pa_threaded_mainloop_get_api(c->loop), "Studio", props);
  pa_proplist_free(props);
  pa_context_set_state_callback(c->context, ContextState, c);
  // Holding the lock across start and connect keeps ContextState from running until the wait below
  // releases it.
  pa_threaded_mainloop_lock(c->loop);
  const bool started = pa_threaded_mainloop_start(c->loop) == 0 &&
                       pa_context_connect(c->context, nullptr, PA_CONTEXT_NOAUTOSPAWN, nullptr) == 0;
  // A server that neither answers nor refuses must not hold source creation
  // for ever: the wait is polled against a deadline.
  const auto deadline = std::chrono::steady_clock::now() + kConnectWait;
  // Each 5 ms sleep unlocks so the mainloop thread can run ContextState; the wait ends on ready,
  // on failed, or after 5 s.
  while (started && !c->ready && !c->failed && std::chrono::steady_clock::now() < deadline) {
    pa_threaded_mainloop_unlock(c->loop);
    std::this_thread::sleep_for(std::chrono::milliseconds(5));
    pa_threaded_mainloop_lock(c->loop);
  }
  const bool ok = started && c->ready;
  // The error text is read while the context still exists, before Destroy releases it.
  const char* why = pa_strerror(pa_context_errno(c->context));
  pa_threaded_mainloop_unlock(c->loop);
  if (!ok) {
    blog(LOG_ERROR, "sck_audio_capture: no sound server: %s", why);
    Destroy(c);
    return nullptr;
  }
  blog(LOG_INFO, "sck_audio_capture: recording %s", c->application.c_str());
  return c;
}

const char* Name(void*) {
  return "Application Audio Capture";
}

}  // namespace

void RegisterAppAudioCapture() {
  static struct obs_source_info info = {};
  info.id = "sck_audio_capture";
  info.type = OBS_SOURCE_TYPE_INPUT;
  // An audio-only input whose sound comes from obs_source_output_audio in Flush; only get_name,
  // create and destroy are set.
  info.output_flags = OBS_SOURCE_AUDIO;
  info.get_name = Name;
  info.create = Create;
  info.destroy = Destroy;
  obs_register_source(&info);
}

}  // namespace pelko::studio
