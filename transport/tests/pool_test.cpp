// SurfacePool, and pictures through the sender: Busy, Inactive, NoStudio,
// NoBuffer with a receiver that keeps surfaces in use, and every buffer
// released exactly once.
#include <gtest/gtest.h>

#include <algorithm>
#include <cstring>
#include <future>

#include "transport/surface_pool.h"
#include "transport/tests/sender_test_util.h"

namespace sendertest {
namespace {

using pelko::IpcSender;
using pelko::MessageKind;
using pelko::SurfacePool;
using platform::CVPixelBufferRef;

constexpr int32_t kW = 64;
constexpr int32_t kH = 32;
const uint32_t kBGRA = platform::kCVPixelFormatType_32BGRA;

// Blocks the sender's queue until released, so posts pile up behind it.
class QueueGate {
 public:
  explicit QueueGate(IpcSender& sender) {
    auto opened = open_.get_future().share();
    sender.SendQueue()->Async([opened] { opened.wait(); });
  }
  ~QueueGate() { Open(); }
  void Open() {
    if (!done_) open_.set_value();
    done_ = true;
  }

 private:
  std::promise<void> open_;
  bool done_ = false;
};

// The test keeps its own reference to every buffer it posts. Once the sender
// is done: while the test still holds them the pool has no free slot beyond
// them (a second release by the sender would have freed one), and after the
// test lets go all six come back (a missing release would keep one).
void ExpectEachReleasedOnce(SurfacePool& pool, std::vector<CVPixelBufferRef> mine) {
  std::vector<CVPixelBufferRef> more;
  while (CVPixelBufferRef b = pool.Take(kW, kH, kBGRA)) more.push_back(b);
  EXPECT_EQ(more.size(), pelko::kPoolThreshold - mine.size());
  for (CVPixelBufferRef b : more) {
    EXPECT_EQ(std::count(mine.begin(), mine.end(), b), 0) << "a buffer the test still holds was handed out";
  }
  for (CVPixelBufferRef b : mine) {
    EXPECT_EQ(platform::IOSurfaceGetUseCount(platform::CVPixelBufferGetIOSurface(b)), 0);
    platform::CVPixelBufferRelease(b);
  }
  for (CVPixelBufferRef b : more) platform::CVPixelBufferRelease(b);
  std::vector<CVPixelBufferRef> all;
  while (CVPixelBufferRef b = pool.Take(kW, kH, kBGRA)) all.push_back(b);
  EXPECT_EQ(all.size(), pelko::kPoolThreshold);
  for (CVPixelBufferRef b : all) platform::CVPixelBufferRelease(b);
}

CVPixelBufferRef Retained(CVPixelBufferRef buffer, std::vector<CVPixelBufferRef>& mine) {
  mine.push_back(platform::CVPixelBufferRetain(buffer));
  return buffer;
}

TEST_F(SenderTest, PoolRefusesTheSeventhBufferQuietly) {
  LoggingOn();
  SurfacePool pool;
  std::vector<CVPixelBufferRef> taken;
  for (int i = 0; i < 6; ++i) {
    CVPixelBufferRef b = pool.Take(kW, kH, kBGRA);
    ASSERT_NE(b, nullptr);
    EXPECT_NE(platform::CVPixelBufferGetIOSurface(b), nullptr);
    EXPECT_EQ(platform::CVPixelBufferGetPixelFormatType(b), kBGRA);
    taken.push_back(b);
  }
  EXPECT_EQ(pool.Take(kW, kH, kBGRA), nullptr);
  EXPECT_EQ(pool.failures(), 0u);
  EXPECT_EQ(LogCount("SurfacePool"), 0u);

  // A new size makes a new pool; the old buffers stay usable until released.
  CVPixelBufferRef bigger = pool.Take(128, 64, platform::kCVPixelFormatType_30RGBLEPackedWideGamut);
  ASSERT_NE(bigger, nullptr);
  EXPECT_EQ(platform::CVPixelBufferGetWidth(bigger), 128u);
  for (CVPixelBufferRef b : taken) {
    std::memset(platform::CVPixelBufferGetBaseAddress(b), 0x5a,
                platform::CVPixelBufferGetBytesPerRow(b) * kH);
    platform::CVPixelBufferRelease(b);
  }
  platform::CVPixelBufferRelease(bigger);
}

TEST_F(SenderTest, PoolFailuresAreLoggedSparselyAndCreationIsRetried) {
  LoggingOn();
  SurfacePool pool;
  for (int i = 0; i < 26; ++i) EXPECT_EQ(pool.Take(0, 0, kBGRA), nullptr);
  EXPECT_EQ(pool.failures(), 26u);
  const std::vector<std::string> lines = LogMessages();
  std::vector<std::string> pool_lines;
  std::copy_if(lines.begin(), lines.end(), std::back_inserter(pool_lines),
               [](const std::string& l) { return l.rfind("SurfacePool", 0) == 0; });
  EXPECT_EQ(pool_lines,
            (std::vector<std::string>{"SurfacePool: no 0x0 buffer, CVReturn -6690, 1 failures so far",
                                      "SurfacePool: no 0x0 buffer, CVReturn -6690, 26 failures so far"}));

  // An unsupported size fails on every Take with the same request; a good one then works.
  EXPECT_EQ(pool.Take(20000, 16, kBGRA), nullptr);
  EXPECT_EQ(pool.Take(20000, 16, kBGRA), nullptr);
  EXPECT_EQ(pool.failures(), 28u);
  CVPixelBufferRef b = pool.Take(kW, kH, kBGRA);
  EXPECT_NE(b, nullptr);
  platform::CVPixelBufferRelease(b);
}

TEST_F(SenderTest, SecondPictureBackToBackIsBusyAndReleasedAtOnce) {
  ReceiverFixture studio;
  ASSERT_TRUE(studio.Start());
  SurfacePool pool;
  auto sender = MakeSender();
  ASSERT_TRUE(sender->Connect(pelko::kServiceName, false));
  sender->Activate();

  std::vector<CVPixelBufferRef> mine;
  {
    QueueGate gate(*sender);
    sender->PostVideo(Retained(pool.Take(kW, kH, kBGRA), mine), kW, kH, 25, 1, 1, 1);
    sender->PostVideo(Retained(pool.Take(kW, kH, kBGRA), mine), kW, kH, 25, 1, 2, 1);
    EXPECT_EQ(DropCount(*sender, Drop::Busy), 1u);
    EXPECT_EQ(sender->Stats().posted.load(), 1u);
  }
  ASSERT_TRUE(studio.WaitForCount(MessageKind::Video, 1));
  DrainQueue(*sender);
  EXPECT_EQ(sender->Stats().sent.load(), 1u);
  // The queue is free again: the next one goes.
  sender->PostVideo(Retained(pool.Take(kW, kH, kBGRA), mine), kW, kH, 25, 1, 3, 1);
  ASSERT_TRUE(studio.WaitForCount(MessageKind::Video, 2));
  DrainQueue(*sender);
  EXPECT_EQ(DropCount(*sender, Drop::Busy), 1u);
  ExpectEachReleasedOnce(pool, mine);
}

TEST_F(SenderTest, PicturesBeforeActivateAreInactiveAndWithoutStudioNoStudio) {
  SurfacePool pool;
  std::vector<CVPixelBufferRef> mine;
  {
    auto sender = MakeSender();
    ASSERT_TRUE(sender->Connect(pelko::kServiceName, false));  // nobody there
    sender->PostVideo(Retained(pool.Take(kW, kH, kBGRA), mine), kW, kH, 25, 1, 1, 1);
    DrainQueue(*sender);
    EXPECT_EQ(DropCount(*sender, Drop::Inactive), 1u);
    sender->Activate();
    sender->PostVideo(Retained(pool.Take(kW, kH, kBGRA), mine), kW, kH, 25, 1, 2, 1);
    DrainQueue(*sender);
    EXPECT_EQ(DropCount(*sender, Drop::NoStudio), 1u);
    sender->NoteDrop(Drop::NoPixels);
    EXPECT_EQ(DropCount(*sender, Drop::NoPixels), 1u);
  }
  {
    ReceiverFixture studio;
    ASSERT_TRUE(studio.Start());
    auto sender = MakeSender();
    ASSERT_TRUE(sender->Connect(pelko::kServiceName, false));
    sender->PostVideo(Retained(pool.Take(kW, kH, kBGRA), mine), kW, kH, 25, 1, 1, 1);
    DrainQueue(*sender);
    EXPECT_EQ(DropCount(*sender, Drop::Inactive), 1u);
    sender->Deactivate();
    sender->SetControl(0);
    ASSERT_TRUE(studio.WaitForCount(MessageKind::Control, 1));
    EXPECT_EQ(studio.Count(MessageKind::Video), 0u);
  }
  ExpectEachReleasedOnce(pool, mine);
}

TEST_F(SenderTest, ReceiverHoldingSurfacesRunsThePoolDryWithoutWaiting) {
  ReceiverFixture::Options options;
  options.holdSurfaces = true;
  ReceiverFixture studio(options);
  ASSERT_TRUE(studio.Start());
  SurfacePool pool;
  auto sender = MakeSender();
  ASSERT_TRUE(sender->Connect(pelko::kServiceName, false));
  sender->Activate();

  // No reference of the test's own here: only Studio's use counts keep them.
  std::vector<CVPixelBufferRef> sent;
  int delivered = 0;
  for (int i = 0; i < 9; ++i) {
    CVPixelBufferRef b = pool.Take(kW, kH, kBGRA);
    if (!b) {
      sender->NoteDrop(Drop::NoBuffer);
      continue;
    }
    sent.push_back(b);
    sender->PostVideo(b, kW, kH, 25, 1, i + 1, 1);
    ASSERT_TRUE(studio.WaitForCount(MessageKind::Video, static_cast<size_t>(++delivered)));
    DrainQueue(*sender);
  }
  EXPECT_EQ(delivered, 6);
  EXPECT_EQ(DropCount(*sender, Drop::NoBuffer), 3u);
  EXPECT_EQ(studio.HeldCount(), 6u);
  for (CVPixelBufferRef b : sent) {
    EXPECT_EQ(platform::IOSurfaceGetUseCount(platform::CVPixelBufferGetIOSurface(b)), 1);
  }

  studio.ReleaseHeld();
  std::vector<CVPixelBufferRef> again;
  while (CVPixelBufferRef b = pool.Take(kW, kH, kBGRA)) again.push_back(b);
  EXPECT_EQ(again.size(), pelko::kPoolThreshold);
  for (CVPixelBufferRef b : again) {
    EXPECT_EQ(std::count(sent.begin(), sent.end(), b), 1) << "the sent buffers are the ones reused";
    EXPECT_EQ(platform::IOSurfaceGetUseCount(platform::CVPixelBufferGetIOSurface(b)), 0);
    platform::CVPixelBufferRelease(b);
  }
  EXPECT_EQ(pool.failures(), 0u);
}

}  // namespace
}  // namespace sendertest
