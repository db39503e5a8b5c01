/*
 * Decodes a monitor's H.264 or HEVC access units with libavcodec and delivers the pictures to the
 * host as BGRA. The thread body takes packets from its queue and creates a decoder at a key frame;
 * each unit is sent to libavcodec, and the pictures that come out are drained and converted, rows
 * unchanged since the last picture being left as they are. A decoding error discards the decoder
 * and requests a key frame. A change of codec or size is announced before the frame that has it. A
 * probe, run once per process, settles whether HEVC is offered.
 */
#include "orvel-client/decoder/decoder.hpp"

#include <algorithm>
#include <atomic>
#include <cstring>
#include <mutex>
#include <thread>

extern "C" {
#include <libavcodec/avcodec.h>
#include <libavutil/imgutils.h>
#include <libavutil/pixdesc.h>
#include <libswscale/swscale.h>
}

#include "orvel-client/viewer/events.hpp"
#include "orvel-core/media/yuv.hpp"

namespace orvel::client {

namespace {

// The longest wait for a packet before the video thread looks at the closing flag again.
constexpr std::chrono::milliseconds kClosePoll{50};

std::string av_text(int code) {
  char buf[AV_ERROR_MAX_STRING_SIZE] = {};
  av_strerror(code, buf, sizeof buf);
  return buf;
}

// The libavcodec and libavutil free functions used here take the address of a pointer and null it;
// that is the parameter's own copy, and unique_ptr clears its own.
struct ContextFree {
  void operator()(AVCodecContext* c) const { avcodec_free_context(&c); }
};
struct FrameFree {
  void operator()(AVFrame* f) const { av_frame_free(&f); }
};
struct PacketFree {
  void operator()(AVPacket* p) const { av_packet_free(&p); }
};
struct ScaleFree {
  void operator()(SwsContext* s) const { sws_freeContext(s); }
};

}  // namespace

struct VideoDecoder::Impl {
  std::uint8_t codec = 0;
  std::unique_ptr<AVCodecContext, ContextFree> context;
  std::unique_ptr<AVFrame, FrameFree> frame{av_frame_alloc()};
  std::unique_ptr<AVPacket, PacketFree> packet{av_packet_alloc()};
  std::vector<std::uint8_t> input;  // the access unit with the decoder's zero padding after it
  // Can be larger than the current picture, so its size() does not tell the picture's; out_width
  // and out_height do.
  std::vector<std::uint8_t> bgra;
  std::uint32_t out_width = 0, out_height = 0;
  // Pictures that are neither NV12 nor I420 become NV12 here first.
  std::unique_ptr<SwsContext, ScaleFree> scale;
  std::vector<std::uint8_t> nv12;
  // The source rows of the picture in `bgra`, per pair of rows: its two luma rows, then its chroma.
  // A pair that comes back unchanged keeps its BGRA, so a small change costs a small conversion.
  std::vector<std::uint8_t> last_rows;
  bool last_planar = false;

