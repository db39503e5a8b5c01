// A real local pipe pair on one runtime, for the targets that play the far end of a pipe.
#pragma once

#include <algorithm>
#include <chrono>
#include <cstddef>
#include <cstdio>
#include <cstdlib>
#include <exception>

#include <boost/asio/co_spawn.hpp>
#include <boost/asio/io_context.hpp>
#include <boost/asio/post.hpp>
#include <boost/asio/this_coro.hpp>
#include <boost/asio/use_awaitable.hpp>

#include "common/compact.hpp"
#include "orvel-core/ipc/pipe.hpp"

namespace orvel::fuzz {

namespace asio = boost::asio;

inline asio::io_context& runtime() {
  static asio::io_context io;
  return io;
}

// Far beyond what a few kilobytes need even under the sanitizers: a task still waiting then
// has hung.
inline constexpr std::chrono::seconds kRunLimit{10};

// Starts a task whose escaping exception is a crash, not a silently dropped result.
inline void spawn(asio::awaitable<void> task) {
  asio::co_spawn(runtime(), std::move(task), [](std::exception_ptr e) {
    if (e) std::rethrow_exception(e);
  });
}

// Runs every spawned task to its end.
inline void run_all() {
  auto& io = runtime();
  io.run_for(kRunLimit);
  if (!io.stopped()) {
    std::fprintf(stderr, "pipe tasks still waiting after %lld s\n", static_cast<long long>(kRunLimit.count()));
    std::abort();
  }
  io.restart();
}

// Writes `bytes` in pieces of `chunk` bytes, letting the reader run between them so that it
// sees the data arrive in parts, then ends this side's sending; stops once the reader has gone.
inline asio::awaitable<void> send_in_chunks(core::ipc::LocalStream& end, common::ByteView bytes, std::size_t chunk) {
  auto ex = co_await asio::this_coro::executor;
  for (std::size_t pos = 0; pos < bytes.size(); pos += chunk) {
    auto piece = bytes.subspan(pos, std::min(chunk, bytes.size() - pos));
    auto written = co_await end.write_all(piece);
    if (!written) co_return;
    co_await asio::post(ex, asio::use_awaitable);
  }
  (void)end.shutdown_write();
}

// A chunk size from 1 to 32768 bytes out of one input byte.
inline std::size_t chunk_size(std::uint8_t b) { return std::size_t{1} << (b & 15); }

}  // namespace orvel::fuzz
