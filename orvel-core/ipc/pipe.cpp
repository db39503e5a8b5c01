#include "orvel-core/ipc/pipe.hpp"

#include <fcntl.h>
#include <sys/file.h>
#include <sys/socket.h>
#include <sys/stat.h>
#include <sys/un.h>
#include <unistd.h>

#include <algorithm>
#include <array>
#include <cerrno>
#include <cstdlib>
#include <cstring>
#include <tuple>
#include <vector>

#include <boost/asio/as_tuple.hpp>
#include <boost/asio/experimental/awaitable_operators.hpp>
#include <boost/asio/local/connect_pair.hpp>
#include <boost/asio/local/stream_protocol.hpp>
#include <boost/asio/read.hpp>
#include <boost/asio/steady_timer.hpp>
#include <boost/asio/this_coro.hpp>
#include <boost/asio/use_awaitable.hpp>
#include <boost/asio/write.hpp>
#include <fmt/format.h>

#include "common/compact.hpp"
#include "common/crypto.hpp"
#include "orvel-core/ipc/stream_impl.hpp"

namespace orvel::core::ipc {

namespace asio = boost::asio;
using stream_protocol = asio::local::stream_protocol;
constexpr auto use_tuple = asio::as_tuple(asio::use_awaitable);

namespace {

IoError from_asio(const boost::system::error_code& ec) {
  if (ec == asio::error::eof) return IoError::of(IoErrorKind::UnexpectedEof, "end of the local pipe");
  if (ec == asio::error::connection_reset || ec == asio::error::broken_pipe) {
    return IoError::of(IoErrorKind::BrokenPipe, ec.message());
  }
  if (ec.category() == boost::system::system_category()) {
    auto e = IoError::os(ec.value());
    return e;
  }
  return IoError::of(IoErrorKind::Other, ec.message());
}

struct Fd {
  int fd = -1;
  Fd() = default;
  explicit Fd(int f) : fd(f) {}
  Fd(Fd&& o) noexcept : fd(std::exchange(o.fd, -1)) {}
  Fd& operator=(Fd&& o) noexcept {
    if (this != &o) {
      reset();
      fd = std::exchange(o.fd, -1);
    }
    return *this;
  }
  ~Fd() { reset(); }
  void reset() {
    if (fd >= 0) ::close(fd);
    fd = -1;
  }
  int release() { return std::exchange(fd, -1); }
};

IoResult<sockaddr_un> socket_address(const std::string& path) {
  sockaddr_un addr{};
  addr.sun_family = AF_UNIX;
  if (path.size() >= sizeof(addr.sun_path)) {
    return std::unexpected(IoError::of(IoErrorKind::InvalidData, "local pipe path too long: " + path));
  }
  std::memcpy(addr.sun_path, path.data(), path.size());
  return addr;
}

}  // namespace

std::filesystem::path default_pipe_dir() {
  const char* dir = std::getenv("ORVEL_PIPE_DIR");
  if (dir && *dir) return dir;
  return "/run/vantorelle";
}

std::string local_pipe_path(std::string_view name, const std::filesystem::path& dir) {
  return (dir / std::string(name)).string();
}

std::string local_pipe_path(std::string_view name) {
  return local_pipe_path(name, default_pipe_dir());
}

std::string fresh_pipe_name(std::string_view kind) {
  std::array<std::uint8_t, 12> bytes{};
  common::random_bytes(bytes);
  std::string hex;
  hex.reserve(24);
  for (auto b : bytes) hex += fmt::format("{:02x}", b);
  return fmt::format("Vantorelle.{}.{}", kind, hex);
}

PipeClient client_for_uid(std::uint32_t uid) {
  if (uid == 0) return PipeClient{std::string(kLocalSystemSid), true, 0};
  return PipeClient{fmt::format("S-1-22-1-{}", uid), false, uid};
}

IoResult<PipeClient> identify_client(int fd) {
  ucred cred{};
  socklen_t len = sizeof(cred);
  if (::getsockopt(fd, SOL_SOCKET, SO_PEERCRED, &cred, &len) != 0) {
    auto e = IoError::os(errno);
    e.message = "cannot identify the local client: " + e.message;
    return std::unexpected(e);
  }
  if (len != sizeof(cred) || cred.uid == static_cast<uid_t>(-1) || cred.pid <= 0) {
    return std::unexpected(
        IoError::of(IoErrorKind::PermissionDenied, "cannot identify the local client"));
  }
  return client_for_uid(cred.uid);
}

// ---- stream -------------------------------------------------------------------------------

namespace detail {
StreamImpl::StreamImpl(stream_protocol::socket s) : socket(std::move(s)) {
  // 1 MiB each way, as the pipes have; a large frame then crosses in few wake-ups.
  const int size = 1 << 20;
  ::setsockopt(socket.native_handle(), SOL_SOCKET, SO_SNDBUF, &size, sizeof(size));
  ::setsockopt(socket.native_handle(), SOL_SOCKET, SO_RCVBUF, &size, sizeof(size));
  boost::system::error_code ec;
  socket.non_blocking(true, ec);  // reads and writes try at once before waiting
}
}  // namespace detail

namespace {

bool would_block(const boost::system::error_code& ec) {
  return ec == asio::error::would_block || ec == asio::error::try_again;
}

// One read: at once when data is waiting (no trip through the runtime), else when it comes.
asio::awaitable<IoResult<std::size_t>> read_once(stream_protocol::socket& socket, asio::mutable_buffer into) {
  boost::system::error_code ec;
  std::size_t n = socket.read_some(into, ec);
  if (ec == asio::error::interrupted) ec = asio::error::would_block;
  if (would_block(ec)) std::tie(ec, n) = co_await socket.async_read_some(into, use_tuple);
  if (ec == asio::error::eof) co_return 0;
  if (ec) co_return std::unexpected(from_asio(ec));
  co_return n;
}

}  // namespace

void detail::grow_read_ahead(StreamImpl& s, std::size_t size) {
  size = std::min(size, kMaxReadAhead);
  if (s.buffer.size() < size) s.buffer.resize(size);
}

asio::awaitable<IoResult<std::size_t>> detail::fill(StreamImpl& s) {
  if (s.begin == s.end) {
    s.begin = s.end = 0;
  } else if (s.end == s.buffer.size()) {
    std::memmove(s.buffer.data(), s.buffer.data() + s.begin, s.end - s.begin);
    s.end -= s.begin;
    s.begin = 0;
  }
  if (s.end == s.buffer.size()) grow_read_ahead(s, std::max(kFirstReadAhead, 2 * s.buffer.size()));
  const std::size_t room = s.buffer.size() - s.end;
  auto n = co_await read_once(s.socket, asio::buffer(s.buffer.data() + s.end, room));
  if (!n) co_return n;
  s.end += *n;
  // A read that filled all the room found more waiting: the next one may take twice as much.
  if (*n == room) grow_read_ahead(s, 2 * s.buffer.size());
  co_return n;
}

LocalStream::LocalStream(std::shared_ptr<detail::StreamImpl> impl) : impl_(std::move(impl)) {}
LocalStream::LocalStream(LocalStream&&) noexcept = default;
LocalStream& LocalStream::operator=(LocalStream&&) noexcept = default;
LocalStream::~LocalStream() = default;

asio::awaitable<IoResult<std::size_t>> LocalStream::read_some(std::span<std::uint8_t> out) {
  auto& s = *impl_;
  if (out.empty()) co_return 0;
  if (s.begin == s.end) {
    s.begin = s.end = 0;
    if (out.size() >= s.buffer.size()) {
      // Large reads go straight to the caller's memory.
      co_return co_await read_once(s.socket, asio::buffer(out.data(), out.size()));
    }
    auto n = co_await read_once(s.socket, asio::buffer(s.buffer));
    if (!n || *n == 0) co_return n;
    s.end = *n;
  }
  std::size_t n = std::min(out.size(), s.end - s.begin);
  std::memcpy(out.data(), s.buffer.data() + s.begin, n);
  s.begin += n;
  co_return n;
}

asio::awaitable<IoResult<void>> LocalStream::read_exact(std::span<std::uint8_t> out,
                                                       std::size_t* got) {
  std::size_t done = 0;
  if (got) *got = 0;
  while (done < out.size()) {
    auto n = co_await read_some(out.subspan(done));
    if (!n) co_return std::unexpected(n.error());
    if (*n == 0) {
      co_return std::unexpected(IoError::of(IoErrorKind::UnexpectedEof, "end of the local pipe"));
    }
    done += *n;
    if (got) *got = done;
  }
  co_return IoResult<void>{};
}

asio::awaitable<IoResult<void>> LocalStream::write_all(std::span<const std::uint8_t> data) {
  // As much as the pipe takes at once, then the rest when it has room.
  auto& socket = impl_->socket;
  std::size_t done = 0;
  while (done < data.size()) {
    boost::system::error_code ec;
    std::size_t n = socket.write_some(asio::buffer(data.data() + done, data.size() - done), ec);
    if (ec == asio::error::interrupted) continue;
    if (would_block(ec)) break;
    if (ec) co_return std::unexpected(from_asio(ec));
    if (n == 0) co_return std::unexpected(IoError::of(IoErrorKind::WriteZero, "the local pipe took no bytes"));
    done += n;
  }
  if (done < data.size()) {
    auto [ec, n] = co_await asio::async_write(socket, asio::buffer(data.data() + done, data.size() - done),
                                              use_tuple);
    if (ec) co_return std::unexpected(from_asio(ec));
  }
  co_return IoResult<void>{};
}

asio::awaitable<IoResult<void>> LocalStream::write_gathered(
    std::span<const std::span<const std::uint8_t>> buffers) {
  std::vector<asio::const_buffer> list;
  list.reserve(buffers.size());
  for (auto b : buffers) list.emplace_back(b.data(), b.size());
  auto [ec, n] = co_await asio::async_write(impl_->socket, list, use_tuple);
  if (ec) co_return std::unexpected(from_asio(ec));
  co_return IoResult<void>{};
}

asio::any_io_executor LocalStream::executor() const { return impl_->socket.get_executor(); }

asio::awaitable<IoResult<void>> LocalStream::flush() { co_return IoResult<void>{}; }

IoResult<void> LocalStream::shutdown_write() {
  boost::system::error_code ec;
  impl_->socket.shutdown(stream_protocol::socket::shutdown_send, ec);
  if (ec) return std::unexpected(from_asio(ec));
  return {};
}

void PipeCloser::close() const {
  // Held while shutting down, so the descriptor cannot be closed and reused meanwhile.
  if (auto impl = impl_.lock()) ::shutdown(impl->socket.native_handle(), SHUT_RDWR);
}

std::pair<PipeReadHalf, PipeWriteHalf> LocalStream::split() && {
  auto impl = std::move(impl_);
  return {PipeReadHalf(impl), PipeWriteHalf(impl)};
}

IoResult<std::pair<std::unique_ptr<LocalStream>, std::unique_ptr<LocalStream>>> local_stream_pair(
    const asio::any_io_executor& executor) {
  return local_stream_pair(executor, executor);
}

IoResult<std::pair<std::unique_ptr<LocalStream>, std::unique_ptr<LocalStream>>> local_stream_pair(
    const asio::any_io_executor& first, const asio::any_io_executor& second) {
  stream_protocol::socket a(first), b(second);
  boost::system::error_code ec;
  asio::local::connect_pair(a, b, ec);
  if (ec) return std::unexpected(from_asio(ec));
  return std::pair{std::make_unique<LocalStream>(std::make_shared<detail::StreamImpl>(std::move(a))),
                   std::make_unique<LocalStream>(std::make_shared<detail::StreamImpl>(std::move(b)))};
}

// ---- listener -----------------------------------------------------------------------------

struct LocalListener::Impl {
  Impl(const asio::any_io_executor& ex) : acceptor(ex) {}
  ~Impl() {
    boost::system::error_code ec;
    acceptor.close(ec);
    // Only the holder of the name may remove its files: a create refused for want of the lock
    // must leave the running holder's socket alone.
    if (lock.fd < 0) return;
    ::unlinkat(dir.fd, name.c_str(), 0);
    // Removed while still locked: a process that opened the old file sees it is gone (the
    // lock takes the path's current file only).
    ::unlinkat(dir.fd, lock_name.c_str(), 0);
  }
  stream_protocol::acceptor acceptor;
  std::string path;
  std::string name;
  std::string lock_name;
  Fd dir;  // every file of the pipe is reached through it, never by a path a link could redirect
  Fd lock;
};

LocalListener::LocalListener(std::unique_ptr<Impl> impl) : impl_(std::move(impl)) {}
LocalListener::LocalListener(LocalListener&&) noexcept = default;
LocalListener& LocalListener::operator=(LocalListener&&) noexcept = default;
LocalListener::~LocalListener() = default;

const std::string& LocalListener::path() const { return impl_->path; }

IoResult<void> LocalListener::give_to(std::uint32_t uid) {
  if (::fchmodat(impl_->dir.fd, impl_->name.c_str(), 0600, AT_SYMLINK_NOFOLLOW) != 0 ||
      ::fchownat(impl_->dir.fd, impl_->name.c_str(), uid, static_cast<gid_t>(-1), AT_SYMLINK_NOFOLLOW) != 0) {
    return std::unexpected(IoError::os(errno));
  }
  return {};
}

namespace {

IoError unsafe_dir(const std::filesystem::path& dir, std::string_view why) {
  return IoError::of(IoErrorKind::PermissionDenied, fmt::format("the pipe directory {} {}", dir.string(), why));
}

// Opens the pipe directory, made 0755 when it is missing. Whoever can write in it could put
// their own socket in place of ours, so it must be a real directory (no link), belong to root
// or to our own user, and be writable by nobody else.
IoResult<Fd> open_pipe_dir(const std::filesystem::path& dir) {
  // A trailing slash would make the open follow a link after all.
  std::string path = dir.string();
  while (path.size() > 1 && path.back() == '/') path.pop_back();
  bool created = false;
  if (::mkdir(path.c_str(), 0755) == 0) {
    created = true;
  } else if (errno != EEXIST) {
    return std::unexpected(IoError::os(errno));
  }
  Fd fd(::open(path.c_str(), O_RDONLY | O_DIRECTORY | O_NOFOLLOW | O_CLOEXEC));
  if (fd.fd < 0) {
    const int e = errno;
    if (e != ELOOP && e != ENOTDIR) return std::unexpected(IoError::os(e));
    // Only for the message: the open itself has refused it.
    struct stat st{};
    const bool link = ::lstat(path.c_str(), &st) == 0 && S_ISLNK(st.st_mode);
    return std::unexpected(unsafe_dir(dir, link ? "is a symbolic link" : "is not a directory"));
  }
  struct stat st{};
  if (::fstat(fd.fd, &st) != 0) return std::unexpected(IoError::os(errno));
  if (st.st_uid != 0 && st.st_uid != ::geteuid()) {
    return std::unexpected(unsafe_dir(dir, "belongs to another user"));
  }
  if (created) {
    // Whatever the umask: every user must reach the control pipe.
    if (::fchmod(fd.fd, 0755) != 0) return std::unexpected(IoError::os(errno));
    st.st_mode = (st.st_mode & ~07777) | 0755;
  }
  if ((st.st_mode & (S_IWGRP | S_IWOTH)) != 0) {
    return std::unexpected(unsafe_dir(dir, "can be written by other users"));
  }
  return fd;
}

// Takes `<name>.lock` in the pipe directory; only its holder may (re)create the socket.
IoResult<Fd> take_lock(const Fd& dir, const std::string& lock_name, std::string_view name) {
  for (int attempt = 0; attempt < 8; ++attempt) {
    Fd fd(::openat(dir.fd, lock_name.c_str(), O_RDWR | O_CREAT | O_CLOEXEC | O_NOFOLLOW, 0600));
    if (fd.fd < 0) return std::unexpected(IoError::os(errno));
    if (::flock(fd.fd, LOCK_EX | LOCK_NB) != 0) {
      if (errno == EWOULDBLOCK) {
        return std::unexpected(IoError::of(
            IoErrorKind::AddrInUse, fmt::format("the local pipe {} is held by another process", name)));
      }
      return std::unexpected(IoError::os(errno));
    }
    struct stat held{}, current{};
    if (::fstat(fd.fd, &held) == 0 && ::fstatat(dir.fd, lock_name.c_str(), &current, AT_SYMLINK_NOFOLLOW) == 0 &&
        held.st_ino == current.st_ino && held.st_dev == current.st_dev) {
      return fd;
    }
    // The previous holder removed the file between our open and our lock: try again.
  }
  return std::unexpected(IoError::of(IoErrorKind::AddrInUse,
                                     fmt::format("the local pipe {} is held by another process", name)));
}

}  // namespace

IoResult<LocalListener> create_listener(const asio::any_io_executor& executor, std::string_view name,
                                        bool restricted, const ListenerOptions& options) {
  if (name.empty() || name.find('/') != std::string_view::npos || name == "." || name == "..") {
    return std::unexpected(IoError::of(IoErrorKind::InvalidData, "invalid local pipe name"));
  }
  auto impl = std::make_unique<LocalListener::Impl>(executor);
  const std::string path = local_pipe_path(name, options.dir);
  auto addr = socket_address(path);
  if (!addr) return std::unexpected(addr.error());

  ORVEL_TRY(Fd dir, open_pipe_dir(options.dir));
  const std::string lock_name = std::string(name) + ".lock";
  ORVEL_TRY(impl->lock, take_lock(dir, lock_name, name));
  impl->dir = std::move(dir);
  impl->path = path;
  impl->name = std::string(name);
  impl->lock_name = lock_name;
  const int dir_fd = impl->dir.fd;

  // We hold the name: whatever socket file is left belongs to a copy that has gone.
  if (::unlinkat(dir_fd, impl->name.c_str(), 0) != 0 && errno != ENOENT) return std::unexpected(IoError::os(errno));

  Fd sock(::socket(AF_UNIX, SOCK_STREAM | SOCK_CLOEXEC | SOCK_NONBLOCK, 0));
  if (sock.fd < 0) return std::unexpected(IoError::os(errno));
  if (::bind(sock.fd, reinterpret_cast<const sockaddr*>(&*addr), sizeof(*addr)) != 0) {
    return std::unexpected(IoError::os(errno));
  }
  // Access is settled before listen(): until then every connect is refused. Changed through
  // the directory without following a link, should one stand in the socket's place.
  mode_t mode = 0666;
  if (restricted || options.owner) mode = 0600;
  if (::fchmodat(dir_fd, impl->name.c_str(), mode, AT_SYMLINK_NOFOLLOW) != 0) {
    return std::unexpected(IoError::os(errno));
  }
  if (!restricted && options.owner) {
    if (::fchownat(dir_fd, impl->name.c_str(), *options.owner, static_cast<gid_t>(-1), AT_SYMLINK_NOFOLLOW) != 0) {
      return std::unexpected(IoError::os(errno));
    }
  }
  if (::listen(sock.fd, options.backlog) != 0) return std::unexpected(IoError::os(errno));

  boost::system::error_code ec;
  impl->acceptor.assign(stream_protocol(), sock.fd, ec);
  if (ec) return std::unexpected(from_asio(ec));
  impl->acceptor.non_blocking(true, ec);
  if (ec) return std::unexpected(from_asio(ec));
  sock.release();
  return LocalListener(std::move(impl));
}

asio::awaitable<IoResult<Accepted>> LocalListener::accept() { return accept_until(std::nullopt); }

asio::awaitable<IoResult<Accepted>> LocalListener::accept_within(async::Duration limit) {
  return accept_until(async::Clock::now() + limit);
}

// Waits for readiness and then accepts without blocking: a wait cut short by the deadline
// leaves the client queued for the next call instead of dropping it.
asio::awaitable<IoResult<Accepted>> LocalListener::accept_until(std::optional<async::Deadline> deadline) {
  using namespace asio::experimental::awaitable_operators;
  auto& acc = impl_->acceptor;
  for (;;) {
    boost::system::error_code ec;
    stream_protocol::socket peer(acc.get_executor());
    acc.accept(peer, ec);
    if (!ec) {
      auto client = identify_client(peer.native_handle());
      if (!client) co_return std::unexpected(client.error());  // the peer is dropped
      ucred cred{};
      socklen_t len = sizeof(cred);
      (void)::getsockopt(peer.native_handle(), SOL_SOCKET, SO_PEERCRED, &cred, &len);
      auto impl = std::make_shared<detail::StreamImpl>(std::move(peer));
      co_return Accepted{std::make_unique<LocalStream>(std::move(impl)), std::move(*client), cred.pid};
    }
    if (ec != asio::error::would_block && ec != asio::error::try_again &&
        ec != asio::error::connection_aborted && ec != asio::error::interrupted) {
      co_return std::unexpected(from_asio(ec));
    }
    if (ec == asio::error::connection_aborted || ec == asio::error::interrupted) continue;
    if (!deadline) {
      auto [wec] = co_await acc.async_wait(stream_protocol::acceptor::wait_read, use_tuple);
      if (wec) co_return std::unexpected(from_asio(wec));
      continue;
    }
    if (async::Clock::now() >= *deadline) {
      co_return std::unexpected(IoError::of(IoErrorKind::TimedOut, "nobody connected to the local pipe"));
    }
    asio::steady_timer timer(acc.get_executor(), *deadline);
    auto which = co_await (acc.async_wait(stream_protocol::acceptor::wait_read, use_tuple) ||
                           timer.async_wait(use_tuple));
    if (which.index() == 0) {
      auto [wec] = std::get<0>(which);
      if (wec) co_return std::unexpected(from_asio(wec));
    }
    // On the timer's turn the loop tries once more and then reports the time-out.
  }
}

// ---- client -------------------------------------------------------------------------------

asio::awaitable<IoResult<std::unique_ptr<LocalStream>>> connect_local_pipe(std::string name,
                                                                          ConnectOptions options) {
  auto ex = co_await asio::this_coro::executor;
  const std::string path = local_pipe_path(name, options.dir);
  auto addr = socket_address(path);
  if (!addr) co_return std::unexpected(addr.error());

  for (int attempt = 1;; ++attempt) {
    Fd sock(::socket(AF_UNIX, SOCK_STREAM | SOCK_CLOEXEC | SOCK_NONBLOCK, 0));
    if (sock.fd < 0) co_return std::unexpected(IoError::os(errno));
    if (::connect(sock.fd, reinterpret_cast<const sockaddr*>(&*addr), sizeof(*addr)) == 0) {
      // The server end is the service (LocalSystem) or a process of our own user; a stranger
      // squatting on the name hears nothing from us.
      ucred cred{};
      socklen_t len = sizeof(cred);
      if (::getsockopt(sock.fd, SOL_SOCKET, SO_PEERCRED, &cred, &len) != 0 || len != sizeof(cred)) {
        co_return std::unexpected(
            IoError::of(IoErrorKind::PermissionDenied, "cannot identify the server of the local pipe"));
      }
      if (cred.uid != 0 && cred.uid != ::geteuid()) {
        co_return std::unexpected(IoError::of(
            IoErrorKind::PermissionDenied, "the local pipe is served by another user"));
      }
      stream_protocol::socket socket(ex);
      boost::system::error_code ec;
      socket.assign(stream_protocol(), sock.fd, ec);
      if (ec) co_return std::unexpected(from_asio(ec));
      sock.release();
      co_return std::make_unique<LocalStream>(std::make_shared<detail::StreamImpl>(std::move(socket)));
    }
    const int e = errno;
    if (e != EAGAIN && e != EWOULDBLOCK) co_return std::unexpected(IoError::os(e));
    // Every place in the pipe's queue is taken: wait and try again.
    asio::steady_timer timer(ex, options.retry_delay);
    co_await timer.async_wait(use_tuple);
    if (attempt >= options.attempts) {
      co_return std::unexpected(IoError::of(IoErrorKind::TimedOut, "pipe busy"));
    }
  }
}

}  // namespace orvel::core::ipc
