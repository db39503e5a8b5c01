/*
 * Holds one control conversation per WebSocket: hello, a challenge with a new nonce, a signed
 * login or register, a welcome, then a loop of JSON requests until the connection ends. The
 * identity of the Point lives in the coroutine frame of serve, while the online map, the
 * organization and the fault switches are shared between connections. Answers are queued rather
 * than awaited, so a request in the loop runs through without another connection's code getting in
 * between, as long as everything stays on the server's one thread. Changes go into the
 * organization first and are then announced from the stored record.
 */
#include "testserver/control.hpp"

#include <boost/asio/steady_timer.hpp>
#include <boost/asio/this_coro.hpp>
#include <boost/asio/use_awaitable.hpp>

#include "common/crypto.hpp"
#include "common/helpers.hpp"
#include "common/json.hpp"
#include "common/payloads.hpp"

namespace orvel::testserver {

namespace json = common::json;
namespace asio = boost::asio;

namespace {

constexpr std::uint32_t kProtocol = 4;

// The request_id key is written even without a value: error_json("offline", m, 7) ends in
// "request_id":7, and nullopt gives "request_id":null.
std::string error_json(std::string_view code, std::string_view message, std::optional<std::uint64_t> request_id) {
  json::Writer w;
  w.begin_object().field("type", "error").field("code", code).field("message", message).key("request_id");
  if (request_id) w.unsigned_integer(*request_id);
  else w.null();
  return w.end_object().take();
}

std::string simple(std::string_view type) { return json::Writer().begin_object().field("type", type).end_object().take(); }

// Null stands for a missing key. The result is a pointer, not a copy, so v has to stay alive while
// it is used.
const std::string* string_field(const json::Value& v, std::string_view key) {
  const json::Value* f = v.find(key);
  return f ? f->as_string() : nullptr;
}

// A missing key and a value that cannot be read as T both give nullopt, so callers cannot tell the
// two apart.
template <class T>
std::optional<T> field(const json::Value& v, std::string_view key) {
  const json::Value* f = v.find(key);
  if (!f) return std::nullopt;
  auto r = json::read<T>(*f);
  if (!r) return std::nullopt;
  return *r;
}

// Writes null for an absent value instead of leaving the key out, so the set of keys in a message
// does not vary.
template <class T>
void optional_field(json::Writer& w, std::string_view key, const std::optional<T>& v) {
  w.key(key);
  if (v) w.value_of(*v);
  else w.null();
}

// Writes a whole object, so the writer must be at a place for a value: after key() or inside an
// array.
void write_code(json::Writer& w, const CodeRecord& c) {
  w.begin_object().field("id", c.id).field("hint", c.hint).field("created_at", c.created_at);
  optional_field(w, "created_by", c.created_by);
  optional_field(w, "expires_at", c.expires_at);
  optional_field(w, "max_uses", c.max_uses);
  w.field("uses", c.uses).end_object();
}

}  // namespace

// The online flag is looked up in the map at the moment of the call. Change the map first and
// build the text afterwards, or the flag is out of date.
std::string TestServer::Control::point_json(const PointRecord& p) const {
  json::Writer w;
  w.begin_object().field("id", p.id).field("name", p.name).field("online", online.count(p.id) > 0);
  w.field("is_admin", p.is_admin);
  optional_field(w, "version", p.version);
  return w.end_object().take();
}

// Point 0 is used for messages that arrive before the sender is known.
void TestServer::Control::log(std::uint32_t point, const std::string& text) {
  std::lock_guard lock(received_mutex);
  received.push_back({point, text});
}

// With no exception given, id compares unequal to the empty optional and everyone online gets the
// text. queue_text only appends to a queue, so the map cannot change during the loop.
void TestServer::Control::broadcast(const std::string& text, std::optional<std::uint32_t> except) {
  for (auto& [id, conn] : online)
    if (id != except) conn.queue_text(text);
}

// Reads the record anew, so callers update the organization first. An unknown id sends nothing.
void TestServer::Control::broadcast_point(std::uint32_t id) {
  auto p = org.point(id);
  if (!p) return;
  broadcast(R"({"type":"point_update","point":)" + point_json(*p) + "}");
}

Task<void> TestServer::Control::serve(HttpExchange& exchange) {
  auto accepted = co_await exchange.accept_websocket(kMaxControlMessage);
  if (!accepted) co_return;
  // Copies of a WsConn share one connection; the copy stored in the online map later refers to
  // this same one.
  WsConn ws = *accepted;
  const std::string remote = exchange.remote_address();

  // Used for the two handshake messages. An unusable message gets an error and the wait goes on;
  // nullopt means the connection is over. A returned value is certain to have a string "type",
  // which is why the callers dereference it unchecked.
  auto read_json = [&]() -> Task<std::optional<json::Value>> {
    for (;;) {
      auto m = co_await ws.read();
      if (!m) co_return std::nullopt;
      // Looked at after a message has arrived, so switching the fault on takes effect with the
      // next message.
      if (faults.close_and_hold) {
        co_await ws.close_and_hold();
        co_return std::nullopt;
      }
      if (m->binary) {
        ws.queue_text(error_json("bad_request", "binary messages are not understood", std::nullopt));
        continue;
      }
      auto v = json::parse(m->data);
      if (!v || !string_field(*v, "type")) {
        ws.queue_text(error_json("bad_request", "the message is not understood", std::nullopt));
        continue;
      }
      co_return std::move(*v);
    }
  };
  // The error has to be queued before the close, since messages go out in queue order and nothing
  // follows the close. The connection's writer keeps running after serve has returned and sends
  // both.
  auto fail = [&](std::string_view code, std::string_view message) {
    ws.queue_text(error_json(code, message, std::nullopt));
    ws.queue_close();
  };

  // Keeps reading without answering, so that the end of the connection is still noticed and the
  // coroutine finishes.
  if (faults.silent) {
    while (co_await ws.read()) {
    }
    co_return;
  }

  // hello
  auto hello = co_await read_json();
  if (!hello) co_return;
  // The handshake messages are logged as JSON written out again, whereas the main loop logs the
  // text as it came.
  log(0, json::Writer().value(*hello).take());
  if (*string_field(*hello, "type") != "hello") co_return fail("bad_request", "hello expected");
  // A missing or unreadable protocol is an empty optional, which is unequal to 4 and is refused as
  // well.
  if (faults.unsupported_protocol || field<std::uint32_t>(*hello, "protocol") != kProtocol)
    co_return fail("unsupported_protocol", "this server speaks protocol 4");
  std::optional<std::string> version;
  if (auto* v = string_field(*hello, "client_version")) version = *v;

  if (int delay = faults.challenge_delay_ms; delay > 0) {
    asio::steady_timer timer(co_await asio::this_coro::executor, std::chrono::milliseconds(delay));
    co_await timer.async_wait(asio::use_awaitable);
  }
  // New for each connection and part of both signed payloads, so a signature made for one
  // connection does not fit another.
  Key32 nonce{};
  common::random_bytes(nonce);
  {
    json::Writer w;
    w.begin_object().field("type", "challenge").field("protocol", kProtocol).field("nonce", nonce);
    // Tells the client whether a register must also name the organization, which is required while
    // this is false.
    w.field("initialized", org.initialized()).end_object();
    ws.queue_text(w.take());
  }

  // login or register
  auto answer = co_await read_json();
  if (!answer) co_return;
  log(0, json::Writer().value(*answer).take());
  const std::string type = *string_field(*answer, "type");
  auto public_key = field<Key32>(*answer, "public_key");
  auto signature = field<std::array<std::uint8_t, 64>>(*answer, "signature");
  // Checked ahead of the type, so an unknown type without these fields gets this error and not the
  // one about login or register.
  if (!public_key || !signature) co_return fail("bad_request", "public_key and signature are required");

  std::uint32_t me = 0;
  if (type == "login") {
    auto payload = common::login_payload(nonce, *public_key);
    // Comes before the lookup, so whether a key is enrolled or revoked is told only to a client
    // that can sign with it.
    if (!common::verify_signature(*public_key, payload, *signature)) co_return fail("bad_signature", "bad signature");
    auto point = org.point_by_key(*public_key);
    if (!point) co_return fail("not_enrolled", "this Point is not enrolled");
    if (point->revoked) {
      ws.queue_text(simple("revoked"));
      ws.queue_close();
      co_return;
    }
    me = point->id;
  } else if (type == "register") {
    const std::string* name = string_field(*answer, "name");
    const std::string* code = string_field(*answer, "code");
    if (!name || !code) co_return fail("bad_request", "name and code are required");
    // A code that cannot be hashed does not end the request here. If the checks in between pass,
    // the missing hash is refused below as invalid_code.
    auto hash = common::hash_enrollment_code(*code);
    // The signature covers the name exactly as sent; the validated form is what gets stored.
    auto payload = common::register_payload(nonce, *public_key, hash.value_or(Key32{}), *name);
    if (!common::verify_signature(*public_key, payload, *signature)) co_return fail("bad_signature", "bad signature");
    auto valid_name = common::validate_display_name(*name);
    if (!valid_name) co_return fail("invalid_name", "The name is not valid.");
    if (org.point_by_key(*public_key)) co_return fail("already_enrolled", "This Point is already enrolled.");
    // Taken before the organization is changed below, because the name, the new Point and the
    // audit text all depend on it.
    bool first = !org.initialized();
    std::optional<std::string> organization;
    if (first) {
      const std::string* given = string_field(*answer, "organization");
      auto trimmed = given ? common::validate_display_name(*given) : std::nullopt;
      if (!trimmed) co_return fail("invalid_organization", "An organization name is required.");
      organization = *trimmed;
    }
    // The last check on purpose of order: a request refused for its signature, name, key or
    // organization does not reach use_code.
    if (!hash || !org.use_code(*hash)) co_return fail("invalid_code", "The enrollment code is not valid.");
    if (organization) org.set_name(*organization);
    me = org.add_point(*valid_name, *public_key, first);
    org.audit("point_enrolled", me, me, first ? "first Point; organization created" : "", remote);
  } else {
    co_return fail("bad_request", "login or register expected");
  }
  org.set_version(me, version);

  if (int delay = faults.welcome_delay_ms; delay > 0) {
    asio::steady_timer timer(co_await asio::this_coro::executor, std::chrono::milliseconds(delay));
    co_await timer.async_wait(asio::use_awaitable);
  }

  // A second connection of the same Point replaces the first.
  if (auto old = online.find(me); old != online.end()) {
    old->second.drop();
    // emplace leaves an existing entry untouched, so the old one must be gone first. The old
    // connection's serve then finds that the entry is not its own and leaves it alone.
    online.erase(old);
  }
  // Entered before the welcome is built, so that "me" is reported as online. Nothing suspends
  // until the welcome is queued, so no broadcast can get ahead of it.
  online.emplace(me, ws);
  {
    json::Writer w;
    // point_json gives text; parsing it turns it back into a value that the writer can nest.
    w.begin_object().field("type", "welcome").key("me").value(*json::parse(point_json(*org.point(me))));
    w.field("organization", org.name().value_or(""));
    w.key("points").begin_array();
    for (const auto& p : org.points())
      if (!p.revoked) w.value(*json::parse(point_json(p)));
    w.end_array();
    optional_field(w, "udp_port", udp_port);
    optional_field(w, "release", release);
    ws.queue_text(w.end_object().take());
  }
  broadcast_point(me);

  for (;;) {
    auto m = co_await ws.read();
    if (!m) break;
    // Logged before the faults are looked at, so a message that is then ignored is still on
    // record.
    log(me, m->data);
    if (faults.close_and_hold) {
      co_await ws.close_and_hold();
      break;
    }
    if (faults.mute) continue;
    // A binary message is turned into a parse error, so that it takes the same path as broken
    // JSON.
    auto v = m->binary ? json::Result<json::Value>(std::unexpected(json::Error{})) : json::parse(m->data);
    const std::string* t = v ? string_field(*v, "type") : nullptr;
    if (!t) {
      ws.queue_text(error_json("bad_request", "the message is not understood", std::nullopt));
      continue;
    }
    // May be empty here. The requests that need it, connect and admin, check for it themselves.
    auto request_id = field<std::uint64_t>(*v, "request_id");
    if (*t == "ping") {
      ws.queue_text(simple("pong"));
    } else if (*t == "rename") {
      auto name = string_field(*v, "name");
      auto valid = name ? common::validate_display_name(*name) : std::nullopt;
      if (!valid) {
        ws.queue_text(error_json("invalid_name", "The name is not valid.", std::nullopt));
        continue;
      }
      org.rename_point(me, *valid);
      org.audit("point_renamed", me, me, *valid, remote);
      broadcast_point(me);
    } else if (*t == "connect") {
      auto target = field<std::uint32_t>(*v, "target");
      if (!request_id || !target) {
        ws.queue_text(error_json("bad_request", "request_id and target are required", request_id));
        continue;
      }
      if (faults.ignore_connect) continue;
      auto peer = org.point(*target);
      // Connecting to oneself is answered as if the Point did not exist.
      if (!peer || peer->revoked || *target == me) {
        ws.queue_text(error_json("unknown_point", "There is no such Point.", request_id));
        continue;
      }
      auto it = online.find(*target);
      if (it == online.end()) {
        ws.queue_text(error_json("offline", "The Point is not connected.", request_id));
        continue;
      }
      auto self = *org.point(me);
      auto session = org.open_session(me, *target);
      // Runs before either side learns its token. It must not remove the target from the online
      // map, because the iterator found above is used again below.
      if (on_session) on_session(session);
      auto peer_info = [](json::Writer& w, const PointRecord& p) {
        w.begin_object().field("id", p.id).field("name", p.name).field("public_key", p.public_key).end_object();
      };
      // Both sides get the same session_id, but each gets its own relay_token and the other's
      // public key.
      json::Writer ready;
      ready.begin_object().field("type", "connect_ready").field("request_id", *request_id);
      ready.field("session_id", session.session_id).field("relay_token", session.controller_token).key("peer");
      peer_info(ready, *peer);
      ws.queue_text(ready.end_object().take());
      json::Writer incoming;
      incoming.begin_object().field("type", "incoming_session").field("session_id", session.session_id);
      incoming.field("relay_token", session.target_token).key("peer");
      peer_info(incoming, self);
      it->second.queue_text(incoming.end_object().take());
      org.audit("session_requested", me, *target, "session " + std::to_string(session.session_id), remote);
    } else if (*t == "session_report") {
      auto id = field<std::uint64_t>(*v, "session_id");
      const json::Value* outcome = v->find("outcome");
      if (id && outcome) org.record_report(*id, me, json::Writer().value(*outcome).take());
    } else if (*t == "session_transport") {
      auto id = field<std::uint64_t>(*v, "session_id");
      auto direct = field<bool>(*v, "direct");
      // Tests that both fields were given, not their values: "direct":false is recorded too.
      // Incomplete reports are dropped without an answer.
      if (id && direct) org.record_transport(*id, me, *direct);
    } else if (*t == "admin") {
      // The operation is a nested object, as in
      // {"type":"admin","request_id":1,"op":{"op":"list_codes"}}.
      const json::Value* op = v->find("op");
      const std::string* name = op ? string_field(*op, "op") : nullptr;
      if (!request_id || !name) {
        ws.queue_text(error_json("bad_request", "request_id and op are required", request_id));
        continue;
      }
      // Read again for each request, so a change of rights applies from the next one on.
      auto self = org.point(me);
      if (!self || !self->is_admin) {
        ws.queue_text(error_json("not_admin", "Administrator rights are required.", request_id));
        continue;
      }
      // The body is inserted as it is and must be finished JSON. request_id was checked above.
      auto result = [&](std::string body) {
        ws.queue_text(R"({"type":"admin_result","request_id":)" + std::to_string(*request_id) + R"(,"result":)" + body +
                      "}");
      };
      const std::string ok = R"({"kind":"ok"})";
      if (*name == "create_code") {
        auto max_uses = field<std::uint32_t>(*op, "max_uses");
        auto expires = field<std::uint64_t>(*op, "expires_in_secs");
        auto secret = org.create_code(max_uses, expires, me);
        // Takes the last entry for the code just created, which relies on codes() listing the
        // newest at the end.
        auto codes = org.codes();
        org.audit("code_created", me, std::nullopt, codes.back().hint, remote);
        json::Writer w;
        w.begin_object().field("kind", "code_created").key("code");
        write_code(w, codes.back());
        // Sent in this one reply; write_code, which the listing uses, gives the hint but not the
        // secret.
        w.field("secret", secret).end_object();
        result(w.take());
      } else if (*name == "list_codes") {
        json::Writer w;
        w.begin_object().field("kind", "codes").key("codes").begin_array();
        for (const auto& c : org.codes()) write_code(w, c);
        w.end_array().end_object();
        result(w.take());
      } else if (*name == "delete_code") {
        auto id = field<std::int64_t>(*op, "id");
        if (!id || !org.delete_code(*id)) {
          ws.queue_text(error_json("bad_request", "There is no such code.", request_id));
          continue;
        }
        org.audit("code_deleted", me, std::nullopt, std::to_string(*id), remote);
        result(ok);
      } else if (*name == "revoke_point" || *name == "set_admin") {
        auto id = field<std::uint32_t>(*op, "id");
        auto target = id ? org.point(*id) : std::nullopt;
        if (!target || target->revoked) {
          ws.queue_text(error_json("unknown_point", "There is no such Point.", request_id));
          continue;
        }
        bool revoke = *name == "revoke_point";
        auto admin = field<bool>(*op, "admin");
        if (!revoke && !admin) {
          ws.queue_text(error_json("bad_request", "admin is required", request_id));
          continue;
        }
        // True when an administrator is revoked or set to false; setting one to true again is not
        // a loss. With an admin_count of 1 a loss is refused. *admin is read only for set_admin,
        // where its presence was checked.
        bool loses_admin = target->is_admin && (revoke || !*admin);
        if (loses_admin && org.admin_count() <= 1) {
          ws.queue_text(error_json("last_admin", "The last administrator cannot be removed.", request_id));
          continue;
        }
        if (revoke) {
          org.revoke_point(*id);
          org.audit("point_revoked", me, *id, "", remote);
          // Queued before the close below, so that administrators who revoke themselves still get
          // their answer.
          result(ok);
          if (auto conn = online.find(*id); conn != online.end()) {
            conn->second.queue_text(simple("revoked"));
            conn->second.queue_close();
            // Erased before the broadcast, so the revoked Point is not sent its own removal, and
            // its serve later finds no entry and announces no update.
            online.erase(conn);
          }
          broadcast(R"({"type":"point_removed","id":)" + std::to_string(*id) + "}");
        } else {
          org.set_admin(*id, *admin);
          org.audit(*admin ? "admin_granted" : "admin_removed", me, *id, "", remote);
          result(ok);
          broadcast_point(*id);
        }
      } else if (*name == "audit") {
        auto before = field<std::int64_t>(*op, "before_id");
        auto limit = field<std::uint32_t>(*op, "limit");
        // before_id may be left out, limit may not.
        if (!limit) {
          ws.queue_text(error_json("bad_request", "limit is required", request_id));
          continue;
        }
        json::Writer w;
        w.begin_object().field("kind", "audit").key("entries").begin_array();
        for (const auto& a : org.audit_entries(before, *limit)) {
          a.serialize(w);
        }
        w.end_array().end_object();
        result(w.take());
      } else {
        ws.queue_text(error_json("bad_request", "unknown admin operation", request_id));
      }
    } else {
      ws.queue_text(error_json("bad_request", "the message is not understood", request_id));
    }
  }

  // The entry may by now belong to a newer connection of the same Point, or be gone after a
  // revocation. Without comparing the connections, the end of a replaced one would take its
  // successor offline. Erasing comes first so that the update says offline.
  if (auto it = online.find(me); it != online.end() && it->second.impl() == ws.impl()) {
    online.erase(it);
    broadcast_point(me);
  }
}

}  // namespace orvel::testserver
