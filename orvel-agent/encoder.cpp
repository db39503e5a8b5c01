// The video encoder on libavcodec: libx264 takes NV12 as it comes (lent, not copied), libx265 only
// planar 4:2:0.
#include "orvel-agent/encoder.hpp"

#include <algorithm>
#include <cstring>
#include <mutex>
#include <utility>

#include <fmt/format.h>

extern "C" {
#include <libavcodec/avcodec.h>
#include <libavutil/log.h>
#include <libavutil/opt.h>
}

#include "orvel-core/media/video.hpp"

namespace orvel::agent {

namespace {

std::string av_error(const char* call, int code) {
  char text[AV_ERROR_MAX_STRING_SIZE] = {};
  av_strerror(code, text, sizeof(text));
  return fmt::format("{}: {} (code {})", call, text, code);
}

constexpr std::uint32_t kBufferFraction = 4;  // of a second at the rate, the rate control's buffer

class AvEncoder final : public VideoEncoder {
 public:
  AvEncoder(const EncoderParams& p, EncoderTuning t) : params_(p), tuning_(std::move(t)) {}
  ~AvEncoder() override {
    av_packet_free(&packet_);
    av_frame_free(&borrowed_);
    av_frame_free(&frame_);
    avcodec_free_context(&ctx_);
  }

  std::optional<std::string> open() {
    const char* name = params_.hevc ? "libx265" : "libx264";
    const AVCodec* codec = avcodec_find_encoder_by_name(name);
    if (!codec) return fmt::format("{} is not available (code 0)", name);
    ctx_ = avcodec_alloc_context3(codec);
    frame_ = av_frame_alloc();
    borrowed_ = av_frame_alloc();
    packet_ = av_packet_alloc();
    if (!ctx_ || !frame_ || !borrowed_ || !packet_) return fmt::format("{}: out of memory (code 0)", name);
    const int fps = static_cast<int>(std::max<std::uint32_t>(params_.fps, 1));
    ctx_->width = static_cast<int>(params_.width);
    ctx_->height = static_cast<int>(params_.height);
    ctx_->pix_fmt = params_.hevc ? AV_PIX_FMT_YUV420P : AV_PIX_FMT_NV12;
    ctx_->time_base = AVRational{1, 1000};
    ctx_->framerate = AVRational{fps, 1};
    ctx_->sample_aspect_ratio = AVRational{1, 1};
    ctx_->field_order = AV_FIELD_PROGRESSIVE;
    ctx_->gop_size = fps * 20;
    ctx_->max_b_frames = 0;
    apply_rate(params_.bitrate);
    // The sequence header lands in extradata; headers are also repeated before key frames,
    // which come on request and every gop_size pictures only (no scene cuts).
    ctx_->flags |= AV_CODEC_FLAG_GLOBAL_HEADER;
    ctx_->thread_count = std::max(tuning_.threads, 0);
    if (tuning_.threading == EncoderTuning::Threading::Slices) ctx_->thread_type = FF_THREAD_SLICE;
    if (tuning_.threading == EncoderTuning::Threading::Frames) ctx_->thread_type = FF_THREAD_FRAME;
    void* opts = ctx_->priv_data;
    av_opt_set(opts, "preset", tuning_.preset.c_str(), 0);
    av_opt_set(opts, "tune", "zerolatency", 0);
    av_opt_set_int(opts, "forced-idr", 1, 0);
    if (params_.hevc) {
      // Without open-gop=0 a forced key frame is a CRA picture, not an IDR.
      std::string x265 = "open-gop=0:scenecut=0:repeat-headers=1:frame-threads=1:rc-lookahead=0:bframes=0:log-level=error";
      if (tuning_.threads > 0) x265 += fmt::format(":pools={}", tuning_.threads);
      av_opt_set(opts, "x265-params", x265.c_str(), 0);
    } else {
      av_opt_set(opts, "profile", "main", 0);
      av_opt_set(opts, "x264-params", "repeat-headers=1:scenecut=0", 0);
    }
    const int rc = avcodec_open2(ctx_, codec, nullptr);
    if (rc < 0) return av_error(fmt::format("avcodec_open2 {}", name).c_str(), rc);
    if (ctx_->extradata && ctx_->extradata_size > 0) {
      header_.assign(ctx_->extradata, ctx_->extradata + ctx_->extradata_size);
    }
    if (params_.hevc) {
      frame_->format = ctx_->pix_fmt;
      frame_->width = ctx_->width;
      frame_->height = ctx_->height;
      const int fr = av_frame_get_buffer(frame_, 0);
      if (fr < 0) return av_error("av_frame_get_buffer", fr);
    }
    return std::nullopt;
  }

