// The message that the two ends of a remote session exchange once the handshake is done. The
// agent, both services and the client library all use this one type and its compact bytes.
#pragma once

#include <cstddef>
#include <cstdint>
#include <optional>
#include <string>
#include <type_traits>
#include <utility>
#include <variant>
#include <vector>

#include "common/compact.hpp"

namespace orvel::common {

// The values of each enum here start at 0 and run without gaps, so a number names an enumerator
// exactly when it is below that enum's count constant. Both ends share these numbers, so
// renumbering one changes what the other end understands.
enum class VideoCodec : std::uint8_t { H264 = 0, Hevc = 1 };
enum class Button : std::uint8_t { Left = 0, Right = 1, Middle = 2, X1 = 3, X2 = 4 };
enum class Quality : std::uint8_t { Speed = 0, Balanced = 1, Quality = 2 };
enum class CloseReason : std::uint8_t { ControllerClosed = 0, LocalUserClosed = 1, Shutdown = 2, Error = 3 };
enum class DriveErrorKind : std::uint8_t { NotFound = 0, Forbidden = 1, Exists = 2, Conflict = 3, Failed = 4 };

// The counts are written by hand and nothing ties them to the enums, so a new enumerator needs its
// count raised in the same change. For example, 4 is a valid Button (count 5) but not a valid
// CloseReason (count 4).
inline constexpr std::uint32_t kVideoCodecCount = 2;
inline constexpr std::uint32_t kButtonCount = 5;
inline constexpr std::uint32_t kQualityCount = 3;
inline constexpr std::uint32_t kCloseReasonCount = 4;
inline constexpr std::uint32_t kDriveErrorKindCount = 5;

struct MonitorInfo {
  std::uint32_t id = 0;
  std::string name;  // label shown to the controlling user
  std::uint32_t width = 0;
  std::uint32_t height = 0;
  bool primary = false;
  bool operator==(const MonitorInfo&) const = default;
};

// Position and size of one display in desktop coordinates.
struct MonitorRect {
  std::uint32_t id = 0;
  // Signed, because a display left of or above the desktop origin has negative coordinates: a 1920
  // wide display directly left of one at 0 has x = -1920.
  std::int32_t x = 0;
  std::int32_t y = 0;
  std::uint32_t width = 0;
  std::uint32_t height = 0;
  bool operator==(const MonitorRect&) const = default;
};

// The pixel buffer should hold width * height * 4 bytes, so 32 x 32 needs 4096, but the type does
// not enforce this. Widen to std::size_t before multiplying: two 16-bit values promote to int, and
// 65535 * 65535 does not fit in it.
struct CursorShape {
  std::uint16_t width = 0;
  std::uint16_t height = 0;
  std::uint16_t hot_x = 0;
  std::uint16_t hot_y = 0;
  Bytes bgra;  // width * height pixels, blue, green, red, alpha
  bool operator==(const CursorShape&) const = default;
};

struct FsEntry {
  std::string name;
  bool is_dir = false;
  std::uint64_t size = 0;     // 0 for folders
  std::int64_t modified = 0;  // Unix seconds; 0 when unknown or earlier
  bool operator==(const FsEntry&) const = default;
};

// Alternatives of DriveOp and DriveResult. They live outside the wrappers so that they are
// complete types (member initializers included) before the variants over them are formed.
namespace drive {

struct Stat { std::string path; bool operator==(const Stat&) const = default; };
struct List { std::string path; bool operator==(const List&) const = default; };
// The offset has 64 bits and the length 32, so offset + len must be computed in 64 bits and can
// still wrap for an offset near the maximum.
struct Read {
  std::string path;
  std::uint64_t offset = 0;
  std::uint32_t len = 0;
  bool operator==(const Read&) const = default;
};
// Names the file by path, while Write and EndWrite carry only a number. That number is what the
// Handle alternative of DriveResult holds.
struct BeginWrite { std::string path; bool operator==(const BeginWrite&) const = default; };
// Unlike Read, this has no offset, so the message alone does not say where in the file its bytes
// belong.
struct Write {
  std::uint32_t handle = 0;
  Bytes data;
  bool operator==(const Write&) const = default;
};
struct EndWrite {
  std::uint32_t handle = 0;
  // False by default, so keeping the written data has to be asked for explicitly.
  bool commit = false;
  bool operator==(const EndWrite&) const = default;
};
struct Mkdir { std::string path; bool operator==(const Mkdir&) const = default; };
struct Delete { std::string path; bool operator==(const Delete&) const = default; };
struct Move {
  std::string from;
  std::string to;
  // False by default, so replacing an existing target has to be asked for explicitly.
  bool overwrite = false;
  bool operator==(const Move&) const = default;
};
struct Copy {
  std::string from;
  std::string to;
  bool overwrite = false;
  bool operator==(const Copy&) const = default;
};

struct Done { bool operator==(const Done&) const = default; };
struct Entry { FsEntry entry; bool operator==(const Entry&) const = default; };
struct Entries { std::vector<FsEntry> entries; bool operator==(const Entries&) const = default; };
struct Data { Bytes data; bool operator==(const Data&) const = default; };
struct Handle { std::uint32_t handle = 0; bool operator==(const Handle&) const = default; };
struct Error {
  // Starts as Failed, the general case, rather than as the enumerator with value 0, which would
  // claim NotFound.
  DriveErrorKind kind = DriveErrorKind::Failed;
  std::string message;
  bool operator==(const Error&) const = default;
};

}  // namespace drive

// One call on the controller's shared folders.
struct DriveOp {
  using Stat = drive::Stat;
  using List = drive::List;
  using Read = drive::Read;
  using BeginWrite = drive::BeginWrite;
  using Write = drive::Write;
  using EndWrite = drive::EndWrite;
  using Mkdir = drive::Mkdir;
  using Delete = drive::Delete;
  using Move = drive::Move;
  using Copy = drive::Copy;
  using Value = std::variant<Stat, List, Read, BeginWrite, Write, EndWrite, Mkdir, Delete, Move, Copy>;

