// Session message codec against a plain memcpy of the same payload.
#include <benchmark/benchmark.h>

#include <cstring>

#include "common/session.hpp"

using namespace orvel::common;

namespace {

// 1 MiB, shared by the copy and both video benchmarks so that their byte rates compare directly.
constexpr std::size_t kFrame = 1 << 20;

// The payload is moved into the message, so building it makes no second copy.
SessionMessage big_frame() {
  Bytes data(kFrame);
  for (std::size_t i = 0; i < data.size(); ++i) data[i] = static_cast<std::uint8_t>(i * 131);
  return SessionMessage::VideoFrame{1, 1920, 1080, VideoCodec::H264, true, 123456789, std::move(data)};
}

void Memcpy1MiB(benchmark::State& state) {
  Bytes src(kFrame, 0x5A), dst(kFrame);
  for (auto _ : state) {
    std::memcpy(dst.data(), src.data(), kFrame);
    benchmark::DoNotOptimize(dst.data());
    // Makes the compiler treat the copied bytes as read, so the copy cannot be dropped.
    benchmark::ClobberMemory();
  }
  state.SetBytesProcessed(static_cast<std::int64_t>(state.iterations() * kFrame));
}
BENCHMARK(Memcpy1MiB);

void EncodeVideoFrame1MiB(benchmark::State& state) {
  SessionMessage m = big_frame();
  for (auto _ : state) {
    // The output buffer is new in each iteration, so its allocation counts, unlike in the memcpy
    // baseline.
    Bytes b = encode(m);
    benchmark::DoNotOptimize(b.data());
    benchmark::ClobberMemory();
  }
  state.SetBytesProcessed(static_cast<std::int64_t>(state.iterations() * kFrame));
}
BENCHMARK(EncodeVideoFrame1MiB);

void DecodeVideoFrame1MiB(benchmark::State& state) {
  // Encoded once before the loop, which leaves only decoding in the timed part.
  Bytes bytes = encode(big_frame());
  for (auto _ : state) {
    auto m = decode_session_message(bytes);
    if (!m) state.SkipWithError("decode failed");
    benchmark::DoNotOptimize(m);
    benchmark::ClobberMemory();
  }
  state.SetBytesProcessed(static_cast<std::int64_t>(state.iterations() * kFrame));
}
BENCHMARK(DecodeVideoFrame1MiB);

// Measures a full round trip of a tiny message, where fixed costs outweigh copying.
void MouseMoveEncodeDecode(benchmark::State& state) {
  std::uint16_t x = 0;
  for (auto _ : state) {
    SessionMessage m = SessionMessage::MouseMove{x, static_cast<std::uint16_t>(x ^ 0x5555)};
    Bytes b = encode(m);
    auto back = decode_session_message(b);
    benchmark::DoNotOptimize(back);
    // Varies the coordinates between iterations. The step is odd, so x wraps at 65536 and takes
    // each 16-bit value before repeating.
    x += 257;
  }
}
BENCHMARK(MouseMoveEncodeDecode);

}  // namespace

BENCHMARK_MAIN();
