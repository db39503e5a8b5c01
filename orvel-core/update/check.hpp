// The release check: the signed request on a connection of its own, the answer head, and the
// published ReleaseInfo. Every read has a limit; a read that passes it drops the connection.
#pragma once

#include <chrono>
#include <cstdint>
#include <optional>
#include <span>
#include <string>
#include <vector>

#include "orvel-core/update/release.hpp"

namespace orvel::core::update {

using Clock = std::chrono::steady_clock;

// A buffered reader over a server stream. Each read ends by the earlier of `deadline` and
// `per_read` after it began; past that the stream is closed and the read gives Net(Timeout).
// Use from the coroutine (strand) that opened the stream.
class AnswerReader {
 public:
  AnswerReader(net::ServerStream& stream, std::size_t capacity, std::optional<Clock::time_point> deadline,
               std::optional<Clock::duration> per_read);

  // At most out.size() bytes, those already buffered first; 0 at the end of the stream.
  net::Task<UpdateResult<std::size_t>> read_some(std::span<std::uint8_t> out);
  // Appends up to and including the next line feed to `into`; false at the end of the stream.
  // Stops early once `into` is longer than `limit`.
  net::Task<UpdateResult<bool>> read_line(std::string& into, std::size_t limit);
  // The head of a request, under the same limits.
  net::Task<UpdateResult<void>> write_all(std::span<const std::uint8_t> bytes);

 private:
  net::Task<UpdateResult<std::size_t>> fill();
  std::optional<Clock::time_point> limit_for_next() const;

  net::ServerStream& stream_;
  std::vector<std::uint8_t> buffer_;
  std::size_t begin_ = 0;
  std::size_t end_ = 0;
  std::optional<Clock::time_point> deadline_;
  std::optional<Clock::duration> per_read_;
};

// Reads the answer head (at most 32 KiB up to its blank line) and parses it.
net::Task<UpdateResult<AnswerHead>> read_answer_head(AnswerReader& reader);

// Asks for the published release; empty when the server publishes none (404). Only the 20
// seconds of opening the connection limit it, unless `deadline` is given (then every step
// ends by it as well).
net::Task<UpdateResult<std::optional<ReleaseInfo>>> fetch_release_info(
    net::NetConfig config, net::ServerEndpoint endpoint, const common::SigningKey& key,
    std::optional<Clock::time_point> deadline = std::nullopt);

// Opens a connection within the connect limit, shortened to `deadline` when that comes first.
net::Task<UpdateResult<net::ServerStream>> open_release_stream(net::NetConfig config, net::ServerEndpoint endpoint,
                                                               std::optional<Clock::time_point> deadline);

}  // namespace orvel::core::update