  // A default-constructed DriveOp holds the first alternative, a Stat with an empty path; there is
  // no separate "no call" state.
  Value value;

  DriveOp() = default;
  // Lets any alternative convert directly, as in DriveOp op = drive::Mkdir{"a"}. Without the first
  // condition this template would beat the copy constructor for a non-const DriveOp and try to
  // build the variant from the wrapper itself.
  template <class T>
    requires(!std::is_same_v<std::remove_cvref_t<T>, DriveOp> && std::is_constructible_v<Value, T &&>)
  DriveOp(T&& v) : value(std::forward<T>(v)) {}  // NOLINT: implicit on purpose
  // Equal only when both hold the same alternative with equal fields, so a Mkdir and a Delete of
  // the same path differ.
  bool operator==(const DriveOp&) const = default;
};

// The answer to a DriveOp; any call can be answered with Error.
struct DriveResult {
  using Done = drive::Done;
  using Entry = drive::Entry;
  using Entries = drive::Entries;
  using Data = drive::Data;
  using Handle = drive::Handle;
  using Error = drive::Error;
  using Value = std::variant<Done, Entry, Entries, Data, Handle, Error>;

  // Done is the first alternative, so a default-constructed result reads as success. Code that
  // fails has to store an Error explicitly.
  Value value;

