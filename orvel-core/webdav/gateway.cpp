/*
 * Listens on loopback, admits only peers whose socket belongs to an allowed uid, and runs one
 * coroutine per connection that parses heads, passes requests on, and offers the body readers and
 * answer writers. A bound listener is handed to serve_webdav, which starts the accept loop; abort
 * ends that loop through state the two share. Once serving starts, the loop and abort touch the
 * acceptor, timer and stop flag on one strand, while each connection has its own. Reads go through
 * the connection's read-ahead buffer first, so a head, its body and the next request may arrive in
 * one piece.
 */
#include "orvel-core/webdav/gateway.hpp"

#include <arpa/inet.h>
#include <linux/inet_diag.h>
#include <linux/netlink.h>
#include <linux/sock_diag.h>
#include <netinet/in.h>
#include <pwd.h>
#include <sys/socket.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <cstring>

#include <boost/asio/as_tuple.hpp>
#include <boost/asio/co_spawn.hpp>
#include <boost/asio/detached.hpp>
#include <boost/asio/ip/tcp.hpp>
#include <boost/asio/post.hpp>
#include <boost/asio/steady_timer.hpp>
#include <boost/asio/strand.hpp>
#include <boost/asio/use_awaitable.hpp>
#include <boost/asio/write.hpp>

#include "orvel-core/webdav/connection.hpp"

