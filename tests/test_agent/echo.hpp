// How the test agent hands back what the controller sent it. The service passes on only what an
// agent produces, so any other message travels inside a clipboard text: "echo " and the
// message's bytes in hexadecimal. The test viewer and the session tests unwrap it.
#pragma once

#include <cstddef>
#include <optional>
#include <string>
#include <string_view>

#include "common/session.hpp"

namespace orvel::test {

inline constexpr std::string_view kEchoPrefix = "echo ";

// Pictures, monitors and their layout, cursor, sound and clipboard.
inline bool agent_produces(std::size_t index) {
  return index == 0 || index == 1 || index == 9 || index == 23 || index == 24 || index == 35;
}

inline common::SessionMessage wrap_echo(const common::SessionMessage& message) {
  if (agent_produces(message.value.index())) return message;
  static constexpr char kDigits[] = "0123456789abcdef";
  std::string text(kEchoPrefix);
  for (auto b : common::encode(message)) {
    text.push_back(kDigits[b >> 4]);
    text.push_back(kDigits[b & 15]);
  }
  return common::SessionMessage{common::SessionMessage::Clipboard{std::move(text)}};
}

// The message an echo carries; any other message is itself.
inline std::optional<common::SessionMessage> unwrap_echo(const common::SessionMessage& message) {
  auto* clip = message.get_if<common::SessionMessage::Clipboard>();
  if (!clip || !std::string_view(clip->text).starts_with(kEchoPrefix)) return message;
  std::string_view hex = std::string_view(clip->text).substr(kEchoPrefix.size());
  if (hex.size() % 2 != 0) return std::nullopt;
  auto nibble = [](char c) -> int {
    if (c >= '0' && c <= '9') return c - '0';
    if (c >= 'a' && c <= 'f') return c - 'a' + 10;
    return -1;
  };
  common::Bytes bytes;
  for (std::size_t i = 0; i < hex.size(); i += 2) {
    int hi = nibble(hex[i]), lo = nibble(hex[i + 1]);
    if (hi < 0 || lo < 0) return std::nullopt;
    bytes.push_back(static_cast<std::uint8_t>(hi * 16 + lo));
  }
  auto decoded = common::decode_session_message(bytes);
  if (!decoded) return std::nullopt;
  return std::move(*decoded);
}

}  // namespace orvel::test
