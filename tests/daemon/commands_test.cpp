// The control-pipe commands of a running orvel-service against the test server, from an elevated
// client (root) and from an interactive user that is not.
#include <grp.h>
#include <sys/socket.h>
#include <sys/stat.h>
#include <sys/un.h>

#include <regex>
#include <set>

#include <gtest/gtest.h>

#include "common/crypto.hpp"
#include "common/json.hpp"
#include "daemon/fixture.hpp"
#include "orvel-core/store/state.hpp"
#include "service/harness.hpp"
#include "testserver/server.hpp"

namespace orvel::test {
namespace {

using nlohmann::json;
// Outside the root-only tests this ID is never used, since a process has to be root to take it on.
// It also serves as the group ID in connect_as.
constexpr uid_t kUser = 54321;  // an interactive user: inside the login range of /etc/login.defs

// Connects to the control pipe from a child that has become `uid`, so the service sees that
// user at the other end; the connected socket comes back over a socket pair.
int connect_as(const std::filesystem::path& path, uid_t uid) {
  // The child sends through pair[1] and the parent receives on pair[0]. The result is a connected
  // descriptor that the caller owns and must close, or -1 on failure.
  int pair[2];
  if (::socketpair(AF_UNIX, SOCK_STREAM | SOCK_CLOEXEC, 0, pair) != 0) return -1;
  pid_t pid = ::fork();
  if (pid == 0) {
    // The order matters: setgroups and setgid need root's rights, which setuid gives away for
    // good. Swapped round, the child would keep root's groups or fail here.
    if (::setgroups(0, nullptr) != 0 || ::setgid(uid) != 0 || ::setuid(uid) != 0) ::_exit(2);
    // The socket is made and connected after the change of identity because the kernel records a
    // Unix socket's peer credentials at connect. Passing the descriptor back to the parent later
    // does not alter them.
    int fd = ::socket(AF_UNIX, SOCK_STREAM, 0);
    sockaddr_un addr{};
    addr.sun_family = AF_UNIX;
    // The address was zeroed, so copying at most one byte less than the array holds leaves the
    // path terminated.
    std::strncpy(addr.sun_path, path.c_str(), sizeof addr.sun_path - 1);
    if (::connect(fd, reinterpret_cast<sockaddr*>(&addr), sizeof addr) != 0) ::_exit(3);
    // Ancillary data on a stream socket has to travel with at least one byte of ordinary data. The
    // value of this byte means nothing.
    char byte = 0;
    iovec iov{&byte, 1};
    // The buffer is read and written through cmsghdr pointers, so it needs that type's alignment.
    // CMSG_SPACE counts the padding after the descriptor, while CMSG_LEN below leaves it out.
    alignas(cmsghdr) char control[CMSG_SPACE(sizeof(int))] = {};
    msghdr msg{};
    msg.msg_iov = &iov;
    msg.msg_iovlen = 1;
    msg.msg_control = control;
    msg.msg_controllen = sizeof control;
    cmsghdr* c = CMSG_FIRSTHDR(&msg);
    c->cmsg_level = SOL_SOCKET;
    c->cmsg_type = SCM_RIGHTS;
    c->cmsg_len = CMSG_LEN(sizeof(int));
    // The payload is copied bytewise because CMSG_DATA is not guaranteed to be aligned for an int.
    std::memcpy(CMSG_DATA(c), &fd, sizeof fd);
    ::_exit(::sendmsg(pair[1], &msg, 0) == 1 ? 0 : 4);
  }
  ::close(pair[1]);
  // This stays -1 if the fork failed, or if the child left early with status 2, 3 or 4.
  int fd = -1;
  if (pid > 0) {
    char byte = 0;
    iovec iov{&byte, 1};
    alignas(cmsghdr) char control[CMSG_SPACE(sizeof(int))] = {};
    msghdr msg{};
    msg.msg_iov = &iov;
    msg.msg_iovlen = 1;
    msg.msg_control = control;
    msg.msg_controllen = sizeof control;
    // The parent has already closed its copy of pair[1], so a child that exits without sending
    // makes this return 0 instead of blocking for ever. The flag keeps the received descriptor
    // from leaking into programs started later, as SOCK_CLOEXEC does for the sockets opened
    // directly.
    if (::recvmsg(pair[0], &msg, MSG_CMSG_CLOEXEC) == 1) {
      if (cmsghdr* c = CMSG_FIRSTHDR(&msg); c && c->cmsg_type == SCM_RIGHTS)
        std::memcpy(&fd, CMSG_DATA(c), sizeof fd);
    }
    // The wait is there to reap the child. Its exit status is not examined, since a failure
    // already shows as a descriptor of -1.
    int status = 0;
    ::waitpid(pid, &status, 0);
  }
  ::close(pair[0]);
  return fd;
}

// A user interface on the control pipe: requests with their responses, status pushes between.
class Ui {
 public:
  ~Ui() {
    if (fd_ >= 0) ::close(fd_);
  }
  // Tries every 50 ms for up to 20 s, so a test may call this right after starting the service,
  // before the pipe exists. Without `as`, the service sees the test process's own user.
  bool connect(const TempDirs& dirs, std::optional<uid_t> as = std::nullopt) {
    auto deadline = Clock::now() + 20s;
    while (Clock::now() < deadline) {
      if (as) {
        fd_ = connect_as(dirs.control_path(), *as);
      } else {
        fd_ = ::socket(AF_UNIX, SOCK_STREAM | SOCK_CLOEXEC, 0);
        sockaddr_un addr{};
        addr.sun_family = AF_UNIX;
        std::strncpy(addr.sun_path, dirs.control_path().c_str(), sizeof addr.sun_path - 1);
        if (::connect(fd_, reinterpret_cast<sockaddr*>(&addr), sizeof addr) != 0) {
          ::close(fd_);
          // Resetting to -1 marks the attempt as failed for the check below, and keeps the
          // destructor from closing the same number twice.
          fd_ = -1;
        }
      }
      if (fd_ >= 0) return true;
      std::this_thread::sleep_for(50ms);
    }
    return false;
  }
  // Takes the next message, one JSON text per line, from the buffer or else from the socket.
  // Nothing comes back on a time-out, a poll or receive error, or a closed connection. A line that
  // is already buffered is returned even when the limit is zero or negative.
  std::optional<json> next(std::chrono::milliseconds limit = 30s) {
    auto deadline = Clock::now() + limit;
    for (;;) {
      auto lf = buffer_.find('\n');
      // One receive may bring several lines or part of one. With "A\nB" in the buffer, A is
      // returned now and B waits until a later receive completes it.
      if (lf != std::string::npos) {
        auto text = buffer_.substr(0, lf);
        buffer_.erase(0, lf + 1);
        // With exceptions turned off, a line that is not JSON becomes a discarded value. That is
        // still a value to the caller, not the empty result that means time-out.
        auto value = json::parse(text, nullptr, false);
        // Every message passes through here, so a status that arrives while request() is waiting
        // for its response is kept for status_until().
        if (value.is_object() && value["type"] == "status") last_status_ = value["status"];
        return value;
      }
      // The time left is worked out again on each pass, so a message arriving in small pieces
      // cannot stretch the limit.
      auto left = std::chrono::duration_cast<std::chrono::milliseconds>(deadline - Clock::now()).count();
      if (left <= 0) return std::nullopt;
      pollfd p{fd_, POLLIN, 0};
      // Waiting in poll first keeps recv, which has no time limit of its own here, from blocking
      // past the deadline.
      if (::poll(&p, 1, static_cast<int>(left)) <= 0) return std::nullopt;
      char chunk[65536];
      auto n = ::recv(fd_, chunk, sizeof chunk, 0);
      if (n <= 0) return std::nullopt;
      buffer_.append(chunk, static_cast<std::size_t>(n));
    }
  }
  // The response to `command`; pushes read meanwhile are remembered. Null on time-out.
  json request(json command, std::chrono::milliseconds limit = 60s) {
    // A fresh number per request lets the loop below skip a late response to an earlier request
    // that timed out. The command is taken by value because it is changed here.
    command["id"] = ++id_;
    auto text = command.dump() + "\n";
    // MSG_NOSIGNAL turns a write to a closed connection into an error. Otherwise SIGPIPE would end
    // the whole test program.
    if (::send(fd_, text.data(), text.size(), MSG_NOSIGNAL) != static_cast<ssize_t>(text.size())) return nullptr;
    auto deadline = Clock::now() + limit;
    for (;;) {
      auto left = std::chrono::duration_cast<std::chrono::milliseconds>(deadline - Clock::now());
      auto m = next(left);
      if (!m) return nullptr;
      // Anything else is dropped here, but next() has already remembered it if it was a status.
      if ((*m)["type"] == "response" && (*m)["id"] == id_) return *m;
    }
  }
  // Pushed statuses until one satisfies `want`.
  template <class Pred>
  std::optional<json> status_until(Pred want, std::chrono::milliseconds limit = 30s) {
    // The wanted push may have been read during an earlier request, and waiting for another could
    // then time out. The catch is that a condition which already held before the command under
    // test is met at once, so `want` has to describe something new.
    if (last_status_.is_object() && want(last_status_)) return last_status_;
    auto deadline = Clock::now() + limit;
    while (Clock::now() < deadline) {
      auto left = std::chrono::duration_cast<std::chrono::milliseconds>(deadline - Clock::now());
      auto m = next(left);
      if (!m) return std::nullopt;
      // A response read here is discarded, so this must not run while an answer is still expected
      // on the same connection.
      if ((*m)["type"] == "status" && want((*m)["status"])) return (*m)["status"];
    }
    return std::nullopt;
  }

