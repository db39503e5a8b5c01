// Local pipes: on this platform Unix stream sockets named `<pipe dir>/<pipe name>`, with the
// access of each kind of pipe set on the socket file, and the identity of the process at the
// other end read from the kernel.
#pragma once

#include <cstddef>
#include <cstdint>
#include <expected>
#include <filesystem>
#include <memory>
#include <optional>
#include <span>
#include <string>
#include <string_view>
#include <utility>

#include <boost/asio/any_io_executor.hpp>
#include <boost/asio/awaitable.hpp>

#include "orvel-core/async/detail.hpp"
#include "orvel-core/ipc/io_error.hpp"

namespace orvel::core::ipc {

inline constexpr std::string_view kControlPipeName = "Vantorelle.control";
inline constexpr std::string_view kLocalSystemSid = "S-1-5-18";

// `ORVEL_PIPE_DIR`, else "/run/vantorelle".
std::filesystem::path default_pipe_dir();
// The socket path of a pipe name.
std::string local_pipe_path(std::string_view name);
std::string local_pipe_path(std::string_view name, const std::filesystem::path& dir);
// "Vantorelle.<kind>.<24 lowercase hex digits of 12 fresh random bytes>".
std::string fresh_pipe_name(std::string_view kind);

// Who is at the other end of a pipe. uid 0 is LocalSystem; every other user is
// "S-1-22-1-<uid>"; only LocalSystem counts as elevated.
struct PipeClient {
  std::string user_sid;
  bool elevated = false;
  std::uint32_t uid = 0;
  bool operator==(const PipeClient&) const = default;
};
PipeClient client_for_uid(std::uint32_t uid);

template <class T>
using IoResult = std::expected<T, IoError>;

namespace detail {
struct StreamImpl;
}  // namespace detail

class PipeReadHalf;
class PipeWriteHalf;

// Ends a connection from outside the tasks that hold its ends: both directions are shut down, so
// a read waiting on it ends as at the other side's close and the client sees its pipe end. Does
// nothing once the connection is gone.
class PipeCloser {
 public:
  PipeCloser() = default;
  explicit PipeCloser(std::weak_ptr<detail::StreamImpl> impl) : impl_(std::move(impl)) {}
  void close() const;

 private:
  std::weak_ptr<detail::StreamImpl> impl_;
};

// One connected pipe end. Reads are buffered, so frame readers cost few system calls.
class LocalStream {
 public:
  explicit LocalStream(std::shared_ptr<detail::StreamImpl> impl);
  LocalStream(LocalStream&&) noexcept;
  LocalStream& operator=(LocalStream&&) noexcept;
  ~LocalStream();

  // Zero bytes read means the other end has closed.
  boost::asio::awaitable<IoResult<std::size_t>> read_some(std::span<std::uint8_t> out);
  // UnexpectedEof when the pipe ends first; `*got` (when given) tells how much was read.
  boost::asio::awaitable<IoResult<void>> read_exact(std::span<std::uint8_t> out,
                                                   std::size_t* got = nullptr);
  boost::asio::awaitable<IoResult<void>> write_all(std::span<const std::uint8_t> data);
  boost::asio::awaitable<IoResult<void>> write_gathered(
      std::span<const std::span<const std::uint8_t>> buffers);
  static constexpr bool supports_gathered_writes() { return true; }
  // Writes are not buffered: completes at once.
  boost::asio::awaitable<IoResult<void>> flush();
  IoResult<void> shutdown_write();

  // Two halves over the same pipe, for a reader task and a writer used at the same time.
  std::pair<PipeReadHalf, PipeWriteHalf> split() &&;

  boost::asio::any_io_executor executor() const;
  PipeCloser closer() const { return PipeCloser(impl_); }
  detail::StreamImpl& impl() const { return *impl_; }

