/*
 * Fetches the signed release description over a fresh connection and turns the answer into a
 * ReleaseInfo, an empty optional or an UpdateError. Control runs from open_release_stream through
 * the signed head and read_answer_head to the body, with AnswerReader carrying the bytes both
 * ways. The reader's buffer is shared state: body bytes that arrive with the head stay in it, so
 * head and body must go through the same reader. A Watchdog guards the reader's network waits and
 * closes the stream at the limit.
 */
#include "orvel-core/update/check.hpp"

#include <algorithm>
#include <cstring>

#include <boost/asio/steady_timer.hpp>
#include <boost/asio/this_coro.hpp>

#include "orvel-core/store/state.hpp"

namespace orvel::core::update {
namespace asio = boost::asio;
namespace {

// Closes the stream when `at` passes; the operation in flight then fails and expired() says why.
class Watchdog {
 public:
  // Both flags live on the heap because the timer handler can run after this object is gone.
  // Without a time no timer starts and expired() stays false.
  Watchdog(const asio::any_io_executor& executor, net::ServerStream& stream, std::optional<Clock::time_point> at)
      : timer_(executor), expired_(std::make_shared<bool>(false)), done_(std::make_shared<bool>(false)) {
    if (!at) return;
    timer_.expires_at(*at);
    timer_.async_wait([&stream, expired = expired_, done = done_](const boost::system::error_code& ec) {
      // cancel() cannot take back a handler already queued with success, so `done` keeps that
      // handler from touching a stream that may no longer exist.
      if (ec || *done) return;
      *expired = true;
      stream.close();
    });
  }
  ~Watchdog() {
    *done_ = true;
    timer_.cancel();
  }
  bool expired() const { return *expired_; }