  std::expected<std::vector<EncodedPacket>, std::string> encode(std::span<const std::uint8_t> nv12,
                                                                std::chrono::nanoseconds timestamp,
                                                                bool force_keyframe) override {
    const std::size_t w = params_.width, h = params_.height;
    if (nv12.size() < w * h * 3 / 2) return std::unexpected(std::string("the picture is too small (code 0)"));
    AVFrame* picture = frame_;
    if (params_.hevc) {
      const int writable = av_frame_make_writable(frame_);
      if (writable < 0) return std::unexpected(av_error("av_frame_make_writable", writable));
      for (std::size_t y = 0; y < h; ++y) {
        std::memcpy(frame_->data[0] + y * static_cast<std::size_t>(frame_->linesize[0]), nv12.data() + y * w, w);
      }
      const std::uint8_t* chroma = nv12.data() + w * h;
      for (std::size_t y = 0; y < h / 2; ++y) {
        const std::uint8_t* row = chroma + y * w;
        std::uint8_t* u = frame_->data[1] + y * static_cast<std::size_t>(frame_->linesize[1]);
        std::uint8_t* v = frame_->data[2] + y * static_cast<std::size_t>(frame_->linesize[2]);
        for (std::size_t x = 0; x < w / 2; ++x) {
          u[x] = row[2 * x];
          v[x] = row[2 * x + 1];
        }
      }
    } else {
      // libx264 copies the picture in while it encodes: it is lent the caller's NV12 as it is,
      // a reference that frees nothing, rather than copied once more into a frame of our own.
      av_frame_unref(borrowed_);
      borrowed_->format = AV_PIX_FMT_NV12;
      borrowed_->width = ctx_->width;
      borrowed_->height = ctx_->height;
      borrowed_->buf[0] = av_buffer_create(const_cast<std::uint8_t*>(nv12.data()), nv12.size(),
                                           [](void*, std::uint8_t*) {}, nullptr, AV_BUFFER_FLAG_READONLY);
      if (!borrowed_->buf[0]) return std::unexpected(std::string("av_buffer_create: out of memory (code 0)"));
      borrowed_->data[0] = const_cast<std::uint8_t*>(nv12.data());
      borrowed_->data[1] = const_cast<std::uint8_t*>(nv12.data()) + w * h;
      borrowed_->linesize[0] = borrowed_->linesize[1] = static_cast<int>(w);
      picture = borrowed_;
    }
    // Strictly increasing, as the encoders want, in milliseconds.
    const std::int64_t pts =
        std::max<std::int64_t>(std::chrono::duration_cast<std::chrono::milliseconds>(timestamp).count(), last_pts_ + 1);
    last_pts_ = pts;
    picture->pts = pts;
    picture->pict_type = force_keyframe ? AV_PICTURE_TYPE_I : AV_PICTURE_TYPE_NONE;
    const int sent = avcodec_send_frame(ctx_, picture);
    // Nothing of the caller's picture stays behind once it is in.
    av_frame_unref(borrowed_);
    if (sent < 0) return std::unexpected(av_error("avcodec_send_frame", sent));
    std::vector<EncodedPacket> out;
    for (;;) {
      const int rc = avcodec_receive_packet(ctx_, packet_);
      if (rc == AVERROR(EAGAIN) || rc == AVERROR_EOF) break;
      if (rc < 0) return std::unexpected(av_error("avcodec_receive_packet", rc));
      EncodedPacket p;
      p.data.assign(packet_->data, packet_->data + packet_->size);
      av_packet_unref(packet_);
      const bool has_sets = params_.hevc ? core::media::hevc_has_sps(p.data) : core::media::h264_has_sps(p.data);
      p.keyframe = params_.hevc ? core::media::hevc_is_keyframe(p.data) : core::media::h264_is_keyframe(p.data);
      if (p.keyframe && !has_sets && !header_.empty()) p.data.insert(p.data.begin(), header_.begin(), header_.end());
      out.push_back(std::move(p));
    }
    return out;
  }

  bool set_bitrate(std::uint32_t bitrate) override {
    // libx264 takes a new rate between pictures; libx265 keeps the one it opened with.
    if (params_.hevc) return false;
    apply_rate(bitrate);
    params_.bitrate = bitrate;
    return true;
  }

  const EncoderParams& params() const override { return params_; }

 private:
  void apply_rate(std::uint32_t bitrate) {
    ctx_->bit_rate = bitrate;
    ctx_->rc_max_rate = bitrate;
    // A quarter second: no picture, the key frame a new encoder starts with included, takes the
    // link longer than that at the encoder's rate (with one second a key frame held a slow link
    // for most of a second, and libx265 starts a new encoder at each change of rate).
    ctx_->rc_buffer_size = static_cast<int>(std::min<std::uint32_t>(bitrate / kBufferFraction, 0x7FFFFFFF));
  }

  EncoderParams params_;
  EncoderTuning tuning_;
  AVCodecContext* ctx_ = nullptr;
  AVFrame* frame_ = nullptr;     // HEVC: the planar copy libx265 wants
  AVFrame* borrowed_ = nullptr;  // H.264: the caller's NV12, only while it is sent
  AVPacket* packet_ = nullptr;
  std::vector<std::uint8_t> header_;
  std::int64_t last_pts_ = -1;
};

}  // namespace

// Both libraries' fastest preset: at the rates the bitrate rule gives, libx264's "ultrafast" with
// sliced threads measured within 0.6 dB PSNR and 0.0002 SSIM of "veryfast" in half the time
// (bench_encoder_quality).
EncoderTuning default_tuning(bool) { return {"ultrafast", 0, EncoderTuning::Threading::Slices}; }

std::expected<std::unique_ptr<VideoEncoder>, std::string> create_video_encoder(const EncoderParams& params) {
  return create_tuned_video_encoder(params, default_tuning(params.hevc));
}

std::expected<std::unique_ptr<VideoEncoder>, std::string> create_tuned_video_encoder(const EncoderParams& params,
                                                                                     const EncoderTuning& tuning) {
  static std::once_flag quiet;
  std::call_once(quiet, [] { av_log_set_level(AV_LOG_QUIET); });
  if (params.width == 0 || params.height == 0 || params.width % 2 || params.height % 2) {
    return std::unexpected(fmt::format("{}x{} cannot be encoded (code 0)", params.width, params.height));
  }
  auto encoder = std::make_unique<AvEncoder>(params, tuning);
  if (auto error = encoder->open()) return std::unexpected(*error);
  return std::unique_ptr<VideoEncoder>(std::move(encoder));
}

}  // namespace orvel::agent
