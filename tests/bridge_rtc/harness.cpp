/*
 * Builds WHEP sessions the way the endpoint does and feeds them from the forward source. The
 * constructor creates one local track per kind and, when live, starts the source with relay() and
 * report() as its RTP and RTCP callbacks. relay() strips header extensions, logs each packet and
 * writes it to the shared track, while report() rewrites the room's sender reports for each
 * session. The player calls accept() for each offer, which opens a loopback peer connection,
 * answers and starts one feedback thread per sender. `mu` guards the sessions, answers, packet log
 * and reports shared by these threads.
 */
#include "tests/bridge_rtc/harness.h"

#include <regex>

namespace rtctest {

namespace rtc = meetrelay::rtc;

// NTP keeps seconds since 1900 in the high 32 bits and a fraction of 2^32 in the low ones;
// 2208988800 is the seconds from 1900 to 1970. Example: a high word of 2208988801 and a low word
// of 0x80000000 give 1 s plus 0.5 s, so 1500 ms.
double ntpToUnixMs(uint64_t ntp) {
  double seconds = static_cast<double>(ntp >> 32) - 2208988800.0;
  return seconds * 1000.0 + static_cast<double>(ntp & 0xFFFFFFFF) * 1000.0 / 4294967296.0;
}

// Throws when the session has no sender of `kind`.
uint32_t session::ssrc(mediaKind kind) const {
  return senders.at(kind)->getParameters().encodings.at(0).ssrc;
}

// Closes the connection before joining the feedback threads, whose loops run until readRTCP
// reports an error.
session::~session() {
  if (pc) pc->close();
  for (auto& t : feedback) t.join();
}

// The player's WHEP handler is accept() on this harness. A track that cannot be created leaves its
// message in `error` and construction goes on; audio is skipped when the options turn it off.
harness::harness(meetrelay::feed::options o, bool live)
    : chromium([this](const std::string& offer, std::string& body) { return accept(offer, body); }) {
  rtc::error err;
  for (auto kind : {mediaKind::video, mediaKind::audio}) {
    if (kind == mediaKind::audio && !o.audio) continue;
    tracks[kind] = rtc::localTrack::create(meetrelay::feed::source::codec(kind),
                                           std::string(rtc::kindName(kind)), "review", err);
    if (err) error = err.message();
  }
  // Without `live`, `source` stays null, so report() never runs and feedback() sends no key-frame
  // requests.
  if (!live) return;
  source = meetrelay::feed::source::start(
      o, [this](mediaKind kind, std::span<const uint8_t> bytes) { relay(kind, bytes); },
      [this](mediaKind kind, std::span<const uint8_t> bytes) { report(kind, bytes); }, err);
  if (err) error = err.message();
}

harness::~harness() {
  chromium.quit();
  if (source) source->stop();
  std::lock_guard<std::mutex> lock(mu);
  sessions.clear();
}

session& harness::at(size_t i) {
  std::lock_guard<std::mutex> lock(mu);
  return *sessions.at(i);
}

size_t harness::count() {
  std::lock_guard<std::mutex> lock(mu);
  return sessions.size();
}

size_t harness::sentCount(uint32_t ssrc) {
  std::lock_guard<std::mutex> lock(mu);
  return sent[ssrc].size();
}

void harness::relay(mediaKind kind, std::span<const uint8_t> bytes) {
  rtc::rtpPacket p;
  // Bytes that do not parse as RTP are dropped without a trace.
  if (rtc::parseRTP(bytes, p)) return;
  if (p.header.extension) sawExtensions = true;
  // With the extensions cleared, what reaches the wire has no header extension, as the Chromium
  // test checks; `sawExtensions` still records that the source sent some.
  p.header.extension = false;
  p.header.extensions.clear();
  if (keepLog) {
    std::lock_guard<std::mutex> lock(mu);
    // Logged as (sequence number, timestamp) by the source SSRC, so tests can match each session's
    // outgoing packets against what was relayed.
    sent[p.header.ssrc].push_back({p.header.sequenceNumber, p.header.timestamp});
  }
  tracks.at(kind)->writeRTP(p);
}

namespace {

// Takes the report by value, gives it the session's own SSRC and drops its reception report
// blocks.
rtc::senderReport rewritten(rtc::senderReport r, const session& s, mediaKind kind) {
  r.ssrc = s.ssrc(kind);
  r.reports.clear();
  return r;
}

// The gathering promise is taken before setLocalDescription so completion cannot be missed;
// waiting on it makes the returned SDP carry every candidate, since the exchange has no trickle.
rtc::error answer(session& s, const std::string& offer, std::string& sdp) {
  if (rtc::error e = s.pc->setRemoteDescription({rtc::sessionDescription::type::offer, offer})) return e;
  rtc::sessionDescription a;
  if (rtc::error e = s.pc->createAnswer(a)) return e;
  auto gathered = s.pc->gatheringCompletePromise();
  if (rtc::error e = s.pc->setLocalDescription(a)) return e;
  gathered.wait();
  sdp = s.pc->localDescription().sdp;
  return {};
}

}  // namespace

// The room's sender reports, rewritten for each session's own stream.
void harness::report(mediaKind kind, std::span<const uint8_t> bytes) {
  // Only sender reports from the source's SSRC for this kind are used; other packets in the
  // compound RTCP are skipped. lastReport and reports are kept even when relaying is off, because
  // `continue` comes after them.
  std::vector<rtc::rtcpPacket> packets;
  rtc::parseRTCP(bytes, packets);
  for (auto& p : packets) {
    auto* sr = std::get_if<rtc::senderReport>(&p);
    if (!sr || sr->ssrc != source->ssrc(kind)) continue;
    std::vector<std::pair<std::shared_ptr<rtc::peerConnection>, rtc::senderReport>> writes;
    {
      std::lock_guard<std::mutex> lock(mu);
      lastReport[kind] = *sr;
      reports.push_back(*sr);
      if (!relayReports) continue;
      for (auto& s : sessions) writes.push_back({s->pc, rewritten(*sr, *s, kind)});
    }
    // Writes happen after the lock is released, so writeRTCP is never called with `mu` held.
    for (auto& [pc, r] : writes) pc->writeRTCP({r});
  }
}

// Returns the HTTP status: 500 when no connection could be opened, 400 when the offer could not be
// answered, 201 with the answer SDP in `body`. Only a successful session is stored.
int harness::accept(const std::string& offer, std::string& body) {
  auto s = std::make_unique<session>();
  if (rtc::error e = open(*s)) {
    body = e.message();
    return 500;
  }
  if (rtc::error e = answer(*s, offer, body)) {
    s->pc->close();
    body = e.message();
    return 400;
  }
  std::smatch m;
  if (std::regex_search(body, m, std::regex(R"(a=candidate:\S+ 1 UDP \d+ 127\.0\.0\.1 (\d+) typ host)"))) {
    s->port = static_cast<uint16_t>(std::stoi(m[1]));
  }
  // Callbacks and threads hold this raw pointer; it stays valid while the session is in
  // `sessions`, and ~session closes the connection and joins the threads before the session is
  // freed.
  session* raw = s.get();
  // On connecting, the last report of each kind at once (the replay).
  s->pc->onConnectionStateChange([this, raw](rtc::peerConnectionState state) {
    if (state != rtc::peerConnectionState::connected) return;
    raw->connected = true;
    std::vector<rtc::senderReport> replay;
    {
      std::lock_guard<std::mutex> lock(mu);
      if (!relayReports) return;
      for (auto& [kind, sr] : lastReport) replay.push_back(rewritten(sr, *raw, kind));
    }
    for (auto& r : replay) raw->pc->writeRTCP({r});
  });
  // One thread per sender, each reading that sender's RTCP.
  for (auto& [kind, sender] : s->senders) {
    s->feedback.emplace_back([this, raw, kind = kind, sender = sender] { feedback(*raw, kind, *sender); });
  }
  std::lock_guard<std::mutex> lock(mu);
  answers.push_back(body);
  sessions.push_back(std::move(s));
  return 201;
}

rtc::error harness::open(session& s) {
  rtc::mediaEngine engine;
  for (auto& [kind, track] : tracks) {
    if (kind == mediaKind::video) {
      // RTX takes payload type 97 and apt=96 ties it to video on 96; audio uses 111.
      if (rtc::error e = engine.registerCodec({{"video/rtx", 90000, 0, "apt=96", {}}, 97}, kind)) return e;
    }
    uint8_t pt = kind == mediaKind::video ? 96 : 111;
    if (rtc::error e = engine.registerCodec({track->codec(), pt}, kind)) return e;
  }
  rtc::interceptorRegistry registry;
  // NACK handling is what lets the session answer the player's NACKs with retransmissions on the
  // RTX SSRC.
  if (rtc::error e = rtc::configureNack(engine, registry)) return e;
  rtc::settingEngine settings;
  // UDP over IPv4 on 127.x addresses only, loopback included, so the answer carries exactly the
  // kind of candidate accept() searches for.
  settings.networkTypes = {rtc::networkType::udp4};
  settings.includeLoopbackCandidate = true;
  settings.ipFilter = [](std::string_view a) { return a.starts_with("127."); };
  rtc::error err;
  s.pc = rtc::peerConnection::create(engine, settings, registry, {}, err);
  if (err) return err;
  for (auto& [kind, track] : tracks) {
    s.senders[kind] = s.pc->addTrack(track, err);
    if (err) return err;
  }
  return {};
}

// Every picture-loss or full-intra request becomes one key-frame request.
void harness::feedback(session& s, mediaKind kind, rtc::rtpSender& sender) {
  std::vector<rtc::rtcpPacket> packets;
  // Runs until readRTCP returns an error. Key-frame requests go upstream only for video and only
  // when a source runs, while the counters count every kind.
  while (!sender.readRTCP(packets)) {
    for (auto& p : packets) {
      bool pli = std::holds_alternative<rtc::pictureLossIndication>(p);
      bool fir = std::holds_alternative<rtc::fullIntraRequest>(p);
      if ((pli || fir) && kind == mediaKind::video && source) source->requestKeyFrame();
      if (pli) ++s.pli;
      if (fir) ++s.fir;
      if (std::holds_alternative<rtc::transportLayerNack>(p)) ++s.nack;
      if (std::holds_alternative<rtc::receiverReport>(p)) ++s.receiverReports;
    }
  }
}

}  // namespace rtctest
