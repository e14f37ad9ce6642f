// ScreenEncoder on OpenH264's C++ encoder interface.
#include "encode/screen_encoder.hpp"

#include <wels/codec_api.h>
#include <wels/codec_app_def.h>

#include <algorithm>
#include <cstring>
#include <string>

#include "encode/i420.hpp"

namespace nvr::encode {

namespace {

Error library_error(const char* call, int code) {
  return Error(std::string(call) + " failed with code " + std::to_string(code));
}

void apply_encoder_settings(SEncParamExt& p, std::size_t width, std::size_t height) {
  const std::uint32_t bitrate = target_bitrate(width, height);
  const int w = static_cast<int>(width);
  const int h = static_cast<int>(height);
  p.iUsageType = SCREEN_CONTENT_REAL_TIME;
  p.iPicWidth = w;
  p.iPicHeight = h;
  p.iTargetBitrate = static_cast<int>(bitrate);
  p.iRCMode = RC_BITRATE_MODE;
  p.fMaxFrameRate = 30.0f;
  p.iTemporalLayerNum = 1;
  p.iSpatialLayerNum = 1;
  SSpatialLayerConfig& layer = p.sSpatialLayers[0];
  layer.iVideoWidth = w;
  layer.iVideoHeight = h;
  layer.fFrameRate = 30.0f;
  layer.iSpatialBitrate = static_cast<int>(bitrate);
  layer.iMaxSpatialBitrate = static_cast<int>(bitrate);
  layer.sSliceArgument.uiSliceMode = SM_SINGLE_SLICE;
  layer.sSliceArgument.uiSliceNum = 1;
  p.iComplexityMode = LOW_COMPLEXITY;
  p.uiIntraPeriod = INTRA_PERIOD;
  p.eSpsPpsIdStrategy = CONSTANT_ID;
  p.bEnableFrameSkip = true;
  p.iMaxQp = 51;
  p.iMinQp = 0;
  p.bEnableLongTermReference = false;
  p.iLtrMarkPeriod = 30;
  p.iMultipleThreadIdc = 0;
  p.iLoopFilterDisableIdc = 0;
  p.bEnableDenoise = false;
  p.bEnableBackgroundDetection = true;
  p.bEnableAdaptiveQuant = true;
  p.bEnableSceneChangeDetect = true;
}

}  // namespace

// The library's output record, reused by every EncodeFrame.
struct ScreenEncoder::Output {
  SFrameBSInfo info;
};

Result<void> check_encode_size(std::size_t width, std::size_t height) {
  if (std::max(width, height) > MAX_ENCODE_LONG_SIDE ||
      std::min(width, height) > MAX_ENCODE_SHORT_SIDE) {
    return Error(MAX_RESOLUTION_ERROR);
  }
  return ok();
}

std::uint32_t target_bitrate(std::size_t width, std::size_t height) {
  const auto bits = static_cast<std::uint32_t>(2 * width * height);
  if (bits <= MIN_BITRATE) return MIN_BITRATE;
  if (bits >= MAX_BITRATE) return MAX_BITRATE;
  return bits;
}

void crop_bgra(std::span<const std::uint8_t> frame, std::size_t frame_width, std::size_t width,
               std::size_t height, std::span<std::uint8_t> out) {
  const std::size_t row = width * 4;
  for (std::size_t r = 0; r < height; ++r) {
    std::memcpy(out.data() + r * row, frame.data() + r * frame_width * 4, row);
  }
}

Result<std::unique_ptr<ScreenEncoder>> create_encoder(std::size_t width, std::size_t height) {
  ISVCEncoder* encoder = nullptr;
  if (const int rc = WelsCreateSVCEncoder(&encoder); rc != 0) {
    if (encoder) WelsDestroySVCEncoder(encoder);
    return library_error("WelsCreateSVCEncoder", rc);
  }
  // The C++ interface has every method by construction; the only way to miss them is no instance.
  if (!encoder) return Error("VTable missing function.");
  return std::unique_ptr<ScreenEncoder>(new ScreenEncoder(encoder, width, height));
}

EncoderFactory screen_encoder_factory() {
  return [](std::size_t width, std::size_t height) -> Result<std::unique_ptr<FrameEncoder>> {
    auto made = create_encoder(width, height);
    if (!made) return std::move(made).error();
    return std::unique_ptr<FrameEncoder>(std::move(made).value());
  };
}

ScreenEncoder::ScreenEncoder(ISVCEncoder* encoder, std::size_t width, std::size_t height)
    : encoder_(encoder),
      width_(width),
      height_(height),
      picture_(i420_size(width, height), 0),
      crop_buffer_(width * height * 4, 0),
      output_(std::make_unique<Output>()) {
  std::memset(&output_->info, 0, sizeof(output_->info));
}

ScreenEncoder::~ScreenEncoder() {
  encoder_->Uninitialize();
  WelsDestroySVCEncoder(encoder_);
}

void ScreenEncoder::force_intra_frame() {
  // An uninitialised instance refuses; its first frame is an IDR frame anyway.
  (void)encoder_->ForceIntraFrame(true);
}

Result<void> ScreenEncoder::initialise() {
  if (auto fits = check_size(); !fits) return fits;
  SEncParamExt params;
  std::memset(&params, 0, sizeof(params));
  if (const int rc = encoder_->GetDefaultParams(&params); rc != 0) {
    return library_error("GetDefaultParams", rc);
  }
  apply_encoder_settings(params, width_, height_);
  if (const int rc = encoder_->InitializeExt(&params); rc != 0) {
    return library_error("InitializeExt", rc);
  }
  int trace_level = WELS_LOG_QUIET;
  if (const int rc = encoder_->SetOption(ENCODER_OPTION_TRACE_LEVEL, &trace_level); rc != 0) {
    return library_error("SetOption(ENCODER_OPTION_TRACE_LEVEL)", rc);
  }
  int format = videoFormatI420;
  if (const int rc = encoder_->SetOption(ENCODER_OPTION_DATAFORMAT, &format); rc != 0) {
    return library_error("SetOption(ENCODER_OPTION_DATAFORMAT)", rc);
  }
  initialised_ = true;
  return ok();
}

Result<std::vector<std::uint8_t>> ScreenEncoder::encode_frame(std::span<const std::uint8_t> bgra,
                                                              std::size_t frame_width,
                                                              std::size_t frame_height) {
  // A caller's mistake, but reading past the image would be worse than refusing it.
  if (frame_width < width_ || frame_height < height_ ||
      bgra.size() < frame_width * frame_height * 4) {
    return Error("frame smaller than the encoder's size");
  }
  // Before the conversion, so that a size the library refuses costs no work.
  if (!initialised_) {
    if (auto done = initialise(); !done) return std::move(done).error();
  }
  crop_bgra(bgra, frame_width, width_, height_, crop_buffer_);
  bgra_to_i420(crop_buffer_, width_, height_, picture_);

  const int w = static_cast<int>(width_);
  const int h = static_cast<int>(height_);
  SSourcePicture source;
  std::memset(&source, 0, sizeof(source));
  source.iColorFormat = videoFormatI420;
  source.iStride[0] = w;
  source.iStride[1] = w / 2;
  source.iStride[2] = w / 2;
  source.iStride[3] = 0;
  source.pData[0] = picture_.data();
  source.pData[1] = picture_.data() + width_ * height_;
  source.pData[2] = source.pData[1] + (width_ / 2) * (height_ / 2);
  source.pData[3] = nullptr;
  source.iPicWidth = w;
  source.iPicHeight = h;
  source.uiTimeStamp = 0;

  SFrameBSInfo& info = output_->info;
  if (const int rc = encoder_->EncodeFrame(&source, &info); rc != 0) {
    return library_error("EncodeFrame", rc);
  }

  std::size_t total = 0;
  const int layers = std::clamp(info.iLayerNum, 0, MAX_LAYER_NUM_OF_FRAME);
  for (int l = 0; l < layers; ++l) {
    const SLayerBSInfo& layer = info.sLayerInfo[l];
    for (int k = 0; k < layer.iNalCount; ++k)
      total += layer.pNalLengthInByte[k];
  }
  std::vector<std::uint8_t> out;
  out.reserve(total);
  for (int l = 0; l < layers; ++l) {
    const SLayerBSInfo& layer = info.sLayerInfo[l];
    const std::uint8_t* nal = layer.pBsBuf;
    for (int k = 0; k < layer.iNalCount; ++k) {
      const auto length = static_cast<std::size_t>(layer.pNalLengthInByte[k]);
      out.insert(out.end(), nal, nal + length);
      nal += length;
    }
  }
  return out;
}

}  // namespace nvr::encode
