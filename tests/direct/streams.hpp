#pragma once

// What the QUIC suites share: a loopback address on any port, a coroutine pause, and
// length-prefixed frames of any size on a raw stream.
#include <boost/asio/steady_timer.hpp>
#include <boost/asio/this_coro.hpp>
#include <boost/asio/use_awaitable.hpp>

#include <array>
#include <optional>

#include "common/length_prefix.hpp"
#include "orvel-core/direct/quic.hpp"

namespace orvel::core::direct::streams {

inline const SocketAddress kLoopbackAny = SocketAddress::ipv4({127, 0, 0, 1}, 0);

inline Task<void> sleep_for(Clock::duration d) {
  boost::asio::steady_timer t(co_await boost::asio::this_coro::executor, d);
  co_await t.async_wait(boost::asio::use_awaitable);
}

inline Task<IoResult<void>> write_prefixed(SendStream& s, ByteView payload) {
  auto head = common::length_prefix(static_cast<std::uint32_t>(payload.size()));
  Bytes buf(head.begin(), head.end());
  buf.insert(buf.end(), payload.begin(), payload.end());
  co_return co_await s.write_all(std::move(buf));
}

inline Task<IoResult<Bytes>> read_prefixed(RecvStream& s, std::optional<Clock::time_point> deadline = std::nullopt) {
  std::array<std::uint8_t, common::kLengthPrefixSize> head;
  if (auto r = co_await s.read_exact(head, deadline); !r) co_return std::unexpected(r.error());
  Bytes out(common::read_length_prefix(head));
  if (auto r = co_await s.read_exact(out, deadline); !r) co_return std::unexpected(r.error());
  co_return out;
}

}  // namespace orvel::core::direct::streams
