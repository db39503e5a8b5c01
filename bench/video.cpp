// The agent's video path: BGRA to NV12 against libswscale and memcpy of the same bytes, and
// our encoders against the ffmpeg program with the same settings on the same pictures.
#include <benchmark/benchmark.h>
#include <sys/wait.h>

#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <fstream>
#include <random>
#include <string>
#include <vector>

extern "C" {
#include <libswscale/swscale.h>
}

#include "orvel-agent/encoder.hpp"
#include "orvel-core/media/video.hpp"

namespace {

using Bytes = std::vector<std::uint8_t>;
constexpr std::uint32_t kW = 1920, kH = 1080;

// Paints a BGRA test picture of smooth gradient broken up by cells of random noise. The generator
// is seeded from the frame number alone, so the same size and frame give the same bytes and the
// benchmarks work on equal input.
Bytes desktop_like(std::uint32_t w, std::uint32_t h, int frame = 0) {
  Bytes out(std::size_t{w} * h * 4);
  std::minstd_rand rng(static_cast<unsigned>(frame) + 1);
  for (std::uint32_t y = 0; y < h; ++y)
    for (std::uint32_t x = 0; x < w; ++x) {
      std::uint8_t* p = &out[(std::size_t{y} * w + x) * 4];
      // Cells are 7 by 11 pixels, and one in five along a row or column is noise. At frame 0, x 0
      // to 6 on the top row gives 0 and is noise, x 7 to 13 gives 1 and is gradient, and x 35
      // gives 5 % 5 = 0, noise again. Adding the frame number shifts the pattern by one cell, so
      // successive pictures differ.
      const bool text = ((x / 7 + y / 11 + static_cast<std::uint32_t>(frame)) % 5) == 0;
      p[0] = static_cast<std::uint8_t>(text ? rng() : x * 255 / w);
      p[1] = static_cast<std::uint8_t>(text ? rng() : y * 255 / h);
      p[2] = static_cast<std::uint8_t>(text ? rng() : 128);
      p[3] = 255;
    }
  return out;
}

void BgraToNv12_1080p(benchmark::State& state) {
  const Bytes src = desktop_like(kW, kH);
  Bytes out;
  for (auto _ : state) {
    // The output starts empty and lives outside the loop, so the converter sizes it and later
    // rounds can reuse its storage.
    orvel::core::media::bgra_to_nv12(src.data(), src.size(), kW * 4, kW, kH, out);
    benchmark::DoNotOptimize(out.data());
    benchmark::ClobberMemory();
  }
  // Throughput counts the BGRA input, 1920 * 1080 * 4 = 8294400 bytes a round, in all three 1080p
  // benchmarks, so their figures compare directly.
  state.SetBytesProcessed(static_cast<std::int64_t>(state.iterations() * src.size()));
}
BENCHMARK(BgraToNv12_1080p);

void Swscale_BgraToNv12_1080p(benchmark::State& state) {
  const Bytes src = desktop_like(kW, kH);
  Bytes out(std::size_t{kW} * kH * 3 / 2);
  // Source and target sizes are equal, so there is no scaling, only the change of pixel format.
  SwsContext* sws = sws_getContext(kW, kH, AV_PIX_FMT_BGRA, kW, kH, AV_PIX_FMT_NV12, SWS_POINT, nullptr, nullptr, nullptr);
  // The same colour space: BT.709, limited range.
  const int* coefs = sws_getCoefficients(SWS_CS_ITU709);
  // Brightness 0 with contrast and saturation at 1 << 16, which is 1.0 in 16.16 fixed point,
  // leaves the colours unadjusted.
  sws_setColorspaceDetails(sws, coefs, 0, coefs, 0, 0, 1 << 16, 1 << 16);
  const std::uint8_t* in_planes[1] = {src.data()};
  const int in_strides[1] = {static_cast<int>(kW * 4)};
  // The chroma plane starts right after 1920 * 1080 = 2073600 luma bytes. Its U and V samples are
  // interleaved at half width, so a chroma row is also kW bytes and both strides match.
  std::uint8_t* out_planes[2] = {out.data(), out.data() + std::size_t{kW} * kH};
  const int out_strides[2] = {static_cast<int>(kW), static_cast<int>(kW)};
  for (auto _ : state) {
    sws_scale(sws, in_planes, in_strides, 0, kH, out_planes, out_strides);
    benchmark::DoNotOptimize(out.data());
    benchmark::ClobberMemory();
  }
  sws_freeContext(sws);
  state.SetBytesProcessed(static_cast<std::int64_t>(state.iterations() * src.size()));
}
BENCHMARK(Swscale_BgraToNv12_1080p);

void Memcpy_1080pBgra(benchmark::State& state) {
  const Bytes src = desktop_like(kW, kH);
  Bytes out(src.size());
  for (auto _ : state) {
    // The copy writes all 8294400 bytes, while the NV12 conversions read as many but write only
    // 3110400.
    std::memcpy(out.data(), src.data(), src.size());
    benchmark::DoNotOptimize(out.data());
    benchmark::ClobberMemory();
  }
  state.SetBytesProcessed(static_cast<std::int64_t>(state.iterations() * src.size()));
}
BENCHMARK(Memcpy_1080pBgra);

// Encoding: 120 pictures of 1280x720 in a loop, ours in-process, then the ffmpeg program on the
// same raw pictures with the same encoder settings; both as pictures a second.
constexpr std::uint32_t kEw = 1280, kEh = 720, kPictures = 120;

// All pictures are converted up front to keep that work out of the encoder timing. They stay in
// memory together: 120 * 1382400 bytes, about 158 MiB.
std::vector<Bytes> pictures() {
  std::vector<Bytes> out;
  for (std::uint32_t i = 0; i < kPictures; ++i) {
    Bytes nv12;
    const Bytes bgra = desktop_like(kEw, kEh, static_cast<int>(i));
    orvel::core::media::bgra_to_nv12(bgra.data(), bgra.size(), kEw * 4, kEw, kEh, nv12);
    out.push_back(std::move(nv12));
  }
  return out;
}

void Encode(benchmark::State& state, bool hevc) {
  const auto input = pictures();
  const std::uint32_t rate =
      orvel::core::media::max_bitrate(orvel::common::Quality::Balanced, kEw, kEh, 30, hevc);
  double ours_seconds = 0, ffmpeg_seconds = 0;
  for (auto _ : state) {
    // A fresh encoder for each round carries no state over from the last one, and its creation
    // falls before the clock starts.
    auto encoder = orvel::agent::create_video_encoder({kEw, kEh, 30, rate, true, hevc});
    if (!encoder) {
      state.SkipWithError(encoder.error().c_str());
      return;
    }
    const auto t0 = std::chrono::steady_clock::now();
    for (std::uint32_t i = 0; i < kPictures; ++i) {
      auto packets = (*encoder)->encode(input[i], std::chrono::milliseconds(33 * i), i == 0);
      benchmark::DoNotOptimize(packets);
    }
    ours_seconds += std::chrono::duration<double>(std::chrono::steady_clock::now() - t0).count();

    const std::string raw = "/tmp/orvel-bench-pictures.nv12";
    {
      // The inner scope closes the stream, which flushes the file before ffmpeg opens it.
      std::ofstream f(raw, std::ios::binary);
      for (const auto& p : input) f.write(reinterpret_cast<const char*>(p.data()), static_cast<std::streamsize>(p.size()));
    }
    const std::string r = std::to_string(rate);
    const std::string codec_args =
        hevc ? "-pix_fmt yuv420p -c:v libx265 -preset ultrafast -tune zerolatency -forced-idr 1 -x265-params "
               "open-gop=0:scenecut=0:repeat-headers=1:frame-threads=1:rc-lookahead=0:bframes=0:log-level=error"
             : "-c:v libx264 -preset ultrafast -tune zerolatency -thread_type slice -profile:v main -forced-idr 1 -x264-params "
               "repeat-headers=1:scenecut=0";
    // The rate, its maximum and the buffer share one number, so the buffer holds one second of
    // output. The null muxer discards the result, and stdin comes from /dev/null so that ffmpeg
    // can't read the terminal.
    const std::string cmd = "ffmpeg -hide_banner -loglevel error -y -f rawvideo -pix_fmt nv12 -s " +
                            std::to_string(kEw) + "x" + std::to_string(kEh) + " -r 30 -i " + raw + " " + codec_args +
                            " -g 600 -bf 0 -b:v " + r + " -maxrate " + r + " -bufsize " + r +
                            " -flags +global_header -f null - < /dev/null";
    // The program's own start-up is timed too: measured once without encoding and taken off.
    const std::string idle = "ffmpeg -hide_banner -loglevel error -y -f rawvideo -pix_fmt nv12 -s " +
                             std::to_string(kEw) + "x" + std::to_string(kEh) + " -r 30 -i " + raw +
                             " -frames:v 1 " + codec_args + " -f null - < /dev/null";
    const auto t1 = std::chrono::steady_clock::now();
    if (std::system(idle.c_str()) != 0) {
      state.SkipWithError("ffmpeg failed");
      return;
    }
    const auto t2 = std::chrono::steady_clock::now();
    if (std::system(cmd.c_str()) != 0) {
      state.SkipWithError("ffmpeg failed");
      return;
    }
    const auto t3 = std::chrono::steady_clock::now();
    // If the one-picture run takes 0.2 s and the full run 0.8 s, 0.6 s is counted for ffmpeg.
    ffmpeg_seconds += std::chrono::duration<double>((t3 - t2) - (t2 - t1)).count();
    std::remove(raw.c_str());
  }
  // Two rounds make 240 pictures. With 1.2 s for ours and 2.4 s for ffmpeg the counters read 200,
  // 100 and a ratio of 2, so a ratio above 1 means ours is faster.
  const double n = static_cast<double>(state.iterations()) * kPictures;
  state.counters["fps"] = n / ours_seconds;
  state.counters["ffmpeg_fps"] = n / ffmpeg_seconds;
  state.counters["ratio"] = ffmpeg_seconds / ours_seconds;
}
// The fixed count keeps the library from repeating these long rounds. The time it reports also
// covers the file and both ffmpeg runs, so the counters are the figures to read.
BENCHMARK_CAPTURE(Encode, H264_720p, false)->Iterations(2)->Unit(benchmark::kMillisecond);
BENCHMARK_CAPTURE(Encode, HEVC_720p, true)->Iterations(2)->Unit(benchmark::kMillisecond);

}  // namespace

BENCHMARK_MAIN();
