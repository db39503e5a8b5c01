#include "orvel-client/viewer/events.hpp"

#include <initializer_list>
#include <utility>

namespace orvel::client::events {

namespace json = common::json;
using M = common::SessionMessage;

namespace {

Value object(std::initializer_list<std::pair<std::string_view, Value>> members) {
  json::Object o;
  o.reserve(members.size());
  for (const auto& [k, v] : members) o.push_back(json::Member{std::string(k), v});
  return Value::object(std::move(o));
}

Value event(std::string_view name, std::initializer_list<std::pair<std::string_view, Value>> members) {
  Value v = object(members);
  v.as_object()->push_back(json::Member{"event", Value::string(std::string(name))});
  return v;
}

Value number(std::uint64_t u) { return Value::unsigned_integer(u); }
Value signed_number(std::int64_t i) { return i < 0 ? Value::integer(i) : Value::unsigned_integer(static_cast<std::uint64_t>(i)); }
Value text(std::string s) { return Value::string(std::move(s)); }

}  // namespace

Value auth_mode_name(std::uint8_t mode) {
  switch (mode) {
    case 0: return text("open");
    case 1: return text("password");
    default: return text("authorized");
  }
}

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

Value monitors_value(const std::vector<common::MonitorInfo>& monitors) {
  json::Array a;
  a.reserve(monitors.size());
  for (const auto& m : monitors) {
    a.push_back(object({{"height", number(m.height)},
                        {"id", number(m.id)},
                        {"name", text(m.name)},
                        {"primary", Value::boolean(m.primary)},
                        {"width", number(m.width)}}));
  }
  return Value::array(std::move(a));
}

Value monitor_layout_value(const std::vector<common::MonitorRect>& monitors) {
  json::Array a;
  a.reserve(monitors.size());
  for (const auto& m : monitors) {
    a.push_back(object({{"height", number(m.height)},
                        {"id", number(m.id)},
                        {"width", number(m.width)},
                        {"x", signed_number(m.x)},
                        {"y", signed_number(m.y)}}));
  }
  return Value::array(std::move(a));
}

Value fs_entries_value(const std::vector<common::FsEntry>& entries) {
  json::Array a;
  a.reserve(entries.size());
  for (const auto& e : entries) {
    a.push_back(object({{"is_dir", Value::boolean(e.is_dir)},
                        {"modified", signed_number(e.modified)},
                        {"name", text(e.name)},
                        {"size", number(e.size)}}));
  }
  return Value::array(std::move(a));
}

Value offer(std::optional<std::uint32_t> locked_out_secs) {
  return event("offer", {{"locked_out_secs", locked_out_secs ? number(*locked_out_secs) : Value::null()}});
}

Value established(common::AuthMode mode) {
  return event("established", {{"mode", auth_mode_name(static_cast<std::uint8_t>(mode))}});
}

Value rejected_event(const common::RejectReason& reason) {
  using R = common::RejectReason;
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

Value monitors(const M::Monitors& m) {
  return event("monitors", {{"monitors", monitors_value(m.monitors)}, {"current", number(m.current)}});
}

Value monitor_layout(const M::MonitorLayout& m) {
  return event("monitor_layout", {{"monitors", monitor_layout_value(m.monitors)}});
}

Value cursor(const M::Cursor& m) {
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

Value fs_listing(const M::FsListing& m) {
  return event("fs_listing", {{"request", number(m.request)},
                              {"path", text(m.path)},
                              {"entries", fs_entries_value(m.entries)},
                              {"error", optional_text_value(m.error)}});
}

Value fs_done(const M::FsDone& m) {
  return event("fs_done", {{"request", number(m.request)}, {"error", optional_text_value(m.error)}});
}

Value drive(const M::DriveStatus& m) {
  return event("drive", {{"drive", optional_text_value(m.drive)}, {"error", optional_text_value(m.error)}});
}

Value video_info(std::uint32_t monitor, std::uint8_t codec, std::uint32_t width, std::uint32_t height) {
  return event("video_info", {{"monitor", number(monitor)},
                              {"codec", text(codec == 1 ? "h265" : "h264")},
                              {"width", number(width)},
                              {"height", number(height)}});
}

Value video_error(std::string message) { return event("video_error", {{"message", text(std::move(message))}}); }

}  // namespace orvel::client::events