  DriveResult() = default;
  template <class T>
    requires(!std::is_same_v<std::remove_cvref_t<T>, DriveResult> && std::is_constructible_v<Value, T &&>)
  DriveResult(T&& v) : value(std::forward<T>(v)) {}  // NOLINT: implicit on purpose
  bool operator==(const DriveResult&) const = default;
};

// Alternatives of SessionMessage, named through it as SessionMessage::Ping and so on.
namespace session {

struct Monitors {
  std::vector<MonitorInfo> monitors;
  // Nothing ties this to the list: an empty list with current 0 is a representable value, so look
  // the monitor up before using it.
  std::uint32_t current = 0;
  bool operator==(const Monitors&) const = default;
};
struct VideoFrame {
  std::uint32_t monitor = 0;
  std::uint32_t width = 0;
  std::uint32_t height = 0;
  VideoCodec codec = VideoCodec::H264;
  // A keyframe can be decoded without the frames before it, while the others build on earlier
  // ones. Decoding therefore has to start at a keyframe.
  bool keyframe = false;
  std::uint64_t timestamp_ms = 0;
  Bytes data;  // one access unit, Annex B
  bool operator==(const VideoFrame&) const = default;
};
struct SelectMonitor { std::uint32_t id = 0; bool operator==(const SelectMonitor&) const = default; };
struct MouseMove {
  std::uint16_t x = 0;  // 0..65535 across the captured picture
  // Same 0..65535 scale as x, which keeps positions independent of the resolution at either end:
  // 32768 is about row 540 of a picture 1080 high.
  std::uint16_t y = 0;
  bool operator==(const MouseMove&) const = default;
};
// Carries its own position, so where a click lands does not depend on an earlier MouseMove.
struct MouseButton {
  Button button = Button::Left;
  bool down = false;
  std::uint16_t x = 0;
  std::uint16_t y = 0;
  bool operator==(const MouseButton&) const = default;
};
struct MouseWheel {
  std::int16_t delta_x = 0;
  std::int16_t delta_y = 0;
  bool operator==(const MouseWheel&) const = default;
};
// A scan code names a physical key rather than a character. The extended flag tells apart keys
// that share a code, such as left and right Ctrl.
struct Key {
  std::uint16_t scancode = 0;
  bool extended = false;
  bool down = false;
  bool operator==(const Key&) const = default;
};
struct CtrlAltDel { bool operator==(const CtrlAltDel&) const = default; };
struct RequestKeyframe { bool operator==(const RequestKeyframe&) const = default; };
struct Clipboard { std::string text; bool operator==(const Clipboard&) const = default; };
struct Ping { std::uint64_t counter = 0; bool operator==(const Ping&) const = default; };
// Has the same field as Ping, so a reply can repeat the counter and be paired with its request.
// The separate type gives it its own wire index.
struct Pong { std::uint64_t counter = 0; bool operator==(const Pong&) const = default; };
struct Close {
  CloseReason reason = CloseReason::ControllerClosed;
  bool operator==(const Close&) const = default;
};
struct DirectOffer { std::vector<SocketAddress> addrs; bool operator==(const DirectOffer&) const = default; };
// An empty list means the target cannot try a direct link.
struct DirectAnswer { std::vector<SocketAddress> addrs; bool operator==(const DirectAnswer&) const = default; };
struct DirectActive { bool operator==(const DirectActive&) const = default; };
struct DirectLost { bool operator==(const DirectLost&) const = default; };
struct ReleaseInput { bool operator==(const ReleaseInput&) const = default; };
struct Settings {
  std::vector<VideoCodec> codecs;  // in order of preference
  Quality quality = Quality::Balanced;
  // Zero fits the type, so a frame interval computed as 1000 / max_fps has to rule it out first.
  // The default of 30 gives 33 ms.
  std::uint8_t max_fps = 30;
  bool operator==(const Settings&) const = default;
};
struct Audio { bool enabled = false; bool operator==(const Audio&) const = default; };
// The request number also appears in FsListing, which lets an answer be matched to its question
// when several are open.
struct FsList {
  std::uint32_t request = 0;
  std::string path;  // empty: the user's root folders
  bool operator==(const FsList&) const = default;
};
struct FsMkdir {
  std::uint32_t request = 0;
  std::string path;
  bool operator==(const FsMkdir&) const = default;
};
struct FileGet {
  std::uint32_t transfer = 0;
  std::string path;
  bool operator==(const FileGet&) const = default;
};
struct Cursor {
  bool visible = false;
  // Without a shape the receiver has to go on using the last one it got, so that showing or hiding
  // the pointer needs no pixels.
  std::optional<CursorShape> shape;  // present when the image changed
  bool operator==(const Cursor&) const = default;
};
struct AudioPacket { Bytes data; bool operator==(const AudioPacket&) const = default; };
// The entry list is empty both for an empty folder and for a default-constructed answer, so check
// error rather than the list to detect failure.
struct FsListing {
  std::uint32_t request = 0;
  std::string path;
  std::vector<FsEntry> entries;
  std::optional<std::string> error;
  bool operator==(const FsListing&) const = default;
};
struct FsDone {
  std::uint32_t request = 0;
  std::optional<std::string> error;
  bool operator==(const FsDone&) const = default;
};
// Opens a transfer whose number recurs in FileData, FileEnd, FileDone and FileCancel. Chunks carry
// neither path nor offset, so a receiver needs the state set up here and has to take them in
// order.
struct FileStart {
  std::uint32_t transfer = 0;
  std::string path;
  std::uint64_t size = 0;
  bool operator==(const FileStart&) const = default;
};
struct FileData {
  std::uint32_t transfer = 0;
  Bytes data;
  bool operator==(const FileData&) const = default;
};
struct FileEnd { std::uint32_t transfer = 0; bool operator==(const FileEnd&) const = default; };
// The two optionals are independent and the type allows both or neither to be set. Test error
// first instead of inferring the outcome from saved_as.
struct FileDone {
  std::uint32_t transfer = 0;
  std::optional<std::string> error;
  std::optional<std::string> saved_as;
  bool operator==(const FileDone&) const = default;
};
struct FileCancel { std::uint32_t transfer = 0; bool operator==(const FileCancel&) const = default; };
struct SelectAll { bool operator==(const SelectAll&) const = default; };
// Differs from MouseMove in naming the monitor itself, so the position does not depend on which
// monitor is currently selected.
struct MouseMoveOn {
  std::uint32_t monitor = 0;
  std::uint16_t x = 0;
  std::uint16_t y = 0;
  bool operator==(const MouseMoveOn&) const = default;
};
struct MouseButtonOn {
  std::uint32_t monitor = 0;
  Button button = Button::Left;
  bool down = false;
  std::uint16_t x = 0;
  std::uint16_t y = 0;
  bool operator==(const MouseButtonOn&) const = default;
};
struct MonitorLayout { std::vector<MonitorRect> monitors; bool operator==(const MonitorLayout&) const = default; };
struct DriveShare { bool writable = false; bool operator==(const DriveShare&) const = default; };
struct DriveStop { bool operator==(const DriveStop&) const = default; };
// A default value has neither field set, meaning no drive letter and no error is reported.
struct DriveStatus {
  std::optional<std::string> drive;  // e.g. "X:" once mapped
  std::optional<std::string> error;
  bool operator==(const DriveStatus&) const = default;
};
struct DriveRequest {
  std::uint32_t request = 0;
  DriveOp op;
  bool operator==(const DriveRequest&) const = default;
};
// Carries the same request field as DriveRequest for pairing. Its result starts as Done, so fill
// it in before sending or a failure will look like success.
struct DriveReply {
  std::uint32_t request = 0;
  DriveResult result;
  bool operator==(const DriveReply&) const = default;
};

}  // namespace session

// Wraps the variant in a type of its own so that callers can build a message straight from an
// alternative, then test it with is() or read it with get_if().
struct SessionMessage {
  using Monitors = session::Monitors;
  using VideoFrame = session::VideoFrame;
  using SelectMonitor = session::SelectMonitor;
  using MouseMove = session::MouseMove;
  using MouseButton = session::MouseButton;
  using MouseWheel = session::MouseWheel;
  using Key = session::Key;
  using CtrlAltDel = session::CtrlAltDel;
  using RequestKeyframe = session::RequestKeyframe;
  using Clipboard = session::Clipboard;
  using Ping = session::Ping;
  using Pong = session::Pong;
  using Close = session::Close;
  using DirectOffer = session::DirectOffer;
  using DirectAnswer = session::DirectAnswer;
  using DirectActive = session::DirectActive;
  using DirectLost = session::DirectLost;
  using ReleaseInput = session::ReleaseInput;
  using Settings = session::Settings;
  using Audio = session::Audio;
  using FsList = session::FsList;
  using FsMkdir = session::FsMkdir;
  using FileGet = session::FileGet;
  using Cursor = session::Cursor;
  using AudioPacket = session::AudioPacket;
  using FsListing = session::FsListing;
  using FsDone = session::FsDone;
  using FileStart = session::FileStart;
  using FileData = session::FileData;
  using FileEnd = session::FileEnd;
  using FileDone = session::FileDone;
  using FileCancel = session::FileCancel;
  using SelectAll = session::SelectAll;
  using MouseMoveOn = session::MouseMoveOn;
  using MouseButtonOn = session::MouseButtonOn;
  using MonitorLayout = session::MonitorLayout;
  using DriveShare = session::DriveShare;
  using DriveStop = session::DriveStop;
  using DriveStatus = session::DriveStatus;
  using DriveRequest = session::DriveRequest;
  using DriveReply = session::DriveReply;

