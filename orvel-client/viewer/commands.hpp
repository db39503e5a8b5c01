// The host's JSON commands of a viewer session and what each one asks for.
#pragma once

#include <cstdint>
#include <filesystem>
#include <optional>
#include <string>
#include <string_view>
#include <variant>
#include <vector>

#include "common/json.hpp"
#include "common/session.hpp"
#include "orvel-core/ipc/envelope.hpp"

namespace orvel::client::viewer {

// One mebibyte, compared with the size of the string in bytes; a text of exactly this size is
// still sent.
inline constexpr std::size_t kMaxClipboardBytes = 1048576;
// Both limits are inclusive and are applied when a Settings command becomes an action, not when it
// is read.
inline constexpr std::uint8_t kMinFps = 5;
inline constexpr std::uint8_t kMaxFps = 60;

// A share as the host wrote it, neither trimmed nor checked. It becomes a SharedFolder only if it
// passes the filter in command_to_action.
struct ShareSpec {
  std::string name;
  std::string path;
  bool operator==(const ShareSpec&) const = default;
};

namespace command {
// `method` is kept as free text, so an unknown one is no read error; its meaning is settled on
// conversion.
struct Choose { std::string method; std::optional<std::string> password; };
// An empty `monitor` means the host named none, which is not the same as monitor 0.
struct MouseMove { std::uint16_t x = 0, y = 0; std::optional<std::uint32_t> monitor; };
// `button` is still a name here; one that matches no known button causes the command to be dropped
// later.
struct MouseButton { std::string button; bool down = false; std::uint16_t x = 0, y = 0; std::optional<std::uint32_t> monitor; };
struct MouseWheel { std::int16_t delta_x = 0, delta_y = 0; };
struct Key { std::uint16_t scancode = 0; bool extended = false, down = false; };
struct SelectMonitor { std::uint32_t id = 0; };
struct SelectAll {};
struct Clipboard { std::string text; };
struct CtrlAltDel {};
struct RequestKeyframe {};
// The default rate of 0 lies below kMinFps, so an untouched value is raised to 5 on conversion.
struct Settings { common::Quality quality = common::Quality::Balanced; std::uint8_t max_fps = 0; };
struct Audio { bool enabled = false; };
struct FsList { std::uint32_t request = 0; std::string path; };
struct FsMkdir { std::uint32_t request = 0; std::string path; };
struct Upload { std::uint32_t transfer = 0; std::string local, remote_dir; };
struct Download { std::uint32_t transfer = 0; std::string remote; bool is_dir = false; std::string local_dir; };
struct CancelTransfer { std::uint32_t transfer = 0; };
struct DriveShare { std::vector<ShareSpec> shares; bool writable = false; };
struct DriveStop {};
struct Close {};
}  // namespace command

// In the order of the command names' table.
using Command = std::variant<command::Choose, command::MouseMove, command::MouseButton, command::MouseWheel,
                             command::Key, command::SelectMonitor, command::SelectAll, command::Clipboard,
                             command::CtrlAltDel, command::RequestKeyframe, command::Settings, command::Audio,
                             command::FsList, command::FsMkdir, command::Upload, command::Download,
                             command::CancelTransfer, command::DriveShare, command::DriveStop, command::Close>;

// ---- what a command asks for ----------------------------------------------------------------

namespace transfer {
// Apart from command::Upload in that the local side is already a path. The three types here can be
// compared, which the command structs can't.
struct Upload { std::uint32_t transfer = 0; std::filesystem::path local; std::string remote_dir; bool operator==(const Upload&) const = default; };
struct Download {
  std::uint32_t transfer = 0;
  std::string remote;
  bool is_dir = false;
  std::filesystem::path local_dir;
  bool operator==(const Download&) const = default;
};
struct Cancel { std::uint32_t transfer = 0; bool operator==(const Cancel&) const = default; };
}  // namespace transfer
using TransferCommand = std::variant<transfer::Upload, transfer::Download, transfer::Cancel>;

// As built by command_to_action, the name is not empty, holds no slash, backslash, colon or NUL,
// and differs from the others in its list by more than case; the path is absolute.
struct SharedFolder {
  std::string name;  // trimmed
  std::filesystem::path path;
  bool operator==(const SharedFolder&) const = default;
};

namespace drive {
struct Share { std::vector<SharedFolder> shares; bool writable = false; bool operator==(const Share&) const = default; };
struct Stop { bool operator==(const Stop&) const = default; };
// Doesn't come from a host command: command_to_action makes only Share and Stop, so this one is
// put on the drive queue by other code.
struct Request { std::uint32_t request = 0; common::DriveOp op; bool operator==(const Request&) const = default; };
}  // namespace drive
using DriveCommand = std::variant<drive::Share, drive::Stop, drive::Request>;

namespace action {
// Carries what goes to the service; the other three actions are for the transfers, audio and drive
// consumers.
struct Send { core::ipc::ViewerToService message; bool operator==(const Send&) const = default; };
struct Transfer { TransferCommand command; bool operator==(const Transfer&) const = default; };
struct Audio { bool enabled = false; bool operator==(const Audio&) const = default; };
struct Drive { DriveCommand command; bool operator==(const Drive&) const = default; };
}  // namespace action
using HostAction = std::variant<action::Send, action::Transfer, action::Audio, action::Drive>;

// An error means the text could not be read as a command. One that reads well can still be dropped
// in the next step, so callers have two outcomes to handle.
common::json::Result<Command> deserialize_command(std::string_view text);
// Empty: the command is dropped.
std::optional<HostAction> command_to_action(Command command);

// A path the drive may serve: on this platform one that starts with "/".
bool is_absolute_share_path(std::string_view path);

}  // namespace orvel::client::viewer
