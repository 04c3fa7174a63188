#include "platform/accel/vimage.h"

#include <emmintrin.h>
#include <immintrin.h>

#include <atomic>
#include <cmath>
#include <cstring>

#include "platform/accel/isa.h"

namespace platform::accel {
namespace {

// One output channel of a float-to-packed conversion: the input channel it
// reads, the float clamp, the affine map to a code, the largest code and the
// bit position of the code in the 32-bit output word. The arithmetic runs in
// double, where x * 255 and x * 1023 are exact for every float x, so rounding
// is the true round-half-up of the scaled value.
struct Lane {
  int src;
  double xlo, xhi, sub, mul, add, vmax;
  int shift;
};
struct PackPlan {
  Lane lane[4];
};

inline uint32_t PackOne(const float* px, const Lane& l) {
  double x = px[l.src];
  x = x > l.xlo ? x : l.xlo;  // NaN takes the lower limit, as maxpd does
  x = x < l.xhi ? x : l.xhi;
  double v = (x - l.sub) * l.mul + l.add;
  v = v < l.vmax ? v : l.vmax;
  return uint32_t(int32_t(v)) << l.shift;
}

void PackRowScalar(const float* s, uint32_t* d, size_t n, const PackPlan& p) {
  for (size_t i = 0; i < n; ++i, s += 4) {
    d[i] = PackOne(s, p.lane[0]) | PackOne(s, p.lane[1]) | PackOne(s, p.lane[2]) | PackOne(s, p.lane[3]);
  }
}

// Four pixels at a time: transpose to one vector per channel, convert each
// output channel from the channel it reads, shift into place and merge.
void PackRowSse2(const float* s, uint32_t* d, size_t n, const PackPlan& p) {
  __m128d xlo[4], xhi[4], sub[4], mul[4], add[4], vmax[4];
  __m128i shift[4];
  for (int c = 0; c < 4; ++c) {
    const Lane& l = p.lane[c];
    xlo[c] = _mm_set1_pd(l.xlo);
    xhi[c] = _mm_set1_pd(l.xhi);
    sub[c] = _mm_set1_pd(l.sub);
    mul[c] = _mm_set1_pd(l.mul);
    add[c] = _mm_set1_pd(l.add);
    vmax[c] = _mm_set1_pd(l.vmax);
    shift[c] = _mm_cvtsi32_si128(l.shift);
  }
  size_t i = 0;
  for (; i + 4 <= n; i += 4, s += 16) {
    __m128 ch[4] = {_mm_loadu_ps(s), _mm_loadu_ps(s + 4), _mm_loadu_ps(s + 8), _mm_loadu_ps(s + 12)};
    _MM_TRANSPOSE4_PS(ch[0], ch[1], ch[2], ch[3]);
    __m128i word = _mm_setzero_si128();
    for (int c = 0; c < 4; ++c) {
      __m128 v = ch[p.lane[c].src];
      __m128d a = _mm_cvtps_pd(v), b = _mm_cvtps_pd(_mm_movehl_ps(v, v));
      a = _mm_min_pd(_mm_max_pd(a, xlo[c]), xhi[c]);
      b = _mm_min_pd(_mm_max_pd(b, xlo[c]), xhi[c]);
      a = _mm_min_pd(_mm_add_pd(_mm_mul_pd(_mm_sub_pd(a, sub[c]), mul[c]), add[c]), vmax[c]);
      b = _mm_min_pd(_mm_add_pd(_mm_mul_pd(_mm_sub_pd(b, sub[c]), mul[c]), add[c]), vmax[c]);
      __m128i q = _mm_unpacklo_epi64(_mm_cvttpd_epi32(a), _mm_cvttpd_epi32(b));
      word = _mm_or_si128(word, _mm_sll_epi32(q, shift[c]));
    }
    _mm_storeu_si128(reinterpret_cast<__m128i*>(d + i), word);
  }
  PackRowScalar(s, d + i, n - i, p);
}

__attribute__((target("avx2"))) void PackRowAvx2(const float* s, uint32_t* d, size_t n, const PackPlan& p) {
  __m256d xlo[4], xhi[4], sub[4], mul[4], add[4], vmax[4];
  __m128i shift[4];
  for (int c = 0; c < 4; ++c) {
    const Lane& l = p.lane[c];
    xlo[c] = _mm256_set1_pd(l.xlo);
    xhi[c] = _mm256_set1_pd(l.xhi);
    sub[c] = _mm256_set1_pd(l.sub);
    mul[c] = _mm256_set1_pd(l.mul);
    add[c] = _mm256_set1_pd(l.add);
    vmax[c] = _mm256_set1_pd(l.vmax);
    shift[c] = _mm_cvtsi32_si128(l.shift);
  }
  size_t i = 0;
  for (; i + 4 <= n; i += 4, s += 16) {
    __m128 ch[4] = {_mm_loadu_ps(s), _mm_loadu_ps(s + 4), _mm_loadu_ps(s + 8), _mm_loadu_ps(s + 12)};
    _MM_TRANSPOSE4_PS(ch[0], ch[1], ch[2], ch[3]);
    __m128i word = _mm_setzero_si128();
    for (int c = 0; c < 4; ++c) {
      __m256d v = _mm256_cvtps_pd(ch[p.lane[c].src]);
      v = _mm256_min_pd(_mm256_max_pd(v, xlo[c]), xhi[c]);
      v = _mm256_min_pd(_mm256_add_pd(_mm256_mul_pd(_mm256_sub_pd(v, sub[c]), mul[c]), add[c]), vmax[c]);
      word = _mm_or_si128(word, _mm_sll_epi32(_mm256_cvttpd_epi32(v), shift[c]));
    }
    _mm_storeu_si128(reinterpret_cast<__m128i*>(d + i), word);
  }
  PackRowScalar(s, d + i, n - i, p);
}

std::atomic<int> g_isa{-1};

using PackRowFn = void (*)(const float*, uint32_t*, size_t, const PackPlan&);

PackRowFn PackRowFor(Isa isa) {
  switch (isa) {
    case Isa::kAvx2:
      return PackRowAvx2;
    case Isa::kSse2:
      return PackRowSse2;
    default:
      return PackRowScalar;
  }
}

constexpr vImage_Flags kKnownFlags =
    kvImageDoNotTile | kvImagePrintDiagnosticsToConsole | kvImageGetTempBufferSize;

vImage_Error CheckPack(const vImage_Buffer* src, const vImage_Buffer* dest, const uint8_t* permuteMap,
                       vImage_Flags flags) {
  if (!src || !dest) return kvImageNullPointerArgument;
  if (flags & ~kKnownFlags) return kvImageUnknownFlagsBit;
  if (src->height != dest->height || src->width != dest->width) return kvImageBufferSizeMismatch;
  if (src->width && src->height && (!src->data || !dest->data)) return kvImageNullPointerArgument;
  if (src->width > SIZE_MAX / 16 || src->rowBytes < src->width * 16 || dest->rowBytes < dest->width * 4) {
    return kvImageInvalidRowBytes;
  }
  if (permuteMap) {
    for (int c = 0; c < 4; ++c) {
      if (permuteMap[c] > 3) return kvImageInvalidParameter;
    }
  }
  return kvImageNoError;
}

vImage_Error RunPack(const vImage_Buffer* src, const vImage_Buffer* dest, const PackPlan& plan) {
  PackRowFn row = PackRowFor(ActiveIsa());
  for (vImagePixelCount y = 0; y < src->height; ++y) {
    auto s = reinterpret_cast<const float*>(static_cast<const uint8_t*>(src->data) + y * src->rowBytes);
    auto d = reinterpret_cast<uint32_t*>(static_cast<uint8_t*>(dest->data) + y * dest->rowBytes);
    row(s, d, src->width, plan);
  }
  return kvImageNoError;
}

}  // namespace

Isa BestIsa() {
  static const Isa best = [] {
    __builtin_cpu_init();
    if (__builtin_cpu_supports("avx2")) return Isa::kAvx2;
    return Isa::kSse2;  // the x86-64 baseline
  }();
  return best;
}

Isa ActiveIsa() {
  int v = g_isa.load(std::memory_order_relaxed);
  return v < 0 ? BestIsa() : Isa(v);
}

void PinIsa(Isa isa) {
  if (int(isa) > int(BestIsa())) isa = BestIsa();
  g_isa.store(int(isa), std::memory_order_relaxed);
}

const char* IsaName(Isa isa) {
  switch (isa) {
    case Isa::kAvx2:
      return "avx2";
    case Isa::kSse2:
      return "sse2";
    default:
      return "scalar";
  }
}

}  // namespace platform::accel

