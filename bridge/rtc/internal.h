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
  binding(GstElement* source, mediaKind kind, uint32_t ssrc);
  ~binding();
  binding(const binding&) = delete;
  binding& operator=(const binding&) = delete;

  GstElement* source;                // the appsrc feeding webrtcbin (one reference)
  GstObject* transceiver = nullptr;  // its transceiver (one reference)
  const mediaKind kind;
  std::atomic<uint32_t> ssrc;
  std::atomic<uint32_t> rtxSSRC{0};
  std::atomic<uint8_t> payloadType{0};
  std::atomic<bool> live{false};  // keys negotiated, packets may flow
  std::shared_ptr<localTrack> track;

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
};

}  // namespace meetrelay::rtc
