// Writes the seed corpora of the fuzz targets from real messages made by the real encoders:
//   make_fuzz_seeds fuzz/corpus
// Each target's folder that this program fills is emptied first; the folders of admin and
// server_message are kept by hand and left alone. The values are fixed, so the files only change
// when an encoding does.
#include <cstdint>
#include <cstdio>
#include <filesystem>
#include <fstream>
#include <optional>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include "common/admin.hpp"
#include "common/handshake.hpp"
#include "common/probe.hpp"
#include "common/session.hpp"
#include "orvel-core/ipc/frame.hpp"
#include "orvel-core/store/state.hpp"
#include "orvel-core/update/release.hpp"

namespace {

using namespace orvel;
using namespace orvel::core;
using common::Bytes;
using common::SessionMessage;
using ipc::AgentToService;
using ipc::ServiceToAgent;
using ipc::ServiceToViewer;
using ipc::ViewerToService;

namespace fs = std::filesystem;

// A fixed byte pattern: keys, tokens and signatures look random enough for a decoder.
template <std::size_t N>
std::array<std::uint8_t, N> pattern(std::uint8_t start) {
  std::array<std::uint8_t, N> out{};
  // The sum wraps at 256 through the cast: a start of 3 gives 3, 40, 77 and so on, and the eighth
  // byte is 262 - 256 = 6. As 37 is odd, no value repeats within the first 256 bytes.
  for (std::size_t i = 0; i < N; ++i) out[i] = static_cast<std::uint8_t>(start + 37 * i);
  return out;
}

Bytes bytes(std::string_view s) { return Bytes(s.begin(), s.end()); }

// Writes seeds into one target folder at a time and counts them over the whole run. target() has
// to come before the first seed(), because seed() writes to whichever folder target() chose last.
// Calling target() again with the same name deletes the seeds written there before.
class Corpus {
 public:
  explicit Corpus(fs::path root) : root_(std::move(root)) {}

  void target(std::string_view name) {
    dir_ = root_ / std::string(name);
    // Clearing the folder keeps seeds that were renamed or dropped here from lingering. It also
    // deletes anything else stored in that folder. Both filesystem calls throw on failure, and
    // nothing here catches that, so the program ends.
    fs::remove_all(dir_);
    fs::create_directories(dir_);
  }
  void seed(std::string_view name, const Bytes& content) {
    // Binary mode keeps a "\n" in a seed from becoming "\r\n" on Windows, which would change
    // lengths and encoded bytes. A name used twice within one target overwrites the first file,
    // though both are counted.
    std::ofstream out(dir_ / std::string(name), std::ios::binary);
    out.write(reinterpret_cast<const char*>(content.data()), static_cast<std::streamsize>(content.size()));
    if (!out) {
      std::fprintf(stderr, "cannot write %s\n", (dir_ / std::string(name)).c_str());
      std::exit(1);
    }
    ++count_;
  }
  void seed(std::string_view name, std::string_view text) { seed(name, bytes(text)); }
  int count() const { return count_; }