using namespace platform::accel;

extern "C" vImage_Error vImageConvert_ARGBFFFFtoARGB8888_dithered(
    const vImage_Buffer* src, const vImage_Buffer* dest, const Pixel_FFFF maxFloat, const Pixel_FFFF minFloat,
    int dither, const uint8_t permuteMap[4], vImage_Flags flags) {
  if (!maxFloat || !minFloat) return kvImageNullPointerArgument;
  if (vImage_Error e = CheckPack(src, dest, permuteMap, flags)) return e;
  if (dither != kvImageConvert_DitherNone) return kvImageInvalidParameter;
  for (int c = 0; c < 4; ++c) {
    // Also refuses NaN limits.
    if (!(maxFloat[c] > minFloat[c]) || !std::isfinite(maxFloat[c]) || !std::isfinite(minFloat[c])) {
      return kvImageInvalidParameter;
    }
  }
  if (flags & kvImageGetTempBufferSize) return 0;
  PackPlan plan;
  for (int c = 0; c < 4; ++c) {
    int s = permuteMap ? permuteMap[c] : c;
    double lo = minFloat[s], hi = maxFloat[s];
    plan.lane[c] = Lane{s, lo, hi, lo, 255.0 / (hi - lo), 0.5, 255.0, 8 * c};
  }
  return RunPack(src, dest, plan);
}

