// QUIC engine of the direct link: endpoints on a UDP socket, connections, bidirectional streams.
// All library state sits behind one mutex per endpoint; every operation may be called from any
// task of the runtime.
#pragma once

#include <chrono>
#include <cstdint>
#include <expected>
#include <memory>
#include <optional>
#include <span>
#include <string>
#include <utility>
#include <vector>

#include <boost/asio/any_io_executor.hpp>
#include <boost/asio/awaitable.hpp>

#include "common/compact.hpp"

namespace orvel::core::direct {

using common::ByteView;
using common::Bytes;
using common::SocketAddress;
using Clock = std::chrono::steady_clock;
template <class T>
using Task = boost::asio::awaitable<T>;

// An I/O error of kind "other": a text, passed through from the library that failed.
struct IoError {
  std::string text;
};
template <class T>
using IoResult = std::expected<T, IoError>;

inline std::unexpected<IoError> io_error(std::string text) { return std::unexpected(IoError{std::move(text)}); }

// QUIC transport settings shared by both ends of a link (the session transport's own settings
// are transport::TransportConfig).
struct QuicSettings {
  std::chrono::milliseconds idle_timeout{8000};
  std::chrono::milliseconds keep_alive{2000};
  std::uint64_t max_concurrent_bidi_streams = 4;
  std::uint64_t max_concurrent_uni_streams = 0;
  std::uint64_t stream_receive_window = 8 * 1024 * 1024;
  std::uint64_t receive_window = 16 * 1024 * 1024;
  std::uint64_t send_window = 16 * 1024 * 1024;
};
QuicSettings transport_config();

inline constexpr std::string_view kAlpn = "orvel-direct";
inline constexpr std::string_view kServerName = "orvel";

struct ClientConfig;
struct ServerConfig;

// Certificate and protocol choices of a server configuration; the defaults are the product's,
// the others exist so that tests can present odd servers.
struct ServerOptions {
  std::string alpn{kAlpn};
  std::string dns_name{kServerName};
  bool expired = false;
  QuicSettings transport = transport_config();
};

// TLS 1.3 client that offers only our ALPN and accepts any server certificate: the peer is
// authenticated afterwards by the sealed greeting, not by TLS.
IoResult<std::shared_ptr<const ClientConfig>> client_config();
IoResult<std::shared_ptr<const ClientConfig>> client_config(const QuicSettings& transport);
// Fresh self-signed ECDSA P-256 certificate for every call.
IoResult<std::shared_ptr<const ServerConfig>> server_config();
IoResult<std::shared_ptr<const ServerConfig>> server_config(const ServerOptions& options);
// Debug form of the certificate verifier the client uses.
std::string client_verifier_name();

class UdpSocket;
class Connection;
class SendStream;
class RecvStream;
struct EndpointOwner;
struct ConnOwner;
struct StreamState;

// A QUIC endpoint owning its UDP socket. Datagrams that are not QUIC packets of a known or new
// connection are dropped without a word. Dropping the last handle (endpoint, connection or
// stream) closes every connection and the socket.
class Endpoint {
 public:
  Endpoint() = default;
  // Takes the socket over; accepts incoming connections only with a server configuration.
  static IoResult<Endpoint> bind(UdpSocket socket, std::shared_ptr<const ServerConfig> server = nullptr);

  void set_default_client_config(std::shared_ptr<const ClientConfig> config);
  // Starts a connection with the default client configuration; fails at once when the
  // address cannot be used. The handshake is awaited on the connection.
  IoResult<Connection> connect(const SocketAddress& to, std::string_view server_name);
  // Next incoming connection (handshake not yet complete). "socket closed" once the endpoint
  // can accept no more; "timed out" at the deadline.
  Task<IoResult<Connection>> accept(std::optional<Clock::time_point> deadline = std::nullopt);
  // No more incoming connections: waiting accepts fail with "socket closed" and connections not
  // yet accepted are closed. Accepted connections go on.
  void stop_accepting();
  SocketAddress local_address() const;
  explicit operator bool() const { return owner_ != nullptr; }

