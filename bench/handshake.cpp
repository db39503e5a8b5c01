// Whole in-memory handshakes, and the Argon2id hash that password mode adds on each side.
#include <benchmark/benchmark.h>

#include "common/peer_handshake.hpp"

using namespace orvel::common;

namespace {

// Runs both sides of a handshake in one thread by handing each side's messages straight to the
// other, so the timings hold protocol and key work but no transport. A pair of signing keys is
// generated once per benchmark, outside the timed loop, and run() drives fresh handshake objects
// with them in every iteration. The password hash is made before the handshake loop and timed in a
// benchmark of its own.
struct Points {
  SigningKey controller = SigningKey::generate();
  SigningKey target = SigningKey::generate();
};

// The reference points into v, so v must outlive it. If v holds another alternative, std::get
// throws std::bad_variant_access and run() does not get to return false.
template <class T, class V>
const T& as(const V& v) {
  return std::get<T>(v.value);
}

// One handshake from Hello to the controller's Established; the verifier and the typed
// password's hash are given, as the caller computes them apart.
bool run(const Points& p, std::optional<TargetPassword> password, std::optional<Key32> typed_hash) {
  const bool with_password = password.has_value();
  TargetHandshake target(1, 10, p.controller.public_key(), 20, p.target.public_key(), std::move(password),
                         std::nullopt);
  auto [controller, hello] = ControllerHandshake::start(1, 10, p.controller.public_key(), 20, p.target.public_key());
  // Only the Hello goes through encode and decode here; the later messages are passed on as
  // objects.
  auto offer = target.step(p.target, HandshakeMessage::decode(hello.encode()).value());
  if (!offer || !controller.on_offer(as<TargetStep::Send>(*offer).message)) return false;
  AuthMode mode = with_password ? AuthMode::Password : AuthMode::Open;
  auto sent = controller.send_auth(p.controller, mode, std::move(typed_hash));
  if (!sent) return false;
  auto answer = target.step(p.target, (*sent)[0]);
  if (!answer) return false;
  // In open mode send_auth has already supplied the confirm as its second message. In password
  // mode this is a placeholder, replaced below by the controller's reply to the target's answer.
  HandshakeMessage confirm = with_password ? HandshakeMessage{HandshakeMessage::Confirm{}} : (*sent)[1];
  if (with_password) {
    auto c = controller.on_message(as<TargetStep::Send>(*answer).message);
    if (!c) return false;
    confirm = as<ControllerStep::Send>(*c).message;
  }
  if (!target.step(p.target, confirm)) return false;
  auto admitted = target.accept();
  if (!admitted) return false;
  auto end = controller.on_message(admitted->verdict);
  return end.has_value();
}

// Shared by the precomputed verifier and the timed hash, so the hash measured alone is the same
// work the handshake benchmark leaves out.
const PasswordParams kServiceParams{{1, 2, 3}, 19456, 2, 1};

void HandshakeOpen(benchmark::State& state) {
  Points p;
  for (auto _ : state)
    if (!run(p, std::nullopt, std::nullopt)) state.SkipWithError("handshake failed");
}
BENCHMARK(HandshakeOpen)->Unit(benchmark::kMicrosecond);

void HandshakePasswordWithoutArgon2(benchmark::State& state) {
  Points p;
  // Serves as the target's verifier and as the controller's typed hash, so the two sides agree.
  Key32 verifier = *hash_password("correct horse battery", kServiceParams);
  for (auto _ : state)
    if (!run(p, TargetPassword{kServiceParams, verifier}, verifier)) state.SkipWithError("handshake failed");
}
BENCHMARK(HandshakePasswordWithoutArgon2)->Unit(benchmark::kMicrosecond);

void Argon2idServiceParams(benchmark::State& state) {
  for (auto _ : state) {
    auto h = hash_password("correct horse battery", kServiceParams);
    benchmark::DoNotOptimize(h->data());
  }
}
BENCHMARK(Argon2idServiceParams)->Unit(benchmark::kMillisecond);

}  // namespace

BENCHMARK_MAIN();
