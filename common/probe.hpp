// UDP datagrams with which a Point learns the public address the server sees for its socket.
#pragma once

#include <cstdint>
#include <optional>

#include "common/compact.hpp"
#include "common/json.hpp"

namespace orvel::common {

inline constexpr std::size_t kProbeRequestSize = 96;

struct ProbeRequest {
  std::uint64_t session_id = 0;
  Bytes32 relay_token{};
  std::uint64_t probe_id = 0;
  bool operator==(const ProbeRequest&) const = default;

  // "OVQ1", the fields, then zero bytes up to 96.
  static Bytes encode(std::uint64_t session_id, const Bytes32& relay_token, std::uint64_t probe_id);
  Bytes encode() const { return encode(session_id, relay_token, probe_id); }
  // The server's side (the test server): nothing unless the magic and the fields read.
  static std::optional<ProbeRequest> decode(ByteView datagram);
};

struct ProbeReply {
  std::uint64_t probe_id = 0;
  SocketAddress addr;
  bool operator==(const ProbeReply&) const = default;

  // "OVA1", the probe id, the address seen; nothing for anything else. Bytes after the
  // address are ignored; the probe id is the caller's to compare.
  static std::optional<ProbeReply> decode(ByteView datagram);
  Bytes encode() const;
};

}  // namespace orvel::common
