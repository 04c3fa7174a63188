// IpcSender as a session: discovery and its throttle, Studio starting,
// quitting and restarting, connect failures, control word, deactivation.
#include <gtest/gtest.h>

#include <cstring>
#include <future>
#include <thread>

#include "platform/clock/clock.h"
#include "transport/tests/sender_test_util.h"

namespace sendertest {
namespace {

using pelko::IpcSender;
using pelko::MessageKind;

// Reads text from the received bytes at offset, stopping at limit characters or at the end of the
// data.
std::string Text(const std::vector<uint8_t>& data, size_t offset, size_t limit) {
  return pelko::ReadText(data.data(), data.size(), offset, limit);
}

// Posts one picture and waits until the send queue has handled it.
void PostAndWait(IpcSender& sender, BufferSource& buffers, int64_t timeUs = 1) {
  // 64x32 at 25/1 with the continuous flag; only the picture's outcome matters to the callers.
  sender.PostVideo(buffers.Take(), 64, 32, 25, 1, timeUs, pelko::kVideoContinuous);
  DrainQueue(sender);
}

// No receiver holds kServiceName here, so every picture is dropped as NoStudio. The watcher, on
// another name, only counts the sender's announce requests.
TEST_F(SenderTest, AbsentReceiverCostsOneLookupAndOneRequestASecond) {
  ReceiverFixture::Options options;
  options.service = "io.pelko.test.observer";  // only watches the requests
  // A silent watcher never announces, so the sender cannot mistake it for Studio.
  options.announce = false;
  ReceiverFixture watcher(options);
  ASSERT_TRUE(watcher.Start());
  BufferSource buffers;

  auto sender = MakeSender();
  const uint64_t before = platform::UptimeMs();
  EXPECT_TRUE(sender->Connect(pelko::kServiceName, false));
  const uint64_t connected = platform::UptimeMs();
  sender->Activate();
  for (int i = 0; i < 10; ++i) PostAndWait(*sender, buffers);
  const uint64_t posted = platform::UptimeMs();
  EXPECT_EQ(DropCount(*sender, Drop::NoStudio), 10u);

  // A marker posted now arrives after every request the sender made so far.
  platform::DistributedNotificationCenter::Default().PostNotification(pelko::kServerAnnounceRequest,
                                                                      {{"marker", 1}});
  ASSERT_TRUE(watcher.WaitForMarkers(1));
  EXPECT_GE(watcher.Requests(), 1);
  // The bound allows one request at connect plus one per elapsed second; if posting took 300 ms,
  // (300 / 1000) is 0 and at most one request is allowed.
  EXPECT_LE(watcher.Requests(), 1 + static_cast<int>((posted - before) / 1000));

  // A second later the next picture looks again.
  const uint64_t now = platform::UptimeMs();
  // Sleeps until a second after connecting: connected at 5000 ms and now 5400 ms gives a 600 ms
  // sleep, after which the next picture may look again.
  if (now < connected + 1000) std::this_thread::sleep_for(std::chrono::milliseconds(connected + 1000 - now));
  const int seen = watcher.Requests();
  PostAndWait(*sender, buffers);
  EXPECT_TRUE(watcher.WaitForRequests(seen + 1));
  EXPECT_EQ(DropCount(*sender, Drop::NoStudio), 11u);
}

TEST_F(SenderTest, ReceiverThatStartsIsFoundWithinOneNotificationAndGetsTheControlWord) {
  auto sender = MakeSender();
  // An empty service name falls back to kServiceName, as the next line checks.
  EXPECT_TRUE(sender->Connect("", false));
  EXPECT_EQ(sender->Service(), pelko::kServiceName);
  sender->SetControl(pelko::kControlRecordAppAudio);  // nobody to send it to yet: the timer starts
  DrainQueue(*sender);

  PeerProcess studio;
  ASSERT_TRUE(studio.WaitLine("ready"));
  // No picture is posted: only the announcement's observer can have found it.
  EXPECT_TRUE(studio.WaitLine("msg 1 " + std::to_string(getpid()) + " premiere"));
  EXPECT_TRUE(studio.WaitLine("msg 5 " + std::to_string(getpid()) + " premiere"));
}

TEST_F(SenderTest, ReceiverRestartedWhilePortIsCachedIsFoundBeforeTheNextPicture) {
  LoggingOn();
  BufferSource buffers;
  auto sender = MakeSender();
  PeerProcess first;
  ASSERT_TRUE(first.WaitLine("ready"));
  ASSERT_TRUE(sender->Connect(pelko::kServiceName, false));
  ASSERT_TRUE(first.WaitLine("msg 1 "));
  sender->Activate();
  PostAndWait(*sender, buffers);
  ASSERT_TRUE(first.WaitLine("msg 2 "));

  // Killing the first peer frees the name for the second while the sender still caches the first
  // peer's port.
  first.Kill();
  PeerProcess second;
  ASSERT_TRUE(second.WaitLine("ready"));
  ASSERT_TRUE(second.WaitLine("msg 1 "));  // the announcement dropped the dead port
  PostAndWait(*sender, buffers);
  EXPECT_TRUE(second.WaitLine("msg 2 "));
  // Both pictures went out and none failed, so the dead port was dropped before the second picture
  // rather than on a failed send.
  EXPECT_EQ(sender->Stats().sent.load(), 2u);
  EXPECT_EQ(sender->Stats().failed.load(), 0u);
  EXPECT_EQ(DropCount(*sender, Drop::NoStudio), 0u);
  EXPECT_GE(LogCount("IpcSender: ServerAnnounce received — invalidating port + re-discovering"), 1u);
}

TEST_F(SenderTest, ReceiverThatQuitsCostsOneFailedPictureThenLooksUpAtOnce) {
  LoggingOn();
  BufferSource buffers;
  ReceiverFixture::Options watch;
  watch.service = "io.pelko.test.observer";
  watch.announce = false;
  ReceiverFixture watcher(watch);
  ASSERT_TRUE(watcher.Start());
  auto studio = std::make_unique<ReceiverFixture>();
  ASSERT_TRUE(studio->Start());
  auto sender = MakeSender();
  ASSERT_TRUE(sender->Connect(pelko::kServiceName, false));
  sender->Activate();
  PostAndWait(*sender, buffers);
  ASSERT_TRUE(studio->WaitForCount(MessageKind::Video, 1));

  // Destroying the fixture runs Stop, which invalidates the port the sender has cached.
  studio.reset();
  PostAndWait(*sender, buffers);
  // Exactly one picture fails on the dead port, and the two log lines show the port being dropped.
  EXPECT_EQ(sender->Stats().failed.load(), 1u);
  EXPECT_EQ(LogCount("NSPortMessage video send threw NSInvalidSendPortException"), 1u);
  EXPECT_EQ(LogCount("video send: remote valid=0, surface valid=1 — invalidating remote port"), 1u);
  EXPECT_EQ(OnQueue(*sender, [&] { return sender->AcquireRemote(); }), nullptr);

  // The throttle was reset with the port: the next picture looks up at once.
  const int requests = watcher.Requests();
  PostAndWait(*sender, buffers);
  // The third picture has no port and is dropped as NoStudio, and it makes a request right away
  // instead of waiting out the one-second throttle.
  EXPECT_EQ(DropCount(*sender, Drop::NoStudio), 1u);
  EXPECT_TRUE(watcher.WaitForRequests(requests + 1));
}

// Fails or raises on the Connect message only; everything else really goes.
class FlakyConnectSender : public IpcSender {
 public:
  // kRaise makes Deliver throw a port send exception; kTimeOut makes it report a failed delivery.
  enum class Mode { kRaise, kTimeOut };
  explicit FlakyConnectSender(Mode mode) : mode_(mode) {}

