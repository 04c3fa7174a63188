#include "platform/accel/vimage.h"

#include <emmintrin.h>
#include <immintrin.h>

#include <algorithm>
#include <atomic>
#include <cmath>
#include <cstring>

#include "platform/accel/isa.h"
#include "platform/accel/rows.h"

namespace platform::accel {
namespace {

std::atomic<bool> g_stream{true};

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

// A plan whose every lane is code = floor(x * mul + add) with a small integer
// mul, add = integer + 0.5 and no offset runs in single precision: one fused
// multiply-add gives the code or one above it, and a second one, exact in its
// sign, tells which. So the float kernel gives the same codes as the double
// one at twice the width.
struct FastPlan {
  int src[4];
  float xlo[4], xhi[4], mul[4], add[4];
  int vmax[4], shift[4];
  // Bytes out (the 8888 layout): the same limits by input channel, and the
  // byte shuffle that puts the input channels where the map wants them.
  bool bytes;
  float in_xlo[4], in_xhi[4], in_mul[4], in_add[4];
  uint8_t shuffle[4];
};

bool ToFast(const PackPlan& p, FastPlan* f) {
  for (int c = 0; c < 4; ++c) {
    const Lane& l = p.lane[c];
    if (l.sub != 0 || l.mul != std::floor(l.mul) || l.mul < 1 || l.mul > 4096) return false;
    if (l.add - 0.5 != std::floor(l.add - 0.5) || l.add < 0.5 || l.add > 1024 || l.vmax > 1023) return false;
    f->src[c] = l.src;
    f->xlo[c] = float(l.xlo);
    f->xhi[c] = float(l.xhi);
    f->mul[c] = float(l.mul);
    f->add[c] = float(l.add);
    f->vmax[c] = int(l.vmax);
    f->shift[c] = l.shift;
  }
  f->bytes = true;
  for (int c = 0; c < 4; ++c) {
    f->bytes = f->bytes && f->shift[c] == 8 * c && f->vmax[c] <= 255;
    f->in_xlo[c] = f->in_xhi[c] = f->in_mul[c] = f->in_add[c] = 0;  // channels nobody reads
  }
  for (int c = 0; c < 4; ++c) {
    const int i = f->src[c];
    f->in_xlo[i] = f->xlo[c];
    f->in_xhi[i] = f->xhi[c];
    f->in_mul[i] = f->mul[c];
    f->in_add[i] = f->add[c];
    f->shuffle[c] = uint8_t(i);
  }
  return true;
}

// Stores of the pass-through copy. Streamed ones (aligned destinations only)
// write a line without first reading it into the cache: the copy is not read
// again here, and a picture is larger than what the caches keep of it, so
// plain stores would cost a read of every destination line on top.
template <bool kStream>
__attribute__((target("avx2"))) inline void Store256(float* p, __m256 v) {
  if constexpr (kStream)
    _mm256_stream_ps(p, v);
  else
    _mm256_storeu_ps(p, v);
}

// floor(v * mul + add) for v already clamped, exact (see FastPlan).
__attribute__((target("avx2,fma"))) inline __m256i FloorFma(__m256 v, __m256 mul, __m256 add) {
  const __m256i k = _mm256_cvttps_epi32(_mm256_fmadd_ps(v, mul, add));
  // The rounded sum may have reached the next integer; the exact remainder's
  // sign says so.
  const __m256 r = _mm256_fmadd_ps(v, mul, _mm256_sub_ps(add, _mm256_cvtepi32_ps(k)));
  return _mm256_add_epi32(k, _mm256_castps_si256(_mm256_cmp_ps(r, _mm256_setzero_ps(), _CMP_LT_OQ)));
}

// The 8888 layout without a transpose: each float becomes its byte where it
// stands, saturating packs narrow them (pixels then run 0 2 4 6 | 1 3 5 7),
// one byte shuffle applies the map and one permute the pixel order.
template <bool kStream>
__attribute__((target("avx2,fma"))) size_t PackRowBytesFma(const float* s, uint32_t* d, size_t n,
                                                           const FastPlan& p, float* copy) {
  const __m256 xlo = _mm256_setr_ps(p.in_xlo[0], p.in_xlo[1], p.in_xlo[2], p.in_xlo[3], p.in_xlo[0],
                                    p.in_xlo[1], p.in_xlo[2], p.in_xlo[3]);
  const __m256 xhi = _mm256_setr_ps(p.in_xhi[0], p.in_xhi[1], p.in_xhi[2], p.in_xhi[3], p.in_xhi[0],
                                    p.in_xhi[1], p.in_xhi[2], p.in_xhi[3]);
  const __m256 mul = _mm256_setr_ps(p.in_mul[0], p.in_mul[1], p.in_mul[2], p.in_mul[3], p.in_mul[0],
                                    p.in_mul[1], p.in_mul[2], p.in_mul[3]);
  const __m256 add = _mm256_setr_ps(p.in_add[0], p.in_add[1], p.in_add[2], p.in_add[3], p.in_add[0],
                                    p.in_add[1], p.in_add[2], p.in_add[3]);
  alignas(32) uint8_t shuf[32];
  for (int k = 0; k < 32; ++k) shuf[k] = uint8_t((k & ~3 & 15) + p.shuffle[k & 3]);
  const __m256i byteMap = _mm256_load_si256(reinterpret_cast<const __m256i*>(shuf));
  const __m256i order = _mm256_setr_epi32(0, 4, 1, 5, 2, 6, 3, 7);
  size_t i = 0;
  for (; i + 8 <= n; i += 8, s += 32) {
    __m256 v[4] = {_mm256_loadu_ps(s), _mm256_loadu_ps(s + 8), _mm256_loadu_ps(s + 16),
                   _mm256_loadu_ps(s + 24)};
    if (copy) {
      float* o = copy + i * 4;
      for (int k = 0; k < 4; ++k) Store256<kStream>(o + 8 * k, v[k]);
    }
    __m256i code[4];
    for (int k = 0; k < 4; ++k) {
      code[k] = FloorFma(_mm256_min_ps(_mm256_max_ps(v[k], xlo), xhi), mul, add);  // NaN: max gives xlo
    }
    __m256i bytes =
        _mm256_packus_epi16(_mm256_packs_epi32(code[0], code[1]), _mm256_packs_epi32(code[2], code[3]));
    bytes = _mm256_permutevar8x32_epi32(_mm256_shuffle_epi8(bytes, byteMap), order);
    _mm256_storeu_si256(reinterpret_cast<__m256i*>(d + i), bytes);
  }
  return i;
}

// Eight pixels a step: four loads of two pixels, an in-lane transpose to one
// vector per channel (pixels in the order 0 2 4 6 | 1 3 5 7, put right by
// one permute at the end), each output channel converted and merged.
template <bool kStream>
__attribute__((target("avx2,fma"))) size_t PackRowFma(const float* s, uint32_t* d, size_t n,
                                                      const FastPlan& p, float* copy) {
  __m256 xlo[4], xhi[4], mul[4], add[4];
  __m128i shift[4];
  for (int c = 0; c < 4; ++c) {
    xlo[c] = _mm256_set1_ps(p.xlo[c]);
    xhi[c] = _mm256_set1_ps(p.xhi[c]);
    mul[c] = _mm256_set1_ps(p.mul[c]);
    add[c] = _mm256_set1_ps(p.add[c]);
    shift[c] = _mm_cvtsi32_si128(p.shift[c]);
  }
  const __m256i order = _mm256_setr_epi32(0, 4, 1, 5, 2, 6, 3, 7);
  size_t i = 0;
  for (; i + 8 <= n; i += 8, s += 32) {
    const __m256 a = _mm256_loadu_ps(s), b = _mm256_loadu_ps(s + 8), c2 = _mm256_loadu_ps(s + 16),
                 e = _mm256_loadu_ps(s + 24);
    if (copy) {
      float* o = copy + i * 4;
      Store256<kStream>(o, a);
      Store256<kStream>(o + 8, b);
      Store256<kStream>(o + 16, c2);
      Store256<kStream>(o + 24, e);
    }
    const __m256 t0 = _mm256_unpacklo_ps(a, b), t1 = _mm256_unpackhi_ps(a, b);
    const __m256 t2 = _mm256_unpacklo_ps(c2, e), t3 = _mm256_unpackhi_ps(c2, e);
    const __m256 ch[4] = {_mm256_shuffle_ps(t0, t2, 0x44), _mm256_shuffle_ps(t0, t2, 0xEE),
                          _mm256_shuffle_ps(t1, t3, 0x44), _mm256_shuffle_ps(t1, t3, 0xEE)};
    __m256i word = _mm256_setzero_si256();
    for (int c = 0; c < 4; ++c) {
      __m256 v = _mm256_max_ps(ch[p.src[c]], xlo[c]);  // NaN takes the lower limit
      v = _mm256_min_ps(v, xhi[c]);
      // Clamped values keep codes within vmax: no further limit needed.
      const __m256i code = FloorFma(v, mul[c], add[c]);
      word = _mm256_or_si256(word, _mm256_sll_epi32(code, shift[c]));
    }
    word = _mm256_permutevar8x32_epi32(word, order);
    _mm256_storeu_si256(reinterpret_cast<__m256i*>(d + i), word);
  }
  return i;
}

// GCC 12's AVX-512 headers start some results from an undefined vector and
// then warn about it (GCC bug 105593).
#pragma GCC diagnostic push
#pragma GCC diagnostic ignored "-Wuninitialized"
#pragma GCC diagnostic ignored "-Wmaybe-uninitialized"

// floor(v * mul + add) for v already clamped, exact: the fused sum rounded
// down is at least the integer below the exact sum (integers up to 2^24 are
// floats) and below the next one, and clamped sums are positive, so
// truncation finishes the floor. One rounding instead of FloorFma's check.
__attribute__((target("avx512f,avx512bw"))) inline __m512i FloorDown512(__m512 v, __m512 mul, __m512 add) {
  return _mm512_cvttps_epi32(_mm512_fmadd_round_ps(v, mul, add, _MM_FROUND_TO_NEG_INF | _MM_FROUND_NO_EXC));
}

template <bool kStream>
__attribute__((target("avx512f"))) inline void Store512(float* p, __m512 v) {
  if constexpr (kStream)
    _mm512_stream_ps(p, v);
  else
    _mm512_storeu_ps(p, v);
}

// Both AVX-512 kernels below leave pixel 4m + j at word 4j + m (each 128-bit
// lane holds every fourth pixel); this puts them back in order.
__attribute__((target("avx512f,avx512bw"))) inline __m512i PixelOrder512() {
  return _mm512_setr_epi32(0, 4, 8, 12, 1, 5, 9, 13, 2, 6, 10, 14, 3, 7, 11, 15);
}

// The 8888 layout sixteen pixels a step, as PackRowBytesFma does eight.
template <bool kStream>
__attribute__((target("avx512f,avx512bw"))) size_t PackRowBytes512(const float* s, uint32_t* d, size_t n,
                                                                   const FastPlan& p, float* copy) {
  const __m512 xlo = _mm512_broadcast_f32x4(_mm_loadu_ps(p.in_xlo));
  const __m512 xhi = _mm512_broadcast_f32x4(_mm_loadu_ps(p.in_xhi));
  const __m512 mul = _mm512_broadcast_f32x4(_mm_loadu_ps(p.in_mul));
  const __m512 add = _mm512_broadcast_f32x4(_mm_loadu_ps(p.in_add));
  alignas(64) uint8_t shuf[64];
  for (int k = 0; k < 64; ++k) shuf[k] = uint8_t((k & ~3 & 15) + p.shuffle[k & 3]);
  const __m512i byteMap = _mm512_load_si512(shuf);
  const __m512i order = PixelOrder512();
  size_t i = 0;
  for (; i + 16 <= n; i += 16, s += 64) {
    __m512 v[4] = {_mm512_loadu_ps(s), _mm512_loadu_ps(s + 16), _mm512_loadu_ps(s + 32),
                   _mm512_loadu_ps(s + 48)};
    if (copy) {
      float* o = copy + i * 4;
      for (int k = 0; k < 4; ++k) Store512<kStream>(o + 16 * k, v[k]);
    }
    __m512i code[4];
    for (int k = 0; k < 4; ++k) {
      code[k] = FloorDown512(_mm512_min_ps(_mm512_max_ps(v[k], xlo), xhi), mul, add);  // NaN: max gives xlo
    }
    __m512i bytes =
        _mm512_packus_epi16(_mm512_packs_epi32(code[0], code[1]), _mm512_packs_epi32(code[2], code[3]));
    bytes = _mm512_permutexvar_epi32(order, _mm512_shuffle_epi8(bytes, byteMap));
    _mm512_storeu_si512(d + i, bytes);
  }
  return i;
}

// Any word layout sixteen pixels a step, as PackRowFma does eight.
template <bool kStream>
__attribute__((target("avx512f,avx512bw"))) size_t PackRow512(const float* s, uint32_t* d, size_t n,
                                                              const FastPlan& p, float* copy) {
  __m512 xlo[4], xhi[4], mul[4], add[4];
  for (int c = 0; c < 4; ++c) {
    xlo[c] = _mm512_set1_ps(p.xlo[c]);
    xhi[c] = _mm512_set1_ps(p.xhi[c]);
    mul[c] = _mm512_set1_ps(p.mul[c]);
    add[c] = _mm512_set1_ps(p.add[c]);
  }
  const __m512i order = PixelOrder512();
  size_t i = 0;
  for (; i + 16 <= n; i += 16, s += 64) {
    const __m512 a = _mm512_loadu_ps(s), b = _mm512_loadu_ps(s + 16), c2 = _mm512_loadu_ps(s + 32),
                 e = _mm512_loadu_ps(s + 48);
    if (copy) {
      float* o = copy + i * 4;
      Store512<kStream>(o, a);
      Store512<kStream>(o + 16, b);
      Store512<kStream>(o + 32, c2);
      Store512<kStream>(o + 48, e);
    }
    const __m512 t0 = _mm512_unpacklo_ps(a, b), t1 = _mm512_unpackhi_ps(a, b);
    const __m512 t2 = _mm512_unpacklo_ps(c2, e), t3 = _mm512_unpackhi_ps(c2, e);
    const __m512 ch[4] = {_mm512_shuffle_ps(t0, t2, 0x44), _mm512_shuffle_ps(t0, t2, 0xEE),
                          _mm512_shuffle_ps(t1, t3, 0x44), _mm512_shuffle_ps(t1, t3, 0xEE)};
    __m512i word = _mm512_setzero_si512();
    for (int c = 0; c < 4; ++c) {
      const __m512 v = _mm512_min_ps(_mm512_max_ps(ch[p.src[c]], xlo[c]), xhi[c]);  // NaN takes xlo
      word = _mm512_or_si512(
          word, _mm512_sll_epi32(FloorDown512(v, mul[c], add[c]), _mm_cvtsi32_si128(p.shift[c])));
    }
    _mm512_storeu_si512(d + i, _mm512_permutexvar_epi32(order, word));
  }
  return i;
}

#pragma GCC diagnostic pop

// One row with the float kernels; `copy` (may be null) gets the source
// bytes, streamed from the first pixel whose copy is vector-aligned (pixels
// before it go the scalar way). The surface row takes plain stores: it is a
// quarter of the bytes and seldom aligned with the copy. The AVX-512 kernels
// leave fewer than sixteen pixels to the AVX2 ones.
template <bool kStream>
size_t PackRowVectors(const float* s, uint32_t* d, size_t n, const FastPlan& fast, float* copy, bool avx512) {
  size_t done = 0;
  if (avx512)
    done =
        fast.bytes ? PackRowBytes512<kStream>(s, d, n, fast, copy) : PackRow512<kStream>(s, d, n, fast, copy);
  float* const rest = copy ? copy + done * 4 : nullptr;
  done += fast.bytes ? PackRowBytesFma<kStream>(s + done * 4, d + done, n - done, fast, rest)
                     : PackRowFma<kStream>(s + done * 4, d + done, n - done, fast, rest);
  return done;
}

void PackRowFast(const float* s, uint32_t* d, size_t n, const PackPlan& plan, const FastPlan& fast,
                 float* copy, bool avx512) {
  size_t head = 0;
  bool stream = false;
  if (copy && g_stream.load(std::memory_order_relaxed)) {
    const uintptr_t at = reinterpret_cast<uintptr_t>(copy);
    const uintptr_t align = avx512 ? 64 : 32;
    if (at % 16 == 0) {
      head = std::min<size_t>(n, (align - at % align) % align / 16);
      stream = true;
    }
  }
  if (head) {
    std::memcpy(copy, s, head * 16);
    PackRowScalar(s, d, head, plan);
  }
  const float* sv = s + head * 4;
  uint32_t* dv = d + head;
  float* cv = copy ? copy + head * 4 : nullptr;
  const size_t m = n - head;
  const size_t done = head + (stream ? PackRowVectors<true>(sv, dv, m, fast, cv, avx512)
                                     : PackRowVectors<false>(sv, dv, m, fast, cv, avx512));
  // Streamed stores are ordered with later ones only by a fence: whoever
  // takes the copy after this call sees it complete.
  if (stream) _mm_sfence();
  if (copy) std::memcpy(copy + done * 4, s + done * 4, (n - done) * 16);
  PackRowScalar(s + done * 4, d + done, n - done, plan);
}

std::atomic<int> g_isa{-1};

using PackRowFn = void (*)(const float*, uint32_t*, size_t, const PackPlan&);

PackRowFn PackRowFor(Isa isa) {
  switch (isa) {
    case Isa::kAvx512:
    case Isa::kAvx2:
      return PackRowAvx2;
    case Isa::kSse2:
      return PackRowSse2;
    default:
      return PackRowScalar;
  }
}

// One row of any plan with the active kernel, copying first where the
// kernel cannot copy as it goes.
void PackRow(const float* s, uint32_t* d, size_t n, const PackPlan& plan, const FastPlan* fast, float* copy) {
  const Isa isa = ActiveIsa();
  if (fast && (isa == Isa::kAvx2 || isa == Isa::kAvx512))
    return PackRowFast(s, d, n, plan, *fast, copy, isa == Isa::kAvx512);
  if (copy) std::memcpy(copy, s, n * 16);
  PackRowFor(isa)(s, d, n, plan);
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
  FastPlan fast;
  const bool isFast = ToFast(plan, &fast);
  for (vImagePixelCount y = 0; y < src->height; ++y) {
    auto s = reinterpret_cast<const float*>(static_cast<const uint8_t*>(src->data) + y * src->rowBytes);
    auto d = reinterpret_cast<uint32_t*>(static_cast<uint8_t*>(dest->data) + y * dest->rowBytes);
    PackRow(s, d, src->width, plan, isFast ? &fast : nullptr, nullptr);
  }
  return kvImageNoError;
}

PackPlan Plan8888(const Pixel_FFFF maxFloat, const Pixel_FFFF minFloat, const uint8_t* permuteMap) {
  PackPlan plan;
  for (int c = 0; c < 4; ++c) {
    int s = permuteMap ? permuteMap[c] : c;
    double lo = minFloat[s], hi = maxFloat[s];
    plan.lane[c] = Lane{s, lo, hi, lo, 255.0 / (hi - lo), 0.5, 255.0, 8 * c};
  }
  return plan;
}

PackPlan Plan2101010(int32_t rangeMin, int32_t rangeMax, const uint8_t* permuteMap) {
  const double span = rangeMax - rangeMin;
  const double xlo = -rangeMin / span, xhi = (1023 - rangeMin) / span;
  static constexpr int kShift[4] = {30, 20, 10, 0};
  PackPlan plan;
  for (int c = 0; c < 4; ++c) {
    int s = permuteMap ? permuteMap[c] : c;
    plan.lane[c] = c == 0 ? Lane{s, 0.0, 1.0, 0.0, 3.0, 0.5, 3.0, kShift[c]}
                          : Lane{s, xlo, xhi, 0.0, span, rangeMin + 0.5, 1023.0, kShift[c]};
  }
  return plan;
}

}  // namespace

void PackFloatRow(const float* src, size_t n, void* dst, Packed format, const uint8_t map[4], float* copy) {
  // Callers convert picture after picture row by row with one map: the plan
  // of the last call is kept per thread.
  struct Cached {
    bool valid = false;
    Packed format;
    uint8_t map[4];
    PackPlan plan;
    FastPlan fast;
    bool isFast;
  };
  thread_local Cached cached;
  if (!cached.valid || cached.format != format || std::memcmp(cached.map, map, 4) != 0) {
    static const Pixel_FFFF kOne = {1, 1, 1, 1}, kZero = {0, 0, 0, 0};
    cached.plan = format == Packed::k8888 ? Plan8888(kOne, kZero, map) : Plan2101010(0, 1023, map);
    cached.isFast = ToFast(cached.plan, &cached.fast);
    cached.format = format;
    std::memcpy(cached.map, map, 4);
    cached.valid = true;
  }
  PackRow(src, static_cast<uint32_t*>(dst), n, cached.plan, cached.isFast ? &cached.fast : nullptr, copy);
}

Isa BestIsa() {
  static const Isa best = [] {
    __builtin_cpu_init();
    const bool avx2 = __builtin_cpu_supports("avx2") && __builtin_cpu_supports("fma");
    if (avx2 && __builtin_cpu_supports("avx512f") && __builtin_cpu_supports("avx512bw")) return Isa::kAvx512;
    if (avx2) return Isa::kAvx2;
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

void StreamCopies(bool on) {
  g_stream.store(on, std::memory_order_relaxed);
}

const char* IsaName(Isa isa) {
  switch (isa) {
    case Isa::kAvx512:
      return "avx512";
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
  return RunPack(src, dest, Plan8888(maxFloat, minFloat, permuteMap));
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
  return RunPack(src, dest, Plan2101010(RGB101010RangeMin, RGB101010RangeMax, permuteMap));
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
