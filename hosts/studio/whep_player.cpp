/*
 * Plays a WHEP stream as an OBS input source. A worker thread builds a receive-only GStreamer
 * webrtcbin, POSTs its complete SDP offer with curl and applies the answer. Decoded H.264 pictures
 * and Opus sound then reach OBS from streaming threads through appsink callbacks. The address
 * comes from the source's "url" setting or, when that is empty, from the meeting link; a settings
 * update or meeting event wakes the worker through mu_, cv_ and changed_, and a changed target
 * ends the session. While a session plays, the worker prepares a spare session with its offer
 * gathered, and a closer thread sends DELETEs and tears down ended sessions.
 */
#include "hosts/studio/whep_player.h"

#include <curl/curl.h>
#include <gst/app/gstappsink.h>
#include <gst/gst.h>
#include <gst/sdp/sdp.h>
#include <gst/video/video.h>
#include <gst/webrtc/webrtc.h>
#include <malloc.h>
#include <obs-module.h>
#include <util/platform.h>

#include <algorithm>
#include <atomic>
#include <charconv>
#include <chrono>
#include <cmath>
#include <condition_variable>
#include <mutex>
#include <string>
#include <thread>
#include <vector>

namespace pelko::studio {
namespace {

using Clock = std::chrono::steady_clock;
using namespace std::chrono_literals;

// RetryAfterSeconds also falls back to this for anything that is not a plain integer: a date, "5s"
// or an empty header all give 2.
constexpr int kRetryAfterDefault = 2;    // seconds, when a 409 names none
// Play uses this twice: a session without any picture is dropped after kStall * 2 = 6 s, and one
// whose pictures stop is blacked out after 3 s of silence.
constexpr auto kStall = 3s;              // without pictures a session is given up
// The first request is sent from PadAdded; the repeats start 500 ms after the session starts and
// continue while pictures_ is 0.
constexpr auto kKeyFrameRepeat = 500ms;  // picture-loss requests until the first picture

// Set by RegisterWhepPlayer and shared by every player; while null, no player subscribes and only
// the "url" setting can give a target.
MeetingLink* g_meeting = nullptr;  // none in OBS Studio

// A copy of the meeting's state, or a value-initialized MeetingState when no meeting link is
// registered.
MeetingState Meeting() {
  return g_meeting ? g_meeting->State() : MeetingState{};
}

// What one POST of the offer brought.
struct Posted {
  // Stays 0 when curl_easy_perform failed; error then holds curl's message, and callers treat 0 as
  // "not delivered".
  long status = 0;
  std::string body, location, retry_after, error;
};

// curl write callback: appends each chunk to the std::string passed as WRITEDATA. Returning the
// full byte count tells curl every byte was taken; any other count would abort the transfer.
size_t CollectBody(char* data, size_t size, size_t n, void* out) {
  static_cast<std::string*>(out)->append(data, size * n);
  return size * n;
}

// curl calls this once per header line, the status line and blank line included; lines without a
// colon are ignored. Names are lowercased so any capitalization matches: "Retry-After: 5\r\n"
// gives name "retry-after" and value "5" after trimming.
size_t CollectHeader(char* data, size_t size, size_t n, void* out) {
  auto* posted = static_cast<Posted*>(out);
  std::string line(data, size * n);
  const size_t colon = line.find(':');
  if (colon != std::string::npos) {
    std::string name = line.substr(0, colon);
    for (char& c : name) c = static_cast<char>(tolower(static_cast<unsigned char>(c)));
    std::string value = line.substr(colon + 1);
    while (!value.empty() && (value.front() == ' ' || value.front() == '\t')) value.erase(value.begin());
    // Strips the line's CR LF and trailing spaces, which curl passes along with the header.
    while (!value.empty() && (value.back() == '\r' || value.back() == '\n' || value.back() == ' ')) {
      value.pop_back();
    }
    if (name == "location") posted->location = value;
    if (name == "retry-after") posted->retry_after = value;
  }
  return size * n;
}

// One blocking POST of the SDP offer, limited to 10 s. The body (the answer SDP on success, a
// reason text otherwise) collects in body; Location and Retry-After go to their fields through
// CollectHeader.
Posted PostOffer(const std::string& url, const std::string& sdp) {
  Posted posted;
  CURL* curl = curl_easy_init();
  if (!curl) {
    posted.error = "no HTTP client";
    return posted;
  }
  // The header list must outlive curl_easy_perform, so it is freed only after the transfer.
  curl_slist* headers = curl_slist_append(nullptr, "Content-Type: application/sdp");
  curl_easy_setopt(curl, CURLOPT_URL, url.c_str());
  curl_easy_setopt(curl, CURLOPT_HTTPHEADER, headers);
  // CURLOPT_POSTFIELDS does not copy the data, so sdp must stay alive until perform returns; with
  // POSTFIELDSIZE set, curl sends exactly sdp.size() bytes.
  curl_easy_setopt(curl, CURLOPT_POSTFIELDS, sdp.c_str());
  curl_easy_setopt(curl, CURLOPT_POSTFIELDSIZE, static_cast<long>(sdp.size()));
  curl_easy_setopt(curl, CURLOPT_TIMEOUT_MS, 10000L);
  // Lets the timeout work without signals, which curl requires when it runs on threads other than
  // the main one.
  curl_easy_setopt(curl, CURLOPT_NOSIGNAL, 1L);
  curl_easy_setopt(curl, CURLOPT_PROTOCOLS_STR, "http,https");
  curl_easy_setopt(curl, CURLOPT_WRITEFUNCTION, CollectBody);
  curl_easy_setopt(curl, CURLOPT_WRITEDATA, &posted.body);
  curl_easy_setopt(curl, CURLOPT_HEADERFUNCTION, CollectHeader);
  curl_easy_setopt(curl, CURLOPT_HEADERDATA, &posted);
  // The status is read only after a completed transfer; on failure it stays 0.
  const CURLcode rc = curl_easy_perform(curl);
  if (rc != CURLE_OK) {
    posted.error = curl_easy_strerror(rc);
  } else {
    curl_easy_getinfo(curl, CURLINFO_RESPONSE_CODE, &posted.status);
  }
  curl_slist_free_all(headers);
  curl_easy_cleanup(curl);
  return posted;
}

// Returns the HTTP status of the DELETE, or 0 with error filled when the request could not be made
// or completed. The 2 s limit bounds how long the closer thread blocks per session.
long DeleteSession(const std::string& url, std::string* error) {
  long status = 0;
  CURL* curl = curl_easy_init();
  if (!curl) {
    *error = "no HTTP client";
    return 0;
  }
  std::string ignored;
  curl_easy_setopt(curl, CURLOPT_URL, url.c_str());
  curl_easy_setopt(curl, CURLOPT_CUSTOMREQUEST, "DELETE");
  curl_easy_setopt(curl, CURLOPT_TIMEOUT_MS, 2000L);
  curl_easy_setopt(curl, CURLOPT_NOSIGNAL, 1L);
  curl_easy_setopt(curl, CURLOPT_PROTOCOLS_STR, "http,https");
  curl_easy_setopt(curl, CURLOPT_WRITEFUNCTION, CollectBody);
  // The response body is collected and dropped; only the status matters.
  curl_easy_setopt(curl, CURLOPT_WRITEDATA, &ignored);
  const CURLcode rc = curl_easy_perform(curl);
  if (rc != CURLE_OK) {
    *error = curl_easy_strerror(rc);
  } else {
    curl_easy_getinfo(curl, CURLINFO_RESPONSE_CODE, &status);
  }
  curl_easy_cleanup(curl);
  return status;
}

// The session's address: the Location answer resolved against the endpoint.
std::string Resolve(const std::string& base, const std::string& location) {
  // The endpoint is parsed first, then the Location is set on the same handle: a relative path
  // resolves against the endpoint's scheme and host, and an absolute address replaces it. Any
  // failure yields an empty string, and Close then skips the DELETE.
  CURLU* u = curl_url();
  std::string out;
  char* text = nullptr;
  if (curl_url_set(u, CURLUPART_URL, base.c_str(), 0) == CURLUE_OK &&
      curl_url_set(u, CURLUPART_URL, location.c_str(), 0) == CURLUE_OK &&
      curl_url_get(u, CURLUPART_URL, &text, 0) == CURLUE_OK) {
    out = text;
  }
  curl_free(text);
  curl_url_cleanup(u);
  return out;
}

// Accepts only a whole integer: "120" clamps to 60 and "0" to 1. from_chars takes a minus sign, so
// "-5" becomes 1. An empty string, a number too large for int, or trailing text gives
// kRetryAfterDefault.
int RetryAfterSeconds(const std::string& value) {
  int seconds = 0;
  const auto [end, ec] = std::from_chars(value.data(), value.data() + value.size(), seconds);
  if (ec != std::errc() || end != value.data() + value.size())
    return kRetryAfterDefault;  // a date, or nothing
  return std::clamp(seconds, 1, 60);
}

// Waits for a GstPromise and returns its reply (owned by the promise).
const GstStructure* Await(GstPromise* promise) {
  // Blocks the calling thread until webrtcbin replies; an expired or interrupted promise yields
  // null. The reply must be used before the promise is unreffed.
  if (gst_promise_wait(promise) != GST_PROMISE_RESULT_REPLIED) return nullptr;
  return gst_promise_get_reply(promise);
}

// What the player offers: H.264 in the forms cameras and browsers send,
// with picture-loss feedback, and Opus.
GstCaps* VideoCaps() {
  // Each profile string becomes one alternative with its own payload type (96, 98, 100, 102), so
  // the answer can pick whichever form the sender has. The rtcp-fb fields announce NACK, PLI and
  // FIR, which RequestKeyFrame's picture-loss requests depend on.
  static const char* kProfiles[] = {"42e01f", "42001f", "4d001f", "64001f"};
  GstCaps* caps = gst_caps_new_empty();
  int payload = 96;
  for (const char* profile : kProfiles) {
    gst_caps_append_structure(
        caps, gst_structure_new("application/x-rtp", "media", G_TYPE_STRING, "video", "encoding-name",
                                G_TYPE_STRING, "H264", "clock-rate", G_TYPE_INT, 90000, "payload", G_TYPE_INT,
                                payload, "packetization-mode", G_TYPE_STRING, "1", "profile-level-id",
                                G_TYPE_STRING, profile, "level-asymmetry-allowed", G_TYPE_STRING, "1",
                                "rtcp-fb-nack", G_TYPE_BOOLEAN, TRUE, "rtcp-fb-nack-pli", G_TYPE_BOOLEAN,
                                TRUE, "rtcp-fb-ccm-fir", G_TYPE_BOOLEAN, TRUE, nullptr));
    payload += 2;
  }
  return caps;
}

// Stereo Opus at 48 kHz on payload 111; the decoding branch in PadAdded converts to stereo 48 kHz
// regardless of what arrives.
GstCaps* AudioCaps() {
  return gst_caps_new_simple("application/x-rtp", "media", G_TYPE_STRING, "audio", "encoding-name",
                             G_TYPE_STRING, "OPUS", "clock-rate", G_TYPE_INT, 48000, "payload", G_TYPE_INT,
                             111, "encoding-params", G_TYPE_STRING, "2", nullptr);
}

// The RTP session holds back a new sender's packets until a second one
// arrives (probation against stray packets). Our packets come from the one
// authenticated peer (DTLS-SRTP), and a picture a second packet behind costs
// a frame interval at every switch: the first packet is played at once. The
// session (one, all bundled) exists once the local description is set.
void AcceptSendersAtOnce(GstElement* webrtc) {
  // Walks every nested element of webrtcbin and stops at the first one whose factory is named
  // rtpbin. The iterator's reference is dropped by g_value_reset, so a reference of our own is
  // taken and released at the end.
  GstElement* rtpbin = nullptr;
  GstIterator* it = gst_bin_iterate_recurse(GST_BIN(webrtc));
  GValue item = G_VALUE_INIT;
  while (!rtpbin && gst_iterator_next(it, &item) == GST_ITERATOR_OK) {
    auto* e = GST_ELEMENT(g_value_get_object(&item));
    GstElementFactory* f = gst_element_get_factory(e);
    if (f && g_strcmp0(GST_OBJECT_NAME(f), "rtpbin") == 0) rtpbin = GST_ELEMENT(gst_object_ref(e));
    g_value_reset(&item);
  }
  g_value_unset(&item);
  gst_iterator_free(it);
  if (!rtpbin) return;
  GObject* session = nullptr;
  // Session 0 is the only RTP session, since everything is bundled; the returned session carries a
  // reference, which is released after setting probation.
  g_signal_emit_by_name(rtpbin, "get-internal-session", 0u, &session);
  if (session) {
    g_object_set(session, "probation", 0u, nullptr);
    g_object_unref(session);
  }
  gst_object_unref(rtpbin);
}

class Player;

// One WebRTC session: a receive-only webrtcbin and the decoders its tracks
// feed, owned by the player's worker thread.
struct Session {
  // Signal callbacks receive only the Session as user data; this leads them back to the player.
  Player* player = nullptr;
  GstElement* pipeline = nullptr;
  GstElement* webrtc = nullptr;
  // Stays empty until Play resolves the answer's Location; Close sends a DELETE only when it is
  // set.
  std::string url;  // the session's address once the offer was accepted
  // Guards only depay, which PadAdded sets on a streaming thread, RequestKeyFrame reads on the
  // worker and Close clears.
  std::mutex mu;
  GstElement* depay = nullptr;  // of the video branch, for key-frame requests
};

// One per OBS source. The worker thread runs Run and Play, the closer thread runs CloseQueued, and
// webrtcbin's streaming threads call PadAdded, Picture and Sound. Those threads share the atomics
// and the level_mu_-guarded sums.
class Player {
 public:
  explicit Player(obs_source_t* source) : source_(source) {
    if (g_meeting) {
      // The listener only flags a change and wakes the worker; Target clears the flag when it
      // rereads the state.
      listener_ = g_meeting->Subscribe([this] {
        std::lock_guard<std::mutex> lock(mu_);
        changed_ = true;
        cv_.notify_all();
      });
    }
    // The threads are assigned in the constructor body, so they start only after every member is
    // constructed and the subscription exists.
    worker_ = std::thread([this] { Run(); });
    closer_ = std::thread([this] { CloseQueued(); });
  }