  // The order is the wire index.
  using Value = std::variant<Monitors, VideoFrame, SelectMonitor, MouseMove, MouseButton, MouseWheel, Key,
                             CtrlAltDel, RequestKeyframe, Clipboard, Ping, Pong, Close, DirectOffer,
                             DirectAnswer, DirectActive, DirectLost, ReleaseInput, Settings, Audio, FsList,
                             FsMkdir, FileGet, Cursor, AudioPacket, FsListing, FsDone, FileStart, FileData,
                             FileEnd, FileDone, FileCancel, SelectAll, MouseMoveOn, MouseButtonOn,
                             MonitorLayout, DriveShare, DriveStop, DriveStatus, DriveRequest, DriveReply>;

  // The held index is the number on the wire: Monitors is 0, Ping 10 and DriveReply 40. Add new
  // alternatives at the end, because inserting one earlier shifts every later index and the other
  // end would read those messages as different types.
  Value value;

  SessionMessage() = default;
  // The first condition keeps copies of a non-const SessionMessage away from this template, and
  // the second limits it to what the variant accepts, so an unrelated type is rejected at the
  // call.
  template <class T>
    requires(!std::is_same_v<std::remove_cvref_t<T>, SessionMessage> && std::is_constructible_v<Value, T &&>)
  SessionMessage(T&& v) : value(std::forward<T>(v)) {}  // NOLINT: implicit on purpose
  bool operator==(const SessionMessage&) const = default;

