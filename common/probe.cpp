/*
 * Builds and reads the two probe datagrams. Each starts with a four-byte magic, checked before
 * anything else is read, followed by its fields in a fixed order. A decode that meets the wrong
 * magic or a field it cannot read gives nullopt, never a partly filled value.
 */
#include "common/probe.hpp"

#include <algorithm>

namespace orvel::common {

namespace {

constexpr std::uint8_t kRequestMagic[4] = {'O', 'V', 'Q', '1'};
constexpr std::uint8_t kReplyMagic[4] = {'O', 'V', 'A', '1'};

bool starts_with(ByteView data, const std::uint8_t (&magic)[4]) {
  return data.size() >= 4 && std::equal(magic, magic + 4, data.begin());
}

}  // namespace

Bytes ProbeRequest::encode(std::uint64_t session_id, const Bytes32& relay_token, std::uint64_t probe_id) {
  Writer w(kProbeRequestSize);
  w.raw(ByteView(kRequestMagic, 4));
  w.u64(session_id);
  w.prefixed(relay_token);
  w.u64(probe_id);
  Bytes out = w.take();
  // The fields vary in length with their values, so the padding is what fixes the size. The test
  // only lets the buffer grow; it never cuts a field off.
  if (out.size() < kProbeRequestSize) out.resize(kProbeRequestSize, 0);
  return out;
}

std::optional<ProbeRequest> ProbeRequest::decode(ByteView datagram) {
  if (!starts_with(datagram, kRequestMagic)) return std::nullopt;
  Reader r(datagram.subspan(4));
  ProbeRequest p;
  auto session = r.u64();
  if (!session) return std::nullopt;
  auto token = r.prefixed<32>();
  if (!token) return std::nullopt;
  auto probe = r.u64();
  if (!probe) return std::nullopt;
  // The padding after the probe id is not inspected.
  p.session_id = *session;
  p.relay_token = *token;
  p.probe_id = *probe;
  return p;
}

std::optional<ProbeReply> ProbeReply::decode(ByteView datagram) {
  if (!starts_with(datagram, kReplyMagic)) return std::nullopt;
  Reader r(datagram.subspan(4));
  auto probe = r.u64();
  if (!probe) return std::nullopt;
  auto addr = r.socket_address();
  if (!addr) return std::nullopt;
  return ProbeReply{*probe, *addr};
}

Bytes ProbeReply::encode() const {
  Writer w;
  w.raw(ByteView(kReplyMagic, 4));
  w.u64(probe_id);
  w.socket_address(addr);
  return w.take();
}

}  // namespace orvel::common
