/*
 * Runs update checks one after another and takes a release from the server's description to a
 * started installer. update_loop clears the folder, then repeats check_for_update, which fetches
 * the description, reuses or downloads the installer, waits for running sessions to end and hands
 * the file to the platform. download streams the body through receive_installer, which writes,
 * hashes and verifies a PartialFile before it takes the installer's name. The state shared with
 * the rest of the daemon is pending_update, set under its mutex before the download and cleared by
 * the loop after the run.
 */
#include "orvel-core/update/scheduler.hpp"

#include <fcntl.h>
#include <sodium.h>
#include <unistd.h>

#include <cerrno>
#include <mutex>

#include <boost/asio/co_spawn.hpp>
#include <boost/asio/post.hpp>
#include <boost/asio/redirect_error.hpp>
#include <boost/asio/steady_timer.hpp>
#include <boost/asio/this_coro.hpp>
#include <boost/asio/thread_pool.hpp>
#include <boost/asio/use_awaitable.hpp>

#include "common/helpers.hpp"
#include "orvel-core/log.hpp"
#include "orvel-core/update/check.hpp"

namespace orvel::core::update {
namespace asio = boost::asio;
namespace fs = std::filesystem;
using ipc::IoError;

// The request head names kClientVersion while the update decision compares daemon::kVersion, so
// raising only one of them stops the build.
static_assert(kClientVersion == daemon::kVersion);

namespace {

constexpr std::string_view kTarget = "orvel_core::update";
constexpr std::uint64_t kRetryBlockSeconds = 86400;

// File work of a run, off the runtime's threads.
asio::thread_pool& blocking_pool() {
  static asio::thread_pool pool(2);
  return pool;
}

// Suspends the caller until fn has run on the pool, then resumes it on its own executor. That wait
// is what lets callers capture locals by reference. fn must return a value, since the result is
// stored before it is passed on.
template <class F>
auto on_pool(F fn) -> asio::awaitable<std::invoke_result_t<F&>> {
  using R = std::invoke_result_t<F&>;
  auto result = co_await asio::co_spawn(
      blocking_pool(), [fn = std::move(fn)]() mutable -> asio::awaitable<R> { co_return fn(); }, asio::use_awaitable);
  co_return result;
}

asio::awaitable<bool> cancelled() {
  auto state = co_await asio::this_coro::cancellation_state;
  co_return state.cancelled() != asio::cancellation_type::none;
}

// False when cancelled.
asio::awaitable<bool> sleep_for(std::chrono::milliseconds delay) {
  asio::steady_timer timer(co_await asio::this_coro::executor, delay);
  boost::system::error_code ec;
  co_await timer.async_wait(asio::redirect_error(asio::use_awaitable, ec));
  co_return !ec;
}

class Sha256 {
 public:
  Sha256() { crypto_hash_sha256_init(&state_); }
  void update(const std::uint8_t* data, std::size_t size) { crypto_hash_sha256_update(&state_, data, size); }
  common::Bytes32 finish() {
    common::Bytes32 out{};
    crypto_hash_sha256_final(&state_, out.data());
    return out;
  }

 private:
  crypto_hash_sha256_state state_{};
};

// Whether the installer already in place has the published length and digest.
bool installer_matches(const fs::path& path, const ReleaseInfo& info) {
  // O_NOFOLLOW makes a symbolic link under the installer's name fail to open, which counts as no
  // match and leads to a fresh download.
  int fd = ::open(path.c_str(), O_RDONLY | O_CLOEXEC | O_NOFOLLOW);
  if (fd < 0) return false;
  std::vector<std::uint8_t> piece(kPieceSize);
  Sha256 hash;
  std::uint64_t count = 0;
  bool ok = true;
  for (;;) {
    ssize_t n = ::read(fd, piece.data(), piece.size());
    if (n < 0 && errno == EINTR) continue;
    if (n < 0) {
      ok = false;
      break;
    }
    if (n == 0) break;
    hash.update(piece.data(), static_cast<std::size_t>(n));
    count += static_cast<std::uint64_t>(n);
    if (count > info.size) {
      ok = false;
      break;
    }
  }
  ::close(fd);
  return ok && count == info.size && hash.finish() == info.sha256;
}

// The download's file: removed unless kept, also when the run is aborted half way.
class PartialFile {
 public:
  explicit PartialFile(fs::path path) : path_(std::move(path)) {}
  PartialFile(const PartialFile&) = delete;
  PartialFile& operator=(const PartialFile&) = delete;
  ~PartialFile() {
    if (kept_) return;
    // A destructor cannot wait for the pool, so it posts the work with copies of the descriptor
    // and path, which outlive this object.
    asio::post(blocking_pool(), [fd = fd_, path = path_] {
      if (fd >= 0) ::close(fd);
      ::unlink(path.c_str());
    });
  }

