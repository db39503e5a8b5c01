/*
 * Answers the daemon's requests to its host: names and proxies, first-run setup, consent, agent
 * and installer launches, and the relaunch of the user interface. Settings come from the registry
 * and the environment, with the decisions on port and proxy kept in free functions that take those
 * values as arguments. The installer and the user interface both go through start_detached, which
 * picks the child's environment and identity before spawning. Agent launch, consent, drives and
 * the interface relaunch all take the X11 socket folder from the launch settings, so they look for
 * the console user in the same place.
 */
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
#include "orvel-service/child_process.hpp"
#include "orvel-service/drive_mount.hpp"
#include "orvel-service/user_context.hpp"

// POSIX leaves this declaration to the program; start_detached copies from it for children that
// run as the service.
extern char** environ;

namespace orvel::service {
namespace {

using core::daemon::kNotAvailable;
using core::ipc::IoError;
using core::ipc::IoErrorKind;

constexpr std::string_view kLinuxTarget = "orvel_service::platform_linux";
constexpr std::string_view kUiProgram = "Vantorelle";

// Only an unset variable or invalid UTF-8 gives nullopt; a variable set to nothing comes back as
// an empty string.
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
  // The trimmed view points into the local text, so it has to be copied before returning.
  return std::string(trimmed);
}

// Blank text counts as absent, but text that is kept is returned untrimmed, unlike in setup_text.
std::optional<std::string> non_blank(std::optional<std::string> text) {
  if (!text || common::trim_white_space(*text).empty()) return std::nullopt;
  return text;
}

std::optional<core::daemon::ProxyEndpoint> to_endpoint(std::optional<core::net::ProxyServer> proxy) {
  if (!proxy) return std::nullopt;
  return core::daemon::ProxyEndpoint{std::move(proxy->host), proxy->port};
}

}  // namespace

std::uint16_t parse_setup_port(std::optional<core::os::RegValue> value) {
  constexpr std::uint16_t fallback = 443;
  // The type is checked first: a port stored as a number rather than text also gives 443.
  if (!value || !std::holds_alternative<std::string>(*value)) return fallback;
  auto text = common::trim_white_space(std::get<std::string>(*value));
  // One sign at most is dropped, so "+8443" gives 8443, while "++8443" fails at the second sign
  // and "+" alone is empty; both of those give 443.
  if (!text.empty() && text.front() == '+') text.remove_prefix(1);
  if (text.empty()) return fallback;
  unsigned number = 0;
  for (char c : text) {
    if (c < '0' || c > '9') return fallback;
    // Leading zeros are allowed; a value past the range stops the reading at once.
    number = number * 10 + static_cast<unsigned>(c - '0');
    // Checking after each digit also keeps the sum from overflowing: it is at most 65535 before a
    // step, so at most 655359 after it. "70000" falls back to 443 at its fifth digit.
    if (number > 65535) return fallback;
  }
  return static_cast<std::uint16_t>(number);
}

// A named proxy that is not blank settles the matter. If the host is bypassed or the proxy text
// does not parse, the answer is no proxy, and HTTPS_PROXY is not consulted; the variable counts
// only when no proxy is named.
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
  ChildSpec plan;
  plan.program = start.program;
  plan.args = start.args;
  if (start.uid) {
    // A user's program gets that user's environment, not the service's.
    plan.env = user_environment(*start.uid, start.extra_env);
    // Looked up even when no switch of identity follows, so a uid without an account fails here
    // with ENOENT before anything is started.
    auto ids = account_ids(*start.uid);
    if (!ids) return std::unexpected(IoError::os(ENOENT));
    if (start.gid) ids->gid = *start.gid;
    // The identity is left unset when the service already runs as this user, since there is
    // nothing to switch to.
    if (*start.uid != ::geteuid()) plan.ids = std::move(*ids);
  } else {
    for (char** e = environ; e && *e; ++e) {
      std::string_view entry(*e);
      bool replaced = false;
      // The compared prefix includes the equals sign: "DISPLAY=:1" replaces an inherited
      // "DISPLAY=:0" but leaves "DISPLAYX=1" alone. Entries must therefore contain one; without
      // it, find() + 1 wraps to 0 and the empty prefix matches every inherited variable.
      for (const auto& extra : start.extra_env)
        if (entry.starts_with(std::string_view(extra).substr(0, extra.find('=') + 1))) replaced = true;
      if (!replaced) plan.env.emplace_back(entry);
    }
    // Appended after the inherited entries of the same names were left out, so the child does not
    // see two values for one name.
    plan.env.insert(plan.env.end(), start.extra_env.begin(), start.extra_env.end());
  }
  if (start.working_dir) plan.working_dir = *start.working_dir;
  return spawn_detached(plan);
}

std::string LinuxPlatform::computer_name() {
  if (auto name = env_text("COMPUTERNAME")) return *name;
  // The buffer is zeroed and its last byte is withheld from gethostname, so the name stays
  // terminated even if it is cut short.
  char host[256] = {};
  if (::gethostname(host, sizeof host - 1) == 0 && host[0] && common::is_valid_utf8(host)) return host;
  return std::string(kDefaultComputerName);
}

