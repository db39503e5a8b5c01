/*
 * Builds the JSON events told to the host. Small ones are made as a Value by event(), which adds
 * the "event" member; those with lists are written as text with a Writer and closed by finish. The
 * functions keep no state, so they can be called in any order. In the text events the order of the
 * key calls is the order of the output, so a new key has to be put in its sorted place by hand.
 */
#include "orvel-client/viewer/events.hpp"

#include <initializer_list>
#include <utility>

namespace orvel::client::events {

namespace json = common::json;
using M = common::SessionMessage;

namespace {

// The elements of an initializer list are const, so each value is copied into the object, not
// moved.
Value object(std::initializer_list<std::pair<std::string_view, Value>> members) {
  json::Object o;
  o.reserve(members.size());
  for (const auto& [k, v] : members) o.push_back(json::Member{std::string(k), v});
  return Value::object(std::move(o));
}

// Appends the name after the given members, which must not include an "event" key of their own, as
// nothing here looks for a repeat. as_object can't be null, since object() has just made one.
Value event(std::string_view name, std::initializer_list<std::pair<std::string_view, Value>> members) {
  Value v = object(members);
  v.as_object()->push_back(json::Member{"event", Value::string(std::string(name))});
  return v;
}

Value number(std::uint64_t u) { return Value::unsigned_integer(u); }
Value text(std::string s) { return Value::string(std::move(s)); }

}  // namespace

// Takes the raw number, so a value other than 0 and 1 still gets a name, "authorized".
Value auth_mode_name(std::uint8_t mode) {
  switch (mode) {
    case 0: return text("open");
    case 1: return text("password");
    default: return text("authorized");
  }
}

// Null stands both for no reason given and for a value outside the four listed ones, which gets
// past the switch.
Value close_reason_name(std::optional<common::CloseReason> reason) {
  if (!reason) return Value::null();
  switch (*reason) {
    case common::CloseReason::ControllerClosed: return text("ControllerClosed");
    case common::CloseReason::LocalUserClosed: return text("LocalUserClosed");
    case common::CloseReason::Shutdown: return text("Shutdown");
    case common::CloseReason::Error: return text("Error");
  }
  return Value::null();
}

Value optional_text_value(const std::optional<std::string>& t) { return t ? text(*t) : Value::null(); }

// The events that carry lists are written straight as text, their keys in byte order: a tree
// of values would cost many times the bytes of the message.
void write_monitors(json::Writer& w, const std::vector<common::MonitorInfo>& monitors) {
  // Writes a bare array, so the caller must have written its key just before; the same goes for
  // the two list writers below.
  w.begin_array();
  for (const auto& m : monitors) {
    w.begin_object();
    w.key("height").unsigned_integer(m.height);
    w.key("id").unsigned_integer(m.id);
    w.key("name").string(m.name);
    w.key("primary").boolean(m.primary);
    w.key("width").unsigned_integer(m.width);
    w.end_object();
  }
  w.end_array();
}

void write_monitor_layout(json::Writer& w, const std::vector<common::MonitorRect>& monitors) {
  w.begin_array();
  for (const auto& m : monitors) {
    w.begin_object();
    w.key("height").unsigned_integer(m.height);
    w.key("id").unsigned_integer(m.id);
    w.key("width").unsigned_integer(m.width);
    // Positions use the signed call, while sizes and ids use the unsigned one.
    w.key("x").integer(m.x);
    w.key("y").integer(m.y);
    w.end_object();
  }
  w.end_array();
}

void write_fs_entries(json::Writer& w, const std::vector<common::FsEntry>& entries) {
  w.begin_array();
  for (const auto& e : entries) {
    w.begin_object();
    w.key("is_dir").boolean(e.is_dir);
    w.key("modified").integer(e.modified);
    w.key("name").string(e.name);
    w.key("size").unsigned_integer(e.size);
    w.end_object();
  }
  w.end_array();
}

namespace {
// A failure of the writer comes back as an empty string, which no finished event can be, as each
// holds at least its braces.
std::string finish(json::Writer& w) {
  auto text = w.finish();
  return text ? std::move(*text) : std::string();
}
// Writes null instead of leaving the value out, since the caller has already written the key.
void write_optional_text(json::Writer& w, const std::optional<std::string>& t) {
  if (t) w.string(*t);
  else w.null();
}
}  // namespace

Value offer(std::optional<std::uint32_t> locked_out_secs) {
  // The member is present either way: null without a lockout, and a number, even 0, when one is
  // given.
  return event("offer", {{"locked_out_secs", locked_out_secs ? number(*locked_out_secs) : Value::null()}});
}

Value established(common::AuthMode mode) {
  return event("established", {{"mode", auth_mode_name(static_cast<std::uint8_t>(mode))}});
}

Value rejected_event(const common::RejectReason& reason) {
  using R = common::RejectReason;
  // Picks the text by the type of the reason. Only WrongPassword and LockedOut add a number: 2
  // attempts left gives reason "wrong_password" and attempts_left 2. The last branch reports
  // whatever is not named above it as "error".
  return std::visit(
      [](const auto& r) -> Value {
        using T = std::decay_t<decltype(r)>;
        if constexpr (std::is_same_v<T, R::PasswordRequired>) return event("rejected", {{"reason", text("password_required")}});
        else if constexpr (std::is_same_v<T, R::WrongPassword>)
          return event("rejected", {{"reason", text("wrong_password")}, {"attempts_left", number(r.attempts_left)}});
        else if constexpr (std::is_same_v<T, R::LockedOut>)
          return event("rejected", {{"reason", text("locked_out")}, {"seconds", number(r.seconds)}});
        else if constexpr (std::is_same_v<T, R::Denied>) return event("rejected", {{"reason", text("denied")}});
        else if constexpr (std::is_same_v<T, R::Timeout>) return event("rejected", {{"reason", text("timeout")}});
        else if constexpr (std::is_same_v<T, R::Busy>) return event("rejected", {{"reason", text("busy")}});
        else return event("rejected", {{"reason", text("error")}});
      },
      reason.value);
}

Value failed(std::string message) { return event("failed", {{"message", text(std::move(message))}}); }

Value closed(std::optional<common::CloseReason> reason) { return event("closed", {{"reason", close_reason_name(reason)}}); }

Value path(bool direct) { return event("path", {{"direct", Value::boolean(direct)}}); }

std::string monitors_text(const M::Monitors& m) {
  json::Writer w(json::Style::Compact);
  w.begin_object();
  w.key("current").unsigned_integer(m.current);
  w.key("event").string("monitors");
  // The key is left open here and write_monitors supplies its value; another call in between would
  // break the pairing.
  w.key("monitors");
  write_monitors(w, m.monitors);
  w.end_object();
  return finish(w);
}

std::string monitor_layout_text(const M::MonitorLayout& m) {
  json::Writer w(json::Style::Compact);
  w.begin_object();
  w.key("event").string("monitor_layout");
  w.key("monitors");
  write_monitor_layout(w, m.monitors);
  w.end_object();
  return finish(w);
}

Value cursor(const M::Cursor& m) {
  // Without a shape only the visibility is sent, so a host must read missing size and hotspot
  // members as no new shape, not as zeros.
  if (!m.shape) return event("cursor", {{"visible", Value::boolean(m.visible)}});
  const auto& s = *m.shape;
  return event("cursor", {{"visible", Value::boolean(m.visible)},
                          {"width", number(s.width)},
                          {"height", number(s.height)},
                          {"hot_x", number(s.hot_x)},
                          {"hot_y", number(s.hot_y)},
                          {"bgra", text(json::base64_encode(s.bgra))}});
}

Value clipboard(const M::Clipboard& m) { return event("clipboard", {{"text", text(m.text)}}); }

std::string fs_listing_text(const M::FsListing& m) {
  json::Writer w(json::Style::Compact);
  w.begin_object();
  // Entries and error are both written in each listing, so a failed one still has its array,
  // possibly empty, beside the error text.
  w.key("entries");
  write_fs_entries(w, m.entries);
  w.key("error");
  write_optional_text(w, m.error);
  w.key("event").string("fs_listing");
  w.key("path").string(m.path);
  w.key("request").unsigned_integer(m.request);
  w.end_object();
  return finish(w);
}

Value fs_done(const M::FsDone& m) {
  // The request number is passed back unchanged so that the host can match the answer to its
  // command; error is null when there is none.
  return event("fs_done", {{"request", number(m.request)}, {"error", optional_text_value(m.error)}});
}

Value drive(const M::DriveStatus& m) {
  return event("drive", {{"drive", optional_text_value(m.drive)}, {"error", optional_text_value(m.error)}});
}

Value video_info(std::uint32_t monitor, std::uint8_t codec, std::uint32_t width, std::uint32_t height) {
  // Only codec 1 is named "h265"; other numbers are reported as "h264", so a further codec needs
  // its own case here.
  return event("video_info", {{"monitor", number(monitor)},
                              {"codec", text(codec == 1 ? "h265" : "h264")},
                              {"width", number(width)},
                              {"height", number(height)}});
}

Value video_error(std::string message) { return event("video_error", {{"message", text(std::move(message))}}); }

}  // namespace orvel::client::events
