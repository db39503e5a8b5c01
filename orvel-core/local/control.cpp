/*
 * Turns the text of a local control request into a typed Request, and turns outgoing control
 * messages into JSON text. On the way in, parse_request checks the root object, reads the id, then
 * passes the same object to read_command, which picks the command by its "cmd" tag and reads that
 * command's own fields. On the way out, to_json runs one writer through nested write overloads,
 * each adding its part to the same object tree. The functions share no mutable state, only
 * constant name tables whose order the reading code depends on.
 */
#include "orvel-core/local/control.hpp"

#include <array>

#include "common/json_parse.hpp"

namespace orvel::core::local {

namespace json = common::json;

namespace {

// The order is part of the code: read_command switches on the position of the matched name, so
// "connect" is case 4. Reordering the names without the cases would run the wrong command.
constexpr std::array<std::string_view, 7> kCommands = {
    "get_status", "enroll", "set_password", "set_name", "connect", "admin", "end_incoming_session"};
constexpr json::TagSpec kCommandTag{"cmd", kCommands, "Command", false};

// Only "id" is listed because "cmd" and the command's arguments sit beside it in the same object
// and are read by read_command.
constexpr std::array<std::string_view, 1> kRequestFields = {"id"};
// Fields are fetched by position in these tables: required<std::uint16_t>(1) reads "port". Insert
// a name in the middle and the later indexes in read_command must move too.
constexpr std::array<std::string_view, 5> kEnrollFields = {"host", "port", "code", "organization", "plaintext"};
constexpr std::array<std::string_view, 1> kPasswordFields = {"password"};
constexpr std::array<std::string_view, 1> kNameFields = {"name"};
constexpr std::array<std::string_view, 1> kConnectFields = {"target"};
constexpr std::array<std::string_view, 1> kAdminFields = {"op"};

// Passed to f.required as the reader for "op", so a value that is not an object is refused here
// before AdminOp::deserialize sees it.
json::Result<common::AdminOp> read_admin_op(const json::Value& v) {
  if (!v.as_object()) return std::unexpected(json::invalid_type(v, "internally tagged enum AdminOp"));
  return common::AdminOp::deserialize(v);
}

json::Result<Command> read_command(const json::Value& v) {
  ORVEL_TRY(auto tagged, json::Tagged::read(v, kCommandTag));
  switch (tagged.index()) {
    case 0: return Command{Command::GetStatus{}};
    case 1: {
      ORVEL_TRY(auto f, tagged.fields(kEnrollFields));
      Command::Enroll e;
      ORVEL_TRY(e.host, f.required<std::string>(0));
      ORVEL_TRY(e.port, f.required<std::uint16_t>(1));
      ORVEL_TRY(e.code, f.required<std::string>(2));
      ORVEL_TRY(e.organization, f.optional<std::string>(3));
      ORVEL_TRY(auto plaintext, f.optional<bool>(4));
      // Leaving out "plaintext" means false, so a caller has to ask for it explicitly.
      e.plaintext = plaintext.value_or(false);
      return Command{std::move(e)};
    }
    case 2: {
      ORVEL_TRY(auto f, tagged.fields(kPasswordFields));
      Command::SetPassword p;
      // Optional, unlike the name in set_name: a request without a password still parses, and the
      // command then carries no value.
      ORVEL_TRY(p.password, f.optional<std::string>(0));
      return Command{std::move(p)};
    }
    case 3: {
      ORVEL_TRY(auto f, tagged.fields(kNameFields));
      Command::SetName n;
      ORVEL_TRY(n.name, f.required<std::string>(0));
      return Command{std::move(n)};
    }
    case 4: {
      ORVEL_TRY(auto f, tagged.fields(kConnectFields));
      Command::Connect c;
      ORVEL_TRY(c.target, f.required<std::uint32_t>(0));
      return Command{c};
    }
    case 5: {
      ORVEL_TRY(auto f, tagged.fields(kAdminFields));
      ORVEL_TRY(auto op, f.required(0, read_admin_op));
      return Command{Command::Admin{std::move(op)}};
    }
    // Index 6, "end_incoming_session", which takes no arguments. A name added to kCommands needs
    // its own case, or it would land here.
    default: return Command{Command::EndIncomingSession{}};
  }
}

}  // namespace

// For example, {"id":7,"cmd":"connect","target":3} gives r.id 7, then tag index 4, then a Connect
// with target 3.
json::Result<Request> parse_request(std::string_view text) {
  // Unknown members are skipped unread: keys may repeat inside them, and lines may nest 128 deep.
  const json::ParseOptions options{.max_depth = 128, .repeated_keys = true};
  return json::read_text(text, options, [](const json::Value& v) -> json::Result<Request> {
    // The request is an object; the positional form other messages allow is not.
    if (!v.as_object()) return std::unexpected(json::invalid_type(v, "struct Request"));
    ORVEL_TRY(auto f, json::Fields::read(v, kRequestFields, "struct Request"));
    Request r;
    ORVEL_TRY(r.id, f.required<std::uint64_t>(0));
    ORVEL_TRY(r.command, read_command(v));
    return r;
  });
}

std::string_view connection_state_name(ConnectionState state) {
  switch (state) {
    case ConnectionState::NotEnrolled: return "not_enrolled";
    case ConnectionState::Connecting: return "connecting";
    case ConnectionState::Connected: return "connected";
    case ConnectionState::Revoked: return "revoked";
  }
  // Reached only by a value outside the four enumerators; the switch has no default.
  return "not_enrolled";
}

Response Response::success(std::uint64_t id, std::optional<ResponseData> data) {
  return Response{id, true, std::nullopt, std::nullopt, std::move(data)};
}

// The initializers are positional, and error and message are both strings, so swapping them would
// still compile.
Response Response::failure(std::uint64_t id, std::string error, std::string message) {
  return Response{id, false, std::move(error), std::move(message), std::nullopt};
}

void write(json::Writer& w, const IncomingInfo& v) {
  w.begin_object()
      .field("controller_id", v.controller_id)
      .field("controller_name", v.controller_name)
      .key("mode");
  // The key is already written, so both branches must write a value.
  if (v.mode) {
    w.string(common::auth_mode_name(*v.mode));
  } else {
    w.null();
  }
  w.end_object();
}

void write(json::Writer& w, const Status& v) {
  w.begin_object()
      .field("version", v.version)
      .field("connection", connection_state_name(v.connection))
      .field("last_error", v.last_error)
      .field("server_host", v.server_host)
      .field("server_port", v.server_port)
      .field("point_id", v.point_id)
      .field("name", v.name)
      .field("organization", v.organization)
      .field("is_admin", v.is_admin)
      .field("has_password", v.has_password)
      .field("incoming", v.incoming)
      .field("pending_update", v.pending_update)
      .field("caller_elevated", v.caller_elevated)
      .end_object();
}

// "kind" tells the reader which payload follows. The last branch takes whatever is neither Status
// nor Connect, so a new alternative needs its own test before it.
void write(json::Writer& w, const ResponseData& v) {
  w.begin_object();
  std::visit(
      [&](const auto& d) {
        using T = std::decay_t<decltype(d)>;
        if constexpr (std::is_same_v<T, ResponseData::Status>) {
          w.field("kind", "status").field("status", d.status);
        } else if constexpr (std::is_same_v<T, ResponseData::Connect>) {
          w.field("kind", "connect").field("pipe", d.pipe).field("peer_id", d.peer_id).field("peer_name", d.peer_name);
        } else {
          w.field("kind", "admin").field("result", d.result);
        }
      },
      v.value);
  w.end_object();
}

namespace {
// Writes no braces, so the same fields can fill a standalone Response object or sit directly
// beside "type" in a ControlMessage.
void write_response_fields(json::Writer& w, const Response& v) {
  w.field("id", v.id).field("ok", v.ok).field("error", v.error).field("message", v.message).field("data", v.data);
}
}  // namespace

void write(json::Writer& w, const Response& v) {
  w.begin_object();
  write_response_fields(w, v);
  w.end_object();
}

void write(json::Writer& w, const ControlMessage& v) {
  w.begin_object();
  std::visit(
      [&](const auto& m) {
        using T = std::decay_t<decltype(m)>;
        if constexpr (std::is_same_v<T, ControlMessage::Status>) {
          w.field("type", "status").field("status", m.status);
        } else if constexpr (std::is_same_v<T, ControlMessage::Points>) {
          w.field("type", "points").field("points", m.points);
        } else {
          w.field("type", "response");
          write_response_fields(w, m.response);
        }
      },
      v.value);
  w.end_object();
}

std::string to_json(const ControlMessage& message) {
  json::Writer w;
  write(w, message);
  return w.take();
}

}  // namespace orvel::core::local
