// RTP and RTCP packets: the fields the relay and the feedback path read,
// and what the relay writes after taking the header extensions off.
#include "bridge/rtc/packet.h"

#include <gtest/gtest.h>

namespace meetrelay::rtc {
namespace {

std::vector<uint8_t> bytes(std::initializer_list<int> list) {
  std::vector<uint8_t> out;
  for (int v : list) out.push_back(static_cast<uint8_t>(v));
  return out;
}

// V=2 P=1 X=1 CC=1, M=1 PT=96, seq 0x1234, ts 0x01020304, SSRC 0xAABBCCDD,
// one CSRC, a one-byte extension block (id 3, 2 bytes) and 3 bytes of padding.
const std::vector<uint8_t> kPacket =
    bytes({0xB1, 0xE0, 0x12, 0x34, 0x01, 0x02, 0x03, 0x04, 0xAA, 0xBB, 0xCC, 0xDD, 0x00, 0x00, 0x00,
           0x07, 0xBE, 0xDE, 0x00, 0x01, 0x31, 0x55, 0x66, 0x00, 'h',  'i',  0x00, 0x00, 0x03});

TEST(RtpPacket, ParsesEveryHeaderField) {
  rtpPacket p;
  ASSERT_FALSE(parseRTP(kPacket, p));
  EXPECT_TRUE(p.header.marker);
  EXPECT_TRUE(p.header.padding);
  EXPECT_EQ(p.header.payloadType, 96);
  EXPECT_EQ(p.header.sequenceNumber, 0x1234);
  EXPECT_EQ(p.header.timestamp, 0x01020304u);
  EXPECT_EQ(p.header.ssrc, 0xAABBCCDDu);
  EXPECT_EQ(p.header.csrc, std::vector<uint32_t>{7});
  ASSERT_EQ(p.header.extensions.size(), 1u);
  EXPECT_EQ(p.header.extensions[0].id, 3);
  EXPECT_EQ(p.header.extensions[0].payload, bytes({0x55, 0x66}));
  EXPECT_EQ(std::string(p.payload.begin(), p.payload.end()), "hi");
  EXPECT_EQ(p.paddingSize, 3);
  EXPECT_EQ(serializeRTP(p), kPacket);
}

TEST(RtpPacket, WithoutExtensionsOnlyTheExtensionChanges) {
  rtpPacket p;
  ASSERT_FALSE(parseRTP(kPacket, p));
  p.header.extension = false;
  p.header.extensions.clear();
  std::vector<uint8_t> out(rtpHeaderSize(p.header));
  ASSERT_EQ(serializeRTPHeader(p.header, 0x01020304, 102, out.data()), out.size());
  // Same first byte less X, PT replaced, sequence number and timestamp as they were, new SSRC, CSRC kept.
  EXPECT_EQ(out, bytes({0xA1, 0xE6, 0x12, 0x34, 0x01, 0x02, 0x03, 0x04, 0x01, 0x02, 0x03, 0x04, 0, 0, 0, 7}));
}

TEST(RtpPacket, RefusesWhatIsNoPacket) {
  struct row {
    const char* what;
    std::vector<uint8_t> b;
  };
  const std::vector<row> rows = {
      {"short", bytes({0x80, 0x60, 0, 1, 0, 0, 0, 1, 0, 0, 0})},
      {"version 1", bytes({0x40, 0x60, 0, 1, 0, 0, 0, 1, 0, 0, 0, 1})},
      {"CSRC beyond the end", bytes({0x82, 0x60, 0, 1, 0, 0, 0, 1, 0, 0, 0, 1, 0, 0, 0, 9})},
      {"extension beyond the end",
       bytes({0x90, 0x60, 0, 1, 0, 0, 0, 1, 0, 0, 0, 1, 0xBE, 0xDE, 0, 2, 0x10, 1, 0, 0})},
      {"element beyond its block",
       bytes({0x90, 0x60, 0, 1, 0, 0, 0, 1, 0, 0, 0, 1, 0xBE, 0xDE, 0, 1, 0x13, 1, 2, 3})},
      {"padding beyond the payload", bytes({0xA0, 0x60, 0, 1, 0, 0, 0, 1, 0, 0, 0, 1, 'x', 9})},
      {"zero padding", bytes({0xA0, 0x60, 0, 1, 0, 0, 0, 1, 0, 0, 0, 1, 'x', 0})},
  };
  for (const auto& r : rows) {
    rtpPacket p;
    EXPECT_TRUE(parseRTP(r.b, p)) << r.what;
  }
}

TEST(RtcpPacket, CompoundOfReportsAndFeedback) {
  std::vector<rtcpPacket> in = {
      senderReport{0x1111,
                   0xE1234567'89ABCDEFull,
                   90000,
                   100,
                   120000,
                   {{0x2222, 5, 17, 4000, 30, 0xABCD, 66}},
                   {1, 2, 3, 4}},
      receiverReport{0x3333, {{0x1111, 0, 2, 9, 1, 2, 3}}, {}},
      pictureLossIndication{0x3333, 0x1111},
      fullIntraRequest{0x3333, 0, {{0x1111, 7}}},
      transportLayerNack{0x3333, 0x1111, {{100, 0x0005}}},
  };
  std::vector<uint8_t> wire = serializeRTCP(in);
  std::vector<rtcpPacket> out;
  ASSERT_FALSE(parseRTCP(wire, out));
  ASSERT_EQ(out.size(), in.size());
  auto& sr = std::get<senderReport>(out[0]);
  EXPECT_EQ(sr.ssrc, 0x1111u);
  EXPECT_EQ(sr.ntpTime, 0xE1234567'89ABCDEFull);
  EXPECT_EQ(sr.rtpTime, 90000u);
  EXPECT_EQ(sr.packetCount, 100u);
  EXPECT_EQ(sr.octetCount, 120000u);
  ASSERT_EQ(sr.reports.size(), 1u);
  EXPECT_EQ(sr.reports[0].totalLost, 17u);
  EXPECT_EQ(sr.reports[0].delay, 66u);
  EXPECT_EQ(sr.profileExtensions, bytes({1, 2, 3, 4}));
  EXPECT_EQ(std::get<transportLayerNack>(out[4]).nacks[0].lostPackets, 5);
  EXPECT_EQ(std::get<fullIntraRequest>(out[3]).entries[0].sequenceNumber, 7);
  // Feedback is about the media stream; a FIR names it in its entries.
  for (size_t i = 1; i < out.size(); ++i)
    EXPECT_EQ(destinationSSRC(out[i]), std::vector<uint32_t>{0x1111}) << i;
  EXPECT_EQ(destinationSSRC(out[0]), std::vector<uint32_t>{0x2222});
  EXPECT_EQ(serializeRTCP(out), wire);
}

TEST(RtcpPacket, RefusesLengthsTheBytesDoNotHold) {
  std::vector<uint8_t> wire = serializeRTCP({pictureLossIndication{1, 2}});
  std::vector<rtcpPacket> out;
  EXPECT_TRUE(parseRTCP({wire.data(), wire.size() - 4}, out));
  wire[3] = 40;  // length beyond the datagram
  EXPECT_TRUE(parseRTCP(wire, out));
  EXPECT_TRUE(parseRTCP(bytes({0x81, 200, 0, 1, 0, 0, 0, 1}), out));  // SR without sender info
  // Unknown packets are kept whole.
  out.clear();
  ASSERT_FALSE(parseRTCP(bytes({0x80, 204, 0, 2, 0, 0, 0, 1, 'n', 'a', 'm', 'e'}), out));
  EXPECT_EQ(std::get<rawPacket>(out[0]).type, 204);
}

}  // namespace
}  // namespace meetrelay::rtc