 private:
  fs::path root_;
  fs::path dir_;
  int count_ = 0;
};

// The whole frame as a pipe carries it: a four-byte little-endian length, then the body. A message
// that cannot be framed ends the program, so callers need no check of their own.
template <class M>
Bytes frame(const M& message) {
  auto f = ipc::encode_frame(message);
  if (!f) {
    std::fprintf(stderr, "cannot frame a seed: %s\n", f.error().text().c_str());
    std::exit(1);
  }
  return *f;
}

template <class M>
Bytes body(const M& message) {
  Bytes f = frame(message);
  // The envelope targets start decoding at their first input byte, so the four length bytes have
  // to go; left in, they would be read as part of the message.
  return Bytes(f.begin() + 4, f.end());
}

// A selector byte (envelope type and chunk size, or chunk size alone) before a pipe stream.
Bytes with_selector(std::uint8_t selector, const std::vector<Bytes>& parts) {
  // The braces make one byte holding the selector; parentheses would ask for that many zero bytes
  // instead. The parts follow with nothing between them.
  Bytes out{selector};
  for (const auto& p : parts) out.insert(out.end(), p.begin(), p.end());
  return out;
}

// Both addresses come from the ranges reserved for documentation. Together they give the offers
// and probe replies one address of each family.
const common::SocketAddress kV4 = common::SocketAddress::ipv4({192, 0, 2, 1}, 443);
const common::SocketAddress kV6 =
    common::SocketAddress::ipv6({0x20, 0x01, 0x0d, 0xb8, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 1}, 50000);

// Each name serves twice: as the file name in the session_message corpus and as the key that
// named() looks up. Renaming "settings", "cursor" or another entry used by the envelope lists
// below makes the program stop until those calls are changed too.
std::vector<std::pair<std::string, SessionMessage>> session_messages() {
  using S = SessionMessage;
  // The 16 bytes are a 2 by 2 image at four bytes a pixel; a change of size needs a matching
  // change here.
  common::CursorShape cursor{2, 2, 1, 1, Bytes(16, 0x7f)};
  // The list mixes optional fields that are set and unset, text beyond ASCII, and negative numbers
  // such as the wheel's -120 and the layout's -1920, so the encodings for those cases are all
  // present in the corpus.
  return {
      {"monitors", S::Monitors{{{1, "Dell U2720Q", 3840, 2160, true}, {2, "Built-in", 1920, 1200, false}}, 1}},
      {"video_frame", S::VideoFrame{1, 1920, 1080, common::VideoCodec::Hevc, true, 123456,
                                    Bytes{0, 0, 0, 1, 0x40, 0x01, 0x0c, 0x01}}},
      {"mouse_button", S::MouseButton{common::Button::X2, true, 32768, 65535}},
      {"mouse_wheel", S::MouseWheel{-120, 240}},
      {"key", S::Key{0x1d, true, false}},
      {"clipboard", S::Clipboard{"héllo, wörld\n"}},
      {"ping", S::Ping{5}},
      {"close", S::Close{common::CloseReason::LocalUserClosed}},
      {"direct_offer", S::DirectOffer{{kV4, kV6}}},
      {"settings", S::Settings{{common::VideoCodec::Hevc, common::VideoCodec::H264}, common::Quality::Quality, 60}},
      {"cursor", S::Cursor{true, cursor}},
      {"fs_listing", S::FsListing{7, "C:\\Users", {{"Documents", true, 0, 1700000000}, {"a.txt", false, 12, -1}},
                                  std::nullopt}},
      {"file_done", S::FileDone{3, std::nullopt, std::string("a (1).txt")}},
      {"monitor_layout", S::MonitorLayout{{{1, -1920, 0, 1920, 1080}, {2, 0, 0, 2560, 1440}}}},
      {"drive_request", S::DriveRequest{9, common::DriveOp{common::DriveOp::Move{"/a", "/b", true}}}},
      {"drive_reply_entries",
       S::DriveReply{9, common::DriveResult{common::DriveResult::Entries{{{"x", false, 5, 1700000000}}}}}},
      {"drive_reply_error",
       S::DriveReply{10, common::DriveResult{common::DriveResult::Error{common::DriveErrorKind::Conflict, "busy"}}}},
  };
}

SessionMessage named(std::string_view name) {
  // The list is built anew for each lookup and lives until the loop ends; the message is copied
  // out before that, so the result does not refer to freed memory.
  for (auto& [n, m] : session_messages())
    if (n == name) return m;
  // A mistyped name stops the run instead of leaving a seed out. The length is passed along
  // because a string_view need not end in a zero byte.
  std::fprintf(stderr, "no session message seed %.*s\n", static_cast<int>(name.size()), name.data());
  std::exit(1);
}

void session_message(Corpus& c) {
  c.target("session_message");
  // Session messages are written as bare encodings, without an envelope or a length in front.
  // Inside the envelope lists the same messages appear wrapped in a Session.
  for (const auto& [name, m] : session_messages()) c.seed(name, common::encode(m));
}

void handshake_message(Corpus& c) {
  using H = common::HandshakeMessage;
  c.target("handshake_message");
  // These parameters go into the password offer below, while the open offer leaves them out, so
  // both the present and the absent form of the optional fields get a seed.
  common::PasswordParams params{pattern<16>(3), 19456, 2, 1};
  c.seed("hello", H{H::Hello{pattern<32>(1)}}.encode());
  c.seed("offer_open", H{H::Offer{pattern<32>(2), std::nullopt, std::nullopt, pattern<64>(9)}}.encode());
  c.seed("offer_password", H{H::Offer{pattern<32>(2), params, 300u, pattern<64>(9)}}.encode());
  c.seed("auth_password", H{H::Auth{common::AuthMode::Password, Bytes(33, 0x5a), pattern<64>(4)}}.encode());
  // Here the optional bytes are absent, where the password form above carries 33 of them.
  c.seed("auth_authorized", H{H::Auth{common::AuthMode::Authorized, std::nullopt, pattern<64>(4)}}.encode());
  c.seed("password_reply", H{H::PasswordReply{Bytes(33, 0xa5)}}.encode());
  c.seed("confirm", H{H::Confirm{pattern<32>(6)}}.encode());
  c.seed("verdict_accepted",
         H{H::Verdict{common::Verdict{common::Verdict::Accepted{common::AuthMode::Open, pattern<32>(8)}}}}.encode());
  c.seed("verdict_wrong_password",
         H{H::Verdict{common::Verdict{common::Verdict::Rejected{
               common::RejectReason{common::RejectReason::WrongPassword{2}}}}}}
             .encode());
}

// Answers of an HTTP proxy to CONNECT, and the release endpoint's answer heads.
const std::vector<std::pair<std::string, std::string>> kProxyAnswers = {
    {"established", "HTTP/1.1 200 Connection established\r\n\r\n"},
    {"http10_204", "HTTP/1.0 204 No Content\r\nVia: 1.1 proxy.corp\r\n\r\n"},
    {"auth_required",
     "HTTP/1.1 407 Proxy Authentication Required\r\nProxy-Authenticate: Basic realm=\"corp\"\r\n"
     "Content-Length: 0\r\nConnection: close\r\n\r\n"},
    {"bad_gateway", "HTTP/1.1 502 Bad Gateway\r\nServer: squid\r\nContent-Type: text/html\r\n\r\n"},
};
// release_answer() picks entries 1 and 2 by position, so new heads belong at the end. These are
// heads without bodies: the Content-Length values describe nothing that follows in this list.
const std::vector<std::pair<std::string, std::string>> kReleaseAnswers = {
    {"release_info",
     "HTTP/1.1 200 OK\r\nContent-Type: application/json\r\nContent-Length: 131\r\nConnection: close\r\n\r\n"},
    {"release_none", "HTTP/1.1 404 Not Found\r\ncontent-length: 0\r\n\r\n"},
    {"empty_and_padded_values", "HTTP/1.1 200 OK\r\nX-Empty:\r\nContent-Length:   7  \r\n\r\n"},
};

void response_head(Corpus& c) {
  c.target("response_head");
  for (const auto& [name, text] : kProxyAnswers) c.seed(name, text);
  for (const auto& [name, text] : kReleaseAnswers) c.seed(name, text);
}

// Whole answers of the release endpoint: a head from above, then a ReleaseInfo body.
void release_answer(Corpus& c) {
  c.target("release_answer");
  core::update::ReleaseInfo info{"26.345.0", 1024, pattern<32>(3)};
  std::string object = core::update::release_info_json(info);
  // The length is taken from the finished JSON, so head and body agree even when the encoder's
  // output changes.
  c.seed("info_object", "HTTP/1.1 200 OK\r\nContent-Length: " + std::to_string(object.size()) + "\r\n\r\n" + object);
  // The body is a JSON array instead of an object, with spaces around it and a version written
  // with a plus sign and leading zeros. Its length does not match the 7 in the head; the target
  // takes everything after the blank line as the body.
  c.seed("info_array", kReleaseAnswers[2].second + R"( ["+026.0345", 0, ")" +
                           common::json::base64_encode(pattern<32>(9)) + R"("] )");
  // The target splits at the first blank line and does not undo the chunking, so the release
  // reader is given the chunk sizes along with "hello".
  c.seed("chunked", "HTTP/1.1 200 OK\r\nTransfer-Encoding: chunked\r\n\r\n5\r\nhello\r\n0\r\n\r\n");
  // Nothing follows the head, so the release reader gets an empty body.
  c.seed("none", kReleaseAnswers[1].second);
}

