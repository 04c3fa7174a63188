/*
 * Checks the wire helpers that the sender and the receiver share. Writing a source id cuts it to
 * 15 characters and always ends it with a zero byte. Reading one is bounded both by the field and
 * by the number of bytes actually received. Each message kind has a label and a send timeout, and
 * the video payload fields sit at fixed byte offsets.
 */
#include "transport/protocol.h"

#include <gtest/gtest.h>

#include <cstring>
#include <string>

namespace {

using pelko::ReadSourceId;
using pelko::WriteSourceId;

TEST(Protocol, SourceIdIsCutTo15CharactersAndAlwaysTerminated) {
  struct Case {
    std::string in;
    std::string out;
  } cases[] = {{"resolve", "resolve"},
               {"aftereffects", "aftereffects"},
               {"123456789012345", "123456789012345"},
               {"1234567890123456789", "123456789012345"},
               {"", ""}};
  for (const auto& c : cases) {
    pelko::ControlPayload payload;
    // Filling with 0xff first means the zero at index 15 can only come from WriteSourceId, not
    // from a zeroed struct.
    std::memset(&payload, 0xff, sizeof payload);
    WriteSourceId(payload.sourceId, c.in);
    EXPECT_EQ(payload.sourceId[15], '\0') << c.in;
    // The 19-character case reads back as its first 15 characters, and the empty case reads back
    // as empty.
    EXPECT_EQ(ReadSourceId(&payload, sizeof payload, 0), c.out) << c.in;
  }
}

TEST(Protocol, ReceivedTextIsBoundedByFieldAndLength) {
  // An unterminated field of 0xff-free letters must stop at 15 characters,
  // and a field beyond the received length reads as empty.
  char data[64];
  std::memset(data, 'x', sizeof data);
  // Offset 40 in 64 bytes leaves 24 readable bytes, but the field stops at 15 characters because
  // no terminator is found.
  EXPECT_EQ(ReadSourceId(data, sizeof data, 40), std::string(15, 'x'));
  // With a received length of 40, a field at offset 40 starts at the end of the data and reads as
  // empty.
  EXPECT_EQ(ReadSourceId(data, 40, 40), "");
  // With a length of 45, only 5 bytes of the field were received, so the result is "xxxxx".
  EXPECT_EQ(ReadSourceId(data, 45, 40), "xxxxx");
  EXPECT_EQ(ReadSourceId(nullptr, 0, 0), "");
  // ReadText takes its own limit; here 32 characters are returned from unterminated data.
  EXPECT_EQ(pelko::ReadText(data, sizeof data, 0, 32), std::string(32, 'x'));
}

TEST(Protocol, KindsLabelsAndTimeouts) {
  struct Case {
    int32_t id;
    const char* label;
    double timeout;
  } cases[] = {{1, "connect", 0.5},
               {2, "video", 0.05},
               {3, "audio", 0.05},
               {4, "deactivate", 0.2},
               {5, "control", 0.2}};
  for (const auto& c : cases) {
    ASSERT_TRUE(pelko::IsMessageKind(c.id));
    auto kind = static_cast<pelko::MessageKind>(c.id);
    EXPECT_STREQ(pelko::MessageLabel(kind), c.label);
    EXPECT_DOUBLE_EQ(pelko::MessageTimeout(kind), c.timeout);
  }
  // Kinds run from 1 to 5; the values just outside the range on either side are rejected.
  EXPECT_FALSE(pelko::IsMessageKind(0));
  EXPECT_FALSE(pelko::IsMessageKind(6));
}

TEST(Protocol, VideoPayloadFieldsLandAtTheirOffsets) {
  pelko::VideoPayload payload{};
  payload.width = 1920;
  payload.height = 1080;
  payload.rateNum = 24000;
  payload.rateDen = 1001;
  payload.flags = pelko::kVideoDiscontinuity;
  payload.timeUs = -5;
  WriteSourceId(payload.sourceId, "resolve");
  EXPECT_EQ(pelko::ReadU32(&payload, 0), 1920u);
  EXPECT_EQ(pelko::ReadU32(&payload, 4), 1080u);
  EXPECT_EQ(pelko::ReadU32(&payload, 8), 24000u);
  EXPECT_EQ(pelko::ReadU32(&payload, 12), 1001u);
  // Offset 16 is not checked; the flags word at 20 reads back kVideoDiscontinuity as 2.
  EXPECT_EQ(pelko::ReadU32(&payload, 20), 2u);
  // The time is read as a signed 64-bit value, so -5 survives the round trip.
  EXPECT_EQ(pelko::ReadI64(&payload, 24), -5);
  EXPECT_EQ(ReadSourceId(&payload, sizeof payload, 32), "resolve");
}

}  // namespace
