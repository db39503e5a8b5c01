/*
 * Checks the way from encoded units to BGRA pictures at three levels: the colour conversion alone,
 * a decoder called directly, and the video thread with its queues and callbacks. Encoded test
 * streams come with their source pictures, and a plain conversion of those sources is the
 * reference. Lossless streams must match it byte for byte, lossy ones within a PSNR bound. The
 * thread tests feed packets in and read back messages, frames and key frame requests.
 */
#include "orvel-client/decoder/decoder.hpp"

#include <cmath>
#include <random>
#include <thread>

#include "harness.hpp"
#include "orvel-core/media/yuv.hpp"
#include "streams.hpp"

extern "C" {
#include <libavutil/pixdesc.h>
}

// libx265 keeps a few blocks of each encoder it opened until the process ends.
extern "C" const char* __lsan_default_suppressions() { return "leak:libx265.so\n"; }

namespace orvel::test {
namespace {

using client::VideoDecoder;
using client::VideoPacket;

// The values use the limited range: luma 16 is black and 235 is white. Rounding leaves the
// saturated colours one step off, with 1 and 254 where 0 and 255 might be expected.
TEST(Yuv, KnownColoursComeBack) {
  struct Case { std::uint8_t y, u, v, b, g, r; };
  const Case cases[] = {{235, 128, 128, 255, 255, 255}, {16, 128, 128, 0, 0, 0}, {63, 102, 240, 0, 1, 255},
                        {172, 41, 26, 0, 254, 0}};
  for (const auto& c : cases) {
    // 36 wide: the vector loop takes 32 columns, the plain tail the rest.
    const std::uint32_t w = 36, h = 2;
    // For 36 x 2 this is 72 luma bytes and 36 chroma bytes. All of them start as luma, and the
    // loop overwrites the second part with U and V in turn.
    std::vector<std::uint8_t> nv12(w * h * 3 / 2, c.y);
    for (std::size_t i = w * h; i < nv12.size(); i += 2) {
      nv12[i] = c.u;
      nv12[i + 1] = c.v;
    }
    std::vector<std::uint8_t> out(w * h * 4);
    core::media::nv12_to_bgra(nv12.data(), w * h, w, nv12.data() + w * h, w * h / 2, w, w, h, out.data(), out.size(), w * 4);
    for (std::size_t p = 0; p < out.size(); p += 4) {
      ASSERT_EQ(out[p], c.b) << int(c.y) << " at " << p;
      ASSERT_EQ(out[p + 1], c.g) << int(c.y);
      ASSERT_EQ(out[p + 2], c.r) << int(c.y);
      ASSERT_EQ(out[p + 3], 255);
    }
  }
}

// Every byte value in every lane position, both layouts, odd widths and strides with slack.
TEST(Yuv, VectorPathsMatchThePlainFormula) {
  // A fixed seed gives the same bytes on each run, so a failure can be repeated.
  std::mt19937 rng(7);
  for (std::uint32_t w : {2u, 16u, 18u, 34u, 64u, 130u}) {
    const std::uint32_t h = 6, stride = w + 7, cw = (w + 1) / 2;
    std::vector<std::uint8_t> luma(stride * h), chroma(stride * h / 2), u(cw * h / 2), v(cw * h / 2);
    for (auto& b : luma) b = static_cast<std::uint8_t>(rng());
    for (auto& b : chroma) b = static_cast<std::uint8_t>(rng());
    // Splits the interleaved chroma into separate planes, so that both layouts describe the same
    // picture and can share one reference.
    for (std::uint32_t i = 0; i < h / 2; ++i)
      for (std::uint32_t j = 0; j < cw; ++j) {
        u[i * cw + j] = chroma[i * stride + 2 * j];
        v[i * cw + j] = chroma[i * stride + 2 * j + 1];
      }
    // The reference works on packed planes.
    std::vector<std::uint8_t> packed(w * h + w * h / 2);
    // Copies w bytes of each row and leaves out the 7 bytes of slack. A conversion that took slack
    // for pixels would differ from the reference.
    for (std::uint32_t i = 0; i < h; ++i) std::memcpy(&packed[i * w], &luma[i * stride], w);
    for (std::uint32_t i = 0; i < h / 2; ++i) std::memcpy(&packed[w * h + i * w], &chroma[i * stride], w);
    const auto expected = plain_bgra(packed, w, h);
    std::vector<std::uint8_t> a(w * 4 * h), b(w * 4 * h);
    core::media::nv12_to_bgra(luma.data(), luma.size(), stride, chroma.data(), chroma.size(), stride, w, h, a.data(),
                              a.size(), w * 4);
    core::media::i420_to_bgra(luma.data(), stride, u.data(), cw, v.data(), cw, w, h, b.data(), w * 4);
    EXPECT_EQ(a, expected) << "nv12, width " << w;
    EXPECT_EQ(b, expected) << "i420, width " << w;
  }
}

// The size is that of the last picture decoded and stays 0 if there was none.
struct Decoded {
  std::vector<std::vector<std::uint8_t>> pictures;
  std::uint32_t width = 0, height = 0;
};

// On an error the pictures so far are returned and the failure is recorded. Callers compare the
// number of pictures before they index into them.
Decoded decode_all(const std::vector<Unit>& units, std::uint8_t codec, std::uint32_t w, std::uint32_t h) {
  Decoded out;
  auto decoder = VideoDecoder::create(codec);
  if (!decoder) {
    ADD_FAILURE() << decoder.error();
    return out;
  }
  for (const auto& u : units) {
    auto r = (*decoder)->decode(u.data, w, h);
    if (!r) {
      ADD_FAILURE() << r.error();
      return out;
    }
    // Success without a picture is no error: the unit was taken, but nothing came out for it.
    if (!*r) continue;
    const auto& bgra = (*decoder)->bgra();
    out.width = (*decoder)->out_width();
    out.height = (*decoder)->out_height();
    // The picture is copied because the next decode call works on the same decoder. Only width *
    // height * 4 bytes belong to it, 24576 for 96 x 64.
    out.pictures.emplace_back(bgra.begin(), bgra.begin() + std::size_t{out.width} * out.height * 4);
  }
  return out;
}

// Rows that did not change keep the last picture's BGRA: whatever changes, on an odd row or on
// the last rows, every picture must still be the whole conversion of its source.
TEST(Decoder, LosslessStreamsGiveTheConversionOfTheirSourceExactly) {
  struct Case {
    const char* name;
    // band_to is exclusive: 33 to 34 is a single row, and 60 to 64 ends with the picture. In 4:2:0
    // two rows share one chroma row, so a change on row 17 can also recolour row 16.
    std::uint32_t band_from, band_to;
  } cases[] = {{"every row changes", 0, 0}, {"a band from an odd row", 17, 30}, {"the last rows", 60, 64}, {"one row", 33, 34}};
  for (const auto& c : cases) {
    for (bool hevc : {false, true}) {
      std::vector<std::vector<std::uint8_t>> sources;
      StreamShape shape{hevc, true, 96, 64, 4, 0};
      shape.band_from = c.band_from;
      shape.band_to = c.band_to;
      const auto units = encode_stream(shape, &sources);
      const auto got = decode_all(units, hevc ? 1 : 0, 96, 64);
      ASSERT_EQ(got.pictures.size(), sources.size()) << c.name << ", hevc " << hevc;
      for (std::size_t i = 0; i < sources.size(); ++i) {
        EXPECT_TRUE(got.pictures[i] == plain_bgra(sources[i], 96, 64)) << c.name << ", hevc " << hevc << ", picture " << i;
      }
    }
  }
}

TEST(Decoder, LossyStreamsStayClose) {
  for (bool hevc : {false, true}) {
    std::vector<std::vector<std::uint8_t>> sources;
    const auto units = encode_stream({hevc, false, 160, 96, 4, 0}, &sources);
    const auto got = decode_all(units, hevc ? 1 : 0, 160, 96);
    ASSERT_EQ(got.pictures.size(), sources.size());
    for (std::size_t i = 0; i < sources.size(); ++i) {
      // Lossy coding rules out equal bytes, so each picture must reach at least 38 dB against its
      // own source. A picture out of order would be measured against the wrong one.
      EXPECT_GE(psnr(got.pictures[i], plain_bgra(sources[i], 160, 96)), 38.0) << "hevc " << hevc << " picture " << i;
    }
  }
}

// Pictures that are neither NV12 nor 4:2:0 with 8 bits go through NV12 first.
TEST(Decoder, TenBitAndFullChromaStreamsComeOutToo) {
  struct Case { bool hevc; AVPixelFormat format; };
  // Ten bits are tried with HEVC and full chroma with H.264, so each codec covers one of the
  // unusual formats.
  for (const auto& c : {Case{true, AV_PIX_FMT_YUV420P10LE}, Case{false, AV_PIX_FMT_YUV444P}}) {
    std::vector<std::vector<std::uint8_t>> sources;
    StreamShape stream{c.hevc, false, 96, 64, 2, 0};
    stream.format = c.format;
    const auto units = encode_stream(stream, &sources);
    const auto got = decode_all(units, c.hevc ? 1 : 0, 96, 64);
    ASSERT_EQ(got.pictures.size(), sources.size()) << av_get_pix_fmt_name(c.format);
    EXPECT_EQ(got.width, 96u);
    EXPECT_EQ(got.height, 64u);
    for (std::size_t i = 0; i < sources.size(); ++i) {
      EXPECT_GE(psnr(got.pictures[i], plain_bgra(sources[i], 96, 64)), 38.0) << av_get_pix_fmt_name(c.format) << " " << i;
    }
  }
}

// H.264 codes whole blocks of 16 rows, so 1080 rows are stored as 1088. The decoder has to report
// the size after cropping.
TEST(Decoder, AFullHdStreamGivesItsCroppedSize) {
  const auto units = encode_stream({false, false, 1920, 1080, 1, 0});
  auto decoder = VideoDecoder::create(0);
  ASSERT_TRUE(decoder);
  ASSERT_FALSE(units.empty());
  auto r = (*decoder)->decode(units[0].data, 1920, 1080);
  ASSERT_TRUE(r && *r);
  EXPECT_EQ((*decoder)->out_width(), 1920u);
  EXPECT_EQ((*decoder)->out_height(), 1080u);
}

// A video thread on its own queue, as the viewer starts it.
struct Thread {
  // The callbacks hold the recorder's address, so it is declared first and destroyed last, after
  // the destructor has joined the thread.
  Recorder recorder;
  std::shared_ptr<client::HostCallbacks> callbacks =
      std::make_shared<client::HostCallbacks>(&Recorder::on_message, &recorder, &Recorder::on_frame);
  client::VideoSender packets;
  core::async::Receiver<core::ipc::ViewerToService> writer;
  std::thread thread;

