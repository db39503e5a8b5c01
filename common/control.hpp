// JSON messages of the control channel between a Point's service and the server.
#pragma once

#include <cstdint>
#include <optional>
#include <string>
#include <string_view>
#include <variant>
#include <vector>

#include "common/admin.hpp"
#include "common/json.hpp"

namespace orvel::common {

inline constexpr std::uint32_t kControlProtocol = 4;

// The other Point of a session.
struct PeerInfo {
  std::uint32_t id = 0;
  std::string name;
  Bytes32 public_key{};  // Ed25519
  bool operator==(const PeerInfo&) const = default;

  void serialize(json::Writer& w) const;
  static json::Result<PeerInfo> deserialize(const json::Value& v);
};

// One Point of the organization.
struct PointInfo {
  std::uint32_t id = 0;
  std::string name;
  bool online = false;
  bool is_admin = false;
  std::optional<std::string> version;
  bool operator==(const PointInfo&) const = default;

  void serialize(json::Writer& w) const;
  static json::Result<PointInfo> deserialize(const json::Value& v);
};

inline void write(json::Writer& w, const PeerInfo& v) { v.serialize(w); }
inline void write(json::Writer& w, const PointInfo& v) { v.serialize(w); }

namespace detail {
struct Hello {
  std::uint32_t protocol = kControlProtocol;
  std::string client_version;
  bool operator==(const Hello&) const = default;
};
struct Challenge {
  std::uint32_t protocol = 0;
  Bytes32 nonce{};
  bool initialized = false;
  bool operator==(const Challenge&) const = default;
};
}  // namespace detail

// What the service sends to the server.
struct ClientMessage {
  using Hello = detail::Hello;
  struct Register {
    Bytes32 public_key{};
    std::string name;
    std::string code;
    std::optional<std::string> organization;  // only when the server has no organization yet
    Bytes64 signature{};
    bool operator==(const Register&) const = default;
  };
  struct Login {
    Bytes32 public_key{};
    Bytes64 signature{};
    bool operator==(const Login&) const = default;
  };
  struct Rename {
    std::string name;
    bool operator==(const Rename&) const = default;
  };
  struct Connect {
    std::uint64_t request_id = 0;
    std::uint32_t target = 0;
    bool operator==(const Connect&) const = default;
  };
  struct SessionReport {
    std::uint64_t session_id = 0;
    SessionOutcome outcome;
    bool operator==(const SessionReport&) const = default;
  };
  struct SessionTransport {
    std::uint64_t session_id = 0;
    bool direct = false;
    bool operator==(const SessionTransport&) const = default;
  };
  struct Admin {
    std::uint64_t request_id = 0;
    AdminOp op;
    bool operator==(const Admin&) const = default;
  };
  struct Ping {
    bool operator==(const Ping&) const = default;
  };
  using Value = std::variant<Hello, Register, Login, Rename, Connect, SessionReport, SessionTransport, Admin, Ping>;

  Value value;
  bool operator==(const ClientMessage&) const = default;

  // Compact JSON, "type" first. A string that is not UTF-8 is a programming error
  // ("serializable"); text from outside is checked with try_to_json first.
  std::string to_json() const;
  json::Result<std::string> try_to_json() const;
  void serialize(json::Writer& w) const;

  // The server's side of the channel (the test server) reads these.
  static json::Result<ClientMessage> from_json(std::string_view text);
  static json::Result<ClientMessage> deserialize(const json::Value& v);
};

// What the server sends to the service.
struct ServerMessage {
  using Challenge = detail::Challenge;
  struct Welcome {
    PointInfo me;
    std::string organization;
    std::vector<PointInfo> points;
    std::optional<std::uint16_t> udp_port;
    std::optional<std::string> release;
    bool operator==(const Welcome&) const = default;
  };
  struct Release {
    std::string version;
    bool operator==(const Release&) const = default;
  };
  struct PointUpdate {
    PointInfo point;
    bool operator==(const PointUpdate&) const = default;
  };
  struct PointRemoved {
    std::uint32_t id = 0;
    bool operator==(const PointRemoved&) const = default;
  };
  struct ConnectReady {
    std::uint64_t request_id = 0;
    std::uint64_t session_id = 0;
    Bytes32 relay_token{};
    PeerInfo peer;
    bool operator==(const ConnectReady&) const = default;
  };
  struct IncomingSession {
    std::uint64_t session_id = 0;
    Bytes32 relay_token{};
    PeerInfo peer;
    bool operator==(const IncomingSession&) const = default;
  };
  struct AdminResult {
    std::uint64_t request_id = 0;
    ::orvel::common::AdminResult result;
    bool operator==(const AdminResult&) const = default;
  };
  struct Error {
    ErrorCode code = ErrorCode::BadRequest;
    std::string message;
    std::optional<std::uint64_t> request_id;
    bool operator==(const Error&) const = default;
  };
  struct Revoked {
    bool operator==(const Revoked&) const = default;
  };
  struct Pong {
    bool operator==(const Pong&) const = default;
  };
  using Value = std::variant<Challenge, Welcome, Release, PointUpdate, PointRemoved, ConnectReady, IncomingSession,
                             AdminResult, Error, Revoked, Pong>;

  Value value;
  bool operator==(const ServerMessage&) const = default;

  // One complete JSON text: an object tagged by "type" in any member order, or the positional
  // array form. The error says what was refused and where.
  static json::Result<ServerMessage> from_json(std::string_view text);
  static json::Result<ServerMessage> deserialize(const json::Value& v);

  // The server's side of the channel (the test server) writes these.
  std::string to_json() const;
  json::Result<std::string> try_to_json() const;
  void serialize(json::Writer& w) const;
};

inline void write(json::Writer& w, const ClientMessage& v) { v.serialize(w); }
inline void write(json::Writer& w, const ServerMessage& v) { v.serialize(w); }

}  // namespace orvel::common
