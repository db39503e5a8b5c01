/*
 * Drives the controller and target halves of the peer handshake against each other in memory,
 * without a network. The order is Hello, Offer, Auth, in password mode a PasswordReply, then
 * Confirm and a verdict. Honest runs carry each message from one side's result into the other's
 * next call. Hostile runs rebuild the transcript by hand, so that a message can be validly signed
 * and still wrong in one chosen way. Both sides must start from the same session, ids and public
 * keys, and entries must be appended in message order, or signatures and confirmation tags stop
 * matching.
 */
#include "common/peer_handshake.hpp"

#include "common/cipher.hpp"

#include <gtest/gtest.h>

#include <functional>

#include "test_util.hpp"

namespace orvel::common {
namespace {

using Kind = HandshakeError::Kind;

// Both sides get these same values, and the forged transcripts start from them too; a difference
// on one side would change its transcript hash.
constexpr std::uint64_t kSession = 0x5E55;
constexpr std::uint32_t kControllerId = 1001;
constexpr std::uint32_t kTargetId = 2002;
// Low Argon2id costs keep the tests fast; still inside the accepted bounds.
const PasswordParams kParams{testing::filled<16>(0x5A), 8192, 1, 1};

// Sends a message through its encoded form, so the receiving side works on what survives encoding
// and decoding and not on the sender's own object.
HandshakeMessage wire(const HandshakeMessage& m) {
  auto decoded = HandshakeMessage::decode(m.encode());
  EXPECT_TRUE(decoded);
  return *decoded;
}

// Works for messages and for steps, since both keep their alternatives in a member called value. A
// wrong alternative records a failure and then std::get throws, which ends the test. The result
// refers into the argument, so the argument must outlive it.
template <class T, class V>
const T& as(const V& v) {
  EXPECT_TRUE(std::holds_alternative<T>(v.value));
  return std::get<T>(v.value);
}

// The long-term signing keys of both ends. Each side is built with both public keys, while the
// private keys are handed over per call, which lets a test sign with a different one.
struct Points {
  SigningKey controller = SigningKey::generate();
  SigningKey target = SigningKey::generate();