  // Unsubscribing first keeps the listener from touching a dying player. The worker is joined
  // before closing_done_ is set, so the session its last Play queued is already in closing_.
  // CloseQueued leaves only with an empty queue, so every queued DELETE and teardown finishes
  // before the join returns.
  ~Player() {
    if (g_meeting) g_meeting->Unsubscribe(listener_);
    {
      std::lock_guard<std::mutex> lock(mu_);
      quit_ = true;
      cv_.notify_all();
    }
    worker_.join();
    {
      std::lock_guard<std::mutex> lock(closing_mu_);
      closing_done_ = true;
      closing_cv_.notify_all();
    }
    closer_.join();
    TrimIfDue();
  }

  // Called by OBS on each settings change and once from Create; the worker notices within its
  // current wait.
  void Update(obs_data_t* settings) {
    std::lock_guard<std::mutex> lock(mu_);
    url_ = obs_data_get_string(settings, "url");
    changed_ = true;
    cv_.notify_all();
  }

  const char* Name() const { return obs_source_get_name(source_); }
  // "<n> ms after the last select", or "before any select".
  static std::string SinceSelect() {
    const MeetingState state = Meeting();
    if (!state.selected_once) return "before any select";
    return std::to_string(
               std::chrono::duration_cast<std::chrono::milliseconds>(Clock::now() - state.selected_at)
                   .count()) +
           " ms after the last select";
  }