void proxy_answer(Corpus& c) {
  c.target("proxy_answer");
  for (const auto& [name, text] : kProxyAnswers) c.seed(name, text);
  // A proxy that starts the tunnel's bytes right behind its head.
  c.seed("with_tunnel_bytes", kProxyAnswers[0].second + "\x16\x03\x01\x02\x00");
}

void probe(Corpus& c) {
  c.target("probe");
  c.seed("request", common::ProbeRequest::encode(1, pattern<32>(7), 5));
  // The largest 64-bit values need the longest varints, against the short ones of 1 and 5 above.
  // The probe target requires the same datagram size for both requests.
  c.seed("request_long_varints", common::ProbeRequest::encode(~0ull, pattern<32>(7), ~0ull - 1));
  c.seed("reply_v4", common::ProbeReply{5, kV4}.encode());
  c.seed("reply_v6", common::ProbeReply{0x123456789abcull, kV6}.encode());
}

// This list and the three after it each feed two corpora: one body per file through envelope(),
// and all messages in a row through streams(). The order here is the order in the stream, and the
// last entry is the one that gets cut.
std::vector<std::pair<std::string, ServiceToAgent>> to_agent() {
  return {{"start", ServiceToAgent::Start{300, "Front desk"}},
          {"session", ServiceToAgent::Session{SessionMessage::MouseMoveOn{2, 100, 200}}},
          {"session_settings", ServiceToAgent::Session{named("settings")}},
          {"stop", ServiceToAgent::Stop{}}};
}
std::vector<std::pair<std::string, AgentToService>> from_agent() {
  return {{"session_video", AgentToService::Session{named("video_frame")}},
          {"session_cursor", AgentToService::Session{named("cursor")}},
          {"disconnect", AgentToService::Disconnect{}},
          {"no_display", AgentToService::NoDisplay{}},
          {"error", AgentToService::Error{"encoder: no H.264 encoder"}}};
}
std::vector<std::pair<std::string, ServiceToViewer>> to_viewer() {
  using common::RejectReason;
  // Offer and Closed appear both with and without their optional value.
  return {{"offer", ServiceToViewer::Offer{}},
          {"offer_locked", ServiceToViewer::Offer{120u}},
          {"established", ServiceToViewer::Established{common::AuthMode::Authorized}},
          {"rejected_wrong_password", ServiceToViewer::Rejected{RejectReason{RejectReason::WrongPassword{3}}}},
          {"rejected_locked_out", ServiceToViewer::Rejected{RejectReason{RejectReason::LockedOut{300}}}},
          {"failed", ServiceToViewer::Failed{"the other computer did not answer"}},
          {"session_listing", ServiceToViewer::Session{named("fs_listing")}},
          {"closed", ServiceToViewer::Closed{common::CloseReason::Shutdown}},
          {"closed_no_reason", ServiceToViewer::Closed{}},
          {"path_direct", ServiceToViewer::Path{true}}};
}
std::vector<std::pair<std::string, ViewerToService>> from_viewer() {
  return {{"choose_password", ViewerToService::Choose{common::AuthMode::Password, std::string("correct horse")}},
          {"choose_authorized", ViewerToService::Choose{common::AuthMode::Authorized, std::nullopt}},
          {"session_key", ViewerToService::Session{named("key")}},
          {"session_drive", ViewerToService::Session{named("drive_request")}},
          {"close", ViewerToService::Close{}}};
}