extern "C" vImage_Error vImageConvert_ARGBFFFFToARGB2101010(const vImage_Buffer* src,
                                                            const vImage_Buffer* dest,
                                                            int32_t RGB101010RangeMin,
                                                            int32_t RGB101010RangeMax,
                                                            const uint8_t permuteMap[4], vImage_Flags flags) {
  if (vImage_Error e = CheckPack(src, dest, permuteMap, flags)) return e;
  if (RGB101010RangeMin < 0 || RGB101010RangeMax > 1023 || RGB101010RangeMin >= RGB101010RangeMax) {
    return kvImageInvalidParameter;
  }
  if (flags & kvImageGetTempBufferSize) return 0;
  const double span = RGB101010RangeMax - RGB101010RangeMin;
  const double xlo = -RGB101010RangeMin / span, xhi = (1023 - RGB101010RangeMin) / span;
  static constexpr int kShift[4] = {30, 20, 10, 0};
  PackPlan plan;
  for (int c = 0; c < 4; ++c) {
    int s = permuteMap ? permuteMap[c] : c;
    plan.lane[c] = c == 0 ? Lane{s, 0.0, 1.0, 0.0, 3.0, 0.5, 3.0, kShift[c]}
                          : Lane{s, xlo, xhi, 0.0, span, RGB101010RangeMin + 0.5, 1023.0, kShift[c]};
  }
  return RunPack(src, dest, plan);
}

extern "C" vImage_Error vImageVerticalReflect_ARGB8888(const vImage_Buffer* src, const vImage_Buffer* dest,
                                                       vImage_Flags flags) {
  if (!src || !dest) return kvImageNullPointerArgument;
  if (flags & ~(kvImageDoNotTile | kvImagePrintDiagnosticsToConsole | kvImageGetTempBufferSize)) {
    return kvImageUnknownFlagsBit;
  }
  if (src->height != dest->height || src->width != dest->width) return kvImageBufferSizeMismatch;
  if (src->width && src->height && (!src->data || !dest->data)) return kvImageNullPointerArgument;
  if (src->width > SIZE_MAX / 4 || src->rowBytes < src->width * 4 || dest->rowBytes < dest->width * 4) {
    return kvImageInvalidRowBytes;
  }
  if (flags & kvImageGetTempBufferSize) return 0;
  const size_t bytes = src->width * 4;
  const size_t h = src->height;
  auto srow = [&](size_t y) { return static_cast<uint8_t*>(src->data) + y * src->rowBytes; };
  auto drow = [&](size_t y) { return static_cast<uint8_t*>(dest->data) + y * dest->rowBytes; };
  if (src->data == dest->data && src->rowBytes == dest->rowBytes) {
    // In place: swap row pairs through a small bounce buffer.
    alignas(64) uint8_t tmp[4096];
    for (size_t y = 0; y < h / 2; ++y) {
      uint8_t *a = srow(y), *b = srow(h - 1 - y);
      for (size_t off = 0; off < bytes; off += sizeof tmp) {
        size_t n = bytes - off < sizeof tmp ? bytes - off : sizeof tmp;
        std::memcpy(tmp, a + off, n);
        std::memcpy(a + off, b + off, n);
        std::memcpy(b + off, tmp, n);
      }
    }
    return kvImageNoError;
  }
  for (size_t y = 0; y < h; ++y) std::memcpy(drow(y), srow(h - 1 - y), bytes);
  return kvImageNoError;
}
