// The effect inside resolve-host's host library, in this process: the row
// processor on pictures of chosen values, and the hold deciding which of two
// renders of one frame time reaches a receiver.
#include <gtest/gtest.h>

#include <chrono>
#include <cmath>
#include <cstring>
#include <filesystem>
#include <fstream>
#include <limits>
#include <memory>
#include <mutex>
#include <thread>
#include <vector>

#include "editors/resolve/pelko_resolve.h"
#include "editors/resolve/picture_conversion.h"
#include "hosts/resolve/host.h"
#include "transport/log.h"
#include "transport/protocol.h"
#include "transport/tests/receiver_fixture.h"

namespace {

using namespace std::chrono_literals;
using resolvehost::PropSet;
using Drop = pelko::IpcSender::Drop;

bool Ok(OfxStatus st) {
  return st == kOfxStatOK || st == kOfxStatReplyDefault;
}

// Polls a condition that another thread makes true.
template <class F>
bool Eventually(F&& condition, std::chrono::milliseconds timeout = 10s) {
  const auto end = std::chrono::steady_clock::now() + timeout;
  while (!condition()) {
    if (std::chrono::steady_clock::now() > end) return false;
    std::this_thread::sleep_for(2ms);
  }
  return true;
}

class Effect : public ::testing::Test {
 protected:
  void SetUp() override {
    runtime_ = std::make_unique<sendertest::PrivateRuntime>();
    home_ = runtime_->path() + "/home";
    std::filesystem::create_directories(home_ + "/.pelko-monitor");
    setenv("HOME", home_.c_str(), 1);
    std::ofstream(home_ + "/.pelko-monitor/pelko-monitor.config") << R"({"logging": {"level": "debug"}})";
    pelko::LogRefresh();
    receiver_.SetOnMessage([this](const sendertest::Received& m) {
      if (m.id != int32_t(pelko::MessageKind::Video)) return;
      std::lock_guard<std::mutex> lock(mu_);
      arrivals_.push_back(
          {pelko::NowUs(), pelko::ReadI64(m.data.data(), offsetof(pelko::VideoPayload, timeUs))});
    });
    ASSERT_TRUE(receiver_.Start());

    resolvehost::HostConfig cfg;
    cfg.width = 64;
    cfg.height = 36;
    cfg.rate = 25;
    cfg.threads = 3;
    host_ = std::make_unique<resolvehost::Host>(cfg);
    OfxPlugin* plugin = OfxGetPlugin(0);
    ASSERT_NE(plugin, nullptr);
    plugin->setHost(host_->ofxHost());
    host_->SetEntry(plugin->mainEntry);
    ASSERT_TRUE(Ok(host_->Call(kOfxActionLoad, nullptr)));
    ASSERT_TRUE(Ok(host_->Call(kOfxActionDescribe, host_->descriptor().handle())));
    auto context = host_->NewContextDescriptor();
    PropSet in(PropSet::Kind::kArgs);
    in.SetString(kOfxImageEffectPropContext, {kOfxImageEffectContextFilter});
    ASSERT_TRUE(Ok(host_->Call(kOfxImageEffectActionDescribeInContext, context->handle(), in.handle())));
    host_->SetContextDescriptor(std::move(context));
    instance_ = host_->MakeInstance(0, {});
    ASSERT_TRUE(Ok(host_->Call(kOfxActionCreateInstance, instance_->handle())));
    effect_ = static_cast<pelko::PelkoTransmit*>(instance_->props.Pointer(kOfxPropInstanceData));
    ASSERT_NE(effect_, nullptr);
    ASSERT_TRUE(receiver_.WaitForCount(pelko::MessageKind::Connect, 1));
  }

  void TearDown() override {
    if (instance_) host_->Call(kOfxActionDestroyInstance, instance_->handle());
    // Pictures still held keep the context; it goes once they are through.
    EXPECT_TRUE(Eventually([] { return pelko::SharedCtx::Get().weak.expired(); }));
    if (host_) host_->Call(kOfxActionUnload, nullptr);
    host_.reset();
    receiver_.Stop();
    pelko::LogFlush();
    std::filesystem::remove(home_ + "/.pelko-monitor/pelko-monitor.config");
    pelko::LogRefresh();
    runtime_.reset();
  }

  struct Arrival {
    int64_t atUs, timeUs;
  };
  std::vector<Arrival> Arrivals() {
    std::lock_guard<std::mutex> lock(mu_);
    return arrivals_;
  }

