/*
 * Turns one JSON command from the host into a typed Command, then into the HostAction that carries
 * it out. deserialize_command parses the text, and read_command chooses the fields to read by the
 * position of the command's name in kNames; input of the wrong shape ends there as an error.
 * command_to_action then judges the values: it returns empty to drop a command, limits the frame
 * rate and filters the drive shares. The two steps share no state, so a Command can be built and
 * converted without any JSON.
 */
#include "orvel-client/viewer/commands.hpp"

#include <array>
#include <utility>

#include "common/json_parse.hpp"
#include "common/text.hpp"
#include "orvel-client/decoder/decoder.hpp"

namespace orvel::client::viewer {

namespace json = common::json;
using json::Fields;
using json::Result;
using json::Value;
using M = common::SessionMessage;
using ToService = core::ipc::ViewerToService;

namespace {

// A name's position is its case number in read_command: "choose" is 0, "select_all" is 6 and
// "close" is 19. Inserting a name before the end shifts the cases after it, and a name added
// without a case of its own would be read as Close.
constexpr std::array<std::string_view, 20> kNames = {
    "choose",   "mouse_move", "mouse_button", "mouse_wheel",      "key",         "select_monitor", "select_all",
    "clipboard", "ctrl_alt_del", "request_keyframe", "settings", "audio",       "fs_list",        "fs_mkdir",
    "upload",   "download",   "cancel_transfer", "drive_share",  "drive_stop",  "close"};
const json::TagSpec kTags{"cmd", kNames, "Command", false};

// Must stay in the order of common::Quality, because read_quality casts the position found here
// straight to the enum.
constexpr std::array<std::string_view, 3> kQualities = {"speed", "balanced", "quality"};

// Declares `var` from a Result, or returns its error from the enclosing function. It expands to
// several statements and also declares `var_r`, so it can't be the body of an unbraced `if`, and
// each case that uses it needs its own braces to keep the names apart.
#define ORVEL_FIELD(var, expr)                              \
  auto var##_r = (expr);                                    \
  if (!var##_r) return std::unexpected(std::move(var##_r).error()); \
  auto var = std::move(*var##_r)

// A quality name, or the one-member object {"<name>": null} or {"<name>": {}}.
Result<common::Quality> read_quality(const Value& v) {
  // Null when the value is no string; the object form below may still supply the name.
  const std::string* name = v.as_string();
  if (const json::Object* o = v.as_object()) {
    // Exactly one member is allowed, since its key is the name: {"speed": null} gives "speed",
    // while {} and an object with two members are errors.
    if (o->size() != 1) return std::unexpected(json::invalid_type(v, "enum Quality"));
    const Value& inner = o->front().value;
    const json::Object* empty = inner.as_object();
    // The chosen name may carry no data, so {"speed": 1} and {"speed": {"a": 1}} are both refused.
    if (!inner.is_null() && !(empty && empty->empty())) return std::unexpected(json::invalid_type(inner, "unit variant"));
    name = &o->front().key;
  }
  // Reached with no name when the value is neither a string nor an object, such as a number.
  if (!name) return std::unexpected(json::invalid_type(v, "enum Quality"));
  for (std::size_t i = 0; i < kQualities.size(); ++i)
    if (*name == kQualities[i]) return static_cast<common::Quality>(i);
  return std::unexpected(json::unknown_variant(*name, kQualities));
}

// Reads the two strings as they come. Trimming and the checks on name and path wait for
// kept_shares, so a bad share is left out there and doesn't fail the whole command.
Result<ShareSpec> read_share(const Value& v) {
  static constexpr std::array<std::string_view, 2> names = {"name", "path"};
  ORVEL_FIELD(f, Fields::read(v, names, "struct ShareSpec"));
  ORVEL_FIELD(name, f.required<std::string>(0));
  ORVEL_FIELD(path, f.required<std::string>(1));
  return ShareSpec{std::move(name), std::move(path)};
}

// A template on the table's length, so that each command can pass a fixed array of just its own
// names.
template <std::size_t N>
Result<Fields> fields_of(const json::Tagged& t, const std::array<std::string_view, N>& names) {
  return t.fields(names);
}

// Each case lists its field names in `n`, and the number given to required or optional is a
// position in that list. The first field that fails ends the read with its error, so no partly
// filled command gets out.
Result<Command> read_command(const Value& v) {
  ORVEL_FIELD(t, json::Tagged::read(v, kTags));
  switch (t.index()) {
    case 0: {
      static constexpr std::array<std::string_view, 2> n = {"method", "password"};
      ORVEL_FIELD(f, fields_of(t, n));
      ORVEL_FIELD(method, f.required<std::string>(0));
      ORVEL_FIELD(password, f.optional<std::string>(1));
      return command::Choose{std::move(method), std::move(password)};
    }
    case 1: {
      static constexpr std::array<std::string_view, 3> n = {"x", "y", "monitor"};
      ORVEL_FIELD(f, fields_of(t, n));
      ORVEL_FIELD(x, f.required<std::uint16_t>(0));
      ORVEL_FIELD(y, f.required<std::uint16_t>(1));
      // Kept as an optional to the end: a missing monitor and monitor 0 lead to different messages
      // in command_to_action.
      ORVEL_FIELD(monitor, f.optional<std::uint32_t>(2));
      return command::MouseMove{x, y, monitor};
    }
    case 2: {
      static constexpr std::array<std::string_view, 5> n = {"button", "down", "x", "y", "monitor"};
      ORVEL_FIELD(f, fields_of(t, n));
      ORVEL_FIELD(button, f.required<std::string>(0));
      ORVEL_FIELD(down, f.required<bool>(1));
      ORVEL_FIELD(x, f.required<std::uint16_t>(2));
      ORVEL_FIELD(y, f.required<std::uint16_t>(3));
      ORVEL_FIELD(monitor, f.optional<std::uint32_t>(4));
      return command::MouseButton{std::move(button), down, x, y, monitor};
    }
    case 3: {
      static constexpr std::array<std::string_view, 2> n = {"delta_x", "delta_y"};
      ORVEL_FIELD(f, fields_of(t, n));
      ORVEL_FIELD(dx, f.required<std::int16_t>(0));
      ORVEL_FIELD(dy, f.required<std::int16_t>(1));
      return command::MouseWheel{dx, dy};
    }
    case 4: {
      static constexpr std::array<std::string_view, 3> n = {"scancode", "extended", "down"};
      ORVEL_FIELD(f, fields_of(t, n));
      ORVEL_FIELD(scancode, f.required<std::uint16_t>(0));
      ORVEL_FIELD(extended, f.required<bool>(1));
      ORVEL_FIELD(down, f.required<bool>(2));
      return command::Key{scancode, extended, down};
    }
    case 5: {
      static constexpr std::array<std::string_view, 1> n = {"id"};
      ORVEL_FIELD(f, fields_of(t, n));
      ORVEL_FIELD(id, f.required<std::uint32_t>(0));
      return command::SelectMonitor{id};
    }
    case 7: {
      static constexpr std::array<std::string_view, 1> n = {"text"};
      ORVEL_FIELD(f, fields_of(t, n));
      ORVEL_FIELD(text, f.required<std::string>(0));
      return command::Clipboard{std::move(text)};
    }
    case 10: {
      static constexpr std::array<std::string_view, 2> n = {"quality", "max_fps"};
      ORVEL_FIELD(f, fields_of(t, n));
      // A quality has two accepted forms, so it goes through read_quality instead of a plain
      // string read.
      ORVEL_FIELD(quality, f.required(0, read_quality));
      ORVEL_FIELD(fps, f.required<std::uint8_t>(1));
      return command::Settings{quality, fps};
    }
    case 11: {
      static constexpr std::array<std::string_view, 1> n = {"enabled"};
      ORVEL_FIELD(f, fields_of(t, n));
      ORVEL_FIELD(enabled, f.required<bool>(0));
      return command::Audio{enabled};
    }
    // Both commands have the same fields, so they are read once and told apart by the index at the
    // end.
    case 12:
    case 13: {
      static constexpr std::array<std::string_view, 2> n = {"request", "path"};
      ORVEL_FIELD(f, fields_of(t, n));
      ORVEL_FIELD(request, f.required<std::uint32_t>(0));
      ORVEL_FIELD(path, f.required<std::string>(1));
      if (t.index() == 12) return command::FsList{request, std::move(path)};
      return command::FsMkdir{request, std::move(path)};
    }
    case 14: {
      static constexpr std::array<std::string_view, 3> n = {"transfer", "local", "remote_dir"};
      ORVEL_FIELD(f, fields_of(t, n));
      ORVEL_FIELD(transfer, f.required<std::uint32_t>(0));
      ORVEL_FIELD(local, f.required<std::string>(1));
      ORVEL_FIELD(remote_dir, f.required<std::string>(2));
      return command::Upload{transfer, std::move(local), std::move(remote_dir)};
    }
    case 15: {
      static constexpr std::array<std::string_view, 4> n = {"transfer", "remote", "is_dir", "local_dir"};
      ORVEL_FIELD(f, fields_of(t, n));
      ORVEL_FIELD(transfer, f.required<std::uint32_t>(0));
      ORVEL_FIELD(remote, f.required<std::string>(1));
      ORVEL_FIELD(is_dir, f.required<bool>(2));
      ORVEL_FIELD(local_dir, f.required<std::string>(3));
      return command::Download{transfer, std::move(remote), is_dir, std::move(local_dir)};
    }
    case 16: {
      static constexpr std::array<std::string_view, 1> n = {"transfer"};
      ORVEL_FIELD(f, fields_of(t, n));
      ORVEL_FIELD(transfer, f.required<std::uint32_t>(0));
      return command::CancelTransfer{transfer};
    }
    case 17: {
      static constexpr std::array<std::string_view, 2> n = {"shares", "writable"};
      ORVEL_FIELD(f, fields_of(t, n));
      // read_share runs on each element of the array; an element of the wrong shape fails the
      // command, unlike one whose name or path is merely unsuitable.
      ORVEL_FIELD(shares, f.required(0, [](const Value& a) { return json::read_array<ShareSpec>(a, read_share); }));
      ORVEL_FIELD(writable, f.required<bool>(1));
      return command::DriveShare{std::move(shares), writable};
    }
    default: break;
  }
  // The commands without fields: an object's other members are skipped, an array holds the
  // name alone.
  static constexpr std::array<std::string_view, 0> none = {};
  // Nothing is taken from the fields, but the read still has to succeed before a command is
  // returned.
  ORVEL_FIELD(f, fields_of(t, none));
  (void)f;
  switch (t.index()) {
    case 6: return command::SelectAll{};
    case 8: return command::CtrlAltDel{};
    case 9: return command::RequestKeyframe{};
    case 18: return command::DriveStop{};
    default: return command::Close{};
  }
}

#undef ORVEL_FIELD

// Empty for a name outside these five, which makes command_to_action drop the click. The match is
// exact, so "Left" is not known.
std::optional<common::Button> button_code(std::string_view name) {
  if (name == "left") return common::Button::Left;
  if (name == "right") return common::Button::Right;
  if (name == "middle") return common::Button::Middle;
  if (name == "x1") return common::Button::X1;
  if (name == "x2") return common::Button::X2;
  return std::nullopt;
}

// Wraps a session message in the envelope meant for the service, the form shared by the input,
// screen and file listing commands.
action::Send send(M message) { return action::Send{ToService::Session{std::move(message)}}; }

// Refuses names that are empty or would act as path syntax: the two dot entries, both slashes, the
// colon and the NUL byte. It expects a trimmed name, as " .. " would not match here.
bool forbidden_share_name(std::string_view name) {
  if (name.empty() || name == "." || name == "..") return true;
  // The length 4 is spelled out because the set ends in a NUL; built from the literal alone, the
  // view would stop before it and NUL would be let through.
  return name.find_first_of(std::string_view("/:\\\0", 4)) != std::string_view::npos;
}

// Filters the shares in the order asked and leaves out unsuitable ones without an error. The
// result may be empty, which the caller has to handle.
std::vector<SharedFolder> kept_shares(std::vector<ShareSpec> asked) {
  std::vector<SharedFolder> kept;
  for (auto& share : asked) {
    // A view into share.name, so that string must stay untouched until the name is copied into the
    // result.
    const std::string_view name = common::trim_white_space(share.name);
    if (forbidden_share_name(name)) continue;
    bool clash = false;
    // Compares with kept shares only, ignoring case, so the first of "Docs" and " docs " wins. A
    // share left out for its path doesn't hold its name: after "Docs" with path "tmp", "docs" with
    // path "/srv" is still kept.
    for (const auto& k : kept) clash = clash || common::iequals(k.name, name);
    if (clash || !is_absolute_share_path(share.path)) continue;
    kept.push_back(SharedFolder{std::string(name), std::filesystem::path(std::move(share.path))});
  }
  return kept;
}

}  // namespace

bool is_absolute_share_path(std::string_view path) { return !path.empty() && path.front() == '/'; }

// Fails on text that is no JSON and on JSON that is no known command, both through the same
// Result. Limits on the values themselves are left to command_to_action.
Result<Command> deserialize_command(std::string_view text) {
  // Members that are no fields are skipped unread, so keys may repeat inside them.
  auto v = json::parse(text, json::ParseOptions{.max_depth = 127, .repeated_keys = true});
  if (!v) return std::unexpected(std::move(v).error());
  return read_command(*v);
}

// Visits the command by type and moves its strings and lists into the action. The parameter hides
// the `command` namespace, but a namespace alias looks up namespaces only, so `cmd` still reaches
// it.
std::optional<HostAction> command_to_action(Command command) {
  return std::visit(
      [](auto&& c) -> std::optional<HostAction> {
        using T = std::decay_t<decltype(c)>;
        namespace cmd = command;
        if constexpr (std::is_same_v<T, cmd::Choose>) {
          // Only the exact text "password" selects Password; other methods become Authorized. The
          // password is passed on in both cases, empty if none was given.
          const auto mode = c.method == "password" ? common::AuthMode::Password : common::AuthMode::Authorized;
          return action::Send{ToService::Choose{mode, std::move(c.password)}};
        } else if constexpr (std::is_same_v<T, cmd::MouseMove>) {
          // Tests whether a monitor was given, not its value, so monitor 0 takes the MouseMoveOn
          // form.
          if (c.monitor) return send(M::MouseMoveOn{*c.monitor, c.x, c.y});
          return send(M::MouseMove{c.x, c.y});
        } else if constexpr (std::is_same_v<T, cmd::MouseButton>) {
          auto button = button_code(c.button);
          if (!button) return std::nullopt;
          if (c.monitor) return send(M::MouseButtonOn{*c.monitor, *button, c.down, c.x, c.y});
          return send(M::MouseButton{*button, c.down, c.x, c.y});
        } else if constexpr (std::is_same_v<T, cmd::MouseWheel>) {
          return send(M::MouseWheel{c.delta_x, c.delta_y});
        } else if constexpr (std::is_same_v<T, cmd::Key>) {
          return send(M::Key{c.scancode, c.extended, c.down});
        } else if constexpr (std::is_same_v<T, cmd::SelectMonitor>) {
          return send(M::SelectMonitor{c.id});
        } else if constexpr (std::is_same_v<T, cmd::SelectAll>) {
          return send(M::SelectAll{});
        } else if constexpr (std::is_same_v<T, cmd::Clipboard>) {
          // Counts bytes, not characters, and drops the whole text instead of cutting it: 1048576
          // bytes still pass, 1048577 don't.
          if (c.text.size() > kMaxClipboardBytes) return std::nullopt;
          return send(M::Clipboard{std::move(c.text)});
        } else if constexpr (std::is_same_v<T, cmd::CtrlAltDel>) {
          return send(M::CtrlAltDel{});
        } else if constexpr (std::is_same_v<T, cmd::RequestKeyframe>) {
          return send(M::RequestKeyframe{});
        } else if constexpr (std::is_same_v<T, cmd::Settings>) {
          M::Settings s;
          // The host has no say in the codecs; the list is filled from what supported_codecs
          // reports each time settings are sent.
          for (auto codec : supported_codecs()) s.codecs.push_back(static_cast<common::VideoCodec>(codec));
          s.quality = c.quality;
          // Out of range rates are moved to the nearest limit and not refused: 0 becomes 5, 30
          // stays and 144 becomes 60.
          s.max_fps = std::clamp(c.max_fps, kMinFps, kMaxFps);
          return send(std::move(s));
        } else if constexpr (std::is_same_v<T, cmd::Audio>) {
          return action::Audio{c.enabled};
        } else if constexpr (std::is_same_v<T, cmd::FsList>) {
          return send(M::FsList{c.request, std::move(c.path)});
        } else if constexpr (std::is_same_v<T, cmd::FsMkdir>) {
          return send(M::FsMkdir{c.request, std::move(c.path)});
        } else if constexpr (std::is_same_v<T, cmd::Upload>) {
          // Only the local side becomes a filesystem path; the remote folder stays a string, as it
          // belongs to the other machine.
          return action::Transfer{transfer::Upload{c.transfer, std::filesystem::path(std::move(c.local)), std::move(c.remote_dir)}};
        } else if constexpr (std::is_same_v<T, cmd::Download>) {
          return action::Transfer{
              transfer::Download{c.transfer, std::move(c.remote), c.is_dir, std::filesystem::path(std::move(c.local_dir))}};
        } else if constexpr (std::is_same_v<T, cmd::CancelTransfer>) {
          return action::Transfer{transfer::Cancel{c.transfer}};
        } else if constexpr (std::is_same_v<T, cmd::DriveShare>) {
          auto kept = kept_shares(std::move(c.shares));
          // With no share left the command is dropped, so a Share made here has at least one
          // folder and an empty list doesn't act as a stop.
          if (kept.empty()) return std::nullopt;
          return action::Drive{drive::Share{std::move(kept), c.writable}};
        } else if constexpr (std::is_same_v<T, cmd::DriveStop>) {
          return action::Drive{drive::Stop{}};
        } else {
          // Handles Close, but also catches a type without a branch above, so a new command needs
          // its branch or it would end the session.
          return action::Send{ToService::Close{}};
        }
      },
      std::move(command));
}

}  // namespace orvel::client::viewer
