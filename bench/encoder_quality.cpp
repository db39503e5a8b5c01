// The encoder's settings weighed by measurement: desktop-like pictures of 1920x1080 (windows with
// edges and title bars, a page of text that scrolls, a terminal that is typed into, a moving
// figure) go through the agent's own encoder at the rate the bitrate rule gives for 30 fps and
// balanced quality, each setting beside the others in the same run, round after round. For each:
// the wall time of one encode call (median, 99th percentile), the CPU it takes per picture, the
// pictures held before the first access unit comes out, the rate reached, and the luma PSNR and
// SSIM of the decoded pictures against the encoder's input (means, and the worst picture's PSNR).
// PSNR favours settings without psychovisual tuning; SSIM less so.
//
//   bench_encoder_quality [--rounds N] [--pictures N] [--h264-only]
#include <time.h>

#include <algorithm>
#include <chrono>
#include <cmath>
#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <fstream>
#include <string>
#include <string_view>
#include <vector>

extern "C" {
#include <libavcodec/avcodec.h>
#include <libavutil/frame.h>
}

#include "orvel-agent/encoder.hpp"
#include "orvel-core/media/video.hpp"

namespace {

using Bytes = std::vector<std::uint8_t>;
using Clock = std::chrono::steady_clock;
constexpr std::uint32_t kW = 1920, kH = 1080, kFps = 30;

// A fixed scrambling in place of random numbers, so a given frame has the same pixels in each run
// and for each setting. Zero maps to zero: the first taskbar icon, mix(0), is black, and text_line
// adds 1 before it chains values.
std::uint32_t mix(std::uint32_t x) {
  x ^= x >> 16;
  x *= 0x7feb352dU;
  x ^= x >> 15;
  x *= 0x846ca68bU;
  return x ^ (x >> 16);
}

struct Canvas {
  Bytes px = Bytes(std::size_t{kW} * kH * 4);
  // Pixels outside the picture are dropped, so shapes may run over its edges. Bytes are stored as
  // blue, green, red, alpha, the order bgra_to_nv12 is named for: 0xD04020 becomes 20 40 D0 FF.
  void put(int x, int y, std::uint32_t rgb) {
    if (x < 0 || y < 0 || x >= static_cast<int>(kW) || y >= static_cast<int>(kH)) return;
    std::uint8_t* p = &px[(std::size_t(y) * kW + std::size_t(x)) * 4];
    p[0] = rgb & 0xFF;
    p[1] = (rgb >> 8) & 0xFF;
    p[2] = (rgb >> 16) & 0xFF;
    p[3] = 255;
  }
  void fill(int x0, int y0, int w, int h, std::uint32_t rgb) {
    for (int y = y0; y < y0 + h; ++y)
      for (int x = x0; x < x0 + w; ++x) put(x, y, rgb);
  }
  // One glyph of 6x10 in a 7x14 cell: strokes from the character's hash, so words look like text.
  void glyph(int x0, int y0, std::uint32_t ch, std::uint32_t ink, int clip_top, int clip_bottom) {
    // h fixes the shape: a stem in column h % 5, a bar in one of the rows 2 to 7, and scattered
    // dots in rows 4 to 9. The same `ch` looks the same anywhere. Clipping is by row, with
    // clip_top included and clip_bottom not, so a scrolled line can be cut through the middle of
    // its letters.
    const std::uint32_t h = mix(ch * 2654435761U + 17);
    for (int r = 0; r < 10; ++r) {
      const int y = y0 + 2 + r;
      if (y < clip_top || y >= clip_bottom) continue;
      for (int c = 0; c < 6; ++c) {
        const bool stem = (c == static_cast<int>(h % 5)) && r > static_cast<int>((h >> 3) % 3);
        const bool bar = (r == 2 + static_cast<int>((h >> 5) % 6)) && c > 0 && c < 5;
        const bool dot = ((mix(h + static_cast<std::uint32_t>(r * 7 + c)) & 7) == 0) && r > 3;
        if (stem || bar || dot) put(x0 + c, y, ink);
      }
    }
  }
  void text_line(int x0, int y0, int width, std::uint32_t seed, std::uint32_t ink, int clip_top, int clip_bottom) {
    int x = x0;
    std::uint32_t s = seed;
    // Words of 2 to 10 glyphs with one empty cell between them, until another 7-pixel cell would
    // pass the width: 300 pixels hold 42 cells. The words depend on `seed` alone, so a line drawn
    // elsewhere with the same seed reads the same.
    while (x + 7 <= x0 + width) {
      s = mix(s + 1);
      const int word = 2 + static_cast<int>(s % 9);
      for (int i = 0; i < word && x + 7 <= x0 + width; ++i, x += 7) glyph(x, y0, mix(s + static_cast<std::uint32_t>(i)) % 64, ink, clip_top, clip_bottom);
      x += 7;
    }
  }
};

// A window: a one-pixel border, a title bar with its title and buttons.
void window_frame(Canvas& c, int x, int y, int w, int h, std::uint32_t title_colour, std::uint32_t seed) {
  c.fill(x - 1, y - 1, w + 2, h + 2, 0x3A3A3A);
  c.fill(x, y, w, 28, title_colour);
  c.text_line(x + 10, y + 7, std::min(w / 2, 300), seed, 0xFFFFFF, y, y + 28);
  for (int b = 0; b < 3; ++b) c.fill(x + w - 26 - b * 24, y + 7, 14, 14, 0xE0E0E0);
}

// Repaints the whole picture from back to front with `frame` as the sole input, so nothing of the
// previous picture shows through and later shapes cover earlier ones.
void draw(Canvas& c, int frame) {
  // The desktop: a soft gradient, then a taskbar with icons.
  for (std::uint32_t y = 0; y < kH; ++y)
    for (std::uint32_t x = 0; x < kW; ++x)
      c.put(static_cast<int>(x), static_cast<int>(y), (0x20 + y * 40 / kH) << 16 | (0x60 + x * 50 / kW) << 8 | 0x80);
  c.fill(0, static_cast<int>(kH) - 40, static_cast<int>(kW), 40, 0x202428);
  for (int i = 0; i < 12; ++i) c.fill(12 + i * 44, static_cast<int>(kH) - 34, 28, 28, mix(static_cast<std::uint32_t>(i)) & 0xFFFFFF);

  // A browser-like page that scrolls up three rows a picture: text, rules and a picture.
  const int px = 80, py = 60, pw = 900, ph = 920;
  window_frame(c, px, py, pw, ph, 0x2B5797, 1);
  const int top = py + 28, bottom = py + ph, scroll = frame * 3;
  c.fill(px, top, pw, ph - 28, 0xFFFFFF);
  for (int line = (scroll / 18); line * 18 - scroll < ph; ++line) {
    const int y = top + line * 18 - scroll;
    if (line % 23 == 7) {
      // An image in the page: a gradient with a figure on it, 8 lines high.
      for (int yy = 0; yy < 140; ++yy) {
        if (y + yy < top || y + yy >= bottom) continue;
        for (int xx = 0; xx < 400; ++xx) {
          const int dx = xx - 200, dy = yy - 70;
          const std::uint32_t rgb = dx * dx + dy * dy < 2500 ? 0xD04020u : ((xx * 255 / 400) << 16 | (yy * 255 / 140) << 8 | 0x90);
          c.put(px + 30 + xx, y + yy, rgb);
        }
      }
      line += 7;
      continue;
    }
    if (line % 11 == 0) {
      if (y + 9 >= top && y + 9 < bottom) c.fill(px + 20, y + 9, pw - 40, 1, 0xC0C0C0);
      continue;
    }
    // Seed and length come from the line's number in the page, not from its place on the screen,
    // so the text keeps its look as it moves up and the encoder meets real motion.
    c.text_line(px + 20, y, pw - 40 - static_cast<int>(mix(static_cast<std::uint32_t>(line)) % 300), static_cast<std::uint32_t>(line) * 977, line % 5 == 1 ? 0x1A0DAB : 0x202020, top, bottom);
  }

  // A terminal into which a character is typed every other picture.
  const int tx = 1040, ty = 120, tw = 800, th = 520;
  window_frame(c, tx, ty, tw, th, 0x444444, 2);
  c.fill(tx, ty + 28, tw, th - 28, 0x101010);
  const int typed = frame / 2, per_line = (tw - 20) / 7;
  for (int line = 0; line < 34; ++line) {
    const int y = ty + 34 + line * 14;
    if (y + 14 > ty + th) break;
    const int chars = line < 20 ? per_line - static_cast<int>(mix(static_cast<std::uint32_t>(line)) % 60) : (line == 20 ? typed % per_line : 0);
    for (int i = 0; i < chars; ++i) c.glyph(tx + 10 + i * 7, y, mix(static_cast<std::uint32_t>(line * 131 + i)) % 64, line % 4 ? 0xC0C0C0 : 0x40E040, 0, static_cast<int>(kH));
  }
  if ((frame / 15) % 2 == 0) c.fill(tx + 10 + (typed % per_line) * 7, ty + 34 + 20 * 14 + 2, 6, 11, 0xC0C0C0);

  // A static dialog with buttons, and a figure that moves across everything.
  window_frame(c, 1100, 700, 600, 260, 0x6B2B97, 3);
  c.fill(1100, 728, 600, 232, 0xF0F0F0);
  for (int l = 0; l < 6; ++l) c.text_line(1120, 745 + l * 18, 540, 5000 + static_cast<std::uint32_t>(l), 0x202020, 0, static_cast<int>(kH));
  c.fill(1560, 910, 110, 30, 0x2B5797);
  const double t = frame / static_cast<double>(kFps);
  const int cx = 960 + static_cast<int>(700 * std::sin(t * 1.3)), cy = 520 + static_cast<int>(380 * std::sin(t * 2.1));
  for (int dy = -50; dy <= 50; ++dy)
    for (int dx = -50; dx <= 50; ++dx)
      if (dx * dx + dy * dy <= 2500) {
        // Inside the circle dx + dy stays within about 70 either way, so the shade runs from 115
        // to 185. It must fit in a byte, or the shift would spill into the neighbouring colour.
        const std::uint32_t shade = static_cast<std::uint32_t>(150 + (dx + dy) / 2);
        c.put(cx + dx, cy + dy, shade << 16 | (shade / 2) << 8 | 40);
      }
}

// All pictures are drawn and converted before anything is timed, so neither step shows up in the
// encode figures. An NV12 picture takes 3,110,400 bytes, so 90 of them need about 280 MB.
std::vector<Bytes> sequence(int pictures) {
  std::vector<Bytes> out;
  Canvas canvas;
  for (int i = 0; i < pictures; ++i) {
    draw(canvas, i);
    Bytes nv12;
    orvel::core::media::bgra_to_nv12(canvas.px.data(), canvas.px.size(), kW * 4, kW, kH, nv12);
    out.push_back(std::move(nv12));
  }
  return out;
}

double cpu_seconds() {
  timespec ts{};
  clock_gettime(CLOCK_PROCESS_CPUTIME_ID, &ts);
  return static_cast<double>(ts.tv_sec) + static_cast<double>(ts.tv_nsec) * 1e-9;
}

double load_average() {
  std::ifstream f("/proc/loadavg");
  double one = 0;
  f >> one;
  return one;
}

struct Setting {
  std::string name;
  bool hevc;
  orvel::agent::EncoderTuning tuning;
};

// Gathers one setting over all rounds. The means, the CPU and kbit_s are sums that main divides by
// `rounds`; encode_ms pools the samples, psnr_worst keeps the minimum, starting far above any real
// value, and `held` keeps the maximum.
struct Result {
  std::vector<double> encode_ms;
  double cpu_ms_per_picture = 0, psnr_mean = 0, psnr_worst = 1e9, ssim_mean = 0, kbit_s = 0;
  int held = 0, rounds = 0;
};

// Mean SSIM of the luma planes over 8x8 windows, four pixels apart.
double ssim(const std::uint8_t* a, std::size_t a_stride, const std::uint8_t* b, std::size_t b_stride) {
  // Without these constants two all-black windows would divide 0 by 0; with them they score 1, as
  // identical windows do.
  constexpr double c1 = (0.01 * 255) * (0.01 * 255), c2 = (0.03 * 255) * (0.03 * 255);
  double sum = 0;
  std::size_t windows = 0;
  for (std::uint32_t y = 0; y + 8 <= kH; y += 4)
    for (std::uint32_t x = 0; x + 8 <= kW; x += 4) {
      // 32 bits are enough: 64 squares of at most 255 add up to 4,161,600.
      std::uint32_t sa = 0, sb = 0, saa = 0, sbb = 0, sab = 0;
      for (std::uint32_t j = 0; j < 8; ++j) {
        const std::uint8_t* pa = a + (y + j) * a_stride + x;
        const std::uint8_t* pb = b + (y + j) * b_stride + x;
        for (std::uint32_t i = 0; i < 8; ++i) {
          const std::uint32_t va = pa[i], vb = pb[i];
          sa += va;
          sb += vb;
          saa += va * va;
          sbb += vb * vb;
          sab += va * vb;
        }
      }
      const double ma = sa / 64.0, mb = sb / 64.0;
      const double va = saa / 64.0 - ma * ma, vb = sbb / 64.0 - mb * mb, cov = sab / 64.0 - ma * mb;
      sum += ((2 * ma * mb + c1) * (2 * cov + c2)) / ((ma * ma + mb * mb + c1) * (va + vb + c2));
      ++windows;
    }
  return sum / static_cast<double>(windows);
}

// Luma PSNR and SSIM of each decoded picture against the picture that was encoded.
bool decode_and_compare(bool hevc, const std::vector<std::vector<std::uint8_t>>& units, const std::vector<Bytes>& input,
                        Result& r) {
  const AVCodec* codec = avcodec_find_decoder(hevc ? AV_CODEC_ID_HEVC : AV_CODEC_ID_H264);
  AVCodecContext* ctx = codec ? avcodec_alloc_context3(codec) : nullptr;
  if (!ctx) return false;
  ctx->thread_count = 1;
  if (avcodec_open2(ctx, codec, nullptr) < 0) {
    avcodec_free_context(&ctx);
    return false;
  }
  AVPacket* packet = av_packet_alloc();
  AVFrame* frame = av_frame_alloc();
  std::size_t shown = 0;
  double sum = 0, ssim_sum = 0;
  // Takes out whatever pictures the decoder has ready. They come in display order, so the nth one
  // is compared with input[n]; a picture lost on the way would shift all later comparisons.
  auto take = [&] {
    while (avcodec_receive_frame(ctx, frame) == 0) {
      if (shown >= input.size()) break;
      const Bytes& src = input[shown];
      double se = 0;
      for (std::uint32_t y = 0; y < kH; ++y) {
        const std::uint8_t* a = src.data() + std::size_t{y} * kW;
        // The decoder may pad its rows, so its linesize is the step here, while input rows are
        // exactly kW bytes.
        const std::uint8_t* b = frame->data[0] + std::size_t{y} * static_cast<std::size_t>(frame->linesize[0]);
        for (std::uint32_t x = 0; x < kW; ++x) {
          const int d = int{a[x]} - int{b[x]};
          se += d * d;
        }
      }
      const double mse = se / (double{kW} * kH);
      // Identical pictures have no error and would give an infinite PSNR, so 99 is used and the
      // mean stays finite. An mse of 65.025 gives 10 * log10(1000) = 30 dB.
      const double psnr = mse <= 0 ? 99.0 : 10 * std::log10(255.0 * 255.0 / mse);
      sum += psnr;
      ssim_sum += ssim(src.data(), kW, frame->data[0], static_cast<std::size_t>(frame->linesize[0]));
      r.psnr_worst = std::min(r.psnr_worst, psnr);
      ++shown;
      av_frame_unref(frame);
    }
  };
  for (const auto& u : units) {
    // The packet borrows the unit's bytes: no buffer reference is set, so av_packet_free leaves
    // the vector's memory alone. The cast is needed because the field is not const.
    packet->data = const_cast<std::uint8_t*>(u.data());
    packet->size = static_cast<int>(u.size());
    if (avcodec_send_packet(ctx, packet) < 0) break;
    take();
  }
  // A null packet tells the decoder to drain. Without it, pictures still held inside would be
  // missing and the final count would fall short.
  avcodec_send_packet(ctx, nullptr);
  take();
  av_frame_free(&frame);
  av_packet_free(&packet);
  avcodec_free_context(&ctx);
  if (shown == 0) return false;
  r.psnr_mean += sum / static_cast<double>(shown);
  r.ssim_mean += ssim_sum / static_cast<double>(shown);
  return shown == input.size();
}

bool run(const Setting& s, const std::vector<Bytes>& input, Result& r) {
  const std::uint32_t rate = orvel::core::media::max_bitrate(orvel::common::Quality::Balanced, kW, kH, kFps, s.hevc);
  // Each call gets a new encoder, so no rate control state passes from one round to the next.
  auto encoder = orvel::agent::create_tuned_video_encoder({kW, kH, kFps, rate, false, s.hevc}, s.tuning);
  if (!encoder) {
    std::fprintf(stderr, "%s: %s\n", s.name.c_str(), encoder.error().c_str());
    return false;
  }
  std::vector<std::vector<std::uint8_t>> units;
  std::size_t bytes = 0;
  int held = -1;
  const double cpu0 = cpu_seconds();
  for (std::size_t i = 0; i < input.size(); ++i) {
    const auto t0 = Clock::now();
    // Multiplying before dividing keeps the timestamps from drifting: they run 0, 33, 66, 100 ms,
    // where adding 33 each time would lose a millisecond every three pictures.
    auto packets = (*encoder)->encode(input[i], std::chrono::milliseconds(1000 * i / kFps), i == 0);
    r.encode_ms.push_back(std::chrono::duration<double, std::milli>(Clock::now() - t0).count());
    if (!packets) {
      std::fprintf(stderr, "%s: %s\n", s.name.c_str(), packets.error().c_str());
      return false;
    }
    // i equals the number of pictures passed in earlier without any output, so a unit from the
    // very first call gives 0.
    if (held < 0 && !packets->empty()) held = static_cast<int>(i);
    for (auto& p : *packets) {
      bytes += p.data.size();
      units.push_back(std::move(p.data));
    }
  }
  const double cpu = cpu_seconds() - cpu0;
  // What the encoder still holds is not part of the stream the viewer sees: pictures without a
  // unit are not compared.
  r.cpu_ms_per_picture += cpu * 1000 / static_cast<double>(input.size());
  // For example, 1,500,000 bytes over 90 pictures, which last 3 seconds, are 4000 kbit/s.
  r.kbit_s += static_cast<double>(bytes) * 8 * kFps / static_cast<double>(input.size()) / 1000;
  r.held = std::max(r.held, held < 0 ? static_cast<int>(input.size()) : held);
  // Units are matched to the first units.size() pictures, one to one: with 90 in and 87 out, the
  // last three are left out. The copy is made after the CPU clock was read, so it is not charged
  // to the encoder.
  const std::vector<Bytes> shown(input.begin(), input.begin() + static_cast<std::ptrdiff_t>(units.size()));
  ++r.rounds;
  return decode_and_compare(s.hevc, units, shown, r);
}

// Takes a copy because it sorts, then picks the nearest rank without interpolating. For 180
// samples, 0.99 * 179 + 0.5 = 177.71 selects index 177.
double percentile(std::vector<double> v, double q) {
  if (v.empty()) return 0;
  std::sort(v.begin(), v.end());
  return v[std::min(v.size() - 1, static_cast<std::size_t>(q * static_cast<double>(v.size() - 1) + 0.5))];
}

}  // namespace

