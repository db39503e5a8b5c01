// The test server's control channel, spoken to directly over a real WebSocket.
#include <filesystem>
#include <future>

#include <boost/asio/co_spawn.hpp>
#include <boost/asio/io_context.hpp>
#include <boost/asio/use_future.hpp>
#include <gtest/gtest.h>

#include "common/crypto.hpp"
#include "common/helpers.hpp"
#include "common/json.hpp"
#include "common/payloads.hpp"
#include "orvel-core/net/net.hpp"
#include "testserver/server.hpp"

namespace orvel::testserver {
namespace {

namespace asio = boost::asio;
namespace json = common::json;
namespace net = core::net;
using namespace std::chrono_literals;

// A Point's end of the control channel, driven step by step from the test.
class Client {
 public:
  Client(std::uint16_t port) : port_(port) {}

  // Each call makes a new connection and replaces whatever socket_ held before. False covers both
  // a refused connection and a timeout in run; callers cannot tell the two apart.
  bool open() {
    auto opened = run([this]() -> net::Task<bool> {
      // Named values: GCC 12 mangles braced temporaries inside a co_await expression.
      net::NetConfig config;
      net::ServerEndpoint endpoint{"127.0.0.1", port_, true};
      std::string path(kControlPath);
      auto s = co_await net::connect(config, endpoint, path, 1 << 20);
      if (!s) co_return false;
      // The socket outlives this coroutine: send and next use it in later calls to run, on the
      // same io_context.
      socket_.emplace(std::move(*s));
      co_return true;
    }());
    return opened && *opened;
  }
  // Needs a successful open first, since socket_ is dereferenced unchecked. True means the send
  // finished without error, not that the server has handled the message.
  bool send(std::string text) {
    auto r = run(socket_->send_text(std::move(text)));
    return r && *r;
  }
  // The next message as a JSON value; empty on close or after 5 seconds.
  std::optional<json::Value> next() {
    // Three layers can fail here: r is empty after a timeout, *r when the receive itself failed,
    // and a message may arrive that is not text. Callers see the same empty value for each. A
    // timeout also closes the socket, so a test cannot use next to show that nothing arrives and
    // then carry on with this client.
    auto r = run(socket_->recv());
    if (!r || !*r || (*r)->kind != net::WsPayload::Kind::Text) return std::nullopt;
    auto v = json::parse((*r)->text);
    if (!v) return std::nullopt;
    return *v;
  }
  // Reads until a message of this type arrives (others are skipped).
  std::optional<json::Value> next_of(std::string_view type) {
    // The limit stops a server that keeps sending other messages from holding the test forever.
    // Skipped messages are gone for good, so a test has to ask for types in the order they arrive.
    for (int i = 0; i < 50; ++i) {
      auto v = next();
      if (!v) return std::nullopt;
      if (type_of(*v) == type) return v;
    }
    return std::nullopt;
  }

  // A message without a string "type" gives an empty string, so comparisons simply fail and
  // nothing null is dereferenced.
  static std::string type_of(const json::Value& v) {
    auto* t = v.find("type");
    return t && t->as_string() ? *t->as_string() : "";
  }

  // hello, then the challenge's nonce and initialized flag.
  std::optional<std::pair<common::Bytes32, bool>> hello() {
    // Opens the connection itself, so login and enroll, which both start here, need no earlier
    // call to open.
    if (!open() || !send(R"({"type":"hello","protocol":4,"client_version":"26.344.4"})")) return std::nullopt;
    auto c = next();
    if (!c || type_of(*c) != "challenge") return std::nullopt;
    common::Bytes32 nonce{};
    if (!json::read_base64(*c->find("nonce"), nonce)) return std::nullopt;
    return std::pair{nonce, *c->find("initialized")->as_bool()};
  }

  // The signature covers the nonce of this very connection together with the public key. The
  // result of send is not checked: if it fails, the empty answer from next shows it.
  std::optional<json::Value> login(const common::SigningKey& key) {
    auto challenge = hello();
    if (!challenge) return std::nullopt;
    auto sig = key.sign(common::login_payload(challenge->first, key.public_key()));
    json::Writer w;
    w.begin_object().field("type", "login").field("public_key", key.public_key()).field("signature", sig).end_object();
    send(w.take());
    return next();
  }