  std::unique_ptr<sendertest::PrivateRuntime> runtime_;
  std::string home_;
  sendertest::ReceiverFixture receiver_;
  std::mutex mu_;
  std::vector<Arrival> arrivals_;
  std::unique_ptr<resolvehost::Host> host_;
  std::unique_ptr<resolvehost::Instance> instance_;
  pelko::PelkoTransmit* effect_ = nullptr;
};

// A float RGBA image over memory the test owns.
struct TestImage {
  TestImage(OfxRectI bounds, size_t rowPad) : props(PropSet::Kind::kImage) {
    width = bounds.x2 - bounds.x1;
    height = bounds.y2 - bounds.y1;
    rowBytes = size_t(width) * 16 + rowPad;
    px.assign(rowBytes / 4 * size_t(height), std::numeric_limits<float>::quiet_NaN());
    props.SetString(kOfxPropType, {kOfxTypeImage});
    props.SetPointer(kOfxImagePropData, {px.data()});
    props.SetInt(kOfxImagePropBounds, {bounds.x1, bounds.y1, bounds.x2, bounds.y2});
    props.SetInt(kOfxImagePropRowBytes, {int(rowBytes)});
    props.SetString(kOfxImageEffectPropPixelDepth, {kOfxBitDepthFloat});
    props.SetString(kOfxImageEffectPropComponents, {kOfxImageComponentRGBA});
  }
  float* Pixel(int x, int y) { return px.data() + size_t(y) * rowBytes / 4 + size_t(x) * 4; }