  // Streaming threads hand pictures and sound over here.
  void Picture(GstSample* sample);
  void Sound(GstSample* sample);
  void PadAdded(Session* s, GstPad* pad);
  void Connected() { blog(LOG_INFO, "whep player %s: connected, %s", Name(), SinceSelect().c_str()); }

 private:
  void Run();
  // The address to play and the meeting generation it belongs to.
  bool Target(std::string* url, uint64_t* generation);
  // Tries one session; returns when it ended or the target changed.
  void Play(const std::string& url, uint64_t generation);
  // Returns a session already in PLAYING together with its offer text, or null with error set.
  Session* Open(std::string* offer, std::string* error);
  // remove also DELETEs the session at the server.
  void Close(Session* s, bool remove);
  // Ended sessions are closed off the worker, so that the next one starts at once.
  void CloseLater(Session* s, bool remove);
  void CloseQueued();
  void Black();
  void RequestKeyFrame(Session* s);
  // Waits until the deadline, quit, or a meeting event; true on event or quit.
  bool Pause(Clock::time_point until);
  // Waits until the deadline; true early when the source ends or the target
  // is no longer (url, generation).
  bool WaitOrChange(Clock::time_point until, const std::string& url, uint64_t generation);

  obs_source_t* source_;
  // The token from Subscribe, kept for Unsubscribe.
  int listener_ = 0;
  std::thread worker_;
  std::mutex mu_;
  std::condition_variable cv_;
  bool quit_ = false;
  // Set by Update and meeting events and cleared by Target, so a change that was already read does
  // not wake the worker again.
  bool changed_ = false;
  std::string url_;  // the setting; empty: the meeting's address

  // Written by Picture on a streaming thread; Play compares it with the clock to find a stall.
  std::atomic<int64_t> last_picture_ns_{0};  // os_gettime_ns of the newest picture
  // Reset when a session starts; 0 means the session has shown no picture yet.
  std::atomic<uint64_t> pictures_{0};        // in the current session
  // The one-second figures: pictures, sound frames and their level.
  std::atomic<uint32_t> second_pictures_{0};
  std::mutex level_mu_;
  // Summed by Sound, read and reset by Figures once a second, all under level_mu_.
  uint64_t second_frames_ = 0;
  double second_squares_ = 0, second_peak_ = 0;
  void Figures();
  // Size of the latest picture, so that Black covers the same area.
  std::atomic<uint32_t> width_{0}, height_{0};
  // Read and written only on the worker thread.
  bool showing_ = false;  // a picture of a session was shown and not blacked out
  // An offer made ahead (its gathering done), for the next session to start at once.
  Session* spare_ = nullptr;
  std::string spare_offer_;

  std::atomic<bool> trim_due_{false};  // a session was closed since the last trim
  void TrimIfDue();