 private:
  int fd_ = -1;
  // Bytes received but not yet returned, which may include an unfinished last line.
  std::string buffer_;
  std::uint64_t id_ = 0;
  // Null until the first status arrives, which is why status_until() checks for an object first.
  json last_status_;
};

// Checks the full shape of a refusal: ok is false, the code matches and data is null. Without
// `message` the text is left unchecked. A failed ASSERT leaves this helper but not the test that
// called it.
void expect_failure(const json& response, std::string_view code, std::optional<std::string_view> message = {}) {
  ASSERT_TRUE(response.is_object()) << "no response";
  EXPECT_EQ(response["ok"], false) << response;
  EXPECT_EQ(response["error"], code) << response;
  if (message) {
    EXPECT_EQ(response["message"], *message) << response;
  }
  EXPECT_TRUE(response["data"].is_null()) << response;
}

// The counterpart of expect_failure: error and message must both be null. What data holds is left
// to the caller.
void expect_success(const json& response) {
  ASSERT_TRUE(response.is_object()) << "no response";
  EXPECT_EQ(response["ok"], true) << response;
  EXPECT_TRUE(response["error"].is_null()) << response;
  EXPECT_TRUE(response["message"].is_null()) << response;
}

// The file is read afresh on each call, so comparing two results shows whether a command changed
// what is on disk. Text that does not parse yields a discarded value instead of an exception.
json read_state(const TempDirs& dirs) { return json::parse(read_text(dirs.data / "state.json"), nullptr, false); }

// A Point enrolled with `server` as state.json says it; returns its Point ID.
std::uint32_t write_enrolled_state(const TempDirs& dirs, testserver::TestServer& server, bool admin) {
  // The two halves of one key pair go to the two sides: the seed into the state file and the
  // public key to the server. The callers run this before starting the service, which then comes
  // up already enrolled.
  auto key = common::SigningKey::generate();
  core::store::State state;
  state.server = core::store::ServerEndpoint{"127.0.0.1", server.port(), true};
  state.identity = key.seed();
  state.point_id = server.enroll("test-box", key.public_key(), admin);
  EXPECT_TRUE(core::store::save_state(dirs.data, state));
  return *state.point_id;
}

// One service in fresh directories that a non-root client can reach.
struct Service {
  // The directories are declared before the process, so they are destroyed after it.
  TempDirs dirs;
  ServiceProcess process;
  // The user at the other end needs search permission on both directories to reach the socket.
  // Without it, connecting as kUser would fail before the service saw anything.
  Service() {
    std::filesystem::permissions(dirs.root, std::filesystem::perms(0755));
    std::filesystem::permissions(dirs.pipe, std::filesystem::perms(0755));
  }
  bool start() { return process.start(dirs, {"--console"}); }
  // The service is asked to stop and given up to 20 s to leave while its directories still exist,
  // since members are destroyed after this body has run.
  ~Service() {
    process.signal(SIGTERM);
    (void)process.wait_exit(20s);
  }
};

// The defaults describe the plain case: the test server on the loopback address and no
// organization name, which is sent as null. The link is requested unencrypted because the servers
// in these tests run without TLS.
json enroll_command(std::uint16_t port, std::string code, json organization = nullptr, std::string host = "127.0.0.1") {
  return json{{"cmd", "enroll"}, {"host", host},         {"port", port},
              {"code", code},    {"organization", organization}, {"plaintext", true}};
}

bool is_root() { return ::geteuid() == 0; }

// The service here is not enrolled, so the commands open to all still fail, but for a later
// reason. A code such as "not_connected" therefore proves that the command got past the check for
// elevation.
TEST(Commands, OnlyConfigurationNeedsAnElevatedClient) {
  if (!is_root()) GTEST_SKIP() << "needs root to act as another user";
  Service service;
  ASSERT_TRUE(service.start());
  Ui root, user;
  ASSERT_TRUE(root.connect(service.dirs));
  ASSERT_TRUE(user.connect(service.dirs, kUser));
  // Every client's first status carries its own flag.
  auto first_root = root.next();
  auto first_user = user.next();
  ASSERT_TRUE(first_root && first_user);
  EXPECT_EQ((*first_root)["status"]["caller_elevated"], true);
  EXPECT_EQ((*first_user)["status"]["caller_elevated"], false);
  // With the one flag made equal, the two statuses are compared whole, so any other difference
  // between what root and the user are shown would fail the test.
  auto other = (*first_user)["status"];
  other["caller_elevated"] = true;
  EXPECT_EQ(other, (*first_root)["status"]);

  struct Case {
    json command;
    std::string refused_as;  // what the user gets; "elevation_required" where only root may
  };
  // Setting and removing the password are separate entries, since a null password must need the
  // same rights as a new one. The enroll entry names port 1, which need not exist because the
  // refusal comes first.
  const std::vector<Case> cases = {
      {enroll_command(1, "ABCD-EFGH-JKLM", "Org"), "elevation_required"},
      {{{"cmd", "set_password"}, {"password", "long enough secret"}}, "elevation_required"},
      {{{"cmd", "set_password"}, {"password", nullptr}}, "elevation_required"},
      {{{"cmd", "set_name"}, {"name", "Desk"}}, "elevation_required"},
      {{{"cmd", "connect"}, {"target", 100000001}}, "not_connected"},
      {{{"cmd", "admin"}, {"op", {{"op", "list_codes"}}}}, "not_connected"},
      {{{"cmd", "end_incoming_session"}}, "no_session"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.command.dump());
    auto answer = user.request(c.command);
    if (c.refused_as == "elevation_required")
      expect_failure(answer, "elevation_required", "Administrator rights are required.");
    else
      expect_failure(answer, c.refused_as);
  }
  auto status = user.request({{"cmd", "get_status"}});
  expect_success(status);
  EXPECT_EQ(status["data"]["status"]["caller_elevated"], false);
  EXPECT_FALSE(std::filesystem::exists(service.dirs.data / "state.json"));  // nothing was changed

  // The same configuration from root goes through.
  expect_success(root.request({{"cmd", "set_name"}, {"name", "Desk"}}));
  // The change was made on root's connection and is awaited on the user's, so this also covers the
  // push to other clients.
  EXPECT_TRUE(user.status_until([](const json& s) { return s["name"] == "Desk"; }));
}

// The steps build on one another: refusals before any enrollment, a first enrollment, refused
// codes, a second enrollment, then a save that fails. The server and the service are shared
// throughout, so moving a step changes what the later ones start from.
TEST(Commands, EnrollAgainstTheTestServer) {
  testserver::TestServer server;
  ASSERT_TRUE(server.start());
  auto& org = server.organization();
  // The first argument limits the number of uses and the second the lifetime. This code has
  // neither limit, so the refusals below cannot use it up.
  const auto bootstrap = org.create_code(std::nullopt, std::nullopt, std::nullopt);
  Service service;
  ASSERT_TRUE(service.start());
  Ui ui;
  ASSERT_TRUE(ui.connect(service.dirs));
  const auto port = server.port();

  struct Refused {
    const char* name;
    json command;
    std::string code;
    std::optional<std::string> message;
  };
  const std::string address_text = "A server address and port are required.";
  // An entry with no message has its code checked but not its text. The blank host and the
  // organization of blanks show that values are trimmed before they are judged: three spaces count
  // as no name at all.
  const std::vector<Refused> before = {
      {"blank host", enroll_command(port, bootstrap, "Acme", " \t "), "bad_request", address_text},
      {"port 0", enroll_command(0, bootstrap, "Acme"), "bad_request", address_text},
      {"code not well formed", enroll_command(port, "ABC-01", "Acme"), "invalid_code", "The code is not well formed."},
      {"no organization yet", enroll_command(port, bootstrap), "organization_required",
       "This server has no organization yet. Enter an organization name and the bootstrap code."},
      {"organization of blanks", enroll_command(port, bootstrap, "   "), "organization_required", std::nullopt},
  };
  for (const auto& c : before) {
    SCOPED_TRACE(c.name);
    expect_failure(ui.request(c.command), c.code, c.message);
  }
  // Only the organization rule needed the server, and none of them registered anything.
  for (const auto& r : server.received()) EXPECT_EQ(r.text.find("\"register\""), std::string::npos) << r.text;
  EXPECT_TRUE(org.points().empty());

  {
    // Starting a server and stopping it again yields a port on which nothing listens. The port is
    // read while the server is still running.
    testserver::TestServer gone;
    ASSERT_TRUE(gone.start());
    const auto closed_port = gone.port();
    gone.stop();
    auto answer = ui.request(enroll_command(closed_port, bootstrap, "Acme"));
    expect_failure(answer, "unreachable");
    // Just the start is compared, because the rest of the text depends on the cause of the
    // failure.
    EXPECT_TRUE(answer["message"].get<std::string>().starts_with("cannot reach the server")) << answer;
  }

  expect_success(ui.request(enroll_command(port, bootstrap, "  Acme  ", "  127.0.0.1 ")));
  for (const auto& r : server.received()) {
    auto m = json::parse(r.text, nullptr, false);
    if (m["type"] == "register") {
      EXPECT_EQ(m["organization"], "Acme") << r.text;  // sent trimmed
    }
  }
  // The answer to enroll and the link coming up are separate events, so the connected state is
  // awaited, not assumed.
  auto connected = ui.status_until([](const json& s) { return s["connection"] == "connected"; });
  ASSERT_TRUE(connected) << service.process.output();
  EXPECT_EQ((*connected)["organization"], "Acme");
  EXPECT_EQ((*connected)["server_host"], "127.0.0.1");
  // The Point that founds the organization with the bootstrap code becomes its administrator.
  EXPECT_EQ((*connected)["is_admin"], true);
  const auto first_id = (*connected)["point_id"].get<std::uint32_t>();
  ASSERT_TRUE(org.name());
  EXPECT_EQ(*org.name(), "Acme");
  // This copy is the baseline for later: refused codes must leave the file equal to it, and a
  // second enrollment must replace its identity.
  auto stored = read_state(service.dirs);
  EXPECT_EQ(stored["server"], json({{"host", "127.0.0.1"}, {"port", port}, {"plaintext", true}}));
  EXPECT_EQ(stored["point_id"], first_id);
  EXPECT_EQ(stored["organization"], "Acme");
  EXPECT_TRUE(stored["identity"].is_string());

  // Codes the server refuses: its own code and text come through.
  const auto expired = org.create_code(std::nullopt, 0, std::nullopt);
  // A limit of one lets this code succeed once below and then be refused. The code above it has a
  // lifetime of 0, so it is expired from the start.
  const auto once = org.create_code(1, std::nullopt, std::nullopt);
  const std::string refused_text = "The enrollment code is not valid.";
  // This code was never issued but is well formed, so unlike "ABC-01" it passes the local check
  // and the server is the one to refuse it. The two texts differ: "not valid" here, "not well
  // formed" there.
  expect_failure(ui.request(enroll_command(port, "2345-6789-ABCD")), "invalid_code", refused_text);
  expect_failure(ui.request(enroll_command(port, expired)), "invalid_code", refused_text);
  EXPECT_EQ(read_state(service.dirs), stored);  // a refusal changes nothing

  // An enrolled Point enrolls again: a new identity and ID, the link moves over; the server
  // has an organization, so the given name is not sent.
  server.clear_received();
  expect_success(ui.request(enroll_command(port, once, "Other Org")));
  // The last remembered status already says connected, from the first enrollment. Without the
  // comparison of IDs this would return that old status at once.
  auto again = ui.status_until([&](const json& s) { return s["connection"] == "connected" && s["point_id"] != first_id; });
  ASSERT_TRUE(again) << service.process.output();
  const auto second_id = (*again)["point_id"].get<std::uint32_t>();
  auto deadline = Clock::now() + 20s;
  // The whole list is compared, so the loop ends when the new ID is online and the old one is
  // gone. The server may notice the closed link a little after the new one is up.
  while (server.online() != std::vector<std::uint32_t>{second_id} && Clock::now() < deadline)
    std::this_thread::sleep_for(20ms);
  EXPECT_EQ(server.online(), std::vector<std::uint32_t>{second_id});
  // Without this flag the checks in the loop would pass even if no register message had been
  // received.
  bool saw_register = false;
  for (const auto& r : server.received()) {
    auto m = json::parse(r.text, nullptr, false);
    if (m["type"] != "register") continue;
    saw_register = true;
    EXPECT_TRUE(m["organization"].is_null()) << r.text;
    EXPECT_EQ(m["name"], "test-box");
    EXPECT_EQ(m["code"], once);  // as given, not normalized
  }
  EXPECT_TRUE(saw_register);
  EXPECT_NE(read_state(service.dirs)["identity"], stored["identity"]);

  expect_failure(ui.request(enroll_command(port, once)), "invalid_code", refused_text);  // used up

  // A welcome whose save fails is a storage error; the stored enrollment stays as it was.
  const auto before_failure = read_state(service.dirs);
  // A directory standing where the temporary file belongs makes the save fail, whatever user runs
  // the test. File permissions would not do, since root ignores them.
  std::filesystem::create_directory(service.dirs.data / "state.json.tmp");
  // A new code without limits makes sure the server accepts the enrollment, leaving the save as
  // the step that fails.
  auto unsaved = ui.request(enroll_command(port, org.create_code(std::nullopt, std::nullopt, std::nullopt)));
  expect_failure(unsaved, "internal");
  EXPECT_NE(unsaved["message"].get<std::string>().find("state.json.tmp"), std::string::npos) << unsaved;
  EXPECT_EQ(read_state(service.dirs), before_failure);
  std::filesystem::remove(service.dirs.data / "state.json.tmp");
}

TEST(Commands, PasswordIsHashedStoredAndRemoved) {
  Service service;
  ASSERT_TRUE(service.start());
  Ui ui;
  ASSERT_TRUE(ui.connect(service.dirs));

  // "seven!!" has 7 characters, one short of the minimum. The check below that no state file
  // exists shows it was refused before anything was saved.
  expect_failure(ui.request({{"cmd", "set_password"}, {"password", "seven!!"}}), "password_too_short",
                 "The password must have at least 8 characters.");
  EXPECT_FALSE(std::filesystem::exists(service.dirs.data / "state.json"));

  // Indexing a mutable JSON object by a missing key gives null, so after the removal this reads
  // null whether the entry was dropped or written as null.
  auto stored_password = [&] { return read_state(service.dirs)["password"]; };
  // Repeats the hash with the stored salt and costs, and so checks the stored verifier without
  // expecting fixed bytes. A failed hash gives an empty string.
  auto verifier_of = [](const std::string& password, const json& params) {
    common::PasswordParams p;
    for (std::size_t i = 0; i < 16; ++i) p.salt[i] = params["salt"][i].get<std::uint8_t>();
    p.m_cost = params["m_cost"];
    p.t_cost = params["t_cost"];
    p.p_cost = params["p_cost"];
    auto hashed = common::hash_password(password, p);
    return hashed ? common::json::base64_encode(hashed->view()) : std::string();
  };

  // Eight characters, ten bytes.
  const std::string first = "pässwörd";
  expect_success(ui.request({{"cmd", "set_password"}, {"password", first}}));
  EXPECT_TRUE(ui.status_until([](const json& s) { return s["has_password"] == true; }));
  auto one = stored_password();
  ASSERT_TRUE(one.is_object());
  // The costs are stored beside the verifier because a later check has to hash with the same
  // values.
  EXPECT_EQ(one["params"]["m_cost"], 19456);
  EXPECT_EQ(one["params"]["t_cost"], 2);
  EXPECT_EQ(one["params"]["p_cost"], 1);
  // The size is asserted first because verifier_of reads sixteen entries without checking.
  ASSERT_EQ(one["params"]["salt"].size(), 16u);
  EXPECT_EQ(one["verifier"], verifier_of(first, one["params"]));

  const std::string second = "another secret";
  expect_success(ui.request({{"cmd", "set_password"}, {"password", second}}));
  auto two = stored_password();
  // A new salt is drawn for each password that is set.
  EXPECT_NE(two["params"]["salt"], one["params"]["salt"]);
  EXPECT_EQ(two["verifier"], verifier_of(second, two["params"]));
  // Both hashes use the second salt and costs, so the password is all that differs between them.
  EXPECT_NE(two["verifier"], verifier_of(first, two["params"]));  // the old password no longer fits

  // A removal whose save fails keeps the password in force.
  std::filesystem::create_directory(service.dirs.data / "state.json.tmp");
  auto refused = ui.request({{"cmd", "set_password"}, {"password", nullptr}});
  expect_failure(refused, "internal");
  EXPECT_FALSE(refused["message"].get<std::string>().empty());
  // The file and the running service are checked separately: the old entry is still on disk, and
  // the status still reports a password. Dropping it from memory before the save succeeded would
  // leave the two disagreeing.
  EXPECT_EQ(stored_password(), two);
  EXPECT_EQ(ui.request({{"cmd", "get_status"}})["data"]["status"]["has_password"], true);
  // A name follows the same rule: when it cannot be saved, the status must not show it either.
  expect_failure(ui.request({{"cmd", "set_name"}, {"name", "Unsaved"}}), "internal");
  EXPECT_NE(ui.request({{"cmd", "get_status"}})["data"]["status"]["name"], "Unsaved");

  std::filesystem::remove(service.dirs.data / "state.json.tmp");
  expect_success(ui.request({{"cmd", "set_password"}}));  // absent means null
  EXPECT_TRUE(ui.status_until([](const json& s) { return s["has_password"] == false; }));
  EXPECT_TRUE(stored_password().is_null());
}

TEST(Commands, NamesAreCheckedStoredTrimmedAndSentToTheServer) {
  testserver::TestServer server;
  ASSERT_TRUE(server.start());
  Service service;
  const auto id = write_enrolled_state(service.dirs, server, false);
  ASSERT_TRUE(service.start());
  Ui ui;
  ASSERT_TRUE(ui.connect(service.dirs));
  // Waiting for the link first matters because each accepted name is later looked for on the
  // server.
  ASSERT_TRUE(ui.status_until([](const json& s) { return s["connection"] == "connected"; }));

  struct Case {
    std::string name;
    std::optional<std::string> stored;  // empty: refused as invalid_name
  };
  // Trimming touches the ends alone, so "  Desk 7\t" is accepted as "Desk 7" while a tab inside a
  // name is refused. 64 letters pass and 65 do not. The bytes c2 85 are the UTF-8 form of U+0085,
  // a control character outside ASCII.
  const std::vector<Case> cases = {
      {"  Desk 7\t", "Desk 7"},
      {std::string(64, 'n'), std::string(64, 'n')},
      {std::string(65, 'n'), std::nullopt},
      {"Zoë's PC", "Zoë's PC"},
      {"tab\tinside", std::nullopt},
      {"line\nbreak", std::nullopt},
      {"c1 \xc2\x85 control", std::nullopt},
      {"   ", std::nullopt},
      {"", std::nullopt},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    auto answer = ui.request({{"cmd", "set_name"}, {"name", c.name}});
    if (!c.stored) {
      expect_failure(answer, "invalid_name", "The name is not valid.");
      continue;
    }
    expect_success(answer);
    // The file is read once without waiting, so the name has to be saved before the answer is
    // sent.
    EXPECT_EQ(read_state(service.dirs)["name"], *c.stored);
    EXPECT_TRUE(ui.status_until([&](const json& s) { return s["name"] == *c.stored; }));
    auto deadline = Clock::now() + 20s;
    // The server hears of the name over the link, independently of the answer to the client, so it
    // is polled for up to 20 s.
    while (server.organization().point(id)->name != *c.stored && Clock::now() < deadline)
      std::this_thread::sleep_for(20ms);
    EXPECT_EQ(server.organization().point(id)->name, *c.stored);
  }
}

TEST(Commands, EveryAdministrationOperation) {
  testserver::TestServer server;
  ASSERT_TRUE(server.start());
  Service service;
  const auto me = write_enrolled_state(service.dirs, server, true);
  // These two exist on the server alone: their keys are thrown away and no service runs for them.
  // They are there to be revoked and promoted.
  const auto other = server.enroll("other", common::SigningKey::generate().public_key());
  const auto third = server.enroll("third", common::SigningKey::generate().public_key());
  ASSERT_TRUE(service.start());
  Ui ui;
  ASSERT_TRUE(ui.connect(service.dirs));
  ASSERT_TRUE(ui.status_until([](const json& s) { return s["connection"] == "connected"; }));
  // The operation is nested, so listing codes is sent as cmd "admin" with an op object whose own
  // op is "list_codes".
  auto admin = [&](json op) { return ui.request({{"cmd", "admin"}, {"op", op}}); };
  // Unwraps the server's result from the service's envelope. It uses EXPECT because ASSERT cannot
  // be used in a function that returns a value, so a failed check still goes on to the return.
  auto result_of = [](const json& answer) {
    EXPECT_EQ(answer["ok"], true) << answer;
    EXPECT_EQ(answer["data"]["kind"], "admin") << answer;
    return answer["data"]["result"];
  };

  auto created = result_of(admin({{"op", "create_code"}, {"max_uses", 2}, {"expires_in_secs", 3600}}));
  EXPECT_EQ(created["kind"], "code_created");
  EXPECT_EQ(created["code"]["max_uses"], 2);
  EXPECT_TRUE(created["secret"].is_string());
  const auto code_id = created["code"]["id"];

  auto listed = result_of(admin({{"op", "list_codes"}}));
  EXPECT_EQ(listed["kind"], "codes");
  // Asserted because the next line indexes the first entry. One entry is expected since the server
  // is new and a single code was created.
  ASSERT_EQ(listed["codes"].size(), 1u);
  EXPECT_EQ(listed["codes"][0]["id"], code_id);

  EXPECT_EQ(result_of(admin({{"op", "delete_code"}, {"id", code_id}}))["kind"], "ok");
  // The first deletion worked, so repeating it reaches the server and brings back the server's own
  // error.
  expect_failure(admin({{"op", "delete_code"}, {"id", code_id}}), "bad_request", "There is no such code.");

  EXPECT_EQ(result_of(admin({{"op", "revoke_point"}, {"id", third}}))["kind"], "ok");
  // The server's records are read directly, which shows that the operation took effect and was not
  // merely answered with ok.
  EXPECT_TRUE(server.organization().point(third)->revoked);
  EXPECT_EQ(result_of(admin({{"op", "set_admin"}, {"id", other}, {"admin", true}}))["kind"], "ok");
  EXPECT_TRUE(server.organization().point(other)->is_admin);

  auto audit = result_of(admin({{"op", "audit"}, {"before_id", nullptr}, {"limit", 10}}));
  EXPECT_EQ(audit["kind"], "audit");
  EXPECT_FALSE(audit["entries"].empty());

  // Without administrator rights the server's refusal comes through as it is.
  EXPECT_EQ(result_of(admin({{"op", "set_admin"}, {"id", me}, {"admin", false}}))["kind"], "ok");
  // This has to come last, since the Point gave up its own rights just above. The text equals the
  // one for an unelevated client, and the code "not_admin" is what tells the two apart.
  expect_failure(admin({{"op", "list_codes"}}), "not_admin", "Administrator rights are required.");
}

TEST(Commands, ConnectAnswersWithAFreshViewerPipe) {
  testserver::TestServer server;
  ASSERT_TRUE(server.start());
  // Two services run side by side, each with its own directories and its own Point on the same
  // server.
  Service viewer, target;
  write_enrolled_state(viewer.dirs, server, false);
  const auto target_id = write_enrolled_state(target.dirs, server, false);
  ASSERT_TRUE(viewer.start());
  ASSERT_TRUE(target.start());
  Ui ui;
  ASSERT_TRUE(ui.connect(viewer.dirs));
  auto online = ui.status_until([](const json& s) { return s["connection"] == "connected"; });
  ASSERT_TRUE(online);
  // The status watched above covers the viewer's link alone. The target may still be connecting,
  // and the request needs both Points online.
  auto deadline = Clock::now() + 20s;
  while (server.online().size() < 2 && Clock::now() < deadline) std::this_thread::sleep_for(20ms);

  const std::regex pipe_name("Vantorelle\\.viewer\\.[0-9a-f]{24}");
  // Equal names would collapse into one entry, so a size of 2 at the end proves that the second
  // request got a pipe of its own.
  std::set<std::string> pipes;
  for (int i = 0; i < 2; ++i) {
    auto answer = ui.request({{"cmd", "connect"}, {"target", target_id}});
    expect_success(answer);
    const auto& data = answer["data"];
    EXPECT_EQ(data["kind"], "connect");
    EXPECT_EQ(data["peer_id"], target_id);
    EXPECT_EQ(data["peer_name"], "test-box");
    auto pipe = data["pipe"].get<std::string>();
    EXPECT_TRUE(std::regex_match(pipe, pipe_name)) << pipe;
    pipes.insert(pipe);
    // The pipe must exist by the time the answer arrives, and lstat looks at the entry itself
    // instead of following a link.
    struct stat st{};
    ASSERT_EQ(::lstat((viewer.dirs.pipe / pipe).c_str(), &st), 0) << pipe;
    EXPECT_EQ(st.st_mode & 0777, 0600u);
    EXPECT_EQ(st.st_uid, ::geteuid());  // the pipe belongs to whoever asked
  }
  EXPECT_EQ(pipes.size(), 2u);

  expect_failure(ui.request({{"cmd", "connect"}, {"target", 42}}), "unknown_point", "There is no such Point.");

  // Without root this part is left out and the rest of the test still counts.
  if (is_root()) {
    Ui user;
    ASSERT_TRUE(user.connect(viewer.dirs, kUser));
    auto answer = user.request({{"cmd", "connect"}, {"target", target_id}});
    expect_success(answer);
    struct stat st{};
    ASSERT_EQ(::lstat((viewer.dirs.pipe / answer["data"]["pipe"].get<std::string>()).c_str(), &st), 0);
    // The service runs as root here, so the owner shows that the pipe was handed to the client
    // that asked.
    EXPECT_EQ(st.st_uid, kUser);
  }
}

// A server that stays connected but answers nothing holds neither request for ever: a sent
// request is waited for until the link's silence limit ends the connection to a server that
// stopped answering, and other clients are served meanwhile.
TEST(Commands, ARequestSentToAServerThatStopsAnsweringEndsWithTheLink) {
  testserver::TestServer server;
  ASSERT_TRUE(server.start());
  TempDirs dirs;
  write_enrolled_state(dirs, server, true);
  core::daemon::DaemonConfig config;
  // Both limits are shortened so that the silence ends the link after about 2 s. The daemon runs
  // inside the test process, where a configuration can be passed to it directly.
  config.link_limits.keep_alive = 100ms;
  config.link_limits.silence = 2s;
  core::daemon::RunningDaemon running(dirs, std::make_shared<core::daemon::TestPlatform>("box"), config);
  ASSERT_TRUE(running.daemon());
  // A Ui waits for one response at a time, so two requests in flight need two connections.
  Ui first, second;
  ASSERT_TRUE(first.connect(dirs));
  ASSERT_TRUE(second.connect(dirs));
  ASSERT_TRUE(first.status_until([](const json& s) { return s["connection"] == "connected"; }));
  // Muting comes after the link is up. A server mute from the start would never let the daemon
  // connect, and both commands would be refused without being sent.
  server.faults().mute = true;

  auto began = Clock::now();
  json admin_answer;
  // The thread has `second` and `admin_answer` to itself until the join, so neither needs a lock.
  std::thread other([&] { admin_answer = second.request({{"cmd", "admin"}, {"op", {{"op", "list_codes"}}}}, 20s); });
  auto connect_answer = first.request({{"cmd", "connect"}, {"target", 100000001}}, 20s);
  other.join();
  auto took = Clock::now() - began;
  expect_failure(connect_answer, "not_connected", "Not connected to the server.");
  expect_failure(admin_answer, "not_connected", "Not connected to the server.");
  // The bound lies below the 2 s limit because the silence may already have been running for a
  // moment when the clock was read.
  EXPECT_GE(took, 1500ms);  // both had been sent and waited for until the silence limit
  // Well under the clients' own limit of 20 s, so it was the end of the link that produced the
  // answers.
  EXPECT_LT(took, 10s);
  bool sent_connect = false, sent_admin = false;
  for (const auto& r : server.received()) {
    sent_connect |= r.text.find(R"("type":"connect")") != std::string::npos;
    sent_admin |= r.text.find(R"("type":"admin")") != std::string::npos;
  }
  EXPECT_TRUE(sent_connect && sent_admin);
  // The daemon still answers a local command although the server remains mute.
  expect_success(first.request({{"cmd", "get_status"}}, 5s));
}

// The incoming session itself is another program's part; a recorded one is told to end.
TEST(Commands, EndIncomingSessionSignalsTheRecordedSession) {
  TempDirs dirs;
  core::daemon::RunningDaemon running(dirs, std::make_shared<core::daemon::TestPlatform>("box"));
  ASSERT_TRUE(running.daemon());
  Ui ui;
  ASSERT_TRUE(ui.connect(dirs));
  expect_failure(ui.request({{"cmd", "end_incoming_session"}}), "no_session", "No remote session is active.");

  // The daemon is given a copy below, yet the signal is read from this one: copies of a Notifier
  // share their state.
  core::async::Notifier end;
  {
    // The daemon's own threads use `active` too, so the test takes the same mutex. It is released
    // before the request, which the daemon could not serve while the test held it.
    std::lock_guard lock(running.daemon()->active_mutex);
    running.daemon()->active = core::daemon::ActiveSession{};
    running.daemon()->active->end = end;
  }
  expect_success(ui.request({{"cmd", "end_incoming_session"}}));
  // The answer has already arrived, so the signal must be there without waiting.
  EXPECT_TRUE(end.try_wait());
  EXPECT_FALSE(end.try_wait());  // one signal
  std::lock_guard lock(running.daemon()->active_mutex);
  EXPECT_TRUE(running.daemon()->active);  // the record is the session's own to clear
}

}  // namespace
}  // namespace orvel::test
