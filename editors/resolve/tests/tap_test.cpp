// The tap's bookkeeping: rates, hold times, claims, fingerprints, and
// Deliver against a real receiver on the platform's ports.
#include <gtest/gtest.h>

#include <chrono>
#include <cmath>
#include <cstring>
#include <filesystem>
#include <fstream>
#include <future>
#include <string>
#include <thread>
#include <vector>

#include "editors/resolve/open_url.h"
#include "editors/resolve/pelko_resolve.h"
#include "platform/surface/surface.h"
#include "transport/log.h"
#include "transport/tests/receiver_fixture.h"

namespace {

using namespace std::chrono_literals;
using pelko::Frame;
using pelko::TapContext;
using Drop = pelko::IpcSender::Drop;

TEST(RateToRational, KnownRatesAndRounding) {
  struct Case {
    double rate;
    int num, den;
  } cases[] = {
      {23.976, 24000, 1001},
      {23.98, 24000, 1001},
      {23.9665, 24000, 1001},
      {29.97, 30000, 1001},
      {59.94, 60000, 1001},
      {47.952, 48000, 1001},
      {119.88, 120000, 1001},
      {25, 25, 1},
      {24, 24, 1},
      {30, 30, 1},
      {50, 50, 1},
      {60, 60, 1},
      {23.965, 24, 1},  // more than 0.01 away: no longer the NTSC rate
      {0, 30, 1},
      {-25, 30, 1},
      {0.3, 0, 1},
      {0.5, 1, 1},
      {2.5, 3, 1},
      {12.49, 12, 1},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.rate);
    EXPECT_EQ(pelko::RateToRational(c.rate), std::make_pair(c.num, c.den));
  }
}

TEST(RateToRational, HoldAndSendGapLimit) {
  EXPECT_EQ(pelko::HoldDelayNs(24000, 1001), 41708333u);
  EXPECT_EQ(pelko::SendGapLimitUs(24000, 1001), 166833);
  EXPECT_EQ(pelko::HoldDelayNs(25, 1), 40000000u);
  EXPECT_EQ(pelko::SendGapLimitUs(25, 1), 160000);
  EXPECT_EQ(pelko::HoldDelayNs(60000, 1001), 16683333u);
  // A rate below 0.5 fps rounds to 0/1: one 25 fps frame of hold.
  EXPECT_EQ(pelko::HoldDelayNs(0, 1), 40000000u);
  EXPECT_EQ(pelko::HoldDelayNs(25, 0), 40000000u);
}

TEST(TapContext, ClaimsKeepTheNewestSerialOfAtMost32Times) {
  TapContext ctx;
  EXPECT_EQ(ctx.ClaimRender(10), 1u);
  EXPECT_EQ(ctx.ClaimRender(10), 2u);
  EXPECT_EQ(ctx.claims.size(), 1u);
  EXPECT_EQ(ctx.claims.at(10), 2u);
  // 0 and -0 are one frame time.
  EXPECT_EQ(ctx.ClaimRender(0.0), 3u);
  EXPECT_EQ(ctx.ClaimRender(-0.0), 4u);
  EXPECT_EQ(ctx.claims.size(), 2u);
  EXPECT_EQ(ctx.claims.at(0.0), 4u);

  // 31 more times fill the map to 33: the oldest claim (time 10, serial 2)
  // goes, not time 0 whose claim was renewed later.
  for (int t = 1; t <= 31; ++t) ctx.ClaimRender(100 + t);
  EXPECT_EQ(ctx.claims.size(), 32u);
  EXPECT_EQ(ctx.claims.count(10), 0u);
  EXPECT_EQ(ctx.claims.count(0.0), 1u);
  ctx.ClaimRender(0.0);  // renewed again: now time 101 is the oldest
  ctx.ClaimRender(500);
  EXPECT_EQ(ctx.claims.size(), 32u);
  EXPECT_EQ(ctx.claims.count(101), 0u);
  EXPECT_EQ(ctx.claims.count(0.0), 1u);
  EXPECT_EQ(ctx.claimSeq, 37u);
}

TEST(ContentFingerprint, Fnv1aOfSixtyFourSampledPixels) {
  const int w = 64, h = 32;
  const size_t stride = 320;  // padded rows
  std::vector<uint8_t> picture(stride * h, 0);
  // FNV-1a of 256 zero bytes.
  const uint64_t zero = 15567473145155401509ull;
  EXPECT_EQ(pelko::ContentFingerprint(picture.data(), stride, w, h), zero);
  // Row padding and the unsampled pixel (1, 0) are not looked at.
  picture[4] = 9;
  picture[stride - 1] = 9;
  EXPECT_EQ(pelko::ContentFingerprint(picture.data(), stride, w, h), zero);
  // Pixel (7, 1) is sample k = 1.
  picture[stride + 7 * 4 + 2] = 1;
  EXPECT_NE(pelko::ContentFingerprint(picture.data(), stride, w, h), zero);
  // No picture: the offset basis.
  EXPECT_EQ(pelko::ContentFingerprint(nullptr, stride, w, h), 14695981039346656037ull);
}