  std::thread closer_;
  std::mutex closing_mu_;
  std::condition_variable closing_cv_;
  // FIFO of sessions to close, each with its remove flag; guarded by closing_mu_.
  std::vector<std::pair<Session*, bool>> closing_;
  bool closing_done_ = false;
};

// webrtcbin emits this on a streaming thread for each incoming track, after the remote description
// is applied.
void OnPadAdded(GstElement*, GstPad* pad, gpointer data) {
  auto* s = static_cast<Session*>(data);
  s->player->PadAdded(s, pad);
}

// Where a switch spends its time: the connection's readiness (ICE and DTLS
// done) between the answer and the first packets.
void OnConnectionState(GObject* webrtc, GParamSpec*, gpointer data) {
  auto* s = static_cast<Session*>(data);
  GstWebRTCPeerConnectionState state = GST_WEBRTC_PEER_CONNECTION_STATE_NEW;
  g_object_get(webrtc, "connection-state", &state, nullptr);
  if (state == GST_WEBRTC_PEER_CONNECTION_STATE_CONNECTED) s->player->Connected();
}

// appsink's new-sample callback; data is the Player registered in PadAdded. The pulled sample is
// ours to unref, and GST_FLOW_OK is returned even when the pull fails, so the stream is never
// stopped from here.
GstFlowReturn OnVideoSample(GstAppSink* sink, gpointer data) {
  GstSample* sample = gst_app_sink_pull_sample(sink);
  if (sample) {
    static_cast<Player*>(data)->Picture(sample);
    gst_sample_unref(sample);
  }
  return GST_FLOW_OK;
}

GstFlowReturn OnAudioSample(GstAppSink* sink, gpointer data) {
  GstSample* sample = gst_app_sink_pull_sample(sink);
  if (sample) {
    static_cast<Player*>(data)->Sound(sample);
    gst_sample_unref(sample);
  }
  return GST_FLOW_OK;
}

// Null when the factory is missing; the log names the missing element.
GstElement* Make(const char* factory) {
  GstElement* e = gst_element_factory_make(factory, nullptr);
  if (!e) blog(LOG_ERROR, "whep player: GStreamer element %s is not installed", factory);
  return e;
}

// Builds a decoding branch for each source pad of webrtcbin. The pad's caps select H.264 video,
// Opus audio or a discarding fakesink; negotiated caps are preferred, queried ones are the
// fallback.
void Player::PadAdded(Session* s, GstPad* pad) {
  if (GST_PAD_DIRECTION(pad) != GST_PAD_SRC) return;
  GstCaps* caps = gst_pad_get_current_caps(pad);
  if (!caps) caps = gst_pad_query_caps(pad, nullptr);
  const GstStructure* st = gst_caps_get_structure(caps, 0);
  const char* media = gst_structure_get_string(st, "media");
  const char* encoding = gst_structure_get_string(st, "encoding-name");
  // The strings belong to the caps, so they are copied before the caps are unreffed.
  const std::string kind = media ? media : "", codec = encoding ? encoding : "";
  gst_caps_unref(caps);

  std::vector<GstElement*> chain;
  GstElement* depay = nullptr;
  if (kind == "video" && codec == "H264") {
    depay = Make("rtph264depay");
    // With these set, the depayloader asks upstream for a key frame when packets are lost and
    // drops data until a key frame comes, so the decoder never starts mid-picture.
    if (depay) g_object_set(depay, "request-keyframe", TRUE, "wait-for-keyframe", TRUE, nullptr);
    GstElement* convert = Make("videoconvert");
    GstElement* filter = Make("capsfilter");
    GstElement* sink = Make("appsink");
    // Decoded pictures are converted to I420 because Picture passes three planes to OBS as
    // VIDEO_FORMAT_I420.
    chain = {Make("queue"), depay, Make("h264parse"), Make("openh264dec"), convert, filter, sink};
    if (filter) {
      GstCaps* raw = gst_caps_from_string("video/x-raw,format=I420");
      g_object_set(filter, "caps", raw, nullptr);
      gst_caps_unref(raw);
    }
    if (sink) {
      GstAppSinkCallbacks callbacks = {};
      callbacks.new_sample = OnVideoSample;
      gst_app_sink_set_callbacks(GST_APP_SINK(sink), &callbacks, this, nullptr);
      // Samples are handed over on arrival without waiting on the clock. At most two wait in the
      // sink; when Picture falls behind, the oldest are dropped, not queued.
      g_object_set(sink, "sync", FALSE, "max-buffers", 2u, "drop", TRUE, nullptr);
    }
  } else if (kind == "audio" && codec == "OPUS") {
    GstElement* filter = Make("capsfilter");
    GstElement* sink = Make("appsink");
    chain = {Make("queue"),
             Make("rtpopusdepay"),
             Make("opusdec"),
             Make("audioconvert"),
             Make("audioresample"),
             filter,
             sink};
    if (filter) {
      GstCaps* raw =
          gst_caps_from_string("audio/x-raw,format=F32LE,layout=interleaved,rate=48000,channels=2");
      g_object_set(filter, "caps", raw, nullptr);
      gst_caps_unref(raw);
    }
    if (sink) {
      GstAppSinkCallbacks callbacks = {};
      callbacks.new_sample = OnAudioSample;
      gst_app_sink_set_callbacks(GST_APP_SINK(sink), &callbacks, this, nullptr);
      g_object_set(sink, "sync", FALSE, nullptr);
    }
  } else {
    blog(LOG_WARNING, "whep player %s: track of %s %s not played", Name(), kind.c_str(), codec.c_str());
    // Other tracks still get linked, to a fakesink that discards their data.
    chain = {Make("fakesink")};
  }
  // If any element could not be made, all those that were are released, and the track stays
  // unlinked.
  for (GstElement* e : chain) {
    if (!e) {
      for (GstElement* made : chain) {
        if (made) gst_object_unref(made);
      }
      return;
    }
  }
  // The chain is added, linked and brought to the pipeline's state before the webrtcbin pad is
  // linked, so data only ever enters a running branch.
  for (GstElement* e : chain) gst_bin_add(GST_BIN(s->pipeline), e);
  for (size_t i = 0; i + 1 < chain.size(); ++i) gst_element_link(chain[i], chain[i + 1]);
  for (GstElement* e : chain) gst_element_sync_state_with_parent(e);
  GstPad* sinkpad = gst_element_get_static_pad(chain.front(), "sink");
  if (gst_pad_link(pad, sinkpad) != GST_PAD_LINK_OK) {
    blog(LOG_ERROR, "whep player %s: the %s track could not be linked", Name(), kind.c_str());
  }
  gst_object_unref(sinkpad);
  if (depay) {
    std::lock_guard<std::mutex> lock(s->mu);
    // The stored reference lets RequestKeyFrame reach the depayloader; Close releases it.
    s->depay = GST_ELEMENT(gst_object_ref(depay));
  }
  blog(LOG_INFO, "whep player %s: receiving %s %s, %s", Name(), kind.c_str(), codec.c_str(),
       SinceSelect().c_str());
  // The sender's next key frame may be far away: ask for one now.
  if (depay) RequestKeyFrame(s);
}

// Runs on the video appsink's thread. Each decoded I420 frame is mapped and its three planes
// passed to OBS; the frame is unmapped right after obs_source_output_video returns. The colour
// range follows the caps: a BT.709 matrix maps to VIDEO_CS_709, and any other matrix to 601.
void Player::Picture(GstSample* sample) {
  GstVideoInfo info;
  if (!gst_video_info_from_caps(&info, gst_sample_get_caps(sample))) return;
  GstVideoFrame frame;
  if (!gst_video_frame_map(&frame, &info, gst_sample_get_buffer(sample), GST_MAP_READ)) return;
  obs_source_frame out = {};
  for (int plane = 0; plane < 3; ++plane) {
    out.data[plane] = static_cast<uint8_t*>(GST_VIDEO_FRAME_PLANE_DATA(&frame, plane));
    out.linesize[plane] = static_cast<uint32_t>(GST_VIDEO_FRAME_PLANE_STRIDE(&frame, plane));
  }
  out.width = static_cast<uint32_t>(GST_VIDEO_INFO_WIDTH(&info));
  out.height = static_cast<uint32_t>(GST_VIDEO_INFO_HEIGHT(&info));
  out.format = VIDEO_FORMAT_I420;
  // Arrival time, not the stream's time stamp; with the unbuffered source set in Create, each
  // frame is shown as it comes.
  out.timestamp = os_gettime_ns();
  out.full_range = info.colorimetry.range == GST_VIDEO_COLOR_RANGE_0_255;
  const video_colorspace space =
      info.colorimetry.matrix == GST_VIDEO_COLOR_MATRIX_BT709 ? VIDEO_CS_709 : VIDEO_CS_601;
  video_format_get_parameters(space, out.full_range ? VIDEO_RANGE_FULL : VIDEO_RANGE_PARTIAL,
                              out.color_matrix, out.color_range_min, out.color_range_max);
  obs_source_output_video(source_, &out);
  gst_video_frame_unmap(&frame);
  width_ = out.width;
  height_ = out.height;
  last_picture_ns_ = static_cast<int64_t>(out.timestamp);
  second_pictures_.fetch_add(1, std::memory_order_relaxed);
  // fetch_add returns the previous count, so only the session's first picture is logged.
  if (pictures_.fetch_add(1) == 0) {
    blog(LOG_INFO, "whep player %s: first picture %ux%u, %s", Name(), out.width, out.height,
         SinceSelect().c_str());
  }
}

// Runs on the audio appsink's thread; the buffer is F32LE stereo by the capsfilter. A 7680-byte
// buffer gives 7680 / 8 = 960 frames, 20 ms at 48 kHz. Besides passing the sound to OBS, it adds
// every sample's square and absolute value to the one-second figures.
void Player::Sound(GstSample* sample) {
  GstBuffer* buffer = gst_sample_get_buffer(sample);
  GstMapInfo map;
  if (!gst_buffer_map(buffer, &map, GST_MAP_READ)) return;
  obs_source_audio out = {};
  out.data[0] = map.data;
  out.frames = static_cast<uint32_t>(map.size / (2 * sizeof(float)));
  out.speakers = SPEAKERS_STEREO;
  out.format = AUDIO_FORMAT_FLOAT;
  out.samples_per_sec = 48000;
  out.timestamp = os_gettime_ns();
  if (out.frames) obs_source_output_audio(source_, &out);
  const auto* samples = reinterpret_cast<const float*>(map.data);
  double squares = 0, peak = 0;
  for (size_t i = 0; i < size_t{out.frames} * 2; ++i) {
    squares += double{samples[i]} * samples[i];
    peak = std::max(peak, double{std::abs(samples[i])});
  }
  {
    std::lock_guard<std::mutex> lock(level_mu_);
    second_frames_ += out.frames;
    second_squares_ += squares;
    second_peak_ = std::max(second_peak_, peak);
  }
  gst_buffer_unmap(buffer, &map);
}

// Called about once a second from Play. It takes and resets the sums under level_mu_, then logs
// RMS over both channels, sqrt(squares / (frames * 2)). Levels are in dBFS, 20 * log10(v): a
// full-scale sine gives RMS 0.707, about -3.0 dBFS, and peak 1.0, 0 dBFS. Values at or below 1e-6
// report -120.
void Player::Figures() {
  uint64_t frames;
  double squares, peak;
  {
    std::lock_guard<std::mutex> lock(level_mu_);
    frames = second_frames_;
    squares = second_squares_;
    peak = second_peak_;
    second_frames_ = 0;
    second_squares_ = second_peak_ = 0;
  }
  auto db = [](double v) { return v > 1e-6 ? 20 * std::log10(v) : -120.0; };
  const double rms = frames ? std::sqrt(squares / double(frames * 2)) : 0;
  blog(LOG_INFO, "whep player %s 1s: pictures %u, sound frames %llu, level %.1f dBFS rms, %.1f dBFS peak",
       Name(), second_pictures_.exchange(0), static_cast<unsigned long long>(frames), db(rms), db(peak));
}

// Outputs one limited-range black I420 frame: Y 16, U and V 128. U and V hold the same value, so
// they share one buffer. Chroma planes are half size rounded up: 641x361 gives 321x181. Before any
// picture, 640x360 is used. The vectors live until the output call returns.
void Player::Black() {
  const uint32_t w = width_ ? width_.load() : 640, h = height_ ? height_.load() : 360;
  const uint32_t cw = (w + 1) / 2, ch = (h + 1) / 2;
  std::vector<uint8_t> y(static_cast<size_t>(w) * h, 16), uv(static_cast<size_t>(cw) * ch, 128);
  obs_source_frame out = {};
  out.data[0] = y.data();
  out.data[1] = uv.data();
  out.data[2] = uv.data();
  out.linesize[0] = w;
  out.linesize[1] = out.linesize[2] = cw;
  out.width = w;
  out.height = h;
  out.format = VIDEO_FORMAT_I420;
  out.timestamp = os_gettime_ns();
  video_format_get_parameters(VIDEO_CS_709, VIDEO_RANGE_PARTIAL, out.color_matrix, out.color_range_min,
                              out.color_range_max);
  obs_source_output_video(source_, &out);
  // Cleared so Run does not black out again while no target exists.
  showing_ = false;
}

// The depayloader is referenced under s->mu and used outside it, so Close cannot release it while
// the event is being sent.
void Player::RequestKeyFrame(Session* s) {
  GstElement* depay = nullptr;
  {
    std::lock_guard<std::mutex> lock(s->mu);
    if (s->depay) depay = GST_ELEMENT(gst_object_ref(s->depay));
  }
  if (!depay) return;
  // Travels up to the RTP session, which sends it to the sender as a
  // picture loss indication.
  gst_element_send_event(depay, gst_video_event_new_upstream_force_key_unit(GST_CLOCK_TIME_NONE, TRUE, 0));
  gst_object_unref(depay);
  blog(LOG_INFO, "whep player %s: key frame requested", Name());
}

// The setting wins when non-empty; otherwise the meeting's WHEP address is used. Returns false
// when neither gives an address. The generation is returned even for a fixed setting, so a new
// meeting generation also restarts a session playing that address.
bool Player::Target(std::string* url, uint64_t* generation) {
  std::string setting;
  {
    std::lock_guard<std::mutex> lock(mu_);
    setting = url_;
    changed_ = false;
  }
  const MeetingState state = Meeting();
  *generation = state.generation;
  *url = setting.empty() ? state.whep : setting;
  return !url->empty();
}

// Returns the predicate: true when quit or a change woke it, false when the deadline passed
// without either. changed_ is left as it is, for Target to clear.
bool Player::Pause(Clock::time_point until) {
  std::unique_lock<std::mutex> lock(mu_);
  return cv_.wait_until(lock, until, [&] { return quit_ || changed_; });
}

// A wake-up may leave the target as it was, for instance a settings update with the same url.
// Target has then cleared changed_, so the loop keeps waiting for the rest of the time and returns
// false at the deadline.
bool Player::WaitOrChange(Clock::time_point until, const std::string& url, uint64_t generation) {
  while (Clock::now() < until) {
    if (!Pause(until)) continue;
    {
      std::lock_guard<std::mutex> lock(mu_);
      if (quit_) return true;
    }
    std::string now_url;
    uint64_t now_generation = 0;
    if (!Target(&now_url, &now_generation) || now_url != url || now_generation != generation) return true;
  }
  return false;
}

// Worker thread loop. Without a target, a shown picture is blacked out once and the loop polls
// each second, or sooner on a change. On quit, the spare session is closed here without a DELETE,
// since no answer created it at the server.
void Player::Run() {
  while (true) {
    {
      std::lock_guard<std::mutex> lock(mu_);
      if (quit_) break;
    }
    std::string url;
    uint64_t generation = 0;
    if (!Target(&url, &generation)) {
      if (showing_) {
        blog(LOG_WARNING, "whep player %s: meetrelay gone, picture black", Name());
        Black();
      }
      Pause(Clock::now() + 1s);
      continue;
    }
    Play(url, generation);
  }
  if (spare_) Close(spare_, false);
  spare_ = nullptr;
}

// Hands a session to the closer thread, so the worker does not wait for the DELETE (up to 2 s) or
// the pipeline teardown.
void Player::CloseLater(Session* s, bool remove) {
  std::lock_guard<std::mutex> lock(closing_mu_);
  closing_.emplace_back(s, remove);
  closing_cv_.notify_all();
}

// Closer thread loop: it closes queued sessions in order, with the lock released during each Close
// so CloseLater never blocks on it. It leaves only when closing_done_ is set and the queue is
// empty.
void Player::CloseQueued() {
  std::unique_lock<std::mutex> lock(closing_mu_);
  while (true) {
    closing_cv_.wait(lock, [&] { return closing_done_ || !closing_.empty(); });
    if (closing_.empty()) break;
    auto [s, remove] = closing_.front();
    closing_.erase(closing_.begin());
    lock.unlock();
    Close(s, remove);
    lock.lock();
  }
}

// Builds a receive-only session and its offer: pipeline to PLAYING, create-offer,
// set-local-description, then waiting for ICE gathering. The text returned is read back from
// local-description after gathering, so it carries the candidates. Gathering is polled every 5 ms
// for up to 5 s; after that, whatever was gathered is offered.
Session* Player::Open(std::string* offer, std::string* error) {
  auto* s = new Session();
  s->player = this;
  s->pipeline = gst_pipeline_new(nullptr);
  s->webrtc = gst_element_factory_make("webrtcbin", nullptr);
  if (!s->pipeline || !s->webrtc) {
    *error = "webrtcbin is not installed";
    // Unreffed separately: webrtcbin is not yet in the pipeline.
    if (s->webrtc) gst_object_unref(s->webrtc);
    if (s->pipeline) gst_object_unref(s->pipeline);
    delete s;
    return nullptr;
  }
  gst_bin_add(GST_BIN(s->pipeline), s->webrtc);
  // Loopback brings packets in order and at once: a short jitter buffer
  // shows the picture sooner.
  g_object_set(s->webrtc, "bundle-policy", GST_WEBRTC_BUNDLE_POLICY_MAX_BUNDLE, "latency", 10u, nullptr);
  // meetrelay serves on loopback only: gather nowhere else.
  GstObject* ice = nullptr;
  g_object_get(s->webrtc, "ice-agent", &ice, nullptr);
  if (ice) {
    gboolean added = FALSE;
    // Restricts gathering to loopback; whether the address was added is not checked.
    g_signal_emit_by_name(ice, "add-local-ip-address", "127.0.0.1", &added);
    // meetrelay speaks UDP only; a loopback path needs no router discovery and
    // no 20 ms pause between connectivity checks (the switch waits for them).
    g_object_set(ice, "ice-tcp", FALSE, nullptr);
    GObject* agent = nullptr;
    // The agent is read only when the ICE object has such a property.
    if (g_object_class_find_property(G_OBJECT_GET_CLASS(ice), "agent"))
      g_object_get(ice, "agent", &agent, nullptr);
    if (agent) {
      g_object_set(agent, "upnp", FALSE, "stun-pacing-timer", 2u, nullptr);
      g_object_unref(agent);
    }
    gst_object_unref(ice);
  }
  g_signal_connect(s->webrtc, "pad-added", G_CALLBACK(OnPadAdded), s);
  g_signal_connect(s->webrtc, "notify::connection-state", G_CALLBACK(OnConnectionState), s);
  // Video first, then audio, both receive-only; the order fixes the order of media sections in the
  // offer.
  for (GstCaps* caps : {VideoCaps(), AudioCaps()}) {
    GstWebRTCRTPTransceiver* t = nullptr;
    g_signal_emit_by_name(s->webrtc, "add-transceiver", GST_WEBRTC_RTP_TRANSCEIVER_DIRECTION_RECVONLY, caps,
                          &t);
    gst_caps_unref(caps);
    if (t) gst_object_unref(t);
  }
  if (gst_element_set_state(s->pipeline, GST_STATE_PLAYING) == GST_STATE_CHANGE_FAILURE) {
    *error = "the player's pipeline did not start";
    // No server session exists yet, so no DELETE.
    Close(s, false);
    return nullptr;
  }
  GstPromise* promise = gst_promise_new();
  g_signal_emit_by_name(s->webrtc, "create-offer", nullptr, promise);
  GstWebRTCSessionDescription* desc = nullptr;
  if (const GstStructure* reply = Await(promise)) {
    gst_structure_get(reply, "offer", GST_TYPE_WEBRTC_SESSION_DESCRIPTION, &desc, nullptr);
  }
  gst_promise_unref(promise);
  if (!desc) {
    *error = "no offer";
    Close(s, false);
    return nullptr;
  }
  promise = gst_promise_new();
  g_signal_emit_by_name(s->webrtc, "set-local-description", desc, promise);
  Await(promise);
  gst_promise_unref(promise);
  gst_webrtc_session_description_free(desc);
  AcceptSendersAtOnce(s->webrtc);
  // No trickle: the offer carries every candidate.
  const auto deadline = Clock::now() + 5s;
  GstWebRTCICEGatheringState gathering = GST_WEBRTC_ICE_GATHERING_STATE_NEW;
  while (Clock::now() < deadline) {
    g_object_get(s->webrtc, "ice-gathering-state", &gathering, nullptr);
    if (gathering == GST_WEBRTC_ICE_GATHERING_STATE_COMPLETE) break;
    std::this_thread::sleep_for(5ms);
  }
  GstWebRTCSessionDescription* local = nullptr;
  g_object_get(s->webrtc, "local-description", &local, nullptr);
  if (!local) {
    *error = "no local description";
    Close(s, false);
    return nullptr;
  }
  gchar* text = gst_sdp_message_as_text(local->sdp);
  *offer = text;
  g_free(text);
  gst_webrtc_session_description_free(local);
  return s;
}

// Sends a DELETE first when asked and the session's address is known, then stops the pipeline.
// Going to NULL before freeing ends the streaming threads whose callbacks point at this Session.
// Runs on the closer thread for ended sessions and on the worker for ones that never started.
void Player::Close(Session* s, bool remove) {
  if (remove && !s->url.empty()) {
    std::string error;
    const long status = DeleteSession(s->url, &error);
    if (status) {
      blog(LOG_INFO, "whep player %s: session deleted (%ld)", Name(), status);
    } else {
      blog(LOG_INFO, "whep player %s: session not deleted: %s", Name(), error.c_str());
    }
  }
  gst_element_set_state(s->pipeline, GST_STATE_NULL);
  {
    std::lock_guard<std::mutex> lock(s->mu);
    if (s->depay) gst_object_unref(s->depay);
    s->depay = nullptr;
  }
  gst_object_unref(s->pipeline);
  delete s;
  trim_due_ = true;
}

// Called from Play on each tick while pictures flow, and once in the destructor; the exchange
// means each batch of closes leads to at most one trim.
void Player::TrimIfDue() {
  // A session's streaming threads allocate in arenas of their own, which the
  // allocator keeps when they end: without this Studio grows by megabytes
  // with every session until each arena has its high-water mark. Trimming
  // locks the arenas one by one, so it waits for a quiet moment.
  if (trim_due_.exchange(false)) malloc_trim(0);
}

// Runs one session on the worker: reuses the spare or opens a new one, posts the offer, and
// applies the answer. It then ticks every 100 ms until the target changes, no first picture comes,
// or pictures stop. Failures before the session starts wait 2 s, or less if the target changes,
// before Run tries again.
void Player::Play(const std::string& url, uint64_t generation) {
  std::string offer, error;
  Session* s = spare_;
  if (s) {
    offer = std::move(spare_offer_);
    spare_ = nullptr;
  } else {
    s = Open(&offer, &error);
  }
  if (!s) {
    blog(LOG_ERROR, "whep player %s: %s", Name(), error.c_str());
    WaitOrChange(Clock::now() + 2s, url, generation);
    return;
  }
  // The offer stays good while the target does: a 409 is asked again with it.
  Posted posted;
  blog(LOG_INFO, "whep player %s: offer sent, %s", Name(), SinceSelect().c_str());
  while (true) {
    posted = PostOffer(url, offer);
    // Only 409 is retried, with the same offer after the server's Retry-After seconds.
    if (posted.status != 409) break;
    const int wait = RetryAfterSeconds(posted.retry_after);
    std::string reason = posted.body;
    while (!reason.empty() && (reason.back() == '\n' || reason.back() == '\r')) reason.pop_back();
    blog(LOG_INFO, "whep player %s: offer refused with 409 (%s), retrying in %d s", Name(), reason.c_str(),
         wait);
    if (WaitOrChange(Clock::now() + std::chrono::seconds(wait), url, generation)) {
      // The target changed or the source ends: the unanswered offer serves the next try.
      spare_ = s;
      spare_offer_ = std::move(offer);
      return;
    }
  }
  // Any status other than 201 Created ends the attempt; 0 means the POST itself failed. No session
  // was made at the server, so no DELETE.
  if (posted.status != 201) {
    if (posted.status) {
      blog(LOG_WARNING, "whep player %s: offer refused with %ld", Name(), posted.status);
    } else {
      blog(LOG_WARNING, "whep player %s: offer not delivered: %s", Name(), posted.error.c_str());
    }
    Close(s, false);
    WaitOrChange(Clock::now() + 2s, url, generation);
    return;
  }
  blog(LOG_INFO, "whep player %s: offer answered, %s", Name(), SinceSelect().c_str());
  // Must come before the answer is applied, so that the Close below can DELETE the server's
  // session.
  s->url = Resolve(url, posted.location);
  GstSDPMessage* sdp = nullptr;
  gst_sdp_message_new_from_text(posted.body.c_str(), &sdp);
  GstWebRTCSessionDescription* answer = gst_webrtc_session_description_new(GST_WEBRTC_SDP_TYPE_ANSWER, sdp);
  GstPromise* promise = gst_promise_new();
  g_signal_emit_by_name(s->webrtc, "set-remote-description", answer, promise);
  const GstStructure* reply = Await(promise);
  // Only a reply carrying an "error" field counts as refusal; a promise with no reply is treated
  // as accepted.
  const bool refused = reply && gst_structure_has_field(reply, "error");
  gst_promise_unref(promise);
  gst_webrtc_session_description_free(answer);
  if (refused) {
    blog(LOG_ERROR, "whep player %s: the answer does not apply", Name());
    // The server already created a session for this offer, so it is deleted.
    Close(s, true);
    WaitOrChange(Clock::now() + 2s, url, generation);
    return;
  }
  blog(LOG_INFO, "whep player %s: session started, %s", Name(), SinceSelect().c_str());
  pictures_ = 0;
  const auto started = Clock::now();
  auto next_request = started + kKeyFrameRepeat;
  auto next_figures = started + 1s;
  // Each pass waits up to 100 ms and leaves on a change of target or quit.
  while (true) {
    if (WaitOrChange(Clock::now() + 100ms, url, generation)) break;
    const auto now = Clock::now();
    if (now >= next_figures) {
      Figures();
      next_figures += 1s;
      // When a tick ran late past a whole second, the schedule restarts from now instead of firing
      // Figures repeatedly.
      if (next_figures < now) next_figures = now + 1s;
    }
    if (pictures_ == 0) {
      // Until the first picture, ask the sender for a key frame now and then.
      if (now >= next_request) {
        RequestKeyFrame(s);
        next_request = now + kKeyFrameRepeat;
      }
      // kStall * 2, 6 s from the answer with no picture, starts a new session.
      if (now - started > kStall * 2) {
        blog(LOG_WARNING, "whep player %s: no picture arrived, new session", Name());
        break;
      }
    } else {
      showing_ = true;
      // A spare is opened on the first tick after a picture. If Open fails, it is retried, with a
      // warning, on every following tick.
      if (!spare_) {
        spare_ = Open(&spare_offer_, &error);
        if (!spare_) blog(LOG_WARNING, "whep player %s: no offer made ahead: %s", Name(), error.c_str());
      }
      TrimIfDue();
      // Nanoseconds since the newest picture; beyond kStall (3 s) the picture is blacked out and
      // the session ends.
      const int64_t quiet = static_cast<int64_t>(os_gettime_ns()) - last_picture_ns_.load();
      if (quiet > std::chrono::duration_cast<std::chrono::nanoseconds>(kStall).count()) {
        blog(LOG_WARNING, "whep player %s: pictures stopped, picture black", Name());
        Black();
        break;
      }
    }
  }
  // Every way out of the tick loop ends here: the session is queued with remove set, so its DELETE
  // runs off the worker.
  CloseLater(s, true);
}

// ---- source type -----------------------------------------------------------------

const char* GetName(void*) {
  return "Meeting Player (WHEP)";
}

// Registered as OBS's create callback. The player is constructed, which starts its threads, and
// then receives the initial settings through Update.
void* Create(obs_data_t* settings, obs_source_t* source) {
  // A live picture: the newest frame is shown at once, not held to its time stamp.
  obs_source_set_async_unbuffered(source, true);
  auto* p = new Player(source);
  p->Update(settings);
  return p;
}

// The destructor blocks until the worker and closer finish, pending DELETEs included.
void Destroy(void* data) {
  delete static_cast<Player*>(data);
}

void UpdateSettings(void* data, obs_data_t* settings) {
  static_cast<Player*>(data)->Update(settings);
}

void Defaults(obs_data_t* settings) {
  // Empty by default: the player follows the meeting's address.
  obs_data_set_default_string(settings, "url", "");
}

obs_properties_t* Properties(void*) {
  obs_properties_t* props = obs_properties_create();
  obs_properties_add_text(props, "url", "WHEP address (empty: the meeting's)", OBS_TEXT_DEFAULT);
  return props;
}

}  // namespace

// Stores the meeting link for all players, then registers the source type. GStreamer and curl are
// set up only on the first call, before any source of this type can be created.
void RegisterWhepPlayer(MeetingLink* meeting) {
  g_meeting = meeting;
  static std::once_flag once;
  std::call_once(once, [] {
    gst_init(nullptr, nullptr);
    curl_global_init(CURL_GLOBAL_DEFAULT);
  });
  obs_source_info info = {};
  info.id = "whep_player";
  info.type = OBS_SOURCE_TYPE_INPUT;
  // The source outputs asynchronous video and audio, and OBS does not duplicate it.
  info.output_flags = OBS_SOURCE_ASYNC_VIDEO | OBS_SOURCE_AUDIO | OBS_SOURCE_DO_NOT_DUPLICATE;
  info.get_name = GetName;
  info.create = Create;
  info.destroy = Destroy;
  info.update = UpdateSettings;
  info.get_defaults = Defaults;
  info.get_properties = Properties;
  obs_register_source(&info);
}

}  // namespace pelko::studio
