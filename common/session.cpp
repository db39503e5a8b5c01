/*
 * Turns SessionMessage values into bytes and back. Writing puts the index of the alternative a
 * message holds, then that alternative's members; reading takes the index, picks the matching
 * reader from a table and reads the members in the same order. DriveOp and DriveResult are nested
 * variants that travel the same way inside their request and reply. The writing templates run with
 * either a Writer or a SizeCounter, so encode() measures and writes a message through the same
 * functions. The bytes carry no field names or types, so both halves must agree on the order and
 * type of every field.
 */
#include "common/session.hpp"

#include <array>
#include <type_traits>

namespace orvel::common {
namespace {

using M = SessionMessage;

// Same interface as Writer, counting bytes instead of writing them, so that encode() can
// reserve the exact size and copy bulk data only once.
struct SizeCounter {
  // Total so far. Each method below has to add exactly what the Writer method of the same name
  // appends, or encode() reserves the wrong size.
  std::size_t n = 0;
  void u8(std::uint8_t) { n += 1; }
  void boolean(bool) { n += 1; }
  // Integers wider than a byte are sent as varints, so their size depends on the value and not on
  // the declared type.
  void u16(std::uint16_t v) { n += varint_size(v); }
  void u32(std::uint32_t v) { n += varint_size(v); }
  void u64(std::uint64_t v) { n += varint_size(v); }
  void length(std::uint64_t v) { n += varint_size(v); }
  void count(std::uint64_t v) { n += varint_size(v); }
  void index(std::uint32_t v) { n += varint_size(v); }
  // Zigzag maps 0, -1, 1, -2 to 0, 1, 2, 3, which keeps small negative numbers as short as small
  // positive ones.
  void i16(std::int16_t v) { n += varint_size(zigzag(v)); }
  void i32(std::int32_t v) { n += varint_size(zigzag(v)); }
  void i64(std::int64_t v) { n += varint_size(zigzag(v)); }
  // Length prefix plus content: a five-byte string with a one-byte prefix counts 6.
  void string(std::string_view s) { n += varint_size(s.size()) + s.size(); }
  void bytes(ByteView b) { n += varint_size(b.size()) + b.size(); }
  void option_tag(bool) { n += 1; }
  // One byte tells the address family, then come 4 or 16 address bytes and the port as a varint.
  // An IPv4 address whose port needs two varint bytes counts 1 + 4 + 2 = 7.
  void socket_address(const SocketAddress& a) { n += 1 + (a.v6 ? 16 : 4) + varint_size(a.port); }
};

// The numeric value of the enumerator goes on the wire, so reordering an enum changes the format
// even though everything still compiles.
template <class E>
std::uint32_t idx(E e) {
  return static_cast<std::uint32_t>(e);
}

// ---- writing ----

template <class W>
void put(W& w, const MonitorInfo& m) {
  w.u32(m.id);
  w.string(m.name);
  w.u32(m.width);
  w.u32(m.height);
  w.boolean(m.primary);
}

template <class W>
void put(W& w, const MonitorRect& m) {
  w.u32(m.id);
  w.i32(m.x);
  w.i32(m.y);
  w.u32(m.width);
  w.u32(m.height);
}

// The pixel bytes carry their own length prefix; it is not derived from width and height.
template <class W>
void put(W& w, const CursorShape& c) {
  w.u16(c.width);
  w.u16(c.height);
  w.u16(c.hot_x);
  w.u16(c.hot_y);
  w.bytes(c.bgra);
}

template <class W>
void put(W& w, const FsEntry& e) {
  w.string(e.name);
  w.boolean(e.is_dir);
  w.u64(e.size);
  w.i64(e.modified);
}

// This overload and the next one give plain element types a put(), so that put_seq can treat them
// like the structs above.
template <class W>
void put(W& w, const SocketAddress& a) {
  w.socket_address(a);
}

template <class W>
void put(W& w, VideoCodec c) {
  w.index(idx(c));
}

// Writes the count, then the items; an empty vector is just the count 0. The put() for an element
// type must be declared above this point, since the call in the loop finds only overloads already
// visible here.
template <class W, class T>
void put_seq(W& w, const std::vector<T>& items) {
  w.count(items.size());
  for (const auto& item : items) put(w, item);
}

// An absent string is the tag alone, while a present empty one is the tag followed by a zero
// length, so the reader can tell the two apart.
template <class W>
void put_opt(W& w, const std::optional<std::string>& s) {
  w.option_tag(s.has_value());
  if (s) w.string(*s);
}

// Fields of each variant, in wire order; unit variants have none.
template <class W, class T>
  requires std::is_empty_v<T>
void fields(W&, const T&) {}

// Every alternative with members needs an overload here and a read_fields() further down.
// Forgetting one fails to compile, because each alternative is instantiated, but swapping two
// members of the same type on one side only compiles and exchanges their values.
template <class W> void fields(W& w, const DriveOp::Stat& v) { w.string(v.path); }
template <class W> void fields(W& w, const DriveOp::List& v) { w.string(v.path); }
template <class W> void fields(W& w, const DriveOp::Read& v) { w.string(v.path); w.u64(v.offset); w.u32(v.len); }
template <class W> void fields(W& w, const DriveOp::BeginWrite& v) { w.string(v.path); }
template <class W> void fields(W& w, const DriveOp::Write& v) { w.u32(v.handle); w.bytes(v.data); }
template <class W> void fields(W& w, const DriveOp::EndWrite& v) { w.u32(v.handle); w.boolean(v.commit); }
template <class W> void fields(W& w, const DriveOp::Mkdir& v) { w.string(v.path); }
template <class W> void fields(W& w, const DriveOp::Delete& v) { w.string(v.path); }
template <class W> void fields(W& w, const DriveOp::Move& v) { w.string(v.from); w.string(v.to); w.boolean(v.overwrite); }
template <class W> void fields(W& w, const DriveOp::Copy& v) { w.string(v.from); w.string(v.to); w.boolean(v.overwrite); }

template <class W> void fields(W& w, const DriveResult::Entry& v) { put(w, v.entry); }
template <class W> void fields(W& w, const DriveResult::Entries& v) { put_seq(w, v.entries); }
template <class W> void fields(W& w, const DriveResult::Data& v) { w.bytes(v.data); }
template <class W> void fields(W& w, const DriveResult::Handle& v) { w.u32(v.handle); }
template <class W> void fields(W& w, const DriveResult::Error& v) { w.index(idx(v.kind)); w.string(v.message); }

// Defined after every fields() overload: unqualified calls in templates see only what precedes
// the definition, and argument-dependent lookup skips this unnamed namespace.
template <class W, class V>
void put_enum(W& w, const V& value);

// These two let a nested variant be written with put() like any other member. They need only the
// declaration of put_enum above, as its body is instantiated later.
template <class W> void put(W& w, const DriveOp& op) { put_enum(w, op.value); }
template <class W> void put(W& w, const DriveResult& r) { put_enum(w, r.value); }

template <class W> void fields(W& w, const M::Monitors& v) { put_seq(w, v.monitors); w.u32(v.current); }
template <class W> void fields(W& w, const M::VideoFrame& v) {
  w.u32(v.monitor);
  w.u32(v.width);
  w.u32(v.height);
  w.index(idx(v.codec));
  w.boolean(v.keyframe);
  w.u64(v.timestamp_ms);
  w.bytes(v.data);
}
template <class W> void fields(W& w, const M::SelectMonitor& v) { w.u32(v.id); }
template <class W> void fields(W& w, const M::MouseMove& v) { w.u16(v.x); w.u16(v.y); }
template <class W> void fields(W& w, const M::MouseButton& v) {
  w.index(idx(v.button));
  w.boolean(v.down);
  w.u16(v.x);
  w.u16(v.y);
}
template <class W> void fields(W& w, const M::MouseWheel& v) { w.i16(v.delta_x); w.i16(v.delta_y); }
template <class W> void fields(W& w, const M::Key& v) { w.u16(v.scancode); w.boolean(v.extended); w.boolean(v.down); }
template <class W> void fields(W& w, const M::Clipboard& v) { w.string(v.text); }
template <class W> void fields(W& w, const M::Ping& v) { w.u64(v.counter); }
template <class W> void fields(W& w, const M::Pong& v) { w.u64(v.counter); }
template <class W> void fields(W& w, const M::Close& v) { w.index(idx(v.reason)); }
template <class W> void fields(W& w, const M::DirectOffer& v) { put_seq(w, v.addrs); }
template <class W> void fields(W& w, const M::DirectAnswer& v) { put_seq(w, v.addrs); }
// max_fps is written as one raw byte, unlike the wider integers, so its reader must be u8 too.
template <class W> void fields(W& w, const M::Settings& v) {
  put_seq(w, v.codecs);
  w.index(idx(v.quality));
  w.u8(v.max_fps);
}
template <class W> void fields(W& w, const M::Audio& v) { w.boolean(v.enabled); }
template <class W> void fields(W& w, const M::FsList& v) { w.u32(v.request); w.string(v.path); }
template <class W> void fields(W& w, const M::FsMkdir& v) { w.u32(v.request); w.string(v.path); }
template <class W> void fields(W& w, const M::FileGet& v) { w.u32(v.transfer); w.string(v.path); }
// put_opt handles strings only, so the option is spelled out here: a tag, then the shape if there
// is one. The visible flag is independent of it, so a hidden cursor may still carry a shape.
template <class W> void fields(W& w, const M::Cursor& v) {
  w.boolean(v.visible);
  w.option_tag(v.shape.has_value());
  if (v.shape) put(w, *v.shape);
}
template <class W> void fields(W& w, const M::AudioPacket& v) { w.bytes(v.data); }
template <class W> void fields(W& w, const M::FsListing& v) {
  w.u32(v.request);
  w.string(v.path);
  put_seq(w, v.entries);
  put_opt(w, v.error);
}
template <class W> void fields(W& w, const M::FsDone& v) { w.u32(v.request); put_opt(w, v.error); }
template <class W> void fields(W& w, const M::FileStart& v) { w.u32(v.transfer); w.string(v.path); w.u64(v.size); }
template <class W> void fields(W& w, const M::FileData& v) { w.u32(v.transfer); w.bytes(v.data); }
template <class W> void fields(W& w, const M::FileEnd& v) { w.u32(v.transfer); }
// Each option has its own tag, so all four combinations can be told apart. With transfer 7 and
// both absent, the fields take three bytes: the id and two tags.
template <class W> void fields(W& w, const M::FileDone& v) {
  w.u32(v.transfer);
  put_opt(w, v.error);
  put_opt(w, v.saved_as);
}
template <class W> void fields(W& w, const M::FileCancel& v) { w.u32(v.transfer); }
template <class W> void fields(W& w, const M::MouseMoveOn& v) { w.u32(v.monitor); w.u16(v.x); w.u16(v.y); }
template <class W> void fields(W& w, const M::MouseButtonOn& v) {
  w.u32(v.monitor);
  w.index(idx(v.button));
  w.boolean(v.down);
  w.u16(v.x);
  w.u16(v.y);
}
template <class W> void fields(W& w, const M::MonitorLayout& v) { put_seq(w, v.monitors); }
template <class W> void fields(W& w, const M::DriveShare& v) { w.boolean(v.writable); }
template <class W> void fields(W& w, const M::DriveStatus& v) { put_opt(w, v.drive); put_opt(w, v.error); }
// Nesting gives the sequence outer index, request number, index of the operation, fields of the
// operation. No length surrounds the inner part, so a reader that cannot decode the operation
// cannot skip it either.
template <class W> void fields(W& w, const M::DriveRequest& v) { w.u32(v.request); put(w, v.op); }
template <class W> void fields(W& w, const M::DriveReply& v) { w.u32(v.request); put(w, v.result); }

// The position of a type in the variant is its number on the wire. Appending an alternative keeps
// the existing numbers, while inserting, removing or moving one renumbers those after it. The
// variant must hold a value, otherwise std::visit throws.
template <class W, class V>
void put_enum(W& w, const V& value) {
  w.index(static_cast<std::uint32_t>(value.index()));
  std::visit([&w](const auto& alt) { fields(w, alt); }, value);
}

// ---- reading ----

template <class E, std::uint32_t N>
Decoded<E> read_enum(Reader& r) {
  // The cast relies on index(N) failing for values of N and above. N is therefore the number of
  // enumerators, not the highest one, and has to grow with the enum.
  ORVEL_TRY(auto i, r.index(N));
  return static_cast<E>(i);
}

// Mirror of put_opt. The string is read only if the tag says it is there; otherwise the next byte
// already belongs to the following field.
Decoded<std::optional<std::string>> read_opt_string(Reader& r) {
  ORVEL_TRY(bool present, r.option_tag());
  if (!present) return std::optional<std::string>{};
  ORVEL_TRY(auto s, r.string());
  return std::optional<std::string>(std::move(s));
}

// The pattern of all struct readers: fill a local in wire order and return at the first failed
// read, so the caller gets either a complete value or the error.
Decoded<MonitorInfo> read_monitor_info(Reader& r) {
  MonitorInfo m;
  ORVEL_TRY(m.id, r.u32());
  ORVEL_TRY(m.name, r.string());
  ORVEL_TRY(m.width, r.u32());
  ORVEL_TRY(m.height, r.u32());
  ORVEL_TRY(m.primary, r.boolean());
  return m;
}

// Position is signed and size unsigned, as in the matching put(); reading x with u32 would skip
// the zigzag step and turn -1 into 1.
Decoded<MonitorRect> read_monitor_rect(Reader& r) {
  MonitorRect m;
  ORVEL_TRY(m.id, r.u32());
  ORVEL_TRY(m.x, r.i32());
  ORVEL_TRY(m.y, r.i32());
  ORVEL_TRY(m.width, r.u32());
  ORVEL_TRY(m.height, r.u32());
  return m;
}

Decoded<CursorShape> read_cursor_shape(Reader& r) {
  CursorShape c;
  ORVEL_TRY(c.width, r.u16());
  ORVEL_TRY(c.height, r.u16());
  ORVEL_TRY(c.hot_x, r.u16());
  ORVEL_TRY(c.hot_y, r.u16());
  ORVEL_TRY(c.bgra, r.bytes());
  return c;
}

Decoded<FsEntry> read_fs_entry(Reader& r) {
  FsEntry e;
  ORVEL_TRY(e.name, r.string());
  ORVEL_TRY(e.is_dir, r.boolean());
  ORVEL_TRY(e.size, r.u64());
  ORVEL_TRY(e.modified, r.i64());
  return e;
}

// Shared by DriveResult::Entries and FsListing, so a change to the entry format affects both.
Decoded<std::vector<FsEntry>> read_fs_entries(Reader& r) { return r.sequence<FsEntry>(read_fs_entry); }

// The lambda turns the member function socket_address into the callable on a Reader that
// sequence() is given for each item.
Decoded<std::vector<SocketAddress>> read_addrs(Reader& r) {
  return r.sequence<SocketAddress>([](Reader& rr) { return rr.socket_address(); });
}

// Functions cannot be overloaded on return type alone, so an empty tag argument names the type
// that read_fields() should produce.
template <class T>
using Tag = std::type_identity<T>;

// Alternatives without members consume no input; their index alone identifies them. This one
// template serves all of them, as its counterpart in the writing half does.
template <class T>
  requires std::is_empty_v<T>
Decoded<T> read_fields(Reader&, Tag<T>) {
  return T{};
}

// Alternatives with a single member are read into a local and moved into the result; the ones with
// more are default-constructed and filled member by member.
Decoded<DriveOp::Stat> read_fields(Reader& r, Tag<DriveOp::Stat>) {
  ORVEL_TRY(auto path, r.string());
  return DriveOp::Stat{std::move(path)};
}
Decoded<DriveOp::List> read_fields(Reader& r, Tag<DriveOp::List>) {
  ORVEL_TRY(auto path, r.string());
  return DriveOp::List{std::move(path)};
}
Decoded<DriveOp::Read> read_fields(Reader& r, Tag<DriveOp::Read>) {
  DriveOp::Read v;
  ORVEL_TRY(v.path, r.string());
  ORVEL_TRY(v.offset, r.u64());
  ORVEL_TRY(v.len, r.u32());
  return v;
}
Decoded<DriveOp::BeginWrite> read_fields(Reader& r, Tag<DriveOp::BeginWrite>) {
  ORVEL_TRY(auto path, r.string());
  return DriveOp::BeginWrite{std::move(path)};
}
Decoded<DriveOp::Write> read_fields(Reader& r, Tag<DriveOp::Write>) {
  DriveOp::Write v;
  ORVEL_TRY(v.handle, r.u32());
  ORVEL_TRY(v.data, r.bytes());
  return v;
}
Decoded<DriveOp::EndWrite> read_fields(Reader& r, Tag<DriveOp::EndWrite>) {
  DriveOp::EndWrite v;
  ORVEL_TRY(v.handle, r.u32());
  ORVEL_TRY(v.commit, r.boolean());
  return v;
}
Decoded<DriveOp::Mkdir> read_fields(Reader& r, Tag<DriveOp::Mkdir>) {
  ORVEL_TRY(auto path, r.string());
  return DriveOp::Mkdir{std::move(path)};
}
Decoded<DriveOp::Delete> read_fields(Reader& r, Tag<DriveOp::Delete>) {
  ORVEL_TRY(auto path, r.string());
  return DriveOp::Delete{std::move(path)};
}
// The source path comes before the destination. Both are strings, so an exchange of these two
// lines would go unnoticed by the compiler and reverse the operation.
Decoded<DriveOp::Move> read_fields(Reader& r, Tag<DriveOp::Move>) {
  DriveOp::Move v;
  ORVEL_TRY(v.from, r.string());
  ORVEL_TRY(v.to, r.string());
  ORVEL_TRY(v.overwrite, r.boolean());
  return v;
}
Decoded<DriveOp::Copy> read_fields(Reader& r, Tag<DriveOp::Copy>) {
  DriveOp::Copy v;
  ORVEL_TRY(v.from, r.string());
  ORVEL_TRY(v.to, r.string());
  ORVEL_TRY(v.overwrite, r.boolean());
  return v;
}

Decoded<DriveResult::Entry> read_fields(Reader& r, Tag<DriveResult::Entry>) {
  ORVEL_TRY(auto e, read_fs_entry(r));
  return DriveResult::Entry{std::move(e)};
}
Decoded<DriveResult::Entries> read_fields(Reader& r, Tag<DriveResult::Entries>) {
  ORVEL_TRY(auto e, read_fs_entries(r));
  return DriveResult::Entries{std::move(e)};
}
Decoded<DriveResult::Data> read_fields(Reader& r, Tag<DriveResult::Data>) {
  ORVEL_TRY(auto d, r.bytes());
  return DriveResult::Data{std::move(d)};
}
Decoded<DriveResult::Handle> read_fields(Reader& r, Tag<DriveResult::Handle>) {
  ORVEL_TRY(auto h, r.u32());
  return DriveResult::Handle{h};
}
Decoded<DriveResult::Error> read_fields(Reader& r, Tag<DriveResult::Error>) {
  DriveResult::Error v;
  // The extra parentheses are needed because ORVEL_TRY is a macro: the preprocessor would
  // otherwise take the comma between the template arguments as a separator of macro arguments.
  ORVEL_TRY(v.kind, (read_enum<DriveErrorKind, kDriveErrorKindCount>(r)));
  ORVEL_TRY(v.message, r.string());
  return v;
}

// Defined after every read_fields() overload, for the same reason as put_enum.
template <class Outer>
Decoded<Outer> read_variant(Reader& r);

Decoded<M::Monitors> read_fields(Reader& r, Tag<M::Monitors>) {
  M::Monitors v;
  ORVEL_TRY(v.monitors, r.sequence<MonitorInfo>(read_monitor_info));
  // Taken as sent; it is not compared with the ids in the list.
  ORVEL_TRY(v.current, r.u32());
  return v;
}
Decoded<M::VideoFrame> read_fields(Reader& r, Tag<M::VideoFrame>) {
  M::VideoFrame v;
  ORVEL_TRY(v.monitor, r.u32());
  ORVEL_TRY(v.width, r.u32());
  ORVEL_TRY(v.height, r.u32());
  ORVEL_TRY(v.codec, (read_enum<VideoCodec, kVideoCodecCount>(r)));
  ORVEL_TRY(v.keyframe, r.boolean());
  ORVEL_TRY(v.timestamp_ms, r.u64());
  ORVEL_TRY(v.data, r.bytes());
  return v;
}
Decoded<M::SelectMonitor> read_fields(Reader& r, Tag<M::SelectMonitor>) {
  ORVEL_TRY(auto id, r.u32());
  return M::SelectMonitor{id};
}
Decoded<M::MouseMove> read_fields(Reader& r, Tag<M::MouseMove>) {
  M::MouseMove v;
  ORVEL_TRY(v.x, r.u16());
  ORVEL_TRY(v.y, r.u16());
  return v;
}
Decoded<M::MouseButton> read_fields(Reader& r, Tag<M::MouseButton>) {
  M::MouseButton v;
  ORVEL_TRY(v.button, (read_enum<Button, kButtonCount>(r)));
  ORVEL_TRY(v.down, r.boolean());
  ORVEL_TRY(v.x, r.u16());
  ORVEL_TRY(v.y, r.u16());
  return v;
}
Decoded<M::MouseWheel> read_fields(Reader& r, Tag<M::MouseWheel>) {
  M::MouseWheel v;
  ORVEL_TRY(v.delta_x, r.i16());
  ORVEL_TRY(v.delta_y, r.i16());
  return v;
}
Decoded<M::Key> read_fields(Reader& r, Tag<M::Key>) {
  M::Key v;
  ORVEL_TRY(v.scancode, r.u16());
  ORVEL_TRY(v.extended, r.boolean());
  ORVEL_TRY(v.down, r.boolean());
  return v;
}
Decoded<M::Clipboard> read_fields(Reader& r, Tag<M::Clipboard>) {
  ORVEL_TRY(auto text, r.string());
  return M::Clipboard{std::move(text)};
}
Decoded<M::Ping> read_fields(Reader& r, Tag<M::Ping>) {
  ORVEL_TRY(auto c, r.u64());
  return M::Ping{c};
}
Decoded<M::Pong> read_fields(Reader& r, Tag<M::Pong>) {
  ORVEL_TRY(auto c, r.u64());
  return M::Pong{c};
}
Decoded<M::Close> read_fields(Reader& r, Tag<M::Close>) {
  ORVEL_TRY(auto reason, (read_enum<CloseReason, kCloseReasonCount>(r)));
  return M::Close{reason};
}
Decoded<M::DirectOffer> read_fields(Reader& r, Tag<M::DirectOffer>) {
  ORVEL_TRY(auto a, read_addrs(r));
  return M::DirectOffer{std::move(a)};
}
Decoded<M::DirectAnswer> read_fields(Reader& r, Tag<M::DirectAnswer>) {
  ORVEL_TRY(auto a, read_addrs(r));
  return M::DirectAnswer{std::move(a)};
}
Decoded<M::Settings> read_fields(Reader& r, Tag<M::Settings>) {
  M::Settings v;
  // Here the reader itself is passed, not its result, and sequence() calls it for each item. One
  // unknown codec therefore fails the whole message instead of being left out of the list. The
  // comma needs no extra parentheses, since those of the call already enclose it.
  ORVEL_TRY(v.codecs, r.sequence<VideoCodec>(read_enum<VideoCodec, kVideoCodecCount>));
  ORVEL_TRY(v.quality, (read_enum<Quality, kQualityCount>(r)));
  ORVEL_TRY(v.max_fps, r.u8());
  return v;
}
Decoded<M::Audio> read_fields(Reader& r, Tag<M::Audio>) {
  ORVEL_TRY(auto enabled, r.boolean());
  return M::Audio{enabled};
}
Decoded<M::FsList> read_fields(Reader& r, Tag<M::FsList>) {
  M::FsList v;
  ORVEL_TRY(v.request, r.u32());
  ORVEL_TRY(v.path, r.string());
  return v;
}
Decoded<M::FsMkdir> read_fields(Reader& r, Tag<M::FsMkdir>) {
  M::FsMkdir v;
  ORVEL_TRY(v.request, r.u32());
  ORVEL_TRY(v.path, r.string());
  return v;
}
Decoded<M::FileGet> read_fields(Reader& r, Tag<M::FileGet>) {
  M::FileGet v;
  ORVEL_TRY(v.transfer, r.u32());
  ORVEL_TRY(v.path, r.string());
  return v;
}
Decoded<M::Cursor> read_fields(Reader& r, Tag<M::Cursor>) {
  M::Cursor v;
  ORVEL_TRY(v.visible, r.boolean());
  ORVEL_TRY(bool present, r.option_tag());
  // Without a shape the member keeps its default, an empty optional; assigning the decoded shape
  // engages it.
  if (present) {
    ORVEL_TRY(v.shape, read_cursor_shape(r));
  }
  return v;
}
Decoded<M::AudioPacket> read_fields(Reader& r, Tag<M::AudioPacket>) {
  ORVEL_TRY(auto d, r.bytes());
  return M::AudioPacket{std::move(d)};
}
Decoded<M::FsListing> read_fields(Reader& r, Tag<M::FsListing>) {
  M::FsListing v;
  ORVEL_TRY(v.request, r.u32());
  ORVEL_TRY(v.path, r.string());
  ORVEL_TRY(v.entries, read_fs_entries(r));
  ORVEL_TRY(v.error, read_opt_string(r));
  return v;
}
Decoded<M::FsDone> read_fields(Reader& r, Tag<M::FsDone>) {
  M::FsDone v;
  ORVEL_TRY(v.request, r.u32());
  ORVEL_TRY(v.error, read_opt_string(r));
  return v;
}
Decoded<M::FileStart> read_fields(Reader& r, Tag<M::FileStart>) {
  M::FileStart v;
  ORVEL_TRY(v.transfer, r.u32());
  ORVEL_TRY(v.path, r.string());
  ORVEL_TRY(v.size, r.u64());
  return v;
}
Decoded<M::FileData> read_fields(Reader& r, Tag<M::FileData>) {
  M::FileData v;
  ORVEL_TRY(v.transfer, r.u32());
  ORVEL_TRY(v.data, r.bytes());
  return v;
}
Decoded<M::FileEnd> read_fields(Reader& r, Tag<M::FileEnd>) {
  ORVEL_TRY(auto t, r.u32());
  return M::FileEnd{t};
}
Decoded<M::FileDone> read_fields(Reader& r, Tag<M::FileDone>) {
  M::FileDone v;
  ORVEL_TRY(v.transfer, r.u32());
  // Both options have the same type, so only the order tells them apart: error first, then
  // saved_as, as in fields().
  ORVEL_TRY(v.error, read_opt_string(r));
  ORVEL_TRY(v.saved_as, read_opt_string(r));
  return v;
}
Decoded<M::FileCancel> read_fields(Reader& r, Tag<M::FileCancel>) {
  ORVEL_TRY(auto t, r.u32());
  return M::FileCancel{t};
}
Decoded<M::MouseMoveOn> read_fields(Reader& r, Tag<M::MouseMoveOn>) {
  M::MouseMoveOn v;
  ORVEL_TRY(v.monitor, r.u32());
  ORVEL_TRY(v.x, r.u16());
  ORVEL_TRY(v.y, r.u16());
  return v;
}
Decoded<M::MouseButtonOn> read_fields(Reader& r, Tag<M::MouseButtonOn>) {
  M::MouseButtonOn v;
  ORVEL_TRY(v.monitor, r.u32());
  ORVEL_TRY(v.button, (read_enum<Button, kButtonCount>(r)));
  ORVEL_TRY(v.down, r.boolean());
  ORVEL_TRY(v.x, r.u16());
  ORVEL_TRY(v.y, r.u16());
  return v;
}
Decoded<M::MonitorLayout> read_fields(Reader& r, Tag<M::MonitorLayout>) {
  ORVEL_TRY(auto m, r.sequence<MonitorRect>(read_monitor_rect));
  return M::MonitorLayout{std::move(m)};
}
Decoded<M::DriveShare> read_fields(Reader& r, Tag<M::DriveShare>) {
  ORVEL_TRY(auto w, r.boolean());
  return M::DriveShare{w};
}
Decoded<M::DriveStatus> read_fields(Reader& r, Tag<M::DriveStatus>) {
  M::DriveStatus v;
  ORVEL_TRY(v.drive, read_opt_string(r));
  ORVEL_TRY(v.error, read_opt_string(r));
  return v;
}
Decoded<M::DriveRequest> read_fields(Reader& r, Tag<M::DriveRequest>) {
  M::DriveRequest v;
  ORVEL_TRY(v.request, r.u32());
  // Reads the inner index and fields from the same Reader, continuing right after the request
  // number. An error in the operation becomes the error of the whole message.
  ORVEL_TRY(v.op, read_variant<DriveOp>(r));
  return v;
}
Decoded<M::DriveReply> read_fields(Reader& r, Tag<M::DriveReply>) {
  M::DriveReply v;
  ORVEL_TRY(v.request, r.u32());
  ORVEL_TRY(v.result, read_variant<DriveResult>(r));
  return v;
}

// Binds one index to the type at that position and wraps the result in Outer. Every instance for
// the same Outer has the same signature, which lets them share an array of function pointers.
template <class Outer, std::size_t I>
Decoded<Outer> read_alternative(Reader& r) {
  using Alt = std::variant_alternative_t<I, typename Outer::Value>;
  // The tag selects the overload. As with put_seq, only overloads declared above are found, so a
  // new read_fields() has to go before this template.
  ORVEL_TRY(auto v, read_fields(r, Tag<Alt>{}));
  return Outer(std::move(v));
}

// Expands the indexes in ascending order, so slot i of the array reads alternative i, the same
// number that put_enum writes.
template <class Outer, std::size_t... I>
constexpr auto alternative_readers(std::index_sequence<I...>) {
  return std::array<Decoded<Outer> (*)(Reader&), sizeof...(I)>{&read_alternative<Outer, I>...};
}

// Reads an enum of data-carrying variants: the index picks the alternative of Outer::Value.
template <class Outer>
Decoded<Outer> read_variant(Reader& r) {
  constexpr std::size_t N = std::variant_size_v<typename Outer::Value>;
  // Turns the index known only at run time into a call of a function chosen by type. The table is
  // built at compile time from the variant, so a new alternative gets its slot without a change
  // here.
  static constexpr auto table = alternative_readers<Outer>(std::make_index_sequence<N>{});
  // The subscript below has no bounds check of its own and depends on index(N) refusing anything
  // from N up.
  ORVEL_TRY(auto i, r.index(static_cast<std::uint32_t>(N)));
  return table[i](r);
}

}  // namespace

// Runs the real writing code against the counter, so the result follows the format without a
// separate size calculation. Bulk data adds its length and is not copied.
std::size_t encoded_size(const SessionMessage& message) {
  SizeCounter c;
  put_enum(c, message.value);
  return c.n;
}

// Appends to whatever the writer already holds and reserves nothing; encode() is the variant that
// sizes its own buffer.
void write(Writer& w, const SessionMessage& message) { put_enum(w, message.value); }

// Consumes one message and leaves the reader just behind it, so the caller can go on reading from
// there.
Decoded<SessionMessage> read_session_message(Reader& r) { return read_variant<SessionMessage>(r); }

// Walks the message twice, first to count and then to write, so that large frames or file blocks
// do not make the buffer grow on the way.
Bytes encode(const SessionMessage& message) {
  Writer w(encoded_size(message));
  put_enum(w, message.value);
  return w.take();
}

// Decodes the message at the start of the input. Bytes behind it are not examined, and the caller
// is not told of them; use read_session_message with an own Reader where that matters.
Decoded<SessionMessage> decode_session_message(ByteView input) {
  Reader r(input);
  return read_session_message(r);
}

}  // namespace orvel::common