TEST(OpenUrl, WhatParses) {
  for (const char* good : {"https://www.pelko.example", "mailto:support@pelko.example",
                           "https://x.example/a%20b?q=1&r=2#top", "x-app+1.0:thing"}) {
    EXPECT_TRUE(pelko::ParsesAsUrl(good)) << good;
  }
  for (const char* bad : {"", "https", ":nothing", "https:", "1http://x", "https://a b", "https://x/%zz",
                          "https://x/%2", "mailto:a\"b@x", "https://x\n", "-rf:/"}) {
    EXPECT_FALSE(pelko::ParsesAsUrl(bad)) << bad;
  }
}

// A tap context whose sender talks to a receiver in this process, with the
// plug-in log in a private home.
class Deliveries : public ::testing::Test {
 protected:
  void SetUp() override {
    runtime_ = std::make_unique<sendertest::PrivateRuntime>();
    home_ = runtime_->path() + "/home";
    std::filesystem::create_directories(home_ + "/.pelko-monitor");
    setenv("HOME", home_.c_str(), 1);
    std::ofstream(home_ + "/.pelko-monitor/pelko-monitor.config") << R"({"logging": {"level": "debug"}})";
    pelko::LogRefresh();
    ASSERT_TRUE(receiver_.Start());
    ctx_ = std::make_unique<TapContext>();
    ctx_->sender.SetSourceId("resolve");
    ctx_->sender.SetStatsPeriod(1h);
    ASSERT_TRUE(ctx_->sender.Connect(pelko::kServiceName, false));
    ctx_->sender.Activate();
    ASSERT_TRUE(receiver_.WaitForCount(pelko::MessageKind::Connect, 1));
  }
  void TearDown() override {
    ctx_.reset();
    receiver_.Stop();
    pelko::LogFlush();
    std::filesystem::remove(home_ + "/.pelko-monitor/pelko-monitor.config");
    pelko::LogRefresh();
    runtime_.reset();
  }

  // A picture of the given grey from the context's pool.
  Frame Picture(double time, uint8_t grey, int rateNum = 25, int rateDen = 1) {
    platform::CVPixelBufferRef buffer = ctx_->pool.Take(kW, kH, platform::kCVPixelFormatType_32BGRA);
    EXPECT_NE(buffer, nullptr);
    if (buffer) {
      platform::CVPixelBufferLockBaseAddress(buffer, 0);
      auto* base = static_cast<uint8_t*>(platform::CVPixelBufferGetBaseAddress(buffer));
      for (int y = 0; y < kH; ++y)
        std::memset(base + size_t(y) * platform::CVPixelBufferGetBytesPerRow(buffer), grey, size_t(kW) * 4);
      platform::CVPixelBufferUnlockBaseAddress(buffer, 0);
    }
    return Frame{buffer, kW, kH, rateNum, rateDen, time, pelko::NowUs()};
  }
  // Everything posted so far has been sent.
  void Drain() {
    ctx_->sender.SendQueue()->Sync([] {});
  }
  uint32_t Drops(Drop d) const { return ctx_->sender.Stats().drops[int(d)].load(); }
  std::vector<std::string> LogMessages(const std::string& prefix) const {
    pelko::LogFlush();
    std::vector<std::string> out;
    std::ifstream in(home_ + "/.pelko-monitor/logs/transmit.log");
    for (std::string line; std::getline(in, line);) {
      const size_t at = line.find("]: ");
      if (at != std::string::npos && line.compare(at + 3, prefix.size(), prefix) == 0)
        out.push_back(line.substr(at + 3));
    }
    return out;
  }
  size_t Videos() const { return receiver_.Count(pelko::MessageKind::Video); }

  static constexpr int kW = 64, kH = 32;
  std::unique_ptr<sendertest::PrivateRuntime> runtime_;
  std::string home_;
  sendertest::ReceiverFixture receiver_;
  std::unique_ptr<TapContext> ctx_;
};

