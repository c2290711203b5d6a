/*
 * Turns I420 pictures into H.264 access units with one OpenH264 encoder. encode_cpu_frame passes
 * each frame to encode_software, which pads tiny pictures, creates the encoder at the first frame
 * and calls configure_software whenever the picture size differs from software_size_. That field
 * is empty until the setup has succeeded and thus also decides between a first setup and a change
 * on the running encoder. Nothing here locks, so calls on one object must not overlap.
 */
#include "capture/screen_encoder.hpp"

#include <wels/codec_api.h>

#include <algorithm>
#include <cstring>

namespace orvanta::capture {

namespace {

CaptureError openh264_error(const char* what, int code) {
  return CaptureError::encoder(std::string("OpenH264 ") + what + ": Fehler " + std::to_string(code));
}

// Repeats the last column and row up to the smallest size OpenH264 encodes.
void pad_frame(const I420Frame& src, I420Frame& dst) {
  auto plane = [](const std::uint8_t* s, std::uint32_t sw, std::uint32_t sh, std::uint8_t* d,
                  std::uint32_t dw, std::uint32_t dh) {
    for (std::uint32_t y = 0; y < dh; ++y) {
      // Planes are packed without gaps, so the stride equals the width. A luma row of 10 pixels
      // padded to 16 repeats column 9 in columns 10 to 15; its chroma row of 5 becomes 8.
      const std::uint8_t* row = s + std::size_t{std::min(y, sh - 1)} * sw;
      for (std::uint32_t x = 0; x < dw; ++x) d[std::size_t{y} * dw + x] = row[std::min(x, sw - 1)];
    }
  };
  plane(src.y(), src.width, src.height, dst.y(), dst.width, dst.height);
  plane(src.u(), src.width / 2, src.height / 2, dst.u(), dst.width / 2, dst.height / 2);
  plane(src.v(), src.width / 2, src.height / 2, dst.v(), dst.width / 2, dst.height / 2);
}

}  // namespace

ScreenEncoder::ScreenEncoder(std::uint32_t fps, std::uint32_t bitrate)
    : software_fps_(fps), software_bitrate_(std::clamp(bitrate, kMinBitrate, kMaxBitrate)) {}

ScreenEncoder::~ScreenEncoder() {
  if (software_encoder_) {
    software_encoder_->Uninitialize();
    WelsDestroySVCEncoder(software_encoder_);
  }
}

Result<EncodedFrames, CaptureError> ScreenEncoder::encode_cpu_frame(const I420Frame& frame,
                                                                    bool keyframe, FrameTime time) {
  auto frames = encode_software(frame, keyframe, time);
  if (!frames && !error_logged_) {
    // Later failures of the same share repeat the same cause every frame.
    error_logged_ = true;
    log_line(LogLevel::warning, "H.264 mit OpenH264: " + display_text(frames.error()));
  }
  return frames;
}

Result<void, CaptureError> ScreenEncoder::configure_software(std::uint32_t width,
                                                             std::uint32_t height) {
  // The limit holds in both orientations: 2160×3840 passes, while 2560×2560 fails because its
  // shorter side is over 2160.
  if (std::max(width, height) > 3840 || std::min(width, height) > 2160) {
    return unexpected(CaptureError::encoder("Bildgröße " + std::to_string(width) + "×" +
                                            std::to_string(height) + " zu groß für OpenH264"));
  }
  SEncParamExt p;
  std::memset(&p, 0, sizeof p);
  if (int rc = software_encoder_->GetDefaultParams(&p); rc != 0) {
    return unexpected(openh264_error("GetDefaultParams", rc));
  }
  const auto fps = static_cast<float>(software_fps_);
  p.iUsageType = SCREEN_CONTENT_REAL_TIME;
  p.iPicWidth = static_cast<int>(width);
  p.iPicHeight = static_cast<int>(height);
  p.iTargetBitrate = static_cast<int>(software_bitrate_);
  p.iRCMode = RC_BITRATE_MODE;
  p.fMaxFrameRate = fps;
  p.iTemporalLayerNum = 1;
  p.iSpatialLayerNum = 1;
  SSpatialLayerConfig& l = p.sSpatialLayers[0];
  l.iVideoWidth = static_cast<int>(width);
  l.iVideoHeight = static_cast<int>(height);
  l.fFrameRate = fps;
  l.iSpatialBitrate = static_cast<int>(software_bitrate_);
  l.iMaxSpatialBitrate = static_cast<int>(software_bitrate_);
  l.uiProfileIdc = PRO_BASELINE;
  // Level 5.1 is the 33 (hexadecimal for 51) at the end of kCodecBaseline, so the two have to
  // change together.
  l.uiLevelIdc = LEVEL_5_1;
  l.sSliceArgument.uiSliceMode = SM_SINGLE_SLICE;
  l.sSliceArgument.uiSliceNum = 1;
  l.bVideoSignalTypePresent = true;
  // A decoder uses these values to turn the planes back into RGB; they must agree with the
  // conversion that filled the frame.
  l.bFullRange = false;
  l.bColorDescriptionPresent = true;
  l.uiColorPrimaries = CP_BT709;
  l.uiTransferCharacteristics = TRC_IEC61966_2_1;
  l.uiColorMatrix = CM_BT709;
  p.iComplexityMode = MEDIUM_COMPLEXITY;
  // A key picture about every five seconds at the nominal rate: 150 frames at 30 fps. The maximum
  // keeps the period above 0 for a rate of 0.
  p.uiIntraPeriod = 5 * std::max(software_fps_, 1u);
  p.eSpsPpsIdStrategy = CONSTANT_ID;
  p.bEnableFrameSkip = false;
  p.iMaxQp = 51;
  p.iMinQp = 0;
  p.bEnableLongTermReference = false;
  p.iLtrMarkPeriod = 30;
  p.iMultipleThreadIdc = 0;
  p.iLoopFilterDisableIdc = 0;
  p.bEnableDenoise = false;
  p.bEnableBackgroundDetection = false;
  p.bEnableAdaptiveQuant = false;
  p.bEnableSceneChangeDetect = true;

  if (!software_size_) {
    // Quiet before initialising too: InitializeExt itself reports to stderr.
    int quiet = WELS_LOG_QUIET;
    software_encoder_->SetOption(ENCODER_OPTION_TRACE_LEVEL, &quiet);
    if (int rc = software_encoder_->InitializeExt(&p); rc != 0) {
      return unexpected(openh264_error("InitializeExt", rc));
    }
    if (int rc = software_encoder_->SetOption(ENCODER_OPTION_TRACE_LEVEL, &quiet); rc != 0) {
      return unexpected(openh264_error("SetOption", rc));
    }
    int format = videoFormatI420;
    if (int rc = software_encoder_->SetOption(ENCODER_OPTION_DATAFORMAT, &format); rc != 0) {
      return unexpected(openh264_error("SetOption", rc));
    }
  } else {
    if (int rc = software_encoder_->SetOption(ENCODER_OPTION_SVC_ENCODE_PARAM_EXT, &p); rc != 0) {
      return unexpected(openh264_error("SetOption", rc));
    }
    // The pictures after a size change have to start from a key picture, as the old ones cannot
    // serve as reference.
    software_encoder_->ForceIntraFrame(true);
  }
  // Set only after success, so a failed setup is tried again with the next frame.
  software_size_ = Size{width, height};
  return {};
}

Result<EncodedFrames, CaptureError> ScreenEncoder::encode_software(const I420Frame& input,
                                                                   bool keyframe, FrameTime time) {
  const I420Frame* frame = &input;
  if (input.width < kMinSide || input.height < kMinSide) {
    std::uint32_t w = std::max(input.width, kMinSide);
    std::uint32_t h = std::max(input.height, kMinSide);
    // The buffer is kept between frames and replaced only when the padded size changes: 10×40 is
    // encoded as 16×40.
    if (!padded_ || padded_->width != w || padded_->height != h) padded_ = I420Frame::black(w, h);
    pad_frame(input, *padded_);
    frame = &*padded_;
  }
  if (!software_encoder_) {
    if (int rc = WelsCreateSVCEncoder(&software_encoder_); rc != 0 || !software_encoder_) {
      software_encoder_ = nullptr;
      return unexpected(openh264_error("WelsCreateSVCEncoder", rc));
    }
    software_size_.reset();
  }
  if (keyframe) software_encoder_->ForceIntraFrame(true);
  // An empty optional differs from any size, so a new encoder always passes through
  // configure_software before it encodes.
  if (software_size_ != Size{frame->width, frame->height}) {
    if (auto r = configure_software(frame->width, frame->height); !r) return unexpected(r.error());
  }

  SSourcePicture pic;
  std::memset(&pic, 0, sizeof pic);
  pic.iColorFormat = videoFormatI420;
  pic.iStride[0] = static_cast<int>(frame->width);
  pic.iStride[1] = static_cast<int>(frame->width / 2);
  pic.iStride[2] = static_cast<int>(frame->width / 2);
  // The OpenH264 structure has non-const pointers. It borrows the frame's planes, which have to
  // live until EncodeFrame returns.
  pic.pData[0] = const_cast<unsigned char*>(frame->y());
  pic.pData[1] = const_cast<unsigned char*>(frame->u());
  pic.pData[2] = const_cast<unsigned char*>(frame->v());
  pic.iPicWidth = static_cast<int>(frame->width);
  pic.iPicHeight = static_cast<int>(frame->height);
  pic.uiTimeStamp = static_cast<long long>(time.seconds * 1000 + time.nanoseconds / 1'000'000);

  SFrameBSInfo info;
  std::memset(&info, 0, sizeof info);
  if (int rc = software_encoder_->EncodeFrame(&pic, &info); rc != 0) {
    return unexpected(openh264_error("EncodeFrame", rc));
  }
  EncodedFrames out;
  const EVideoFrameType type = info.eFrameType;
  // Skipped or empty output is no error: the caller gets an empty list.
  if (type != videoFrameTypeIDR && type != videoFrameTypeI && type != videoFrameTypeP &&
      type != videoFrameTypeIPMixed) {
    return out;
  }
  Bytes payload;
  const int layers = std::min(info.iLayerNum, MAX_LAYER_NUM_OF_FRAME);
  for (int i = 0; i < layers; ++i) {
    const SLayerBSInfo& layer = info.sLayerInfo[i];
    std::size_t size = 0;
    // The NAL units of a layer lie back to back in pBsBuf, so lengths of 20 and 8 copy 28 bytes.
    // The layers are joined in order into one access unit; the copy is needed because the buffer
    // belongs to the encoder.
    for (int n = 0; n < layer.iNalCount; ++n) size += static_cast<std::size_t>(layer.pNalLengthInByte[n]);
    payload.insert(payload.end(), layer.pBsBuf, layer.pBsBuf + size);
  }
  if (payload.empty()) return out;
  // Width and height are those after padding, since they describe the encoded picture.
  // encode_held_frame in share.cpp sets the timestamp.
  out.push_back(EncodedFrame{std::move(payload), kCodecBaseline, 0, frame->width, frame->height,
                             type == videoFrameTypeIDR || type == videoFrameTypeI});
  return out;
}

}  // namespace orvanta::capture