template <class M>
void envelope(Corpus& c, std::string_view target, const std::vector<std::pair<std::string, M>>& messages) {
  c.target(target);
  // The target name has to be the folder that the matching fuzz target reads, and M the envelope
  // type it decodes.
  for (const auto& [name, m] : messages) c.seed(name, body(m));
}

// Each stream: its messages framed one after another, the sender's pieces set to 1, 16 and 4096
// bytes, and once cut inside the last frame.
template <class M>
void streams(Corpus& c, std::uint8_t type, std::string_view name, const std::vector<std::pair<std::string, M>>& messages) {
  std::vector<Bytes> frames;
  for (const auto& [n, m] : messages) frames.push_back(frame(m));
  // The type lands in bits 4-5 and the piece size in bits 0-3. For type 2, t is 0x20 and t | 12 is
  // 0x2c: the pipe target reads back 2 as the type and 1 << 12 = 4096 as the piece size. A type
  // above 3 would not fit those two bits.
  const std::uint8_t t = static_cast<std::uint8_t>(type << 4);
  c.seed(std::string(name) + "_whole", with_selector(t | 12, frames));
  c.seed(std::string(name) + "_bytewise", with_selector(t | 0, frames));
  Bytes cut = with_selector(t | 4, frames);
  // Without its final byte the last frame is shorter than its length says, while the messages
  // before it still read whole.
  cut.resize(cut.size() - 1);
  c.seed(std::string(name) + "_cut", cut);
}

void pipe_frames(Corpus& c) {
  c.target("pipe_frames");
  // The numbers 0 to 3 have to follow the switch in the pipe_frames target. A wrong one still
  // writes files, but their frames would be decoded as another envelope type.
  streams(c, 0, "to_agent", to_agent());
  streams(c, 1, "from_agent", from_agent());
  streams(c, 2, "to_viewer", to_viewer());
  streams(c, 3, "from_viewer", from_viewer());
}

