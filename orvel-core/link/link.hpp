// The server link: one persistent, authenticated control channel to the organization's server.
// One task owns the WebSocket, the table of pending requests and the back-off; the daemon talks
// to it through a Link handle (commands in, one-shot replies and a status watch out).
#pragma once

#include <atomic>
#include <chrono>
#include <cstdint>
#include <expected>
#include <functional>
#include <map>
#include <memory>
#include <optional>
#include <string>
#include <variant>

#include <boost/asio/any_io_executor.hpp>
#include <boost/asio/awaitable.hpp>

#include "common/control.hpp"
#include "common/crypto.hpp"
#include "orvel-core/async/channel.hpp"
#include "orvel-core/async/oneshot.hpp"
#include "orvel-core/async/watch.hpp"
#include "orvel-core/net/net.hpp"

namespace orvel::core::link {

using net::ConnectionError;
using net::NetConfig;
using net::ServerEndpoint;
using net::ServerSocket;
template <class T>
using Task = boost::asio::awaitable<T>;

inline constexpr std::string_view kControlPath = "/orvel/v1/control";
inline constexpr std::size_t kMaxControlMessage = 1048576;
inline constexpr std::string_view kClientVersion = "26.344.4";
inline constexpr std::string_view kRevokedText = "this Point was revoked by an administrator";
inline constexpr std::string_view kSilenceText = "the server stopped answering";

using ConnectReady = common::ServerMessage::ConnectReady;
using IncomingSession = common::ServerMessage::IncomingSession;
using Welcome = common::ServerMessage::Welcome;

class LinkError {
 public:
  enum class Kind : std::uint8_t { Net, Server, NotConnected, OrganizationRequired, InvalidCode };

  static LinkError net(ConnectionError e);
  static LinkError server(common::ErrorCode code, std::string message);
  static LinkError not_connected() { return LinkError(Kind::NotConnected); }
  static LinkError organization_required() { return LinkError(Kind::OrganizationRequired); }
  static LinkError invalid_code() { return LinkError(Kind::InvalidCode); }

  Kind kind() const { return kind_; }
  const std::optional<ConnectionError>& connection() const { return net_; }  // Net
  common::ErrorCode code() const { return code_; }                          // Server
  const std::string& message() const { return message_; }                   // Server
  std::string text() const;

  bool operator==(const LinkError&) const = default;

 private:
  explicit LinkError(Kind kind) : kind_(kind) {}
  Kind kind_;
  std::optional<ConnectionError> net_;
  common::ErrorCode code_ = common::ErrorCode::BadRequest;
  std::string message_;
};

template <class T>
using LinkResult = std::expected<T, LinkError>;

enum class LinkPhase : std::uint8_t { Connecting = 0, Connected = 1, Revoked = 2 };

struct LinkStatus {
  LinkPhase phase = LinkPhase::Connecting;
  std::optional<std::string> error;
  std::optional<common::PointInfo> me;
  std::optional<std::string> organization;
  std::optional<std::string> release;
  std::map<std::uint32_t, common::PointInfo> points;
  std::optional<std::uint16_t> udp_port;
  bool unsupported_protocol = false;
  bool operator==(const LinkStatus&) const = default;
};

// Settles once whether a request goes to the server: the link claims it as it sends it, or its
// caller gives up first and the link drops it unsent.
class RequestClaim {
 public:
  bool take() { return settle(kTaken); }
  bool abandon() { return settle(kAbandoned); }

