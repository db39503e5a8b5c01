#include "orvel-service/platform_linux.hpp"

#include <fcntl.h>
#include <grp.h>
#include <pwd.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>

#include <cerrno>
#include <charconv>
#include <cstdlib>

#include <fmt/format.h>

#include "common/helpers.hpp"
#include "common/text.hpp"
#include "orvel-core/local/control.hpp"
#include "orvel-core/log.hpp"
#include "orvel-core/net/net.hpp"
#include "orvel-core/store/state.hpp"
#include "orvel-service/drive_mount.hpp"
#include "orvel-service/user_context.hpp"

extern char** environ;

namespace orvel::service {
namespace {

using core::daemon::kNotAvailable;
using core::ipc::IoError;
using core::ipc::IoErrorKind;

constexpr std::string_view kTarget = "orvel_service::platform_linux";
constexpr std::string_view kUiProgram = "Vantorelle";

std::optional<std::string> env_text(const char* name) {
  const char* value = std::getenv(name);
  if (!value) return std::nullopt;
  std::string text(value);
  if (!common::is_valid_utf8(text)) return std::nullopt;
  return text;
}

// A registry text value that is not empty after trimming, trimmed.
std::optional<std::string> setup_text(const core::os::Registry& registry, std::string_view name) {
  auto text = registry.read_text(kSetupKey, name);
  if (!text) return std::nullopt;
  auto trimmed = common::trim_white_space(*text);
  if (trimmed.empty()) return std::nullopt;
  return std::string(trimmed);
}

std::optional<std::string> non_blank(std::optional<std::string> text) {
  if (!text || common::trim_white_space(*text).empty()) return std::nullopt;
  return text;
}

std::optional<core::daemon::ProxyEndpoint> to_endpoint(std::optional<core::net::ProxyServer> proxy) {
  if (!proxy) return std::nullopt;
  return core::daemon::ProxyEndpoint{std::move(proxy->host), proxy->port};
}

std::filesystem::path program_folder() {
  std::error_code ec;
  auto exe = std::filesystem::read_symlink("/proc/self/exe", ec);
  if (ec) return {};
  return exe.parent_path();
}

}  // namespace

std::uint16_t parse_setup_port(std::optional<core::os::RegValue> value) {
  constexpr std::uint16_t fallback = 443;
  if (!value || !std::holds_alternative<std::string>(*value)) return fallback;
  auto text = common::trim_white_space(std::get<std::string>(*value));
  if (!text.empty() && text.front() == '+') text.remove_prefix(1);
  if (text.empty() || text.size() > 5) return fallback;
  for (char c : text)
    if (c < '0' || c > '9') return fallback;
  unsigned number = 0;
  std::from_chars(text.data(), text.data() + text.size(), number);
  if (number > 65535) return fallback;
  return static_cast<std::uint16_t>(number);
}

std::optional<core::daemon::ProxyEndpoint> choose_proxy(std::string_view host, std::optional<std::string> named_proxy,
                                                        std::optional<std::string> bypass,
                                                        const char* https_proxy) {
  named_proxy = non_blank(std::move(named_proxy));
  if (named_proxy) {
    bypass = non_blank(std::move(bypass));
    if (bypass && core::net::proxy_bypassed(host, *bypass)) return std::nullopt;
    return to_endpoint(core::net::parse_proxy_server(*named_proxy));
  }
  if (!https_proxy) return std::nullopt;
  std::string text(https_proxy);
  if (!common::is_valid_utf8(text)) return std::nullopt;
  return to_endpoint(core::net::parse_proxy_server(text));
}

std::expected<void, IoError> start_detached(const DetachedStart& start) {
  std::vector<std::string> argv_text;
  argv_text.push_back(start.program.string());
  argv_text.insert(argv_text.end(), start.args.begin(), start.args.end());
  std::vector<char*> argv;
  for (auto& a : argv_text) argv.push_back(a.data());
  argv.push_back(nullptr);

  std::vector<std::string> env_text_list;
  for (char** e = environ; e && *e; ++e) {
    std::string_view entry(*e);
    bool replaced = false;
    for (const auto& extra : start.extra_env) {
      auto name = std::string_view(extra).substr(0, extra.find('=') + 1);
      if (entry.starts_with(name)) replaced = true;
    }
    if (!replaced) env_text_list.emplace_back(entry);
  }
  env_text_list.insert(env_text_list.end(), start.extra_env.begin(), start.extra_env.end());
  std::vector<char*> envp;
  for (auto& e : env_text_list) envp.push_back(e.data());
  envp.push_back(nullptr);

  // The groups are looked up before fork: nothing after it may allocate.
  std::vector<gid_t> groups;
  if (start.uid) {
    std::vector<char> buffer(16384);
    passwd pw{};
    passwd* found = nullptr;
    if (::getpwuid_r(*start.uid, &pw, buffer.data(), buffer.size(), &found) == 0 && found) {
      int count = 64;
      groups.resize(static_cast<std::size_t>(count));
      gid_t base = start.gid.value_or(found->pw_gid);
      if (::getgrouplist(found->pw_name, base, groups.data(), &count) < 0) {
        groups.resize(static_cast<std::size_t>(count));
        ::getgrouplist(found->pw_name, base, groups.data(), &count);
      }
      groups.resize(static_cast<std::size_t>(count));
    }
    if (groups.empty()) groups.push_back(start.gid.value_or(*start.uid));
  }
  std::string cwd = start.working_dir ? start.working_dir->string() : std::string("/");
  const bool change_ids = start.uid && *start.uid != ::geteuid();
  const gid_t gid = start.gid.value_or(groups.empty() ? ::getegid() : groups.front());

  int report[2];
  if (::pipe2(report, O_CLOEXEC) != 0) return std::unexpected(IoError::os(errno));
  pid_t child = ::fork();
  if (child < 0) {
    int err = errno;
    ::close(report[0]);
    ::close(report[1]);
    return std::unexpected(IoError::os(err));
  }
  if (child == 0) {
    ::close(report[0]);
    auto fail = [&](int err) {
      (void)!::write(report[1], &err, sizeof err);
      ::_exit(127);
    };
    ::setsid();
    pid_t grandchild = ::fork();
    if (grandchild < 0) fail(errno);
    if (grandchild > 0) ::_exit(0);
    int null_fd = ::open("/dev/null", O_RDWR);
    if (null_fd < 0) fail(errno);
    for (int fd = 0; fd < 3; ++fd) ::dup2(null_fd, fd);
    if (null_fd > 2) ::close(null_fd);
    // The service's sockets (the control pipe, server connections) are not the program's.
    for (int fd = 3; fd < 4096; ++fd)
      if (fd != report[1]) ::close(fd);
    if (change_ids) {
      if (::setgroups(groups.size(), groups.data()) != 0) fail(errno);
      if (::setgid(gid) != 0) fail(errno);
      if (::setuid(*start.uid) != 0) fail(errno);
    }
    if (::chdir(cwd.c_str()) != 0) fail(errno);
    ::execve(argv[0], argv.data(), envp.data());
    fail(errno);
  }
  ::close(report[1]);
  int status = 0;
  while (::waitpid(child, &status, 0) < 0 && errno == EINTR) {
  }
  int err = 0;
  ssize_t got;
  do {
    got = ::read(report[0], &err, sizeof err);
  } while (got < 0 && errno == EINTR);
  ::close(report[0]);
  if (got == static_cast<ssize_t>(sizeof err)) return std::unexpected(IoError::os(err));
  return {};
}

std::string LinuxPlatform::computer_name() {
  if (auto name = env_text("COMPUTERNAME")) return *name;
  char host[256] = {};
  if (::gethostname(host, sizeof host - 1) == 0 && host[0] && common::is_valid_utf8(host)) return host;
  return std::string(kDefaultComputerName);
}

std::optional<core::daemon::ProxyEndpoint> LinuxPlatform::proxy_for(std::string_view host, std::uint16_t) {
  return choose_proxy(host, registry_.read_text(kProxyKey, "ProxyServer"), registry_.read_text(kProxyKey, "ProxyBypass"),
                      std::getenv("HTTPS_PROXY"));
}

std::optional<core::daemon::InstallSetup> LinuxPlatform::read_install_setup() {
  if (!registry_.key_exists(kSetupKey)) return std::nullopt;
  auto server = setup_text(registry_, "Server");
  if (!server) return std::nullopt;
  auto code = setup_text(registry_, "EnrollCode");
  if (!code) return std::nullopt;
  core::daemon::InstallSetup setup;
  setup.host = std::move(*server);
  setup.code = std::move(*code);
  setup.port = parse_setup_port(registry_.read(kSetupKey, "Port"));
  setup.organization = setup_text(registry_, "Organization");
  setup.plaintext = false;
  return setup;
}

void LinuxPlatform::forget_enroll_code() { (void)registry_.delete_value(kSetupKey, "EnrollCode"); }

boost::asio::awaitable<core::daemon::ConsentAnswer> LinuxPlatform::ask_consent(std::uint32_t controller_id,
                                                                                 std::string controller_name) {
  auto config = config_.consent;
  config.x11_socket_dir = config_.launch.x11_socket_dir;
  config.home_override = config_.launch.home_override;
  auto answer = co_await await_consent(controller_id, std::move(controller_name), std::move(config));
  co_return answer;
}

std::expected<std::unique_ptr<core::daemon::AgentProcess>, IoError> LinuxPlatform::launch_agent(
    std::string_view pipe_name) {
  auto agent = launch_agent_process(pipe_name, config_.launch);
  if (!agent) return std::unexpected(std::move(agent.error()));
  return std::unique_ptr<core::daemon::AgentProcess>(std::move(*agent));
}

void LinuxPlatform::send_secure_attention() { core::log::warn(kTarget, "SendSAS is not available"); }

std::expected<void, IoError> LinuxPlatform::install_update(const std::filesystem::path& installer,
                                                           std::string_view version) {
  // The version names a file and goes on the installer's command line: only its normal form.
  auto normal = common::parse_version(version);
  if (!normal || fmt::format("{}", fmt::join(*normal, ".")) != version)
    return std::unexpected(IoError::of(IoErrorKind::Other, fmt::format("not a release version: {}", version)));
  // The stand-in starts the verified file itself, as msiexec would read it: only its owner may
  // run it.
  if (::chmod(installer.c_str(), 0700) != 0) return std::unexpected(IoError::os(errno));
  auto log_file = core::store::data_dir() / "logs" / fmt::format("update-{}.log", version);
  DetachedStart start;
  start.program = installer;
  start.args = {"/i", installer.string(), "/qn", "/norestart", "/l*v", log_file.string()};
  return start_detached(start);
}

// The session asks once, when it is admitted: the user at the console then is the one it acts for.
std::shared_ptr<core::daemon::UserContext> LinuxPlatform::user_context() {
  return std::make_shared<LinuxUserContext>(config_.launch.x11_socket_dir);
}

std::shared_ptr<core::daemon::DriveMounter> LinuxPlatform::drive_mounter() {
  DriveMountConfig mount;
  mount.x11_socket_dir = config_.launch.x11_socket_dir;  // the console user is the display's owner
  return std::make_shared<DavfsMounter>(std::move(mount));
}

bool LinuxPlatform::ensure_display() { return display_->ensure(); }

void LinuxPlatform::release_display() { display_->release(); }

void LinuxPlatform::restart_ui() {
  unsigned started = 0;
  auto folder = program_folder();
  if (folder.empty()) return;
  auto console = find_console_display(config_.launch.x11_socket_dir);
  if (console) {
    std::optional<unsigned> uid = console->uid;
    const std::string& display = console->display;
    DetachedStart start;
    start.program = folder / kUiProgram;
    start.args = {"--tray"};
    start.working_dir = folder;
    start.extra_env = {"DISPLAY=" + display};
    std::vector<char> buffer(16384);
    passwd pw{};
    passwd* found = nullptr;
    if (::getpwuid_r(*uid, &pw, buffer.data(), buffer.size(), &found) == 0 && found) {
      start.gid = found->pw_gid;
      start.extra_env.push_back(std::string("HOME=") + found->pw_dir);
      start.extra_env.push_back(std::string("USER=") + found->pw_name);
      start.extra_env.push_back(std::string("LOGNAME=") + found->pw_name);
    }
    start.uid = *uid;
    if (start_detached(start)) ++started;
  }
  core::log::info(kTarget, "user interface relaunched after the update in {} session(s)", started);
}

}  // namespace orvel::service