  PropSet props;
  int width, height;
  size_t rowBytes;
  std::vector<float> px;
};

TEST_F(Effect, RowsCopyThroughAndConvertUprightToBgra) {
  const float nan = std::numeric_limits<float>::quiet_NaN();
  // Each channel value with the byte it must become: clamped, scaled by 255
  // and rounded to nearest.
  const std::pair<float, uint8_t> values[] = {
      {1.5f, 255},    {1.0f, 255},   {-0.25f, 0},   {0.0f, 0}, {0.5f, 128}, {0.2f, 51},
      {1 / 255.f, 1}, {0.998f, 254}, {0.999f, 255}, {nan, 0},  {0.25f, 64}, {0.75f, 191},
  };
  struct Case {
    OfxRectI bounds;
    size_t srcPad, surfacePad;
  } cases[] = {
      {{0, 0, 1, 1}, 0, 0},      // one pixel
      {{0, 0, 5, 3}, 32, 12},    // padded rows
      {{10, 4, 17, 11}, 0, 64},  // bounds away from the origin
      {{0, 0, 96, 54}, 0, 0},    // enough rows for several bands
  };
  for (const Case& c : cases) {
    const int w = c.bounds.x2 - c.bounds.x1, h = c.bounds.y2 - c.bounds.y1;
    SCOPED_TRACE(testing::Message() << w << "x" << h << " at " << c.bounds.x1 << "," << c.bounds.y1);
    TestImage src(c.bounds, c.srcPad), dst(c.bounds, 0);
    std::vector<uint8_t> expected(size_t(w) * size_t(h) * 4);
    size_t n = 0;
    for (int y = 0; y < h; ++y) {
      for (int x = 0; x < w; ++x) {
        float* p = src.Pixel(x, y);
        for (int ch = 0; ch < 4; ++ch) {
          const auto& v = values[(n++) % std::size(values)];
          p[ch] = v.first;
          // Surface row 0 is the picture's top row, the source's last; the
          // bytes go blue, green, red, alpha.
          const int bgra = ch == 3 ? 3 : 2 - ch;
          expected[(size_t(h - 1 - y) * size_t(w) + size_t(x)) * 4 + size_t(bgra)] = v.second;
        }
      }
    }
    const size_t surfaceRowBytes = size_t(w) * 4 + c.surfacePad;
    std::vector<uint8_t> surface(surfaceRowBytes * size_t(h), 0xAA);
    {
      OFX::Image in(src.props.handle()), out(dst.props.handle());
      pelko::Rows rows(*effect_, &in, &out, surface.data(), surfaceRowBytes);
      rows.process();
    }
    for (int y = 0; y < h; ++y) {
      EXPECT_EQ(std::memcmp(src.Pixel(0, y), dst.Pixel(0, y), size_t(w) * 16), 0) << "output row " << y;
      EXPECT_EQ(std::memcmp(surface.data() + size_t(y) * surfaceRowBytes,
                            expected.data() + size_t(y) * size_t(w) * 4, size_t(w) * 4),
                0)
          << "surface row " << y;
      for (size_t pad = size_t(w) * 4; pad < surfaceRowBytes; ++pad)
        ASSERT_EQ(surface[size_t(y) * surfaceRowBytes + pad], 0xAA) << "padding written in row " << y;
    }
  }
}

TEST_F(Effect, OfTwoRendersOfOneTimeOnlyTheSecondArrivesAfterItsHold) {
  int64_t between = 0;
  for (int i = 0; i < 2; ++i) {
    const auto r = host_->Render(*instance_, 3, 1.0, nullptr);
    EXPECT_EQ(r.status, kOfxStatOK);
    EXPECT_EQ(r.mismatchedRows, 0);
    if (i == 0) between = pelko::NowUs();
  }
  const pelko::IpcSender& sender = effect_->context()->sender;
  ASSERT_TRUE(receiver_.WaitForCount(pelko::MessageKind::Video, 1));
  ASSERT_TRUE(Eventually([&] { return sender.Stats().drops[int(Drop::DeeperNode)].load() == 1; }));
  // Both held pictures are through: one sent, one dropped.
  effect_->context()->sender.SendQueue()->Sync([] {});
  EXPECT_EQ(receiver_.Count(pelko::MessageKind::Video), 1u);
  // The hook that stamps arrivals runs just after the message is recorded.
  ASSERT_TRUE(Eventually([&] { return !Arrivals().empty(); }));
  const auto arrivals = Arrivals();
  ASSERT_EQ(arrivals.size(), 1u);
  // The picture's time is the second render's; it waited one frame (40 ms).
  EXPECT_GT(arrivals[0].timeUs, between);
  EXPECT_GE(arrivals[0].atUs - arrivals[0].timeUs, 40000);
  const auto videos = receiver_.Messages();
  for (const auto& m : videos) {
    if (m.id != int32_t(pelko::MessageKind::Video)) continue;
    EXPECT_EQ(m.surfaceWidth, 64u);
    EXPECT_EQ(m.surfaceHeight, 36u);
    EXPECT_EQ(m.surfaceFormat, platform::kCVPixelFormatType_32BGRA);
    EXPECT_EQ(pelko::ReadU32(m.data.data(), offsetof(pelko::VideoPayload, rateNum)), 25u);
    EXPECT_EQ(pelko::ReadU32(m.data.data(), offsetof(pelko::VideoPayload, rateDen)), 1u);
    EXPECT_EQ(pelko::ReadU32(m.data.data(), offsetof(pelko::VideoPayload, flags)), 1u);
  }

  // The same time rendered again after the delivery is sent again.
  host_->Render(*instance_, 3, 1.0, nullptr);
  EXPECT_TRUE(receiver_.WaitForCount(pelko::MessageKind::Video, 2));
}

TEST_F(Effect, RenderLeadAndGapLines) {
  // A clock of the test's own: frames exactly on time at 25 fps.
  const int64_t t = 1000000000;
  for (int f = 0; f <= 25; ++f) effect_->LogRenderLead(f, 25, 1, t + f * 40000);
  effect_->LogRenderLead(25, 25, 1, t + 25 * 40000 + 5);  // the same frame again
  // A pause of a second, then the next frame.
  int64_t now = t + 25 * 40000 + 1000000;
  effect_->LogRenderLead(26, 25, 1, now);
  // Back to frame 3 a frame later, then 25 frames rendered twice as fast as
  // they play: half a second ahead.
  now += 40000;
  effect_->LogRenderLead(3, 25, 1, now);
  for (int f = 4; f <= 28; ++f) effect_->LogRenderLead(f, 25, 1, now + (f - 3) * 20000);
  // No usable rate: nothing at all.
  effect_->LogRenderLead(100, 0, 1, now + 9000000);
  // 23.976 fps after a jump of two frames.
  effect_->LogRenderLead(30, 24000, 1001, now + 25 * 20000 + 41708);

  pelko::LogFlush();
  std::vector<std::string> lines;
  std::ifstream in(home_ + "/.pelko-monitor/logs/transmit.log");
  for (std::string line; std::getline(in, line);) {
    const size_t at = line.find("]: render ");
    if (at != std::string::npos) lines.push_back(line.substr(at + 3));
  }
  EXPECT_EQ(lines, (std::vector<std::string>{
                       "render lead 0ms over 25 frames at 25.000 fps",
                       "render gap 1000ms, +1 frames on",
                       "render gap 40ms, -23 frames on",
                       "render lead 500ms over 25 frames at 25.000 fps",
                       "render gap 41ms, +2 frames on",
                   }));
}

}  // namespace