 private:
  static constexpr int kQueued = 0, kTaken = 1, kAbandoned = 2;
  bool settle(int to) {
    int expected = kQueued;
    return state_.compare_exchange_strong(expected, to);
  }
  std::atomic<int> state_{kQueued};
};

struct LinkCommand {
  struct Rename {
    std::string name;
  };
  struct SessionReport {
    std::uint64_t session_id = 0;
    common::SessionOutcome outcome;
  };
  struct SessionTransport {
    std::uint64_t session_id = 0;
    bool direct = false;
  };
  struct Connect {
    std::uint32_t target = 0;
    async::OneshotSender<LinkResult<ConnectReady>> reply;
    std::shared_ptr<RequestClaim> claim;  // none: always sent
  };
  struct Admin {
    common::AdminOp op;
    async::OneshotSender<LinkResult<common::AdminResult>> reply;
    std::shared_ptr<RequestClaim> claim;  // none: always sent
  };
  std::variant<Rename, SessionReport, SessionTransport, Connect, Admin> value;
};

// Every limit and retry delay of the link; tests shorten them.
struct LinkLimits {
  std::chrono::milliseconds login_answer{15000};  // each of "challenge" and "welcome"
  std::chrono::milliseconds send{15000};          // handing one message to the server
  std::chrono::milliseconds keep_alive{25000};
  std::chrono::milliseconds silence{75000};
  std::chrono::milliseconds backoff_start{1000};
  std::chrono::milliseconds backoff_cap{30000};
};

struct LinkOptions {
  LinkLimits limits;
  std::string client_version{kClientVersion};
  // The display name stored on this Point, if any. After every welcome the link sends "rename"
  // when the server knows the Point by another name (a rename made while offline).
  std::function<std::optional<std::string>()> stored_name;
};

class Link {
 public:
  // Starts the link task on a strand of `executor`.
  static std::shared_ptr<Link> spawn(boost::asio::any_io_executor executor, NetConfig config, ServerEndpoint endpoint,
                                     std::shared_ptr<const common::SigningKey> identity,
                                     async::Sender<IncomingSession> incoming, LinkOptions options = {});
  // Stops the task at its current await point; waiting requests see NotConnected.
  ~Link();
  Link(const Link&) = delete;
  Link& operator=(const Link&) = delete;

  async::WatchReceiver<LinkStatus> status() const { return status_; }

  // Fire-and-forget commands; they wait for room, a closed link drops them.
  Task<void> rename(std::string name);
  Task<void> report_session(std::uint64_t session_id, common::SessionOutcome outcome);
  Task<void> report_transport(std::uint64_t session_id, bool direct);
  // Requests, with no time limit of their own: one made during a login waits for it (the login's
  // own limits bound that) and is sent once it succeeds; once sent, its answer is awaited while
  // the connection lasts (the silence limit ends a dead one, and a lost or dropped link answers
  // NotConnected). A caller cancelled before the link sends its request takes it back unsent.
  Task<LinkResult<ConnectReady>> connect(std::uint32_t target);
  Task<LinkResult<common::AdminResult>> admin(common::AdminOp op);

  struct Shared;

 private:
  Link() = default;
  async::Sender<LinkCommand> commands_;
  async::WatchReceiver<LinkStatus> status_;
  std::shared_ptr<Shared> shared_;
};

// The login steps shared with enrollment: connect, hello, challenge, `answer` (the login or
// registration message built from the challenge), then the welcome.
struct LoginResult {
  std::unique_ptr<ServerSocket> socket;
  Welcome welcome;
};
using ChallengeAnswer = std::function<LinkResult<common::ClientMessage>(const common::ServerMessage::Challenge&)>;
Task<LinkResult<LoginResult>> connect_and_answer(NetConfig config, ServerEndpoint endpoint, LinkLimits limits,
                                                 std::string client_version, ChallengeAnswer answer);
// connect_and_answer with the signed "login" of `identity`.
Task<LinkResult<LoginResult>> connect_and_authenticate(NetConfig config, ServerEndpoint endpoint,
                                                       std::shared_ptr<const common::SigningKey> identity,
                                                       LinkLimits limits = {},
                                                       std::string client_version = std::string(kClientVersion));

Task<net::NetResult<void>> send_message(ServerSocket& socket, const common::ClientMessage& message);
// A text message parsed as a ServerMessage; binary or unreadable text is Protocol.
Task<net::NetResult<common::ServerMessage>> recv_message(ServerSocket& socket);

// The back-off before attempt n+1 after n consecutive failures (n >= 1): start, doubled, capped.
std::chrono::milliseconds backoff_after(unsigned failures, const LinkLimits& limits);

}  // namespace orvel::core::link
