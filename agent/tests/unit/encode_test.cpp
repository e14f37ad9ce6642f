// The colour conversion (worked values, rounding, vector forms against the scalar reference), the
// even-size crop, the bit rate rule and the encoder's size limits.
#include <gtest/gtest.h>

#include <cstdint>
#include <random>
#include <string>
#include <vector>

#include "encode/i420.hpp"
#include "encode/screen_encoder.hpp"

namespace nvr::encode {
namespace {

using Image = std::vector<std::uint8_t>;

Image uniform_image(std::size_t width, std::size_t height, int r, int g, int b) {
  Image image(width * height * 4);
  for (std::size_t i = 0; i < width * height; ++i) {
    image[i * 4 + 0] = static_cast<std::uint8_t>(b);
    image[i * 4 + 1] = static_cast<std::uint8_t>(g);
    image[i * 4 + 2] = static_cast<std::uint8_t>(r);
    image[i * 4 + 3] = 0x5A;  // ignored
  }
  return image;
}

Image random_image(std::size_t width, std::size_t height, std::mt19937& rng) {
  Image image(width * height * 4);
  std::uniform_int_distribution<int> byte(0, 255);
  for (auto& v : image)
    v = static_cast<std::uint8_t>(byte(rng));
  return image;
}

using Converter = void (*)(const std::uint8_t*, std::size_t, std::size_t, std::uint8_t*);

Image convert_with(Converter convert, const Image& bgra, std::size_t width, std::size_t height) {
  Image out(i420_size(width, height), 0xEE);
  convert(bgra.data(), width, height, out.data());
  return out;
}

void dispatched(const std::uint8_t* bgra, std::size_t width, std::size_t height,
                std::uint8_t* i420) {
  bgra_to_i420({bgra, width * height * 4}, width, height, {i420, i420_size(width, height)});
}

struct Implementation {
  const char* name;
  Converter convert;
};

// The paths this processor runs. Without AVX2 the AVX2 entry point falls back to SSE2, so it is
// left out rather than passed under a name it did not earn.
std::vector<Implementation> runnable_implementations() {
  std::vector<Implementation> all = {{"scalar", detail::bgra_to_i420_scalar},
                                     {"sse2", detail::bgra_to_i420_sse2}};
  if (detail::avx2_supported()) all.push_back({"avx2", detail::bgra_to_i420_avx2});
  all.push_back({"dispatched", dispatched});
  return all;
}
const std::vector<Implementation> IMPLEMENTATIONS = runnable_implementations();

struct WorkedColour {
  const char* name;
  int r, g, b;
  int y, u, v;
};

TEST(ColourConversion, WorkedColoursInEveryImplementationAndVectorWidth) {
  const WorkedColour colours[] = {
      {"black", 0, 0, 0, 16, 128, 128},  {"white", 255, 255, 255, 235, 128, 128},
      {"red", 255, 0, 0, 81, 90, 239},   {"green", 0, 255, 0, 144, 54, 34},
      {"blue", 0, 0, 255, 40, 239, 110}, {"grey", 128, 128, 128, 126, 128, 128},
  };
  // 2 pixels wide is scalar only; 64 covers whole SSE2 and AVX2 steps; 70 adds a scalar tail.
  for (const std::size_t width : {2u, 64u, 70u}) {
    for (const auto& c : colours) {
      const Image bgra = uniform_image(width, 4, c.r, c.g, c.b);
      for (const auto& impl : IMPLEMENTATIONS) {
        const Image out = convert_with(impl.convert, bgra, width, 4);
        const std::size_t luma = width * 4, chroma = luma / 4;
        for (std::size_t i = 0; i < luma; ++i) {
          ASSERT_EQ(out[i], c.y) << c.name << " " << impl.name << " width " << width;
        }
        for (std::size_t i = 0; i < chroma; ++i) {
          ASSERT_EQ(out[luma + i], c.u) << c.name << " " << impl.name << " width " << width;
          ASSERT_EQ(out[luma + chroma + i], c.v) << c.name << " " << impl.name;
        }
      }
    }
  }
}

TEST(ColourConversion, ChromaAveragesEachBlockAndShiftsTowardsMinusInfinity) {
  // One block whose R values are 0, 0, 0, 255: R' = (255 + 2) >> 2 = 64, G' = B' = 0, so
  // U = ((-38 * 64) >> 8) + 128 = -10 + 128 (not -9: the shift rounds down) and
  // V = ((112 * 64) >> 8) + 128 = 156. Every block of a wide image has it, so all paths see it.
  const std::size_t width = 96;
  Image bgra(width * 2 * 4, 0);
  for (std::size_t x = 1; x < width; x += 2)
    bgra[(width + x) * 4 + 2] = 255;
  for (const auto& impl : IMPLEMENTATIONS) {
    const Image out = convert_with(impl.convert, bgra, width, 2);
    const std::size_t u = width * 2, v = u + width / 2;
    for (std::size_t i = 0; i < width / 2; ++i) {
      ASSERT_EQ(out[u + i], 118) << impl.name << " block " << i;
      ASSERT_EQ(out[v + i], 156) << impl.name << " block " << i;
    }
    EXPECT_EQ(out[width + 1], ((66 * 255) >> 8) + 16) << impl.name;
  }
}

TEST(ColourConversion, VectorFormsEqualTheScalarReferenceOnRandomImages) {
  std::mt19937 rng(20261221);
  // Every even width up to 98 covers each tail length of both vector steps; wide rows too.
  std::vector<std::pair<std::size_t, std::size_t>> sizes;
  for (std::size_t w = 2; w <= 98; w += 2)
    sizes.emplace_back(w, 2 + (w % 6));
  sizes.emplace_back(1366, 8);
  sizes.emplace_back(1920, 6);
  for (const auto& [w, h] : sizes) {
    const Image bgra = random_image(w, h, rng);
    const Image reference = convert_with(detail::bgra_to_i420_scalar, bgra, w, h);
    for (const auto& impl : IMPLEMENTATIONS) {
      ASSERT_EQ(convert_with(impl.convert, bgra, w, h), reference)
          << impl.name << " " << w << "x" << h;
    }
  }
}

TEST(ColourConversion, VectorFormsEqualTheScalarReferenceAtTheExtremes) {
  // Blocks that push the chroma sums to both ends of their range, and pure channels.
  const std::size_t w = 64, h = 4;
  std::vector<Image> images = {uniform_image(w, h, 255, 0, 255), uniform_image(w, h, 0, 255, 0),
                               uniform_image(w, h, 255, 255, 0), uniform_image(w, h, 0, 0, 255)};
  Image checker(w * h * 4);
  for (std::size_t i = 0; i < w * h; ++i) {
    const std::uint8_t value = ((i / w + i) % 2) ? 255 : 0;
    for (int c = 0; c < 4; ++c)
      checker[i * 4 + c] = value;
  }
  images.push_back(checker);
  // Random pixels of only 0 and 255 bytes: every sum and product meets one of its bounds somewhere.
  std::mt19937 rng(3);
  Image extremes(w * h * 4);
  for (auto& v : extremes)
    v = (rng() & 1) ? 255 : 0;
  images.push_back(extremes);
  for (const Image& bgra : images) {
    const Image reference = convert_with(detail::bgra_to_i420_scalar, bgra, w, h);
    for (const auto& impl : IMPLEMENTATIONS) {
      ASSERT_EQ(convert_with(impl.convert, bgra, w, h), reference) << impl.name;
    }
  }
}

TEST(ColourConversion, OddSizedImagesCroppedToEvenConvertLikeTheReference) {
  std::mt19937 rng(7);
  for (const auto& [fw, fh] :
       {std::pair<std::size_t, std::size_t>{1365, 767}, {33, 9}, {97, 3}, {3, 5}}) {
    const Image frame = random_image(fw, fh, rng);
    const std::size_t w = fw & ~std::size_t{1}, h = fh & ~std::size_t{1};
    Image cropped(w * h * 4);
    crop_bgra(frame, fw, w, h, cropped);
    for (std::size_t y = 0; y < h; ++y) {
      for (std::size_t x = 0; x < w * 4; ++x) {
        ASSERT_EQ(cropped[y * w * 4 + x], frame[y * fw * 4 + x]) << fw << "x" << fh;
      }
    }
    const Image reference = convert_with(detail::bgra_to_i420_scalar, cropped, w, h);
    EXPECT_EQ(convert_with(dispatched, cropped, w, h), reference) << fw << "x" << fh;
  }
}

TEST(EncoderBitrate, TwicePixelCountBounded) {
  struct Case {
    std::size_t w, h;
    std::uint32_t expected;
  };
  const Case cases[] = {
      {1920, 1080, 4'147'200},     {800, 600, MIN_BITRATE},
      {2560, 1440, MAX_BITRATE},   {1000, 750, MIN_BITRATE},  // exactly 1,500,000
      {2000, 1500, MAX_BITRATE},                              // exactly 6,000,000
      {1002, 750, 1'503'000},      {1998, 1500, 5'994'000},
      {65536, 32768, MIN_BITRATE},  // 2^32 wraps to 0 as a 32-bit value
  };
  for (const auto& c : cases)
    EXPECT_EQ(target_bitrate(c.w, c.h), c.expected) << c.w << "x" << c.h;
}

Result<std::vector<std::uint8_t>> encode_uniform(ScreenEncoder& encoder) {
  const Image image = uniform_image(encoder.width(), encoder.height(), 30, 90, 200);
  return encoder.encode_frame(image, encoder.width(), encoder.height());
}

TEST(ScreenEncoderLimits, RefusesOversizedFramesOnEveryAttempt) {
  for (const auto& [w, h] :
       {std::pair<std::size_t, std::size_t>{3842, 2160}, {5120, 1440}, {2400, 2400}}) {
    auto encoder = create_encoder(w, h);
    ASSERT_TRUE(encoder) << encoder.error().describe();
    for (int attempt = 0; attempt < 2; ++attempt) {
      auto encoded = encode_uniform(**encoder);
      ASSERT_FALSE(encoded) << w << "x" << h;
      EXPECT_EQ(encoded.error().message(),
                "Encoder max resolution 3840x2160 horizontal or 2160x3840 vertical");
      EXPECT_FALSE((*encoder)->initialised());
    }
  }
}

TEST(ScreenEncoderLimits, AcceptsTheLargestSizesInBothOrientations) {
  for (const auto& [w, h] : {std::pair<std::size_t, std::size_t>{3840, 2160}, {2160, 3840}}) {
    auto encoder = create_encoder(w, h);
    ASSERT_TRUE(encoder) << encoder.error().describe();
    auto encoded = encode_uniform(**encoder);
    ASSERT_TRUE(encoded) << encoded.error().describe();
    EXPECT_FALSE(encoded->empty());
    EXPECT_TRUE((*encoder)->initialised());
  }
}

TEST(ScreenEncoderLimits, RefusesAFrameSmallerThanItsSize) {
  auto encoder = create_encoder(64, 64);
  ASSERT_TRUE(encoder);
  const Image small = uniform_image(62, 64, 0, 0, 0);
  EXPECT_FALSE((*encoder)->encode_frame(small, 62, 64));
}

}  // namespace
}  // namespace nvr::encode
