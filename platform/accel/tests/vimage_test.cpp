/*
 * Checks the float-to-packed conversions, both the vImage-style entry points and PackFloatRow,
 * against double-precision reference functions, once for each kernel this processor can run. Each
 * parameterized test pins one Isa in SetUp and puts back the best in TearDown. Source images come
 * from FloatImage over a table of edge values, and destination rows carry padding filled with
 * 0xCD, so bytes written past a row show up. The plain tests check one pixel worked by hand,
 * argument refusals that must leave the output untouched, and vertical reflection both out of
 * place and in place.
 */
#include "platform/accel/vimage.h"

#include <gtest/gtest.h>

#include <cmath>
#include <cstring>
#include <limits>
#include <memory>
#include <random>
#include <vector>

#include "platform/accel/isa.h"
#include "platform/accel/rows.h"

namespace {

using platform::accel::Isa;

constexpr float kNaN = std::numeric_limits<float>::quiet_NaN();
constexpr float kInf = std::numeric_limits<float>::infinity();

// Reference: clamp with NaN as the low limit, then the exact value rounded
// half up (x * 255 and x * 1023 are exact in double for every float x).
uint32_t Ref8(float x, double lo = 0, double hi = 1) {
  // NaN takes the low limit, then floor(v + 0.5) rounds half up: with limits 0...1, x = 0.5 gives
  // floor(127.5 + 0.5) = 128.
  double v = std::isnan(x) ? lo : std::fmin(std::fmax(double(x), lo), hi);
  return uint32_t(std::floor((v - lo) * (255.0 / (hi - lo)) + 0.5));
}
// Clamps the code rather than the float, so NaN (as -1e300) and anything below the range give 0.
// With range 64...940, x = 1 gives floor(876 + 64 + 0.5) = 940.
uint32_t Ref10(float x, int mn, int mx) {
  double v = std::isnan(x) ? -1e300 : double(x);
  double code = std::floor(v * (mx - mn) + mn + 0.5);
  return uint32_t(std::fmin(std::fmax(code, 0.0), 1023.0));
}
// The two alpha bits: 0.4 gives floor(1.2 + 0.5) = 1.
uint32_t Ref2(float a) {
  double v = std::isnan(a) ? 0.0 : std::fmin(std::fmax(double(a), 0.0), 1.0);
  return uint32_t(std::floor(v * 3 + 0.5));
}

// Values that probe clamping, NaN and the rounding boundaries of both scales.
std::vector<float> Table() {
  std::vector<float> t = {kNaN, -kInf, -1e30f, -1.0f, -0.5f,      -1e-7f, -0.0f, 0.0f,  1e-30f, 0.25f,
                          0.5f, 0.75f, 0.999f, 1.0f,  1.0000001f, 1.5f,   2.0f,  1e30f, kInf};
  // (k + 0.5) / 255 lies halfway between codes k and k + 1; the float nearest it and its two
  // neighbours test round-half-up on both sides.
  for (int k : {0, 1, 63, 127, 128, 200, 254}) {
    float mid = float((k + 0.5) / 255.0);
    t.insert(t.end(), {mid, std::nextafter(mid, 0.0f), std::nextafter(mid, 2.0f)});
  }
  for (int k : {0, 511, 1022}) {
    float mid = float((k + 0.5) / 1023.0);
    t.insert(t.end(), {mid, std::nextafter(mid, 0.0f), std::nextafter(mid, 2.0f)});
  }
  return t;
}

struct Image {
  size_t w, h, rowBytes;
  std::vector<uint8_t> bytes;
  Image(size_t w, size_t h, size_t bpp, size_t pad) : w(w), h(h), rowBytes(w * bpp + pad) {
    // The extra byte past the last row and the 0xCD fill let the padding checks see any stray
    // write.
    bytes.assign(rowBytes * h + 1, 0xCD);
  }
  // Fields in vImage_Buffer order: data, height, width, rowBytes.
  vImage_Buffer buf() { return {bytes.data(), h, w, rowBytes}; }
  float* frow(size_t y) { return reinterpret_cast<float*>(bytes.data() + y * rowBytes); }
  uint8_t* row(size_t y) { return bytes.data() + y * rowBytes; }
};

// Fills width x height float pixels from `values`, walking them so that every
// value lands in every channel position somewhere.
Image FloatImage(size_t w, size_t h, const std::vector<float>& values, size_t pad = 32) {
  Image img(w, h, 16, pad);
  size_t k = 0;
  for (size_t y = 0; y < h; ++y)
    for (size_t i = 0; i < w * 4; ++i) img.frow(y)[i] = values[(k++ * 7) % values.size()];
  return img;
}

// Relies on the enum order kScalar < kSse2 < kAvx2 < kAvx512.
std::vector<Isa> Isas() {
  std::vector<Isa> v = {Isa::kScalar, Isa::kSse2};
  for (Isa isa : {Isa::kAvx2, Isa::kAvx512}) {
    if (int(platform::accel::BestIsa()) >= int(isa)) v.push_back(isa);
  }
  return v;
}

class AccelIsa : public ::testing::TestWithParam<Isa> {
 protected:
  void SetUp() override { platform::accel::PinIsa(GetParam()); }
  // The pinned kernel is process-wide state, so it has to be undone before other tests run.
  void TearDown() override { platform::accel::PinIsa(platform::accel::BestIsa()); }
};

const Pixel_FFFF kMax = {1, 1, 1, 1}, kMin = {0, 0, 0, 0};
// Output byte or field c reads input channel map[c]: kToBgra swaps channels 0 and 2, and kToArgb
// reverses all four.
const uint8_t kToBgra[4] = {2, 1, 0, 3}, kToArgb[4] = {3, 2, 1, 0};

TEST_P(AccelIsa, FloatTo8888MatchesReferenceOverTableWidthsAndPadding) {
  auto values = Table();
  // Widths below, at and above the 4-, 8- and 16-pixel vector steps, so every tail length gets
  // exercised.
  for (size_t w : {size_t(1), size_t(3), size_t(4), size_t(5), size_t(37), size_t(64)}) {
    Image src = FloatImage(w, 3, values);
    Image dst(w, 3, 4, 12);
    vImage_Buffer s = src.buf(), d = dst.buf();
    ASSERT_EQ(vImageConvert_ARGBFFFFtoARGB8888_dithered(&s, &d, kMax, kMin, kvImageConvert_DitherNone,
                                                        kToBgra, kvImageDoNotTile),
              kvImageNoError);
    for (size_t y = 0; y < 3; ++y) {
      for (size_t x = 0; x < w; ++x)
        for (int c = 0; c < 4; ++c)
          ASSERT_EQ(dst.row(y)[x * 4 + c], Ref8(src.frow(y)[x * 4 + kToBgra[c]]))
              << "w=" << w << " y=" << y << " x=" << x << " c=" << c
              << " in=" << src.frow(y)[x * 4 + kToBgra[c]];
      for (size_t p = w * 4; p < dst.rowBytes; ++p) ASSERT_EQ(dst.row(y)[p], 0xCD) << "padding written";
    }
  }
}

TEST_P(AccelIsa, FloatTo8888OtherLimitsIdentityMap) {
  // Channel 0 has a nonzero low limit and channel 1 a span of 2, so ToFast refuses this plan and
  // the double kernels run even under AVX2 and AVX-512.
  const Pixel_FFFF mx = {1, 2, 3, 1}, mn = {-1, 0, 1, 0};
  Image src = FloatImage(9, 2, {-2.0f, -1.0f, 0.0f, 0.5f, 1.0f, 2.0f, 3.0f, 4.0f, kNaN});
  Image dst(9, 2, 4, 0);
  vImage_Buffer s = src.buf(), d = dst.buf();
  // A null map reads channel c into byte c, which is why the reference below indexes the limits
  // with i % 4.
  ASSERT_EQ(vImageConvert_ARGBFFFFtoARGB8888_dithered(&s, &d, mx, mn, 0, nullptr, 0), kvImageNoError);
  for (size_t y = 0; y < 2; ++y)
    for (size_t i = 0; i < 9 * 4; ++i)
      EXPECT_EQ(dst.row(y)[i], Ref8(src.frow(y)[i], mn[i % 4], mx[i % 4])) << i;
}

TEST_P(AccelIsa, FloatTo2101010MatchesReference) {
  auto values = Table();
  // With 64...940 the span of 876 is still an integer multiplier and 64.5 a half-integer add, so
  // the single-precision kernels run too.
  for (auto [mn, mx] : {std::pair{0, 1023}, std::pair{64, 940}}) {
    for (size_t w : {size_t(1), size_t(6), size_t(33)}) {
      Image src = FloatImage(w, 2, values, 48);
      Image dst(w, 2, 4, 8);
      vImage_Buffer s = src.buf(), d = dst.buf();
      ASSERT_EQ(vImageConvert_ARGBFFFFToARGB2101010(&s, &d, mn, mx, kToArgb, kvImageDoNotTile),
                kvImageNoError);
      for (size_t y = 0; y < 2; ++y) {
        for (size_t x = 0; x < w; ++x) {
          const float* p = src.frow(y) + x * 4;  // B G R A, as the host hands them
          uint32_t want =
              Ref2(p[3]) << 30 | Ref10(p[2], mn, mx) << 20 | Ref10(p[1], mn, mx) << 10 | Ref10(p[0], mn, mx);
          uint32_t got;
          std::memcpy(&got, dst.row(y) + x * 4, 4);
          ASSERT_EQ(got, want) << "range " << mn << "-" << mx << " w=" << w << " x=" << x;
        }
        for (size_t p = w * 4; p < dst.rowBytes; ++p) ASSERT_EQ(dst.row(y)[p], 0xCD);
      }
    }
  }
}

TEST_P(AccelIsa, RandomRowsAgreeWithReferenceAtEveryTailLength) {
  std::mt19937 rng(7);
  std::uniform_real_distribution<float> dist(-0.25f, 1.25f);
  // Widths 0...19 cover the empty row and every remainder of the 4-, 8- and 16-pixel steps.
  for (size_t w = 0; w < 20; ++w) {
    std::vector<float> vals(64);
    for (auto& v : vals) v = dist(rng);
    Image src = FloatImage(w, 1, vals, 4), d8(w, 1, 4, 4), d10(w, 1, 4, 4);
    vImage_Buffer s = src.buf(), a = d8.buf(), b = d10.buf();
    ASSERT_EQ(vImageConvert_ARGBFFFFtoARGB8888_dithered(&s, &a, kMax, kMin, 0, kToBgra, 0), kvImageNoError);
    ASSERT_EQ(vImageConvert_ARGBFFFFToARGB2101010(&s, &b, 0, 1023, kToArgb, 0), kvImageNoError);
    for (size_t x = 0; x < w; ++x) {
      const float* p = src.frow(0) + x * 4;
      for (int c = 0; c < 4; ++c) ASSERT_EQ(d8.row(0)[x * 4 + c], Ref8(p[kToBgra[c]]));
      uint32_t got;
      std::memcpy(&got, d10.row(0) + x * 4, 4);
      ASSERT_EQ(got, Ref2(p[3]) << 30 | Ref10(p[2], 0, 1023) << 20 | Ref10(p[1], 0, 1023) << 10 |
                         Ref10(p[0], 0, 1023));
    }
  }
}

// Every rounding boundary of both scales, 64 floats either side of it: the
// single-precision kernel must land on the same side as exact arithmetic.
TEST_P(AccelIsa, EveryRoundingBoundaryOfBothScales) {
  std::vector<float> vals;
  for (int mul : {3, 255, 1023}) {
    for (int k = 0; k < mul; ++k) {
      // Starts 64 floats below the midpoint and walks 129 consecutive floats, so the midpoint sits
      // in the middle.
      float x = float((k + 0.5) / mul);
      for (int i = 0; i < 64; ++i) x = std::nextafter(x, 0.0f);
      for (int i = 0; i < 129; ++i, x = std::nextafter(x, 2.0f)) vals.push_back(x);
    }
  }
  // Trims to whole pixels, since PackFloatRow takes four floats a pixel.
  vals.resize(vals.size() / 4 * 4);
  const size_t n = vals.size() / 4;
  std::vector<uint8_t> d8(n * 4);
  std::vector<uint32_t> d10(n);
  const uint8_t identity[4] = {0, 1, 2, 3};
  platform::accel::PackFloatRow(vals.data(), n, d8.data(), platform::accel::Packed::k8888, identity);
  // With the identity map, bits 30-31 read channel 0, so the expected word puts p[0] in alpha.
  platform::accel::PackFloatRow(vals.data(), n, d10.data(), platform::accel::Packed::k2101010, identity);
  for (size_t i = 0; i < n; ++i) {
    const float* p = &vals[i * 4];
    for (int c = 0; c < 4; ++c) ASSERT_EQ(d8[i * 4 + c], Ref8(p[c])) << "in=" << p[c];
    ASSERT_EQ(d10[i], Ref2(p[0]) << 30 | Ref10(p[1], 0, 1023) << 20 | Ref10(p[2], 0, 1023) << 10 |
                          Ref10(p[3], 0, 1023))
        << "pixel " << i;
  }
}

// The fused copy writes the source bytes exactly and the same codes as
// without it, at every alignment and tail, short rows and long ones, with
// the copy streamed and stored through the cache.
TEST_P(AccelIsa, RowWithCopyGivesSourceBytesAndSameCodes) {
  auto table = Table();
  std::mt19937 rng(3);
  std::uniform_real_distribution<float> dist(-0.5f, 1.5f);
  for (bool streamed : {true, false}) {
    // StreamCopies is process-wide and is put back to its default after the loop.
    platform::accel::StreamCopies(streamed);
    for (size_t w : {size_t(1), size_t(9), size_t(600), size_t(1925)}) {
      for (size_t shift : {size_t(0), size_t(1), size_t(3)}) {  // pixels off a 64-byte boundary
        // Eight spare source pixels cover the shift; 24 spare copy pixels leave room for
        // std::align to move the start by up to 63 bytes. -7 marks bytes never written.
        std::vector<float> src((w + 8) * 4), copyStore((w + 24) * 4, -7.0f);
        for (size_t i = 0; i < src.size(); ++i) src[i] = i % 5 ? dist(rng) : table[i % table.size()];
        // The copy's row starts `shift` pixels past a 64-byte boundary, so the
        // streamed stores begin after a head of pixels stored one by one.
        void* at = copyStore.data();
        size_t room = copyStore.size() * sizeof(float);
        // copy is 64-byte aligned, so copy + shift * 4 begins shift pixels in. PackRowFast then
        // stores (align - 16 * shift) / 16 head pixels one by one: for shift 1 that is 3 under
        // AVX-512 and 1 under AVX2.
        float* const copy = static_cast<float*>(std::align(64, (w + 8) * 16, at, room));
        ASSERT_NE(copy, nullptr);
        // fused starts as 0xCDCDCDCD so a word written past the row is caught by the check on
        // fused[shift + w].
        std::vector<uint32_t> plain(w + 8), fused(w + 8, 0xCDCDCDCD);
        const float* s = src.data() + shift * 4;
        for (auto fmt : {platform::accel::Packed::k8888, platform::accel::Packed::k2101010}) {
          // Refilled for each format, so bytes left by the previous format cannot satisfy the
          // comparison.
          std::fill(copy, copy + (w + 8) * 4, -7.0f);
          platform::accel::PackFloatRow(s, w, plain.data() + shift, fmt, kToBgra);
          platform::accel::PackFloatRow(s, w, fused.data() + shift, fmt, kToBgra, copy + shift * 4);
          ASSERT_EQ(std::memcmp(copy + shift * 4, s, w * 16), 0) << "w=" << w << " shift=" << shift;
          ASSERT_EQ(copy[shift * 4 + w * 4], -7.0f) << "copy ran past the row";
          ASSERT_EQ(std::memcmp(plain.data() + shift, fused.data() + shift, w * 4), 0) << "w=" << w;
          ASSERT_EQ(fused[shift + w], 0xCDCDCDCDu) << "packed row ran past its end";
        }
        // One row of w pixels with tight rowBytes over the same shifted source, run through the
        // vImage entry point and its own plan.
        vImage_Buffer sb = {const_cast<float*>(s), 1, w, w * 16};
        std::vector<uint32_t> via(w);
        vImage_Buffer db = {via.data(), 1, w, w * 4};
        ASSERT_EQ(vImageConvert_ARGBFFFFtoARGB8888_dithered(&sb, &db, kMax, kMin, 0, kToBgra, 0),
                  kvImageNoError);
        platform::accel::PackFloatRow(s, w, plain.data(), platform::accel::Packed::k8888, kToBgra);
        ASSERT_EQ(std::memcmp(via.data(), plain.data(), w * 4), 0)
            << "row kernel differs from vImage, w=" << w;
      }
    }
  }
  // Restores the default streaming mode.
  platform::accel::StreamCopies(true);
}

// Names each instance after its kernel, as in .../avx2.
INSTANTIATE_TEST_SUITE_P(Kernels, AccelIsa, ::testing::ValuesIn(Isas()),
                         [](const auto& info) { return std::string(platform::accel::IsaName(info.param)); });

TEST(Accel, OnePixelPictureClampsAndRounds) {
  float px[4] = {1.5f, -0.25f, 0.5f, 1.0f};  // R G B A
  uint8_t out[4] = {};
  vImage_Buffer s = {px, 1, 1, 16}, d = {out, 1, 1, 4};
  // A single pixel is shorter than every vector step, so each kernel hands it to the scalar loop.
  ASSERT_EQ(vImageConvert_ARGBFFFFtoARGB8888_dithered(&s, &d, kMax, kMin, 0, kToBgra, kvImageDoNotTile), 0);
  EXPECT_EQ(out[0], 128);  // blue 0.5 -> 127.5 rounds up
  EXPECT_EQ(out[1], 0);    // green below 0
  EXPECT_EQ(out[2], 255);  // red 1.5 clamps
  EXPECT_EQ(out[3], 255);
  float bgra[4] = {0.0f, 0.5f, 1.5f, 0.4f};
  uint32_t word = 0;
  vImage_Buffer s2 = {bgra, 1, 1, 16}, d2 = {&word, 1, 1, 4};
  // With kToArgb, alpha reads 0.4, the top 10-bit field reads 1.5, the middle one 0.5 and the
  // bottom one 0.
  ASSERT_EQ(vImageConvert_ARGBFFFFToARGB2101010(&s2, &d2, 0, 1023, kToArgb, kvImageDoNotTile), 0);
  EXPECT_EQ(word >> 30, 1u);              // alpha 0.4 * 3 = 1.2
  EXPECT_EQ((word >> 20) & 1023, 1023u);  // red 1.5 clamps
  EXPECT_EQ((word >> 10) & 1023, 512u);   // 511.5 rounds up
  EXPECT_EQ(word & 1023, 0u);
}

TEST(Accel, ArgumentErrors) {
  float px[8] = {};
  uint8_t out[8] = {};
  // small differs in width from s; tight keeps the width but its 4 row bytes are fewer than 2
  // pixels * 4.
  vImage_Buffer s = {px, 1, 2, 32}, d = {out, 1, 2, 8}, small = {out, 1, 1, 4}, tight = {out, 1, 2, 4};
  // An entry of 4 is past the four channels a map may name.
  const uint8_t badMap[4] = {0, 1, 2, 4};
  const Pixel_FFFF flat = {1, 1, 1, 1};
  struct Case {
    const char* what;
    vImage_Error got, want;
  } cases[] = {
      {"null src", vImageConvert_ARGBFFFFtoARGB8888_dithered(nullptr, &d, kMax, kMin, 0, kToBgra, 0),
       kvImageNullPointerArgument},
      {"null limits", vImageConvert_ARGBFFFFtoARGB8888_dithered(&s, &d, nullptr, kMin, 0, kToBgra, 0),
       kvImageNullPointerArgument},
      {"size", vImageConvert_ARGBFFFFtoARGB8888_dithered(&s, &small, kMax, kMin, 0, kToBgra, 0),
       kvImageBufferSizeMismatch},
      {"row bytes", vImageConvert_ARGBFFFFtoARGB8888_dithered(&s, &tight, kMax, kMin, 0, kToBgra, 0),
       kvImageInvalidRowBytes},
      {"map", vImageConvert_ARGBFFFFtoARGB8888_dithered(&s, &d, kMax, kMin, 0, badMap, 0),
       kvImageInvalidParameter},
      {"dither",
       vImageConvert_ARGBFFFFtoARGB8888_dithered(&s, &d, kMax, kMin, kvImageConvert_DitherOrdered, kToBgra,
                                                 0),
       kvImageInvalidParameter},
      {"empty range", vImageConvert_ARGBFFFFtoARGB8888_dithered(&s, &d, flat, flat, 0, kToBgra, 0),
       kvImageInvalidParameter},
      {"flags", vImageConvert_ARGBFFFFtoARGB8888_dithered(&s, &d, kMax, kMin, 0, kToBgra, kvImageEdgeExtend),
       kvImageUnknownFlagsBit},
      {"10-bit range", vImageConvert_ARGBFFFFToARGB2101010(&s, &d, 0, 1024, kToArgb, 0),
       kvImageInvalidParameter},
      {"10-bit order", vImageConvert_ARGBFFFFToARGB2101010(&s, &d, 500, 400, kToArgb, 0),
       kvImageInvalidParameter},
      {"10-bit size", vImageConvert_ARGBFFFFToARGB2101010(&s, &small, 0, 1023, kToArgb, 0),
       kvImageBufferSizeMismatch},
      {"reflect size", vImageVerticalReflect_ARGB8888(&d, &small, 0), kvImageBufferSizeMismatch},
      {"reflect null", vImageVerticalReflect_ARGB8888(&d, nullptr, 0), kvImageNullPointerArgument},
  };
  // All the calls have already run while cases was built; this loop only compares their results.
  for (const auto& c : cases) EXPECT_EQ(c.got, c.want) << c.what;
  // Every case is refused before any row is touched, so out keeps its zeros.
  for (uint8_t b : out) EXPECT_EQ(b, 0) << "a refused call wrote";
}

TEST(Accel, VerticalReflectOutOfPlaceAndInPlace) {
  // h = 1 moves nothing, 4 swaps every row, and with 5 the middle row stays where it is.
  for (size_t h : {size_t(1), size_t(4), size_t(5)}) {
    Image src(3, h, 4, 4), dst(3, h, 4, 8);
    for (size_t y = 0; y < h; ++y)
      for (size_t i = 0; i < 12; ++i) src.row(y)[i] = uint8_t(y * 16 + i);
    vImage_Buffer s = src.buf(), d = dst.buf();
    ASSERT_EQ(vImageVerticalReflect_ARGB8888(&s, &d, kvImageNoFlags), kvImageNoError);
    for (size_t y = 0; y < h; ++y) {
      EXPECT_EQ(std::memcmp(dst.row(y), src.row(h - 1 - y), 12), 0) << "row " << y;
      for (size_t p = 12; p < dst.rowBytes; ++p) EXPECT_EQ(dst.row(y)[p], 0xCD);
    }
    Image orig = src;
    // Same data and rowBytes select the in-place branch, which swaps row pairs.
    ASSERT_EQ(vImageVerticalReflect_ARGB8888(&s, &s, kvImageNoFlags), kvImageNoError);
    for (size_t y = 0; y < h; ++y)
      EXPECT_EQ(std::memcmp(src.row(y), orig.row(h - 1 - y), 12), 0) << "row " << y;
  }
  // Rows wider than the in-place bounce buffer.
  Image wide(3000, 3, 4, 0);
  // Each 12000-byte row needs three passes through the 4096-byte bounce buffer (4096, 4096, 3808),
  // and row y holds y + 1.
  for (size_t y = 0; y < 3; ++y) std::memset(wide.row(y), int(y + 1), 12000);
  vImage_Buffer w = wide.buf();
  ASSERT_EQ(vImageVerticalReflect_ARGB8888(&w, &w, 0), kvImageNoError);
  // Rows 0 and 2 trade places while the middle row keeps its 2; the checked bytes fall in the last
  // and second chunks.
  EXPECT_EQ(wide.row(0)[11999], 3);
  EXPECT_EQ(wide.row(1)[5000], 2);
  EXPECT_EQ(wide.row(2)[0], 1);
}

}  // namespace
