// Decoding and conversion to BGRA of 600 1080p pictures, H.264 and HEVC, on one decoding
// thread, beside ffmpeg decoding the same file to BGRA on one thread in the same run.
//
//   bench_client_decode [--frames N]
//
// Prints the frames per second of both and their ratio for each codec.
#include <sys/wait.h>
#include <unistd.h>

#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <fstream>
#include <string>
#include <vector>

extern "C" {
#include <libavcodec/avcodec.h>
#include <libavutil/opt.h>
}

#include "orvel-client/decoder/decoder.hpp"
#include "orvel-core/media/video.hpp"

namespace {

using Clock = std::chrono::steady_clock;
constexpr std::uint32_t kWidth = 1920, kHeight = 1080;

// A desktop-like picture: flat areas, text-like edges, and a region that moves.
void picture(std::vector<std::uint8_t>& bgra, int t) {
  for (std::uint32_t y = 0; y < kHeight; ++y)
    for (std::uint32_t x = 0; x < kWidth; ++x) {
      // Four bytes per pixel in rows without padding: x = 2, y = 1 starts at (1920 + 2) * 4 =
      // 7688.
      auto* p = &bgra[(static_cast<std::size_t>(y) * kWidth + x) * 4];
      // Cells of 3 by 5 pixels form the pattern, in the top 14 rows of each band of 40; the rows
      // between stay plain like line spacing.
      const bool glyph = ((x / 3) ^ (y / 5)) % 7 == 0 && y % 40 < 14;
      // The region moves 6 pixels per picture and starts over after 200: at t = 10 it spans x 461
      // to 959. Later positions run off the right edge and are simply cut there.
      const bool moving = x > 400 + 6u * static_cast<std::uint32_t>(t % 200) && x < 900 + 6u * static_cast<std::uint32_t>(t % 200) && y > 300 && y < 700;
      // Moving pixels also change colour with t, so the encoder cannot cover the region by motion
      // alone. The casts wrap at 256.
      p[0] = moving ? static_cast<std::uint8_t>(x + t) : glyph ? 20 : 235;
      p[1] = moving ? static_cast<std::uint8_t>(y * 2) : glyph ? 20 : 230;
      p[2] = moving ? static_cast<std::uint8_t>(t * 3) : glyph ? 30 : 225;
      p[3] = 255;
    }
}

// Returns one byte vector per encoder packet, or none when the encoder is missing or does not
// open. Encoding happens before any timing.
std::vector<std::vector<std::uint8_t>> encode(bool hevc, int frames) {
  std::vector<std::vector<std::uint8_t>> units;
  const AVCodec* codec = avcodec_find_encoder_by_name(hevc ? "libx265" : "libx264");
  if (!codec) return units;
  AVCodecContext* c = avcodec_alloc_context3(codec);
  c->width = kWidth;
  c->height = kHeight;
  c->time_base = {1, 60};
  c->framerate = {60, 1};
  c->pix_fmt = AV_PIX_FMT_YUV420P;
  c->gop_size = 120;
  // Without B-frames the packets come out in display order.
  c->max_b_frames = 0;
  c->bit_rate = hevc ? 2830464 : 4354560;  // the agent's ceilings for 1080p, balanced
  AVDictionary* opts = nullptr;
  av_dict_set(&opts, "preset", hevc ? "ultrafast" : "veryfast", 0);
  av_dict_set(&opts, "tune", "zerolatency", 0);
  // Repeats the parameter sets in the stream itself. The decoder gets only these units and ffmpeg
  // only their concatenation, so neither has another source for them.
  if (hevc) av_dict_set(&opts, "x265-params", "repeat-headers=1:log-level=error", 0);
  else av_dict_set(&opts, "x264-params", "repeat-headers=1", 0);
  if (avcodec_open2(c, codec, &opts) < 0) return units;
  av_dict_free(&opts);
  AVFrame* f = av_frame_alloc();
  f->format = c->pix_fmt;
  f->width = c->width;
  f->height = c->height;
  av_frame_get_buffer(f, 0);
  AVPacket* pkt = av_packet_alloc();
  std::vector<std::uint8_t> bgra(static_cast<std::size_t>(kWidth) * kHeight * 4), nv12;
  // Empties the encoder until it wants more input or has ended. The bytes are copied out before
  // the packet is released.
  auto take = [&] {
    while (avcodec_receive_packet(c, pkt) == 0) {
      units.emplace_back(pkt->data, pkt->data + pkt->size);
      av_packet_unref(pkt);
    }
  };
  for (int t = 0; t < frames; ++t) {
    picture(bgra, t);
    orvel::core::media::bgra_to_nv12(bgra.data(), bgra.size(), kWidth * 4, kWidth, kHeight, nv12);
    // The encoder may still hold a reference to the previous picture's buffer; this gives f its
    // own copy in that case, so writing does not alter a picture in use.
    av_frame_make_writable(f);
    // Copied row by row because the frame's line size may exceed the picture width.
    for (std::uint32_t y = 0; y < kHeight; ++y) std::memcpy(f->data[0] + y * f->linesize[0], &nv12[y * kWidth], kWidth);
    // NV12 keeps U and V interleaved after the luma, while the encoder wants separate planes.
    // Chroma starts at 1920 * 1080 = 2073600, so x = 3 in the first row reads bytes 2073606 and
    // 2073607.
    for (std::uint32_t y = 0; y < kHeight / 2; ++y)
      for (std::uint32_t x = 0; x < kWidth / 2; ++x) {
        f->data[1][y * f->linesize[1] + x] = nv12[kWidth * kHeight + y * kWidth + 2 * x];
        f->data[2][y * f->linesize[2] + x] = nv12[kWidth * kHeight + y * kWidth + 2 * x + 1];
      }
    f->pts = t;
    avcodec_send_frame(c, f);
    take();
  }
  // A null frame starts the flush; the following take collects packets the encoder was still
  // holding.
  avcodec_send_frame(c, nullptr);
  take();
  av_packet_free(&pkt);
  av_frame_free(&f);
  avcodec_free_context(&c);
  return units;
}

// Creates the decoder before the clock starts, so only decoding and conversion are timed. A
// missing decoder gives 0.
double ours(const std::vector<std::vector<std::uint8_t>>& units, std::uint8_t codec) {
  auto decoder = orvel::client::VideoDecoder::create(codec, orvel::client::DecoderConfig{1});
  if (!decoder) return 0;
  int pictures = 0;
  const auto start = Clock::now();
  for (const auto& u : units) {
    auto r = (*decoder)->decode(u, kWidth, kHeight);
    // Only units that return a picture count, so failed or empty results lower the rate.
    if (r && *r) ++pictures;
  }
  const double seconds = std::chrono::duration<double>(Clock::now() - start).count();
  return pictures / seconds;
}

// Times the whole command, including process start and reading the file. The frame count comes
// from the caller, not from ffmpeg's output; a non-zero exit status gives 0.
double ffmpeg(const std::string& file, int frames) {
  const std::string command = "ffmpeg -loglevel error -threads 1 -i " + file + " -f rawvideo -pix_fmt bgra -y /dev/null";
  const auto start = Clock::now();
  const int status = std::system(command.c_str());
  const double seconds = std::chrono::duration<double>(Clock::now() - start).count();
  if (status != 0) return 0;
  return frames / seconds;
}

}  // namespace

