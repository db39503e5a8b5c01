// Conversions between our socket addresses and Asio's and the system's; for the direct module's
// own .cpp files only (pulls in Asio).
#pragma once

#include <sys/socket.h>

#include <cstring>

#include <boost/asio/ip/udp.hpp>

#include "common/compact.hpp"

namespace orvel::core::direct {

// An IPv4 address occupies the first 4 of the octets; the rest are ignored. The port is in host
// order on both sides, and an IPv6 result has scope id 0.
inline boost::asio::ip::udp::endpoint to_udp(const common::SocketAddress& a) {
  namespace ip = boost::asio::ip;
  if (a.v6) {
    ip::address_v6::bytes_type b;
    std::memcpy(b.data(), a.octets.data(), 16);
    return {ip::address_v6(b), a.port};
  }
  ip::address_v4::bytes_type b;
  std::memcpy(b.data(), a.octets.data(), 4);
  return {ip::address_v4(b), a.port};
}

inline common::SocketAddress from_udp(const boost::asio::ip::udp::endpoint& ep) {
  auto addr = ep.address();
  if (addr.is_v4()) {
    auto b = addr.to_v4().to_bytes();
    return common::SocketAddress::ipv4({b[0], b[1], b[2], b[3]}, ep.port());
  }
  auto v6 = addr.to_v6();
  // An IPv4-mapped address (ten zero bytes, two of 0xff, then the IPv4 bytes) becomes plain IPv4,
  // so a peer seen through an IPv6 socket compares equal to its IPv4 form.
  if (v6.is_v4_mapped()) {
    auto b = boost::asio::ip::make_address_v4(boost::asio::ip::v4_mapped, v6).to_bytes();
    return common::SocketAddress::ipv4({b[0], b[1], b[2], b[3]}, ep.port());
  }
  // The bytes do not include a scope id, so a link-local address loses its interface here.
  auto b = v6.to_bytes();
  std::array<std::uint8_t, 16> o{};
  std::memcpy(o.data(), b.data(), 16);
  return common::SocketAddress::ipv6(o, ep.port());
}

}  // namespace orvel::core::direct