  bool convert(const AVFrame& f, std::uint32_t packet_width, std::uint32_t packet_height);
  std::expected<bool, std::string> drain(std::uint32_t packet_width, std::uint32_t packet_height);
};

// Crops the picture to the packet's size and brings `bgra` up to date. Each false return comes
// before `bgra`, the kept rows or the output size are touched, so the previous picture stays
// whole.
bool VideoDecoder::Impl::convert(const AVFrame& f, std::uint32_t packet_width, std::uint32_t packet_height) {
  if (f.width <= 0 || f.height <= 0) return false;
  const std::uint32_t fw = static_cast<std::uint32_t>(f.width), fh = static_cast<std::uint32_t>(f.height);
  // The smaller of the packet's and the picture's size counts: 1088 decoded rows for a packet of
  // 1080 give 1080. Clearing the lowest bit then makes it even, 1367 becoming 1366, because one
  // chroma sample covers two by two pixels.
  const std::uint32_t w = std::min(packet_width, fw) & ~1u;
  const std::uint32_t h = std::min(packet_height, fh) & ~1u;
  if (w == 0 || h == 0) return false;
  const std::size_t out_stride = static_cast<std::size_t>(w) * 4;
  const auto format = static_cast<AVPixelFormat>(f.format);
  const bool planar = format == AV_PIX_FMT_YUV420P || format == AV_PIX_FMT_YUVJ420P;
  const std::uint8_t* luma = f.data[0];
  const std::uint8_t* chroma = f.data[1];
  std::size_t luma_stride = static_cast<std::size_t>(f.linesize[0]);
  std::size_t chroma_stride = static_cast<std::size_t>(f.linesize[1]);
  if (!planar && format != AV_PIX_FMT_NV12) {
    // The call returns the same context while the parameters match and frees it when they do not,
    // so ownership is released to it and the result taken back.
    scale.reset(sws_getCachedContext(scale.release(), f.width, f.height, format, f.width, f.height, AV_PIX_FMT_NV12,
                                     SWS_BILINEAR, nullptr, nullptr, nullptr));
    if (!scale) return false;
    // Rounded up so that the chroma plane covers an odd last column or row: 1919 x 1079 gets a
    // stride of 1920 and 1080 rows, chroma starting at byte 2073600 of 3110400.
    const std::size_t stride = (fw + 1) & ~1u;
    nv12.resize(stride * ((fh + 1) & ~1u) * 3 / 2);
    std::uint8_t* planes[4] = {nv12.data(), nv12.data() + stride * ((fh + 1) & ~1u), nullptr, nullptr};
    const int strides[4] = {static_cast<int>(stride), static_cast<int>(stride), 0, 0};
    if (sws_scale(scale.get(), f.data, f.linesize, 0, f.height, planes, strides) <= 0) return false;
    luma = planes[0];
    chroma = planes[1];
    luma_stride = chroma_stride = stride;
  }
  const std::size_t half = planar ? (w + 1) / 2 : w;  // chroma bytes a row, per plane
  // At a width of 1920 both layouts take 5760 bytes: 3840 of luma, then one interleaved chroma row
  // of 1920 or two of 960. As the sizes agree, only `last_planar` tells kept rows of one layout
  // from the other.
  const std::size_t pair_bytes = 2 * static_cast<std::size_t>(w) + (planar ? 2 * half : half);
  const std::size_t pairs = h / 2;
  // Grown when the picture grows, never shrunk; the rows kept only for a picture of this size.
  const bool keep = out_width == w && out_height == h && last_planar == planar && last_rows.size() == pair_bytes * pairs;
  if (bgra.size() < out_stride * h) bgra.resize(out_stride * h);
  if (!keep) last_rows.assign(pair_bytes * pairs, 0);
  last_planar = planar;

  // Converts `count` pairs starting at pair `first` in one call. Luma and output advance two rows
  // a pair, chroma one.
  auto convert_pairs = [&](std::size_t first, std::size_t count) {
    const std::size_t rows = 2 * count;
    std::uint8_t* out = bgra.data() + 2 * first * out_stride;
    const std::uint8_t* y = luma + 2 * first * luma_stride;
    if (planar) {
      core::media::i420_to_bgra(y, luma_stride, f.data[1] + first * static_cast<std::size_t>(f.linesize[1]),
                                static_cast<std::size_t>(f.linesize[1]),
                                f.data[2] + first * static_cast<std::size_t>(f.linesize[2]),
                                static_cast<std::size_t>(f.linesize[2]), w, static_cast<std::uint32_t>(rows), out,
                                out_stride);
    } else {
      // The lengths stop at the last row's pixels, since no padding need follow it: 4 luma rows of
      // 1280 at a stride of 1344 make 3 * 1344 + 1280 = 5312 bytes.
      core::media::nv12_to_bgra(y, luma_stride * (rows - 1) + w, luma_stride, chroma + first * chroma_stride,
                                chroma_stride * (count - 1) + w, chroma_stride, w, static_cast<std::uint32_t>(rows), out,
                                out_stride * rows, out_stride);
    }
  };
  // Runs of changed pairs, each converted at once.
  std::size_t run = 0, run_start = 0;
  // If pairs 3, 4 and 7 of ten changed, 3 and 4 are converted together on reaching pair 5, and 7
  // on reaching pair 8.
  for (std::size_t i = 0; i < pairs; ++i) {
    std::uint8_t* kept = last_rows.data() + i * pair_bytes;
    const std::uint8_t* parts[4] = {luma + 2 * i * luma_stride, luma + (2 * i + 1) * luma_stride, nullptr, nullptr};
    std::size_t sizes[4] = {w, w, half, 0};
    if (planar) {
      parts[2] = f.data[1] + i * static_cast<std::size_t>(f.linesize[1]);
      parts[3] = f.data[2] + i * static_cast<std::size_t>(f.linesize[2]);
      sizes[3] = half;
    } else {
      parts[2] = chroma + i * chroma_stride;
    }
    bool changed = !keep;
    std::size_t at = 0;
    // From the first part that differs on, parts are copied without comparing; those before it
    // already match. For NV12 the zero size ends the loop after the third part.
    for (int k = 0; k < 4 && sizes[k]; at += sizes[k], ++k) {
      if (changed || std::memcmp(kept + at, parts[k], sizes[k]) != 0) {
        changed = true;
        std::memcpy(kept + at, parts[k], sizes[k]);
      }
    }
    if (changed) {
      if (run == 0) run_start = i;
      ++run;
    } else if (run) {
      convert_pairs(run_start, run);
      run = 0;
    }
  }
  // A run that reaches the bottom has no unchanged pair after it to set off its conversion.
  if (run) convert_pairs(run_start, run);
  out_width = w;
  out_height = h;
  return true;
}

// Takes pictures until the decoder wants more input or is at its end. Each conversion overwrites
// `bgra`, so of several pictures the last one converted remains.
std::expected<bool, std::string> VideoDecoder::Impl::drain(std::uint32_t packet_width, std::uint32_t packet_height) {
  bool converted = false;
  for (;;) {
    const int r = avcodec_receive_frame(context.get(), frame.get());
    if (r == AVERROR(EAGAIN) || r == AVERROR_EOF) return converted;
    if (r < 0) return std::unexpected(av_text(r));
    // The conversion stands first in the condition so that it still runs when an earlier picture
    // has already set the flag.
    converted = convert(*frame, packet_width, packet_height) || converted;
    av_frame_unref(frame.get());
  }
}

VideoDecoder::VideoDecoder(std::unique_ptr<Impl> impl) : impl_(std::move(impl)) {}
VideoDecoder::~VideoDecoder() = default;

std::expected<std::unique_ptr<VideoDecoder>, std::string> VideoDecoder::create(std::uint8_t codec,
                                                                               const DecoderConfig& config) {
  // The library writes nothing of its own to the host's standard error: a damaged stream is
  // answered with a key-frame request, not with libavcodec's report of it.
  static std::once_flag quiet;
  std::call_once(quiet, [] { av_log_set_level(AV_LOG_QUIET); });
  // Any value but 1 selects H.264; the thread body drops packets with a codec above 1 beforehand.
  const AVCodecID id = codec == 1 ? AV_CODEC_ID_HEVC : AV_CODEC_ID_H264;
  const AVCodec* decoder = avcodec_find_decoder(id);
  if (!decoder) return std::unexpected(std::string("no ") + avcodec_get_name(id) + " decoder in libavcodec");
  auto impl = std::make_unique<Impl>();
  impl->codec = codec;
  impl->context.reset(avcodec_alloc_context3(decoder));
  // The frame and packet come from Impl's member initializers, which cannot report a failed
  // allocation, so they are checked here with the context.
  if (!impl->context || !impl->frame || !impl->packet) return std::unexpected(std::string("out of memory"));
  AVCodecContext& c = *impl->context;
  c.flags |= AV_CODEC_FLAG_LOW_DELAY;
  // Frame threads would hold pictures back; slices are decoded in parallel without delay.
  c.thread_type = FF_THREAD_SLICE;
  c.thread_count = config.threads;
  c.max_pixels = kMaxPixels;
  // A damaged unit is an error, not a picture with holes: it is dropped and a key frame asked for.
  c.err_recognition |= AV_EF_EXPLODE;
  const int r = avcodec_open2(&c, decoder, nullptr);
  if (r < 0) return std::unexpected(av_text(r));
  return std::unique_ptr<VideoDecoder>(new VideoDecoder(std::move(impl)));
}

std::expected<bool, std::string> VideoDecoder::decode(std::span<const std::uint8_t> data, std::uint32_t packet_width,
                                                      std::uint32_t packet_height) {
  auto& d = *impl_;
  // libavcodec may read past the end of the unit by up to the padding size, and the caller's span
  // promises no such room, hence the copy.
  d.input.resize(data.size() + AV_INPUT_BUFFER_PADDING_SIZE);
  if (!data.empty()) std::memcpy(d.input.data(), data.data(), data.size());
  std::memset(d.input.data() + data.size(), 0, AV_INPUT_BUFFER_PADDING_SIZE);
  AVPacket& p = *d.packet;
  p.data = d.input.data();
  p.size = static_cast<int>(data.size());
  bool converted = false;
  int r = avcodec_send_packet(d.context.get(), &p);
  if (r == AVERROR(EAGAIN)) {
    // The decoder holds pictures not yet taken: take them, then give it the unit again.
    auto first = d.drain(packet_width, packet_height);
    if (!first) return first;
    converted = *first;
    r = avcodec_send_packet(d.context.get(), &p);
  }
  p.data = nullptr;
  p.size = 0;
  if (r < 0) return std::unexpected(av_text(r));
  auto more = d.drain(packet_width, packet_height);
  if (!more) return more;
  // A picture taken to make room for the unit counts as much as one that came after it.
  return converted || *more;
}

const std::vector<std::uint8_t>& VideoDecoder::bgra() const { return impl_->bgra; }
std::uint32_t VideoDecoder::out_width() const { return impl_->out_width; }
std::uint32_t VideoDecoder::out_height() const { return impl_->out_height; }
std::uint8_t VideoDecoder::codec() const { return impl_->codec; }

void run_video_decoder(VideoReceiver packets, Callbacks callbacks, WriterSender writer, DecoderConfig config) {
  const DecoderLease lease(callbacks);  // ends after the decoder below
  std::unique_ptr<VideoDecoder> decoder;
  bool last_ok = false;
  struct Reported {
    std::uint8_t codec;
    std::uint32_t width, height;
    bool operator==(const Reported&) const = default;
  };
  std::optional<Reported> reported;
  for (;;) {
    // The host's close is seen within a poll even while the session is still ending.
    if (callbacks->closing) return;
    auto packet = packets.blocking_receive_within(kClosePoll);
    if (!packet && packet.error() == core::async::RecvError::TimedOut) continue;
    if (!packet) return;
    if (packet->codec > 1) continue;  // no decoder for it
    if (decoder && decoder->codec() != packet->codec) decoder.reset();
    // Without a decoder only a key frame gets through, as other units refer to pictures a new
    // decoder has never seen. This also covers a codec change, where the decoder was just reset.
    if (!(decoder ? last_ok || packet->keyframe : packet->keyframe)) continue;
    if (!decoder) {
      auto made = VideoDecoder::create(packet->codec, config);
      if (!made) {
        deliver_event(*callbacks, events::video_error("the Windows video decoder is not available: " + made.error()));
        return;
      }
      decoder = std::move(*made);
    }
    auto decoded = decoder->decode(packet->data, packet->width, packet->height);
    if (!decoded) {
      // With the decoder gone, units up to the next key frame are skipped by the test above.
      decoder.reset();
      last_ok = false;
      (void)writer.blocking_send(core::ipc::ViewerToService::Session{common::SessionMessage::RequestKeyframe{}});
      continue;
    }
    last_ok = true;
    // The unit was accepted but gave no new picture, so there is nothing to deliver.
    if (!*decoded) continue;
    const Reported now{packet->codec, decoder->out_width(), decoder->out_height()};
    if (reported != now) {
      deliver_event(*callbacks, events::video_info(packet->monitor, now.codec, now.width, now.height));
      reported = now;
    }
    // The host is called on this thread with the decoder's own buffer, which a later decode
    // overwrites or reallocates: the pointer holds only during the call.
    deliver_frame(*callbacks, packet->monitor, decoder->bgra().data(), now.width, now.height, now.width * 4);
  }
}

namespace {

std::once_flag g_probe_once;
std::atomic<bool> g_probe_done{false};
bool g_hevc = false;

}  // namespace

// The first call runs the probe and blocks until it ends; callers arriving meanwhile wait in
// call_once, and later ones get the stored answer.
bool hevc_decoder_available() {
  std::call_once(g_probe_once, [] {
    bool found = false;
    try {
      // `found` is captured by reference, so the thread has to be joined before the variable goes
      // out of scope.
      std::thread probe([&found] { found = VideoDecoder::create(1).has_value(); });
      probe.join();
    } catch (...) {
      found = false;  // a probe that cannot run finds nothing
    }
    g_hevc = found;
    g_probe_done = true;
  });
  return g_hevc;
}

// Neither starts the probe nor waits for it, so it tells whether the answer is already there.
bool hevc_probe_done() { return g_probe_done.load(); }

// May block for the probe on its first call.
std::vector<std::uint8_t> supported_codecs() {
  if (hevc_decoder_available()) return {1, 0};
  return {0};
}

}  // namespace orvel::client