 protected:
  bool Deliver(platform::PortMessage& message, double timeoutSeconds) override {
    // Only the Connect message is intercepted; every other kind goes through the real Deliver.
    if (message.msgid() == static_cast<int32_t>(MessageKind::Connect)) {
      if (mode_ == Mode::kRaise) throw platform::PortException(platform::kPortSendException, "no resources");
      return false;
    }
    return IpcSender::Deliver(message, timeoutSeconds);
  }

 private:
  Mode mode_;
};

// A raising Connect leaves no cached port and logs remoteResolved=0. A failing one keeps the port
// and logs remoteResolved=1, and the kept port still carries a control message to the studio.
TEST_F(SenderTest, ConnectThatRaisesDropsThePortOneThatFailsKeepsItAndStillLogs) {
  LoggingOn();
  ReceiverFixture studio;
  ASSERT_TRUE(studio.Start());
  for (auto mode : {FlakyConnectSender::Mode::kRaise, FlakyConnectSender::Mode::kTimeOut}) {
    SCOPED_TRACE(mode == FlakyConnectSender::Mode::kRaise ? "raise" : "time-out");
    // Removing the log before each mode makes LogCount see only this pass.
    std::filesystem::remove(LogPath());
    FlakyConnectSender sender(mode);
    sender.SetSourceId("resolve");
    sender.SetStatsPeriod(1h);
    ASSERT_TRUE(sender.Connect(pelko::kServiceName, false));
    // Whether the port is cached is checked on the sender's own queue.
    const bool cached = OnQueue(sender, [&] { return sender.AcquireRemote() != nullptr; });
    const size_t discovered = LogCount("Discovered remote port for io.pelko.monitor.frames — sent Connect");
    if (mode == FlakyConnectSender::Mode::kRaise) {
      EXPECT_FALSE(cached);
      EXPECT_EQ(discovered, 0u);
      EXPECT_EQ(LogCount("NSPortMessage connect send threw NSPortSendException"), 1u);
      EXPECT_EQ(LogCount("IpcSender::Connect ok (service=io.pelko.monitor.frames, ring=0, remoteResolved=0)"),
                1u);
    } else {
      EXPECT_TRUE(cached);
      EXPECT_EQ(discovered, 1u);
      EXPECT_EQ(LogCount("IpcSender::Connect ok (service=io.pelko.monitor.frames, ring=0, remoteResolved=1)"),
                1u);
      // The port is good for everything else.
      sender.SetControl(3);
      EXPECT_TRUE(studio.WaitForCount(MessageKind::Control, 1));
    }
    sender.Disconnect();
  }
}

TEST_F(SenderTest, SessionMessagesCarryTheirPayloads) {
  LoggingOn();
  ReceiverFixture studio;
  ASSERT_TRUE(studio.Start());
  auto sender = MakeSender("aftereffects-long-name");
  ASSERT_TRUE(sender->Connect(pelko::kServiceName, false));
  // A repeated Connect keeps the first service; it returns false when asked for the ring, which is
  // not mapped.
  EXPECT_FALSE(sender->Connect("other", true));  // a second call only reports the ring
  EXPECT_TRUE(sender->Connect("other", false));
  EXPECT_EQ(sender->Service(), pelko::kServiceName);
  EXPECT_FALSE(sender->RingMapped());
  EXPECT_EQ(LogCount("IpcSender::Connect ok (service=io.pelko.monitor.frames, ring=0, remoteResolved=1)"),
            1u);

  // The high bit is set so the full 32-bit word has to survive the trip.
  sender->SetControl(0x80000001u);
  sender->Activate();
  BufferSource buffers(64, 32);
  sender->PostVideo(buffers.Take(), 64, 32, 30000, 1001, 123456789, pelko::kVideoDiscontinuity);
  ASSERT_TRUE(studio.WaitForCount(MessageKind::Video, 1));
  sender->Deactivate();
  EXPECT_FALSE(sender->IsActive());
  ASSERT_TRUE(studio.WaitForCount(MessageKind::Deactivate, 1));

  const std::vector<Received> all = studio.Messages();
  // Expected order: Connect, Control (set before Activate), Video and Deactivate.
  ASSERT_GE(all.size(), 4u);
  EXPECT_EQ(all[0].id, 1);
  EXPECT_EQ(all[0].pid, getpid());
  // The Connect payload is 56 bytes: version text at 0 (up to 32 bytes), 8 zero bytes at 32 to 39,
  // and the source id at 40.
  ASSERT_EQ(all[0].data.size(), 56u);
  EXPECT_EQ(Text(all[0].data, 0, 32), "1.2.0");
  // The 22-character source id arrives cut to 15 characters.
  EXPECT_EQ(Text(all[0].data, 40, 16), "aftereffects-lo");  // 15 characters at most
  EXPECT_EQ(std::count(all[0].data.begin() + 32, all[0].data.begin() + 40, 0), 8);
  EXPECT_EQ(studio.Count(MessageKind::Connect), 1u);

  EXPECT_EQ(all[1].id, 5);
  // The Control payload is 24 bytes: the source id in bytes 0 to 15 and the control word at 16.
  ASSERT_EQ(all[1].data.size(), 24u);
  EXPECT_EQ(Text(all[1].data, 0, 16), "aftereffects-lo");
  EXPECT_EQ(pelko::ReadU32(all[1].data.data(), 16), 0x80000001u);

  EXPECT_EQ(all[2].id, 2);
  // The video payload uses the offsets from the protocol test, with the source id at 32, and it
  // also carries a 64x32 BGRA surface.
  ASSERT_EQ(all[2].data.size(), 56u);
  EXPECT_TRUE(all[2].hadSurface);
  EXPECT_EQ(all[2].surfaceWidth, 64u);
  EXPECT_EQ(all[2].surfaceHeight, 32u);
  EXPECT_EQ(all[2].surfaceFormat, platform::kCVPixelFormatType_32BGRA);
  const uint8_t* v = all[2].data.data();
  EXPECT_EQ(pelko::ReadU32(v, 0), 64u);
  EXPECT_EQ(pelko::ReadU32(v, 4), 32u);
  EXPECT_EQ(pelko::ReadU32(v, 8), 30000u);
  EXPECT_EQ(pelko::ReadU32(v, 12), 1001u);
  EXPECT_EQ(pelko::ReadU32(v, 20), pelko::kVideoDiscontinuity);
  EXPECT_EQ(pelko::ReadI64(v, 24), 123456789);
  EXPECT_EQ(Text(all[2].data, 32, 16), "aftereffects-lo");

  EXPECT_EQ(all[3].id, 4);
  // Deactivate carries its source id at 40, like Connect.
  ASSERT_EQ(all[3].data.size(), 56u);
  EXPECT_EQ(Text(all[3].data, 40, 16), "aftereffects-lo");
}

TEST_F(SenderTest, WithoutAPortDeactivateAndControlSendNothing) {
  auto never = MakeSender();
  // Disconnect and Deactivate on a sender that never connected must not send or fail.
  never->Disconnect();  // never connected: nothing happens
  never->Deactivate();
  DrainQueue(*never);

  auto sender = MakeSender();
  // Nothing is registered yet, so the control word and Deactivate below have no port to go to.
  ASSERT_TRUE(sender->Connect(pelko::kServiceName, false));  // nobody there
  sender->Activate();
  sender->SetControl(1);
  sender->Deactivate();
  EXPECT_FALSE(sender->IsActive());
  DrainQueue(*sender);
  ReceiverFixture::Options options;
  options.announce = false;  // registered but silent: the sender does not learn of it
  ReceiverFixture studio(options);
  ASSERT_TRUE(studio.Start());
  sender->Disconnect();
  EXPECT_FALSE(sender->IsConnected());
  // The silently registered receiver got nothing, neither the earlier messages nor anything from
  // Disconnect.
  EXPECT_TRUE(studio.Messages().empty());
}

}  // namespace
}  // namespace sendertest