int main(int argc, char** argv) {
  int frames = 600;
  // Stops one short of the end so that a value always follows the option.
  for (int i = 1; i + 1 < argc; ++i)
    if (std::strcmp(argv[i], "--frames") == 0) frames = std::atoi(argv[i + 1]);
  av_log_set_level(AV_LOG_ERROR);
  char dir[] = "/tmp/orvel-bench-decode-XXXXXX";
  // mkdtemp writes the chosen name into the array, which is why dir is not a pointer to a literal.
  if (!::mkdtemp(dir)) return 1;
  bool ok = true;
  for (bool hevc : {false, true}) {
    const auto units = encode(hevc, frames);
    // A missing encoder makes the program exit with 1, yet the other codec is still measured.
    if (units.empty()) {
      std::printf("%s: no encoder\n", hevc ? "hevc" : "h264");
      ok = false;
      continue;
    }
    const std::string file = std::string(dir) + (hevc ? "/s.265" : "/s.264");
    {
      // The scope closes the file, so all bytes are written out before ffmpeg opens it.
      std::ofstream out(file, std::ios::binary);
      for (const auto& u : units) out.write(reinterpret_cast<const char*>(u.data()), static_cast<std::streamsize>(u.size()));
    }
    // Alternated, best of three each: the machine's other load weighs on both alike.
    double mine = 0, theirs = 0;
    for (int round = 0; round < 3; ++round) {
      // The codec number is 1 for HEVC and 0 for H.264.
      mine = std::max(mine, ours(units, hevc ? 1 : 0));
      theirs = std::max(theirs, ffmpeg(file, static_cast<int>(units.size())));
    }
    const double ratio = theirs > 0 ? mine / theirs : 0;
    std::printf("%s 1920x1080, %zu frames, one thread: decode+convert %.1f fps, ffmpeg %.1f fps, ratio %.2f\n",
                hevc ? "hevc" : "h264", units.size(), mine, theirs, ratio);
    // At 100 fps against 120 the ratio is 0.83 and passes; one codec below 0.8 makes the exit
    // status 1. A failed ffmpeg run leaves the ratio at 0, which fails as well.
    ok = ok && ratio >= 0.8;
    std::remove(file.c_str());
  }
  ::rmdir(dir);
  return ok ? 0 : 1;
}
