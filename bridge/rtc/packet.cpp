/*
 * Parses and writes RTP and RTCP packets in network byte order. parseRTP reads the fixed header,
 * the CSRCs, a header extension split into elements according to its profile, and padding.
 * serializeRTPHeader and serializeRTP write the same layout back. parseRTCP walks a compound
 * datagram into a list of variants, keeping unknown types as raw copies, and serializeRTCP writes
 * the list back through packetWriter, which fills in each length when it goes out of scope. Bounds
 * checks subtract from the bytes remaining rather than add to the offset, so large lengths cannot
 * overflow.
 */
#include "bridge/rtc/packet.h"

#include <cstring>

namespace meetrelay::rtc {

namespace {

uint16_t get16(const uint8_t* p) {
  return static_cast<uint16_t>(p[0] << 8 | p[1]);
}
uint32_t get32(const uint8_t* p) {
  return static_cast<uint32_t>(p[0]) << 24 | static_cast<uint32_t>(p[1]) << 16 |
         static_cast<uint32_t>(p[2]) << 8 | p[3];
}
void put16(uint8_t* p, uint16_t v) {
  p[0] = static_cast<uint8_t>(v >> 8);
  p[1] = static_cast<uint8_t>(v);
}
void put32(uint8_t* p, uint32_t v) {
  p[0] = static_cast<uint8_t>(v >> 24);
  p[1] = static_cast<uint8_t>(v >> 16);
  p[2] = static_cast<uint8_t>(v >> 8);
  p[3] = static_cast<uint8_t>(v);
}
void append16(std::vector<uint8_t>& out, uint16_t v) {
  out.push_back(static_cast<uint8_t>(v >> 8));
  out.push_back(static_cast<uint8_t>(v));
}
void append32(std::vector<uint8_t>& out, uint32_t v) {
  append16(out, static_cast<uint16_t>(v >> 16));
  append16(out, static_cast<uint16_t>(v));
}

// 0xBEDE marks the one-byte element form; profiles 0x1000 to 0x100F mark the two-byte form, whose
// low four bits the mask ignores.
constexpr uint16_t kOneByteProfile = 0xBEDE;
bool twoByteProfile(uint16_t profile) {
  return (profile & 0xFFF0) == 0x1000;
}

// Other profiles are kept as one element with id 0 holding the whole block, so serialization
// writes it back unchanged.
error parseExtensions(uint16_t profile, const uint8_t* p, size_t n, std::vector<rtpExtension>& out) {
  if (profile != kOneByteProfile && !twoByteProfile(profile)) {
    out.push_back({0, std::vector<uint8_t>(p, p + n)});
    return {};
  }
  bool one = profile == kOneByteProfile;
  size_t i = 0;
  while (i < n) {
    if (p[i] == 0) {  // padding between elements
      ++i;
      continue;
    }
    uint8_t id;
    size_t length;
    if (one) {
      id = p[i] >> 4;
      // One-byte form: the high nibble is the id and the low nibble is the length minus one, so
      // 0x32 is id 3 with 3 bytes.
      length = (p[i] & 0x0F) + 1u;
      if (id == 15) break;  // the rest is to be ignored
      ++i;
    } else {
      if (i + 2 > n) return error("RTP extension element cut short");
      id = p[i];
      length = p[i + 1];
      i += 2;
    }
    if (length > n - i) return error("RTP extension element longer than its block");
    out.push_back({id, std::vector<uint8_t>(p + i, p + i + length)});
    i += length;
  }
  return {};
}

size_t extensionBodySize(const rtpHeader& h) {
  size_t n = 0;
  if (h.extensionProfile == kOneByteProfile) {
    for (const auto& e : h.extensions) n += 1 + e.payload.size();
  } else if (twoByteProfile(h.extensionProfile)) {
    for (const auto& e : h.extensions) n += 2 + e.payload.size();
  } else {
    for (const auto& e : h.extensions) n += e.payload.size();
  }
  // Rounded up to whole 32-bit words; e.g. one-byte elements of 1 and 2 bytes take 2 + 3 = 5
  // bytes, written as 8.
  return (n + 3) / 4 * 4;
}

}  // namespace

error parseRTP(std::span<const uint8_t> bytes, rtpPacket& packet) {
  const uint8_t* b = bytes.data();
  size_t n = bytes.size();
  if (n < 12) return error("RTP packet shorter than its header");
  if ((b[0] >> 6) != 2) return error("not RTP version 2");
  rtpHeader& h = packet.header;
  h = rtpHeader{};
  h.padding = (b[0] & 0x20) != 0;
  h.extension = (b[0] & 0x10) != 0;
  h.marker = (b[1] & 0x80) != 0;
  h.payloadType = b[1] & 0x7F;
  h.sequenceNumber = get16(b + 2);
  h.timestamp = get32(b + 4);
  h.ssrc = get32(b + 8);
  size_t at = 12;
  // The CSRC count is the low four bits, so at most 15 entries follow the fixed 12 bytes.
  size_t csrcs = b[0] & 0x0F;
  if (n - at < csrcs * 4) return error("RTP CSRC list cut short");
  for (size_t i = 0; i < csrcs; ++i, at += 4) h.csrc.push_back(get32(b + at));
  if (h.extension) {
    if (n - at < 4) return error("RTP extension header cut short");
    h.extensionProfile = get16(b + at);
    // The length counts 32-bit words after the 4-byte profile and length field; e.g. 2 means 8
    // bytes.
    size_t length = size_t{get16(b + at + 2)} * 4;
    at += 4;
    if (n - at < length) return error("RTP extension longer than the packet");
    if (error e = parseExtensions(h.extensionProfile, b + at, length, h.extensions)) return e;
    at += length;
  }
  size_t end = n;
  packet.paddingSize = 0;
  if (h.padding) {
    // The packet's last byte counts the padding, itself included; a zero count, or one that
    // reaches into the header, is rejected.
    uint8_t count = b[n - 1];
    if (count == 0 || count > n - at) return error("RTP padding longer than the payload");
    packet.paddingSize = count;
    end -= count;
  }
  // The payload refers into `bytes`, so it is valid only as long as the caller's buffer.
  packet.payload = bytes.subspan(at, end - at);
  return {};
}

size_t rtpHeaderSize(const rtpHeader& h) {
  // Capped at 15 CSRCs, the most the four-bit count can express, the same cap serializeRTPHeader
  // uses.
  size_t n = 12 + 4 * std::min<size_t>(h.csrc.size(), 15);
  if (h.extension) n += 4 + extensionBodySize(h);
  return n;
}

// `out` must hold rtpHeaderSize(h) bytes; the SSRC and payload type come from the arguments,
// everything else from `h`.
size_t serializeRTPHeader(const rtpHeader& h, uint32_t ssrc, uint8_t payloadType, uint8_t* out) {
  size_t csrcs = std::min<size_t>(h.csrc.size(), 15);
  out[0] = static_cast<uint8_t>(0x80 | (h.padding ? 0x20 : 0) | (h.extension ? 0x10 : 0) | csrcs);
  out[1] = static_cast<uint8_t>((h.marker ? 0x80 : 0) | (payloadType & 0x7F));
  put16(out + 2, h.sequenceNumber);
  put32(out + 4, h.timestamp);
  put32(out + 8, ssrc);
  size_t at = 12;
  for (size_t i = 0; i < csrcs; ++i, at += 4) put32(out + at, h.csrc[i]);
  if (!h.extension) return at;
  size_t body = extensionBodySize(h);
  put16(out + at, h.extensionProfile);
  put16(out + at + 2, static_cast<uint16_t>(body / 4));
  at += 4;
  size_t start = at;
  for (const auto& e : h.extensions) {
    if (h.extensionProfile == kOneByteProfile) {
      // Length minus one goes in the low nibble; e.g. a 4-byte element with id 5 is written as
      // 0x53.
      out[at++] = static_cast<uint8_t>(e.id << 4 | ((e.payload.size() - 1) & 0x0F));
    } else if (twoByteProfile(h.extensionProfile)) {
      out[at++] = e.id;
      out[at++] = static_cast<uint8_t>(e.payload.size());
    }
    if (!e.payload.empty()) std::memcpy(out + at, e.payload.data(), e.payload.size());
    at += e.payload.size();
  }
  while (at < start + body) out[at++] = 0;
  return at;
}

std::vector<uint8_t> serializeRTP(const rtpPacket& p) {
  // Sized for header, payload and padding; the padding bytes stay zero except the last, which
  // holds their count.
  std::vector<uint8_t> out(rtpHeaderSize(p.header) + p.payload.size() + p.paddingSize);
  size_t at = serializeRTPHeader(p.header, p.header.ssrc, p.header.payloadType, out.data());
  if (!p.payload.empty()) std::memcpy(out.data() + at, p.payload.data(), p.payload.size());
  if (p.paddingSize) out.back() = p.paddingSize;
  return out;
}

namespace {

// RTCP packet types: sender report, receiver report, transport-layer feedback and payload-specific
// feedback.
constexpr uint8_t kSR = 200, kRR = 201, kRTPFB = 205, kPSFB = 206;

error parseBlocks(const uint8_t* p, size_t n, size_t count, std::vector<receptionReport>& out) {
  // Each reception report block is 24 bytes, and their count comes from the header's five-bit
  // field.
  if (n < count * 24) return error("RTCP report blocks cut short");
  for (size_t i = 0; i < count; ++i, p += 24) {
    receptionReport r;
    r.ssrc = get32(p);
    r.fractionLost = p[4];
    // Cumulative loss is a 24-bit field sharing its word with the one-byte fraction lost.
    r.totalLost = get32(p + 4) & 0xFFFFFF;
    r.lastSequenceNumber = get32(p + 8);
    r.jitter = get32(p + 12);
    r.lastSenderReport = get32(p + 16);
    r.delay = get32(p + 20);
    out.push_back(r);
  }
  return {};
}

void appendBlocks(std::vector<uint8_t>& out, const std::vector<receptionReport>& reports) {
  for (const auto& r : reports) {
    append32(out, r.ssrc);
    append32(out, static_cast<uint32_t>(r.fractionLost) << 24 | (r.totalLost & 0xFFFFFF));
    append32(out, r.lastSequenceNumber);
    append32(out, r.jitter);
    append32(out, r.lastSenderReport);
    append32(out, r.delay);
  }
}

// One packet: header first, length fixed up at the end, padded to 32 bits.
class packetWriter {
 public:
  // The length is written as zero here and filled in by the destructor, so each writer must go out
  // of scope before the next packet starts.
  packetWriter(std::vector<uint8_t>& out, uint8_t count, uint8_t type) : out_(out), start_(out.size()) {
    out_.push_back(static_cast<uint8_t>(0x80 | (count & 0x1F)));
    out_.push_back(type);
    append16(out_, 0);
  }
  ~packetWriter() {
    while ((out_.size() - start_) % 4) out_.push_back(0);
    // RTCP length is 32-bit words minus one; e.g. a 12-byte picture loss indication is written as
    // 2.
    put16(out_.data() + start_ + 2, static_cast<uint16_t>((out_.size() - start_) / 4 - 1));
  }
  packetWriter(const packetWriter&) = delete;
  packetWriter& operator=(const packetWriter&) = delete;