 private:
  std::shared_ptr<EndpointOwner> owner_;
};

struct BiStream;

class Connection {
 public:
  Connection() = default;
  explicit Connection(std::shared_ptr<ConnOwner> owner) : owner_(std::move(owner)) {}

  // Completes when the TLS handshake is done (ALPN agreed).
  Task<IoResult<void>> handshake(std::optional<Clock::time_point> deadline = std::nullopt);
  IoResult<BiStream> open_bi();
  Task<IoResult<BiStream>> accept_bi(std::optional<Clock::time_point> deadline = std::nullopt);
  // Resets every peer stream not yet accepted and every one the peer opens from now on, and
  // no longer returns stream credit to the peer: for connections that use a fixed set of streams.
  void refuse_streams();
  // Sends CONNECTION_CLOSE with an application error code; idempotent.
  void close(std::uint64_t code, std::string_view reason = {});
  // Waits until the connection is gone and tells why.
  Task<IoError> closed();
  std::optional<IoError> close_reason() const;
  SocketAddress remote_address() const;
  std::string alpn() const;
  // Limits the peer granted us (tests check the transport settings through these).
  std::uint64_t peer_max_bidi_streams() const;
  std::uint64_t peer_max_uni_streams() const;
  explicit operator bool() const { return owner_ != nullptr; }

 private:
  std::shared_ptr<ConnOwner> owner_;
};

class SendStream {
 public:
  SendStream() = default;
  SendStream(std::shared_ptr<ConnOwner> conn, std::shared_ptr<StreamState> stream);
  SendStream(SendStream&&) noexcept = default;
  SendStream& operator=(SendStream&&) noexcept;
  ~SendStream();

  // Queues all bytes (kept until the peer acknowledges them); waits while the send window is full.
  Task<IoResult<void>> write_all(Bytes data);
  // No more data; the stream ends after what was written.
  void finish();
  // Waits until the peer acknowledged everything up to the end of the stream, or stopped or
  // reset it, or the connection went; false at the deadline.
  Task<bool> finished(Clock::time_point deadline);
  explicit operator bool() const { return stream_ != nullptr; }

 private:
  void release();
  std::shared_ptr<ConnOwner> conn_;
  std::shared_ptr<StreamState> stream_;
};

class RecvStream {
 public:
  RecvStream() = default;
  RecvStream(std::shared_ptr<ConnOwner> conn, std::shared_ptr<StreamState> stream);
  RecvStream(RecvStream&&) noexcept = default;
  RecvStream& operator=(RecvStream&&) noexcept;
  ~RecvStream();

  // Fills `out` completely; flow-control credit is returned as bytes are taken, so reads
  // larger than the receive window work. "timed out" at the deadline (bytes already taken are
  // then lost, so a deadline suits only reads whose failure ends the stream's use).
  Task<IoResult<void>> read_exact(std::span<std::uint8_t> out, std::optional<Clock::time_point> deadline = std::nullopt);
  explicit operator bool() const { return stream_ != nullptr; }

 private:
  void release();
  std::shared_ptr<ConnOwner> conn_;
  std::shared_ptr<StreamState> stream_;
};

struct BiStream {
  SendStream send;
  RecvStream recv;
};

}  // namespace orvel::core::direct

#ifndef ORVEL_CO_TRY
// ORVEL_TRY for coroutines: assigns the value or co_returns the error.
#define ORVEL_CO_TRY(lhs, expr) ORVEL_CO_TRY_IMPL_(ORVEL_CAT(orvel_co_try_, __LINE__), lhs, expr)
#define ORVEL_CO_TRY_IMPL_(tmp, lhs, expr)                          \
  auto tmp = (expr);                                                \
  if (!tmp) co_return std::unexpected(std::move(tmp).error());      \
  lhs = std::move(*tmp)
#endif