  Thread() {
    auto [ptx, prx] = core::async::channel<VideoPacket>(client::kVideoQueue);
    auto [wtx, wrx] = core::async::channel<core::ipc::ViewerToService>(16);
    packets = std::move(ptx);
    writer = std::move(wrx);
    thread = std::thread(client::run_video_decoder, std::move(prx), callbacks, std::move(wtx), client::DecoderConfig{});
  }
  ~Thread() {
    // Dropping the sender closes the queue, which is what lets the thread finish. Joining before
    // that would wait for a thread that still expects packets.
    packets.reset();
    if (thread.joinable()) thread.join();
  }
  void send(const Unit& u, std::uint8_t codec, std::uint32_t w, std::uint32_t h, std::uint32_t monitor = 3) {
    // A failed ASSERT here leaves only this helper; the test that called it goes on.
    ASSERT_TRUE(packets.blocking_send(VideoPacket{u.data, monitor, w, h, codec, u.keyframe}));
  }
  // Takes out what is queued at this moment and doesn't wait. Other messages are removed
  // uncounted, and a second call counts only requests that came since the first.
  int keyframe_requests() {
    int n = 0;
    while (auto m = writer.try_receive()) {
      auto* s = m->get_if<core::ipc::ViewerToService::Session>();
      if (s && s->message.is<common::SessionMessage::RequestKeyframe>()) ++n;
    }
    return n;
  }
};

TEST(VideoThread, StartsAtAKeyFrameAndReportsTheSizeBeforeTheFirstPicture) {
  const auto units = encode_stream({false, false, 1920, 1080, 3, 2});  // key frames at 0 and 2
  ASSERT_EQ(units.size(), 3u);
  Thread t;
  t.send(units[1], 0, 1920, 1080);  // not a key frame: dropped
  t.send(units[2], 0, 1920, 1080);
  ASSERT_TRUE(t.recorder.wait_for_frames(1));
  // Exactly one size message is expected, and it names monitor 3, the default of send.
  EXPECT_EQ(t.recorder.messages(),
            std::vector<std::string>{R"({"codec":"h264","event":"video_info","height":1080,"monitor":3,"width":1920})"});
  const auto frames = t.recorder.frames();
  ASSERT_EQ(frames.size(), 1u);
  EXPECT_EQ(frames[0].width, 1920u);
  EXPECT_EQ(frames[0].height, 1080u);
  // Four bytes for each pixel: 1920 * 4 = 7680.
  EXPECT_EQ(frames[0].stride, 7680u);
  // One letter for each callback in the order they came, m for a message and f for a frame.
  EXPECT_EQ(t.recorder.order(), "mf");
}

TEST(VideoThread, ACodecSwitchWaitsForAKeyFrameOfTheNewCodec) {
  const auto h264 = encode_stream({false, false, 64, 64, 2, 0});
  const auto hevc = encode_stream({true, false, 64, 64, 2, 0});
  Thread t;
  t.send(h264[0], 0, 64, 64);
  t.send(h264[1], 0, 64, 64);
  ASSERT_TRUE(t.recorder.wait_for_frames(2));
  t.send(hevc[1], 1, 64, 64);  // not a key frame of the new codec
  t.send(hevc[0], 1, 64, 64);
  ASSERT_TRUE(t.recorder.wait_for_frames(3));
  const auto m = t.recorder.messages();
  ASSERT_EQ(m.size(), 2u);
  EXPECT_EQ(m[1], R"({"codec":"h265","event":"video_info","height":64,"monitor":3,"width":64})");
  // The switch brings a second size message although the size is still 64 x 64, because the codec
  // in it changed. The unit dropped before the key frame leaves no trace.
  EXPECT_EQ(t.recorder.order(), "mffmf");
}

TEST(VideoThread, ADamagedUnitAsksForOneKeyFrameAndSkipsToIt) {
  const auto units = encode_stream({false, false, 64, 64, 6, 4});  // key frames at 0 and 4
  ASSERT_EQ(units.size(), 6u);
  Thread t;
  t.send(units[0], 0, 64, 64);
  ASSERT_TRUE(t.recorder.wait_for_frames(1));
  Unit broken = units[1];
  // The first half stays as encoded, and each byte from the middle on is changed.
  for (std::size_t i = broken.data.size() / 2; i < broken.data.size(); ++i) broken.data[i] ^= 0x5A;
  t.send(broken, 0, 64, 64);
  t.send(units[2], 0, 64, 64);
  t.send(units[3], 0, 64, 64);
  t.send(units[4], 0, 64, 64);
  // Units 2 and 3 arrive intact but build on the damaged one, so the second frame comes from the
  // key frame, unit 4.
  ASSERT_TRUE(t.recorder.wait_for_frames(2));
  t.send(units[5], 0, 64, 64);
  ASSERT_TRUE(t.recorder.wait_for_frames(3));
  // Counted after the last frame, when all the units have been handled. Units 1 to 3 gave no
  // picture, yet only one request went out.
  EXPECT_EQ(t.keyframe_requests(), 1);
  EXPECT_EQ(t.recorder.frames().size(), 3u);
}

TEST(VideoThread, CodecValuesOtherThanTheTwoAreDropped) {
  const auto units = encode_stream({false, false, 64, 64, 1, 0});
  Thread t;
  t.send(units[0], 7, 64, 64);
  t.send(units[0], 0, 64, 64);
  ASSERT_TRUE(t.recorder.wait_for_frames(1));
  // The same key frame was sent twice, and only the one with codec 0 led to a size message.
  EXPECT_EQ(t.recorder.messages().size(), 1u);
}

TEST(VideoThread, PicturesAboveTheLargestLevelAreRefused) {
  // 8192 x 8192 is within each codec's own bounds but above every level's picture size.
  const auto units = encode_stream({false, false, 8192, 4608, 1, 0, true});
  ASSERT_FALSE(units.empty());
  auto decoder = VideoDecoder::create(0);
  ASSERT_TRUE(decoder);
  auto r = (*decoder)->decode(units[0].data, 8192, 4608);
  // The refusal may show as an error or as a unit without a picture, and both count.
  EXPECT_TRUE(!r || !*r);
}

TEST(Codecs, TheHevcProbeRunsOnceAndPutsHevcFirst) {
  EXPECT_EQ(client::supported_codecs(), (std::vector<std::uint8_t>{1, 0}));
  // Read between the two calls: the first must leave the probe done, and the second must return
  // the same list.
  EXPECT_TRUE(client::hevc_probe_done());
  EXPECT_EQ(client::supported_codecs(), (std::vector<std::uint8_t>{1, 0}));
}

}  // namespace
}  // namespace orvel::test