namespace orvel::core::webdav {

namespace asio = boost::asio;
using asio::ip::tcp;

namespace {

// Awaits with this token return the error code in a tuple instead of throwing, so a dropped
// connection is an ordinary result.
constexpr auto use_tuple = asio::as_tuple(asio::use_awaitable);

bool is_loopback(const asio::ip::address& a) {
  if (a.is_v4()) return (a.to_v4().to_uint() >> 24) == 127;
  if (a.is_v6()) {
    auto v6 = a.to_v6();
    if (v6.is_loopback()) return true;
    if (v6.is_v4_mapped()) return (asio::ip::make_address_v4(asio::ip::v4_mapped, v6).to_uint() >> 24) == 127;
  }
  return false;
}

// Both endpoints are needed because the two addresses and two ports together name the client's
// socket. Failing to read or look up any of them refuses the peer.
bool peer_allowed(const tcp::socket& s, const std::vector<uid_t>& uids) {
  boost::system::error_code ec1, ec2;
  auto peer = s.remote_endpoint(ec1);
  auto local = s.local_endpoint(ec2);
  if (ec1 || ec2) return false;
  auto uid = loopback_peer_uid(peer.address().to_string(), peer.port(), local.address().to_string(), local.port());
  // `uid` tests whether a value is present, not whether it is nonzero, so root's uid 0 can match.
  return uid && std::find(uids.begin(), uids.end(), *uid) != uids.end();
}

// Reads at most `max` bytes and appends them; false at end of stream or on an error.
asio::awaitable<bool> read_more(DavConnection& c, std::size_t max) {
  auto old = c.buffer.size();
  // Grows the buffer to give the read room, then cuts it to what arrived: with 10 bytes held, max
  // 100 and 30 received, the size goes 10, 110, 40. On an error with nothing read the old content
  // is left as it was.
  c.buffer.resize(old + max);
  auto [ec, n] = co_await c.stream.async_read_some(asio::buffer(c.buffer.data() + old, max), use_tuple);
  c.buffer.resize(old + n);
  co_return !ec && n > 0;
}

}  // namespace

std::vector<uid_t> default_peer_uids() {
  std::vector<uid_t> uids{0};
  std::vector<char> buf(16'384);
  passwd pw{};
  passwd* found = nullptr;
  // getpwnam_r returns 0 with a null result when the user does not exist, so both are tested. Uid
  // 0 is already in the list.
  if (getpwnam_r("davfs2", &pw, buf.data(), buf.size(), &found) == 0 && found && found->pw_uid != 0)
    uids.push_back(found->pw_uid);
  return uids;
}

// Asks the kernel, over a socket diagnostics netlink socket, for the TCP socket whose source is
// the peer and whose destination is this side, and returns its owner. Every failure comes back as
// text.
std::expected<uid_t, std::string> loopback_peer_uid(const std::string& peer_address, std::uint16_t peer_port,
                                                    const std::string& local_address, std::uint16_t local_port) {
  in_addr peer{}, local{};
  // The query below is for AF_INET only, so IPv6 text, mapped addresses included, stops here.
  if (inet_pton(AF_INET, peer_address.c_str(), &peer) != 1 || inet_pton(AF_INET, local_address.c_str(), &local) != 1)
    return std::unexpected(std::string("not an IPv4 connection"));
  int fd = ::socket(AF_NETLINK, SOCK_DGRAM | SOCK_CLOEXEC, NETLINK_SOCK_DIAG);
  if (fd < 0) return std::unexpected(std::string(std::strerror(errno)));
  struct {
    nlmsghdr header;
    inet_diag_req_v2 request;
  } message{};
  message.header.nlmsg_len = sizeof(message);
  message.header.nlmsg_type = SOCK_DIAG_BY_FAMILY;
  // Without the dump flag this asks for one socket by its exact id, not for a listing.
  message.header.nlmsg_flags = NLM_F_REQUEST;
  message.request.sdiag_family = AF_INET;
  message.request.sdiag_protocol = IPPROTO_TCP;
  // Every state bit is set, so the socket's TCP state does not filter the lookup.
  message.request.idiag_states = ~0u;
  // The client's own socket: its source is the peer as this side sees it.
  message.request.id.idiag_sport = htons(peer_port);
  message.request.id.idiag_dport = htons(local_port);
  // inet_pton already stored the addresses in network byte order; only the ports need htons.
  message.request.id.idiag_src[0] = peer.s_addr;
  message.request.id.idiag_dst[0] = local.s_addr;
  // A cookie would tie the query to one known socket instance; with NOCOOKIE in both halves the
  // addresses and ports alone decide.
  message.request.id.idiag_cookie[0] = INET_DIAG_NOCOOKIE;
  message.request.id.idiag_cookie[1] = INET_DIAG_NOCOOKIE;
  sockaddr_nl kernel{};
  kernel.nl_family = AF_NETLINK;
  // Bounds the blocking recv below to one second; a timeout then takes its error path.
  timeval limit{1, 0};
  ::setsockopt(fd, SOL_SOCKET, SO_RCVTIMEO, &limit, sizeof(limit));
  if (::sendto(fd, &message, sizeof(message), 0, reinterpret_cast<sockaddr*>(&kernel), sizeof(kernel)) < 0) {
    std::string e = std::strerror(errno);
    ::close(fd);
    return std::unexpected(e);
  }
  // Aligned because the bytes are read in place through nlmsghdr pointers.
  alignas(nlmsghdr) char reply[8192];
  auto n = ::recv(fd, reply, sizeof(reply), 0);
  // Kept before close, which may overwrite errno.
  int saved = errno;
  ::close(fd);
  if (n < 0) return std::unexpected(std::string(std::strerror(saved)));
  auto* h = reinterpret_cast<nlmsghdr*>(reply);
  // NLMSG_OK checks that a whole message is left, and NLMSG_NEXT moves on and lowers `left`. An
  // error or done message ends the walk and leads to the "no such local socket" result.
  for (auto left = static_cast<unsigned>(n); NLMSG_OK(h, left); h = NLMSG_NEXT(h, left)) {
    if (h->nlmsg_type == NLMSG_ERROR || h->nlmsg_type == NLMSG_DONE) break;
    if (h->nlmsg_type != SOCK_DIAG_BY_FAMILY || h->nlmsg_len < NLMSG_LENGTH(sizeof(inet_diag_msg))) continue;
    auto* d = static_cast<inet_diag_msg*>(NLMSG_DATA(h));
    // The reply must carry the very ids that were asked for, so the owner of a different socket is
    // not returned.
    if (d->id.idiag_sport == htons(peer_port) && d->id.idiag_dport == htons(local_port) &&
        d->id.idiag_src[0] == peer.s_addr && d->id.idiag_dst[0] == local.s_addr)
      return static_cast<uid_t>(d->idiag_uid);
  }
  return std::unexpected(std::string("no such local socket"));
}

// ---- listener and accept task ----

struct GatewayListener::Impl {
  explicit Impl(const asio::any_io_executor& ex) : strand(asio::make_strand(ex)), acceptor(strand) {}
  // Declared before the acceptor, which is constructed from it; members initialise in declaration
  // order.
  asio::strand<asio::any_io_executor> strand;
  tcp::acceptor acceptor;
};

GatewayListener::GatewayListener(std::unique_ptr<Impl> impl) : impl_(std::move(impl)) {}
// The moves and the destructor are defaulted here, where Impl is complete; unique_ptr cannot
// delete the type the header only declares.
GatewayListener::GatewayListener(GatewayListener&&) noexcept = default;
GatewayListener& GatewayListener::operator=(GatewayListener&&) noexcept = default;
GatewayListener::~GatewayListener() = default;

std::expected<GatewayListener, std::string> GatewayListener::bind(const asio::any_io_executor& executor) {
  auto impl = std::make_unique<Impl>(executor);
  boost::system::error_code ec;
  // Port 0 lets the system choose; port() reads the choice back after the bind.
  tcp::endpoint at(asio::ip::make_address_v4("127.0.0.1"), 0);
  impl->acceptor.open(at.protocol(), ec);
  // Each step runs only if the one before succeeded, so `ec` keeps the first failure.
  if (!ec) impl->acceptor.bind(at, ec);
  if (!ec) impl->acceptor.listen(asio::socket_base::max_listen_connections, ec);
  if (ec) return std::unexpected(ec.message());
  return GatewayListener(std::move(impl));
}

std::uint16_t GatewayListener::port() const {
  boost::system::error_code ec;
  auto at = impl_->acceptor.local_endpoint(ec);
  return ec ? 0 : at.port();
}

// Held by the task handle, the accept loop and any posted abort, and freed when the last of them
// lets go. `listener` precedes `retry` because the timer is built on its strand.
struct GatewayTask::State {
  explicit State(std::unique_ptr<GatewayListener::Impl> l) : listener(std::move(l)), retry(listener->strand) {}
  std::unique_ptr<GatewayListener::Impl> listener;
  asio::steady_timer retry;
  bool stopped = false;  // on the strand
};

void GatewayTask::abort() const {
  if (!state_) return;
  // Posting puts the change on the strand, so it cannot run in the middle of an accept loop step.
  // The lambda holds its own reference, which keeps the state alive if the handle is gone by then.
  asio::post(state_->listener->strand, [s = state_] {
    s->stopped = true;
    boost::system::error_code ec;
    // Closing wakes a pending accept and the cancel wakes a pending retry wait; the flag is
    // already set, so the loop leaves in both cases.
    s->listener->acceptor.close(ec);
    s->retry.cancel();
  });
}

namespace {

asio::awaitable<void> accept_loop(std::shared_ptr<GatewayTask::State> s, std::string token, DriveCalls calls,
                                  bool writable, GatewayConfig config) {
  auto& acceptor = s->listener->acceptor;
  // The executor beneath the strand: building connection strands on it lets connections run beside
  // the accept loop and each other.
  auto executor = s->listener->strand.get_inner_executor();
  if (config.peer_uids.empty()) config.peer_uids = default_peer_uids();
  while (!s->stopped) {
    asio::any_io_executor connection_strand = asio::make_strand(executor);
    auto [ec, socket] = co_await acceptor.async_accept(connection_strand, use_tuple);
    // Tested again because abort may have run while the accept was waiting.
    if (s->stopped) break;
    if (ec) {
      // An accept error can persist, for example when descriptors run out; the pause keeps the
      // loop from spinning.
      s->retry.expires_after(config.accept_retry);
      (void)co_await s->retry.async_wait(use_tuple);
      continue;
    }
    boost::system::error_code peer_ec;
    auto peer = socket.remote_endpoint(peer_ec);
    // The cheap address test comes first, so the kernel is asked only about loopback peers.
    if (peer_ec || !is_loopback(peer.address()) || !peer_allowed(socket, config.peer_uids)) {
      socket.close(peer_ec);
      continue;
    }
    // Head and body go out in separate writes; without this the body could be held back until the
    // head is acknowledged. A failure to set it is ignored.
    socket.set_option(tcp::no_delay(true), peer_ec);
    // Taken before the socket is moved into the connection on the next line.
    auto ex = socket.get_executor();
    // Token, sender and callbacks are copied, since the loop needs them again for the next client.
    DavConnection connection{std::move(socket), {}, token, calls, writable, config.answer_limit, config.upload_failed,
                             config.uploads};
    asio::co_spawn(ex, serve_dav_connection(std::move(connection)), asio::detached);
  }
}

}  // namespace

GatewayTask serve_webdav(GatewayListener listener, std::string token, DriveCalls calls, bool writable,
                         GatewayConfig config) {
  GatewayTask task;
  // Takes the listener's Impl, so the bound port stays open for as long as the state does.
  task.state_ = std::make_shared<GatewayTask::State>(std::move(listener.impl_));
  auto strand = task.state_->listener->strand;
  asio::co_spawn(strand, accept_loop(task.state_, std::move(token), std::move(calls), writable, std::move(config)),
                 asio::detached);
  return task;
}

// ---- connection loop ----

asio::awaitable<void> serve_dav_connection(DavConnection c) {
  // Parses before reading, because the next request may already lie in the buffer behind the last
  // one. Requests are handled strictly one after another.
  for (;;) {
    auto parsed = parse_head(c.buffer);
    if (std::holds_alternative<HeadIncomplete>(parsed)) {
      // A head that is still incomplete at this size ends the connection without an answer.
      if (c.buffer.size() >= kMaxHeadBuffer) co_return;
      if (!co_await read_more(c, kHeadReadSize)) co_return;
      continue;
    }
    if (std::holds_alternative<HeadMalformed>(parsed)) co_return;
    auto& head = std::get<ParsedHead>(parsed);
    // Must come before the erase: the parsed headers are views into c.buffer, while the request
    // gets its own strings.
    auto request = parse_dav_request(head, c.token);
    if (!request) co_return;
    c.buffer.erase(0, head.length);
    auto outcome = co_await handle_dav_request(c, *request);
    // Whatever the handler leaves in the buffer is parsed as the next head, so it may report
    // `reusable` only once the request's body is fully consumed.
    if (!outcome.io_ok || !outcome.reusable || request->close) co_return;
  }
}

// ---- body readers ----

asio::awaitable<std::optional<common::Bytes>> read_exact_body(DavConnection& c, std::uint64_t n) {
  common::Bytes out;
  // Buffered bytes go first: for n = 5000 with 1200 buffered, 1200 are taken here and 3800 come
  // from the stream. With n = 0 nothing is read at all.
  auto from_buffer = static_cast<std::size_t>(std::min<std::uint64_t>(n, c.buffer.size()));
  // Capped, so a huge declared length does not reserve its memory before the data arrives.
  out.reserve(static_cast<std::size_t>(std::min<std::uint64_t>(n, kMaxChunk)));
  out.assign(c.buffer.begin(), c.buffer.begin() + static_cast<std::ptrdiff_t>(from_buffer));
  c.buffer.erase(0, from_buffer);
  // The rest goes straight into the piece: nothing beyond it is read.
  while (out.size() < n) {
    auto want = static_cast<std::size_t>(std::min<std::uint64_t>(n - out.size(), kBodyReadSize));
    auto old = out.size();
    out.resize(old + want);
    auto [ec, got] = co_await c.stream.async_read_some(asio::buffer(out.data() + old, want), use_tuple);
    // Cut to what arrived, so out.size() counts only real bytes and the loop condition stays
    // exact.
    out.resize(old + got);
    if (ec || got == 0) co_return std::nullopt;
  }
  co_return out;
}

asio::awaitable<std::optional<std::string>> read_crlf_line(DavConnection& c) {
  std::size_t searched = 0;
  for (;;) {
    // Resumes one byte before the end of the searched part, because a CR may have closed one read
    // and its LF opened the next: after "5\r" the search restarts at index 1, not 2.
    auto at = c.buffer.find("\r\n", searched == 0 ? 0 : searched - 1);
    if (at != std::string::npos) {
      std::string line = c.buffer.substr(0, at);
      c.buffer.erase(0, at + 2);
      if (!valid_utf8(line)) co_return std::nullopt;
      co_return line;
    }
    searched = c.buffer.size();
    // Reached only when no line end was found, so it bounds an unfinished line, not the data
    // behind a finished one.
    if (c.buffer.size() >= kMaxLineBuffer) co_return std::nullopt;
    if (!co_await read_more(c, kLineReadSize)) co_return std::nullopt;
  }
}

asio::awaitable<std::optional<ChunkResult>> next_body_chunk(DavConnection& c) {
  auto line = co_await read_crlf_line(c);
  if (!line) co_return std::nullopt;
  auto size = parse_chunk_size(*line);
  // Checked before any data is read, so an oversized chunk is refused on its size line alone.
  if (!size || *size > kMaxChunk) co_return std::nullopt;
  if (*size == 0) {
    // The zero chunk may be followed by trailer lines; they are dropped up to the empty line,
    // which leaves the buffer at the next request.
    for (;;) {
      auto trailer = co_await read_crlf_line(c);
      if (!trailer) co_return std::nullopt;
      if (trailer->empty()) co_return ChunkResult{BodyEnd{}};
    }
  }
  auto data = co_await read_exact_body(c, *size);
  if (!data) co_return std::nullopt;
  auto end = co_await read_crlf_line(c);
  if (!end) co_return std::nullopt;
  co_return ChunkResult{std::move(*data)};
}

asio::awaitable<std::optional<common::Bytes>> read_small_body(DavConnection& c, const DavRequest& r) {
  // Chunked framing wins; a content length given as well is ignored.
  if (r.chunked) {
    common::Bytes body;
    for (;;) {
      auto chunk = co_await next_body_chunk(c);
      if (!chunk) co_return std::nullopt;
      if (std::holds_alternative<BodyEnd>(*chunk)) co_return body;
      auto& bytes = std::get<common::Bytes>(*chunk);
      // Tested before the insert, so the collected body never grows past the limit.
      if (body.size() + bytes.size() > kMaxSmallBody) co_return std::nullopt;
      body.insert(body.end(), bytes.begin(), bytes.end());
    }
  }
  if (r.content_length) {
    if (*r.content_length > kMaxSmallBody) co_return std::nullopt;
    auto body = co_await read_exact_body(c, *r.content_length);
    co_return body;
  }
  // Neither framing is given: the body is empty, and waiting for one would stall the connection.
  co_return common::Bytes{};
}

// ---- answer writers ----

asio::awaitable<bool> write_raw(DavConnection& c, std::string_view bytes) {
  // async_write goes on until all bytes are sent or an error occurs, unlike the single reads
  // above.
  auto [ec, n] = co_await asio::async_write(c.stream, asio::buffer(bytes.data(), bytes.size()), use_tuple);
  (void)n;
  co_return !ec;
}

asio::awaitable<bool> write_dav_response(DavConnection& c, std::string_view status, const HeaderList& headers,
                                         std::string_view body) {
  // `status` is code and reason together, such as "404 Not Found". Content-Length is written here
  // for every answer, so callers leave it out of `headers`.
  std::string head = "HTTP/1.1 ";
  head += status;
  head += "\r\nContent-Length: ";
  head += std::to_string(body.size());
  head += "\r\n";
  for (const auto& [name, value] : headers) {
    head += name;
    head += ": ";
    head += value;
    head += "\r\n";
  }
  head += "\r\n";
  if (!co_await write_raw(c, head)) co_return false;
  if (body.empty()) co_return true;
  auto ok = co_await write_raw(c, body);
  co_return ok;
}

asio::awaitable<bool> respond_status(DavConnection& c, std::string_view status) {
  HeaderList none;
  std::string_view empty;
  auto ok = co_await write_dav_response(c, status, none, empty);
  co_return ok;
}

std::string_view drive_error_status(const common::DriveResult& result) {
  auto* e = std::get_if<common::DriveResult::Error>(&result.value);
  if (!e) return "500 Internal Server Error";
  switch (e->kind) {
    case common::DriveErrorKind::NotFound: return "404 Not Found";
    case common::DriveErrorKind::Forbidden: return "403 Forbidden";
    // WebDAV answers 412 when the target exists and the request forbids overwriting it.
    case common::DriveErrorKind::Exists: return "412 Precondition Failed";
    case common::DriveErrorKind::Conflict: return "409 Conflict";
    case common::DriveErrorKind::Failed: break;
  }
  return "500 Internal Server Error";
}

// Only the status goes out; the error's message does not reach the client.
asio::awaitable<bool> respond_drive_error(DavConnection& c, const common::DriveResult& result) {
  auto ok = co_await respond_status(c, drive_error_status(result));
  co_return ok;
}

asio::awaitable<bool> respond_multistatus(DavConnection& c, std::string_view status, std::string_view body) {
  HeaderList headers{{"Content-Type", "application/xml; charset=utf-8"}};
  auto ok = co_await write_dav_response(c, status, headers, body);
  co_return ok;
}

}  // namespace orvel::core::webdav
