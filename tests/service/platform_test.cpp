// The registry stand-in, the Linux platform's small operations, the data-directory hardening
// and the Ctrl+Alt+Del policy, on real files.
#include <sys/stat.h>

#include <gtest/gtest.h>

#include "orvel-core/os/registry.hpp"
#include "orvel-service/logging.hpp"
#include "orvel-service/platform_linux.hpp"
#include "orvel-service/service.hpp"
#include "service/harness.hpp"

namespace orvel::service {
namespace {

using core::os::Registry;
using test::TempDirs;
using namespace std::chrono_literals;

// Reads the permission bits with lstat, so a link reports its own mode and never that of its
// target. The mask drops the file type: 0100600 comes back as 0600. If the call fails, the test
// records a failure and the zeroed struct gives 0.
mode_t mode_of(const std::filesystem::path& p) {
  struct stat st {};
  EXPECT_EQ(::lstat(p.c_str(), &st), 0) << p;
  return st.st_mode & 07777;
}

TEST(Registry, ValuesKeepTheirTypeAndReplaceEachOther) {
  TempDirs dirs;
  Registry reg(dirs.reg);
  // Both lookups run before the first write, because write_text creates a missing key together
  // with its parents.
  EXPECT_FALSE(reg.key_exists("SOFTWARE\\Vantorelle"));
  EXPECT_FALSE(reg.read("SOFTWARE\\Vantorelle", "Port"));

  ASSERT_TRUE(reg.write_text("SOFTWARE\\Vantorelle\\Setup", "Server", " example.org "));
  EXPECT_TRUE(reg.key_exists("SOFTWARE\\Vantorelle\\Setup"));
  EXPECT_TRUE(reg.key_exists("\\SOFTWARE\\\\Vantorelle\\"));  // empty parts are skipped
  EXPECT_EQ(reg.read_text("SOFTWARE\\Vantorelle\\Setup", "Server"), " example.org ");  // literal
  // The typed readers do not convert: a value stored as text gives nothing when read as a number,
  // and the reverse holds below.
  EXPECT_FALSE(reg.read_dword("SOFTWARE\\Vantorelle\\Setup", "Server"));

  // Writing a name again with the other type must leave one value, not two. Going from text to
  // number and back to text checks both directions, since a leftover of the old type would still
  // answer its own reader.
  ASSERT_TRUE(reg.write_dword("SOFTWARE\\Vantorelle\\Setup", "Server", 7));
  EXPECT_EQ(reg.read_dword("SOFTWARE\\Vantorelle\\Setup", "Server"), 7u);
  EXPECT_FALSE(reg.read_text("SOFTWARE\\Vantorelle\\Setup", "Server"));
  ASSERT_TRUE(reg.write_text("SOFTWARE\\Vantorelle\\Setup", "Server", "back"));
  EXPECT_EQ(reg.read_text("SOFTWARE\\Vantorelle\\Setup", "Server"), "back");
  EXPECT_FALSE(reg.read_dword("SOFTWARE\\Vantorelle\\Setup", "Server"));

  ASSERT_TRUE(reg.delete_value("SOFTWARE\\Vantorelle\\Setup", "Server"));
  EXPECT_FALSE(reg.read("SOFTWARE\\Vantorelle\\Setup", "Server"));
  EXPECT_TRUE(reg.delete_value("SOFTWARE\\Vantorelle\\Setup", "Server"));  // already gone
  // Deletion fails only for want of the key here: with the key present, an absent value counts as
  // success.
  EXPECT_FALSE(reg.delete_value("SOFTWARE\\Missing", "Server"));
  EXPECT_FALSE(reg.key_exists("SOFTWARE\\Missing"));  // deleting creates nothing

  // The service's alone.
  EXPECT_EQ(mode_of(dirs.reg / "SOFTWARE" / "Vantorelle" / "Setup"), 0700u);
  // Server was deleted above, so a new value is needed to have a file whose mode can be checked.
  // Keys are directories and need the execute bit (0700); values are plain files (0600).
  ASSERT_TRUE(reg.write_text("SOFTWARE\\Vantorelle\\Setup", "Code", "x"));
  EXPECT_EQ(mode_of(dirs.reg / "SOFTWARE" / "Vantorelle" / "Setup" / "Code"), 0600u);
}

TEST(Registry, RefusesNamesThatLeaveTheirKeyAndFollowsNoLinks) {
  TempDirs dirs;
  Registry reg(dirs.reg);
  // Keys are split at backslashes and become directories, so a ".." part would climb out of the
  // registry root and a "/" inside a part would add a level of its own.
  for (std::string_view key : {"..", "SOFTWARE\\..\\..", "a/b", "."}) {
    SCOPED_TRACE(key);
    EXPECT_FALSE(reg.write_text(key, "Value", "x"));
  }
  // An empty name would point at the key's own directory. ".hidden" and "Port.dword" would stay
  // inside the key, yet they are refused as well.
  for (std::string_view name : {"", "..", ".hidden", "a/b", "Port.dword"}) {
    SCOPED_TRACE(name);
    EXPECT_FALSE(reg.write_text("K", name, "x"));
  }
  // A key or a value that is a link is not read through.
  std::filesystem::create_directories(dirs.root / "outside");
  { std::ofstream(dirs.root / "outside" / "Server") << "evil"; }
  ASSERT_TRUE(reg.create_key("SOFTWARE"));
  // Here the key itself is the link; further down the key is real and only the value is a link.
  // The two are separate because each must be caught at its own step of the path.
  std::filesystem::create_directory_symlink(dirs.root / "outside", dirs.reg / "SOFTWARE" / "Linked");
  EXPECT_FALSE(reg.read_text("SOFTWARE\\Linked", "Server"));
  ASSERT_TRUE(reg.create_key("SOFTWARE\\Real"));
  std::filesystem::create_symlink(dirs.root / "outside" / "Server", dirs.reg / "SOFTWARE" / "Real" / "Server");
  EXPECT_FALSE(reg.read_text("SOFTWARE\\Real", "Server"));
  EXPECT_FALSE(reg.write_text("SOFTWARE\\Linked", "Server", "x"));
  // The failed write alone would not prove enough: the file behind the link must also still hold
  // its old content.
  EXPECT_EQ(test::read_text(dirs.root / "outside" / "Server"), "evil");
}

TEST(LinuxPlatform, SetupPortAcceptsOnlyAPlainDecimalNumber) {
  struct Case {
    std::optional<core::os::RegValue> value;
    std::uint16_t port;
  };
  // Anything unusable falls back to 443. Surrounding spaces and a single plus sign are accepted,
  // and "0" is a valid answer, not a reason for the default. The limit is on the value, not the
  // number of digits: "+0000000065535" passes while "65536" is one too many. The twenty nines
  // exceed even 64 bits and must not wrap round to some valid port. A number stored as a dword is
  // not text, so 8443 in that form also gives 443.
  const Case cases[] = {
      {std::string("8443"), 8443}, {std::string("+8443"), 8443}, {std::string("  8443 "), 8443},
      {std::string("0"), 0},       {std::string("65535"), 65535}, {std::string("65536"), 443},
      {std::string("-1"), 443},    {std::string("84a3"), 443},    {std::string(""), 443},
      {std::string("+"), 443},     {std::string("++1"), 443},     {std::uint32_t{8443}, 443},
      // Leading zeros do not make a number longer than a port.
      {std::string("008443"), 8443}, {std::string("+0000000065535"), 65535},
      {std::string("000065536"), 443}, {std::string("99999999999999999999"), 443},
      {std::nullopt, 443},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.port);
    EXPECT_EQ(parse_setup_port(c.value), c.port);
  }
}

TEST(LinuxPlatform, InstallSetupNeedsServerAndCodeAndForgetsOnlyTheCode) {
  TempDirs dirs;
  Registry reg(dirs.reg);
  // The platform works on the same directory as reg, so values written through reg later in the
  // test are seen by its next call.
  LinuxPlatform platform(reg);
  EXPECT_FALSE(platform.read_install_setup());  // no key
  platform.forget_enroll_code();
  EXPECT_FALSE(reg.key_exists(kSetupKey));  // and forgetting made none

  ASSERT_TRUE(reg.write_text(kSetupKey, "Server", "   "));
  // With a good code in place, the blank server is the sole reason for the refusal that follows.
  ASSERT_TRUE(reg.write_text(kSetupKey, "EnrollCode", "ABCD-EFGH-JKLM"));
  EXPECT_FALSE(platform.read_install_setup());  // a blank server is missing
  // The registry keeps text literally, so the trimming of spaces and the newline happens in
  // read_install_setup.
  ASSERT_TRUE(reg.write_text(kSetupKey, "Server", " rv.example.org\n"));
  ASSERT_TRUE(reg.write_dword(kSetupKey, "Port", 8443));  // not text: the default
  auto setup = platform.read_install_setup();
  ASSERT_TRUE(setup);
  EXPECT_EQ(setup->host, "rv.example.org");
  EXPECT_EQ(setup->code, "ABCD-EFGH-JKLM");
  EXPECT_EQ(setup->port, 443);
  EXPECT_FALSE(setup->plaintext);
  EXPECT_FALSE(setup->organization);

  ASSERT_TRUE(reg.write_text(kSetupKey, "Port", "+9443"));
  ASSERT_TRUE(reg.write_text(kSetupKey, "Organization", " Acme "));
  setup = platform.read_install_setup();
  ASSERT_TRUE(setup);
  EXPECT_EQ(setup->port, 9443);
  EXPECT_EQ(setup->organization, "Acme");

  // Only the code goes. Server stays, but a setup without a code is incomplete, so the next read
  // finds nothing to enroll with.
  platform.forget_enroll_code();
  EXPECT_FALSE(reg.read(kSetupKey, "EnrollCode"));
  EXPECT_TRUE(reg.read(kSetupKey, "Server"));
  EXPECT_FALSE(platform.read_install_setup());
}

TEST(LinuxPlatform, ProxyRules) {
  struct Case {
    const char* name;
    std::optional<std::string> named;
    std::optional<std::string> bypass;
    const char* env;
    std::string host;
    std::optional<core::daemon::ProxyEndpoint> expected;
  };
  using P = core::daemon::ProxyEndpoint;
  // A named proxy that is not blank comes first, and the bypass list applies to it alone. The
  // environment is consulted only when no proxy is named: in the second row "env:1" is ignored,
  // and in the bypass row it is not used as a fallback either. A named proxy without a port gets
  // 8080.
  const Case cases[] = {
      {"nothing configured", std::nullopt, std::nullopt, nullptr, "rv.example.org", std::nullopt},
      {"named proxy", "proxy.corp:3128", std::nullopt, "env:1", "rv.example.org", P{"proxy.corp", 3128}},
      {"named proxy, default port", "proxy.corp", std::nullopt, nullptr, "rv.example.org", P{"proxy.corp", 8080}},
      {"bypassed host: direct, environment not consulted", "proxy.corp:3128", "*.example.org", "env:1",
       "rv.example.org", std::nullopt},
      {"bypass list that does not match", "proxy.corp:3128", "*.other.org", nullptr, "rv.example.org",
       P{"proxy.corp", 3128}},
      {"blank named proxy falls to the environment", "  ", std::nullopt, "envproxy:8000", "rv.example.org",
       P{"envproxy", 8000}},
      {"environment for every host, no bypass", std::nullopt, "*.example.org", "envproxy:8000", "rv.example.org",
       P{"envproxy", 8000}},
      {"environment not valid UTF-8", std::nullopt, std::nullopt, "\xff\xfe", "rv.example.org", std::nullopt},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    EXPECT_EQ(choose_proxy(c.host, c.named, c.bypass, c.env), c.expected);
  }

  TempDirs dirs;
  Registry reg(dirs.reg);
  ASSERT_TRUE(reg.write_text(kProxyKey, "ProxyServer", "proxy.corp:3128"));
  // "<local>" covers names such as localhost but not the dotted rv.example.org, so the same
  // settings give a proxy for one host and a direct connection for the other.
  ASSERT_TRUE(reg.write_text(kProxyKey, "ProxyBypass", "<local>"));
  LinuxPlatform platform(reg);
  // The extra parentheses keep the macro from splitting its arguments at the comma inside the
  // braces.
  EXPECT_EQ(platform.proxy_for("rv.example.org", 443), (P{"proxy.corp", 3128}));
  EXPECT_EQ(platform.proxy_for("localhost", 443), std::nullopt);
}

TEST(LinuxPlatform, ComputerNameFromTheEnvironment) {
  LinuxPlatform platform;
  // Puts the variable back when the test ends, also when it ends early. The optional keeps "not
  // set" apart from "set but empty", which the test itself treats as different cases.
  struct Restore {
    std::optional<std::string> saved;
    Restore() {
      // The value is copied into a string at once, since the setenv calls below may invalidate the
      // pointer from getenv.
      if (const char* v = std::getenv("COMPUTERNAME")) saved = v;
    }
    ~Restore() {
      if (saved) ::setenv("COMPUTERNAME", saved->c_str(), 1);
      else ::unsetenv("COMPUTERNAME");
    }
  } restore;
  ::setenv("COMPUTERNAME", "  Desk 12 ", 1);
  EXPECT_EQ(platform.computer_name(), "  Desk 12 ");  // the daemon trims and validates
  ::setenv("COMPUTERNAME", "", 1);
  // Set but empty is returned as it is; the host name steps in only when the variable is unset.
  EXPECT_EQ(platform.computer_name(), "");
  ::setenv("COMPUTERNAME", "\xff", 1);
  EXPECT_NE(platform.computer_name(), "\xff");
  ::unsetenv("COMPUTERNAME");
  EXPECT_FALSE(platform.computer_name().empty());  // the host name
}

TEST(LinuxPlatform, NobodyAtTheConsoleGetsNoDisplayFilesOrDrive) {
  PlatformConfig config;
  // Both the launch and the display settings need the missing directory, otherwise an X session on
  // the test machine could change the results.
  config.launch.x11_socket_dir = "/nonexistent/orvel-x11";  // nobody at the console
  config.display.x11_socket_dir = config.launch.x11_socket_dir;
  LinuxPlatform platform(core::os::Registry{}, config);
  EXPECT_FALSE(platform.ensure_display());
  EXPECT_FALSE(platform.user_context()->impersonate().first);
  EXPECT_FALSE(platform.drive_mounter()->mount("http://127.0.0.1:1/x/", "Shared"));
  EXPECT_FALSE(platform.send_secure_attention());
}

TEST(LinuxPlatform, InstallUpdateStartsTheInstallerDetachedWithItsArguments) {
  TempDirs dirs;
  std::filesystem::create_directories(dirs.data);
  auto installer = dirs.root / "Vantorelle-26.400.1.msi";
  auto record = dirs.root / "args.txt";
  {
    // The stream lives in its own block so that the script is flushed and closed before it is run;
    // Linux refuses to execute a file that is still open for writing.
    std::ofstream script(installer);
    // The script writes one argument per line to a temporary file and then renames it. The wait
    // below looks only for the final name, so it cannot read a half-written record.
    script << "#!/bin/sh\nfor a in \"$@\"; do echo \"$a\"; done > " << record.string() << ".tmp\nmv "
           << record.string() << ".tmp " << record.string() << "\n";
  }
  std::filesystem::permissions(installer, std::filesystem::perms::owner_all);
  ::setenv("ORVEL_DATA_DIR", dirs.data.c_str(), 1);
  LinuxPlatform platform;
  // ORVEL_DATA_DIR stays set until this call returns, because the log path handed to the installer
  // lies under it.
  ASSERT_TRUE(platform.install_update(installer, "26.400.1"));
  ::unsetenv("ORVEL_DATA_DIR");
  // The installer runs detached, so a successful return says only that it was started. The record
  // is polled for up to 20 seconds.
  auto deadline = test::Clock::now() + 20s;
  while (!std::filesystem::exists(record) && test::Clock::now() < deadline) std::this_thread::sleep_for(20ms);
  auto log = (dirs.data / "logs" / "update-26.400.1.log").string();
  // The exact text fixes the order of the arguments and shows that each path arrived as one
  // argument.
  EXPECT_EQ(test::read_text(record), "/i\n" + installer.string() + "\n/qn\n/norestart\n/l*v\n" + log + "\n");

  auto missing = platform.install_update(dirs.root / "missing.msi", "1.0");
  ASSERT_FALSE(missing);
}

TEST(DataDirectory, HardeningRestrictsTheTreeAndFollowsNoLink) {
  TempDirs dirs;
  auto outside = dirs.root / "outside";
  std::filesystem::create_directories(outside / "deep");
  { std::ofstream(outside / "secret") << "x"; }
  // These modes are set explicitly, so that any change made through a link shows up whatever the
  // umask is.
  std::filesystem::permissions(outside / "secret", std::filesystem::perms(0644));
  std::filesystem::permissions(outside / "deep", std::filesystem::perms(0755));

  std::filesystem::create_directories(dirs.data / "logs" / "old");
  { std::ofstream(dirs.data / "state.json") << "{}"; }
  { std::ofstream(dirs.data / "logs" / "old" / "a.log") << "x"; }
  std::filesystem::permissions(dirs.data, std::filesystem::perms(0755));
  std::filesystem::permissions(dirs.data / "state.json", std::filesystem::perms(0666));
  // The owner's execute bit is set here on purpose: hardening strips the group and other bits but
  // keeps the owner's, so 0754 becomes 0700 while 0666 on state.json becomes 0600.
  std::filesystem::permissions(dirs.data / "logs" / "old" / "a.log", std::filesystem::perms(0754));
  std::filesystem::permissions(dirs.data / "logs", std::filesystem::perms(0777));
  std::filesystem::create_symlink(outside / "secret", dirs.data / "link-to-file");
  // One link sits at the top and one a level down, so the walk has to skip links at every depth it
  // reaches here.
  std::filesystem::create_directory_symlink(outside / "deep", dirs.data / "logs" / "link-to-dir");

  EXPECT_TRUE(restrict_data_dir(dirs.data));
  struct Expect {
    std::filesystem::path path;
    mode_t mode;
  };
  const Expect expected[] = {
      {dirs.data, 0700},
      {dirs.data / "state.json", 0600},
      {dirs.data / "logs", 0700},
      {dirs.data / "logs" / "old", 0700},
      {dirs.data / "logs" / "old" / "a.log", 0700},
      {outside / "secret", 0644},  // behind links: untouched
      {outside / "deep", 0755},
  };
  for (const auto& e : expected) {
    SCOPED_TRACE(e.path.string());
    EXPECT_EQ(mode_of(e.path), e.mode);
  }
  // The link is left in place, neither removed nor replaced by a copy of its target.
  EXPECT_TRUE(std::filesystem::is_symlink(dirs.data / "link-to-file"));

  // A missing directory is made; a data directory that is itself a link is refused.
  EXPECT_TRUE(restrict_data_dir(dirs.root / "fresh" / "data"));
  // The parent "fresh" did not exist either, so missing levels above the data directory are made
  // too.
  EXPECT_EQ(mode_of(dirs.root / "fresh" / "data"), 0700u);
  std::filesystem::create_directory_symlink(outside, dirs.root / "linked-data");
  EXPECT_FALSE(restrict_data_dir(dirs.root / "linked-data"));
}

TEST(SoftwareSas, PolicyValueAllowsServices) {
  struct Case {
    std::optional<core::os::RegValue> before;
    std::uint32_t after;
  };
  // Values from 0 to 3 are treated as bits and gain bit 1: 2 becomes 2 | 1 = 3, and 3 stays.
  // Anything else is replaced by 1, not merged: 9 | 1 would still be 9. The text "3" is not a
  // number to the registry, so it also ends as 1.
  const Case cases[] = {
      {std::nullopt, 1},         {std::uint32_t{0}, 1}, {std::uint32_t{1}, 1}, {std::uint32_t{2}, 3},
      {std::uint32_t{3}, 3},     {std::uint32_t{9}, 1}, {std::string("3"), 1},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.after);
    // New directories for each case keep one case's policy value from becoming the next one's
    // starting point.
    TempDirs dirs;
    Registry reg(dirs.reg);
    if (c.before) {
      // The starting value is written in its own type, since the text case depends on the registry
      // holding text. With no starting value, nothing is written and the key does not exist yet.
      if (auto* n = std::get_if<std::uint32_t>(&*c.before)) ASSERT_TRUE(reg.write_dword(kSasPolicyKey, kSasPolicyValue, *n));
      else ASSERT_TRUE(reg.write_text(kSasPolicyKey, kSasPolicyValue, std::get<std::string>(*c.before)));
    }
    enable_software_sas(reg, dirs.data, true);
    EXPECT_EQ(reg.read_dword(kSasPolicyKey, kSasPolicyValue), c.after);
  }
}

}  // namespace
}  // namespace orvel::service
