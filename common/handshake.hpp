// The peer handshake's messages and the running SHA-256 transcript both sides keep.
#pragma once

#include <array>
#include <cstdint>
#include <optional>
#include <string_view>
#include <variant>

#include <sodium/crypto_hash_sha256.h>

#include "common/auth.hpp"
#include "common/compact.hpp"

namespace orvel::common {

// Protocol constants both sides must share.
inline constexpr std::string_view kHandshakeLabel = "orvel-handshake-v1";   // 18 bytes
inline constexpr std::string_view kEntryHello = "hello";                    // controller's ephemeral key
inline constexpr std::string_view kEntryOffer = "offer";                    // offer body
inline constexpr std::string_view kEntryOfferSignature = "offer-sig";
inline constexpr std::string_view kEntryAuth = "auth";                      // auth body
inline constexpr std::string_view kEntryAuthSignature = "auth-sig";
inline constexpr std::string_view kEntryPasswordReply = "password-reply";   // target's SPAKE2 message
inline constexpr std::string_view kEntryConfirm = "confirm";                // controller's tag
inline constexpr std::string_view kOfferSignatureLabel = "orvel-offer";     // 11 bytes
inline constexpr std::string_view kAuthSignatureLabel = "orvel-auth";       // 10 bytes

using Bytes32 = std::array<std::uint8_t, 32>;
using Bytes64 = std::array<std::uint8_t, 64>;

struct Verdict {
  struct Accepted {
    AuthMode mode = AuthMode::Open;
    Bytes32 mac{};
    bool operator==(const Accepted&) const = default;
  };
  struct Rejected {
    RejectReason reason;
    bool operator==(const Rejected&) const = default;
  };
  std::variant<Accepted, Rejected> value;
  bool operator==(const Verdict&) const = default;
};

// The variants of HandshakeMessage, declared apart so that the message is default-constructible.
struct HandshakeHello {
  Bytes32 ephemeral{};
  bool operator==(const HandshakeHello&) const = default;
};
struct HandshakeOffer {
  Bytes32 ephemeral{};
  std::optional<PasswordParams> password;
  std::optional<std::uint32_t> locked_out_secs;
  Bytes64 signature{};
  bool operator==(const HandshakeOffer&) const = default;
};
struct HandshakeAuth {
  AuthMode mode = AuthMode::Open;
  std::optional<Bytes> spake;
  Bytes64 signature{};
  bool operator==(const HandshakeAuth&) const = default;
};
struct HandshakePasswordReply {
  Bytes spake;
  bool operator==(const HandshakePasswordReply&) const = default;
};
struct HandshakeConfirm {
  Bytes32 mac{};
  bool operator==(const HandshakeConfirm&) const = default;
};
// The target's verdict (variant 5).
struct HandshakeVerdict {
  Verdict verdict;
  bool operator==(const HandshakeVerdict&) const = default;
};

struct HandshakeMessage {
  using Hello = HandshakeHello;
  using Offer = HandshakeOffer;
  using Auth = HandshakeAuth;
  using PasswordReply = HandshakePasswordReply;
  using Confirm = HandshakeConfirm;
  using Verdict = HandshakeVerdict;
  using Value = std::variant<Hello, Offer, Auth, PasswordReply, Confirm, Verdict>;

  Value value;
  bool operator==(const HandshakeMessage&) const = default;

  Bytes encode() const;
  static Decoded<HandshakeMessage> decode(ByteView input);
};

void write(Writer& w, const Verdict& verdict);
Decoded<Verdict> read_verdict(Reader& r);

Bytes encode_offer_body(const Bytes32& ephemeral, const std::optional<PasswordParams>& password,
                        std::optional<std::uint32_t> locked_out_secs);
Bytes encode_auth_body(AuthMode mode, const std::optional<Bytes>& spake);
// label, then the 32-byte transcript hash
Bytes signature_context(std::string_view label, const Bytes32& transcript_hash);

// Running SHA-256 over the handshake; the controller's identity always comes first.
class Transcript {
 public:
  Transcript(std::uint64_t session_id, std::uint32_t controller_id, const Bytes32& controller_key,
             std::uint32_t target_id, const Bytes32& target_key);

  // u32 BE label length, label, u32 BE data length, data
  void append(std::string_view label, ByteView data);
  // Digest of everything so far; the transcript goes on as if it had not been taken.
  Bytes32 hash() const;

 private:
  void feed(ByteView data);
  crypto_hash_sha256_state state_;
};

}  // namespace orvel::common