int main(int argc, char** argv) {
  int rounds = 2, pictures = 90;
  bool h264_only = false;
  for (int i = 1; i < argc; ++i) {
    const std::string_view a = argv[i];
    // atoi gives 0 for text that is not a number, which the lower bounds turn into 1 round or 2
    // pictures. Either option at the end without its value is ignored.
    if (a == "--rounds" && i + 1 < argc) rounds = std::max(1, std::atoi(argv[++i]));
    else if (a == "--pictures" && i + 1 < argc) pictures = std::max(2, std::atoi(argv[++i]));
    else if (a == "--h264-only") h264_only = true;
  }
  using orvel::agent::EncoderTuning;
  const auto today_h264 = orvel::agent::default_tuning(false), today_hevc = orvel::agent::default_tuning(true);
  using T = EncoderTuning::Threading;
  std::vector<Setting> settings = {
      {"H.264 veryfast, default threading", false, {"veryfast", 0, T::Default}},
      {"H.264 veryfast, sliced, auto", false, {"veryfast", 0, T::Slices}},
      {"H.264 veryfast, frame threads, auto", false, {"veryfast", 0, T::Frames}},
      {"H.264 superfast, sliced, auto", false, {"superfast", 0, T::Slices}},
      {"H.264 superfast, sliced, 4", false, {"superfast", 4, T::Slices}},
      {"H.264 ultrafast, default threading", false, {"ultrafast", 0, T::Default}},
      {"H.264 ultrafast, sliced, auto", false, {"ultrafast", 0, T::Slices}},
      {"H.264 ultrafast, sliced, 4", false, {"ultrafast", 4, T::Slices}},
      {"H.264 ultrafast, sliced, 2", false, {"ultrafast", 2, T::Slices}},
      {"H.264 ultrafast, 1 thread", false, {"ultrafast", 1, T::Slices}},
  };
  if (!h264_only) {
    settings.push_back({"HEVC ultrafast, auto", true, {"ultrafast", 0, T::Slices}});
    settings.push_back({"HEVC ultrafast, pool of 4", true, {"ultrafast", 4, T::Slices}});
    settings.push_back({"HEVC superfast, auto", true, {"superfast", 0, T::Slices}});
  }
  const auto input = sequence(pictures);
  std::vector<Result> results(settings.size());
  const double load_before = load_average();
  // Round after round, every setting once a round, so a change of load reaches them all alike.
  for (int round = 0; round < rounds; ++round)
    for (std::size_t i = 0; i < settings.size(); ++i)
      if (!run(settings[i], input, results[i])) std::fprintf(stderr, "%s: the stream did not decode whole\n", settings[i].name.c_str());
  const double load_after = load_average();

  std::printf("%d pictures of %ux%u at %u fps, %d rounds; H.264 at %u bit/s, HEVC at %u bit/s; load %.1f .. %.1f\n",
              pictures, kW, kH, kFps, rounds,
              orvel::core::media::max_bitrate(orvel::common::Quality::Balanced, kW, kH, kFps, false),
              orvel::core::media::max_bitrate(orvel::common::Quality::Balanced, kW, kH, kFps, true), load_before,
              load_after);
  std::printf("%-38s %9s %9s %9s %5s %9s %10s %10s %7s\n", "setting", "enc med", "enc p99", "cpu/pic", "held", "kbit/s",
              "PSNR-Y", "worst", "SSIM-Y");
  for (std::size_t i = 0; i < settings.size(); ++i) {
    const Result& r = results[i];
    // A setting whose encoder could not be created, or failed in every round, gets no row. This
    // also keeps the divisions by r.rounds below from dividing by 0.
    if (r.rounds == 0) continue;
    const auto& t = settings[i].hevc ? today_hevc : today_h264;
    // Marks the row that equals the agent's defaults. For HEVC the threading mode is not compared,
    // so preset and thread count alone decide.
    const bool today = t.preset == settings[i].tuning.preset && t.threads == settings[i].tuning.threads &&
                       (settings[i].hevc || t.threading == settings[i].tuning.threading);
    std::printf("%-38s %6.2f ms %6.2f ms %6.2f ms %5d %9.0f %7.2f dB %7.2f dB %7.4f%s\n", settings[i].name.c_str(),
                percentile(r.encode_ms, 0.5), percentile(r.encode_ms, 0.99), r.cpu_ms_per_picture / r.rounds, r.held,
                r.kbit_s / r.rounds, r.psnr_mean / r.rounds, r.psnr_worst, r.ssim_mean / r.rounds,
                today ? "  (the agent's)" : "");
  }
  std::printf("enc: wall time of one encode call; cpu/pic: the process's CPU per picture (every encoder thread);\n"
              "held: pictures in before the first access unit came out (each one a picture's time of delay).\n");
  return 0;
}
