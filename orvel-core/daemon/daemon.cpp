#include "orvel-core/daemon/daemon.hpp"
#include "orvel-core/daemon/blocking.hpp"

#include <boost/asio/bind_cancellation_slot.hpp>
#include <boost/asio/cancellation_signal.hpp>
#include <boost/asio/co_spawn.hpp>
#include <boost/asio/detached.hpp>
#include <boost/asio/post.hpp>
#include <boost/asio/redirect_error.hpp>
#include <boost/asio/steady_timer.hpp>
#include <boost/asio/strand.hpp>
#include <boost/asio/this_coro.hpp>
#include <boost/asio/use_awaitable.hpp>

#include <algorithm>
#include <charconv>
#include <cstdlib>
#include <fstream>
#include <thread>
#include <unordered_map>

#include "orvel-core/log.hpp"
#include "orvel-core/daemon/log_target.hpp"

namespace orvel::core::daemon {
namespace asio = boost::asio;
namespace {

// A task on a strand of its own that can be aborted from any thread and whose end can be
// awaited: a task left suspended when the runtime stops would keep its daemon reference.
class TaskHandle {
 public:
  template <class Awaitable>
  static TaskHandle spawn(const asio::any_io_executor& executor, Awaitable task) {
    TaskHandle handle(executor);
    asio::post(handle.strand_, [strand = handle.strand_, signal = handle.signal_, done = handle.done_,
                                finished = handle.finished_, task = std::move(task)]() mutable {
      // The completion handler keeps the signal alive as long as the task's slot is bound to it.
      asio::co_spawn(strand, std::move(task),
                     asio::bind_cancellation_slot(signal->slot(), [signal, done, finished](const std::exception_ptr&) {
                       finished->store(true);
                       done.notify();
                     }));
    });
    return handle;
  }
  void abort() {
    if (aborted_) return;
    aborted_ = true;
    asio::post(strand_, [signal = signal_] { signal->emit(asio::cancellation_type::terminal); });
  }
  bool finished() const { return finished_->load(); }
  // False when the task has not ended within `limit`.
  asio::awaitable<bool> ended_within(std::chrono::milliseconds limit) {
    if (finished()) co_return true;
    bool woken = co_await done_.wait_within(limit);
    co_return woken || finished();
  }

 private:
  explicit TaskHandle(const asio::any_io_executor& executor)
      : strand_(asio::make_strand(executor)),
        signal_(std::make_shared<asio::cancellation_signal>()),
        finished_(std::make_shared<std::atomic<bool>>(false)) {}
  asio::strand<asio::any_io_executor> strand_;
  std::shared_ptr<asio::cancellation_signal> signal_;
  async::Notifier done_;
  std::shared_ptr<std::atomic<bool>> finished_;
  bool aborted_ = false;
};

// The control clients being served, so that the shutdown can end them with the runtime.
struct ClientTasks {
  std::mutex mutex;
  std::vector<TaskHandle> tasks;

  void add(TaskHandle task) {
    std::lock_guard lock(mutex);
    std::erase_if(tasks, [](const TaskHandle& t) { return t.finished(); });
    tasks.push_back(std::move(task));
  }
  std::vector<TaskHandle> take() {
    std::lock_guard lock(mutex);
    return std::move(tasks);
  }
};

// The control clients served at once: at most 255, as the pipe has instances, of which the last
// 15 only root can take, and at most 16 for one unprivileged user: users who flood the pipe
// leave room for root and for everyone else. Each client costs a descriptor; the bound keeps
// the service's own.
constexpr std::size_t kMaxControlClients = 255;
constexpr std::size_t kRootOnlySlots = 15;
constexpr std::size_t kMaxClientsPerUser = 16;

class ClientSlots : public std::enable_shared_from_this<ClientSlots> {
 public:
  class Slot {
   public:
    Slot(std::shared_ptr<ClientSlots> owner, std::uint32_t uid) : owner_(std::move(owner)), uid_(uid) {}
    Slot(Slot&& other) noexcept : owner_(std::move(other.owner_)), uid_(other.uid_) {}
    Slot& operator=(Slot&&) = delete;
    ~Slot() {
      if (owner_) owner_->release(uid_);
    }

   private:
    std::shared_ptr<ClientSlots> owner_;
    std::uint32_t uid_;
  };

