// Session cipher against libsodium's raw ChaCha20-Poly1305 on the same buffers.
#include <benchmark/benchmark.h>
#include <sodium.h>

#include <chrono>

#include "common/cipher.hpp"

using namespace orvel::common;

namespace {

// One fixed key for all benchmarks, so a message sealed by one state can be opened by another
// built later.
Key32 bench_key() { return Key32(std::array<std::uint8_t, 32>{7}); }

// A repeatable byte pattern, cut to 8 bits: index 9 gives 279, stored as 23. It is built outside
// the timed loops.
Bytes payload(std::size_t n) {
  Bytes b(n);
  for (std::size_t i = 0; i < n; ++i) b[i] = static_cast<std::uint8_t>(i * 31);
  return b;
}

// The baseline for sealing: libsodium called directly into a buffer that is reused.
void RawEncrypt(benchmark::State& state) {
  crypto_init();
  const auto n = static_cast<std::size_t>(state.range(0));
  // The output is 16 bytes longer than the plaintext, for the Poly1305 tag appended to it.
  Bytes plain = payload(n), out(n + 16);
  Key32 key = bench_key();
  std::uint64_t counter = 0;
  for (auto _ : state) {
    // Each message gets its own nonce, as the cipher requires under one key. Building it is part
    // of the timed work.
    auto nonce = cipher_nonce(counter++);
    unsigned long long len = 0;
    crypto_aead_chacha20poly1305_ietf_encrypt(out.data(), &len, plain.data(), n, nullptr, 0, nullptr, nonce.data(),
                                              key.data());
    benchmark::DoNotOptimize(out.data());
  }
  // Only plaintext bytes count, not the tag, so the rates of all benchmarks here compare directly.
  state.SetBytesProcessed(static_cast<std::int64_t>(state.iterations() * n));
}

// The caller supplies the output buffer, so compared with Seal this leaves out the cost of
// producing a result buffer for each message.
void SealInto(benchmark::State& state) {
  const auto n = static_cast<std::size_t>(state.range(0));
  Bytes plain = payload(n), out(n + 16);
  CipherState cipher(bench_key());
  for (auto _ : state) {
    auto r = cipher.seal_into(plain, out);
    benchmark::DoNotOptimize(r);
  }
  state.SetBytesProcessed(static_cast<std::int64_t>(state.iterations() * n));
}

// The sealed message comes back as a new object in each iteration, so making and freeing it is
// timed too.
void Seal(benchmark::State& state) {
  const auto n = static_cast<std::size_t>(state.range(0));
  Bytes plain = payload(n);
  CipherState cipher(bench_key());
  for (auto _ : state) {
    auto sealed = cipher.seal(plain);
    benchmark::DoNotOptimize(sealed->data());
  }
  state.SetBytesProcessed(static_cast<std::int64_t>(state.iterations() * n));
}

// Encrypts once before the loop and then decrypts that message repeatedly. Raw libsodium keeps no
// message counter, so the same nonce works each time.
void RawDecrypt(benchmark::State& state) {
  crypto_init();
  const auto n = static_cast<std::size_t>(state.range(0));
  Bytes plain = payload(n), sealed(n + 16), out(n);
  Key32 key = bench_key();
  auto nonce = cipher_nonce(0);
  unsigned long long len = 0;
  crypto_aead_chacha20poly1305_ietf_encrypt(sealed.data(), &len, plain.data(), n, nullptr, 0, nullptr, nonce.data(),
                                            key.data());
  for (auto _ : state) {
    int rc = crypto_aead_chacha20poly1305_ietf_decrypt(out.data(), &len, nullptr, sealed.data(), sealed.size(),
                                                       nullptr, 0, nonce.data(), key.data());
    // Keeps the return code in use, so the compiler cannot drop the authentication result.
    benchmark::DoNotOptimize(rc);
    benchmark::DoNotOptimize(out.data());
  }
  state.SetBytesProcessed(static_cast<std::int64_t>(state.iterations() * n));
}

// Opening needs a fresh message per counter: every iteration opens the same bytes with a
// state reset to counter 0, which costs only the construction of the state.
void OpenInto(benchmark::State& state) {
  const auto n = static_cast<std::size_t>(state.range(0));
  Bytes plain = payload(n), out(n);
  Key32 key = bench_key();
  // Sealed as the first message of a new state, which is what the new state in each iteration
  // expects to open.
  Bytes sealed = *CipherState(key).seal(plain);
  for (auto _ : state) {
    CipherState cipher(key);
    auto r = cipher.open_into(sealed, out);
    if (!r) state.SkipWithError("open failed");
    benchmark::DoNotOptimize(out.data());
  }
  state.SetBytesProcessed(static_cast<std::int64_t>(state.iterations() * n));
}

// Like OpenInto, but the plaintext is returned as a new object, so its creation is included.
void Open(benchmark::State& state) {
  const auto n = static_cast<std::size_t>(state.range(0));
  Bytes plain = payload(n);
  Key32 key = bench_key();
  Bytes sealed = *CipherState(key).seal(plain);
  for (auto _ : state) {
    CipherState cipher(key);
    auto r = cipher.open(sealed);
    if (!r) state.SkipWithError("open failed");
    benchmark::DoNotOptimize(r->data());
  }
  state.SetBytesProcessed(static_cast<std::int64_t>(state.iterations() * n));
}

// Ours and raw libsodium alternating on the same buffers within one run, so that the load of a
// shared machine weighs on both alike; "vs_raw" is raw time / our time (1.0 = as fast).
template <class Ours, class Raw>
void Alternating(benchmark::State& state, Ours&& ours, Raw&& raw) {
  using Clock = std::chrono::steady_clock;
  // Totals are kept by hand because the library times an iteration as a whole and could not split
  // it between the two sides.
  Clock::duration ours_total{}, raw_total{};
  for (auto _ : state) {
    auto t0 = Clock::now();
    raw();
    // This reading both ends the raw call and starts ours, so no time between them goes uncounted.
    auto t1 = Clock::now();
    ours();
    auto t2 = Clock::now();
    raw_total += t1 - t0;
    ours_total += t2 - t1;
  }
  // With 2 ms raw and 2.5 ms ours in total, this gives 0.8.
  state.counters["vs_raw"] = std::chrono::duration<double>(raw_total).count() /
                             std::chrono::duration<double>(ours_total).count();
  // Doubled because each iteration processes the buffer twice, once per side.
  state.SetBytesProcessed(static_cast<std::int64_t>(state.iterations() * state.range(0) * 2));
}

// Holds what both sides of a comparison use. The constructor seals the plaintext with nonce 0, so
// both raw_decrypt and a new CipherState can open it.
struct Buffers {
  explicit Buffers(std::size_t n) : n(n), plain(payload(n)), sealed(n + 16), out(n + 16), key(bench_key()) {
    crypto_init();
    unsigned long long len = 0;
    auto nonce = cipher_nonce(0);
    crypto_aead_chacha20poly1305_ietf_encrypt(sealed.data(), &len, plain.data(), n, nullptr, 0, nullptr,
                                              nonce.data(), key.data());
  }
  // The counter advances with each call, so the nonce changes from message to message. The result
  // goes into the same buffer that sealing and opening with our own cipher write to.
  void raw_encrypt() {
    auto nonce = cipher_nonce(counter++);
    unsigned long long len = 0;
    crypto_aead_chacha20poly1305_ietf_encrypt(out.data(), &len, plain.data(), n, nullptr, 0, nullptr, nonce.data(),
                                              key.data());
    benchmark::DoNotOptimize(out.data());
  }
  void raw_decrypt() {
    // Must match the nonce used in the constructor, or authentication fails.
    auto nonce = cipher_nonce(0);
    unsigned long long len = 0;
    int rc = crypto_aead_chacha20poly1305_ietf_decrypt(out.data(), &len, nullptr, sealed.data(), sealed.size(),
                                                       nullptr, 0, nonce.data(), key.data());
    benchmark::DoNotOptimize(rc);
    benchmark::DoNotOptimize(out.data());
  }
  std::size_t n;
  // out has room for a sealed message, so it serves both directions; opening fills only the first
  // n bytes.
  Bytes plain, sealed, out;
  Key32 key;
  std::uint64_t counter = 0;
};

// A single cipher state lives through the whole run, so its construction is not charged to our
// side.
void SealIntoVsRaw(benchmark::State& state) {
  Buffers b(static_cast<std::size_t>(state.range(0)));
  CipherState cipher(b.key);
  Alternating(state, [&] { benchmark::DoNotOptimize(cipher.seal_into(b.plain, b.out)); }, [&] { b.raw_encrypt(); });
}

// The returned buffer is created and destroyed inside the timed lambda, a cost the raw side does
// not have.
void SealVsRaw(benchmark::State& state) {
  Buffers b(static_cast<std::size_t>(state.range(0)));
  CipherState cipher(b.key);
  Alternating(state, [&] { auto s = cipher.seal(b.plain); benchmark::DoNotOptimize(s->data()); },
              [&] { b.raw_encrypt(); });
}

// The state is built inside the lambda because sealed is valid only as a first message; its
// construction therefore counts against our side.
void OpenIntoVsRaw(benchmark::State& state) {
  Buffers b(static_cast<std::size_t>(state.range(0)));
  Alternating(state, [&] {
        CipherState cipher(b.key);
        if (!cipher.open_into(b.sealed, b.out)) state.SkipWithError("open failed");
        benchmark::DoNotOptimize(b.out.data());
      },
      [&] { b.raw_decrypt(); });
}

// Carries both extra costs, a new state and a returned plaintext buffer, against a raw call that
// has neither.
void OpenVsRaw(benchmark::State& state) {
  Buffers b(static_cast<std::size_t>(state.range(0)));
  Alternating(state, [&] {
        CipherState cipher(b.key);
        auto r = cipher.open(b.sealed);
        if (!r) state.SkipWithError("open failed");
        benchmark::DoNotOptimize(r->data());
      },
      [&] { b.raw_decrypt(); });
}

}  // namespace

// The sizes are 64 KiB and 1 MiB, so the fixed cost per message weighs more in the first than in
// the second.
BENCHMARK(SealIntoVsRaw)->Arg(64 << 10)->Arg(1 << 20);
BENCHMARK(SealVsRaw)->Arg(64 << 10)->Arg(1 << 20);
BENCHMARK(OpenIntoVsRaw)->Arg(64 << 10)->Arg(1 << 20);
BENCHMARK(OpenVsRaw)->Arg(64 << 10)->Arg(1 << 20);
BENCHMARK(RawEncrypt)->Arg(64 << 10)->Arg(1 << 20);
BENCHMARK(SealInto)->Arg(64 << 10)->Arg(1 << 20);
BENCHMARK(Seal)->Arg(64 << 10)->Arg(1 << 20);
BENCHMARK(RawDecrypt)->Arg(64 << 10)->Arg(1 << 20);
BENCHMARK(OpenInto)->Arg(64 << 10)->Arg(1 << 20);
BENCHMARK(Open)->Arg(64 << 10)->Arg(1 << 20);

BENCHMARK_MAIN();
