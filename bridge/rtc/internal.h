#pragma once
// Shared between the track and the connection code; GStreamer stays in here.
#include <gst/gst.h>

#include <atomic>
#include <condition_variable>
#include <deque>
#include <memory>
#include <mutex>
#include <vector>

#include "bridge/rtc/rtc.h"

namespace meetrelay::rtc {

// Calls gst_init once.
void initGst();

// One track in one peer connection: where its packets go and what came back.
struct binding {
  binding(GstPad* out, mediaKind kind, uint32_t ssrc);
  ~binding();
  binding(const binding&) = delete;
  binding& operator=(const binding&) = delete;

  // Sends one packet down `out` on the caller's thread, stamped with the
  // pipeline's running time.
  GstFlowReturn push(GstBuffer* buffer);

  GstPad* out;                       // our pad feeding webrtcbin's sink pad (one reference)
  GstObject* transceiver = nullptr;  // its transceiver (one reference)
  const mediaKind kind;
  std::atomic<uint32_t> ssrc;
  std::atomic<uint32_t> rtxSSRC{0};
  std::atomic<uint8_t> payloadType{0};
  std::atomic<bool> live{false};    // keys negotiated, packets may flow
  std::atomic<bool> unused{false};  // the offer had no section of this kind
  bool secondLane = false;          // sent by the second thread (chosen once, at bind)
  std::shared_ptr<localTrack> track;

  std::mutex pushMu;          // one writer at a time on `out`
  GstClock* clock = nullptr;  // the pipeline's, taken at the first push (one reference)
  GstClockTime base = 0;

  // RTCP from the remote peer about this sender, one entry per compound.
  std::mutex mu;
  std::condition_variable arrived;
  std::deque<std::vector<rtcpPacket>> inbox;
  bool closed = false;

  void deliver(std::vector<rtcpPacket> packets);
  void close();
};

struct localTrack::bindings {
  std::mutex mu;
  std::vector<std::shared_ptr<binding>> list;
  size_t spread = 0;  // bindings made while the track had many, for the choice of lane
};

}  // namespace meetrelay::rtc
