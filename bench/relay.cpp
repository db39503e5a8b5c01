// 1 MiB session messages one way through the relay, beside one core's sealing rate.
#include <benchmark/benchmark.h>

#include <thread>

#include "session_pair.hpp"

namespace orvel::bench {
namespace {

void BM_RelayOneWay1MiB(benchmark::State& state) { one_way(state, false); }
BENCHMARK(BM_RelayOneWay1MiB)->Unit(benchmark::kMillisecond)->UseRealTime()->MinTime(3);

void BM_SealOneCore1MiB(benchmark::State& state) {
  common::Key32 key;
  common::CipherState cipher(key);
  common::Bytes plain(1 << 20, 7);
  for (auto _ : state) benchmark::DoNotOptimize(cipher.seal(plain));
  state.SetBytesProcessed(std::int64_t(state.iterations()) * plain.size());
}
BENCHMARK(BM_SealOneCore1MiB);

}  // namespace
}  // namespace orvel::bench

ORVEL_SESSION_BENCHMARK_MAIN()