 private:
  asio::steady_timer timer_;
  std::shared_ptr<bool> expired_;
  std::shared_ptr<bool> done_;
};

UpdateError io_of(const net::ConnectionError& error) {
  if (error.source()) return UpdateError::io(ipc::IoError::from(error.source()));
  return UpdateError::io(ipc::IoError::of(ipc::IoErrorKind::Other, error.detail()));
}

UpdateError early_end() {
  return UpdateError::io(ipc::IoError::of(ipc::IoErrorKind::UnexpectedEof, "the connection ended early"));
}

}  // namespace

AnswerReader::AnswerReader(net::ServerStream& stream, std::size_t capacity, std::optional<Clock::time_point> deadline,
                           std::optional<Clock::duration> per_read)
    : stream_(stream), buffer_(capacity), deadline_(deadline), per_read_(per_read) {}

// The earlier of the two limits wins: with the deadline 10 s away and 120 s per read, the result
// is 10 s from now. With neither set it is empty and the wait has no limit here.
std::optional<Clock::time_point> AnswerReader::limit_for_next() const {
  std::optional<Clock::time_point> at = deadline_;
  if (per_read_) {
    auto next = Clock::now() + *per_read_;
    if (!at || next < *at) at = next;
  }
  return at;
}

// Call it only with the buffer drained, since new bytes overwrite it from the start. A read of 0
// leaves begin_ equal to end_, so the buffer still counts as empty.
net::Task<UpdateResult<std::size_t>> AnswerReader::fill() {
  auto executor = co_await asio::this_coro::executor;
  Watchdog watchdog(executor, stream_, limit_for_next());
  auto n = co_await stream_.read_some(std::span<std::uint8_t>(buffer_.data(), buffer_.size()));
  // Tested before the result, because the watchdog's close makes the read fail with an ordinary
  // connection error that would hide the timeout.
  if (watchdog.expired()) co_return std::unexpected(UpdateError::net(net::ConnectionError::timeout()));
  if (!n) co_return std::unexpected(io_of(n.error()));
  begin_ = 0;
  end_ = *n;
  co_return *n;
}

net::Task<UpdateResult<std::size_t>> AnswerReader::read_some(std::span<std::uint8_t> out) {
  if (out.empty()) co_return 0;
  if (begin_ == end_) {
    auto filled = co_await fill();
    if (!filled) co_return std::unexpected(filled.error());
    if (*filled == 0) co_return 0;
  }
  // Hands out what is buffered without a second fill, so a result shorter than `out` is normal and
  // callers must loop.
  std::size_t n = std::min(out.size(), end_ - begin_);
  std::memcpy(out.data(), buffer_.data() + begin_, n);
  begin_ += n;
  co_return n;
}

net::Task<UpdateResult<bool>> AnswerReader::read_line(std::string& into, std::size_t limit) {
  for (;;) {
    if (begin_ == end_) {
      auto filled = co_await fill();
      if (!filled) co_return std::unexpected(filled.error());
      if (*filled == 0) co_return false;
    }
    const auto* start = buffer_.data() + begin_;
    const auto* lf = static_cast<const std::uint8_t*>(std::memchr(start, '\n', end_ - begin_));
    std::size_t take = lf ? static_cast<std::size_t>(lf - start) + 1 : end_ - begin_;
    into.append(reinterpret_cast<const char*>(start), take);
    begin_ += take;
    // An overlong line also gives true, so the caller has to test the size. From an empty string,
    // with full 8192-byte fills and a limit of 32768, four fills reach exactly the limit and the
    // fifth returns at 40960.
    if (lf || into.size() > limit) co_return true;
  }
}

net::Task<UpdateResult<void>> AnswerReader::write_all(std::span<const std::uint8_t> bytes) {
  auto executor = co_await asio::this_coro::executor;
  Watchdog watchdog(executor, stream_, limit_for_next());
  auto written = co_await stream_.write_all(bytes);
  if (watchdog.expired()) co_return std::unexpected(UpdateError::net(net::ConnectionError::timeout()));
  if (!written) co_return std::unexpected(io_of(written.error()));
  co_return UpdateResult<void>{};
}

net::Task<UpdateResult<AnswerHead>> read_answer_head(AnswerReader& reader) {
  std::string head;
  for (;;) {
    // Lines pile up in the same string, so the limit bounds the whole head rather than one line.
    auto line = co_await reader.read_line(head, kMaxAnswerHead);
    if (!line) co_return std::unexpected(line.error());
    if (!*line) co_return std::unexpected(UpdateError::unexpected_answer());
    if (head.size() > kMaxAnswerHead) co_return std::unexpected(UpdateError::unexpected_answer());
    // A bare pair of line feeds does not end the head; only CRLF CRLF does, and what follows it
    // stays buffered as body.
    if (head.size() >= 4 && head.ends_with("\r\n\r\n")) break;
  }
  co_return parse_answer_head(head);
}

net::Task<UpdateResult<net::ServerStream>> open_release_stream(net::NetConfig config, net::ServerEndpoint endpoint,
                                                               std::optional<Clock::time_point> deadline) {
  if (deadline) {
    // With 5 s left and a connect limit of 20 s the connection gets 5000 ms; a deadline already
    // past gives a negative rest, which is raised to 0.
    auto left = std::chrono::duration_cast<std::chrono::milliseconds>(*deadline - Clock::now());
    if (left < config.limits.connect) config.limits.connect = std::max(left, std::chrono::milliseconds(0));
  }
  auto opened = co_await net::open_server_stream(std::move(config), std::move(endpoint));
  if (!opened) co_return std::unexpected(UpdateError::net(opened.error()));
  co_return std::move(*opened);
}

net::Task<UpdateResult<std::optional<ReleaseInfo>>> fetch_release_info(net::NetConfig config,
                                                                       net::ServerEndpoint endpoint,
                                                                       const common::SigningKey& key,
                                                                       std::optional<Clock::time_point> deadline) {
  auto opened = co_await open_release_stream(std::move(config), endpoint, deadline);
  if (!opened) co_return std::unexpected(opened.error());
  net::ServerStream stream = std::move(*opened);

  // The time is taken once the connection is open, so that it is fresh when the server sees it.
  auto head = release_request_head(endpoint, kReleaseInfoPath, key, store::unix_now());
  AnswerReader reader(stream, kAnswerBuffer, deadline, std::nullopt);
  auto sent = co_await reader.write_all(
      std::span<const std::uint8_t>(reinterpret_cast<const std::uint8_t*>(head.data()), head.size()));
  if (!sent) co_return std::unexpected(sent.error());

  auto answer = co_await read_answer_head(reader);
  if (!answer) co_return std::unexpected(answer.error());
  if (answer->status == 404) co_return std::optional<ReleaseInfo>{};
  if (answer->status != 200) co_return std::unexpected(UpdateError::http_status(static_cast<std::uint16_t>(answer->status)));
  // The length is needed to size the body buffer, and the cap of 4096 bytes keeps the server from
  // choosing a huge allocation.
  if (!answer->content_length || *answer->content_length > kMaxReleaseInfo)
    co_return std::unexpected(UpdateError::unexpected_answer());

  std::vector<std::uint8_t> body(static_cast<std::size_t>(*answer->content_length));
  std::size_t got = 0;
  while (got < body.size()) {
    auto n = co_await reader.read_some(std::span<std::uint8_t>(body.data() + got, body.size() - got));
    if (!n) co_return std::unexpected(n.error());
    if (*n == 0) co_return std::unexpected(early_end());
    got += *n;
  }
  auto info = read_release_info(std::string_view(reinterpret_cast<const char*>(body.data()), body.size()));
  if (!info) co_return std::unexpected(UpdateError::unexpected_answer());
  auto usable = release_info_usable(std::move(*info));
  if (!usable) co_return std::unexpected(UpdateError::unexpected_answer());
  co_return std::optional<ReleaseInfo>(std::move(*usable));
}

}  // namespace orvel::core::update
