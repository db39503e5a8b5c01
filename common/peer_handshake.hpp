// The two state machines of the peer handshake. They do no I/O and keep no timers: the
// session feeds them received messages, sends what they return and applies its own limits.
// The controller's Argon2id hash is computed by the caller (hash_password, on a blocking
// pool) between on_offer and send_auth.
#pragma once

#include <cstdint>
#include <expected>
#include <optional>
#include <string>
#include <string_view>
#include <variant>
#include <vector>

#include "common/auth.hpp"
#include "common/crypto.hpp"
#include "common/handshake.hpp"
#include "common/spake2.hpp"

namespace orvel::common {

// HKDF info labels of the key schedule.
inline constexpr std::string_view kKeyLabelC2t = "orvel c2t";              // 9 bytes
inline constexpr std::string_view kKeyLabelT2c = "orvel t2c";              // 9 bytes
inline constexpr std::string_view kKeyLabelConfirmC = "orvel confirm-c";   // 15 bytes
inline constexpr std::string_view kKeyLabelConfirmT = "orvel confirm-t";   // 15 bytes

// c2t seals controller -> target, t2c the other way; the confirm keys only make the tags.
struct SessionKeys {
  Key32 c2t;
  Key32 t2c;
  Key32 confirm_c;
  Key32 confirm_t;
};

struct HandshakeError {
  enum class Kind { Malformed, Unexpected, BadSignature, ConfirmationFailed, BadPasswordParams, Rejected, Crypto };
  Kind kind = Kind::Unexpected;
  RejectReason reason{};               // for Rejected
  CryptoError crypto = CryptoError{};  // for Crypto

  static HandshakeError of(Kind kind) { return HandshakeError{kind, {}, {}}; }
  static HandshakeError rejected(RejectReason r) { return HandshakeError{Kind::Rejected, std::move(r), {}}; }
  static HandshakeError crypto_error(CryptoError e) { return HandshakeError{Kind::Crypto, {}, e}; }

  // "malformed handshake message", ..., "rejected by peer: {}", "crypto error: {}"
  std::string text() const;
  bool operator==(const HandshakeError&) const = default;
};

template <class T>
using HandshakeResult = std::expected<T, HandshakeError>;

enum class AuthCheck { NoPassword, PasswordOk, NeedsConsent, PasswordMismatch };

struct TargetStep {
  struct Send {
    HandshakeMessage message;
  };
  struct AwaitConfirm {};
  struct Authenticated {
    AuthCheck check;
  };
  std::variant<Send, AwaitConfirm, Authenticated> value;
};

// The target's session password: its Argon2id parameters and the 32-byte hash (verifier).
struct TargetPassword {
  PasswordParams params;
  Key32 verifier;
};

// What the target hands the session on acceptance.
struct Admission {
  HandshakeMessage verdict;  // Verdict Accepted, to send
  AuthMode mode = AuthMode::Open;
  SessionKeys keys;
};

class TargetHandshake {
 public:
  enum class State { AwaitHello, Offered, AwaitConfirm, Authenticated, Finished };

  TargetHandshake(std::uint64_t session_id, std::uint32_t controller_id, const PublicKey& controller_key,
                  std::uint32_t own_id, const PublicKey& own_key, std::optional<TargetPassword> password,
                  std::optional<std::uint32_t> locked_out_secs);

  // For Hello, Auth and Confirm; every error is final.
  HandshakeResult<TargetStep> step(const SigningKey& identity, const HandshakeMessage& message);
  // Only after NoPassword, PasswordOk or NeedsConsent (never after PasswordMismatch).
  HandshakeResult<Admission> accept();
  // Allowed in every state; ends the handshake.
  HandshakeMessage reject(RejectReason reason);

  State state() const { return state_; }

 private:
  HandshakeResult<TargetStep> on_hello(const SigningKey& identity, const HandshakeMessage::Hello& hello);
  HandshakeResult<TargetStep> on_auth(const HandshakeMessage::Auth& auth);
  HandshakeResult<TargetStep> on_confirm(const HandshakeMessage::Confirm& confirm);

  Transcript transcript_;
  std::uint32_t controller_id_;
  PublicKey controller_key_;
  std::uint32_t own_id_;
  Key32 ephemeral_;
  std::optional<Key32> shared_;
  std::optional<TargetPassword> password_;
  std::optional<std::uint32_t> locked_out_secs_;
  std::optional<Key32> spake_key_;
  AuthMode mode_ = AuthMode::Open;
  std::optional<AuthCheck> check_;
  std::optional<SessionKeys> keys_;
  State state_ = State::AwaitHello;
};

struct OfferInfo {
  std::optional<PasswordParams> password;
  std::optional<std::uint32_t> locked_out_secs;
};

struct ControllerStep {
  struct Send {
    HandshakeMessage message;  // Confirm
  };
  struct Established {
    AuthMode mode;
    SessionKeys keys;
  };
  std::variant<Send, Established> value;
};

class ControllerHandshake {
 public:
  enum class State { AwaitOffer, Offered, AwaitPasswordReply, AwaitVerdict, Finished };

  struct Started;
  // Returns the state machine and the Hello to send.
  static Started start(std::uint64_t session_id, std::uint32_t own_id, const PublicKey& own_key,
                       std::uint32_t target_id, const PublicKey& target_key);

  // Leaves the state as it was on error; the caller then gives up the handshake.
  HandshakeResult<OfferInfo> on_offer(const HandshakeMessage& message);
  // `password_hash` is hash_password(typed password, offer's parameters), for mode Password.
  HandshakeResult<std::vector<HandshakeMessage>> send_auth(const SigningKey& identity, AuthMode mode,
                                                           std::optional<Key32> password_hash);
  // For PasswordReply and Verdict; every error is final.
  HandshakeResult<ControllerStep> on_message(const HandshakeMessage& message);

  State state() const { return state_; }

 private:
  ControllerHandshake(Transcript transcript) : transcript_(transcript) {}
  HandshakeMessage confirm(const std::optional<Key32>& spake_key);

  Transcript transcript_;
  std::uint32_t own_id_ = 0;
  PublicKey own_key_{};
  std::uint32_t target_id_ = 0;
  PublicKey target_key_{};
  Key32 ephemeral_;
  std::optional<Key32> shared_;
  std::optional<Spake2State> spake_;
  std::optional<SessionKeys> keys_;
  State state_ = State::AwaitOffer;
};

struct ControllerHandshake::Started {
  ControllerHandshake handshake;
  HandshakeMessage hello;
};

// HKDF-SHA256: salt = transcript hash, ikm = X25519 secret (+ SPAKE2 key in password mode).
SessionKeys derive_session_keys(const Key32& x25519_secret, const std::optional<Key32>& spake_key,
                                const Bytes32& transcript_hash);
// HMAC-SHA256(key, transcript hash).
Bytes32 confirm_tag(const Key32& key, const Bytes32& transcript_hash);

}  // namespace orvel::common
