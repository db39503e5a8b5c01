/*
 * Wraps a Boost.Asio UDP socket in a movable object that reports socket errors as results. Binding
 * opens the socket and forbids fragmentation before handing it out; sending is a direct call,
 * while receiving is a coroutine that alternates a non-blocking read with a wait for readiness or
 * the deadline. The socket sits behind a pointer that is null after default construction, a move
 * or a release, and apart from moving, destroying and the bool test, the methods need it set.
 */
#include "orvel-core/direct/udp.hpp"

#include <netinet/in.h>
#include <sys/socket.h>

#include <cerrno>
#include <cstring>

#include <unistd.h>

#include <boost/asio/as_tuple.hpp>
#include <boost/asio/experimental/awaitable_operators.hpp>
#include <boost/asio/ip/udp.hpp>
#include <boost/asio/steady_timer.hpp>
#include <boost/asio/use_awaitable.hpp>

#include "orvel-core/direct/addr.hpp"

namespace orvel::core::direct {

namespace asio = boost::asio;
using asio::ip::udp;

struct UdpSocket::Impl {
  explicit Impl(asio::any_io_executor ex) : socket(ex) {}
  udp::socket socket;
};

// These are defaulted here because unique_ptr needs the complete Impl to destroy it, and the
// header only declares it.
UdpSocket::UdpSocket() = default;
UdpSocket::UdpSocket(UdpSocket&&) noexcept = default;
UdpSocket& UdpSocket::operator=(UdpSocket&&) noexcept = default;
UdpSocket::~UdpSocket() = default;

IoResult<UdpSocket> UdpSocket::bind_any(asio::any_io_executor executor) {
  return bind(std::move(executor), SocketAddress::ipv4({0, 0, 0, 0}, 0));
}

IoResult<UdpSocket> UdpSocket::bind(asio::any_io_executor executor, const SocketAddress& local) {
  UdpSocket s;
  s.impl_ = std::make_unique<Impl>(executor);
  boost::system::error_code ec;
  auto ep = to_udp(local);
  s.impl_->socket.open(ep.protocol(), ec);
  // Binding is skipped after a failed open, so ec keeps the first error. The early returns destroy
  // s, which closes the socket.
  if (!ec) s.impl_->socket.bind(ep, ec);
  if (ec) return io_error(ec.message());
  // QUIC datagrams must not be fragmented: with "do not fragment" set, a path MTU probe that is
  // too large for the path is lost instead of arriving in pieces and passing for a success.
  bool v4 = ep.protocol() == udp::v4();
  int pmtu = v4 ? IP_PMTUDISC_DO : IPV6_PMTUDISC_DO;
  if (::setsockopt(s.impl_->socket.native_handle(), v4 ? IPPROTO_IP : IPPROTO_IPV6,
                   v4 ? IP_MTU_DISCOVER : IPV6_MTU_DISCOVER, &pmtu, sizeof pmtu) != 0)
    return io_error(std::strerror(errno));
  return s;
}

IoResult<SocketAddress> UdpSocket::local_address() const {
  boost::system::error_code ec;
  auto ep = impl_->socket.local_endpoint(ec);
  if (ec) return io_error(ec.message());
  return from_udp(ep);
}

IoResult<void> UdpSocket::connect(const SocketAddress& remote) {
  boost::system::error_code ec;
  impl_->socket.connect(to_udp(remote), ec);
  if (ec) return io_error(ec.message());
  return {};
}

IoResult<void> UdpSocket::send_to(ByteView data, const SocketAddress& to) {
  boost::system::error_code ec;
  // Once receive_from has switched the socket to non-blocking, a full send buffer comes back as an
  // error here instead of blocking the thread.
  impl_->socket.send_to(asio::buffer(data.data(), data.size()), to_udp(to), 0, ec);
  if (ec) return io_error(ec.message());
  return {};
}

Task<IoResult<std::pair<std::size_t, SocketAddress>>> UdpSocket::receive_from(std::span<std::uint8_t> buffer,
                                                                            Clock::time_point deadline) {
  using namespace asio::experimental::awaitable_operators;
  auto& socket = impl_->socket;
  // Readiness is no promise of a datagram: a duplicate handle may have taken it first. The loop
  // then simply waits again with the same deadline.
  for (;;) {
    // Readiness is awaited, not the receive itself, so an expired wait never swallows a datagram.
    boost::system::error_code ec;
    socket.non_blocking(true, ec);
    udp::endpoint from;
    // A datagram longer than the buffer is cut to fit, and the rest of it is lost.
    std::size_t n = socket.receive_from(asio::buffer(buffer.data(), buffer.size()), from, 0, ec);
    if (!ec) co_return std::pair{n, from_udp(from)};
    if (ec != asio::error::would_block && ec != asio::error::try_again) co_return io_error(ec.message());
    // Checked after the read attempt, so a datagram already queued is returned even when the
    // deadline has passed.
    if (Clock::now() >= deadline) co_return io_error("timed out");
    asio::steady_timer timer(socket.get_executor(), deadline);
    // Whichever wait ends first cancels the other; index 0 is the socket and 1 the timer. as_tuple
    // delivers errors as values, so a failed wait also ends the race.
    auto r = co_await (socket.async_wait(udp::socket::wait_read, asio::as_tuple(asio::use_awaitable)) ||
                       timer.async_wait(asio::as_tuple(asio::use_awaitable)));
    if (r.index() == 1) co_return io_error("timed out");
    auto [wait_ec] = std::get<0>(r);
    if (wait_ec) co_return io_error(wait_ec.message());
  }
}

IoResult<UdpSocket> UdpSocket::duplicate() const {
  // Both descriptors share one receive queue, so a datagram read through one is not seen by the
  // other.
  int fd = ::dup(impl_->socket.native_handle());
  if (fd < 0) return io_error(std::system_category().message(errno));
  UdpSocket s;
  s.impl_ = std::make_unique<Impl>(impl_->socket.get_executor());
  boost::system::error_code ec;
  auto local = impl_->socket.local_endpoint(ec);
  if (ec) {
    ::close(fd);
    return io_error(ec.message());
  }
  // Asio owns fd only once assign succeeds. Until then each failure path has to close it by hand.
  // The local endpoint serves only to tell IPv4 from IPv6.
  s.impl_->socket.assign(local.protocol(), fd, ec);
  if (ec) {
    ::close(fd);
    return io_error(ec.message());
  }
  return s;
}

asio::any_io_executor UdpSocket::executor() const { return impl_->socket.get_executor(); }

int UdpSocket::release() {
  boost::system::error_code ec;
  // Detaches the descriptor without closing it, which must come before impl_ is destroyed. From
  // here on the caller has to close it.
  int fd = impl_->socket.release(ec);
  impl_.reset();
  return ec ? -1 : fd;
}

UdpSocket::operator bool() const { return impl_ && impl_->socket.is_open(); }

}  // namespace orvel::core::direct
