/*
 * Rewrites and reads SDP offers and answers as plain text, one media section at a time, where a
 * section runs from an "m=" line to the next one. plainOffer trims each section to the codecs
 * worth receiving. receivingOffer turns recvonly or inactive audio and video sections into
 * sendonly and records their mids in a set. quietAnswer takes that set and sets those sections'
 * directions in an answer to inactive, so the two must be called in that order with the same set.
 * offeredStreams reads the codecs and track id the offer gives each media SSRC. Every rewritten
 * description ends each line with CRLF.
 */
#include "bridge/livekit/sdp.h"

#include <strings.h>

#include <algorithm>
#include <set>
#include <vector>

namespace meetrelay::livekit {

namespace {

// Splits on LF and drops a trailing CR, so CRLF and bare LF both work; a final newline adds no
// empty last line, but blank lines inside are kept as empty entries.
std::vector<std::string_view> linesOf(std::string_view sdp) {
  std::vector<std::string_view> lines;
  size_t at = 0;
  while (at < sdp.size()) {
    size_t end = sdp.find('\n', at);
    if (end == std::string_view::npos) end = sdp.size();
    std::string_view line = sdp.substr(at, end - at);
    if (!line.empty() && line.back() == '\r') line.remove_suffix(1);
    lines.push_back(line);
    at = end + 1;
  }
  return lines;
}

// Runs of spaces give no empty words, so "a  b" yields two words.
std::vector<std::string_view> words(std::string_view text) {
  std::vector<std::string_view> out;
  size_t at = 0;
  while (at < text.size()) {
    size_t end = text.find(' ', at);
    if (end == std::string_view::npos) end = text.size();
    if (end > at) out.push_back(text.substr(at, end - at));
    at = end + 1;
  }
  return out;
}

// The number at the start of `text`, or -1.
long leadingNumber(std::string_view text, size_t& used) {
  long v = 0;
  used = 0;
  // Reads at most ten digits, so the value stays below 10^10; callers compare `used` with the text
  // length to tell a whole number from a prefix such as "96abc".
  while (used < text.size() && text[used] >= '0' && text[used] <= '9' && used < 10) {
    v = v * 10 + (text[used] - '0');
    ++used;
  }
  return used == 0 ? -1 : v;
}

// Payload type of an "a=rtpmap:", "a=fmtp:" or "a=rtcp-fb:" line, or -1.
long payloadOf(std::string_view line, std::string_view prefix, std::string_view& rest) {
  // Only payload types 0 to 127 count; "a=rtpmap:200 x" gives -1 like a line with another prefix.
  if (line.substr(0, prefix.size()) != prefix) return -1;
  line.remove_prefix(prefix.size());
  size_t used;
  long pt = leadingNumber(line, used);
  if (pt < 0 || pt > 127) return -1;
  rest = line.substr(used);
  if (!rest.empty() && rest.front() == ' ') rest.remove_prefix(1);
  return pt;
}

bool isDirection(std::string_view line) {
  return line == "a=sendrecv" || line == "a=sendonly" || line == "a=recvonly" || line == "a=inactive";
}

// Calls `section(mline, lines)` for each media section and copies the
// description with the lines it returns in place of the section's.
std::string eachSection(std::string_view sdp,
                        const std::function<void(std::string_view, std::vector<std::string>&)>& section) {
  auto lines = linesOf(sdp);
  std::string out;
  size_t i = 0;
  // Session-level lines are copied up to the first m-line, with blank lines left out.
  for (; i < lines.size() && lines[i].substr(0, 2) != "m="; ++i) {
    if (!lines[i].empty()) out.append(lines[i]).append("\r\n");
  }
  while (i < lines.size()) {
    size_t end = i + 1;
    while (end < lines.size() && lines[end].substr(0, 2) != "m=") ++end;
    std::vector<std::string> body;
    for (size_t j = i + 1; j < end; ++j) {
      if (!lines[j].empty()) body.emplace_back(lines[j]);
    }
    // The callback may rewrite the body lines in place; the m-line itself is always copied
    // unchanged.
    section(lines[i], body);
    out.append(lines[i]).append("\r\n");
    for (const auto& l : body) out.append(l).append("\r\n");
    i = end;
  }
  return out;
}

std::string midOf(const std::vector<std::string>& body) {
  for (const auto& l : body) {
    // The first "a=mid:" line wins, and a section without one yields an empty string.
    if (l.compare(0, 6, "a=mid:") == 0) return l.substr(6);
  }
  return {};
}

bool unwanted(std::string_view encoding) {
  // Compared without regard to case, so "RTX" and "rtx" are both dropped.
  static constexpr std::string_view kDropped[] = {"red", "rtx", "ulpfec", "flexfec-03"};
  for (auto d : kDropped) {
    if (encoding.size() == d.size() && strncasecmp(encoding.data(), d.data(), d.size()) == 0) return true;
  }
  return false;
}

}  // namespace

// Example: for "m=video 9 UDP/TLS/RTP/SAVPF 96 97 102" with 96 VP8, 97 rtx and 102 H264 carrying
// packetization-mode=1, and mimeOf giving "video/H264", 96 and 97 are dropped and the line becomes
// "m=video 9 UDP/TLS/RTP/SAVPF 102". Without a mime only 97 goes, and the line becomes "... 102
// 96".
std::string plainOffer(std::string_view sdp, const std::function<std::string(const std::string&)>& mimeOf) {
  auto lines = linesOf(sdp);
  std::string out;
  size_t i = 0;
  auto emit = [&](std::string_view line) {
    out.append(line);
    out.append("\r\n");
  };
  while (i < lines.size() && lines[i].substr(0, 2) != "m=") emit(lines[i++]);
  while (i < lines.size()) {
    size_t end = i + 1;
    while (end < lines.size() && lines[end].substr(0, 2) != "m=") ++end;
    std::set<long> dropped, modeOne;
    std::map<long, std::string> encoding;
    std::string trackId;
    for (size_t j = i + 1; j < end; ++j) {
      std::string_view rest;
      long pt = payloadOf(lines[j], "a=rtpmap:", rest);
      if (pt >= 0) {
        // The encoding name is the text before the first slash, such as "H264" in "H264/90000".
        encoding[pt] = std::string(rest.substr(0, rest.find('/')));
        if (unwanted(encoding[pt])) dropped.insert(pt);
      }
      if ((pt = payloadOf(lines[j], "a=fmtp:", rest)) >= 0 &&
          rest.find("packetization-mode=1") != std::string_view::npos) {
        modeOne.insert(pt);
      }
      if (lines[j].substr(0, 7) == "a=msid:") {
        auto w = words(lines[j].substr(7));
        // The track id is the second word of "a=msid:<stream> <track>".
        if (w.size() >= 2) trackId = std::string(w[1]);
      }
    }
    std::string mime = mimeOf && !trackId.empty() ? mimeOf(trackId) : "";
    // Keeps the part after the slash, so "video/VP8" gives "VP8"; a mime without a slash gives an
    // empty string and no filtering by name.
    std::string want = mime.substr(mime.find('/') == std::string::npos ? mime.size() : mime.find('/') + 1);
    if (!want.empty()) {
      for (auto& [pt, name] : encoding) {
        if (name.size() != want.size() || strncasecmp(name.data(), want.data(), want.size()) != 0)
          dropped.insert(pt);
      }
    }
    // Keep the m-line unless nothing would be left of it.
    auto m = words(lines[i]);
    std::vector<std::string_view> formats, first, later;
    for (size_t w = 3; w < m.size(); ++w) {
      size_t used;
      long pt = leadingNumber(m[w], used);
      // Only formats that are whole numbers can be dropped; formats using packetization mode 1
      // move to the front, and the rest keep their order.
      if (pt >= 0 && used == m[w].size() && dropped.count(pt)) continue;
      (modeOne.count(pt) ? first : later).push_back(m[w]);
    }
    size_t kept = first.size() + later.size();
    std::string mline;
    for (size_t w = 0; w < std::min<size_t>(3, m.size()); ++w) mline.append(w ? " " : "").append(m[w]);
    for (auto f : first) mline.append(" ").append(f);
    for (auto f : later) mline.append(" ").append(f);
    // When every format would be dropped, the original m-line is written and the dropped set is
    // cleared, so no attribute line of the section is removed either.
    if (kept == 0) dropped.clear();
    emit(kept == 0 ? lines[i] : std::string_view(mline));
    std::set<std::string> rtxSSRC;
    for (size_t j = i + 1; j < end; ++j) {
      std::string_view line = lines[j], rest;
      // FID groups are removed only when something was dropped, and the group's second SSRC is
      // remembered as a retransmission stream.
      if (line.substr(0, 17) == "a=ssrc-group:FID " && !dropped.empty()) {
        auto w = words(line.substr(17));
        if (w.size() == 2) rtxSSRC.insert(std::string(w[1]));
        continue;
      }
      bool drop = false;
      // Removes the rtpmap, fmtp and rtcp-fb lines of every dropped payload type.
      for (auto prefix : {"a=rtpmap:", "a=fmtp:", "a=rtcp-fb:"}) {
        long pt = payloadOf(line, prefix, rest);
        if (pt >= 0 && dropped.count(pt)) drop = true;
      }
      if (!drop) emit(line);
    }
    // Lines of retransmission SSRCs go with their group.
    if (!rtxSSRC.empty()) {
      std::string kept;
      // Rescans everything written so far, earlier sections included, and removes each
      // "a=ssrc:<id> " line of a remembered retransmission SSRC; blank lines are left out as well.
      for (auto l : linesOf(out)) {
        bool rtx = false;
        for (const auto& s : rtxSSRC) rtx = rtx || l.substr(0, 7 + s.size() + 1) == "a=ssrc:" + s + " ";
        if (!rtx && !l.empty()) kept.append(l).append("\r\n");
      }
      out = kept;
    }
    i = end;
  }
  return out;
}

std::string receivingOffer(std::string_view sdp, std::set<std::string>& quiet) {
  return eachSection(sdp, [&](std::string_view mline, std::vector<std::string>& body) {
    // Only audio and video sections are changed; data and other sections are left untouched.
    if (mline.substr(0, 8) != "m=audio " && mline.substr(0, 8) != "m=video ") return;
    for (auto& l : body) {
      // Each replaced direction adds the section's mid, or an empty string when it has none, to
      // `quiet`.
      if (l == "a=recvonly" || l == "a=inactive") {
        l = "a=sendonly";
        quiet.insert(midOf(body));
      }
    }
  });
}

std::string quietAnswer(std::string_view sdp, const std::set<std::string>& quiet) {
  return eachSection(sdp, [&](std::string_view, std::vector<std::string>& body) {
    // Sections are matched by mid, so a section whose mid was recorded gets each of its direction
    // attributes set to inactive.
    if (!quiet.count(midOf(body))) return;
    for (auto& l : body) {
      if (isDirection(l)) l = "a=inactive";
    }
  });
}

// Each SSRC is mapped to a copy of its section's whole codec table, keyed by payload type; an SSRC
// seen in a later section replaces the earlier entry.
std::map<uint32_t, offeredStream> offeredStreams(std::string_view sdp) {
  std::map<uint32_t, offeredStream> out;
  auto lines = linesOf(sdp);
  size_t i = 0;
  while (i < lines.size() && lines[i].substr(0, 2) != "m=") ++i;
  while (i < lines.size()) {
    size_t end = i + 1;
    while (end < lines.size() && lines[end].substr(0, 2) != "m=") ++end;
    offeredStream media;
    auto m = words(lines[i].substr(2));
    bool av = !m.empty() && (m[0] == "audio" || m[0] == "video");
    media.kind = !m.empty() && m[0] == "video" ? rtc::mediaKind::video : rtc::mediaKind::audio;
    std::string msidTrack;
    std::set<uint32_t> rtx;
    std::vector<uint32_t> ssrcs;
    std::map<uint32_t, std::string> ssrcTrack;
    // Lines of sections other than audio and video are not read, so those sections yield no
    // streams.
    for (size_t j = i + 1; j < end && av; ++j) {
      std::string_view line = lines[j], rest;
      long pt;
      if ((pt = payloadOf(line, "a=rtpmap:", rest)) >= 0) {
        auto parts = rest;
        auto& c = media.codecs[static_cast<uint8_t>(pt)];
        size_t slash = parts.find('/');
        // Builds the mime from the media word and the encoding, such as "video/VP8"; a clock rate
        // comes after the first slash and a channel count of 1 to 255 after the second, as in
        // "opus/48000/2".
        c.mimeType = std::string(m[0]) + "/" + std::string(parts.substr(0, slash));
        if (slash != std::string_view::npos) {
          parts.remove_prefix(slash + 1);
          size_t used;
          long rate = leadingNumber(parts, used);
          if (rate > 0) c.clockRate = static_cast<uint32_t>(rate);
          if (used < parts.size() && parts[used] == '/') {
            size_t more;
            long ch = leadingNumber(parts.substr(used + 1), more);
            if (ch > 0 && ch < 256) c.channels = static_cast<uint16_t>(ch);
          }
        }
      } else if ((pt = payloadOf(line, "a=fmtp:", rest)) >= 0) {
        media.codecs[static_cast<uint8_t>(pt)].sdpFmtpLine = std::string(rest);
      } else if ((pt = payloadOf(line, "a=rtcp-fb:", rest)) >= 0) {
        auto w = words(rest);
        if (!w.empty()) {
          media.codecs[static_cast<uint8_t>(pt)].rtcpFeedback.push_back(
              {std::string(w[0]), w.size() > 1 ? std::string(w[1]) : ""});
        }
      } else if (line.substr(0, 7) == "a=msid:") {
        auto w = words(line.substr(7));
        if (w.size() >= 2) msidTrack = std::string(w[1]);
      } else if (line.substr(0, 17) == "a=ssrc-group:FID ") {
        // In "FID <media> <rtx>" the second SSRC is the retransmission one, and it gets no entry
        // of its own.
        auto w = words(line.substr(17));
        size_t used;
        if (w.size() == 2) {
          long r = leadingNumber(w[1], used);
          if (r >= 0) rtx.insert(static_cast<uint32_t>(r));
        }
      } else if (line.substr(0, 7) == "a=ssrc:") {
        std::string_view body = line.substr(7);
        size_t used;
        long s = leadingNumber(body, used);
        // SSRCs above 32 bits are skipped; each kept SSRC is listed once, in the order it first
        // appears.
        if (s < 0 || s > 0xffffffffL) continue;
        uint32_t ssrc = static_cast<uint32_t>(s);
        if (std::find(ssrcs.begin(), ssrcs.end(), ssrc) == ssrcs.end()) ssrcs.push_back(ssrc);
        body.remove_prefix(used);
        if (body.substr(0, 6) == " msid:") {
          auto w = words(body.substr(6));
          if (w.size() >= 2) ssrcTrack[ssrc] = std::string(w[1]);
        }
      }
    }
    for (uint32_t s : ssrcs) {
      if (rtx.count(s)) continue;
      offeredStream stream = media;
      // An SSRC's own msid takes precedence over the section's "a=msid:" line, and an SSRC left
      // with no track id is not returned.
      stream.trackId = ssrcTrack.count(s) ? ssrcTrack[s] : msidTrack;
      if (!stream.trackId.empty()) out[s] = std::move(stream);
    }
    i = end;
  }
  return out;
}

}  // namespace meetrelay::livekit