  std::optional<json::Value> enroll(const common::SigningKey& key, std::string name, std::string code,
                                    std::optional<std::string> organization, bool corrupt = false) {
    auto challenge = hello();
    if (!challenge) return std::nullopt;
    // Text that cannot be hashed as a code still has to reach the server, because the test wants
    // the server's refusal. The fallback hash only keeps the signing step going.
    auto hash = common::hash_enrollment_code(code).value_or(common::Bytes32{});
    auto sig = key.sign(common::register_payload(challenge->first, key.public_key(), hash, name));
    // Flips one bit after signing, so the key, name and code stay correct and the signature is the
    // one thing left to refuse.
    if (corrupt) sig[0] ^= 1;
    json::Writer w;
    w.begin_object().field("type", "register").field("public_key", key.public_key()).field("name", name);
    w.field("code", code).field("organization", organization).field("signature", sig).end_object();
    send(w.take());
    return next();
  }

 private:
  // Turns a coroutine into a blocking call by running io_ on the test's own thread. Between calls
  // nothing runs, and messages from the server wait in the socket until the next read.
  template <class T>
  std::optional<T> run(net::Task<T> task) {
    // An io_context that ran out of work in the last call stays stopped; without the restart,
    // run_for would return at once and each later call would look like a timeout.
    io_.restart();
    auto future = asio::co_spawn(io_, std::move(task), asio::use_future);
    io_.run_for(5s);
    if (future.wait_for(0s) != std::future_status::ready) {
      // Closing the socket makes the pending operation end, and the run below lets the coroutine
      // finish. Otherwise it would stay suspended in io_ and wake up during a later call.
      if (socket_) socket_->close();
      io_.restart();
      io_.run();
      return std::nullopt;
    }
    return future.get();
  }

