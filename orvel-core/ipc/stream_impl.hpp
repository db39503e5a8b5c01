// The state behind a LocalStream; only for the ipc sources.
#pragma once

#include <cstddef>
#include <cstdint>
#include <vector>

#include <boost/asio/awaitable.hpp>
#include <boost/asio/local/stream_protocol.hpp>

#include "orvel-core/ipc/pipe.hpp"

namespace orvel::core::ipc::detail {

inline constexpr std::size_t kFirstReadAhead = 4096;
inline constexpr std::size_t kMaxReadAhead = 256 * 1024;

struct StreamImpl {
  explicit StreamImpl(boost::asio::local::stream_protocol::socket s);
  boost::asio::local::stream_protocol::socket socket;
  // Read side only: the read-ahead buffer and a frame body kept for reuse. The buffer starts
  // empty and grows with what is read, up to kMaxReadAhead, so an idle connection costs none.
  std::vector<std::uint8_t> buffer;
  std::size_t begin = 0, end = 0;
  std::vector<std::uint8_t> body;
  std::uint64_t frame_bytes = 0;  // of every frame read so far

  std::size_t buffered() const { return end - begin; }
};

// Makes the read-ahead buffer at least `size` bytes (at most kMaxReadAhead), keeping its content.
void grow_read_ahead(StreamImpl& s, std::size_t size);

// Reads once more into the read-ahead buffer after what it holds (moving that to the front
// when the room behind it is gone); 0 at the end of the pipe.
boost::asio::awaitable<IoResult<std::size_t>> fill(StreamImpl& s);

}  // namespace orvel::core::ipc::detail
