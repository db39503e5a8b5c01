// One gateway connection: its stream and read-ahead, the body readers and the answer writers.
// Included only by the gateway's own sources.
#pragma once

#include <optional>
#include <string>
#include <string_view>
#include <utility>
#include <variant>
#include <vector>

#include <boost/asio/awaitable.hpp>
#include <boost/asio/ip/tcp.hpp>

#include "common/compact.hpp"
#include "orvel-core/webdav/calls.hpp"
#include "orvel-core/webdav/gateway.hpp"
#include "orvel-core/webdav/http.hpp"

namespace orvel::core::webdav {

// State of one connection. serve_dav_connection takes it by value, so its coroutine owns it; the
// readers and writers below borrow it by reference and must finish before that coroutine returns.
struct DavConnection {
  boost::asio::ip::tcp::socket stream;
  // Bytes received but not yet consumed. Readers take from its front before they touch the socket,
  // because part of a body often arrives together with its head.
  std::string buffer;
  std::string token;
  DriveCalls calls;
  bool writable = false;
  std::chrono::milliseconds answer_limit{60'000};
  std::function<void(const std::string& path, const std::string& reason)> upload_failed;
  std::shared_ptr<UploadWatch> uploads;
};

// Success (the connection may carry another request when `reusable`) or an I/O failure.
struct Outcome {
  // False ends the connection whatever `reusable` says.
  bool io_ok = true;
  bool reusable = false;
};

struct BodyEnd {};
using ChunkResult = std::variant<common::Bytes, BodyEnd>;

// Exactly `n` bytes, or none when the stream ends or fails first.
boost::asio::awaitable<std::optional<common::Bytes>> read_exact_body(DavConnection& c, std::uint64_t n);
boost::asio::awaitable<std::optional<std::string>> read_crlf_line(DavConnection& c);
// None: the body failed.
boost::asio::awaitable<std::optional<ChunkResult>> next_body_chunk(DavConnection& c);
// Takes chunked and sized bodies alike; none also when the body exceeds kMaxSmallBody.
boost::asio::awaitable<std::optional<common::Bytes>> read_small_body(DavConnection& c, const DavRequest& r);

using HeaderList = std::vector<std::pair<std::string_view, std::string>>;
boost::asio::awaitable<bool> write_raw(DavConnection& c, std::string_view bytes);
boost::asio::awaitable<bool> write_dav_response(DavConnection& c, std::string_view status, const HeaderList& headers,
                                                std::string_view body);
boost::asio::awaitable<bool> respond_status(DavConnection& c, std::string_view status);
boost::asio::awaitable<bool> respond_drive_error(DavConnection& c, const common::DriveResult& result);
boost::asio::awaitable<bool> respond_multistatus(DavConnection& c, std::string_view status, std::string_view body);

// Also gives 500 for a result that holds no error.
std::string_view drive_error_status(const common::DriveResult& result);

boost::asio::awaitable<Outcome> handle_dav_request(DavConnection& c, const DavRequest& r);
boost::asio::awaitable<void> serve_dav_connection(DavConnection c);

}  // namespace orvel::core::webdav