  std::uint16_t port_;
  asio::io_context io_;
  // Declared after io_ so that it is destroyed first, while the io_context it was opened on still
  // exists.
  std::optional<net::ServerSocket> socket_;
};

// Gives readable text for a missing or different message, so a failed comparison shows what came
// instead of crashing.
std::string error_code(const std::optional<json::Value>& v) {
  if (!v || Client::type_of(*v) != "error") return "(no error)";
  return *v->find("code")->as_string();
}

TEST(TestServerRegistration, FirstPointNamesTheOrganizationAndBecomesAdmin) {
  TestServer server;
  auto code = server.organization().create_code(std::nullopt, std::nullopt, std::nullopt);
  ASSERT_TRUE(server.start());
  auto key = common::SigningKey::generate();

  // Uninitialized: the organization is required; the refused attempt does not use the code.
  Client first(server.port());
  EXPECT_EQ(error_code(first.enroll(key, "Desk", code, std::nullopt)), "invalid_organization");
  Client blank(server.port());
  // An organization of blanks counts as none. The accepted attempt below shows the same trimming:
  // "  Acme  " is stored as "Acme".
  EXPECT_EQ(error_code(blank.enroll(key, "Desk", code, "   ")), "invalid_organization");

  Client ok(server.port());
  auto welcome = ok.enroll(key, "Desk", code, "  Acme  ");
  ASSERT_TRUE(welcome && Client::type_of(*welcome) == "welcome");
  EXPECT_EQ(*welcome->find("organization")->as_string(), "Acme");
  EXPECT_TRUE(*welcome->find("me")->find("is_admin")->as_bool());
  EXPECT_TRUE(*welcome->find("me")->find("online")->as_bool());
  // This is the client_version that hello sent, passed on by the server.
  EXPECT_EQ(*welcome->find("me")->find("version")->as_string(), "26.344.4");

  // Initialized now: the challenge says so and an organization given later is ignored.
  auto second_code = server.organization().create_code(1, std::nullopt, std::nullopt);
  // This client stops after the challenge, only to read the initialized flag; enroll makes its own
  // connection and would not return the flag.
  Client other(server.port());
  auto challenge = other.hello();
  ASSERT_TRUE(challenge);
  EXPECT_TRUE(challenge->second);
  auto key2 = common::SigningKey::generate();
  Client second(server.port());
  // The code in another spelling (lower case, blanks for hyphens) is the same code.
  std::string respelled = second_code;
  // A code such as ABCD-EFGH-JKLM becomes "abcd efgh jklm". The client signs a hash of this
  // spelling, so both ends must reduce it to the same form or the signature would not match. The
  // cast is there because tolower is undefined for negative char values.
  for (auto& c : respelled) c = c == '-' ? ' ' : static_cast<char>(std::tolower(static_cast<unsigned char>(c)));
  auto welcome2 = second.enroll(key2, "Laptop", respelled, "Other Org");
  ASSERT_TRUE(welcome2 && Client::type_of(*welcome2) == "welcome");
  EXPECT_EQ(*welcome2->find("organization")->as_string(), "Acme");
  EXPECT_FALSE(*welcome2->find("me")->find("is_admin")->as_bool());
}

TEST(TestServerRegistration, RefusedRegistrations) {
  TestServer server;
  // With a Point enrolled beforehand the organization can be left out below, so no case fails for
  // that reason.
  server.enroll("Admin", common::SigningKey::generate().public_key(), true);
  auto once = server.organization().create_code(1, std::nullopt, std::nullopt);
  // A lifetime of zero seconds makes the code expired by the time it is used.
  auto expired = server.organization().create_code(std::nullopt, 0, std::nullopt);
  auto good = server.organization().create_code(std::nullopt, std::nullopt, std::nullopt);
  ASSERT_TRUE(server.start());
  {
    Client c(server.port());
    // Spends the single use of this code, which sets up the "used up" case.
    ASSERT_EQ(Client::type_of(*c.enroll(common::SigningKey::generate(), "A", once, std::nullopt)), "welcome");
  }
  auto enrolled = common::SigningKey::generate();
  {
    Client c(server.port());
    ASSERT_EQ(Client::type_of(*c.enroll(enrolled, "B", good, std::nullopt)), "welcome");
  }
  struct Case {
    const char* what;
    std::string code, name;
    bool corrupt;
    const common::SigningKey* key;
    std::string want;
  };
  auto fresh = common::SigningKey::generate();
  // Each case spoils one thing and keeps the rest valid, so the error code points to one check.
  // "same key again" has a good code and a new name, and differs only in its key.
  Case cases[] = {
      {"used up", once, "C", false, &fresh, "invalid_code"},
      {"expired", expired, "C", false, &fresh, "invalid_code"},
      {"unknown", "ABCD-EFGH-JKLM", "C", false, &fresh, "invalid_code"},
      {"not a code", "hello", "C", false, &fresh, "invalid_code"},
      {"bad signature", good, "C", true, &fresh, "bad_signature"},
      {"bad name", good, " ", false, &fresh, "invalid_name"},
      {"same key again", good, "D", false, &enrolled, "already_enrolled"},
  };
  for (const auto& c : cases) {
    Client client(server.port());
    EXPECT_EQ(error_code(client.enroll(*c.key, c.name, c.code, std::nullopt, c.corrupt)), c.want) << c.what;
  }
  // Admin, A and B: none of the refused attempts added a Point.
  EXPECT_EQ(server.organization().points().size(), 3u);
}

TEST(TestServerLogin, LoginOutcomes) {
  TestServer server;
  auto known = common::SigningKey::generate();
  auto revoked = common::SigningKey::generate();
  server.enroll("Known", known.public_key());
  server.organization().revoke_point(server.enroll("Gone", revoked.public_key()));
  ASSERT_TRUE(server.start());

  Client a(server.port());
  auto welcome = a.login(known);
  ASSERT_TRUE(welcome);
  EXPECT_EQ(Client::type_of(*welcome), "welcome");
  EXPECT_EQ(welcome->find("points")->as_array()->size(), 1u);  // revoked Points are not listed

  Client b(server.port());
  // The signature is valid here; only the key is unknown to the server.
  EXPECT_EQ(error_code(b.login(common::SigningKey::generate())), "not_enrolled");
  Client c(server.port());
  auto r = c.login(revoked);
  ASSERT_TRUE(r);
  // Revocation has a message type of its own, so error_code would report "(no error)" for it.
  EXPECT_EQ(Client::type_of(*r), "revoked");

  // Comes last because the fault changes how the running server answers later hellos.
  server.faults().unsupported_protocol = true;
  Client d(server.port());
  ASSERT_TRUE(d.open());
  // Sent by hand, since hello() accepts only a challenge and would drop the error this test wants
  // to read.
  d.send(R"({"type":"hello","protocol":4,"client_version":"x"})");
  EXPECT_EQ(error_code(d.next()), "unsupported_protocol");
}

TEST(TestServerSessions, ConnectIssuesTwoTokensAndRecordsReports) {
  TestServer server;
  auto ka = common::SigningKey::generate(), kb = common::SigningKey::generate(), kc = common::SigningKey::generate();
  auto a = server.enroll("A", ka.public_key());
  auto b = server.enroll("B", kb.public_key());
  auto c = server.enroll("C", kc.public_key());
  ASSERT_TRUE(server.start());
  Client ca(server.port()), cb(server.port());
  ASSERT_TRUE(ca.login(ka));
  ASSERT_TRUE(cb.login(kb));
  // A sees B come online (after its own update).
  std::optional<json::Value> update;
  // Skips updates about other Points. The loop also ends when no update comes, which the assertion
  // after it catches. Waiting here makes sure B is online before A asks to connect.
  while ((update = ca.next_of("point_update")) && *update->find("point")->find("id")->as_unsigned() != b) {
  }
  ASSERT_TRUE(update);
  EXPECT_TRUE(*update->find("point")->find("online")->as_bool());

  ca.send(R"({"type":"connect","request_id":7,"target":)" + std::to_string(b) + "}");
  auto ready = ca.next_of("connect_ready");
  auto incoming = cb.next_of("incoming_session");
  ASSERT_TRUE(ready && incoming);
  EXPECT_EQ(*ready->find("request_id")->as_unsigned(), 7u);
  // Each side is told about the other: A sees B as its peer, and B sees A.
  EXPECT_EQ(*ready->find("peer")->find("id")->as_unsigned(), b);
  EXPECT_EQ(*incoming->find("peer")->find("id")->as_unsigned(), a);
  auto session_id = *ready->find("session_id")->as_unsigned();
  EXPECT_EQ(*incoming->find("session_id")->as_unsigned(), session_id);
  common::Bytes32 ta{}, tb{};
  ASSERT_TRUE(json::read_base64(*ready->find("relay_token"), ta));
  ASSERT_TRUE(json::read_base64(*incoming->find("relay_token"), tb));
  EXPECT_NE(ta, tb);
  EXPECT_EQ(server.organization().relay_side(session_id, ta), RelaySide::Controller);
  EXPECT_EQ(server.organization().relay_side(session_id, tb), RelaySide::Target);
  // A token counts only together with its own session; the same token under the next id has no
  // side.
  EXPECT_EQ(server.organization().relay_side(session_id + 1, ta), std::nullopt);

  cb.send(R"({"type":"session_transport","session_id":)" + std::to_string(session_id) + R"(,"direct":true})");
  cb.send(R"({"type":"session_report","session_id":)" + std::to_string(session_id) +
          R"(,"outcome":{"result":"established","mode":"open"}})");
  // The two reports above get no answer, so the ping serves as a barrier: once its pong is back,
  // the messages sent before it on this connection have been handled and the record can be read.
  cb.send(R"({"type":"ping"})");
  ASSERT_TRUE(cb.next_of("pong"));
  auto record = server.organization().session(session_id);
  ASSERT_TRUE(record);
  EXPECT_EQ(record->transports, std::vector<bool>{true});
  ASSERT_EQ(record->reports.size(), 1u);
  // Only the outcome object is kept, as JSON text, without the type and session_id around it.
  EXPECT_EQ(record->reports[0], R"({"result":"established","mode":"open"})");

  // Offline and unknown targets are answered with the request id.
  ca.send(R"({"type":"connect","request_id":8,"target":)" + std::to_string(c) + "}");
  // C is enrolled but never logged in, which is a different answer from an id that belongs to no
  // Point.
  auto offline = ca.next_of("error");
  EXPECT_EQ(error_code(offline), "offline");
  EXPECT_EQ(*offline->find("request_id")->as_unsigned(), 8u);
  ca.send(R"({"type":"connect","request_id":9,"target":1})");
  EXPECT_EQ(error_code(ca.next_of("error")), "unknown_point");
}

TEST(TestServerAdmin, OperationsAndRevocationPush) {
  TestServer server;
  auto kadmin = common::SigningKey::generate(), kuser = common::SigningKey::generate();
  auto admin = server.enroll("Admin", kadmin.public_key(), true);
  auto user = server.enroll("User", kuser.public_key());
  ASSERT_TRUE(server.start());
  Client ca(server.port()), cu(server.port());
  ASSERT_TRUE(ca.login(kadmin));
  ASSERT_TRUE(cu.login(kuser));

  cu.send(R"({"type":"admin","request_id":1,"op":{"op":"list_codes"}})");
  // next_of is needed because point updates from the logins may be queued ahead of the error.
  EXPECT_EQ(error_code(cu.next_of("error")), "not_admin");

  ca.send(R"({"type":"admin","request_id":2,"op":{"op":"create_code","max_uses":2,"expires_in_secs":null}})");
  auto created = ca.next_of("admin_result");
  ASSERT_TRUE(created);
  auto* result = created->find("result");
  EXPECT_EQ(*result->find("kind")->as_string(), "code_created");
  EXPECT_TRUE(common::normalize_enrollment_code(*result->find("secret")->as_string()));
  EXPECT_EQ(*result->find("code")->find("max_uses")->as_unsigned(), 2u);

  ca.send(R"({"type":"admin","request_id":3,"op":{"op":"set_admin","id":)" + std::to_string(admin) +
          R"(,"admin":false}})");
  // Admin is the sole administrator, so giving up the role would leave the organization with none.
  EXPECT_EQ(error_code(ca.next_of("error")), "last_admin");

  ca.send(R"({"type":"admin","request_id":4,"op":{"op":"revoke_point","id":)" + std::to_string(user) + "}}");
  auto ok = ca.next_of("admin_result");
  ASSERT_TRUE(ok);
  EXPECT_EQ(*ok->find("result")->find("kind")->as_string(), "ok");
  // Nobody asked for these two messages; the server pushes them. The admin_result is read first
  // above, so point_removed has to arrive after it: next_of would have thrown away an earlier one.
  EXPECT_TRUE(cu.next_of("revoked"));
  EXPECT_TRUE(ca.next_of("point_removed"));

  ca.send(R"({"type":"admin","request_id":5,"op":{"op":"audit","before_id":null,"limit":2}})");
  auto audit = ca.next_of("admin_result");
  ASSERT_TRUE(audit);
  auto* entries = audit->find("result")->find("entries")->as_array();
  ASSERT_EQ(entries->size(), 2u);
  // Entries come newest first: the revocation was the last successful operation, so it is at index
  // 0.
  EXPECT_EQ(*(*entries)[0].find("event")->as_string(), "point_revoked");

  // The revoked Point cannot log in again.
  Client again(server.port());
  auto r = again.login(kuser);
  ASSERT_TRUE(r);
  EXPECT_EQ(Client::type_of(*r), "revoked");
}

TEST(TestServerState, OrganizationSurvivesARestartOfTheProgram) {
  // mkdtemp writes the final name over the X characters in place, so it needs a named, writable
  // string.
  std::string pattern = (std::filesystem::temp_directory_path() / "orvel-ts-XXXXXX").string();
  std::filesystem::path dir = mkdtemp(pattern.data());
  auto key = common::SigningKey::generate();
  std::string code;
  {
    // The inner scope ends the first server before the second one starts, so the state can only
    // pass between them through the file.
    ServerOptions options;
    options.state_file = dir / "org.json";
    TestServer server(options);
    code = server.organization().create_code(std::nullopt, std::nullopt, std::nullopt);
    ASSERT_TRUE(server.start());
    Client c(server.port());
    ASSERT_EQ(Client::type_of(*c.enroll(key, "Desk", code, "Acme")), "welcome");
  }
  ServerOptions options;
  options.state_file = dir / "org.json";
  TestServer again(options);
  ASSERT_TRUE(again.start());
  EXPECT_EQ(again.organization().name(), "Acme");
  Client c(again.port());
  auto welcome = c.login(key);
  ASSERT_TRUE(welcome);
  EXPECT_EQ(Client::type_of(*welcome), "welcome");
  // The use count is restored too, so a restart does not give a limited code its spent uses back.
  EXPECT_EQ(again.organization().codes().at(0).uses, 1u);
  std::filesystem::remove_all(dir);
}

}  // namespace
}  // namespace orvel::testserver