  // Empty when every slot is taken, or for another user than root when the user already holds
  // its share or only root's slots are left.
  std::optional<Slot> take(std::uint32_t uid) {
    std::lock_guard lock(mutex_);
    if (total_ >= kMaxControlClients) return std::nullopt;
    auto& held = per_user_[uid];
    if (uid != 0 && (held >= kMaxClientsPerUser || others_ >= kMaxControlClients - kRootOnlySlots)) {
      if (held == 0) per_user_.erase(uid);
      return std::nullopt;
    }
    ++held;
    ++total_;
    if (uid != 0) ++others_;
    return Slot(shared_from_this(), uid);
  }
  bool full() const {
    std::lock_guard lock(mutex_);
    return total_ >= kMaxControlClients;
  }
  const async::Notifier& freed() const { return freed_; }

 private:
  void release(std::uint32_t uid) {
    {
      std::lock_guard lock(mutex_);
      --total_;
      if (uid != 0) --others_;
      if (auto it = per_user_.find(uid); it != per_user_.end() && --it->second == 0) per_user_.erase(it);
    }
    freed_.notify();
  }
  mutable std::mutex mutex_;
  std::size_t total_ = 0;
  std::size_t others_ = 0;  // held by users other than root
  std::unordered_map<std::uint32_t, std::size_t> per_user_;
  async::Notifier freed_;
};

// One line a minute at most about refused accounts: a refused account cannot fill the log.
class RefusalLog {
 public:
  void refused(std::uint32_t uid) {
    const auto now = std::chrono::steady_clock::now();
    if (last_ && now - *last_ < std::chrono::minutes(1)) return;
    last_ = now;
    log::warn(kTarget, "control pipe: refused a client of uid {}, which is not an interactive user", uid);
  }