std::optional<core::daemon::ProxyEndpoint> LinuxPlatform::proxy_for(std::string_view host, std::uint16_t) {
  // Registry and environment are read on each call, so a changed proxy setting applies to the next
  // lookup without a restart. The port plays no part in the choice.
  return choose_proxy(host, registry_.read_text(kProxyKey, "ProxyServer"), registry_.read_text(kProxyKey, "ProxyBypass"),
                      std::getenv("HTTPS_PROXY"));
}

std::optional<core::daemon::InstallSetup> LinuxPlatform::read_install_setup() {
  if (!registry_.key_exists(kSetupKey)) return std::nullopt;
  auto server = setup_text(registry_, "Server");
  // Server and enrollment code are both required, and a blank one counts as missing. Port and
  // organization are optional: the first falls back to 443, the second stays unset.
  if (!server) return std::nullopt;
  auto code = setup_text(registry_, "EnrollCode");
  if (!code) return std::nullopt;
  core::daemon::InstallSetup setup;
  setup.host = std::move(*server);
  setup.code = std::move(*code);
  // Read as a raw value, not as text, because parse_setup_port decides by the stored type.
  setup.port = parse_setup_port(registry_.read(kSetupKey, "Port"));
  setup.organization = setup_text(registry_, "Organization");
  setup.plaintext = false;
  return setup;
}

// With the code gone, read_install_setup returns nothing even though the other values remain, so
// the same code is not offered twice. A failed deletion is not reported.
void LinuxPlatform::forget_enroll_code() { (void)registry_.delete_value(kSetupKey, "EnrollCode"); }

boost::asio::awaitable<core::daemon::ConsentAnswer> LinuxPlatform::ask_consent(std::uint32_t controller_id,
                                                                                 std::string controller_name) {
  // A copy, so the overrides below stay out of config_. They replace whatever the consent settings
  // held, which makes the dialog use the same display folder and home as the agent.
  auto config = config_.consent;
  config.x11_socket_dir = config_.launch.x11_socket_dir;
  config.home_override = config_.launch.home_override;
  auto answer = co_await await_consent(controller_id, std::move(controller_name), std::move(config));
  co_return answer;
}

std::expected<std::unique_ptr<core::daemon::AgentProcess>, IoError> LinuxPlatform::launch_agent(
    std::string_view pipe_name) {
  return launch_agent_granting(pipe_name, {});
}

std::expected<std::unique_ptr<core::daemon::AgentProcess>, IoError> LinuxPlatform::launch_agent_granting(
    std::string_view pipe_name, const core::daemon::AgentPipeGrant& grant) {
  auto agent = launch_agent_process(pipe_name, config_.launch, grant);
  if (!agent) return std::unexpected(std::move(agent.error()));
  return std::unique_ptr<core::daemon::AgentProcess>(std::move(*agent));
}

// No secure attention sequence here; the session logs that once.
bool LinuxPlatform::send_secure_attention() { return false; }

std::expected<void, IoError> LinuxPlatform::install_update(const std::filesystem::path& installer,
                                                           std::string_view version) {
  // The version names a file and goes on the installer's command line: only its normal form.
  auto normal = common::parse_version(version);
  // Joining the parsed parts must give back the very same text, so a spelling that parses but is
  // written differently is refused before the string reaches a path.
  if (!normal || fmt::format("{}", fmt::join(*normal, ".")) != version)
    return std::unexpected(IoError::of(IoErrorKind::Other, fmt::format("not a release version: {}", version)));
  // The stand-in starts the verified file itself, as msiexec would read it: only its owner may
  // run it.
  if (::chmod(installer.c_str(), 0700) != 0) return std::unexpected(IoError::os(errno));
  // For version "1.2.3" this is logs/update-1.2.3.log in the data folder.
  auto log_file = core::store::data_dir() / "logs" / fmt::format("update-{}.log", version);
  DetachedStart start;
  start.program = installer;
  start.args = {"/i", installer.string(), "/qn", "/norestart", "/l*v", log_file.string()};
  // No uid is set, so the installer runs with the service's own identity and environment. Success
  // means only that it was started; its outcome is not known here.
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
  std::filesystem::path program;
  if (config_.ui_program) {
    program = *config_.ui_program;
  } else {
    auto folder = program_folder();
    if (folder.empty()) return;
    program = folder / kUiProgram;
  }
  // Looked up at the time of the call, so the program goes to whoever owns the console now.
  // Without a console nothing starts and the line below reports 0 sessions.
  auto console = find_console_display(config_.launch.x11_socket_dir);
  // A console served by root is the sign-in screen: nobody to start the program for.
  if (console && console->uid != 0) {
    DetachedStart start;
    start.program = program;
    start.args = {"--tray"};
    start.working_dir = program.parent_path();
    start.extra_env = {"DISPLAY=" + console->display};
    // The cookie is optional: when none is found the program still starts, with DISPLAY alone.
    if (auto cookie = console_xauthority(*console, config_.launch.home_override))
      start.extra_env.push_back("XAUTHORITY=" + cookie->string());
    // Setting the uid makes start_detached build that user's environment and add DISPLAY and
    // XAUTHORITY to it. The gid stays unset, which keeps the account's own group.
    start.uid = console->uid;
    // A failed start shows only as a count of 0; its error is dropped.
    if (start_detached(start)) ++started;
  }
  core::log::info(kLinuxTarget, "user interface relaunched after the update in {} session(s)", started);
}

}  // namespace orvel::service
