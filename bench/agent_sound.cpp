// The agent's sound per 20 ms frame: the whole frame path (stereo, resampler, silence test,
// Opus) beside opus_encode_float alone on the same frames, and the path on silence.
#include <benchmark/benchmark.h>
#include <opus/opus.h>

#include <cmath>
#include <numbers>
#include <vector>

#include "orvel-agent/audio.hpp"

namespace {

constexpr int kFrames = 200;  // 4 s of sound per iteration

// Interleaved stereo at 48 kHz, 1000 Hz on the left and a quieter 1500 Hz on the right, so the two
// channels differ and the encoder cannot treat them as one.
std::vector<float> tone(std::size_t frames) {
  std::vector<float> v(frames * 2);
  for (std::size_t i = 0; i < frames; ++i) {
    v[2 * i] = 0.5f * static_cast<float>(std::sin(2 * std::numbers::pi * 1000 * double(i) / 48000));
    v[2 * i + 1] = 0.25f * static_cast<float>(std::sin(2 * std::numbers::pi * 1500 * double(i) / 48000));
  }
  return v;
}

void BM_OpusEncodeAlone(benchmark::State& state) {
  const auto samples = tone(960 * kFrames);
  int error = 0;
  // One encoder serves all iterations, so its creation is not timed and its state carries on from
  // frame to frame.
  OpusEncoder* e = opus_encoder_create(48000, 2, OPUS_APPLICATION_AUDIO, &error);
  opus_encoder_ctl(e, OPUS_SET_BITRATE(96000));
  std::vector<unsigned char> packet(4000);
  for (auto _ : state) {
    // A 20 ms frame is 960 samples per channel, hence a step of 1920 floats: frame 2 starts at
    // float 3840.
    for (int f = 0; f < kFrames; ++f)
      benchmark::DoNotOptimize(opus_encode_float(e, samples.data() + 1920 * f, 960, packet.data(), 4000));
  }
  opus_encoder_destroy(e);
  state.SetItemsProcessed(state.iterations() * kFrames);
}

// Device chunks of 10 ms, as the server delivers them.
void run_path(benchmark::State& state, const std::vector<float>& samples) {
  orvel::agent::SoundEncoder sound;
  // The input is already 48 kHz stereo, the same format the bare Opus benchmark encodes.
  sound.start(48000, 2);
  std::size_t packets = 0;
  const auto start = std::chrono::steady_clock::now();
  for (auto _ : state) {
    // 960 floats are 480 stereo samples, or 10 ms, so two feeds make up one frame and an iteration
    // makes 400 feeds. The input length must be a multiple of 960, or the last subspan would run
    // past the end.
    for (std::size_t at = 0; at < samples.size(); at += 960)
      sound.feed(std::span<const float>(samples).subspan(at, 960), [&](std::span<const std::uint8_t> p) {
        benchmark::DoNotOptimize(p.data());
        ++packets;
      });
  }
  // Wall time over all frames, including the callback.
  const double ns = std::chrono::duration<double, std::nano>(std::chrono::steady_clock::now() - start).count() /
                    static_cast<double>(state.iterations() * kFrames);
  state.SetItemsProcessed(state.iterations() * kFrames);
  state.counters["ns_per_frame"] = ns;
  // Shows how many frames led to a packet, which is what sets the silent run apart from the tone.
  state.counters["packets_per_frame"] = static_cast<double>(packets) / static_cast<double>(state.iterations() * kFrames);
}

void BM_SoundPath(benchmark::State& state) { run_path(state, tone(960 * kFrames)); }
// 1920 floats per frame match the tone's 960 stereo samples, so both runs cover the same 4 s.
void BM_SoundSilence(benchmark::State& state) { run_path(state, std::vector<float>(1920 * kFrames, 0.0f)); }

}  // namespace

BENCHMARK(BM_OpusEncodeAlone)->Unit(benchmark::kMicrosecond);
BENCHMARK(BM_SoundPath)->Unit(benchmark::kMicrosecond);
BENCHMARK(BM_SoundSilence)->Unit(benchmark::kMicrosecond);
BENCHMARK_MAIN();
