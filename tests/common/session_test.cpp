/*
 * Checks the session message codec from several sides that back each other up. One list of samples
 * feeds the coverage count and the round trip, so a variant absent from the list fails the count
 * instead of going untested. Fixed byte strings then pin the wire format, which a round trip alone
 * cannot do, since encoder and decoder could change together. The remaining tests fix which error
 * each kind of bad input gives, which odd values still decode, and that a message can sit inside a
 * larger buffer.
 */
#include "common/session.hpp"

#include <gtest/gtest.h>

#include <cstdint>
#include <limits>
#include <set>
#include <vector>

namespace orvel::common {
namespace {

using M = SessionMessage;

// Shared by the samples and the exact-bytes table, so changing a field here also changes the
// expected bytes of the "fs entry" row.
FsEntry file_entry() { return FsEntry{"a.t", false, 5, 1'700'000'000}; }

// At least one message of every variant, with fields away from their defaults, plus every
// drive operation and drive result.
std::vector<SessionMessage> samples() {
  std::array<std::uint8_t, 16> v6{0x20, 0x01, 0x0d, 0xb8};
  v6[15] = 7;
  // Values sit at the edges of their types where that matters: 2^40 and 2^33 need more than 32
  // bits, and -2147483647 - 1 is the lowest 32-bit integer, spelled this way because 2147483648
  // does not fit an int. Optional fields appear both set and empty, so both option tags are
  // written.
  return {
      M::Monitors{{{1, "Dell U2720Q", 3840, 2160, true}, {2, "", 1920, 1080, false}}, 2},
      M::VideoFrame{3, 1920, 1080, VideoCodec::Hevc, true, 1'234'567'890'123ULL, {0, 0, 0, 1, 0x65, 0xFF}},
      M::SelectMonitor{std::numeric_limits<std::uint32_t>::max()},
      M::MouseMove{65535, 12345},
      M::MouseButton{Button::X2, true, 100, 200},
      M::MouseWheel{-32768, 32767},
      M::Key{0xE05B, true, false},
      M::CtrlAltDel{},
      M::RequestKeyframe{},
      M::Clipboard{"héllo\nwörld ✓"},
      M::Ping{std::numeric_limits<std::uint64_t>::max()},
      M::Pong{300},
      M::Close{CloseReason::Error},
      M::DirectOffer{{SocketAddress::ipv4({192, 0, 2, 1}, 443), SocketAddress::ipv6(v6, 65535)}},
      M::DirectAnswer{},
      M::DirectActive{},
      M::DirectLost{},
      M::ReleaseInput{},
      M::Settings{{VideoCodec::Hevc, VideoCodec::H264}, Quality::Quality, 60},
      M::Audio{true},
      M::FsList{9, "C:\\Users\\me"},
      M::FsMkdir{10, "C:\\new\\deep"},
      M::FileGet{11, "/home/me/report.pdf"},
      M::Cursor{true, CursorShape{2, 1, 1, 0, {1, 2, 3, 4, 5, 6, 7, 8}}},
      M::Cursor{false, std::nullopt},
      M::AudioPacket{{0xFC, 0xFF, 0xFE}},
      M::FsListing{12, "/", {file_entry(), FsEntry{"dir", true, 0, -5}}, std::nullopt},
      M::FsListing{13, "/nope", {}, "The folder does not exist."},
      M::FsDone{14, std::nullopt},
      M::FsDone{15, "Access denied."},
      M::FileStart{16, "big.iso", std::uint64_t{1} << 40},
      M::FileData{16, {9, 8, 7}},
      M::FileEnd{16},
      M::FileDone{16, std::nullopt, "C:\\Downloads\\big (1).iso"},
      M::FileDone{17, "The file arrived incomplete.", std::nullopt},
      M::FileCancel{18},
      M::SelectAll{},
      M::MouseMoveOn{2, 1, 65535},
      M::MouseButtonOn{2, Button::Middle, true, 3, 4},
      M::MonitorLayout{{{1, -1920, 0, 1920, 1080}, {2, 0, -2147483647 - 1, 2560, 1440}}},
      M::DriveShare{true},
      M::DriveStop{},
      M::DriveStatus{"X:", std::nullopt},
      M::DriveStatus{std::nullopt, "no drive letter is free"},
      M::DriveRequest{1, DriveOp::Stat{"/a"}},
      M::DriveRequest{2, DriveOp::List{"/"}},
      M::DriveRequest{3, DriveOp::Read{"a", 1ULL << 33, 65536}},
      M::DriveRequest{4, DriveOp::BeginWrite{"/b"}},
      M::DriveRequest{5, DriveOp::Write{7, {1, 2, 3}}},
      M::DriveRequest{6, DriveOp::EndWrite{7, true}},
      M::DriveRequest{7, DriveOp::Mkdir{"/c"}},
      M::DriveRequest{8, DriveOp::Delete{"/d"}},
      M::DriveRequest{9, DriveOp::Move{"/e", "/f", true}},
      M::DriveRequest{10, DriveOp::Copy{"/g", "/h", false}},
      M::DriveReply{1, DriveResult::Done{}},
      M::DriveReply{2, DriveResult::Entry{file_entry()}},
      M::DriveReply{3, DriveResult::Entries{{file_entry(), FsEntry{"z", true, 0, 0}}}},
      M::DriveReply{4, DriveResult::Data{{0, 1, 2}}},
      M::DriveReply{5, DriveResult::Handle{42}},
      M::DriveReply{6, DriveResult::Error{DriveErrorKind::Conflict, "busy"}},
  };
}

TEST(SessionMessageCodec, SamplesCoverEveryVariant) {
  // Sets of indexes, so several samples of one variant count once. A new variant, drive operation
  // or drive result needs a sample above and a higher count below.
  std::set<std::size_t> variants, ops, results;
  for (const auto& m : samples()) {
    variants.insert(m.value.index());
    if (auto* r = m.get_if<M::DriveRequest>()) ops.insert(r->op.value.index());
    if (auto* r = m.get_if<M::DriveReply>()) results.insert(r->result.value.index());
  }
  EXPECT_EQ(variants.size(), 41u);
  EXPECT_EQ(ops.size(), 10u);
  EXPECT_EQ(results.size(), 6u);
}

TEST(SessionMessageCodec, EveryVariantRoundTrips) {
  for (const auto& m : samples()) {
    SCOPED_TRACE(m.value.index());
    Bytes b = encode(m);
    // encoded_size must agree with what encode really writes, for each sample.
    EXPECT_EQ(b.size(), encoded_size(m));
    ASSERT_FALSE(b.empty());
    // The message starts with its variant index as a varint. All 41 indexes are below 128, so it
    // takes a single byte; reordering the variants would change the wire format.
    EXPECT_EQ(b[0], m.value.index());
    EXPECT_EQ(decode_session_message(b), m);

    // Bytes after a complete message are no part of it.
    Bytes longer = b;
    longer.insert(longer.end(), {0xFF, 0x02, 0x80});
    EXPECT_EQ(decode_session_message(longer), m);

    // Reader and writer agree on every field: any cut inside the message is a truncation.
    for (std::size_t n = 0; n < b.size(); ++n) {
      // Starts at n = 0, so the empty buffer is covered too. Because each prefix must fail, a
      // trailing field cannot be treated as optional by the reader: a message without its last
      // byte is an error, not a shorter message.
      auto d = decode_session_message(ByteView(b.data(), n));
      ASSERT_FALSE(d) << "decoded from a prefix of " << n << " bytes";
      EXPECT_EQ(d.error(), DecodeError::Truncated) << n;
    }
  }
}

TEST(SessionMessageCodec, ExactBytes) {
  struct Case {
    const char* what;
    SessionMessage message;
    Bytes bytes;
  };
  // Plain numbers are varints, low seven bits first: 300 is 0xAC 0x02. Signed ones are zigzag
  // coded first, n >= 0 to 2n and n < 0 to -2n - 1: the wheel's -1 becomes 1, its 120 becomes 240
  // or 0xF0 0x01, and the layout's x of -1920 becomes 3839 or 0xFF 0x1D. The width beside it is
  // unsigned, so 1920 stays 1920, or 0x80 0x0F. Strings and lists start with their length, options
  // with a 0 or 1 tag.
  const std::vector<Case> cases = {
      {"ping 300", M::Ping{300}, {0x0A, 0xAC, 0x02}},
      {"close shutdown", M::Close{CloseReason::Shutdown}, {0x0C, 0x02}},
      {"drive stop", M::DriveStop{}, {0x25}},
      {"no monitors", M::Monitors{{}, 0}, {0x00, 0x00, 0x00}},
      {"monitors", M::Monitors{{{1, "A", 800, 600, true}}, 1},
       {0x00, 0x01, 0x01, 0x01, 'A', 0xA0, 0x06, 0xD8, 0x04, 0x01, 0x01}},
      {"wheel", M::MouseWheel{-1, 120}, {0x05, 0x01, 0xF0, 0x01}},
      {"key", M::Key{0x1D, false, true}, {0x06, 0x1D, 0x00, 0x01}},
      {"settings", M::Settings{{VideoCodec::Hevc, VideoCodec::H264}, Quality::Balanced, 30},
       {0x12, 0x02, 0x01, 0x00, 0x01, 0x1E}},
      {"direct offer", M::DirectOffer{{SocketAddress::ipv4({192, 0, 2, 1}, 443)}},
       {0x0D, 0x01, 0x00, 0xC0, 0x00, 0x02, 0x01, 0xBB, 0x03}},
      {"direct answer empty", M::DirectAnswer{}, {0x0E, 0x00}},
      {"drive read", M::DriveRequest{3, DriveOp::Read{"a", 0, 65536}},
       {0x27, 0x03, 0x02, 0x01, 0x61, 0x00, 0x80, 0x80, 0x04}},
      {"drive error kind before message", M::DriveReply{7, DriveResult::Error{DriveErrorKind::NotFound, "x"}},
       {0x28, 0x07, 0x05, 0x00, 0x01, 0x78}},
      {"layout", M::MonitorLayout{{{1, -1920, 0, 1920, 1080}}},
       {0x23, 0x01, 0x01, 0xFF, 0x1D, 0x00, 0x80, 0x0F, 0xB8, 0x08}},
      {"fs entry", M::DriveReply{7, DriveResult::Entry{file_entry()}},
       {0x28, 0x07, 0x01, 0x03, 0x61, 0x2E, 0x74, 0x00, 0x05, 0x80, 0xC4, 0x9F, 0xD5, 0x0C}},
      {"video frame", M::VideoFrame{1, 640, 480, VideoCodec::Hevc, true, 300, {0xAA, 0xBB}},
       {0x01, 0x01, 0x80, 0x05, 0xE0, 0x03, 0x01, 0x01, 0xAC, 0x02, 0x02, 0xAA, 0xBB}},
      {"cursor with shape", M::Cursor{true, CursorShape{1, 1, 0, 0, {1, 2, 3, 4}}},
       {0x17, 0x01, 0x01, 0x01, 0x01, 0x00, 0x00, 0x04, 0x01, 0x02, 0x03, 0x04}},
      {"cursor hidden", M::Cursor{false, std::nullopt}, {0x17, 0x00, 0x00}},
      {"file done saved", M::FileDone{2, std::nullopt, "f"}, {0x1E, 0x02, 0x00, 0x01, 0x01, 'f'}},
      {"button on", M::MouseButtonOn{1, Button::Right, false, 0, 128},
       {0x22, 0x01, 0x01, 0x00, 0x00, 0x80, 0x01}},
      {"drive status", M::DriveStatus{"X:", std::nullopt}, {0x26, 0x01, 0x02, 'X', ':', 0x00}},
      {"move", M::DriveRequest{1, DriveOp::Move{"a", "b", true}},
       {0x27, 0x01, 0x08, 0x01, 'a', 0x01, 'b', 0x01}},
      {"entries", M::DriveReply{1, DriveResult::Entries{}}, {0x28, 0x01, 0x02, 0x00}},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.what);
    // Both directions are compared with the fixed bytes, so a mistake made alike in encoder and
    // decoder still fails.
    EXPECT_EQ(encode(c.message), c.bytes);
    EXPECT_EQ(decode_session_message(c.bytes), c.message);
  }
}

TEST(SessionMessageCodec, MalformedInput) {
  // 2^40 as a varint.
  const Bytes huge = {0x80, 0x80, 0x80, 0x80, 0x80, 0x20};
  // Takes the first buffer by value and appends to that copy, so huge can be reused in several
  // rows.
  auto cat = [](Bytes a, const Bytes& b) {
    a.insert(a.end(), b.begin(), b.end());
    return a;
  };
  struct Case {
    const char* what;
    Bytes input;
    DecodeError error;
  };
  // Bad values sit in otherwise plausible bytes, so the error names the intended fault: the "codec
  // 2" row is a complete VideoFrame apart from its codec. Varint limits follow the field's width.
  // A fifth byte of a 32-bit index holds only four bits, so 0x10 is too long, and the mouse x of
  // 0x80 0x80 0x04 is 4 * 16384 = 65536, one past 16 bits. The huge rows announce 2^40 bytes or
  // elements with almost nothing behind them and must report truncation, not try to reserve the
  // space.
  const std::vector<Case> cases = {
      {"empty", {}, DecodeError::Truncated},
      {"variant 41", {0x29}, DecodeError::OutOfRange},
      {"variant overlong", {0xFF, 0xFF, 0xFF, 0xFF, 0x10}, DecodeError::VarintTooLong},
      {"codec 2", {0x01, 0x00, 0x00, 0x00, 0x02, 0x00, 0x00, 0x00}, DecodeError::OutOfRange},
      {"keyframe 2", {0x01, 0x00, 0x00, 0x00, 0x00, 0x02, 0x00, 0x00}, DecodeError::InvalidBool},
      {"button 5", {0x04, 0x05, 0x00, 0x00, 0x00}, DecodeError::OutOfRange},
      {"button on 5", {0x22, 0x00, 0x05, 0x00, 0x00, 0x00}, DecodeError::OutOfRange},
      {"quality 3", {0x12, 0x00, 0x03, 0x1E}, DecodeError::OutOfRange},
      {"codec list element 2", {0x12, 0x02, 0x00, 0x02, 0x01, 0x1E}, DecodeError::OutOfRange},
      {"close reason 4", {0x0C, 0x04}, DecodeError::OutOfRange},
      {"cursor option 2", {0x17, 0x01, 0x02}, DecodeError::InvalidOptionTag},
      {"cursor visible 2", {0x17, 0x02, 0x00}, DecodeError::InvalidBool},
      {"listing error option 3", {0x19, 0x01, 0x00, 0x00, 0x03}, DecodeError::InvalidOptionTag},
      {"clipboard utf-8", {0x09, 0x02, 0xC3, 0x28}, DecodeError::InvalidUtf8},
      {"mkdir path utf-8", {0x15, 0x01, 0x01, 0xFF}, DecodeError::InvalidUtf8},
      {"mouse x too long", {0x03, 0x80, 0x80, 0x04, 0x00}, DecodeError::VarintTooLong},
      {"address family 2", {0x0D, 0x01, 0x02, 1, 2, 3, 4, 0}, DecodeError::OutOfRange},
      {"drive op 10", {0x27, 0x01, 0x0A}, DecodeError::OutOfRange},
      {"drive result 6", {0x28, 0x01, 0x06}, DecodeError::OutOfRange},
      {"drive error kind 5", {0x28, 0x01, 0x05, 0x05, 0x00}, DecodeError::OutOfRange},
      {"fs entry is_dir 2", {0x28, 0x01, 0x01, 0x00, 0x02, 0x00, 0x00}, DecodeError::InvalidBool},
      {"huge frame", cat({0x01, 0x00, 0x00, 0x00, 0x00, 0x00, 0x00}, cat(huge, {1, 2, 3})), DecodeError::Truncated},
      {"huge listing", cat({0x19, 0x01, 0x00}, cat(huge, {0x00, 0x00, 0x00})), DecodeError::Truncated},
      {"huge codec list", cat({0x12}, cat(huge, {0x00, 0x01, 0x00})), DecodeError::Truncated},
  };
  for (const auto& c : cases) {
    auto d = decode_session_message(c.input);
    // Stops the test here, because error() below is meaningful only when decoding failed.
    ASSERT_FALSE(d) << c.what;
    EXPECT_EQ(d.error(), c.error) << c.what;
  }
}

TEST(SessionMessageCodec, FieldValuesAreNotRangeChecked) {
  // max_fps outside 5..60 and a cursor whose pixels do not match its size still decode.
  EXPECT_EQ(decode_session_message(Bytes{0x12, 0x00, 0x01, 0xFF}), (M::Settings{{}, Quality::Balanced, 255}));
  // A 100 by 100 shape with one pixel byte. Code that draws a decoded cursor has to compare size
  // and pixel count itself.
  M::Cursor odd{true, CursorShape{100, 100, 0, 0, {1}}};
  EXPECT_EQ(decode_session_message(encode(odd)), SessionMessage(odd));
}

TEST(SessionMessageCodec, WritesInsideALargerBuffer) {
  // Pipe envelopes put their own index before the message and may follow it with more fields.
  SessionMessage m = M::FileData{5, {1, 2, 3}};
  Writer w;
  w.index(1);
  write(w, m);
  // A marker behind the message. Reading it back at the end shows that read_session_message
  // consumed exactly its own bytes; one too many or too few would give another value.
  w.u8(0x7E);
  Bytes b = w.take();
  Reader r(b);
  EXPECT_EQ(r.index(3), 1u);
  EXPECT_EQ(read_session_message(r), m);
  EXPECT_EQ(r.u8(), 0x7E);
}

}  // namespace
}  // namespace orvel::common