void state(Corpus& c) {
  using store::State;
  c.target("state");
  c.seed("fresh", store::state_to_json(State{}));
  // The enrolled state is the base that the two later states copy, so a field changed here changes
  // in three seeds.
  State enrolled;
  enrolled.server = store::ServerEndpoint{"orvel.example.org", 443, false};
  enrolled.identity.emplace(pattern<32>(11));
  enrolled.point_id = 123456789;
  enrolled.organization = "Example Ltd";
  enrolled.name = "Front desk";
  c.seed("enrolled", store::state_to_json(enrolled));
  State full = enrolled;
  full.password = store::StoredPassword{common::PasswordParams{pattern<16>(5), 19456, 2, 1}, pattern<32>(13)};
  full.update_attempt = store::UpdateAttempt{"26.350.1", 1765000000};
  full.relaunch_ui = true;
  c.seed("password_and_update", store::state_to_json(full));
  State revoked = enrolled;
  // The server is optional and may be reached through the arrow only because the enrolled state
  // has set it.
  revoked.server->plaintext = true;
  revoked.server->port = 8080;
  revoked.revoked = true;
  revoked.enroll_error = "the enrollment code has expired";
  c.seed("revoked", store::state_to_json(revoked));
}

void control_lines(Corpus& c) {
  c.target("control_lines");
  // The operation is already JSON text, so it is pasted into the admin line as a value, without
  // quotes around it.
  const std::string admin = common::AdminOp{common::AdminOp::CreateCode{5u, 86400u}}.to_json();
  const std::vector<std::pair<std::string, std::string>> lines = {
      {"get_status", R"({"id":1,"cmd":"get_status"})"},
      {"enroll", R"({"id":2,"cmd":"enroll","host":"orvel.example.org","port":443,"code":"ABCD-EFGH-JKLM","organization":null,"plaintext":false})"},
      {"set_password", R"({"id":3,"cmd":"set_password","password":"pässword"})"},
      {"remove_password", R"({"id":4,"cmd":"set_password","password":null})"},
      {"set_name", R"({"id":5,"cmd":"set_name","name":"Front desk"})"},
      {"connect", R"({"cmd":"connect","target":123456789,"id":18446744073709551615})"},
      {"admin", R"({"id":7,"cmd":"admin","op":)" + admin + "}"},
      {"end_incoming_session", R"({"id":8,"cmd":"end_incoming_session"})"},
      {"refused", R"({"id":9,"cmd":"reboot"})"},
      // Not JSON, starting with a character of two bytes: the refusal quotes what was read.
      {"refused_non_ascii", "é"},
  };
  // Selector 12 means pieces of 4096 bytes, so each of these short lines arrives in one piece. The
  // added "\n" completes the line.
  for (const auto& [name, line] : lines) c.seed(name, with_selector(12, {bytes(line + "\n")}));
  // Several lines in one stream, with a blank line, a CR LF and an unfinished last line.
  Bytes session = with_selector(0, {bytes(lines[0].second + "\r\n\n  \t\n" + lines[4].second + "\n" +
                                          lines[8].second + "\nnot json\n" + lines[1].second)});
  // Selector 0 means pieces of one byte, so even the CR and LF arrive apart. The enroll command
  // comes last and has no line end.
  c.seed("session", session);
}

}  // namespace

// Needs exactly one argument, the corpus folder. Each step below begins by choosing its own
// folder, so their order does not matter. A failure part way leaves the earlier folders renewed,
// the current one incomplete and the later ones untouched.
int main(int argc, char** argv) {
  if (argc != 2) {
    std::fprintf(stderr, "usage: %s CORPUS_DIR (fuzz/corpus)\n", argv[0]);
    return 2;
  }
  Corpus c{fs::path(argv[1])};
  session_message(c);
  handshake_message(c);
  response_head(c);
  proxy_answer(c);
  release_answer(c);
  probe(c);
  envelope(c, "service_to_agent", to_agent());
  envelope(c, "agent_to_service", from_agent());
  envelope(c, "service_to_viewer", to_viewer());
  envelope(c, "viewer_to_service", from_viewer());
  pipe_frames(c);
  state(c);
  control_lines(c);
  // Reached only when every seed was written, since a failed write or encoding exits with 1 before
  // this.
  std::printf("%d seeds written under %s\n", c.count(), argv[1]);
  return 0;
}