  std::expected<void, IoError> create() {
    fd_ = ::open(path_.c_str(), O_WRONLY | O_CREAT | O_TRUNC | O_CLOEXEC | O_NOFOLLOW, 0600);
    if (fd_ < 0) return std::unexpected(IoError::os(errno));
    return {};
  }
  std::expected<void, IoError> write(const std::uint8_t* data, std::size_t size) {
    while (size > 0) {
      // write() may take only a part: of 262144 bytes with 100000 taken, the loop goes on with the
      // other 162144.
      ssize_t n = ::write(fd_, data, size);
      if (n < 0 && errno == EINTR) continue;
      if (n < 0) return std::unexpected(IoError::os(errno));
      if (n == 0) return std::unexpected(IoError::of(ipc::IoErrorKind::WriteZero, "failed to write whole buffer"));
      data += n;
      size -= static_cast<std::size_t>(n);
    }
    return {};
  }
  std::expected<void, IoError> sync_and_close() {
    // The descriptor is given up first, so neither discard() nor the destructor can close the same
    // number again after a failure here.
    int fd = std::exchange(fd_, -1);
    if (::fsync(fd) != 0) {
      int err = errno;
      ::close(fd);
      return std::unexpected(IoError::os(err));
    }
    if (::close(fd) != 0) return std::unexpected(IoError::os(errno));
    return {};
  }
  // Closes and deletes it now; a failure to delete is ignored.
  bool discard() {
    if (kept_) return false;
    if (fd_ >= 0) ::close(std::exchange(fd_, -1));
    ::unlink(path_.c_str());
    // Marks the file as dealt with, so the destructor does not post a second unlink that could hit
    // a newer file of the same name.
    kept_ = true;
    return true;
  }
  std::expected<void, IoError> move_to(const fs::path& target) {
    // Kept either way: after a failed move the partial file stays for the next start to clear.
    kept_ = true;
    if (::rename(path_.c_str(), target.c_str()) != 0) return std::unexpected(IoError::os(errno));
    return {};
  }

