// The control pipe's JSON: one request per line from the client, one message per line from the
// service, and the line framing in both directions.
#pragma once

#include <cstdint>
#include <expected>
#include <optional>
#include <string>
#include <string_view>
#include <variant>
#include <vector>

#include "common/admin.hpp"
#include "common/auth.hpp"
#include "common/control.hpp"
#include "common/json.hpp"
#include "orvel-core/async/channel.hpp"
#include "orvel-core/ipc/pipe.hpp"

namespace orvel::core::local {

inline constexpr std::size_t kReadBuffer = 8192;
inline constexpr std::size_t kLineLimit = 262144;
inline constexpr std::size_t kLineQueue = 8;
inline constexpr std::size_t kWriteBuffer = 128;

// ---- requests -----------------------------------------------------------------------------

namespace command {
struct GetStatus { bool operator==(const GetStatus&) const = default; };
struct Enroll {
  std::string host;
  std::uint16_t port = 0;
  std::string code;  // as typed
  std::optional<std::string> organization;
  bool plaintext = false;
  bool operator==(const Enroll&) const = default;
};
struct SetPassword {
  std::optional<std::string> password;  // empty: remove the password
  bool operator==(const SetPassword&) const = default;
};
struct SetName { std::string name; bool operator==(const SetName&) const = default; };
struct Connect { std::uint32_t target = 0; bool operator==(const Connect&) const = default; };
struct Admin { common::AdminOp op; bool operator==(const Admin&) const = default; };
struct EndIncomingSession { bool operator==(const EndIncomingSession&) const = default; };
}  // namespace command

struct Command {
  using GetStatus = command::GetStatus;
  using Enroll = command::Enroll;
  using SetPassword = command::SetPassword;
  using SetName = command::SetName;
  using Connect = command::Connect;
  using Admin = command::Admin;
  using EndIncomingSession = command::EndIncomingSession;
  using Value = std::variant<GetStatus, Enroll, SetPassword, SetName, Connect, Admin, EndIncomingSession>;
  Value value;
  bool operator==(const Command&) const = default;
};

struct Request {
  std::uint64_t id = 0;
  Command command;
  bool operator==(const Request&) const = default;
};

// One request from a whole JSON text.
common::json::Result<Request> parse_request(std::string_view text);

// ---- messages from the service ------------------------------------------------------------

enum class ConnectionState { NotEnrolled, Connecting, Connected, Revoked };
std::string_view connection_state_name(ConnectionState state);

struct IncomingInfo {
  std::uint32_t controller_id = 0;
  std::string controller_name;
  std::optional<common::AuthMode> mode;  // empty until the session is established
  bool operator==(const IncomingInfo&) const = default;
};

struct Status {
  std::string version;
  ConnectionState connection = ConnectionState::NotEnrolled;
  std::optional<std::string> last_error;
  std::optional<std::string> server_host;
  std::optional<std::uint16_t> server_port;
  std::optional<std::uint32_t> point_id;
  std::string name;
  std::optional<std::string> organization;
  bool is_admin = false;
  bool has_password = false;
  std::optional<IncomingInfo> incoming;
  std::optional<std::string> pending_update;
  bool caller_elevated = false;
  bool operator==(const Status&) const = default;
};

namespace response_data {
struct Status { local::Status status; bool operator==(const Status&) const = default; };
struct Connect {
  std::string pipe;  // the viewer pipe's name
  std::uint32_t peer_id = 0;
  std::string peer_name;
  bool operator==(const Connect&) const = default;
};
struct Admin { common::AdminResult result; bool operator==(const Admin&) const = default; };
}  // namespace response_data

struct ResponseData {
  using Status = response_data::Status;
  using Connect = response_data::Connect;
  using Admin = response_data::Admin;
  using Value = std::variant<Status, Connect, Admin>;
  Value value;
  bool operator==(const ResponseData&) const = default;
};

struct Response {
  std::uint64_t id = 0;
  bool ok = false;
  std::optional<std::string> error;    // snake_case code, empty on success
  std::optional<std::string> message;  // for the user, empty on success
  std::optional<ResponseData> data;
  bool operator==(const Response&) const = default;

  static Response success(std::uint64_t id, std::optional<ResponseData> data = std::nullopt);
  static Response failure(std::uint64_t id, std::string error, std::string message);
};

namespace control_message {
struct Status { local::Status status; bool operator==(const Status&) const = default; };
struct Points { std::vector<common::PointInfo> points; bool operator==(const Points&) const = default; };
struct Response { local::Response response; bool operator==(const Response&) const = default; };
}  // namespace control_message

struct ControlMessage {
  using Status = control_message::Status;
  using Points = control_message::Points;
  using Response = control_message::Response;
  using Value = std::variant<Status, Points, Response>;
  Value value;
  bool operator==(const ControlMessage&) const = default;
};

void write(common::json::Writer& w, const IncomingInfo& v);
void write(common::json::Writer& w, const Status& v);
void write(common::json::Writer& w, const ResponseData& v);
void write(common::json::Writer& w, const Response& v);
void write(common::json::Writer& w, const ControlMessage& v);

// Compact JSON without the line feed.
std::string to_json(const ControlMessage& message);

// ---- lines ----------------------------------------------------------------------------------

// What one received line asks for: nothing (blank), a request, or the "bad_request" response
// to write instead.
using LineOutcome = std::variant<std::monostate, Request, Response>;
LineOutcome parse_line(std::string_view line);

// Reads lines into `lines` until the client's end, a read error, a line over the limit, a line
// that is not UTF-8, or the handler's end (the queue closed); dropping `lines` announces it.
boost::asio::awaitable<void> read_ui_requests(ipc::PipeReadHalf reader, async::Sender<std::string> lines);

// Writes one message and its line feed, then flushes.
boost::asio::awaitable<ipc::IoResult<void>> write_ui_message(ipc::PipeWriteHalf& writer,
                                                            const ControlMessage& message);

}  // namespace orvel::core::local
