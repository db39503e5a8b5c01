// Byte strings a Point signs with its identity key to prove itself to the server. Only the
// signature travels; the server rebuilds the same bytes from the values beside it.
#pragma once

#include <array>
#include <cstdint>
#include <string_view>

#include "common/compact.hpp"

namespace orvel::common {

inline constexpr std::string_view kLoginLabel = "orvel-login-v1";        // 14 bytes
inline constexpr std::string_view kRegisterLabel = "orvel-register-v1";  // 17 bytes
inline constexpr std::string_view kReleaseLabel = "orvel-release-v1";    // 16 bytes

using Bytes32 = std::array<std::uint8_t, 32>;

// label, nonce, public key: 78 bytes
Bytes login_payload(const Bytes32& nonce, const Bytes32& public_key);
// label, nonce, public key, code hash, the name's UTF-8 bytes: 113 bytes + name
Bytes register_payload(const Bytes32& nonce, const Bytes32& public_key, const Bytes32& code_hash,
                       std::string_view name);
// label, public key, Unix time big-endian, the request path: 56 bytes + path
Bytes release_payload(const Bytes32& public_key, std::uint64_t unix_time, std::string_view path);

}  // namespace orvel::common
