/*
 * Stands in for a room's forward source. The source's RTP callback records each parsed packet's
 * SSRC, its (sequence, timestamp) pair and whether it carried header extensions, then pushes the
 * bytes to the queuedTrack of that kind. The RTCP callback hands the source's own sender reports
 * to senderReport for the current forward. subscribe wraps a fresh queuedTrack in a forward,
 * registers it in the bridge's tracks and runs relay on a detached thread. end and the destructor
 * end tracks so the relay's blocked read returns. mu guards the maps and recorded fields.
 */
#include "tests/bridge_rtc/standin.h"

#include <cstring>
#include <thread>

#include "bridge/relay.h"

namespace rtctest {

namespace rtc = meetrelay::rtc;

// Packets of the source handed to the relay's reads; a bounded queue, as a
// network socket would drop when nobody reads.
class queuedTrack : public meetrelay::remoteTrack {
 public:
  queuedTrack(rtc::mediaKind kind, uint32_t ssrc) : kind_(kind), ssrc_(ssrc) {}
  void push(std::span<const uint8_t> bytes) {
    std::lock_guard<std::mutex> lock(mu_);
    // Once more than 1000 packets wait, new ones are dropped, so the source's callback never
    // blocks on a slow reader.
    if (ended_ || queue_.size() > 1000) return;
    queue_.emplace_back(bytes.begin(), bytes.end());
    ready_.notify_one();
  }
  void end() {
    std::lock_guard<std::mutex> lock(mu_);
    ended_ = true;
    ready_.notify_all();
  }
  rtc::error read(std::span<uint8_t> buffer, size_t& length) override {
    std::unique_lock<std::mutex> lock(mu_);
    // Ending wins over queued packets: after end(), read returns the error even if packets remain.
    ready_.wait(lock, [&] { return ended_ || !queue_.empty(); });
    if (ended_) return rtc::error("track ended");
    auto& p = queue_.front();
    // A packet longer than the buffer is cut to the buffer's size, and the rest is lost.
    length = std::min(p.size(), buffer.size());
    std::memcpy(buffer.data(), p.data(), length);
    queue_.pop_front();
    return {};
  }
  rtc::mediaKind kind() const override { return kind_; }
  uint32_t ssrc() const override { return ssrc_; }
  rtc::codecCapability codec() const override { return meetrelay::feed::source::codec(kind_); }

 private:
  rtc::mediaKind kind_;
  uint32_t ssrc_;
  std::mutex mu_;
  std::condition_variable ready_;
  std::deque<std::vector<uint8_t>> queue_;
  bool ended_ = false;
};

namespace {

class publisher : public meetrelay::remoteParticipant {
 public:
  explicit publisher(meetrelay::feed::source& s) : source_(s) {}
  rtc::error writePictureLoss(uint32_t ssrc) override {
    // Only the source's video SSRC can ask for a key frame; audio or any other SSRC gets an error.
    if (ssrc != source_.ssrc(rtc::mediaKind::video)) return rtc::error("not the source's picture");
    source_.requestKeyFrame();
    return {};
  }

 private:
  meetrelay::feed::source& source_;
};

}  // namespace

standIn::standIn(meetrelay::bridge& b, meetrelay::feed::options o) : b_(b) {
  rtc::error err;
  source = meetrelay::feed::source::start(
      o,
      [this](rtc::mediaKind kind, std::span<const uint8_t> bytes) {
        std::shared_ptr<queuedTrack> t;
        rtc::rtpPacket p;
        // parseRTP yields an error that is empty on success, so `parsed` is its negation.
        bool parsed = !rtc::parseRTP(bytes, p);
        {
          std::lock_guard<std::mutex> lock(mu);
          if (parsed) {
            ssrc_[kind] = p.header.ssrc;
            sent[p.header.ssrc].insert({p.header.sequenceNumber, p.header.timestamp});
            sawExtensions = sawExtensions || p.header.extension;
          }
          auto it = remote_.find(kind);
          if (it != remote_.end()) t = it->second;
        }
        // The push happens outside mu, so the queue's lock is never taken while mu is held.
        if (t) t->push(bytes);
      },
      [this](rtc::mediaKind kind, std::span<const uint8_t> bytes) {
        std::vector<rtc::rtcpPacket> packets;
        rtc::parseRTCP(bytes, packets);
        for (auto& p : packets) {
          auto* sr = std::get_if<rtc::senderReport>(&p);
          if (!sr) continue;
          std::shared_ptr<meetrelay::forward> f;
          {
            // `source` may not be set yet: the source's own SSRC is that of
            // its packets.
            std::lock_guard<std::mutex> lock(mu);
            // A report arriving before any RTP packet of its kind is skipped, because ssrc_ has no
            // entry for that kind yet.
            if (!passReports || !ssrc_.count(kind) || sr->ssrc != ssrc_[kind]) continue;
            reports.push_back(*sr);
            auto it = forwards_.find(kind);
            if (it != forwards_.end()) f = it->second;
          }
          if (f) meetrelay::senderReport(b_, f, *sr);
        }
      },
      err);
  if (err) error = err.message();
}

standIn::~standIn() {
  // Tracks are copied under the lock and ended outside it. Clearing forwards_ keeps reports that
  // arrive before stop() away from senderReport.
  std::map<rtc::mediaKind, std::shared_ptr<queuedTrack>> remote;
  {
    std::lock_guard<std::mutex> lock(mu);
    remote = remote_;
    forwards_.clear();
  }
  for (auto& [kind, t] : remote) t->end();
  if (source) source->stop();
}

std::shared_ptr<meetrelay::forward> standIn::subscribe(rtc::mediaKind kind) {
  // The source must have started: `source` is dereferenced with no check.
  auto t = std::make_shared<queuedTrack>(kind, source->ssrc(kind));
  rtc::error err;
  auto f = std::make_shared<meetrelay::forward>();
  f->local = rtc::localTrack::create(t->codec(), std::string(rtc::kindName(kind)), "review", err);
  if (err) {
    error = err.message();
    return nullptr;
  }
  f->remote = t;
  f->rp = std::make_shared<publisher>(*source);
  std::shared_ptr<queuedTrack> old;
  {
    std::lock_guard<std::mutex> lock(mu);
    if (remote_.count(kind)) old = remote_[kind];
    remote_[kind] = t;
    forwards_[kind] = f;
  }
  // The replaced track is ended only after the swap, so its relay's read fails while new packets
  // already reach the new track.
  if (old) old->end();
  {
    std::lock_guard<std::mutex> lock(b_.mu);
    b_.tracks[std::string(rtc::kindName(kind))] = f;
  }
  // The relay holds the forward by shared_ptr and the bridge by reference, so the bridge must
  // outlive the detached thread.
  std::thread([&b = b_, f] { meetrelay::relay(b, f); }).detach();
  return f;
}

void standIn::end(rtc::mediaKind kind) {
  std::shared_ptr<queuedTrack> t;
  {
    std::lock_guard<std::mutex> lock(mu);
    // Ending a kind that was never subscribed, or was already ended, does nothing.
    if (!remote_.count(kind)) return;
    t = remote_[kind];
    remote_.erase(kind);
    forwards_.erase(kind);
  }
  t->end();
}

}  // namespace rtctest
