// Video streams made at test time: known pictures, converted as the agent converts them, then
// encoded with libx264 or libx265.
#pragma once

#include <cstdint>
#include <string>
#include <vector>

extern "C" {
#include <libavcodec/avcodec.h>
#include <libavutil/opt.h>
#include <libswscale/swscale.h>
}

#include <gtest/gtest.h>

#include "orvel-core/media/video.hpp"

namespace orvel::test {

// Draws small moving pictures, encodes them to H.264 or HEVC in memory, and measures how close two
// pictures are. encode_stream takes each picture from test_picture, or a flat grey, turns it into
// NV12, hands it to the encoder and stores every packet as one Unit. The NV12 input can be kept
// beside the units, so that a decoded picture can be held against plain_bgra of its source with
// psnr.
struct Unit {
  std::vector<std::uint8_t> data;
  bool keyframe = false;
};

// A picture with gradients, edges and a part that moves with `t`.
inline std::vector<std::uint8_t> test_picture(std::uint32_t w, std::uint32_t h, int t) {
  std::vector<std::uint8_t> bgra(static_cast<std::size_t>(w) * h * 4);
  for (std::uint32_t y = 0; y < h; ++y)
    for (std::uint32_t x = 0; x < w; ++x) {
      auto* p = &bgra[(static_cast<std::size_t>(y) * w + x) * 4];
      // Blocks of 32 by 32 pixels, one in five of them a box. At 64 by 64 and t = 0 only the top
      // left block is one; each step of `t` shifts the pattern 4 pixels to the left.
      const bool box = ((x + 4 * static_cast<std::uint32_t>(t)) / 32 + y / 32) % 5 == 0;
      p[0] = static_cast<std::uint8_t>(box ? 255 : x * 255 / (w ? w : 1));
      p[1] = static_cast<std::uint8_t>(y * 255 / (h ? h : 1));
      p[2] = static_cast<std::uint8_t>(box ? 40 : (x + y + static_cast<std::uint32_t>(t)) & 0xFF);
      p[3] = 255;
    }
  return bgra;
}

// The plain inverse conversion, pixel by pixel, as the reference.
inline std::vector<std::uint8_t> plain_bgra(const std::vector<std::uint8_t>& nv12, std::uint32_t w, std::uint32_t h) {
  std::vector<std::uint8_t> out(static_cast<std::size_t>(w) * h * 4);
  auto clamp = [](int v) { return static_cast<std::uint8_t>(v < 0 ? 0 : v > 255 ? 255 : v); };
  for (std::uint32_t i = 0; i < h; ++i)
    for (std::uint32_t j = 0; j < w; ++j) {
      const int y = nv12[i * w + j];
      // Chroma follows the w * h luma bytes at half height, with U on even and V on odd columns.
      // For a 64 by 64 picture, row 3 and column 5 read U at 4096 + 64 + 4 and V one byte later,
      // so the width must be even.
      const int u = nv12[w * h + (i / 2) * w + (j & ~1u)];
      const int v = nv12[w * h + (i / 2) * w + (j | 1u)];
      // Fixed point with 8 fraction bits; the constants hold the offsets of 16 and 128 and half a
      // unit for rounding. Grey 128, 128, 128 gives 33504 >> 8 = 130 in all three channels, and
      // luma 16 with neutral chroma gives 0.
      const int c = 298 * y;
      auto* p = &out[(static_cast<std::size_t>(i) * w + j) * 4];
      p[0] = clamp((c + 541 * u - 73888) >> 8);
      p[1] = clamp((c - 136 * v - 55 * u + 19808) >> 8);
      p[2] = clamp((c + 459 * v - 63392) >> 8);
      p[3] = 255;
    }
  return out;
}

// Filled by position in places, as in {false, false, 64, 64, 10, 5}, so the order of the fields
// matters. `flat` wins over the band.
struct StreamShape {
  bool hevc = false;
  bool lossless = false;
  std::uint32_t width = 64, height = 64;
  int frames = 4;
  int keyframe_every = 0;  // 0: the first picture only
  bool flat = false;       // one grey picture: cheap to make at any size
  // When set, later pictures are the first one but for rows [band_from, band_to) of their own.
  std::uint32_t band_from = 0, band_to = 0;
  AVPixelFormat format = AV_PIX_FMT_YUV420P;  // what the encoder is given (made from the NV12 picture)
};

// Each picture's access unit; the NV12 pictures that went in are left in `sources`.
inline std::vector<Unit> encode_stream(const StreamShape& s, std::vector<std::vector<std::uint8_t>>* sources = nullptr) {
  std::vector<Unit> units;
  av_log_set_level(AV_LOG_QUIET);
  const AVCodec* codec = avcodec_find_encoder_by_name(s.hevc ? "libx265" : "libx264");
  if (!codec) {
    ADD_FAILURE() << "no encoder";
    return units;
  }
  AVCodecContext* c = avcodec_alloc_context3(codec);
  c->width = static_cast<int>(s.width);
  c->height = static_cast<int>(s.height);
  c->time_base = {1, 30};
  c->framerate = {30, 1};
  c->pix_fmt = s.format;
  c->gop_size = s.keyframe_every > 0 ? s.keyframe_every : 1000;
  // Without B-frames packets leave in the order the pictures went in, so unit i belongs to
  // sources[i].
  c->max_b_frames = 0;
  c->thread_count = 1;
  AVDictionary* opts = nullptr;
  av_dict_set(&opts, "preset", "ultrafast", 0);
  av_dict_set(&opts, "tune", "zerolatency", 0);
  if (s.hevc) {
    // Repeated headers put the parameter sets before each keyframe, so a decoder can start there
    // without separate setup data.
    av_dict_set(&opts, "x265-params",
                s.lossless ? "lossless=1:repeat-headers=1:log-level=error:frame-threads=1"
                           : "repeat-headers=1:log-level=error:frame-threads=1:crf=18",
                0);
  } else {
    av_dict_set(&opts, "x264-params", "repeat-headers=1", 0);
    av_dict_set(&opts, s.lossless ? "qp" : "crf", s.lossless ? "0" : "18", 0);
  }
  if (avcodec_open2(c, codec, &opts) < 0) {
    ADD_FAILURE() << "cannot open the encoder";
    avcodec_free_context(&c);
    av_dict_free(&opts);
    return units;
  }
  av_dict_free(&opts);
  AVFrame* f = av_frame_alloc();
  f->format = c->pix_fmt;
  f->width = c->width;
  f->height = c->height;
  av_frame_get_buffer(f, 0);
  AVPacket* pkt = av_packet_alloc();
  auto take = [&] {
    while (avcodec_receive_packet(c, pkt) == 0) {
      units.push_back({std::vector<std::uint8_t>(pkt->data, pkt->data + pkt->size), (pkt->flags & AV_PKT_FLAG_KEY) != 0});
      av_packet_unref(pkt);
    }
  };
  const std::uint32_t w = s.width, h = s.height;
  for (int t = 0; t < s.frames; ++t) {
    std::vector<std::uint8_t> nv12;
    if (s.flat) {
      nv12.assign(static_cast<std::size_t>(w) * h * 3 / 2, 128);
    } else {
      auto bgra = test_picture(w, h, t);
      if (s.band_to > s.band_from && t > 0) {
        auto first = test_picture(w, h, 0);
        std::copy(bgra.begin() + std::size_t{s.band_from} * w * 4, bgra.begin() + std::size_t{s.band_to} * w * 4,
                  first.begin() + std::size_t{s.band_from} * w * 4);
        bgra = std::move(first);
      }
      core::media::bgra_to_nv12(bgra.data(), bgra.size(), w * 4, w, h, nv12);
    }
    // The encoder may still hold a reference to the last picture's buffer; this gives the frame
    // its own copy before it is overwritten.
    av_frame_make_writable(f);
    if (s.format == AV_PIX_FMT_YUV420P) {
      // Copied row by row, since a line in the frame may be padded beyond the width.
      for (std::uint32_t y = 0; y < h; ++y) std::memcpy(f->data[0] + y * f->linesize[0], &nv12[y * w], w);
      for (std::uint32_t y = 0; y < h / 2; ++y)
        for (std::uint32_t x = 0; x < w / 2; ++x) {
          f->data[1][y * f->linesize[1] + x] = nv12[w * h + y * w + 2 * x];
          f->data[2][y * f->linesize[2] + x] = nv12[w * h + y * w + 2 * x + 1];
        }
    } else {
      SwsContext* sws = sws_getContext(static_cast<int>(w), static_cast<int>(h), AV_PIX_FMT_NV12, static_cast<int>(w),
                                       static_cast<int>(h), s.format, SWS_POINT, nullptr, nullptr, nullptr);
      const std::uint8_t* planes[4] = {nv12.data(), nv12.data() + static_cast<std::size_t>(w) * h, nullptr, nullptr};
      const int strides[4] = {static_cast<int>(w), static_cast<int>(w), 0, 0};
      sws_scale(sws, planes, strides, 0, static_cast<int>(h), f->data, f->linesize);
      sws_freeContext(sws);
    }
    f->pts = t;
    f->pict_type = AV_PICTURE_TYPE_NONE;
    if (s.keyframe_every > 0 && t % s.keyframe_every == 0) f->pict_type = AV_PICTURE_TYPE_I;
    avcodec_send_frame(c, f);
    take();
    if (sources) sources->push_back(std::move(nv12));
  }
  // A null frame starts the flush; the last take() collects what the encoder still held.
  avcodec_send_frame(c, nullptr);
  take();
  av_packet_free(&pkt);
  av_frame_free(&f);
  avcodec_free_context(&c);
  return units;
}

// Skips every fourth byte, the alpha, which is equal in both pictures and would raise the score.
// Equal pictures would divide by zero and get 99 instead; a difference of 1 in every colour byte
// gives about 48 dB.
inline double psnr(const std::vector<std::uint8_t>& a, const std::vector<std::uint8_t>& b) {
  double sum = 0;
  std::size_t n = 0;
  for (std::size_t i = 0; i < a.size() && i < b.size(); ++i) {
    if (i % 4 == 3) continue;
    const double d = double(a[i]) - double(b[i]);
    sum += d * d;
    ++n;
  }
  if (sum == 0) return 99;
  return 10 * std::log10(255.0 * 255.0 / (sum / double(n)));
}

}  // namespace orvel::test
