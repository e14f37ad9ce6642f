// The scalar reference of the conversion and its SSE2 and AVX2 forms.
//
// The vector forms keep every intermediate value exact: Y sums stay below 2^16 and the chroma
// products of averaged samples lie within +-28560, so 16-bit samples with 32-bit pair sums
// (pmaddwd, and in the AVX2 form byte products with pmaddubsw, kept clear of its saturation)
// reproduce the scalar integers bit for bit. Columns that do not fill a whole vector step are
// finished by the scalar code.
#include "encode/i420.hpp"

#include <cassert>

#if defined(__x86_64__) || defined(__i386__)
#include <immintrin.h>
#define NVR_X86 1
#endif

namespace nvr::encode {

namespace {

struct Planes {
  std::uint8_t* y;
  std::uint8_t* u;
  std::uint8_t* v;
};

Planes planes_of(std::uint8_t* i420, std::size_t width, std::size_t height) {
  std::uint8_t* y = i420;
  std::uint8_t* u = y + width * height;
  std::uint8_t* v = u + (width / 2) * (height / 2);
  return {y, u, v};
}

inline std::uint8_t luma(int b, int g, int r) {
  return static_cast<std::uint8_t>(((66 * r + 129 * g + 25 * b) >> 8) + 16);
}

// Converts columns [x_begin, x_end) (both even) of the row pair `row0`, `row1`.
void convert_columns_scalar(const std::uint8_t* row0, const std::uint8_t* row1, std::size_t x_begin,
                            std::size_t x_end, std::uint8_t* y0, std::uint8_t* y1, std::uint8_t* u,
                            std::uint8_t* v) {
  for (std::size_t x = x_begin; x < x_end; x += 2) {
    const std::uint8_t* a = row0 + x * 4;
    const std::uint8_t* b = row1 + x * 4;
    y0[x] = luma(a[0], a[1], a[2]);
    y0[x + 1] = luma(a[4], a[5], a[6]);
    y1[x] = luma(b[0], b[1], b[2]);
    y1[x + 1] = luma(b[4], b[5], b[6]);
    const int bb = (a[0] + a[4] + b[0] + b[4] + 2) >> 2;
    const int gg = (a[1] + a[5] + b[1] + b[5] + 2) >> 2;
    const int rr = (a[2] + a[6] + b[2] + b[6] + 2) >> 2;
    u[x / 2] = static_cast<std::uint8_t>(((112 * bb - 74 * gg - 38 * rr) >> 8) + 128);
    v[x / 2] = static_cast<std::uint8_t>(((112 * rr - 94 * gg - 18 * bb) >> 8) + 128);
  }
}

// Runs `columns(row0, row1, y0, y1, u, v)` for every row pair; it returns how many columns it
// converted, and the scalar code does the rest of the pair.
template <class Columns>
void convert_rows(const std::uint8_t* bgra, std::size_t width, std::size_t height,
                  std::uint8_t* i420, Columns columns) {
  assert(width % 2 == 0 && height % 2 == 0);
  const Planes p = planes_of(i420, width, height);
  const std::size_t row_bytes = width * 4;
  for (std::size_t j = 0; j < height / 2; ++j) {
    const std::uint8_t* row0 = bgra + 2 * j * row_bytes;
    const std::uint8_t* row1 = row0 + row_bytes;
    std::uint8_t* y0 = p.y + 2 * j * width;
    std::uint8_t* y1 = y0 + width;
    std::uint8_t* u = p.u + j * (width / 2);
    std::uint8_t* v = p.v + j * (width / 2);
    const std::size_t done = columns(row0, row1, width, y0, y1, u, v);
    convert_columns_scalar(row0, row1, done, width, y0, y1, u, v);
  }
}

#ifdef NVR_X86

// ---- SSE2: 16 pixels of each row of a pair per step ----

// Y of four pixels as 32-bit lanes.
inline __m128i luma4_sse2(__m128i px) {
  const __m128i low_bytes = _mm_set1_epi16(0x00FF);
  const __m128i coef_br = _mm_set_epi16(66, 25, 66, 25, 66, 25, 66, 25);
  const __m128i coef_ga = _mm_set_epi16(0, 129, 0, 129, 0, 129, 0, 129);
  const __m128i br = _mm_and_si128(px, low_bytes);  // B, R per pixel
  const __m128i ga = _mm_srli_epi16(px, 8);         // G, A per pixel
  const __m128i sum = _mm_add_epi32(_mm_madd_epi16(br, coef_br), _mm_madd_epi16(ga, coef_ga));
  return _mm_add_epi32(_mm_srli_epi32(sum, 8), _mm_set1_epi32(16));
}

inline void store_luma16_sse2(const std::uint8_t* row, std::uint8_t* out) {
  const __m128i* in = reinterpret_cast<const __m128i*>(row);
  const __m128i y0 = luma4_sse2(_mm_loadu_si128(in));
  const __m128i y1 = luma4_sse2(_mm_loadu_si128(in + 1));
  const __m128i y2 = luma4_sse2(_mm_loadu_si128(in + 2));
  const __m128i y3 = luma4_sse2(_mm_loadu_si128(in + 3));
  const __m128i y = _mm_packus_epi16(_mm_packs_epi32(y0, y1), _mm_packs_epi32(y2, y3));
  _mm_storeu_si128(reinterpret_cast<__m128i*>(out), y);
}

// Per-block sums of the 2x2 blocks of pixels k and k+1 (k even) of both rows, as 16-bit pairs:
// `br` holds B, R and `ga` G, A of four blocks made from two vectors of each row.
struct BlockSums {
  __m128i br;
  __m128i ga;
};

inline __m128i pair_sum_sse2(__m128i first, __m128i second) {
  const __m128 a = _mm_castsi128_ps(first);
  const __m128 b = _mm_castsi128_ps(second);
  const __m128i even = _mm_castps_si128(_mm_shuffle_ps(a, b, _MM_SHUFFLE(2, 0, 2, 0)));
  const __m128i odd = _mm_castps_si128(_mm_shuffle_ps(a, b, _MM_SHUFFLE(3, 1, 3, 1)));
  return _mm_add_epi16(even, odd);
}

inline BlockSums block_averages_sse2(const __m128i* top, const __m128i* bottom) {
  const __m128i low_bytes = _mm_set1_epi16(0x00FF);
  const __m128i t0 = _mm_loadu_si128(top), t1 = _mm_loadu_si128(top + 1);
  const __m128i b0 = _mm_loadu_si128(bottom), b1 = _mm_loadu_si128(bottom + 1);
  const __m128i br0 = _mm_add_epi16(_mm_and_si128(t0, low_bytes), _mm_and_si128(b0, low_bytes));
  const __m128i br1 = _mm_add_epi16(_mm_and_si128(t1, low_bytes), _mm_and_si128(b1, low_bytes));
  const __m128i ga0 = _mm_add_epi16(_mm_srli_epi16(t0, 8), _mm_srli_epi16(b0, 8));
  const __m128i ga1 = _mm_add_epi16(_mm_srli_epi16(t1, 8), _mm_srli_epi16(b1, 8));
  const __m128i two = _mm_set1_epi16(2);
  return {_mm_srli_epi16(_mm_add_epi16(pair_sum_sse2(br0, br1), two), 2),
          _mm_srli_epi16(_mm_add_epi16(pair_sum_sse2(ga0, ga1), two), 2)};
}

inline __m128i chroma4_sse2(BlockSums s, __m128i coef_br, __m128i coef_ga) {
  const __m128i sum = _mm_add_epi32(_mm_madd_epi16(s.br, coef_br), _mm_madd_epi16(s.ga, coef_ga));
  return _mm_add_epi32(_mm_srai_epi32(sum, 8), _mm_set1_epi32(128));
}

std::size_t columns_sse2(const std::uint8_t* row0, const std::uint8_t* row1, std::size_t width,
                         std::uint8_t* y0, std::uint8_t* y1, std::uint8_t* u, std::uint8_t* v) {
  const __m128i u_br = _mm_set_epi16(-38, 112, -38, 112, -38, 112, -38, 112);
  const __m128i u_ga = _mm_set_epi16(0, -74, 0, -74, 0, -74, 0, -74);
  const __m128i v_br = _mm_set_epi16(112, -18, 112, -18, 112, -18, 112, -18);
  const __m128i v_ga = _mm_set_epi16(0, -94, 0, -94, 0, -94, 0, -94);
  std::size_t x = 0;
  for (; x + 16 <= width; x += 16) {
    store_luma16_sse2(row0 + x * 4, y0 + x);
    store_luma16_sse2(row1 + x * 4, y1 + x);
    const __m128i* top = reinterpret_cast<const __m128i*>(row0 + x * 4);
    const __m128i* bottom = reinterpret_cast<const __m128i*>(row1 + x * 4);
    const BlockSums first = block_averages_sse2(top, bottom);
    const BlockSums second = block_averages_sse2(top + 2, bottom + 2);
    const __m128i uu =
        _mm_packs_epi32(chroma4_sse2(first, u_br, u_ga), chroma4_sse2(second, u_br, u_ga));
    const __m128i vv =
        _mm_packs_epi32(chroma4_sse2(first, v_br, v_ga), chroma4_sse2(second, v_br, v_ga));
    _mm_storel_epi64(reinterpret_cast<__m128i*>(u + x / 2), _mm_packus_epi16(uu, uu));
    _mm_storel_epi64(reinterpret_cast<__m128i*>(v + x / 2), _mm_packus_epi16(vv, vv));
  }
  return x;
}

// ---- AVX2: 32 pixels of each row of a pair per step ----
// Bytes are multiplied with pmaddubsw, whose signed 16-bit pair sums saturate: luma offsets the
// pixels (below) to keep them in range, and the chroma coefficients of averaged samples give pair
// sums within +-28560. 256-bit packs and shuffles work within 128-bit halves; the stores put the
// lanes back in order. Each source row is loaded once for both luma and chroma.

#define NVR_AVX2 __attribute__((target("avx2")))

// Bytes ahead of the current step that the AVX2 loop asks the cache for (eight 128-byte steps).
constexpr std::size_t PREFETCH_AHEAD = 1024;

struct Avx2Constants {
  __m256i luma_coef;    // 25, 129, 66, 0
  __m256i luma_offset;  // 220 * 128 + 16 * 256
  __m256i luma_order;   // dword order of the packed Y bytes
  __m256i ones16;
  __m256i pair_shuffle;  // per two pixels B0 B1 G0 G1 R0 R1 A0 A1
  __m256i ones8;         // 1, 1 for B, G, R; 0 for A
  __m256i quarter;       // 2^13: pmulhrsw with it is (s + 2) >> 2
  __m256i u_coef;        // 112, -74, -38, 0 per averaged block
  __m256i v_coef;        // -18, -94, 112, 0
  __m256i bias;          // 0x80: turns a byte between unsigned and signed, +-128
};

NVR_AVX2 inline Avx2Constants avx2_constants() {
  Avx2Constants c;
  c.luma_coef = _mm256_set1_epi32(66 << 16 | 129 << 8 | 25);
  c.luma_offset = _mm256_set1_epi16(220 * 128 + 16 * 256);
  c.luma_order = _mm256_setr_epi32(0, 4, 1, 5, 2, 6, 3, 7);
  c.ones16 = _mm256_set1_epi16(1);
  c.pair_shuffle = _mm256_setr_epi8(0, 4, 1, 5, 2, 6, 3, 7, 8, 12, 9, 13, 10, 14, 11, 15,  //
                                    0, 4, 1, 5, 2, 6, 3, 7, 8, 12, 9, 13, 10, 14, 11, 15);
  c.ones8 = _mm256_set1_epi64x(0x0000010101010101);
  c.quarter = _mm256_set1_epi16(1 << 13);
  c.u_coef = _mm256_set1_epi32(static_cast<int>((0xFFu & -38) << 16 | (0xFFu & -74) << 8 | 112u));
  c.v_coef = _mm256_set1_epi32(static_cast<int>(112u << 16 | (0xFFu & -94) << 8 | (0xFFu & -18)));
  c.bias = _mm256_set1_epi8(static_cast<char>(0x80));
  return c;
}

// Y sums of eight pixels less 28160 (220 * 128), as 32-bit lanes. pmaddubsw takes the
// coefficients as its unsigned operand and the pixels, less 128, as its signed one, so that 129
// fits and each pair sum stays within 154 * 128.
NVR_AVX2 inline __m256i luma_sums8_avx2(__m256i px, const Avx2Constants& c) {
  const __m256i pairs = _mm256_maddubs_epi16(c.luma_coef, _mm256_xor_si256(px, c.bias));
  return _mm256_madd_epi16(pairs, c.ones16);
}

NVR_AVX2 inline void store_luma32_avx2(__m256i px0, __m256i px1, __m256i px2, __m256i px3,
                                       std::uint8_t* out, const Avx2Constants& c) {
  // The offset sums fit signed 16-bit lanes; adding 28160 + 16 * 256 back gives unsigned sums of
  // at most 60196, whose high bytes are Y.
  const __m256i w01 = _mm256_srli_epi16(
      _mm256_add_epi16(_mm256_packs_epi32(luma_sums8_avx2(px0, c), luma_sums8_avx2(px1, c)),
                       c.luma_offset),
      8);
  const __m256i w23 = _mm256_srli_epi16(
      _mm256_add_epi16(_mm256_packs_epi32(luma_sums8_avx2(px2, c), luma_sums8_avx2(px3, c)),
                       c.luma_offset),
      8);
  // Dwords now hold pixels 0-3, 8-11, 16-19, 24-27 | 4-7, 12-15, 20-23, 28-31.
  const __m256i packed = _mm256_packus_epi16(w01, w23);
  _mm256_storeu_si256(reinterpret_cast<__m256i*>(out),
                      _mm256_permutevar8x32_epi32(packed, c.luma_order));
}

// The B', G', R' (and a meaningless A') averages of four 2x2 blocks as 16-bit lanes: blocks 0, 1
// of the eight pixels in the low half, 2, 3 in the high half.
NVR_AVX2 inline __m256i block_averages4_avx2(__m256i top, __m256i bottom, const Avx2Constants& c) {
  const __m256i t = _mm256_maddubs_epi16(_mm256_shuffle_epi8(top, c.pair_shuffle), c.ones8);
  const __m256i b = _mm256_maddubs_epi16(_mm256_shuffle_epi8(bottom, c.pair_shuffle), c.ones8);
  return _mm256_mulhrs_epi16(_mm256_add_epi16(t, b), c.quarter);
}

// U - 128 and V - 128 of eight blocks as 16-bit lanes, from the averages of blocks 0-3 in `first`
// and 4-7 in `second`: U of blocks 0, 1, 4, 5 then V of them | U of 2, 3, 6, 7 then V of them.
NVR_AVX2 inline __m256i chroma8_avx2(__m256i first, __m256i second, const Avx2Constants& c) {
  const __m256i averages = _mm256_packus_epi16(first, second);
  const __m256i u = _mm256_maddubs_epi16(averages, c.u_coef);
  const __m256i v = _mm256_maddubs_epi16(averages, c.v_coef);
  // Summing the pairs with pmaddwd and packing takes fewer shuffles than phaddw.
  return _mm256_srai_epi16(
      _mm256_packs_epi32(_mm256_madd_epi16(u, c.ones16), _mm256_madd_epi16(v, c.ones16)), 8);
}

NVR_AVX2 inline void store_chroma16_avx2(__m256i first, __m256i second, std::uint8_t* u,
                                         std::uint8_t* v, const Avx2Constants& c) {
  // Low half: U 0,1,4,5 V 0,1,4,5 U 8,9,12,13 V 8,9,12,13; high half: the same of 2,3,6,7 ...
  const __m256i bytes = _mm256_xor_si256(_mm256_packs_epi16(first, second), c.bias);
  const __m128i low = _mm256_castsi256_si128(bytes);
  const __m128i high = _mm256_extracti128_si256(bytes, 1);
  const __m128i blocks0_7 = _mm_unpacklo_epi16(low, high);   // U 0-7, V 0-7
  const __m128i blocks8_15 = _mm_unpackhi_epi16(low, high);  // U 8-15, V 8-15
  _mm_storeu_si128(reinterpret_cast<__m128i*>(u), _mm_unpacklo_epi64(blocks0_7, blocks8_15));
  _mm_storeu_si128(reinterpret_cast<__m128i*>(v), _mm_unpackhi_epi64(blocks0_7, blocks8_15));
}

NVR_AVX2 std::size_t columns_avx2(const std::uint8_t* row0, const std::uint8_t* row1,
                                  std::size_t width, std::uint8_t* y0, std::uint8_t* y1,
                                  std::uint8_t* u, std::uint8_t* v) {
  const Avx2Constants c = avx2_constants();
  std::size_t x = 0;
  for (; x + 32 <= width; x += 32) {
    const auto* top = reinterpret_cast<const __m256i*>(row0 + x * 4);
    const auto* bottom = reinterpret_cast<const __m256i*>(row1 + x * 4);
    // Eight steps ahead in both rows: a frame fresh from the capture is not in the cache, and the
    // hardware prefetcher alone falls behind on two streams. A prefetch past the end is harmless.
    const char* ahead_top = reinterpret_cast<const char*>(top) + PREFETCH_AHEAD;
    const char* ahead_bottom = reinterpret_cast<const char*>(bottom) + PREFETCH_AHEAD;
    _mm_prefetch(ahead_top, _MM_HINT_T0);
    _mm_prefetch(ahead_top + 64, _MM_HINT_T0);
    _mm_prefetch(ahead_bottom, _MM_HINT_T0);
    _mm_prefetch(ahead_bottom + 64, _MM_HINT_T0);
    const __m256i t0 = _mm256_loadu_si256(top), t1 = _mm256_loadu_si256(top + 1);
    const __m256i t2 = _mm256_loadu_si256(top + 2), t3 = _mm256_loadu_si256(top + 3);
    const __m256i b0 = _mm256_loadu_si256(bottom), b1 = _mm256_loadu_si256(bottom + 1);
    const __m256i b2 = _mm256_loadu_si256(bottom + 2), b3 = _mm256_loadu_si256(bottom + 3);
    store_luma32_avx2(t0, t1, t2, t3, y0 + x, c);
    store_luma32_avx2(b0, b1, b2, b3, y1 + x, c);
    const __m256i a0 = block_averages4_avx2(t0, b0, c);
    const __m256i a1 = block_averages4_avx2(t1, b1, c);
    const __m256i a2 = block_averages4_avx2(t2, b2, c);
    const __m256i a3 = block_averages4_avx2(t3, b3, c);
    store_chroma16_avx2(chroma8_avx2(a0, a1, c), chroma8_avx2(a2, a3, c), u + x / 2, v + x / 2, c);
  }
  return x;
}

#endif  // NVR_X86

}  // namespace

namespace detail {

void bgra_to_i420_scalar(const std::uint8_t* bgra, std::size_t width, std::size_t height,
                         std::uint8_t* i420) {
  convert_rows(bgra, width, height, i420,
               [](const std::uint8_t*, const std::uint8_t*, std::size_t, std::uint8_t*,
                  std::uint8_t*, std::uint8_t*, std::uint8_t*) -> std::size_t { return 0; });
}

#ifdef NVR_X86

void bgra_to_i420_sse2(const std::uint8_t* bgra, std::size_t width, std::size_t height,
                       std::uint8_t* i420) {
  convert_rows(bgra, width, height, i420, columns_sse2);
}

void bgra_to_i420_avx2(const std::uint8_t* bgra, std::size_t width, std::size_t height,
                       std::uint8_t* i420) {
  if (!avx2_supported()) return bgra_to_i420_sse2(bgra, width, height, i420);
  convert_rows(bgra, width, height, i420, columns_avx2);
}

bool avx2_supported() {
  static const bool supported = __builtin_cpu_supports("avx2");
  return supported;
}

#else

void bgra_to_i420_sse2(const std::uint8_t* bgra, std::size_t width, std::size_t height,
                       std::uint8_t* i420) {
  bgra_to_i420_scalar(bgra, width, height, i420);
}
void bgra_to_i420_avx2(const std::uint8_t* bgra, std::size_t width, std::size_t height,
                       std::uint8_t* i420) {
  bgra_to_i420_scalar(bgra, width, height, i420);
}
bool avx2_supported() {
  return false;
}

#endif

}  // namespace detail

void bgra_to_i420(std::span<const std::uint8_t> bgra, std::size_t width, std::size_t height,
                  std::span<std::uint8_t> i420) {
  assert(bgra.size() >= width * height * 4 && i420.size() >= i420_size(width, height));
  if (detail::avx2_supported()) {
    detail::bgra_to_i420_avx2(bgra.data(), width, height, i420.data());
  } else {
    detail::bgra_to_i420_sse2(bgra.data(), width, height, i420.data());
  }
}

}  // namespace nvr::encode