 private:
  std::vector<uint8_t>& out_;
  size_t start_;
};

}  // namespace

error parseRTCP(std::span<const uint8_t> bytes, std::vector<rtcpPacket>& packets) {
  const uint8_t* b = bytes.data();
  size_t n = bytes.size();
  if (n == 0) return error("empty RTCP packet");
  size_t at = 0;
  while (at < n) {
    if (n - at < 4) return error("RTCP header cut short");
    const uint8_t* p = b + at;
    if ((p[0] >> 6) != 2) return error("not RTCP version 2");
    // E.g. a length field of 6 means (6 + 1) * 4 = 28 bytes, a sender report without blocks.
    size_t size = (size_t{get16(p + 2)} + 1) * 4;
    if (size > n - at) return error("RTCP packet longer than the datagram");
    size_t body = size;
    // With the padding bit set, the last byte of this packet, not of the datagram, says how much
    // to cut from the body.
    if (p[0] & 0x20) {
      uint8_t pad = p[size - 1];
      if (pad == 0 || pad > size - 4) return error("RTCP padding longer than the packet");
      body -= pad;
    }
    uint8_t count = p[0] & 0x1F;
    uint8_t type = p[1];
    if (type == kSR) {
      // 28 bytes: the 4-byte header, the sender SSRC and 20 bytes of sender info.
      if (body < 28) return error("RTCP sender report cut short");
      senderReport sr;
      sr.ssrc = get32(p + 4);
      sr.ntpTime = uint64_t{get32(p + 8)} << 32 | get32(p + 12);
      sr.rtpTime = get32(p + 16);
      sr.packetCount = get32(p + 20);
      sr.octetCount = get32(p + 24);
      if (error e = parseBlocks(p + 28, body - 28, count, sr.reports)) return e;
      // The bytes after the blocks, up to the padding, are kept as profile extensions.
      sr.profileExtensions.assign(p + 28 + 24 * count, p + body);
      packets.emplace_back(std::move(sr));
    } else if (type == kRR) {
      if (body < 8) return error("RTCP receiver report cut short");
      receiverReport rr;
      rr.ssrc = get32(p + 4);
      if (error e = parseBlocks(p + 8, body - 8, count, rr.reports)) return e;
      rr.profileExtensions.assign(p + 8 + 24 * count, p + body);
      packets.emplace_back(std::move(rr));
    } else if ((type == kRTPFB && count == 1) || (type == kPSFB && (count == 1 || count == 4))) {
      if (body < 12) return error("RTCP feedback cut short");
      uint32_t sender = get32(p + 4), media = get32(p + 8);
      if (type == kRTPFB) {
        transportLayerNack nack{sender, media, {}};
        // Each NACK item is a packet ID and a mask of following lost packets; a trailing partial
        // item is ignored.
        for (size_t i = 12; i + 4 <= body; i += 4) nack.nacks.push_back({get16(p + i), get16(p + i + 2)});
        packets.emplace_back(std::move(nack));
      } else if (count == 1) {
        packets.emplace_back(pictureLossIndication{sender, media});
      } else {
        fullIntraRequest fir{sender, media, {}};
        // FIR entries are 8 bytes each: an SSRC, then a one-byte sequence number and three
        // reserved bytes.
        for (size_t i = 12; i + 8 <= body; i += 8) fir.entries.push_back({get32(p + i), p[i + 4]});
        packets.emplace_back(std::move(fir));
      }
    } else {
      // Unknown packets keep all `size` bytes, header and padding included, so serializeRTCP can
      // copy them back whole.
      packets.emplace_back(rawPacket{type, count, std::vector<uint8_t>(p, p + size)});
    }
    at += size;
  }
  return {};
}

std::vector<uint8_t> serializeRTCP(const std::vector<rtcpPacket>& packets) {
  std::vector<uint8_t> out;
  for (const auto& packet : packets) {
    if (auto* sr = std::get_if<senderReport>(&packet)) {
      // At most 31 blocks fit the five-bit count; any beyond that are not written.
      size_t blocks = std::min<size_t>(sr->reports.size(), 31);
      packetWriter w(out, static_cast<uint8_t>(blocks), kSR);
      append32(out, sr->ssrc);
      append32(out, static_cast<uint32_t>(sr->ntpTime >> 32));
      append32(out, static_cast<uint32_t>(sr->ntpTime));
      append32(out, sr->rtpTime);
      append32(out, sr->packetCount);
      append32(out, sr->octetCount);
      appendBlocks(out, {sr->reports.begin(), sr->reports.begin() + static_cast<long>(blocks)});
      out.insert(out.end(), sr->profileExtensions.begin(), sr->profileExtensions.end());
    } else if (auto* rr = std::get_if<receiverReport>(&packet)) {
      size_t blocks = std::min<size_t>(rr->reports.size(), 31);
      packetWriter w(out, static_cast<uint8_t>(blocks), kRR);
      append32(out, rr->ssrc);
      appendBlocks(out, {rr->reports.begin(), rr->reports.begin() + static_cast<long>(blocks)});
      out.insert(out.end(), rr->profileExtensions.begin(), rr->profileExtensions.end());
    } else if (auto* pli = std::get_if<pictureLossIndication>(&packet)) {
      packetWriter w(out, 1, kPSFB);
      append32(out, pli->senderSSRC);
      append32(out, pli->mediaSSRC);
    } else if (auto* fir = std::get_if<fullIntraRequest>(&packet)) {
      packetWriter w(out, 4, kPSFB);
      append32(out, fir->senderSSRC);
      append32(out, fir->mediaSSRC);
      for (const auto& e : fir->entries) {
        append32(out, e.ssrc);
        // The sequence number sits in the top byte of the second word; the other three bytes are
        // reserved.
        append32(out, static_cast<uint32_t>(e.sequenceNumber) << 24);
      }
    } else if (auto* nack = std::get_if<transportLayerNack>(&packet)) {
      packetWriter w(out, 1, kRTPFB);
      append32(out, nack->senderSSRC);
      append32(out, nack->mediaSSRC);
      for (const auto& pair : nack->nacks) {
        append16(out, pair.packetID);
        append16(out, pair.lostPackets);
      }
    } else if (auto* raw = std::get_if<rawPacket>(&packet)) {
      // Kept whole; only a length that is a multiple of 32 bits is a packet.
      if (raw->bytes.size() >= 4 && raw->bytes.size() % 4 == 0) {
        out.insert(out.end(), raw->bytes.begin(), raw->bytes.end());
      }
    }
  }
  return out;
}

// The SSRCs a packet is about: report blocks, or the media SSRC of feedback; raw packets and
// reports without blocks give an empty list.
std::vector<uint32_t> destinationSSRC(const rtcpPacket& packet) {
  std::vector<uint32_t> out;
  if (auto* sr = std::get_if<senderReport>(&packet)) {
    for (const auto& r : sr->reports) out.push_back(r.ssrc);
  } else if (auto* rr = std::get_if<receiverReport>(&packet)) {
    for (const auto& r : rr->reports) out.push_back(r.ssrc);
  } else if (auto* pli = std::get_if<pictureLossIndication>(&packet)) {
    out.push_back(pli->mediaSSRC);
  } else if (auto* fir = std::get_if<fullIntraRequest>(&packet)) {
    // RFC 5104: the media SSRC of a FIR is unused; its entries name the streams.
    for (const auto& e : fir->entries) out.push_back(e.ssrc);
  } else if (auto* nack = std::get_if<transportLayerNack>(&packet)) {
    out.push_back(nack->mediaSSRC);
  }
  return out;
}

}  // namespace meetrelay::rtc