  // Without a password the target is an open one. With one, the target holds only the hash made
  // under params, and the controller has to repeat that hash from the parameters in the offer.
  TargetHandshake make_target(std::optional<std::string> password, std::optional<std::uint32_t> locked_out = {},
                              PasswordParams params = kParams) const {
    std::optional<TargetPassword> p;
    if (password) p = TargetPassword{params, *hash_password(*password, params)};
    return TargetHandshake(kSession, kControllerId, controller.public_key(), kTargetId, target.public_key(),
                           std::move(p), locked_out);
  }
  // Started holds the controller and the Hello it wants sent, so callers unpack both at once.
  ControllerHandshake::Started make_controller() const {
    return ControllerHandshake::start(kSession, kControllerId, controller.public_key(), kTargetId,
                                      target.public_key());
  }
};

// ---- the message sequence, end to end in memory ------------------------------------------------

struct Row {
  const char* name;
  std::optional<std::string> target_password;
  // Seconds of lockout the target announces in its offer. This alone rejects nothing; the
  // rejection comes from policy.
  std::optional<std::uint32_t> locked_out;
  // The mode the controller asks for, which can differ from the mode it ends with: an open target
  // asked for Authorized still ends as Open.
  AuthMode mode;
  // What the user types at the controller. A row that sets it needs a target password too, because
  // hashing uses the parameters from the offer.
  std::optional<std::string> typed;
  // Target's outcome after Confirm; none when it answers with a verdict itself.
  std::optional<AuthCheck> check;
  // The target daemon's decision: accept when empty.
  std::optional<RejectReason::Value> policy;
  // Controller's end: the mode when accepted, else the reason.
  std::variant<AuthMode, RejectReason::Value> end;
};

// One loop plays every row from Hello to verdict and compares both ends. The check that the target
// reports and the policy applied to it are separate columns, because the handshake only reports
// how authentication went and the caller decides whether to admit.
TEST(PeerHandshake, MessageSequenceForEveryModeAndOutcome) {
  using R = RejectReason;
  // Take "password wrong": hunter23 is typed against hunter22, the Confirm step succeeds with
  // PasswordMismatch, policy turns that into WrongPassword{2}, and the controller ends with that
  // same reason. In "locked out" the password is right and the check is PasswordOk, yet policy
  // still rejects.
  const Row rows[] = {
      {"open", {}, {}, AuthMode::Authorized, {}, AuthCheck::NoPassword, {}, AuthMode::Open},
      {"open, controller names open", {}, {}, AuthMode::Open, {}, AuthCheck::NoPassword, {}, AuthMode::Open},
      {"open, busy", {}, {}, AuthMode::Open, {}, AuthCheck::NoPassword, R::Busy{}, R::Busy{}},
      {"password right", "hunter22", {}, AuthMode::Password, "hunter22", AuthCheck::PasswordOk, {}, AuthMode::Password},
      {"password wrong", "hunter22", {}, AuthMode::Password, "hunter23", AuthCheck::PasswordMismatch,
       R::WrongPassword{2}, R::WrongPassword{2}},
      {"password wrong, now locked out", "hunter22", {}, AuthMode::Password, "hunter23", AuthCheck::PasswordMismatch,
       R::LockedOut{300}, R::LockedOut{300}},
      {"locked out", "hunter22", 300u, AuthMode::Password, "hunter22", AuthCheck::PasswordOk, R::LockedOut{300},
       R::LockedOut{300}},
      {"authorized, consent", "hunter22", {}, AuthMode::Authorized, {}, AuthCheck::NeedsConsent, {},
       AuthMode::Authorized},
      {"authorized, denied", "hunter22", {}, AuthMode::Authorized, {}, AuthCheck::NeedsConsent, R::Denied{},
       R::Denied{}},
      {"authorized, timeout", "hunter22", {}, AuthMode::Authorized, {}, AuthCheck::NeedsConsent, R::Timeout{},
       R::Timeout{}},
      {"open asked of a password target", "hunter22", {}, AuthMode::Open, {}, std::nullopt, {},
       R::PasswordRequired{}},
  };
  // The long-term keys are shared by all rows, but each row gets a new target and controller,
  // since a handshake object serves one run.
  Points points;
  for (const Row& row : rows) {
    SCOPED_TRACE(row.name);
    TargetHandshake target = points.make_target(row.target_password, row.locked_out);
    auto [controller, hello] = points.make_controller();

    auto offer = target.step(points.target, wire(hello));
    ASSERT_TRUE(offer);
    // on_offer checks the target's signature and yields what the user interface needs: the
    // password parameters, if there are any, and the lockout time.
    auto info = controller.on_offer(wire(as<TargetStep::Send>(*offer).message));
    ASSERT_TRUE(info);
    EXPECT_EQ(info->password.has_value(), row.target_password.has_value());
    EXPECT_EQ(info->locked_out_secs, row.locked_out);

    std::optional<Key32> hash;
    // The salt and costs come from the offer and not from kParams, so the hash matches the
    // target's only if the parameters crossed the wire intact.
    if (row.typed) hash = *hash_password(*row.typed, *info->password);
    auto sent = controller.send_auth(points.controller, row.mode, std::move(hash));
    ASSERT_TRUE(sent);
    // In password mode only Auth can go out, because the Confirm depends on the target's
    // PasswordReply. In the other modes Auth and Confirm are ready together.
    ASSERT_EQ(sent->size(), row.mode == AuthMode::Password ? 1u : 2u);

    auto after_auth = target.step(points.target, wire((*sent)[0]));
    ASSERT_TRUE(after_auth);
    // A placeholder, replaced in both branches below.
    HandshakeMessage confirm{HandshakeMessage::Confirm{}};
    if (row.mode == AuthMode::Password) {
      // The PasswordReply gives the controller what it lacked, and its answer is the Confirm.
      auto reply = controller.on_message(wire(as<TargetStep::Send>(*after_auth).message));
      ASSERT_TRUE(reply);
      confirm = as<ControllerStep::Send>(*reply).message;
      EXPECT_EQ(controller.state(), ControllerHandshake::State::AwaitVerdict);
    } else {
      // Called only for its check: outside password mode the target has nothing to send after Auth
      // and waits for the Confirm.
      as<TargetStep::AwaitConfirm>(*after_auth);
      confirm = (*sent)[1];
    }

    auto checked = target.step(points.target, wire(confirm));
    ASSERT_TRUE(checked);
    HandshakeMessage verdict{HandshakeMessage::Confirm{}};
    std::optional<SessionKeys> target_keys;
    // Asking a password target for Open is the one row without a check. The target then answers
    // the Confirm with its own PasswordRequired verdict and is finished, so neither accept nor
    // reject is called.
    if (!row.check) {
      verdict = as<TargetStep::Send>(*checked).message;
      EXPECT_EQ(target.state(), TargetHandshake::State::Finished);
    } else {
      EXPECT_EQ(as<TargetStep::Authenticated>(*checked).check, *row.check);
      if (row.policy) {
        verdict = target.reject(RejectReason{*row.policy});
      } else {
        // accept produces the verdict message, the final mode and the target's session keys
        // together. The keys are kept for comparison with the controller's once it has read the
        // verdict.
        auto admitted = target.accept();
        ASSERT_TRUE(admitted);
        verdict = admitted->verdict;
        EXPECT_EQ(admitted->mode, std::get<AuthMode>(row.end));
        target_keys = std::move(admitted->keys);
      }
    }

    auto end = controller.on_message(wire(verdict));
    EXPECT_EQ(controller.state(), ControllerHandshake::State::Finished);
    // The alternative held by end tells which outcome to expect: a mode means an established
    // session, a reason means a rejection.
    if (auto* mode = std::get_if<AuthMode>(&row.end)) {
      ASSERT_TRUE(end) << end.error().text();
      const auto& established = as<ControllerStep::Established>(*end);
      EXPECT_EQ(established.mode, *mode);
      ASSERT_TRUE(target_keys);
      // Both sides derive the keys on their own, so equality shows that they agree on the secrets
      // and on the transcript. The two directions must still have different keys.
      EXPECT_TRUE(established.keys.c2t == target_keys->c2t);
      EXPECT_TRUE(established.keys.t2c == target_keys->t2c);
      EXPECT_FALSE(established.keys.c2t == established.keys.t2c);
    } else {
      ASSERT_FALSE(end);
      // The whole error is compared, so the numbers inside the reason, such as 2 attempts or 300
      // seconds, must arrive as well.
      EXPECT_EQ(end.error(), HandshakeError::rejected(RejectReason{std::get<RejectReason::Value>(row.end)}));
    }
  }
}

// Equal keys are not enough for a working channel, so this seals and opens real data in both
// directions.
TEST(PeerHandshake, SessionKeysSealForEachOther) {
  Points points;
  TargetHandshake target = points.make_target(std::nullopt);
  auto [controller, hello] = points.make_controller();
  auto offer = target.step(points.target, hello);
  ASSERT_TRUE(controller.on_offer(as<TargetStep::Send>(*offer).message));
  auto sent = *controller.send_auth(points.controller, AuthMode::Open, std::nullopt);
  // Auth must be stepped before Confirm, and accept works only after both.
  ASSERT_TRUE(target.step(points.target, sent[0]));
  ASSERT_TRUE(target.step(points.target, sent[1]));
  auto admitted = *target.accept();
  auto end = *controller.on_message(admitted.verdict);
  auto& keys = as<ControllerStep::Established>(end).keys;

  // Each direction pairs one sending and one receiving state made from the same key, the sender's
  // taken from one side's result and the receiver's from the other's.
  CipherState controller_tx(keys.c2t), target_rx(admitted.keys.c2t);
  CipherState target_tx(admitted.keys.t2c), controller_rx(keys.t2c);
  Bytes ping = testing::bytes_of("ping");
  EXPECT_EQ(*target_rx.open(*controller_tx.seal(ping)), ping);
  EXPECT_EQ(*controller_rx.open(*target_tx.seal(ping)), ping);
}

// ---- checks on the offer -------------------------------------------------------------------------

TEST(PeerHandshake, PasswordParameterBounds) {
  struct Case {
    std::uint32_t m, t, p;
    bool accepted;
  };
  // The accepted ranges are 8192 to 262144 for m, 1 to 10 for t and 1 to 4 for p, ends included.
  // Each refused row puts one value just outside, such as 8191 or 262145, and leaves the others
  // valid; the last two rows are the lowest and highest corners.
  const Case cases[] = {{8191, 1, 1, false}, {262145, 1, 1, false}, {8192, 0, 1, false}, {8192, 11, 1, false},
                        {8192, 1, 0, false}, {8192, 1, 5, false},   {8192, 1, 1, true},   {262144, 10, 4, true}};
  Points points;
  for (const auto& c : cases) {
    SCOPED_TRACE(testing::to_hex(Bytes{}) + std::to_string(c.m) + "/" + std::to_string(c.t) + "/" + std::to_string(c.p));
    PasswordParams params{kParams.salt, c.m, c.t, c.p};
    // The verifier never matters here, so skip hashing with costly parameters.
    TargetHandshake target(kSession, kControllerId, points.controller.public_key(), kTargetId,
                           points.target.public_key(), TargetPassword{params, Key32::random()}, std::nullopt);
    auto [controller, hello] = points.make_controller();
    auto offer = target.step(points.target, hello);
    auto info = controller.on_offer(as<TargetStep::Send>(*offer).message);
    if (c.accepted) {
      ASSERT_TRUE(info);
      // Accepted parameters must come out of the offer unchanged, salt included, or the controller
      // would compute a different hash.
      EXPECT_EQ(info->password, params);
    } else {
      ASSERT_FALSE(info);
      EXPECT_EQ(info.error().kind, Kind::BadPasswordParams);
    }
  }
}

TEST(PeerHandshake, SignaturesByTheWrongKeyAreRefused) {
  Points points;
  SigningKey stranger = SigningKey::generate();
  {
    TargetHandshake target = points.make_target(std::nullopt);
    auto [controller, hello] = points.make_controller();
    // The target side was built with its proper public key but signs with the stranger's key, so
    // the controller's check against the expected key fails.
    auto offer = target.step(stranger, hello);
    EXPECT_EQ(controller.on_offer(as<TargetStep::Send>(*offer).message).error().kind, Kind::BadSignature);
  }
  {
    // The target expects the server-vouched controller key; the Auth is signed by another.
    TargetHandshake target = points.make_target(std::nullopt);
    auto [controller, hello] = points.make_controller();
    auto offer_step = target.step(points.target, hello);
    const auto& offer = as<HandshakeMessage::Offer>(as<TargetStep::Send>(*offer_step).message);
    // Repeats the transcript an honest controller would have at this point: Hello, Offer, the
    // offer's signature, then the Auth body. With all of that correct, the signing key is the only
    // thing wrong.
    Transcript t(kSession, kControllerId, points.controller.public_key(), kTargetId, points.target.public_key());
    t.append(kEntryHello, as<HandshakeMessage::Hello>(hello).ephemeral);
    t.append(kEntryOffer, encode_offer_body(offer.ephemeral, offer.password, offer.locked_out_secs));
    t.append(kEntryOfferSignature, offer.signature);
    t.append(kEntryAuth, encode_auth_body(AuthMode::Open, std::nullopt));
    // The signature covers the hash up to and including the Auth body, under a label of its own,
    // so a signature made for an offer cannot stand in for one on an Auth.
    Signature sig = stranger.sign(signature_context(kAuthSignatureLabel, t.hash()));
    auto r = target.step(points.target, HandshakeMessage{HandshakeMessage::Auth{AuthMode::Open, std::nullopt, sig}});
    ASSERT_FALSE(r);
    EXPECT_EQ(r.error().kind, Kind::BadSignature);
    EXPECT_EQ(target.state(), TargetHandshake::State::Finished);
  }
  {
    // send_auth refuses an identity other than the one the transcript started with.
    TargetHandshake target = points.make_target(std::nullopt);
    auto [controller, hello] = points.make_controller();
    ASSERT_TRUE(controller.on_offer(as<TargetStep::Send>(*target.step(points.target, hello)).message));
    // The first call has the wrong identity. The second has the right one but names password mode
    // without a hash to run it with.
    EXPECT_EQ(controller.send_auth(stranger, AuthMode::Open, std::nullopt).error().kind, Kind::Unexpected);
    EXPECT_EQ(controller.send_auth(points.controller, AuthMode::Password, std::nullopt).error().kind,
              Kind::Unexpected);
  }
}

// A forged handshake partner built from the public pieces, to send what an honest side never would.
struct ForgedTranscript {
  Transcript t;
  // Starts from the same five values as an honest side. The test then appends entries itself, in
  // message order, before it takes a hash to sign.
  explicit ForgedTranscript(const Points& p)
      : t(kSession, kControllerId, p.controller.public_key(), kTargetId, p.target.public_key()) {}
};

// Each side must refuse such a key as soon as it arrives: the target at the Hello, the controller
// at the Offer.
TEST(PeerHandshake, LowOrderEphemeralKeysAreCryptoErrors) {
  Points points;
  const PublicKey low_order{};  // the all-zero key gives an all-zero shared secret
  {
    TargetHandshake target = points.make_target(std::nullopt);
    auto r = target.step(points.target, HandshakeMessage{HandshakeMessage::Hello{low_order}});
    ASSERT_FALSE(r);
    EXPECT_EQ(r.error(), HandshakeError::crypto_error(CryptoError::InvalidPublicKey));
    EXPECT_EQ(r.error().text(), "crypto error: invalid public key");
    EXPECT_EQ(target.state(), TargetHandshake::State::Finished);
  }
  {
    auto [controller, hello] = points.make_controller();
    ForgedTranscript f(points);
    f.t.append(kEntryHello, as<HandshakeMessage::Hello>(hello).ephemeral);
    f.t.append(kEntryOffer, encode_offer_body(low_order, std::nullopt, std::nullopt));
    // Signed with the target's real key over a matching transcript, so the refusal comes from the
    // ephemeral key and not from the signature.
    Signature sig = points.target.sign(signature_context(kOfferSignatureLabel, f.t.hash()));
    auto r = controller.on_offer(HandshakeMessage{HandshakeMessage::Offer{low_order, std::nullopt, std::nullopt, sig}});
    ASSERT_FALSE(r);
    EXPECT_EQ(r.error(), HandshakeError::crypto_error(CryptoError::InvalidPublicKey));
  }
}

// ---- confirmation and SPAKE2 failures --------------------------------------------------------------

// Runs a password handshake up to the target's answer to Confirm, letting the test tamper with
// the PasswordReply and the Confirm on their way.
HandshakeResult<TargetStep> run_to_confirm(const Points& points, TargetHandshake& target, AuthMode mode,
                                           std::optional<std::string> typed,
                                           const std::function<void(HandshakeMessage&)>& tamper_reply,
                                           const std::function<void(HandshakeMessage&)>& tamper_confirm) {
  // Password mode needs typed to be set and a target with a password. The target belongs to the
  // caller, who can go on to accept or reject it after this returns.
  auto [controller, hello] = points.make_controller();
  auto offer = target.step(points.target, hello);
  auto info = controller.on_offer(as<TargetStep::Send>(*offer).message);
  std::optional<Key32> hash;
  if (typed) hash = *hash_password(*typed, *info->password);
  auto sent = *controller.send_auth(points.controller, mode, std::move(hash));
  auto answer = target.step(points.target, sent[0]);
  HandshakeMessage confirm{HandshakeMessage::Confirm{}};
  if (mode == AuthMode::Password) {
    HandshakeMessage reply = as<TargetStep::Send>(*answer).message;
    // Runs in password mode only, since the other modes have no PasswordReply. The controller
    // reads the altered reply, so its Confirm is built on it.
    tamper_reply(reply);
    // A broken reply is not an error here: the controller is still expected to produce a Confirm,
    // and the failure shows up at the target.
    confirm = as<ControllerStep::Send>(*controller.on_message(reply)).message;
  } else {
    confirm = sent[1];
  }
  tamper_confirm(confirm);
  return target.step(points.target, confirm);
}

void nothing(HandshakeMessage&) {}
// Changes a single bit of the tag. std::get throws if the message is not a Confirm.
void flip_mac_bit(HandshakeMessage& m) { std::get<HandshakeMessage::Confirm>(m.value).mac[7] ^= 0x10; }

// The same damage has two meanings. Without a password a wrong tag can only be a failed handshake,
// so the step is an error. In password mode a wrong password also shows up as a tag that does not
// match, so the step succeeds and reports PasswordMismatch, leaving the caller to choose a
// verdict.
TEST(PeerHandshake, FlippedConfirmationBit) {
  Points points;
  {
    TargetHandshake target = points.make_target(std::nullopt);
    auto r = run_to_confirm(points, target, AuthMode::Open, {}, nothing, flip_mac_bit);
    ASSERT_FALSE(r);
    EXPECT_EQ(r.error().kind, Kind::ConfirmationFailed);
  }
  {
    TargetHandshake target = points.make_target("hunter22");
    auto r = run_to_confirm(points, target, AuthMode::Password, "hunter22", nothing, flip_mac_bit);
    ASSERT_TRUE(r);
    EXPECT_EQ(as<TargetStep::Authenticated>(*r).check, AuthCheck::PasswordMismatch);
  }
}

// The target itself must stop a caller that ignores the check. The refused accept does not use up
// the handshake, because reject still yields a proper verdict afterwards, with the 2 remaining
// attempts as its last byte.
TEST(PeerHandshake, AcceptAfterPasswordMismatchIsRefused) {
  Points points;
  TargetHandshake target = points.make_target("hunter22");
  auto r = run_to_confirm(points, target, AuthMode::Password, "wrong one", nothing, nothing);
  ASSERT_TRUE(r);
  ASSERT_EQ(as<TargetStep::Authenticated>(*r).check, AuthCheck::PasswordMismatch);
  auto accepted = target.accept();
  ASSERT_FALSE(accepted);
  EXPECT_EQ(accepted.error().kind, Kind::Unexpected);
  EXPECT_EQ(target.reject(RejectReason{RejectReason::WrongPassword{2}}).encode(), (Bytes{0x05, 0x01, 0x01, 0x02}));
}

TEST(PeerHandshake, BrokenPasswordReplyAtTheControllerIsAMismatch) {
  Points points;
  // Three ways to break the 33-byte reply: too short by its leading letter, empty, and carrying
  // the controller's letter 0x41 in place of the target's.
  const std::function<void(HandshakeMessage&)> tampers[] = {
      [](HandshakeMessage& m) {  // 32 bytes: side letter dropped
        auto& s = std::get<HandshakeMessage::PasswordReply>(m.value).spake;
        s.erase(s.begin());
      },
      [](HandshakeMessage& m) { std::get<HandshakeMessage::PasswordReply>(m.value).spake.clear(); },
      [](HandshakeMessage& m) { std::get<HandshakeMessage::PasswordReply>(m.value).spake[0] = 0x41; },
  };
  for (const auto& tamper : tampers) {
    TargetHandshake target = points.make_target("hunter22");
    // The typed password is right, so the mismatch is caused by the damaged reply alone.
    auto r = run_to_confirm(points, target, AuthMode::Password, "hunter22", tamper, nothing);
    ASSERT_TRUE(r);
    EXPECT_EQ(as<TargetStep::Authenticated>(*r).check, AuthCheck::PasswordMismatch);
  }
}

// A controller that does not know the password sends a broken SPAKE2 message and confirms as if
// the target's failed finish had produced a key of 32 zero bytes.
TEST(PeerHandshake, BrokenSpakeMessagesInAuthNeverPassAsThePassword) {
  Points points;
  // A target message from another session, reflected back with the controller's letter.
  Bytes replayed;
  {
    TargetHandshake earlier = points.make_target("hunter22");
    // The tamper hook only copies the reply and leaves it unchanged. The reply holds one letter
    // followed by 32 bytes.
    run_to_confirm(points, earlier, AuthMode::Password, "hunter22",
                   [&](HandshakeMessage& m) { replayed = std::get<HandshakeMessage::PasswordReply>(m.value).spake; },
                   nothing);
    ASSERT_EQ(replayed.size(), 33u);
  }
  // Replayed keeps the target's letter and serves as the wrong-side case. This copy gets the
  // controller's letter, so the letter alone no longer gives it away.
  Bytes reflected = replayed;
  reflected[0] = 0x41;
  Bytes invalid_point(33, 0xFF);
  invalid_point[0] = 0x41;
  Bytes thirty_two(32, 0x11);
  struct Case {
    const char* name;
    Bytes spake;
  };
  const Case cases[] = {{"empty", {}},
                        {"32 bytes", thirty_two},
                        {"wrong side", replayed},
                        {"invalid point", invalid_point},
                        {"reflected", reflected}};
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    TargetHandshake target = points.make_target("hunter22");
    // The exchange is done by hand because the test needs the ephemeral secret itself to derive
    // keys later, and a ControllerHandshake would keep it inside.
    Key32 secret = Key32::random();
    PublicKey ephemeral = x25519_public(secret);
    auto offer_step = target.step(points.target, HandshakeMessage{HandshakeMessage::Hello{ephemeral}});
    const auto& offer = as<HandshakeMessage::Offer>(as<TargetStep::Send>(*offer_step).message);

    ForgedTranscript f(points);
    f.t.append(kEntryHello, ephemeral);
    f.t.append(kEntryOffer, encode_offer_body(offer.ephemeral, offer.password, offer.locked_out_secs));
    f.t.append(kEntryOfferSignature, offer.signature);
    f.t.append(kEntryAuth, encode_auth_body(AuthMode::Password, c.spake));
    // Signed with the real controller key, so the target gets past the signature check and has to
    // deal with the SPAKE2 message.
    Signature sig = points.controller.sign(signature_context(kAuthSignatureLabel, f.t.hash()));
    // Appended only after signing, as a signature cannot cover itself. The hash taken for the
    // Confirm does include it.
    f.t.append(kEntryAuthSignature, sig);
    auto reply = target.step(points.target, HandshakeMessage{HandshakeMessage::Auth{AuthMode::Password, c.spake, sig}});
    // The target answers a broken message with an ordinary PasswordReply. The failure is not
    // visible until the Confirm.
    ASSERT_TRUE(reply);
    f.t.append(kEntryPasswordReply, as<HandshakeMessage::PasswordReply>(as<TargetStep::Send>(*reply).message).spake);

    // Taken after the PasswordReply entry, because the session keys and the confirmation tag both
    // depend on the transcript up to there.
    Bytes32 h1 = f.t.hash();
    // The X25519 secret and the transcript hash are the true ones, which leaves the password key
    // as the only guessed input.
    SessionKeys guessed = derive_session_keys(*x25519_shared(secret, offer.ephemeral), Key32{}, h1);
    auto r = target.step(points.target, HandshakeMessage{HandshakeMessage::Confirm{confirm_tag(guessed.confirm_c, h1)}});
    ASSERT_TRUE(r);
    EXPECT_EQ(as<TargetStep::Authenticated>(*r).check, AuthCheck::PasswordMismatch);
  }
}

// ---- state ---------------------------------------------------------------------------------------

TEST(PeerHandshake, OutOfOrderMessagesEndTheTarget) {
  Points points;
  TargetHandshake target = points.make_target(std::nullopt);
  auto [controller, hello] = points.make_controller();
  ASSERT_TRUE(target.step(points.target, hello));
  // A second Hello arrives when the target is waiting for Auth. The error is final, so what
  // follows is refused as well.
  EXPECT_EQ(target.step(points.target, hello).error().kind, Kind::Unexpected);
  EXPECT_EQ(target.state(), TargetHandshake::State::Finished);
  // This Auth carries an empty signature, yet the answer is Unexpected and not BadSignature: the
  // state is checked before the content.
  HandshakeMessage auth{HandshakeMessage::Auth{AuthMode::Open, std::nullopt, {}}};
  EXPECT_EQ(target.step(points.target, auth).error().kind, Kind::Unexpected);
  EXPECT_EQ(target.accept().error().kind, Kind::Unexpected);

  // A new target waits for a Hello, so a Confirm as the first message is out of order too.
  TargetHandshake fresh = points.make_target(std::nullopt);
  EXPECT_EQ(fresh.step(points.target, HandshakeMessage{HandshakeMessage::Confirm{}}).error().kind, Kind::Unexpected);
}

TEST(PeerHandshake, PasswordModeWithoutSpakeMessageIsMalformed) {
  Points points;
  TargetHandshake target = points.make_target("hunter22");
  auto [controller, hello] = points.make_controller();
  auto offer_step = target.step(points.target, hello);
  const auto& offer = as<HandshakeMessage::Offer>(as<TargetStep::Send>(*offer_step).message);
  ForgedTranscript f(points);
  f.t.append(kEntryHello, as<HandshakeMessage::Hello>(hello).ephemeral);
  f.t.append(kEntryOffer, encode_offer_body(offer.ephemeral, offer.password, offer.locked_out_secs));
  f.t.append(kEntryOfferSignature, offer.signature);
  // The missing SPAKE2 message is part of the signed body, so the signature is valid and the
  // refusal must be about the form of the message.
  f.t.append(kEntryAuth, encode_auth_body(AuthMode::Password, std::nullopt));
  Signature sig = points.controller.sign(signature_context(kAuthSignatureLabel, f.t.hash()));
  auto r = target.step(points.target, HandshakeMessage{HandshakeMessage::Auth{AuthMode::Password, std::nullopt, sig}});
  ASSERT_FALSE(r);
  EXPECT_EQ(r.error().kind, Kind::Malformed);
}

TEST(PeerHandshake, ControllerSideRefusals) {
  Points points;
  {
    // The target refuses before offering.
    auto [controller, hello] = points.make_controller();
    TargetHandshake target = points.make_target(std::nullopt);
    // reject works on a target that has not taken any step, which lets it turn a controller away
    // without making an offer.
    HandshakeMessage refusal = target.reject(RejectReason{RejectReason::LockedOut{300}});
    // The last two bytes are 300 in groups of seven bits, lowest first: 0xAC is 44 with the
    // continuation bit set, and 0x02 adds 2 times 128.
    EXPECT_EQ(refusal.encode(), (Bytes{0x05, 0x01, 0x02, 0xAC, 0x02}));
    auto r = controller.on_offer(wire(refusal));
    ASSERT_FALSE(r);
    EXPECT_EQ(r.error().text(), "rejected by peer: LockedOut { seconds: 300 }");
    // The rejection ended this controller, so a further call gives Unexpected and does not repeat
    // the reason.
    EXPECT_EQ(controller.on_offer(hello).error().kind, Kind::Unexpected);
  }
  {
    // A verdict whose tag does not match.
    TargetHandshake target = points.make_target(std::nullopt);
    auto [controller, hello] = points.make_controller();
    ASSERT_TRUE(controller.on_offer(as<TargetStep::Send>(*target.step(points.target, hello)).message));
    auto sent = *controller.send_auth(points.controller, AuthMode::Open, std::nullopt);
    // Both steps are run for their effect on the target's state: accept is refused until the
    // Confirm has been checked.
    target.step(points.target, sent[0]);
    target.step(points.target, sent[1]);
    auto admitted = *target.accept();
    // Reaches through the message and the verdict inside it to flip one bit of the acceptance tag,
    // leaving everything else as the target made it.
    std::get<Verdict::Accepted>(std::get<HandshakeMessage::Verdict>(admitted.verdict.value).verdict.value).mac[0] ^= 1;
    EXPECT_EQ(controller.on_message(admitted.verdict).error().kind, Kind::ConfirmationFailed);
    EXPECT_EQ(controller.state(), ControllerHandshake::State::Finished);
    // The failed verdict already finished the controller, so the same message now fails on state
    // and its tag is no longer what decides.
    EXPECT_EQ(controller.on_message(admitted.verdict).error().kind, Kind::Unexpected);
  }
}

// Compares the exact wording. Rejections and crypto errors put a prefix before the text of their
// cause, while the other kinds have one fixed sentence each.
TEST(HandshakeError, Texts) {
  EXPECT_EQ(HandshakeError::of(Kind::Malformed).text(), "malformed handshake message");
  EXPECT_EQ(HandshakeError::of(Kind::Unexpected).text(), "unexpected handshake message");
  EXPECT_EQ(HandshakeError::of(Kind::BadSignature).text(), "peer signature is invalid");
  EXPECT_EQ(HandshakeError::of(Kind::ConfirmationFailed).text(), "peer key confirmation failed");
  EXPECT_EQ(HandshakeError::of(Kind::BadPasswordParams).text(), "password parameters are not acceptable");
  EXPECT_EQ(HandshakeError::rejected(RejectReason{RejectReason::WrongPassword{2}}).text(),
            "rejected by peer: WrongPassword { attempts_left: 2 }");
  EXPECT_EQ(HandshakeError::crypto_error(CryptoError::PasswordHashing).text(), "crypto error: password hashing failed");
}

}  // namespace
}  // namespace orvel::common
