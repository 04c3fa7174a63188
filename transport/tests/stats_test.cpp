// Host delivery accounting and the one-second statistics and session lines.
#include <gtest/gtest.h>

#include <cstdio>
#include <vector>

#include "platform/clock/clock.h"
#include "transport/host_bundle.h"
#include "transport/tests/sender_test_util.h"

namespace sendertest {
namespace {

using pelko::IpcSender;
using pelko::MessageKind;

TEST_F(SenderTest, HostDeliveriesCountGapsAndPausesAtTheirBoundaries) {
  auto sender = MakeSender();
  const auto& s = sender->Stats();
  struct Step {
    int64_t atUs;
    uint32_t flags;
    int rateNum, rateDen;
    uint32_t host, gaps, pauses;
    int64_t maxGapUs;
  };
  // 25 frames a second: one frame is 40000 us, 1.5 frames 60000 us.
  const Step steps[] = {
      {1'000'000, 1, 25, 1, 1, 0, 0, 0},               // the first has nothing to compare with
      {1'060'000, 1, 25, 1, 2, 0, 0, 60'000},          // exactly 1.5 frames: no gap
      {1'120'001, 1, 25, 1, 3, 1, 0, 60'001},          // one microsecond more: a gap
      {2'120'001, 1, 25, 1, 4, 1, 1, 60'001},          // a second: a pause, maximum unchanged
      {3'120'000, 1, 25, 1, 5, 2, 1, 999'999},         // just below a second: a gap
      {3'200'000, 2, 25, 1, 6, 2, 1, 999'999},         // discontinuous: host only
      {3'100'000, 1, 25, 1, 7, 2, 1, 999'999},         // older than the newest: host only
      {3'300'000, 1, 0, 1, 8, 2, 1, 999'999},          // no rate
      {3'400'000, 1, 2'000'000, 1, 9, 2, 1, 999'999},  // a frame shorter than a microsecond
      {3'500'000, 1, 30000, 1001, 10, 3, 1, 999'999},  // 100 ms after the last newest: a gap at 29.97
  };
  for (const Step& step : steps) {
    sender->NoteHost(step.atUs, step.flags, step.rateNum, step.rateDen);
    SCOPED_TRACE(step.atUs);
    EXPECT_EQ(s.host.load(), step.host);
    EXPECT_EQ(s.gaps.load(), step.gaps);
    EXPECT_EQ(s.pauses.load(), step.pauses);
    EXPECT_EQ(s.maxGapUs.load(), step.maxGapUs);
  }
}

TEST_F(SenderTest, StatisticsLinesForAKnownSecond) {
  LoggingOn();
  ReceiverFixture studio;
  ASSERT_TRUE(studio.Start());
  auto sender = MakeSender();
  ASSERT_TRUE(sender->Connect(pelko::kServiceName, true));
  sender->Activate();

  sender->NoteHost(5'000'000, 1, 25, 1);
  sender->NoteHost(5'040'000, 1, 25, 1);
  sender->NoteHost(5'150'000, 1, 25, 1);  // a gap of 110 ms
  BufferSource buffers;
  sender->PostVideo(buffers.Take(), 64, 32, 25, 1, static_cast<int64_t>(platform::UptimeUs()) - 2500, 1);
  ASSERT_TRUE(studio.WaitForCount(MessageKind::Video, 1));
  DrainQueue(*sender);
  sender->NoteDrop(Drop::Copy);
  sender->NoteDrop(Drop::NoTexture);
  sender->NoteDrop(Drop::Scrub);
  std::vector<float> block(2 * 1024, 0.25f);
  sender->PostAudio(block.data(), 1024);
  ASSERT_TRUE(studio.WaitForCount(MessageKind::Audio, 1));
  DrainQueue(*sender);

  // The measured parts are read just before the flush takes them.
  long long sendSum = 0, sendMax = 0, handoffMax = 0;
  OnQueue(*sender, [&] {
    sendSum = sender->Stats().sendSumUs.load();
    sendMax = sender->Stats().sendMaxUs.load();
    handoffMax = sender->Stats().handoffMaxUs.load();
    sender->FlushStats();
  });
  char expected[1024];
  std::snprintf(
      expected, sizeof expected,
      "1s video: host 3 (gaps 1, max 110 ms, pauses 0), posted 1, sent 1, failed 0, send %lld/%lld us "
      "avg/max, hand-off max %lld ms; dropped: busy 0, no buffer 0, no texture 1, copy 1, scrub 1, not "
      "owner 0, inactive 0, deeper node 0, no studio 0, no pixels 0; audio: writes 1, doorbells 1, full "
      "0, unread max 1024 frames",
      sendSum, sendMax, handoffMax / 1000);
  EXPECT_GE(handoffMax, 2500);

  const std::vector<std::string> lines = LogMessages();
  std::vector<std::string> ours;
  for (const std::string& l : lines) {
    if (l.rfind("session:", 0) == 0 || l.rfind("1s", 0) == 0) ours.push_back(l);
  }
  ASSERT_EQ(ours.size(), 3u);
  EXPECT_EQ(ours[0], "session: premiere in unknown host ?, audio ring mapped");
  EXPECT_EQ(ours[1], expected);
  EXPECT_EQ(
      ours[2],
      "1s: 0 sends failed, 1 pictures got no texture, 1 copies failed, 0 audio blocks lost to a full ring");
  // The picture's send went out as a debug line too.
  size_t signposts = 0;
  for (const std::string& l : lines) signposts += l.rfind("signpost send: premiere capture=", 0) == 0;
  EXPECT_EQ(signposts, 1u);

  // Everything was taken: the next second is idle and writes nothing.
  OnQueue(*sender, [&] { sender->FlushStats(); });
  EXPECT_EQ(LogMessages().size(), lines.size());
  EXPECT_EQ(sender->Stats().host.load(), 0u);
  EXPECT_EQ(sender->Stats().unreadMaxFrames.load(), 0u);
}

TEST_F(SenderTest, SessionLineEachTimeLoggingIsSwitchedOnAndIdleSecondsAreSilent) {
  ReceiverFixture studio;
  ASSERT_TRUE(studio.Start());
  auto sender = MakeSender("resolve");
  ASSERT_TRUE(sender->Connect(pelko::kServiceName, false));
  sender->Activate();
  auto flush = [&] { OnQueue(*sender, [&] { sender->FlushStats(); }); };

  flush();  // logging off: nothing, however busy
  sender->NoteDrop(Drop::Busy);
  flush();
  EXPECT_EQ(LogMessages().size(), 0u);
  EXPECT_EQ(DropCount(*sender, Drop::Busy), 0u);  // taken even while off

  LoggingOn();
  flush();
  flush();  // idle
  EXPECT_EQ(LogMessages(), std::vector<std::string>{"session: resolve in unknown host ?, audio ring none"});

  // A second with only a doorbell writes one line.
  OnQueue(*sender, [&] { sender->SendDoorbell(); });
  flush();
  const std::vector<std::string> lines = LogMessages();
  ASSERT_EQ(lines.size(), 2u);
  EXPECT_EQ(
      lines[1],
      "1s video: host 0 (gaps 0, max 0 ms, pauses 0), posted 0, sent 0, failed 0, send 0/0 us avg/max, "
      "hand-off max 0 ms; dropped: busy 0, no buffer 0, no texture 0, copy 0, scrub 0, not owner 0, inactive "
      "0, deeper node 0, no studio 0, no pixels 0; audio: writes 0, doorbells 1, full 0, unread max 0 "
      "frames");

  LoggingOff();
  flush();
  LoggingOn();
  flush();
  size_t sessions = 0;
  for (const std::string& l : LogMessages()) sessions += l.rfind("session: resolve", 0) == 0;
  EXPECT_EQ(sessions, 2u);
}

TEST(HostBundle, ReadsStringsOfTheInfoPlist) {
  const std::string plist = R"(<?xml version="1.0"?><plist version="1.0"><dict>
    <key>CFBundleIdentifier</key>
    <string>com.blackmagic-design.&amp;Resolve</string>
    <key>CFBundleShortVersionString</key><string>18.6</string>
    <key>Number</key><integer>3</integer>
  </dict></plist>)";
  EXPECT_EQ(pelko::PlistString(plist, "CFBundleIdentifier"), "com.blackmagic-design.&Resolve");
  EXPECT_EQ(pelko::PlistString(plist, "CFBundleShortVersionString"), "18.6");
  EXPECT_EQ(pelko::PlistString(plist, "Number"), std::nullopt);
  EXPECT_EQ(pelko::PlistString(plist, "Missing"), std::nullopt);
  EXPECT_TRUE(pelko::MainHostBundle().identifier.empty());  // the test program is in no bundle
}

}  // namespace
}  // namespace sendertest
