/*
 * Moves handshake values between their in-memory types, their text names and the compact binary
 * form. For each type, a write overload and a read function form a pair that must agree on field
 * order and widths, because the encoding carries no field names. Enum and variant values travel as
 * an index, followed by a payload where the alternative has one. A read function returns at its
 * first decode error, leaving the Reader wherever that error occurred.
 */
#include "common/auth.hpp"

#include <fmt/format.h>

namespace orvel::common {

std::string_view auth_mode_name(AuthMode mode) {
  switch (mode) {
    case AuthMode::Open: return "open";
    case AuthMode::Password: return "password";
    case AuthMode::Authorized: return "authorized";
  }
  // Reached only by a value cast from outside the enumerators, since the switch returns for the
  // three named ones.
  return "open";
}

// The match is exact and case-sensitive, so "Open" or an empty name gives nullopt rather than a
// default mode.
std::optional<AuthMode> auth_mode_from_name(std::string_view name) {
  if (name == "open") return AuthMode::Open;
  if (name == "password") return AuthMode::Password;
  if (name == "authorized") return AuthMode::Authorized;
  return std::nullopt;
}

// The visitor has one overload per alternative, so a new alternative without one fails to compile.
// Doubled braces in the format strings print as single ones.
std::string RejectReason::text() const {
  struct Visitor {
    std::string operator()(const PasswordRequired&) const { return "PasswordRequired"; }
    std::string operator()(const WrongPassword& v) const {
      return fmt::format("WrongPassword {{ attempts_left: {} }}", v.attempts_left);
    }
    std::string operator()(const LockedOut& v) const { return fmt::format("LockedOut {{ seconds: {} }}", v.seconds); }
    std::string operator()(const Denied&) const { return "Denied"; }
    std::string operator()(const Timeout&) const { return "Timeout"; }
    std::string operator()(const Busy&) const { return "Busy"; }
    std::string operator()(const Error&) const { return "Error"; }
  };
  return std::visit(Visitor{}, value);
}

// All limits are inclusive; m_cost runs from 8 MiB to 256 MiB. read_password_params does not call
// this, so a decoded value may lie outside the limits until the caller checks it.
bool PasswordParams::within_bounds() const {
  return m_cost >= 8192 && m_cost <= 262144 && t_cost >= 1 && t_cost <= 10 && p_cost >= 1 && p_cost <= 4;
}

void write(Writer& w, AuthMode mode) { w.index(static_cast<std::uint32_t>(mode)); }

void write(Writer& w, const RejectReason& reason) {
  // The position in RejectReason::Value is the wire index, so reordering the alternatives changes
  // the encoding. LockedOut{300} becomes 02 AC 02: index 2, then 300 as a varint.
  w.index(static_cast<std::uint32_t>(reason.value.index()));
  if (auto* p = std::get_if<RejectReason::WrongPassword>(&reason.value)) w.u32(p->attempts_left);
  if (auto* p = std::get_if<RejectReason::LockedOut>(&reason.value)) w.u32(p->seconds);
}

void write(Writer& w, const PasswordParams& params) {
  // The salt goes out without a length, matching raw<16>() on the reading side.
  w.raw(params.salt);
  w.u32(params.m_cost);
  w.u32(params.t_cost);
  w.u32(params.p_cost);
}

Decoded<AuthMode> read_auth_mode(Reader& r) {
  // index() refuses 3 and above with OutOfRange, so the cast yields a named enumerator.
  ORVEL_TRY(auto i, r.index(kAuthModeCount));
  return static_cast<AuthMode>(i);
}

Decoded<RejectReason> read_reject_reason(Reader& r) {
  ORVEL_TRY(auto i, r.index(std::variant_size_v<RejectReason::Value>));
  switch (i) {
    case 0: return RejectReason{RejectReason::PasswordRequired{}};
    case 1: {
      ORVEL_TRY(auto n, r.u32());
      return RejectReason{RejectReason::WrongPassword{n}};
    }
    case 2: {
      ORVEL_TRY(auto n, r.u32());
      return RejectReason{RejectReason::LockedOut{n}};
    }
    case 3: return RejectReason{RejectReason::Denied{}};
    case 4: return RejectReason{RejectReason::Timeout{}};
    case 5: return RejectReason{RejectReason::Busy{}};
    // Only index 6 lands here, as index() has bounded i by the variant's size. A further
    // alternative would be read as Error until it gets its own case.
    default: return RejectReason{RejectReason::Error{}};
  }
}

Decoded<PasswordParams> read_password_params(Reader& r) {
  PasswordParams p;
  ORVEL_TRY(p.salt, r.raw<16>());
  ORVEL_TRY(p.m_cost, r.u32());
  ORVEL_TRY(p.t_cost, r.u32());
  ORVEL_TRY(p.p_cost, r.u32());
  return p;
}

}  // namespace orvel::common
