// The scalar reference of the conversion and its SSE2 and AVX2 forms.
//
// The vector forms keep every intermediate value exact: Y sums stay below 2^16 and the chroma
// products of averaged samples lie within +-28560, so 16-bit samples with 32-bit pair sums
// (pmaddwd) reproduce the scalar integers bit for bit. Columns that do not fill a whole vector step
// are finished by the scalar code.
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
// 256-bit packs and shuffles work within 128-bit halves; the stores put the lanes back in order.

#define NVR_AVX2 __attribute__((target("avx2")))

NVR_AVX2 inline __m256i luma8_avx2(__m256i px) {
  const __m256i low_bytes = _mm256_set1_epi16(0x00FF);
  const __m256i coef_br = _mm256_set1_epi32((66 << 16) | 25);
  const __m256i coef_ga = _mm256_set1_epi32(129);
  const __m256i br = _mm256_and_si256(px, low_bytes);
  const __m256i ga = _mm256_srli_epi16(px, 8);
  const __m256i sum =
      _mm256_add_epi32(_mm256_madd_epi16(br, coef_br), _mm256_madd_epi16(ga, coef_ga));
  return _mm256_add_epi32(_mm256_srli_epi32(sum, 8), _mm256_set1_epi32(16));
}

NVR_AVX2 inline void store_luma32_avx2(const std::uint8_t* row, std::uint8_t* out) {
  const __m256i* in = reinterpret_cast<const __m256i*>(row);
  const __m256i y0 = luma8_avx2(_mm256_loadu_si256(in));
  const __m256i y1 = luma8_avx2(_mm256_loadu_si256(in + 1));
  const __m256i y2 = luma8_avx2(_mm256_loadu_si256(in + 2));
  const __m256i y3 = luma8_avx2(_mm256_loadu_si256(in + 3));
  // Dwords now hold pixels 0-3, 8-11, 16-19, 24-27 | 4-7, 12-15, 20-23, 28-31.
  const __m256i packed =
      _mm256_packus_epi16(_mm256_packs_epi32(y0, y1), _mm256_packs_epi32(y2, y3));
  const __m256i ordered =
      _mm256_permutevar8x32_epi32(packed, _mm256_setr_epi32(0, 4, 1, 5, 2, 6, 3, 7));
  _mm256_storeu_si256(reinterpret_cast<__m256i*>(out), ordered);
}

struct BlockSums256 {
  __m256i br;
  __m256i ga;
};

// Blocks come out as 0, 1, 4, 5 | 2, 3, 6, 7 of the 16 pixels in `first` and `second`.
NVR_AVX2 inline __m256i pair_sum_avx2(__m256i first, __m256i second) {
  const __m256 a = _mm256_castsi256_ps(first);
  const __m256 b = _mm256_castsi256_ps(second);
  const __m256i even = _mm256_castps_si256(_mm256_shuffle_ps(a, b, _MM_SHUFFLE(2, 0, 2, 0)));
  const __m256i odd = _mm256_castps_si256(_mm256_shuffle_ps(a, b, _MM_SHUFFLE(3, 1, 3, 1)));
  return _mm256_add_epi16(even, odd);
}

NVR_AVX2 inline BlockSums256 block_averages_avx2(const __m256i* top, const __m256i* bottom) {
  const __m256i low_bytes = _mm256_set1_epi16(0x00FF);
  const __m256i t0 = _mm256_loadu_si256(top), t1 = _mm256_loadu_si256(top + 1);
  const __m256i b0 = _mm256_loadu_si256(bottom), b1 = _mm256_loadu_si256(bottom + 1);
  const __m256i br0 =
      _mm256_add_epi16(_mm256_and_si256(t0, low_bytes), _mm256_and_si256(b0, low_bytes));
  const __m256i br1 =
      _mm256_add_epi16(_mm256_and_si256(t1, low_bytes), _mm256_and_si256(b1, low_bytes));
  const __m256i ga0 = _mm256_add_epi16(_mm256_srli_epi16(t0, 8), _mm256_srli_epi16(b0, 8));
  const __m256i ga1 = _mm256_add_epi16(_mm256_srli_epi16(t1, 8), _mm256_srli_epi16(b1, 8));
  const __m256i two = _mm256_set1_epi16(2);
  return {_mm256_srli_epi16(_mm256_add_epi16(pair_sum_avx2(br0, br1), two), 2),
          _mm256_srli_epi16(_mm256_add_epi16(pair_sum_avx2(ga0, ga1), two), 2)};
}

NVR_AVX2 inline __m256i chroma8_avx2(BlockSums256 s, __m256i coef_br, __m256i coef_ga) {
  const __m256i sum =
      _mm256_add_epi32(_mm256_madd_epi16(s.br, coef_br), _mm256_madd_epi16(s.ga, coef_ga));
  return _mm256_add_epi32(_mm256_srai_epi32(sum, 8), _mm256_set1_epi32(128));
}

// `first` holds blocks 0, 1, 4, 5 | 2, 3, 6, 7 and `second` blocks 8, 9, 12, 13 | 10, 11, 14, 15.
NVR_AVX2 inline void store_chroma16_avx2(__m256i first, __m256i second, std::uint8_t* out) {
  const __m256i words = _mm256_packs_epi32(first, second);
  const __m256i bytes = _mm256_packus_epi16(words, words);
  // Low half: byte pairs (0,1) (4,5) (8,9) (12,13); high half: (2,3) (6,7) (10,11) (14,15).
  const __m128i ordered =
      _mm_unpacklo_epi16(_mm256_castsi256_si128(bytes), _mm256_extracti128_si256(bytes, 1));
  _mm_storeu_si128(reinterpret_cast<__m128i*>(out), ordered);
}

NVR_AVX2 std::size_t columns_avx2(const std::uint8_t* row0, const std::uint8_t* row1,
                                  std::size_t width, std::uint8_t* y0, std::uint8_t* y1,
                                  std::uint8_t* u, std::uint8_t* v) {
  const __m256i u_br = _mm256_set1_epi32(static_cast<int>((0xFFFFu & -38) << 16 | 112));
  const __m256i u_ga = _mm256_set1_epi32(0xFFFF & -74);
  const __m256i v_br = _mm256_set1_epi32(static_cast<int>(112u << 16 | (0xFFFFu & -18)));
  const __m256i v_ga = _mm256_set1_epi32(0xFFFF & -94);
  std::size_t x = 0;
  for (; x + 32 <= width; x += 32) {
    store_luma32_avx2(row0 + x * 4, y0 + x);
    store_luma32_avx2(row1 + x * 4, y1 + x);
    const __m256i* top = reinterpret_cast<const __m256i*>(row0 + x * 4);
    const __m256i* bottom = reinterpret_cast<const __m256i*>(row1 + x * 4);
    const BlockSums256 first = block_averages_avx2(top, bottom);
    const BlockSums256 second = block_averages_avx2(top + 2, bottom + 2);
    store_chroma16_avx2(chroma8_avx2(first, u_br, u_ga), chroma8_avx2(second, u_br, u_ga),
                        u + x / 2);
    store_chroma16_avx2(chroma8_avx2(first, v_br, v_ga), chroma8_avx2(second, v_br, v_ga),
                        v + x / 2);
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
