/*
 * Converts the messages exchanged by client and server, and the peer and point records inside
 * them, to JSON and back. A message is a variant written as one flat object: a "type" member picks
 * the alternative, and that alternative's fields sit beside it. Writing goes from variant index to
 * type name, and reading goes from type name to the switch case of the same number. Fields are
 * then fetched by their position in a name table. The type lists, field tables, switch cases and
 * variant order must therefore change together. The first error in reading ends the conversion and
 * is returned as a json::Result.
 */
#include "common/control.hpp"

#include "common/json_parse.hpp"

namespace orvel::common {

namespace {

// A name's position in a field table is the number its deserializer passes to required or
// optional. Inserting a name in the middle shifts the ones behind it, and the calls must follow.
constexpr std::string_view kPeerFields[] = {"id", "name", "public_key"};
constexpr std::string_view kPointFields[] = {"id", "name", "online", "is_admin", "version"};

// The order must match the alternatives of ClientMessage's variant, because serialize indexes this
// list with value.index(). The case numbers in deserialize follow it too: "login" is 2 and "ping",
// the last, is 8.
constexpr std::string_view kClientTypes[] = {"hello",          "register",          "login", "rename", "connect",
                                             "session_report", "session_transport", "admin", "ping"};
constexpr std::string_view kHelloFields[] = {"protocol", "client_version"};
constexpr std::string_view kRegisterFields[] = {"public_key", "name", "code", "organization", "signature"};
constexpr std::string_view kLoginFields[] = {"public_key", "signature"};
// Belongs to Rename. The single-field tables are named after their field rather than their
// message.
constexpr std::string_view kNameField[] = {"name"};
constexpr std::string_view kConnectFields[] = {"request_id", "target"};
constexpr std::string_view kReportFields[] = {"session_id", "outcome"};
constexpr std::string_view kTransportFields[] = {"session_id", "direct"};
constexpr std::string_view kAdminFields[] = {"request_id", "op"};
const json::TagSpec kClientTag{"type", kClientTypes, "ClientMessage", false};

// Bound to the order of ServerMessage's variant in the same way; "connect_ready" is 5 and "pong"
// is 10.
constexpr std::string_view kServerTypes[] = {"challenge",     "welcome",          "release",      "point_update",
                                             "point_removed", "connect_ready",    "incoming_session",
                                             "admin_result",  "error",            "revoked",      "pong"};
constexpr std::string_view kChallengeFields[] = {"protocol", "nonce", "initialized"};
constexpr std::string_view kWelcomeFields[] = {"me", "organization", "points", "udp_port", "release"};
// This table and the next two serve Release, PointUpdate and PointRemoved, in that order.
constexpr std::string_view kVersionField[] = {"version"};
constexpr std::string_view kPointField[] = {"point"};
constexpr std::string_view kPointIdField[] = {"id"};
constexpr std::string_view kConnectReadyFields[] = {"request_id", "session_id", "relay_token", "peer"};
constexpr std::string_view kIncomingFields[] = {"session_id", "relay_token", "peer"};
constexpr std::string_view kAdminResultFields[] = {"request_id", "result"};
constexpr std::string_view kErrorFields[] = {"code", "message", "request_id"};
const json::TagSpec kServerTag{"type", kServerTypes, "ServerMessage", false};

// Wraps read_array as a function of one value, the form in which required() takes a custom reader.
// Welcome uses it for its list of points.
json::Result<std::vector<PointInfo>> read_points(const json::Value& v) {
  return json::read_array<PointInfo>(v, PointInfo::deserialize);
}

}  // namespace

// ---- records --------------------------------------------------------------------------------

void PeerInfo::serialize(json::Writer& w) const {
  // These keys are spelled separately from kPeerFields, so a renamed key must be changed in both
  // places or the record no longer reads back.
  w.begin_object().field("id", id).field("name", name).field("public_key", public_key).end_object();
}

json::Result<PeerInfo> PeerInfo::deserialize(const json::Value& v) {
  ORVEL_TRY(auto f, json::Fields::read(v, kPeerFields, "struct PeerInfo"));
  // Filled field by field and returned only after the last one succeeds, so a caller never sees a
  // half-read record.
  PeerInfo p;
  ORVEL_TRY(p.id, f.required<std::uint32_t>(0));
  ORVEL_TRY(p.name, f.required<std::string>(1));
  ORVEL_TRY(p.public_key, f.required<Bytes32>(2));
  return p;
}

void PointInfo::serialize(json::Writer& w) const {
  w.begin_object()
      .field("id", id)
      .field("name", name)
      .field("online", online)
      .field("is_admin", is_admin)
      .field("version", version)
      .end_object();
}

json::Result<PointInfo> PointInfo::deserialize(const json::Value& v) {
  ORVEL_TRY(auto f, json::Fields::read(v, kPointFields, "struct PointInfo"));
  PointInfo p;
  ORVEL_TRY(p.id, f.required<std::uint32_t>(0));
  ORVEL_TRY(p.name, f.required<std::string>(1));
  ORVEL_TRY(p.online, f.required<bool>(2));
  ORVEL_TRY(p.is_admin, f.required<bool>(3));
  // The only field here read through optional(); the other four are read through required().
  ORVEL_TRY(p.version, f.optional<std::string>(4));
  return p;
}

// ---- ClientMessage --------------------------------------------------------------------------

void ClientMessage::serialize(json::Writer& w) const {
  w.begin_object();
  // The tag comes from the active alternative's index, so it cannot disagree with the fields that
  // the visitor writes next.
  w.field("type", kClientTypes[value.index()]);
  std::visit(
      [&](const auto& m) {
        using T = std::decay_t<decltype(m)>;
        // The branch is picked at compile time for each alternative. Ping matches none and yields
        // an object with only its type. A new alternative that has fields needs a branch here,
        // since leaving it out still compiles and drops them without notice.
        if constexpr (std::is_same_v<T, Hello>) {
          w.field("protocol", m.protocol).field("client_version", m.client_version);
        } else if constexpr (std::is_same_v<T, Register>) {
          w.field("public_key", m.public_key)
              .field("name", m.name)
              .field("code", m.code)
              .field("organization", m.organization)
              .field("signature", m.signature);
        } else if constexpr (std::is_same_v<T, Login>) {
          w.field("public_key", m.public_key).field("signature", m.signature);
        } else if constexpr (std::is_same_v<T, Rename>) {
          w.field("name", m.name);
        } else if constexpr (std::is_same_v<T, Connect>) {
          w.field("request_id", m.request_id).field("target", m.target);
        } else if constexpr (std::is_same_v<T, SessionReport>) {
          w.field("session_id", m.session_id).field("outcome", m.outcome);
        } else if constexpr (std::is_same_v<T, SessionTransport>) {
          w.field("session_id", m.session_id).field("direct", m.direct);
        } else if constexpr (std::is_same_v<T, Admin>) {
          // op is a nested value with its own JSON form, and AdminOp::deserialize must be able to
          // read back what is written here.
          w.field("request_id", m.request_id).field("op", m.op);
        }
      },
      value);
  w.end_object();
}

// Returns the text directly, leaving no way to report a failure; try_to_json ends with finish()
// and hands back a Result for callers that must handle one.
std::string ClientMessage::to_json() const {
  json::Writer w;
  serialize(w);
  return w.take();
}

json::Result<std::string> ClientMessage::try_to_json() const {
  json::Writer w;
  serialize(w);
  return w.finish();
}

// Parses with the default options, unlike ServerMessage::from_json, which permits repeated keys.
json::Result<ClientMessage> ClientMessage::from_json(std::string_view text) { return json::read_text(text, deserialize); }

json::Result<ClientMessage> ClientMessage::deserialize(const json::Value& v) {
  ORVEL_TRY(auto tagged, json::Tagged::read(v, kClientTag));
  // The index is a position in kClientTypes. "rename", for example, gives 3, and case 3 reads its
  // name through kNameField.
  switch (tagged.index()) {
    case 0: {
      ORVEL_TRY(auto f, tagged.fields(kHelloFields));
      Hello m;
      ORVEL_TRY(m.protocol, f.required<std::uint32_t>(0));
      ORVEL_TRY(m.client_version, f.required<std::string>(1));
      return ClientMessage{std::move(m)};
    }
    case 1: {
      ORVEL_TRY(auto f, tagged.fields(kRegisterFields));
      Register m;
      ORVEL_TRY(m.public_key, f.required<Bytes32>(0));
      ORVEL_TRY(m.name, f.required<std::string>(1));
      ORVEL_TRY(m.code, f.required<std::string>(2));
      // Organization is optional although it sits between required fields, so its number, 3, still
      // counts and signature stays at 4.
      ORVEL_TRY(m.organization, f.optional<std::string>(3));
      ORVEL_TRY(m.signature, f.required<Bytes64>(4));
      return ClientMessage{std::move(m)};
    }
    case 2: {
      ORVEL_TRY(auto f, tagged.fields(kLoginFields));
      Login m;
      ORVEL_TRY(m.public_key, f.required<Bytes32>(0));
      ORVEL_TRY(m.signature, f.required<Bytes64>(1));
      return ClientMessage{m};
    }
    case 3: {
      ORVEL_TRY(auto f, tagged.fields(kNameField));
      Rename m;
      ORVEL_TRY(m.name, f.required<std::string>(0));
      return ClientMessage{std::move(m)};
    }
    case 4: {
      ORVEL_TRY(auto f, tagged.fields(kConnectFields));
      Connect m;
      ORVEL_TRY(m.request_id, f.required<std::uint64_t>(0));
      ORVEL_TRY(m.target, f.required<std::uint32_t>(1));
      return ClientMessage{m};
    }
    case 5: {
      ORVEL_TRY(auto f, tagged.fields(kReportFields));
      SessionReport m;
      ORVEL_TRY(m.session_id, f.required<std::uint64_t>(0));
      // A nested value is read by passing a function instead of naming a type. An error from
      // SessionOutcome::deserialize comes back through the same path as a bad plain field.
      ORVEL_TRY(m.outcome, f.required(1, SessionOutcome::deserialize));
      return ClientMessage{std::move(m)};
    }
    case 6: {
      ORVEL_TRY(auto f, tagged.fields(kTransportFields));
      SessionTransport m;
      ORVEL_TRY(m.session_id, f.required<std::uint64_t>(0));
      ORVEL_TRY(m.direct, f.required<bool>(1));
      return ClientMessage{m};
    }
    case 7: {
      ORVEL_TRY(auto f, tagged.fields(kAdminFields));
      Admin m;
      ORVEL_TRY(m.request_id, f.required<std::uint64_t>(0));
      ORVEL_TRY(m.op, f.required(1, AdminOp::deserialize));
      return ClientMessage{std::move(m)};
    }
    // Stands for index 8, "ping". A type added to kClientTypes without a case of its own would
    // also end here and be read as Ping.
    default: {
      // Reading with an empty table still matters: an error found in the object's members is
      // returned instead of being lost.
      ORVEL_TRY(auto f, tagged.fields({}));
      (void)f;
      return ClientMessage{Ping{}};
    }
  }
}

// ---- ServerMessage --------------------------------------------------------------------------

json::Result<ServerMessage> ServerMessage::from_json(std::string_view text) {
  // Members a variant does not know are skipped unread, so their keys may repeat; a known field
  // or the tag given twice is still refused by the typed readers.
  const json::ParseOptions options{.max_depth = json::kMaxDepth, .repeated_keys = true};
  return json::read_text(text, options, deserialize);
}

json::Result<ServerMessage> ServerMessage::deserialize(const json::Value& v) {
  ORVEL_TRY(auto tagged, json::Tagged::read(v, kServerTag));
  // Case numbers are positions in kServerTypes: "welcome" gives 1 and is read with kWelcomeFields.
  switch (tagged.index()) {
    case 0: {
      ORVEL_TRY(auto f, tagged.fields(kChallengeFields));
      Challenge m;
      ORVEL_TRY(m.protocol, f.required<std::uint32_t>(0));
      ORVEL_TRY(m.nonce, f.required<Bytes32>(1));
      ORVEL_TRY(m.initialized, f.required<bool>(2));
      return ServerMessage{m};
    }
    case 1: {
      ORVEL_TRY(auto f, tagged.fields(kWelcomeFields));
      Welcome m;
      // me is one nested point and points is a list of them, both read by PointInfo::deserialize,
      // so a change to that record affects both.
      ORVEL_TRY(m.me, f.required(0, PointInfo::deserialize));
      ORVEL_TRY(m.organization, f.required<std::string>(1));
      ORVEL_TRY(m.points, f.required(2, read_points));
      // udp_port and release may be absent without failing the welcome; me, organization and
      // points are required.
      ORVEL_TRY(m.udp_port, f.optional<std::uint16_t>(3));
      ORVEL_TRY(m.release, f.optional<std::string>(4));
      return ServerMessage{std::move(m)};
    }
    case 2: {
      ORVEL_TRY(auto f, tagged.fields(kVersionField));
      Release m;
      ORVEL_TRY(m.version, f.required<std::string>(0));
      return ServerMessage{std::move(m)};
    }
    case 3: {
      ORVEL_TRY(auto f, tagged.fields(kPointField));
      PointUpdate m;
      ORVEL_TRY(m.point, f.required(0, PointInfo::deserialize));
      return ServerMessage{std::move(m)};
    }
    case 4: {
      ORVEL_TRY(auto f, tagged.fields(kPointIdField));
      PointRemoved m;
      ORVEL_TRY(m.id, f.required<std::uint32_t>(0));
      return ServerMessage{m};
    }
    case 5: {
      ORVEL_TRY(auto f, tagged.fields(kConnectReadyFields));
      // Has the same session_id, relay_token and peer as IncomingSession, but request_id comes
      // first and moves their numbers up by one: relay_token is 2 here and 1 there.
      ConnectReady m;
      ORVEL_TRY(m.request_id, f.required<std::uint64_t>(0));
      ORVEL_TRY(m.session_id, f.required<std::uint64_t>(1));
      ORVEL_TRY(m.relay_token, f.required<Bytes32>(2));
      ORVEL_TRY(m.peer, f.required(3, PeerInfo::deserialize));
      return ServerMessage{std::move(m)};
    }
    case 6: {
      ORVEL_TRY(auto f, tagged.fields(kIncomingFields));
      IncomingSession m;
      ORVEL_TRY(m.session_id, f.required<std::uint64_t>(0));
      ORVEL_TRY(m.relay_token, f.required<Bytes32>(1));
      ORVEL_TRY(m.peer, f.required(2, PeerInfo::deserialize));
      return ServerMessage{std::move(m)};
    }
    case 7: {
      ORVEL_TRY(auto f, tagged.fields(kAdminResultFields));
      AdminResult m;
      ORVEL_TRY(m.request_id, f.required<std::uint64_t>(0));
      // The full qualification is needed because, inside ServerMessage, the plain name means the
      // nested message that pairs a request_id with a result. This call needs the namespace-level
      // type held in that result.
      ORVEL_TRY(m.result, f.required(1, ::orvel::common::AdminResult::deserialize));
      return ServerMessage{std::move(m)};
    }
    case 8: {
      ORVEL_TRY(auto f, tagged.fields(kErrorFields));
      Error m;
      // The code goes through its own reader instead of being taken as plain text, so a failure
      // there rejects the whole message.
      ORVEL_TRY(m.code, f.required(0, read_error_code));
      ORVEL_TRY(m.message, f.required<std::string>(1));
      // Optional, so an error can arrive without naming a request; callers must handle the empty
      // case before matching it to one.
      ORVEL_TRY(m.request_id, f.optional<std::uint64_t>(2));
      return ServerMessage{std::move(m)};
    }
    case 9: {
      ORVEL_TRY(auto f, tagged.fields({}));
      (void)f;
      return ServerMessage{Revoked{}};
    }
    // Stands for index 10, "pong"; "revoked", the other type without fields, has case 9.
    default: {
      ORVEL_TRY(auto f, tagged.fields({}));
      (void)f;
      return ServerMessage{Pong{}};
    }
  }
}

void ServerMessage::serialize(json::Writer& w) const {
  w.begin_object();
  // Uses the same index that deserialize switches on, which is what lets a message read back as
  // the alternative it was written from.
  w.field("type", kServerTypes[value.index()]);
  std::visit(
      [&](const auto& m) {
        using T = std::decay_t<decltype(m)>;
        // Revoked and Pong match no branch, so their objects hold only the type. As on the client
        // side, a forgotten branch for a new alternative compiles and loses its fields.
        if constexpr (std::is_same_v<T, Challenge>) {
          w.field("protocol", m.protocol).field("nonce", m.nonce).field("initialized", m.initialized);
        } else if constexpr (std::is_same_v<T, Welcome>) {
          // me and points nest whole records inside the message object, while udp_port and release
          // are handed over as optionals, the way the reader expects them.
          w.field("me", m.me)
              .field("organization", m.organization)
              .field("points", m.points)
              .field("udp_port", m.udp_port)
              .field("release", m.release);
        } else if constexpr (std::is_same_v<T, Release>) {
          w.field("version", m.version);
        } else if constexpr (std::is_same_v<T, PointUpdate>) {
          w.field("point", m.point);
        } else if constexpr (std::is_same_v<T, PointRemoved>) {
          w.field("id", m.id);
        } else if constexpr (std::is_same_v<T, ConnectReady>) {
          w.field("request_id", m.request_id)
              .field("session_id", m.session_id)
              .field("relay_token", m.relay_token)
              .field("peer", m.peer);
        } else if constexpr (std::is_same_v<T, IncomingSession>) {
          w.field("session_id", m.session_id).field("relay_token", m.relay_token).field("peer", m.peer);
        } else if constexpr (std::is_same_v<T, AdminResult>) {
          // AdminResult here is again the nested message, since the lambda sits in a member of
          // ServerMessage; m.result is the value its namespace-level namesake reads back.
          w.field("request_id", m.request_id).field("result", m.result);
        } else if constexpr (std::is_same_v<T, Error>) {
          w.field("code", m.code).field("message", m.message).field("request_id", m.request_id);
        }
      },
      value);
  // Closes the object opened before the visit, so the visitor's branches must leave any nested
  // object or array already closed.
  w.end_object();
}

std::string ServerMessage::to_json() const {
  json::Writer w;
  serialize(w);
  return w.take();
}

// Builds the same text as to_json but ends with finish(), so a writing failure reaches the caller
// as an error value.
json::Result<std::string> ServerMessage::try_to_json() const {
  json::Writer w;
  serialize(w);
  return w.finish();
}

}  // namespace orvel::common
