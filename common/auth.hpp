// Small handshake types used across the system: how a session was admitted, why a target
// refused it, and the Argon2id parameters of a Point's password.
#pragma once

#include <array>
#include <cstdint>
#include <optional>
#include <string>
#include <string_view>
#include <variant>

#include "common/compact.hpp"

namespace orvel::common {

enum class AuthMode : std::uint8_t { Open = 0, Password = 1, Authorized = 2 };
inline constexpr std::uint32_t kAuthModeCount = 3;

std::string_view auth_mode_name(AuthMode mode);  // "open", "password", "authorized"
std::optional<AuthMode> auth_mode_from_name(std::string_view name);

struct RejectReason {
  struct PasswordRequired { bool operator==(const PasswordRequired&) const = default; };
  struct WrongPassword { std::uint32_t attempts_left = 0; bool operator==(const WrongPassword&) const = default; };
  struct LockedOut { std::uint32_t seconds = 0; bool operator==(const LockedOut&) const = default; };
  struct Denied { bool operator==(const Denied&) const = default; };
  struct Timeout { bool operator==(const Timeout&) const = default; };
  struct Busy { bool operator==(const Busy&) const = default; };
  struct Error { bool operator==(const Error&) const = default; };
  using Value = std::variant<PasswordRequired, WrongPassword, LockedOut, Denied, Timeout, Busy, Error>;

  Value value;
  bool operator==(const RejectReason&) const = default;

  // "PasswordRequired", "WrongPassword { attempts_left: 2 }", "LockedOut { seconds: 300 }", ...
  std::string text() const;
};

struct PasswordParams {
  std::array<std::uint8_t, 16> salt{};
  std::uint32_t m_cost = 0;  // KiB
  std::uint32_t t_cost = 0;
  std::uint32_t p_cost = 0;
  bool operator==(const PasswordParams&) const = default;

  // A controller refuses an offer outside these bounds.
  bool within_bounds() const;
};

void write(Writer& w, AuthMode mode);
void write(Writer& w, const RejectReason& reason);
void write(Writer& w, const PasswordParams& params);
Decoded<AuthMode> read_auth_mode(Reader& r);
Decoded<RejectReason> read_reject_reason(Reader& r);
Decoded<PasswordParams> read_password_params(Reader& r);

}  // namespace orvel::common