 private:
  std::shared_ptr<detail::StreamImpl> impl_;
};

class PipeReadHalf {
 public:
  explicit PipeReadHalf(std::shared_ptr<detail::StreamImpl> impl) : stream_(std::move(impl)) {}
  boost::asio::awaitable<IoResult<std::size_t>> read_some(std::span<std::uint8_t> out) {
    return stream_.read_some(out);
  }
  boost::asio::awaitable<IoResult<void>> read_exact(std::span<std::uint8_t> out,
                                                   std::size_t* got = nullptr) {
    return stream_.read_exact(out, got);
  }
  LocalStream& stream() { return stream_; }

 private:
  LocalStream stream_;
};

class PipeWriteHalf {
 public:
  explicit PipeWriteHalf(std::shared_ptr<detail::StreamImpl> impl) : stream_(std::move(impl)) {}
  boost::asio::awaitable<IoResult<void>> write_all(std::span<const std::uint8_t> data) {
    return stream_.write_all(data);
  }
  boost::asio::awaitable<IoResult<void>> write_gathered(
      std::span<const std::span<const std::uint8_t>> buffers) {
    return stream_.write_gathered(buffers);
  }
  boost::asio::awaitable<IoResult<void>> flush() { return stream_.flush(); }
  IoResult<void> shutdown_write() { return stream_.shutdown_write(); }
  LocalStream& stream() { return stream_; }

 private:
  LocalStream stream_;
};

struct ListenerOptions {
  std::filesystem::path dir = default_pipe_dir();
  // An unrestricted pipe given an owner is that user's alone (0600, owned by them);
  // without one it is open to every local user (0666). A restricted pipe is the service's
  // alone (0600, owned by the service's user).
  std::optional<std::uint32_t> owner;
  int backlog = 255;
};

struct Accepted {
  std::unique_ptr<LocalStream> stream;
  PipeClient client;
  std::int32_t pid = 0;  // the connecting process, as the kernel saw it at connect()
};

class LocalListener {
 public:
  struct Impl;
  explicit LocalListener(std::unique_ptr<Impl> impl);
  LocalListener(LocalListener&&) noexcept;
  LocalListener& operator=(LocalListener&&) noexcept;
  ~LocalListener();  // closes the pipe and removes its socket file

  // The next client, identified. One call at a time.
  boost::asio::awaitable<IoResult<Accepted>> accept();
  // TimedOut "nobody connected to the local pipe" once `limit` has passed.
  boost::asio::awaitable<IoResult<Accepted>> accept_within(async::Duration limit);

  const std::string& path() const;

  // Hands a restricted pipe to one other user: owned by `uid`, still 0600, so that only that
  // user (and root) may connect.
  IoResult<void> give_to(std::uint32_t uid);

 private:
  boost::asio::awaitable<IoResult<Accepted>> accept_until(std::optional<async::Deadline> deadline);
  std::unique_ptr<Impl> impl_;
};

// Creates the pipe; AddrInUse when another process holds the name.
IoResult<LocalListener> create_listener(const boost::asio::any_io_executor& executor,
                                        std::string_view name, bool restricted,
                                        const ListenerOptions& options = {});

// Identity of the process at the other end of a connected socket; an identity that cannot be
// read is an error, never an empty identity.
IoResult<PipeClient> identify_client(int fd);

struct ConnectOptions {
  std::filesystem::path dir = default_pipe_dir();
  int attempts = 50;
  async::Duration retry_delay = std::chrono::milliseconds(50);
};

// Two connected pipe ends, for tests and benchmarks.
IoResult<std::pair<std::unique_ptr<LocalStream>, std::unique_ptr<LocalStream>>> local_stream_pair(
    const boost::asio::any_io_executor& executor);
// The second end on another runtime.
IoResult<std::pair<std::unique_ptr<LocalStream>, std::unique_ptr<LocalStream>>> local_stream_pair(
    const boost::asio::any_io_executor& first, const boost::asio::any_io_executor& second);

// Opens a pipe, waiting out a busy one (every attempt refused for lack of room). The server
// end must belong to LocalSystem or to the caller's own user; anything else is refused before a
// byte is sent.
boost::asio::awaitable<IoResult<std::unique_ptr<LocalStream>>> connect_local_pipe(
    std::string name, ConnectOptions options = {});

}  // namespace orvel::core::ipc
