/*
 * Converts handshake messages to and from a binary form and keeps the running SHA-256 transcript
 * of a handshake. A message is its variant index followed by its fields in a fixed order, which
 * decode must read exactly as encode writes them. The Offer and Auth fields come from helpers
 * shared with encode_offer_body and encode_auth_body, so both forms stay byte for byte alike. A
 * Transcript starts from the session and both identities, grows through append, and its hash can
 * go into signature_context.
 */
#include "common/handshake.hpp"

#include <sodium.h>

namespace orvel::common {

namespace {

// Must equal the number of alternatives in HandshakeMessage's variant, since decode passes it as
// the bound for the index.
constexpr std::uint32_t kMessageVariants = 6;

void write_offer_fields(Writer& w, const Bytes32& ephemeral, const std::optional<PasswordParams>& password,
                        std::optional<std::uint32_t> locked_out_secs) {
  w.raw(ephemeral);
  // Each optional field writes its tag even when absent, which is how decode knows whether a value
  // follows.
  w.option_tag(password.has_value());
  if (password) write(w, *password);
  w.option_tag(locked_out_secs.has_value());
  if (locked_out_secs) w.u32(*locked_out_secs);
}

void write_auth_fields(Writer& w, AuthMode mode, const std::optional<Bytes>& spake) {
  write(w, mode);
  w.option_tag(spake.has_value());
  if (spake) w.bytes(*spake);
}

void put_u32_be(std::uint8_t* out, std::uint32_t v) {
  // Most significant byte first: 0x01020304 is stored as 01 02 03 04, whatever the byte order of
  // the machine.
  for (int i = 0; i < 4; ++i) out[i] = static_cast<std::uint8_t>(v >> (24 - 8 * i));
}

}  // namespace

void write(Writer& w, const Verdict& verdict) {
  // The index is the position in the variant, 0 for Accepted and 1 for Rejected, so reordering the
  // alternatives would change the format.
  w.index(static_cast<std::uint32_t>(verdict.value.index()));
  if (auto* a = std::get_if<Verdict::Accepted>(&verdict.value)) {
    write(w, a->mode);
    w.raw(a->mac);
  } else {
    write(w, std::get<Verdict::Rejected>(verdict.value).reason);
  }
}

Decoded<Verdict> read_verdict(Reader& r) {
  ORVEL_TRY(auto index, r.index(2));
  if (index == 0) {
    Verdict::Accepted a;
    ORVEL_TRY(a.mode, read_auth_mode(r));
    ORVEL_TRY(a.mac, r.raw<32>());
    return Verdict{a};
  }
  ORVEL_TRY(auto reason, read_reject_reason(r));
  return Verdict{Verdict::Rejected{std::move(reason)}};
}

Bytes HandshakeMessage::encode() const {
  Writer w;
  w.index(static_cast<std::uint32_t>(value.index()));
  struct Visitor {
    Writer& w;
    void operator()(const Hello& m) { w.raw(m.ephemeral); }
    void operator()(const Offer& m) {
      write_offer_fields(w, m.ephemeral, m.password, m.locked_out_secs);
      w.prefixed(m.signature);
    }
    void operator()(const Auth& m) {
      write_auth_fields(w, m.mode, m.spake);
      w.prefixed(m.signature);
    }
    void operator()(const PasswordReply& m) { w.bytes(m.spake); }
    void operator()(const Confirm& m) { w.raw(m.mac); }
    void operator()(const Verdict& m) { write(w, m.verdict); }
  };
  // std::visit needs an overload for every alternative, so a new message type has to be handled
  // here to compile. The switch in decode has no such check.
  std::visit(Visitor{w}, value);
  return w.take();
}

Decoded<HandshakeMessage> HandshakeMessage::decode(ByteView input) {
  Reader r(input);
  ORVEL_TRY(auto index, r.index(kMessageVariants));
  switch (index) {
    case 0: {
      Hello m;
      ORVEL_TRY(m.ephemeral, r.raw<32>());
      return HandshakeMessage{m};
    }
    case 1: {
      Offer m;
      ORVEL_TRY(m.ephemeral, r.raw<32>());
      ORVEL_TRY(bool has_password, r.option_tag());
      if (has_password) {
        ORVEL_TRY(m.password, read_password_params(r));
      }
      ORVEL_TRY(bool has_lockout, r.option_tag());
      if (has_lockout) {
        ORVEL_TRY(m.locked_out_secs, r.u32());
      }
      // The signature is written with prefixed, unlike the raw ephemeral key, so it has to be read
      // back with prefixed too.
      ORVEL_TRY(m.signature, r.prefixed<64>());
      return HandshakeMessage{std::move(m)};
    }
    case 2: {
      Auth m;
      ORVEL_TRY(m.mode, read_auth_mode(r));
      ORVEL_TRY(bool has_spake, r.option_tag());
      if (has_spake) {
        ORVEL_TRY(m.spake, r.bytes());
      }
      ORVEL_TRY(m.signature, r.prefixed<64>());
      return HandshakeMessage{std::move(m)};
    }
    case 3: {
      PasswordReply m;
      ORVEL_TRY(m.spake, r.bytes());
      return HandshakeMessage{std::move(m)};
    }
    case 4: {
      Confirm m;
      ORVEL_TRY(m.mac, r.raw<32>());
      return HandshakeMessage{m};
    }
    // Index 5, the verdict. The Verdict built here is the message's nested type, wrapped around
    // the one read_verdict returns.
    default: {
      ORVEL_TRY(auto verdict, read_verdict(r));
      return HandshakeMessage{Verdict{std::move(verdict)}};
    }
  }
}

// Gives the Offer fields without the variant index and the signature, so the bytes can be built
// before a signature exists.
Bytes encode_offer_body(const Bytes32& ephemeral, const std::optional<PasswordParams>& password,
                        std::optional<std::uint32_t> locked_out_secs) {
  Writer w(64);
  write_offer_fields(w, ephemeral, password, locked_out_secs);
  return w.take();
}

Bytes encode_auth_body(AuthMode mode, const std::optional<Bytes>& spake) {
  Writer w(48);
  write_auth_fields(w, mode, spake);
  return w.take();
}

// No separator or length is needed between the parts: the hash is always the last 32 bytes. A
// 10-byte label gives 42 bytes.
Bytes signature_context(std::string_view label, const Bytes32& transcript_hash) {
  Bytes out;
  out.reserve(label.size() + 32);
  out.insert(out.end(), label.begin(), label.end());
  out.insert(out.end(), transcript_hash.begin(), transcript_hash.end());
  return out;
}

Transcript::Transcript(std::uint64_t session_id, std::uint32_t controller_id, const Bytes32& controller_key,
                       std::uint32_t target_id, const Bytes32& target_key) {
  crypto_hash_sha256_init(&state_);
  // The fields after the label take 8 + 4 + 32 + 4 + 32 = 80 bytes, which leaves 18 for the label;
  // a label of another length needs another array size. The session id then starts at 18, the
  // controller at 26 and the target at 62. Swapping controller and target changes the hash, so
  // both ends must pass them in the same roles.
  std::array<std::uint8_t, 98> start{};
  std::size_t at = 0;
  for (char c : kHandshakeLabel) start[at++] = static_cast<std::uint8_t>(c);
  for (int i = 0; i < 8; ++i) start[at++] = static_cast<std::uint8_t>(session_id >> (56 - 8 * i));
  put_u32_be(&start[at], controller_id);
  at += 4;
  for (auto b : controller_key) start[at++] = b;
  put_u32_be(&start[at], target_id);
  at += 4;
  for (auto b : target_key) start[at++] = b;
  feed(start);
}

void Transcript::feed(ByteView data) { crypto_hash_sha256_update(&state_, data.data(), data.size()); }

void Transcript::append(std::string_view label, ByteView data) {
  std::uint8_t len[4];
  // The lengths keep the boundaries in the hash: label "ab" with data "c" feeds 2, ab, 1, c, while
  // "a" with "bc" feeds 1, a, 2, bc. The order of append calls counts as well.
  put_u32_be(len, static_cast<std::uint32_t>(label.size()));
  feed(len);
  feed(ByteView(reinterpret_cast<const std::uint8_t*>(label.data()), label.size()));
  put_u32_be(len, static_cast<std::uint32_t>(data.size()));
  feed(len);
  feed(data);
}

Bytes32 Transcript::hash() const {
  // Finalising uses up a hash state, so it is done on a copy. The transcript can go on growing and
  // be hashed again at a later step.
  crypto_hash_sha256_state copy = state_;
  Bytes32 out;
  crypto_hash_sha256_final(&copy, out.data());
  return out;
}

}  // namespace orvel::common
