/*
 * Moves media from the room to every viewer session. relay copies each RTP packet of a forward's
 * remote track to its local track. When the remote track ends, relay drops the forward from the
 * bridge's tracks if it is still the current one for its kind. senderReport and replay hold the
 * bridge's mutex only while collecting one rewritten report per session sender, and write them
 * after releasing it.
 */
#include "bridge/relay.h"

#include <mutex>
#include <string>
#include <utility>
#include <vector>

#include "bridge/whep.h"

namespace meetrelay {

void relay(bridge& b, std::shared_ptr<forward> f) {
  std::vector<uint8_t> buffer(1500);
  rtc::rtpPacket packet;
  for (;;) {
    size_t length = 0;
    // A read or a parse that reports an error ends the copying for good.
    if (f->remote->read(buffer, length)) break;
    if (rtc::parseRTP(std::span<const uint8_t>(buffer.data(), length), packet)) break;
    // Extensions were negotiated with the room, not with the player.
    packet.header.extension = false;
    packet.header.extensions.clear();
    f->local->writeRTP(packet);
  }
  std::string kind(rtc::kindName(f->remote->kind()));
  std::lock_guard<std::mutex> lock(b.mu);
  auto it = b.tracks.find(kind);
  // The comparison keeps a newer forward for the same kind, installed meanwhile, from being
  // erased.
  if (it != b.tracks.end() && it->second == f) b.tracks.erase(it);
}

std::optional<rtc::senderReport> reportFor(const rtc::senderReport& report, const rtc::rtpSender* sender) {
  if (!sender) return std::nullopt;
  auto params = sender->getParameters();
  if (params.encodings.empty()) return std::nullopt;
  rtc::senderReport out = report;
  // Each session's sender has its own SSRC, so the room's report is restamped with it; the room's
  // reception blocks are left out.
  out.ssrc = params.encodings.front().ssrc;
  out.reports.clear();
  return out;
}

namespace {

using writes = std::vector<std::pair<std::shared_ptr<rtc::peerConnection>, rtc::senderReport>>;

void send(const writes& pending) {
  for (const auto& [pc, report] : pending) pc->writeRTCP({report});
}

}  // namespace

void senderReport(bridge& b, const std::shared_ptr<forward>& f, const rtc::senderReport& report) {
  std::string kind(rtc::kindName(f->remote->kind()));
  writes pending;
  {
    std::lock_guard<std::mutex> lock(b.mu);
    auto it = b.tracks.find(kind);
    if (it == b.tracks.end() || it->second != f) return;
    // Kept so replay can give the latest report to a peer connection that connects later.
    f->lastSR = report;
    for (const auto& [id, s] : b.sessions) {
      auto sender = s->senders.find(kind);
      auto r = reportFor(report, sender == s->senders.end() ? nullptr : sender->second.get());
      if (r) pending.emplace_back(s->pc, std::move(*r));
    }
  }
  send(pending);
}

void replay(bridge& b, const std::shared_ptr<rtc::peerConnection>& pc,
            const std::map<std::string, std::shared_ptr<rtc::rtpSender>>& senders) {
  writes pending;
  {
    std::lock_guard<std::mutex> lock(b.mu);
    for (const auto& [kind, sender] : senders) {
      auto it = b.tracks.find(kind);
      if (it == b.tracks.end() || !it->second->lastSR) continue;
      auto r = reportFor(*it->second->lastSR, sender.get());
      if (r) pending.emplace_back(pc, std::move(*r));
    }
  }
  send(pending);
}

}  // namespace meetrelay