TEST_F(Deliveries, OnlyTheNewestClaimOfATimeIsSentAndEveryBufferIsReleased) {
  const uint64_t first = ctx_->ClaimRender(5);
  const uint64_t second = ctx_->ClaimRender(5);
  Frame older = Picture(5, 10), newer = Picture(5, 20);
  pelko::Deliver(*ctx_, older, first);
  EXPECT_EQ(Drops(Drop::DeeperNode), 1u);
  EXPECT_EQ(older.buffer, nullptr);
  pelko::Deliver(*ctx_, newer, second);
  Drain();
  ASSERT_TRUE(receiver_.WaitForCount(pelko::MessageKind::Video, 1));
  EXPECT_EQ(ctx_->sender.Stats().host.load(), 1u);
  EXPECT_EQ(ctx_->sender.Stats().sent.load(), 1u);

  // 33 times claimed before any delivery: the first is forgotten.
  std::vector<uint64_t> serials;
  for (int t = 100; t < 133; ++t) serials.push_back(ctx_->ClaimRender(t));
  for (int t : {100, 132}) {
    Frame f = Picture(t, 30);
    pelko::Deliver(*ctx_, f, serials[size_t(t - 100)]);
    Drain();
  }
  EXPECT_EQ(Drops(Drop::DeeperNode), 2u);
  ASSERT_TRUE(receiver_.WaitForCount(pelko::MessageKind::Video, 2));

  // Dropped or sent, every buffer went back: the pool gives all six again.
  std::vector<platform::CVPixelBufferRef> all;
  for (int i = 0; i < 6; ++i) all.push_back(ctx_->pool.Take(kW, kH, platform::kCVPixelFormatType_32BGRA));
  for (auto* b : all) EXPECT_NE(b, nullptr);
  for (auto* b : all) platform::CVPixelBufferRelease(b);
  EXPECT_EQ(Videos(), 2u);
}

TEST_F(Deliveries, ContentLinesCountChangedPictures) {
  // 25 pictures of one grey, then 25 alternating with another.
  for (int i = 0; i < 50; ++i) {
    Frame f = Picture(i, i < 25 || i % 2 == 0 ? 40 : 200);
    pelko::Deliver(*ctx_, f, ctx_->ClaimRender(i));
    Drain();
  }
  const auto lines = LogMessages("tap content:");
  ASSERT_EQ(lines.size(), 2u);
  // The very first picture differs from the initial fingerprint 0.
  EXPECT_EQ(lines[0], "tap content: renders=25 unique=1");
  // From picture 25 on every picture differs from the one before.
  EXPECT_EQ(lines[1], "tap content: renders=25 unique=25");
}

TEST_F(Deliveries, AGapOfMoreThanFourFramesIsLogged) {
  // At 1000 fps four frames are 4 ms.
  Frame a = Picture(1, 1, 1000, 1);
  pelko::Deliver(*ctx_, a, ctx_->ClaimRender(1));
  Drain();
  std::this_thread::sleep_for(15ms);
  Frame b = Picture(2, 1, 1000, 1);
  pelko::Deliver(*ctx_, b, ctx_->ClaimRender(2));
  Drain();
  const auto gaps = LogMessages("send gap ");
  ASSERT_EQ(gaps.size(), 1u);
  EXPECT_TRUE(gaps[0].ends_with("ms before frame 2")) << gaps[0];
  const long ms = std::stol(gaps[0].substr(9));
  EXPECT_GE(ms, 15);

  // A rate of 0 checks no gap.
  std::this_thread::sleep_for(15ms);
  Frame c = Picture(3, 1, 0, 1);
  pelko::Deliver(*ctx_, c, ctx_->ClaimRender(3));
  Drain();
  EXPECT_EQ(LogMessages("send gap ").size(), 1u);
}

TEST_F(Deliveries, APictureDeliveredJustBeforeTheContextGoesIsStillSent) {
  // The send queue is busy while the last reference goes.
  std::promise<void> gate;
  ctx_->sender.SendQueue()->Async([opened = gate.get_future().share()] { opened.wait(); });
  Frame f = Picture(7, 90);
  pelko::Deliver(*ctx_, f, ctx_->ClaimRender(7));
  std::thread opener([&] {
    std::this_thread::sleep_for(20ms);
    gate.set_value();
  });
  ctx_.reset();
  opener.join();
  ASSERT_TRUE(receiver_.WaitForCount(pelko::MessageKind::Deactivate, 1));
  const auto messages = receiver_.Messages();
  std::vector<int32_t> kinds;
  for (const auto& m : messages)
    if (m.id != int32_t(pelko::MessageKind::Control)) kinds.push_back(m.id);
  EXPECT_EQ(kinds,
            (std::vector<int32_t>{int32_t(pelko::MessageKind::Connect), int32_t(pelko::MessageKind::Video),
                                  int32_t(pelko::MessageKind::Deactivate)}));
}

}  // namespace
