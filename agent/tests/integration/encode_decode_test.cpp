// Access units from ScreenEncoder decoded back by GStreamer's H.264 decoder: the decoded size is
// the even crop of the image, the picture looks like what was encoded, and IDR frames come first
// and whenever one is forced.
#include <gst/app/gstappsink.h>
#include <gst/app/gstappsrc.h>
#include <gst/gst.h>
#include <gtest/gtest.h>

#include <cstdint>
#include <set>
#include <vector>

#include "encode/screen_encoder.hpp"

namespace nvr::encode {
namespace {

using Bytes = std::vector<std::uint8_t>;

constexpr int NAL_SLICE = 1, NAL_IDR = 5, NAL_SPS = 7, NAL_PPS = 8;

// The NAL unit types of an Annex B stream, in order.
std::vector<int> nal_types(const Bytes& au) {
  std::vector<int> types;
  for (std::size_t i = 0; i + 3 < au.size(); ++i) {
    if (au[i] == 0 && au[i + 1] == 0 && au[i + 2] == 1) {
      types.push_back(au[i + 3] & 0x1F);
      i += 2;
    }
  }
  return types;
}

bool has(const std::vector<int>& types, int type) {
  return std::find(types.begin(), types.end(), type) != types.end();
}

// A packed BGRA image: the left half red, the right half blue.
Bytes two_colour_image(std::size_t width, std::size_t height) {
  Bytes image(width * height * 4, 0);
  for (std::size_t y = 0; y < height; ++y) {
    for (std::size_t x = 0; x < width; ++x) {
      std::uint8_t* p = &image[(y * width + x) * 4];
      if (x < width / 2) {
        p[2] = 255;
      } else {
        p[0] = 255;
      }
    }
  }
  return image;
}

struct Decoded {
  int width = 0;
  int height = 0;
  Bytes luma;  // width * height bytes
};

// Decodes a sequence of access units with h264parse ! avdec_h264.
std::vector<Decoded> decode(const std::vector<Bytes>& units) {
  gst_init(nullptr, nullptr);
  GError* error = nullptr;
  GstElement* pipeline = gst_parse_launch(
      "appsrc name=src format=time caps=video/x-h264,stream-format=byte-stream,alignment=au ! "
      "h264parse ! avdec_h264 ! video/x-raw,format=I420 ! appsink name=sink sync=false",
      &error);
  if (!pipeline) {
    ADD_FAILURE() << "pipeline: " << (error ? error->message : "unknown");
    if (error) g_error_free(error);
    return {};
  }
  GstElement* src = gst_bin_get_by_name(GST_BIN(pipeline), "src");
  GstElement* sink = gst_bin_get_by_name(GST_BIN(pipeline), "sink");
  gst_element_set_state(pipeline, GST_STATE_PLAYING);
  for (std::size_t i = 0; i < units.size(); ++i) {
    GstBuffer* buffer = gst_buffer_new_memdup(units[i].data(), units[i].size());
    GST_BUFFER_PTS(buffer) = i * (GST_SECOND / 30);
    GST_BUFFER_DURATION(buffer) = GST_SECOND / 30;
    gst_app_src_push_buffer(GST_APP_SRC(src), buffer);
  }
  gst_app_src_end_of_stream(GST_APP_SRC(src));

  std::vector<Decoded> frames;
  while (GstSample* sample = gst_app_sink_try_pull_sample(GST_APP_SINK(sink), 10 * GST_SECOND)) {
    Decoded frame;
    const GstStructure* s = gst_caps_get_structure(gst_sample_get_caps(sample), 0);
    gst_structure_get_int(s, "width", &frame.width);
    gst_structure_get_int(s, "height", &frame.height);
    GstMapInfo map;
    GstBuffer* buffer = gst_sample_get_buffer(sample);
    if (gst_buffer_map(buffer, &map, GST_MAP_READ)) {
      // I420 rows of the Y plane are padded to a multiple of 4 bytes.
      const std::size_t stride = (static_cast<std::size_t>(frame.width) + 3) & ~std::size_t{3};
      for (int y = 0; y < frame.height; ++y) {
        const std::uint8_t* row = map.data + y * stride;
        frame.luma.insert(frame.luma.end(), row, row + frame.width);
      }
      gst_buffer_unmap(buffer, &map);
    }
    gst_sample_unref(sample);
    frames.push_back(std::move(frame));
  }
  gst_element_set_state(pipeline, GST_STATE_NULL);
  gst_object_unref(src);
  gst_object_unref(sink);
  gst_object_unref(pipeline);
  return frames;
}

TEST(EncodeDecode, OddImageDecodesAtItsEvenCropWithIdrFirstAndWhenForced) {
  const std::size_t frame_width = 1365, frame_height = 767;
  auto encoder = create_encoder(frame_width & ~std::size_t{1}, frame_height & ~std::size_t{1});
  ASSERT_TRUE(encoder) << encoder.error().describe();
  const Bytes image = two_colour_image(frame_width, frame_height);

  std::vector<Bytes> units;
  for (int i = 0; i < 4; ++i) {
    if (i == 2) (*encoder)->force_intra_frame();
    auto au = (*encoder)->encode_frame(image, frame_width, frame_height);
    ASSERT_TRUE(au) << au.error().describe();
    ASSERT_FALSE(au->empty()) << "frame " << i;
    units.push_back(std::move(au).value());
  }
  const auto first = nal_types(units[0]);
  EXPECT_TRUE(has(first, NAL_SPS) && has(first, NAL_PPS) && has(first, NAL_IDR));
  EXPECT_FALSE(has(nal_types(units[1]), NAL_IDR));
  EXPECT_TRUE(has(nal_types(units[1]), NAL_SLICE));
  EXPECT_TRUE(has(nal_types(units[2]), NAL_IDR)) << "forced";
  EXPECT_FALSE(has(nal_types(units[3]), NAL_IDR));

  const auto decoded = decode(units);
  ASSERT_EQ(decoded.size(), units.size());
  for (const auto& frame : decoded) {
    EXPECT_EQ(frame.width, 1364);
    EXPECT_EQ(frame.height, 766);
    ASSERT_EQ(frame.luma.size(), 1364u * 766);
    // Red has Y 81 and blue Y 40; a lossy encoding stays close to both.
    EXPECT_NEAR(frame.luma[100 * 1364 + 200], 81, 6);
    EXPECT_NEAR(frame.luma[600 * 1364 + 1200], 40, 6);
  }
}

}  // namespace
}  // namespace nvr::encode