 private:
  fs::path path_;
  int fd_ = -1;
  bool kept_ = false;
};

asio::awaitable<UpdateResult<void>> receive_installer(AnswerReader& reader, PartialFile& partial,
                                                      const ReleaseInfo& info, const fs::path& target);

// `file_version` is the normalized version that names the files.
asio::awaitable<UpdateResult<void>> download(daemon::Daemon& d, const net::ServerEndpoint& endpoint,
                                             const common::SigningKey& key, const ReleaseInfo& info,
                                             const fs::path& folder, const std::string& file_version) {
  const auto& limits = d.config.update_limits;
  // No overall deadline is set, since a large installer may take long while bytes keep coming;
  // read_limit below catches a stalled server.
  auto opened = co_await open_release_stream(d.net_config, endpoint, std::nullopt);
  if (!opened) co_return std::unexpected(opened.error());
  net::ServerStream stream = std::move(*opened);

  auto head = release_request_head(endpoint, kReleaseFilePath, key, store::unix_now());
  // Every read, the answer head's included, has the read limit: a silent server must not hold
  // the scheduler for good.
  AnswerReader reader(stream, kAnswerBuffer, std::nullopt, limits.read_limit);
  auto sent = co_await reader.write_all(
      std::span<const std::uint8_t>(reinterpret_cast<const std::uint8_t*>(head.data()), head.size()));
  if (!sent) co_return std::unexpected(sent.error());
  auto answer = co_await read_answer_head(reader);
  if (!answer) co_return std::unexpected(answer.error());
  if (answer->status != 200) co_return std::unexpected(UpdateError::http_status(static_cast<std::uint16_t>(answer->status)));
  // A missing length compares unequal too, so it also ends as a mismatch, before a file is
  // created.
  if (answer->content_length != info.size) co_return std::unexpected(UpdateError::mismatch());

  PartialFile partial(partial_path(folder, file_version));
  auto received = co_await receive_installer(reader, partial, info, installer_path(folder, file_version));
  stream.close();
  // Waits for the deletion attempt, so it cannot overlap a next run that uses the same name. After
  // a failed move kept_ is already set and discard() does nothing.
  if (!received) (void)co_await on_pool([&] { return partial.discard(); });
  co_return received;
}

// The body into the partial file, verified, then moved to the installer's name.
asio::awaitable<UpdateResult<void>> receive_installer(AnswerReader& reader, PartialFile& partial,
                                                      const ReleaseInfo& info, const fs::path& target) {
  auto created = co_await on_pool([&] { return partial.create(); });
  if (!created) co_return std::unexpected(UpdateError::io(created.error()));

  std::vector<std::uint8_t> piece(kPieceSize);
  Sha256 hash;
  std::uint64_t remaining = info.size;
  while (remaining > 0) {
    // Never asks past the published size. The reader hands out at most its 8192-byte buffer, so
    // with 300000 remaining, `want` is 262144, `got` is at most 8192 and at least 291808 remain.
    auto want = static_cast<std::size_t>(std::min<std::uint64_t>(remaining, kPieceSize));
    auto n = co_await reader.read_some(std::span<std::uint8_t>(piece.data(), want));
    if (!n) co_return std::unexpected(n.error());
    if (*n == 0) co_return std::unexpected(UpdateError::unexpected_answer());
    std::size_t got = *n;
    hash.update(piece.data(), got);
    auto written = co_await on_pool([&] { return partial.write(piece.data(), got); });
    if (!written) co_return std::unexpected(UpdateError::io(written.error()));
    remaining -= got;
  }
  // The order here is what the installer's name stands for: the data is synced, the digest is
  // compared, and only then is the file renamed. An empty release skips the loop but takes the
  // same path.
  auto synced = co_await on_pool([&] { return partial.sync_and_close(); });
  if (!synced) co_return std::unexpected(UpdateError::io(synced.error()));
  if (hash.finish() != info.sha256) co_return std::unexpected(UpdateError::mismatch());
  auto moved = co_await on_pool([&] { return partial.move_to(target); });
  if (!moved) co_return std::unexpected(UpdateError::io(moved.error()));
  co_return UpdateResult<void>{};
}

bool session_running(daemon::Daemon& d) {
  {
    std::lock_guard lock(d.active_mutex);
    if (d.active) return true;
  }
  return d.viewer_sessions.load() != 0;
}

void set_pending(daemon::Daemon& d, std::optional<std::string> version) {
  {
    std::lock_guard lock(d.pending_update_mutex);
    d.pending_update = std::move(version);
  }
  d.changed.notify();
}

}  // namespace

void clean_update_dir(const fs::path& folder) {
  std::error_code ec;
  for (fs::directory_iterator it(folder, ec), end; !ec && it != end; it.increment(ec)) {
    std::error_code type_ec;
    // is_directory follows links, so the second test is needed to remove a link to a directory;
    // real directories stay.
    if (it->is_directory(type_ec) && !it->is_symlink(type_ec)) continue;
    std::error_code ignored;
    fs::remove(it->path(), ignored);
  }
}

asio::awaitable<UpdateResult<void>> check_for_update(daemon::DaemonPtr daemon, fs::path folder) {
  auto& d = *daemon;
  auto state = daemon::snapshot_state(d);
  // Must come before identity and server are dereferenced below. Not being enrolled is a success
  // with nothing to do.
  if (!state.enrolled()) co_return UpdateResult<void>{};
  auto key = common::SigningKey::from_seed(*state.identity);
  auto endpoint = *state.server;

  auto deadline = Clock::now() + d.config.update_limits.check_limit;
  auto fetched = co_await fetch_release_info(d.net_config, endpoint, key, deadline);
  if (!fetched) co_return std::unexpected(fetched.error());
  if (!*fetched) co_return UpdateResult<void>{};
  // The version text stays as published for the attempt, its block and the log lines; only
  // the file names take the normal form, which is digits and dots whatever the server sent.
  ReleaseInfo info = std::move(**fetched);
  const auto file_version = normalized_version(info.version);
  if (!file_version) co_return std::unexpected(UpdateError::unexpected_answer());
  if (!common::compare_versions(info.version, daemon::kVersion)) co_return UpdateResult<void>{};

  if (state.update_attempt && state.update_attempt->version == info.version) {
    auto now = store::unix_now();
    auto at = state.update_attempt->at;
    // Attempted at 1000, the version stays blocked through 87399 and is free at 87400. A clock set
    // back also blocks: with `now` at 900 the difference would compare as a huge unsigned number
    // and end the block.
    if (now < at || now - at < kRetryBlockSeconds) {
      log::debug(kTarget, "update {} was already attempted recently", info.version);
      co_return UpdateResult<void>{};
    }
  }

  // The installer runs as root, and without TLS nothing vouches for the release answer.
  if (endpoint.plaintext) {
    log::warn(kTarget,
              "Vantorelle {} is available, but the server connection is not encrypted; "
              "the update is not downloaded",
              info.version);
    co_return UpdateResult<void>{};
  }

  log::info(kTarget, "Vantorelle {} is available (running {}); downloading", info.version, daemon::kVersion);
  set_pending(d, info.version);

  auto made = co_await on_pool([&]() -> std::expected<void, IoError> {
    std::error_code ec;
    fs::create_directories(folder, ec);
    if (ec) return std::unexpected(IoError::from(ec));
    return {};
  });
  if (!made) co_return std::unexpected(UpdateError::io(made.error()));

  auto installer = installer_path(folder, *file_version);
  // Saves a second download when an earlier turn of the loop already fetched this installer; the
  // digest is computed again all the same.
  bool reuse = co_await on_pool([&] { return installer_matches(installer, info); });
  if (!reuse) {
    auto downloaded = co_await download(d, endpoint, key, info, folder, *file_version);
    if (!downloaded) co_return std::unexpected(downloaded.error());
  }

  bool told = false;
  while (session_running(d)) {
    if (!told) log::info(kTarget, "update {} waits for the current session to end", info.version);
    told = true;
    bool slept = co_await sleep_for(d.config.update_limits.session_poll);
    if (!slept) co_return UpdateResult<void>{};
  }

  (void)d.state->record_update_attempt(info.version);
  // The attempt is recorded before the installer starts, because the installer is expected to stop
  // this process and code after that may not run.
  log::info(kTarget, "installing Vantorelle {}", info.version);
  auto platform = d.platform;
  // The installer's log file is named by the version as well.
  auto started = co_await on_pool([&] { return platform->install_update(installer, *file_version); });
  if (!started) co_return std::unexpected(UpdateError::io(started.error()));

  // Getting through the whole wait means the installer did not stop this process. The run still
  // ends without an error, so the loop just waits for its next turn.
  bool waited = co_await sleep_for(d.config.update_limits.install_wait);
  if (!waited) co_return UpdateResult<void>{};
  log::warn(kTarget, "the installation of Vantorelle {} did not complete", info.version);
  co_return UpdateResult<void>{};
}

asio::awaitable<void> update_loop(daemon::DaemonPtr daemon) {
  auto folder = daemon->data_dir / "updates";
  clean_update_dir(folder);
  for (;;) {
    auto result = co_await check_for_update(daemon, folder);
    if (!result) log::warn(kTarget, "update check failed: {}", result.error().text());
    std::optional<std::string> pending;
    {
      std::lock_guard lock(daemon->pending_update_mutex);
      // Taken out and cleared under one lock, whether the run failed or not; without a pending
      // version there is no notification.
      pending = std::exchange(daemon->pending_update, std::nullopt);
    }
    if (pending) daemon->changed.notify();
    // The interval starts after the run has ended: a full default wait is 21600000 ms, or six
    // hours, on top of the time the run took.
    co_await daemon->check_update.wait_within(daemon->config.update_limits.check_interval);
    bool stop = co_await cancelled();
    if (stop) co_return;
  }
}

}  // namespace orvel::core::update
