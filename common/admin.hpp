// Administration requests and results, the server's error codes and the session outcomes of the
// control channel, with their JSON forms (also used on the control pipe).
#pragma once

#include <cstdint>
#include <optional>
#include <string>
#include <string_view>
#include <variant>
#include <vector>

#include <fmt/format.h>

#include "common/auth.hpp"
#include "common/json.hpp"

namespace orvel::common {

// ---- error codes ----------------------------------------------------------------------------

enum class ErrorCode : std::uint8_t {
  BadRequest,
  UnsupportedProtocol,
  BadSignature,
  NotEnrolled,
  Revoked,
  InvalidCode,
  InvalidOrganization,
  InvalidName,
  AlreadyEnrolled,
  NotAdmin,
  UnknownPoint,
  Offline,
  Busy,
  LastAdmin,
  RateLimited,
  Internal,
};
inline constexpr std::size_t kErrorCodeCount = 16;

std::string_view error_code_name(ErrorCode code);        // JSON name: "last_admin"
std::string_view error_code_debug_text(ErrorCode code);  // log text: "LastAdmin"
std::optional<ErrorCode> error_code_from_name(std::string_view name);

// A JSON string holding the name; also a one-member object {"name": null | {}}.
json::Result<ErrorCode> read_error_code(const json::Value& v);
void write(json::Writer& w, ErrorCode code);

// ---- AuthMode names -------------------------------------------------------------------------

json::Result<AuthMode> read_auth_mode(const json::Value& v);
void write(json::Writer& w, AuthMode mode);

// ---- administration -------------------------------------------------------------------------

struct AdminOp {
  struct CreateCode {
    std::optional<std::uint32_t> max_uses;
    std::optional<std::uint64_t> expires_in_secs;
    bool operator==(const CreateCode&) const = default;
  };
  struct ListCodes {
    bool operator==(const ListCodes&) const = default;
  };
  struct DeleteCode {
    std::int64_t id = 0;
    bool operator==(const DeleteCode&) const = default;
  };
  struct RevokePoint {
    std::uint32_t id = 0;
    bool operator==(const RevokePoint&) const = default;
  };
  struct SetAdmin {
    std::uint32_t id = 0;
    bool admin = false;
    bool operator==(const SetAdmin&) const = default;
  };
  struct Audit {
    std::optional<std::int64_t> before_id;
    std::uint32_t limit = 0;
    bool operator==(const Audit&) const = default;
  };
  using Value = std::variant<CreateCode, ListCodes, DeleteCode, RevokePoint, SetAdmin, Audit>;

  Value value;
  bool operator==(const AdminOp&) const = default;

  // {"op":"create_code","max_uses":null,"expires_in_secs":null}
  void serialize(json::Writer& w) const;
  std::string to_json() const;
  // From a value taken out of a larger message; "op" by name or by position.
  static json::Result<AdminOp> deserialize(const json::Value& v);
  static json::Result<AdminOp> from_json(std::string_view text);
};

struct EnrollmentCode {
  std::int64_t id = 0;
  std::string hint;
  std::int64_t created_at = 0;
  std::optional<std::uint32_t> created_by;
  std::optional<std::int64_t> expires_at;
  std::optional<std::uint32_t> max_uses;
  std::uint32_t uses = 0;
  bool operator==(const EnrollmentCode&) const = default;

  void serialize(json::Writer& w) const;
  static json::Result<EnrollmentCode> deserialize(const json::Value& v);
};

struct AuditEntry {
  std::int64_t id = 0;
  std::int64_t at = 0;
  std::string event;
  std::optional<std::uint32_t> actor;
  std::optional<std::string> actor_name;
  std::optional<std::uint32_t> target;
  std::optional<std::string> target_name;
  std::string detail;
  std::optional<std::string> remote_addr;
  bool operator==(const AuditEntry&) const = default;

  void serialize(json::Writer& w) const;
  static json::Result<AuditEntry> deserialize(const json::Value& v);
};

struct AdminResult {
  struct Ok {
    bool operator==(const Ok&) const = default;
  };
  struct CodeCreated {
    EnrollmentCode code;
    std::string secret;
    bool operator==(const CodeCreated&) const = default;
  };
  struct Codes {
    std::vector<EnrollmentCode> codes;
    bool operator==(const Codes&) const = default;
  };
  struct Audit {
    std::vector<AuditEntry> entries;
    bool operator==(const Audit&) const = default;
  };
  using Value = std::variant<Ok, CodeCreated, Codes, Audit>;

  Value value;
  bool operator==(const AdminResult&) const = default;

  void serialize(json::Writer& w) const;
  // "kind" by name or by position.
  static json::Result<AdminResult> deserialize(const json::Value& v);
};

// ---- session outcome ------------------------------------------------------------------------

namespace detail {
// First alternatives live outside their enclosing type: there a default member initializer
// would leave the variant without a default constructor.
struct Established {
  AuthMode mode = AuthMode::Open;
  bool operator==(const Established&) const = default;
};
}  // namespace detail

struct SessionOutcome {
  using Established = detail::Established;
  struct WrongPassword {
    bool operator==(const WrongPassword&) const = default;
  };
  struct LockedOut {
    bool operator==(const LockedOut&) const = default;
  };
  struct Denied {
    bool operator==(const Denied&) const = default;
  };
  struct AuthorizationTimeout {
    bool operator==(const AuthorizationTimeout&) const = default;
  };
  struct Busy {
    bool operator==(const Busy&) const = default;
  };
  struct Failed {
    std::string reason;
    bool operator==(const Failed&) const = default;
  };
  using Value = std::variant<Established, WrongPassword, LockedOut, Denied, AuthorizationTimeout, Busy, Failed>;

  Value value;
  bool operator==(const SessionOutcome&) const = default;

  // {"result":"established","mode":"password"}
  void serialize(json::Writer& w) const;
  // The service only writes outcomes; the reader serves the other end of the channel.
  static json::Result<SessionOutcome> deserialize(const json::Value& v);
};

inline void write(json::Writer& w, const AdminOp& v) { v.serialize(w); }
inline void write(json::Writer& w, const EnrollmentCode& v) { v.serialize(w); }
inline void write(json::Writer& w, const AuditEntry& v) { v.serialize(w); }
inline void write(json::Writer& w, const AdminResult& v) { v.serialize(w); }
inline void write(json::Writer& w, const SessionOutcome& v) { v.serialize(w); }

}  // namespace orvel::common

// Log lines show an error code by its variant name.
template <>
struct fmt::formatter<orvel::common::ErrorCode> : fmt::formatter<std::string_view> {
  template <class Context>
  auto format(orvel::common::ErrorCode code, Context& ctx) const {
    return fmt::formatter<std::string_view>::format(orvel::common::error_code_debug_text(code), ctx);
  }
};