 private:
  std::optional<std::chrono::steady_clock::time_point> last_;
};

// A client's task holding its slot: the slot is given back however the task ends.
asio::awaitable<void> serve_in_slot(ClientSlots::Slot slot, asio::awaitable<void> serve) {
  co_await std::move(serve);
  (void)slot;
}

constexpr std::chrono::milliseconds kTaskEndLimit{2000};

asio::awaitable<bool> cancelled() {
  auto state = co_await asio::this_coro::cancellation_state;
  co_return state.cancelled() != asio::cancellation_type::none;
}

// Owns the control listener; dropping the task (on abort) closes the pipe.
asio::awaitable<void> accept_loop(DaemonPtr daemon, ipc::LocalListener listener,
                                  std::shared_ptr<ClientTasks> clients) {
  auto slots = std::make_shared<ClientSlots>();
  const LoginRange logins = read_login_range(daemon->config.login_defs);
  RefusalLog refusals;
  for (;;) {
    // With every slot taken no instance waits: new clients queue in the listen backlog (or are
    // refused as busy) until one ends.
    while (slots->full()) {
      bool woken = co_await slots->freed().wait();
      bool stop_waiting = co_await cancelled();
      if (!woken || stop_waiting) co_return;
    }
    auto accepted = co_await listener.accept();
    bool stop = co_await cancelled();
    if (stop) co_return;
    if (accepted) {
      // Refused connections are closed at once, when `accepted` goes.
      if (!may_use_control_pipe(logins, accepted->client.uid)) {
        refusals.refused(accepted->client.uid);
        continue;
      }
      auto slot = slots->take(accepted->client.uid);
      if (!slot) continue;  // the user holds its share: this connection is closed at once
      auto serve = serve_ui_client(std::move(accepted->client), daemon, std::move(accepted->stream));
      clients->add(TaskHandle::spawn(daemon->executor, serve_in_slot(std::move(*slot), std::move(serve))));
      continue;
    }
    log::error(kTarget, "control pipe: {}", accepted.error().text());
    auto executor = co_await asio::this_coro::executor;
    asio::steady_timer timer(executor, daemon->config.accept_retry);
    boost::system::error_code ec;
    co_await timer.async_wait(asio::redirect_error(asio::use_awaitable, ec));
    bool stop_now = co_await cancelled();
    if (stop_now) co_return;
  }
}

asio::awaitable<void> restart_ui_later(PlatformPtr platform, std::chrono::milliseconds delay) {
  auto executor = co_await asio::this_coro::executor;
  asio::steady_timer timer(executor, delay);
  boost::system::error_code ec;
  co_await timer.async_wait(asio::redirect_error(asio::use_awaitable, ec));
  if (ec) co_return;
  // The platform's relaunch blocks: it runs on the blocking pool, off the runtime's threads.
  post_blocking([platform = std::move(platform)]() mutable {
    try {
      platform->restart_ui();
    } catch (...) {
    }
    platform.reset();
  });
}

bool parse_id(std::string_view text, std::uint32_t& out) {
  std::uint32_t value = 0;
  auto [end, ec] = std::from_chars(text.data(), text.data() + text.size(), value);
  if (ec != std::errc() || end != text.data() + text.size()) return false;
  out = value;
  return true;
}

}  // namespace

std::filesystem::path default_login_defs() {
  const char* path = std::getenv("ORVEL_LOGIN_DEFS");
  if (path && *path) return path;
  return "/etc/login.defs";
}

LoginRange read_login_range(const std::filesystem::path& path) {
  constexpr std::size_t kMaxSize = 256 * 1024;
  LoginRange range;
  std::ifstream in(path, std::ios::binary);
  if (!in) return range;
  std::string text(kMaxSize, '\0');
  in.read(text.data(), static_cast<std::streamsize>(text.size()));
  text.resize(static_cast<std::size_t>(in.gcount()));
  std::size_t at = 0;
  while (at < text.size()) {
    std::size_t end = text.find('\n', at);
    if (end == std::string::npos) end = text.size();
    std::string_view line(text.data() + at, end - at);
    at = end + 1;
    auto word = [&line]() {
      const auto first = line.find_first_not_of(" \t\r");
      if (first == std::string_view::npos) return std::string_view();
      line.remove_prefix(first);
      const auto last = std::min(line.find_first_of(" \t\r"), line.size());
      auto w = line.substr(0, last);
      line.remove_prefix(last);
      return w;
    };
    const auto key = word();
    if (key.empty() || key.front() == '#') continue;
    const auto value = word();
    if (key == "UID_MIN") parse_id(value, range.min);
    else if (key == "UID_MAX") parse_id(value, range.max);
  }
  if (range.min == 0 || range.min > range.max) return LoginRange{};
  return range;
}

bool may_use_control_pipe(const LoginRange& range, std::uint32_t uid) {
  return uid == 0 || (uid >= range.min && uid <= range.max);
}

PendingConnects::Slot PendingConnects::take(std::uint32_t uid) {
  std::lock_guard lock(mutex_);
  auto it = std::find_if(per_user_.begin(), per_user_.end(), [uid](const auto& e) { return e.first == uid; });
  const std::size_t held = it == per_user_.end() ? 0 : it->second;
  if (held >= kPerUser || (uid != 0 && others_ >= kTotal)) return nullptr;
  if (it == per_user_.end()) per_user_.emplace_back(uid, 1);
  else ++it->second;
  if (uid != 0) ++others_;
  return Slot(static_cast<void*>(this), [self = shared_from_this(), uid](void*) { self->release(uid); });
}

void PendingConnects::release(std::uint32_t uid) {
  std::lock_guard lock(mutex_);
  if (uid != 0) --others_;
  auto it = std::find_if(per_user_.begin(), per_user_.end(), [uid](const auto& e) { return e.first == uid; });
  if (it != per_user_.end() && --it->second == 0) per_user_.erase(it);
}

store::State snapshot_state(const Daemon& daemon) { return daemon.state->snapshot(); }

std::shared_ptr<link::Link> current_link(Daemon& daemon) {
  std::lock_guard lock(daemon.link_mutex);
  return daemon.link;
}

void refresh_link(Daemon& daemon) {
  {
    std::lock_guard lock(daemon.link_mutex);
    // The old link goes before the new one starts, so the two never log in side by side (the
    // server keeps only the newer connection of a Point). Its drop only closes its command
    // channel and posts its stop; it takes no lock of the daemon's.
    daemon.link.reset();
    // Read under the link lock: a refresh that read an older state cannot store its link after
    // a newer refresh has stored one.
    auto state = snapshot_state(daemon);
    if (state.enrolled()) {
      auto key = std::make_shared<const common::SigningKey>(common::SigningKey::from_seed(*state.identity));
      link::LinkOptions options;
      options.limits = daemon.config.link_limits;
      options.stored_name = [store = daemon.state] { return store->snapshot().name; };
      daemon.link = link::Link::spawn(daemon.executor, daemon.net_config, *state.server, std::move(key),
                                      daemon.incoming_tx, std::move(options));
    }
  }
  daemon.changed.notify();
}

direct::DirectParams direct_params(Daemon& daemon, std::string host, std::uint64_t session_id,
                                   const std::array<std::uint8_t, 32>& relay_token) {
  direct::DirectParams params;
  params.host = std::move(host);
  params.session_id = session_id;
  params.relay_token = relay_token;
  if (auto link = current_link(daemon)) params.udp_port = link->status().value().udp_port;
  return params;
}

net::NetResult<net::NetConfig> build_net_config(const PlatformPtr& platform) {
  auto proxy = std::make_shared<const net::ProxyLookup>(
      [platform](std::string_view host, std::uint16_t port) -> std::optional<net::ProxyServer> {
        auto found = platform->proxy_for(host, port);
        if (!found) return std::nullopt;
        return net::ProxyServer{std::move(found->host), found->port};
      });
  return net::make_net_config(std::move(proxy));
}

asio::awaitable<std::expected<void, std::string>> run_daemon(std::filesystem::path data_dir, PlatformPtr platform,
                                                             async::Notifier shutdown, DaemonConfig config) {
  auto executor = co_await asio::this_coro::executor;

  std::error_code ec;
  std::filesystem::create_directories(data_dir, ec);
  if (ec) co_return std::unexpected(fmt::format("cannot use the data directory {}: {}", data_dir.string(), ec.message()));

  auto loaded = store::load_state(data_dir);
  if (!loaded)
    co_return std::unexpected(
        fmt::format("cannot read the saved state in {}: {}", data_dir.string(), loaded.error().text()));

  auto net_config = build_net_config(platform);
  if (!net_config) co_return std::unexpected(net_config.error().text());

  auto [incoming_tx, incoming_rx] = async::channel<link::IncomingSession>(kIncomingCapacity);

  StatusSnapshot placeholder;
  placeholder.status.version = std::string(kVersion);
  auto daemon = std::make_shared<Daemon>();
  daemon->data_dir = data_dir;
  daemon->platform = platform;
  daemon->net_config = std::move(*net_config);
  daemon->incoming_tx = std::move(incoming_tx);
  daemon->status_tx = async::WatchSender<StatusSnapshot>(std::move(placeholder));
  daemon->state = std::make_shared<store::StateStore>(data_dir, std::move(*loaded),
                                                      [changed = daemon->changed] { changed.notify(); });
  daemon->executor = executor;
  daemon->config = std::move(config);
  daemon->status_tx.send(build_status(*daemon, std::nullopt));

  ipc::ListenerOptions listener_options;
  listener_options.dir = daemon->config.pipe_dir;
  auto listener = ipc::create_listener(executor, ipc::kControlPipeName, false, listener_options);
  if (!listener)
    co_return std::unexpected(fmt::format(
        "cannot create the control pipe (is another copy of the service already running?): {}",
        listener.error().text()));

  refresh_link(*daemon);

  if (snapshot_state(*daemon).relaunch_ui) {
    (void)daemon->state->clear_relaunch_ui();
    asio::co_spawn(asio::make_strand(executor), restart_ui_later(platform, daemon->config.restart_ui_delay),
                   asio::detached);
  }

  std::vector<TaskHandle> tasks;
  tasks.push_back(TaskHandle::spawn(executor, watch_status(daemon)));
  tasks.push_back(TaskHandle::spawn(executor, accept_sessions(daemon, std::move(incoming_rx))));
  tasks.push_back(TaskHandle::spawn(executor, enroll_from_setup(daemon)));
  tasks.push_back(TaskHandle::spawn(executor, update_loop(daemon)));

  auto clients = std::make_shared<ClientTasks>();
  auto acceptor = TaskHandle::spawn(executor, accept_loop(daemon, std::move(*listener), clients));

  if (daemon->config.on_started) daemon->config.on_started(daemon);
  co_await shutdown.wait();

  acceptor.abort();
  co_await acceptor.ended_within(kTaskEndLimit);  // the control pipe is closed from here on
  log::info(kTarget, "shutting down");
  {
    std::lock_guard lock(daemon->active_mutex);
    if (daemon->active) daemon->active->end.notify();
  }
  asio::steady_timer pause(executor, daemon->config.shutdown_pause);
  boost::system::error_code pause_ec;
  co_await pause.async_wait(asio::redirect_error(asio::use_awaitable, pause_ec));
  for (auto& task : tasks) task.abort();
  for (auto& task : tasks) co_await task.ended_within(kTaskEndLimit);
  tasks.clear();
  std::shared_ptr<link::Link> link;
  {
    std::lock_guard lock(daemon->link_mutex);
    link = std::move(daemon->link);
    daemon->link.reset();
  }
  link.reset();
  // Control clients end with the runtime; ending them here lets their references go first.
  auto served = clients->take();
  for (auto& task : served) task.abort();
  for (auto& task : served) co_await task.ended_within(kTaskEndLimit);
  co_return std::expected<void, std::string>{};
}

}  // namespace orvel::core::daemon
