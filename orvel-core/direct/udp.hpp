// Plain UDP socket of the direct link: probing, punching, and the socket a QUIC endpoint takes over.
#pragma once

#include <memory>
#include <utility>

#include "orvel-core/direct/quic.hpp"

namespace orvel::core::direct {

class UdpSocket {
 public:
  UdpSocket();
  UdpSocket(UdpSocket&&) noexcept;
  UdpSocket& operator=(UdpSocket&&) noexcept;
  ~UdpSocket();

  // Bound to 0.0.0.0 with a port the system picks.
  static IoResult<UdpSocket> bind_any(boost::asio::any_io_executor executor);
  static IoResult<UdpSocket> bind(boost::asio::any_io_executor executor, const SocketAddress& local);

  IoResult<SocketAddress> local_address() const;
  // Connects without sending anything, so that the system picks the route's local address.
  IoResult<void> connect(const SocketAddress& remote);
  IoResult<void> send_to(ByteView data, const SocketAddress& to);
  // One datagram; "timed out" at the deadline. A wait that times out takes nothing.
  Task<IoResult<std::pair<std::size_t, SocketAddress>>> receive_from(std::span<std::uint8_t> buffer,
                                                                   Clock::time_point deadline);
  // A second handle on the same socket (same local port).
  IoResult<UdpSocket> duplicate() const;

  boost::asio::any_io_executor executor() const;
  // Gives the descriptor away; the object is empty afterwards.
  int release();
  explicit operator bool() const;

 private:
  struct Impl;
  std::unique_ptr<Impl> impl_;
};

}  // namespace orvel::core::direct