  // Naming a type that is not an alternative is a compile error, not a false result.
  template <class T>
  bool is() const { return std::holds_alternative<T>(value); }
  // Returns nullptr when another alternative is held. The pointer leads into this message, so it
  // dangles once the message is destroyed or given a different alternative.
  template <class T>
  const T* get_if() const { return std::get_if<T>(&value); }
  template <class T>
  T* get_if() { return std::get_if<T>(&value); }
};

// Computed from the variant, so it follows new alternatives by itself, unlike the enum counts
// above. It is 41 now, which makes 0 to 40 the valid wire indexes.
inline constexpr std::uint32_t kSessionMessageVariants = std::variant_size_v<SessionMessage::Value>;

// Exact number of bytes encode() produces, for callers that wrap a message in a larger buffer.
std::size_t encoded_size(const SessionMessage& message);

// Appends the message to a writer (pipe envelopes carry it after their own index).
void write(Writer& w, const SessionMessage& message);
// Reads one message from the reader's position.
Decoded<SessionMessage> read_session_message(Reader& r);

// The message's bytes, in one buffer reserved to its exact size.
Bytes encode(const SessionMessage& message);
// One message from the front of the input; bytes after it are ignored.
Decoded<SessionMessage> decode_session_message(ByteView input);

}  // namespace orvel::common
