/*
 * Runs both ends of an authenticated key exchange as two state machines that turn incoming
 * messages into replies and, at the end, session keys. The messages go Hello, Offer, Auth,
 * PasswordReply in password mode only, Confirm, Verdict. Each end appends the same entries to its
 * own transcript in the same order, and signatures, keys and confirmation tags are computed over
 * its hash. One entry added early, late or differently therefore makes the next check fail on the
 * other end.
 */
#include "common/peer_handshake.hpp"

#include <fmt/format.h>

namespace orvel::common {

namespace {

using Kind = HandshakeError::Kind;

std::unexpected<HandshakeError> fail(Kind kind) { return std::unexpected(HandshakeError::of(kind)); }

// Tags are compared in constant time, so the duration does not tell how many leading bytes
// matched.
bool tags_equal(const Bytes32& a, const Bytes32& b) { return equal_constant_time(a, b); }

// A SPAKE2 finish that fails yields a key nobody can predict, so the confirmation fails.
Key32 finish_or_random(Spake2State& state, ByteView peer_message) {
  auto key = state.finish(peer_message);
  if (key) return std::move(*key);
  // The exchange goes on as usual after a bad message, so the target still sends its reply and the
  // mismatch shows only when the tags are compared.
  return Key32::random();
}

// Null both for a message that is no verdict and for a verdict that accepts.
const Verdict::Rejected* as_rejection(const HandshakeMessage& message) {
  auto* v = std::get_if<HandshakeMessage::Verdict>(&message.value);
  return v ? std::get_if<Verdict::Rejected>(&v->verdict.value) : nullptr;
}

}  // namespace

std::string HandshakeError::text() const {
  switch (kind) {
    case Kind::Malformed: return "malformed handshake message";
    case Kind::Unexpected: return "unexpected handshake message";
    case Kind::BadSignature: return "peer signature is invalid";
    case Kind::ConfirmationFailed: return "peer key confirmation failed";
    case Kind::BadPasswordParams: return "password parameters are not acceptable";
    case Kind::Rejected: return fmt::format("rejected by peer: {}", reason.text());
    case Kind::Crypto: return fmt::format("crypto error: {}", describe(crypto));
  }
  return "handshake error";
}

// The input is the X25519 secret, followed by the SPAKE2 key in password mode, bound to the
// transcript hash. Both ends must pass the hash as it stood before the Confirm entry; any
// difference in a secret or in the transcript gives unrelated keys.
SessionKeys derive_session_keys(const Key32& x25519_secret, const std::optional<Key32>& spake_key,
                                const Bytes32& transcript_hash) {
  SecretBytes ikm(x25519_secret.view());
  if (spake_key) ikm.append(spake_key->view());
  Key32 prk = hkdf_extract(transcript_hash, ikm.view());
  // The four keys come from one extracted key and differ only by label, so the confirmation tags
  // are never made with a traffic key.
  SessionKeys keys;
  hkdf_expand(prk, text_bytes(kKeyLabelC2t), keys.c2t.span());
  hkdf_expand(prk, text_bytes(kKeyLabelT2c), keys.t2c.span());
  hkdf_expand(prk, text_bytes(kKeyLabelConfirmC), keys.confirm_c.span());
  hkdf_expand(prk, text_bytes(kKeyLabelConfirmT), keys.confirm_t.span());
  return keys;
}

// Serves both directions: the controller's tag uses confirm_c over the hash before the Confirm
// entry, the target's uses confirm_t over the hash after it.
Bytes32 confirm_tag(const Key32& key, const Bytes32& transcript_hash) { return hmac_sha256(key.view(), transcript_hash); }

// ---- target ---------------------------------------------------------------------------------

TargetHandshake::TargetHandshake(std::uint64_t session_id, std::uint32_t controller_id,
                                 const PublicKey& controller_key, std::uint32_t own_id, const PublicKey& own_key,
                                 std::optional<TargetPassword> password, std::optional<std::uint32_t> locked_out_secs)
    : transcript_(session_id, controller_id, controller_key, own_id, own_key),
      controller_id_(controller_id),
      controller_key_(controller_key),
      own_id_(own_id),
      ephemeral_(Key32::random()),
      password_(std::move(password)),
      locked_out_secs_(locked_out_secs) {}

// Accepts a message only in the state that waits for it. An Auth that arrives while Hello is
// awaited matches no branch, keeps the preset Unexpected error and ends the handshake for good.
HandshakeResult<TargetStep> TargetHandshake::step(const SigningKey& identity, const HandshakeMessage& message) {
  State was = state_;
  state_ = State::Finished;  // moved on only on success
  HandshakeResult<TargetStep> result = fail(Kind::Unexpected);
  if (auto* hello = std::get_if<HandshakeMessage::Hello>(&message.value); hello && was == State::AwaitHello)
    result = on_hello(identity, *hello);
  else if (auto* auth = std::get_if<HandshakeMessage::Auth>(&message.value); auth && was == State::Offered)
    result = on_auth(*auth);
  else if (auto* confirm = std::get_if<HandshakeMessage::Confirm>(&message.value);
           confirm && was == State::AwaitConfirm)
    result = on_confirm(*confirm);
  // A failed step cannot be retried: the transcript may already hold the bad entry, so the secrets
  // are dropped as well.
  if (!result) {
    state_ = State::Finished;
    keys_.reset();
    shared_.reset();
    spake_key_.reset();
  }
  return result;
}

HandshakeResult<TargetStep> TargetHandshake::on_hello(const SigningKey& identity,
                                                      const HandshakeMessage::Hello& hello) {
  // The controller entered its Hello when it started, so this must be the first entry here too.
  transcript_.append(kEntryHello, hello.ephemeral);
  auto shared = x25519_shared(ephemeral_, hello.ephemeral);
  if (!shared) return std::unexpected(HandshakeError::crypto_error(shared.error()));
  shared_ = std::move(*shared);

  HandshakeMessage::Offer offer;
  offer.ephemeral = x25519_public(ephemeral_);
  // Only the parameters go out; the verifier stays here for the SPAKE2 step.
  if (password_) offer.password = password_->params;
  offer.locked_out_secs = locked_out_secs_;
  // The signature covers everything up to and including the offer body. It is appended only after
  // signing, because it cannot cover itself, and later hashes then include it.
  transcript_.append(kEntryOffer, encode_offer_body(offer.ephemeral, offer.password, offer.locked_out_secs));
  offer.signature = identity.sign(signature_context(kOfferSignatureLabel, transcript_.hash()));
  transcript_.append(kEntryOfferSignature, offer.signature);
  state_ = State::Offered;
  return TargetStep{TargetStep::Send{HandshakeMessage{std::move(offer)}}};
}

HandshakeResult<TargetStep> TargetHandshake::on_auth(const HandshakeMessage::Auth& auth) {
  transcript_.append(kEntryAuth, encode_auth_body(auth.mode, auth.spake));
  // The key is the one given at construction, not one taken from the message, so the signature
  // proves the expected controller.
  if (!verify_signature(controller_key_, signature_context(kAuthSignatureLabel, transcript_.hash()), auth.signature))
    return fail(Kind::BadSignature);
  transcript_.append(kEntryAuthSignature, auth.signature);

  if (auth.mode == AuthMode::Password && password_) {
    if (!auth.spake) return fail(Kind::Malformed);
    // The ids go in as controller, then target, matching side A in send_auth; swapped ids would
    // give different keys.
    Spake2State spake = spake2_start(Spake2Side::B, password_->verifier, controller_id_, own_id_);
    spake_key_ = finish_or_random(spake, *auth.spake);
    // Entered before Confirm arrives, since the controller also adds the reply before it derives
    // its keys.
    transcript_.append(kEntryPasswordReply, spake.message());
    mode_ = AuthMode::Password;
    state_ = State::AwaitConfirm;
    return TargetStep{TargetStep::Send{HandshakeMessage{HandshakeMessage::PasswordReply{spake.message()}}}};
  }
  // Without a password here the requested mode has no effect and Open is recorded.
  mode_ = password_ ? auth.mode : AuthMode::Open;
  state_ = State::AwaitConfirm;
  return TargetStep{TargetStep::AwaitConfirm{}};
}

HandshakeResult<TargetStep> TargetHandshake::on_confirm(const HandshakeMessage::Confirm& confirm) {
  // Taken before the Confirm entry is appended, because the controller computed its tag over this
  // same hash.
  Bytes32 h1 = transcript_.hash();
  SessionKeys keys = derive_session_keys(*shared_, spake_key_, h1);
  bool equal = tags_equal(confirm_tag(keys.confirm_c, h1), confirm.mac);
  transcript_.append(kEntryConfirm, confirm.mac);
  shared_.reset();
  spake_key_.reset();

  AuthCheck check;
  if (mode_ == AuthMode::Password) {
    // A wrong password is not an error of the step: the caller gets PasswordMismatch and can
    // answer through reject(), while accept() refuses it.
    check = equal ? AuthCheck::PasswordOk : AuthCheck::PasswordMismatch;
  } else if (!equal) {
    return fail(Kind::ConfirmationFailed);
  } else if (password_ && mode_ == AuthMode::Open) {
    // A password is set but the controller asked for Open. The refusal is itself a successful
    // step, and the derived keys are never stored, so a later accept() fails.
    state_ = State::Finished;
    return TargetStep{TargetStep::Send{
        HandshakeMessage{HandshakeMessage::Verdict{Verdict{Verdict::Rejected{RejectReason{RejectReason::PasswordRequired{}}}}}}}};
  } else if (password_) {
    // A password is set and the controller chose a mode that is neither Password nor Open, so the
    // decision is left to the caller.
    check = AuthCheck::NeedsConsent;
  } else {
    check = AuthCheck::NoPassword;
  }
  check_ = check;
  keys_ = std::move(keys);
  state_ = State::Authenticated;
  return TargetStep{TargetStep::Authenticated{check}};
}

// Works once, and only after on_confirm has stored the keys. The state is closed first, so a
// second call fails with Unexpected.
HandshakeResult<Admission> TargetHandshake::accept() {
  bool allowed = state_ == State::Authenticated && check_ && *check_ != AuthCheck::PasswordMismatch;
  state_ = State::Finished;
  if (!allowed) {
    keys_.reset();
    return fail(Kind::Unexpected);
  }
  // The transcript now includes the Confirm entry, so this tag also answers the controller's own
  // tag.
  Bytes32 tag = confirm_tag(keys_->confirm_t, transcript_.hash());
  Admission admission{HandshakeMessage{HandshakeMessage::Verdict{Verdict{Verdict::Accepted{mode_, tag}}}}, mode_,
                      std::move(*keys_)};
  // Moving out of an optional leaves it engaged, so it is emptied explicitly.
  keys_.reset();
  return admission;
}

// Can be called in any state; afterwards neither step() nor accept() can succeed.
HandshakeMessage TargetHandshake::reject(RejectReason reason) {
  state_ = State::Finished;
  keys_.reset();
  shared_.reset();
  spake_key_.reset();
  return HandshakeMessage{HandshakeMessage::Verdict{Verdict{Verdict::Rejected{std::move(reason)}}}};
}

// ---- controller -----------------------------------------------------------------------------

ControllerHandshake::Started ControllerHandshake::start(std::uint64_t session_id, std::uint32_t own_id,
                                                        const PublicKey& own_key, std::uint32_t target_id,
                                                        const PublicKey& target_key) {
  // Controller first, then target, as in the target's constructor; the order is part of what both
  // ends hash.
  ControllerHandshake h(Transcript(session_id, own_id, own_key, target_id, target_key));
  h.own_id_ = own_id;
  h.own_key_ = own_key;
  h.target_id_ = target_id;
  h.target_key_ = target_key;
  h.ephemeral_ = Key32::random();
  x25519_clamp(h.ephemeral_);
  PublicKey ephemeral = x25519_public(h.ephemeral_);
  h.transcript_.append(kEntryHello, ephemeral);
  h.state_ = State::AwaitOffer;
  return Started{std::move(h), HandshakeMessage{HandshakeMessage::Hello{ephemeral}}};
}

HandshakeResult<OfferInfo> ControllerHandshake::on_offer(const HandshakeMessage& message) {
  if (state_ != State::AwaitOffer) return fail(Kind::Unexpected);
  // The target may refuse instead of making an offer, and its reason is passed on.
  if (auto* rejected = as_rejection(message)) return std::unexpected(HandshakeError::rejected(rejected->reason));
  auto* offer = std::get_if<HandshakeMessage::Offer>(&message.value);
  if (!offer) return fail(Kind::Unexpected);
  // Checked before anything is returned, so the caller never derives a password hash with
  // parameters out of bounds.
  if (offer->password && !offer->password->within_bounds()) return fail(Kind::BadPasswordParams);

  // The body is encoded again from the received fields with the function the target used, giving
  // the bytes it signed.
  transcript_.append(kEntryOffer, encode_offer_body(offer->ephemeral, offer->password, offer->locked_out_secs));
  if (!verify_signature(target_key_, signature_context(kOfferSignatureLabel, transcript_.hash()), offer->signature))
    return fail(Kind::BadSignature);
  transcript_.append(kEntryOfferSignature, offer->signature);
  auto shared = x25519_shared(ephemeral_, offer->ephemeral);
  if (!shared) return std::unexpected(HandshakeError::crypto_error(shared.error()));
  shared_ = std::move(*shared);
  state_ = State::Offered;
  // The caller picks the mode from this and, for Password, prepares the hash that send_auth needs.
  return OfferInfo{offer->password, offer->locked_out_secs};
}

HandshakeResult<std::vector<HandshakeMessage>> ControllerHandshake::send_auth(const SigningKey& identity,
                                                                              AuthMode mode,
                                                                              std::optional<Key32> password_hash) {
  // The target verifies against own_key_, so another identity would only yield a signature it
  // refuses. These two checks change nothing, and the caller may call again with correct
  // arguments.
  if (state_ != State::Offered || identity.public_key() != own_key_) return fail(Kind::Unexpected);
  if (mode == AuthMode::Password && !password_hash) return fail(Kind::Unexpected);

  HandshakeMessage::Auth auth;
  auth.mode = mode;
  if (mode == AuthMode::Password) {
    spake_.emplace(spake2_start(Spake2Side::A, *password_hash, own_id_, target_id_));
    auth.spake = spake_->message();
  }
  transcript_.append(kEntryAuth, encode_auth_body(auth.mode, auth.spake));
  auth.signature = identity.sign(signature_context(kAuthSignatureLabel, transcript_.hash()));
  transcript_.append(kEntryAuthSignature, auth.signature);

  std::vector<HandshakeMessage> out;
  out.push_back(HandshakeMessage{std::move(auth)});
  // With SPAKE2 the keys depend on the target's reply, so Auth goes out alone. Otherwise
  // everything is known already and Confirm follows at once, giving two messages to send in this
  // order.
  if (spake_) {
    state_ = State::AwaitPasswordReply;
  } else {
    out.push_back(confirm(std::nullopt));
  }
  return out;
}

// Needs shared_ from on_offer and uses it up. The keys are kept for checking the verdict and are
// handed out only after that.
HandshakeMessage ControllerHandshake::confirm(const std::optional<Key32>& spake_key) {
  Bytes32 h1 = transcript_.hash();
  keys_ = derive_session_keys(*shared_, spake_key, h1);
  shared_.reset();
  Bytes32 tag = confirm_tag(keys_->confirm_c, h1);
  // Appended after the tag is computed, as the target does, so that both ends hash the same bytes
  // for the verdict.
  transcript_.append(kEntryConfirm, tag);
  state_ = State::AwaitVerdict;
  return HandshakeMessage{HandshakeMessage::Confirm{tag}};
}

HandshakeResult<ControllerStep> ControllerHandshake::on_message(const HandshakeMessage& message) {
  State was = state_;
  // Closed unless a branch succeeds; for a password reply, confirm() moves the state on to
  // AwaitVerdict.
  state_ = State::Finished;
  auto give_up = [this](HandshakeError e) -> HandshakeResult<ControllerStep> {
    keys_.reset();
    shared_.reset();
    spake_.reset();
    return std::unexpected(std::move(e));
  };
  if (auto* rejected = as_rejection(message)) return give_up(HandshakeError::rejected(rejected->reason));

  if (auto* reply = std::get_if<HandshakeMessage::PasswordReply>(&message.value);
      reply && was == State::AwaitPasswordReply) {
    // Must precede confirm(), whose hash has to cover the reply as the target's does.
    transcript_.append(kEntryPasswordReply, reply->spake);
    Key32 spake_key = finish_or_random(*spake_, reply->spake);
    spake_.reset();
    return ControllerStep{ControllerStep::Send{confirm(spake_key)}};
  }
  if (auto* v = std::get_if<HandshakeMessage::Verdict>(&message.value); v && was == State::AwaitVerdict) {
    const auto& accepted = std::get<Verdict::Accepted>(v->verdict.value);  // rejections handled above
    // Only a target that derived the same keys and saw the same Confirm can produce this tag, so
    // the keys are released after it matches.
    if (!tags_equal(confirm_tag(keys_->confirm_t, transcript_.hash()), accepted.mac))
      return give_up(HandshakeError::of(Kind::ConfirmationFailed));
    SessionKeys keys = std::move(*keys_);
    keys_.reset();
    return ControllerStep{ControllerStep::Established{accepted.mode, std::move(keys)}};
  }
  // Also reached by a fitting message at the wrong time, such as a PasswordReply when no password
  // was used.
  return give_up(HandshakeError::of(Kind::Unexpected));
}

}  // namespace orvel::common
