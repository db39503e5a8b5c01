/*
 * Serves a published installer and its JSON description on two routes that share one handler.
 * serve has check_request verify the signature, records the request and copies the published data
 * under the mutex, so no lock is held while it waits on the network. It then refuses wrong
 * methods, bad signatures and missing releases, in that order, before the faults shape the 200
 * answer. That answer is written raw, which lets the head and body disagree.
 */
#include "testserver/release.hpp"

#include <charconv>

#include <fmt/format.h>

#include "common/crypto.hpp"
#include "common/json.hpp"
#include "common/payloads.hpp"

namespace orvel::testserver {
namespace {

// Refused after this far from the server's clock.
constexpr std::int64_t kClockSkew = 300;

std::string sha256_base64(const std::string& bytes) {
  auto digest = common::sha256(common::ByteView(reinterpret_cast<const std::uint8_t*>(bytes.data()), bytes.size()));
  return common::json::base64_encode(common::ByteView(digest.data(), digest.size()));
}

// Wraps the header text in a JSON string value so that the JSON reader's base64 decoding can be
// used on it.
template <std::size_t N>
bool decode_base64(std::string_view text, std::array<std::uint8_t, N>& out) {
  auto value = common::json::Value::string(std::string(text));
  return common::json::read_base64(value, out).has_value();
}

// Each early return leaves signature_ok false but keeps the fields read so far, so refused
// requests can be inspected too.
ReleaseRequest check_request(const HttpRequest& request, const Organization& organization) {
  ReleaseRequest seen;
  seen.path = request.path;
  seen.host = std::string(request.header("host").value_or(""));
  seen.key = std::string(request.header("x-orvel-key").value_or(""));
  auto time_text = request.header("x-orvel-time").value_or("");
  auto [end, ec] = std::from_chars(time_text.data(), time_text.data() + time_text.size(), seen.time);
  // The whole header must be digits: "12a" parses as 12, but the end pointer stops at the "a" and
  // the time is refused.
  bool time_ok = !time_text.empty() && ec == std::errc{} && end == time_text.data() + time_text.size();
  common::PublicKey key{};
  common::Signature signature{};
  if (!time_ok || !decode_base64(seen.key, key) ||
      !decode_base64(request.header("x-orvel-signature").value_or(""), signature))
    return seen;
  auto now = Organization::now();
  auto skew = now - static_cast<std::int64_t>(seen.time);
  // The limit itself is accepted in both directions: with the clock at 1000, times from 700 to
  // 1300 pass and 699 does not.
  if (skew > kClockSkew || skew < -kClockSkew) return seen;
  auto point = organization.point_by_key(key);
  if (!point || point->revoked) return seen;
  // The key, the time and the request target are all signed, so changing any of them invalidates
  // the signature.
  auto payload = common::release_payload(key, seen.time, request.target);
  seen.signature_ok =
      common::verify_signature(key, common::ByteView(payload.data(), payload.size()), signature).has_value();
  return seen;
}

std::string head_text(int status, std::size_t length, const AnswerFaults& faults) {
  std::string head = fmt::format("HTTP/1.1 {} {}\r\nConnection: close\r\nContent-Length: {}\r\n", status,
                                 status == 200 ? "OK" : "Not Found", length);
  // Only the header is added; serve still sends the body without chunk framing.
  if (faults.chunked) head += "Transfer-Encoding: chunked\r\n";
  if (faults.oversized_head) {
    // Each line adds at least 115 bytes, and the loop stops once the head exceeds 33,000, which is
    // above 32 KiB (32,768).
    for (int i = 0; head.size() <= 33000; ++i) head += fmt::format("X-Padding-{}: {}\r\n", i, std::string(100, 'p'));
  }
  return head + "\r\n";
}

}  // namespace

ReleaseEndpoints::ReleaseEndpoints(TestServer& server) : organization_(server.organization()) {
  // The handlers capture this, so the object must outlive any request the server passes to them.
  server.route(std::string(kReleaseInfoPath), [this](HttpExchange& ex) { return serve(ex, false); });
  server.route(std::string(kReleaseFilePath), [this](HttpExchange& ex) { return serve(ex, true); });
}

void ReleaseEndpoints::publish(std::string version, std::string installer) {
  common::json::Writer w;
  w.begin_object()
      .field("version", version)
      .field("size", static_cast<std::uint64_t>(installer.size()))
      .key("sha256")
      .string(sha256_base64(installer))
      .end_object();
  // The size and hash above are computed first, because the installer is moved away here.
  publish_raw(w.take(), std::move(installer));
}

void ReleaseEndpoints::publish_raw(std::string info_json, std::string installer) {
  std::lock_guard lock(mutex_);
  // Both change under one lock, so a single request cannot see the info of one release with the
  // installer of another.
  info_ = std::move(info_json);
  installer_ = std::move(installer);
}

void ReleaseEndpoints::withdraw() {
  std::lock_guard lock(mutex_);
  // The empty optional is what marks nothing as published; an empty info text would still count as
  // a release.
  info_.reset();
  installer_.clear();
}

std::vector<ReleaseRequest> ReleaseEndpoints::requests() const {
  std::lock_guard lock(mutex_);
  return requests_;
}

std::size_t ReleaseEndpoints::count(std::string_view path) const {
  std::lock_guard lock(mutex_);
  std::size_t n = 0;
  for (const auto& r : requests_) n += r.path == path;
  return n;
}

void ReleaseEndpoints::clear_requests() {
  std::lock_guard lock(mutex_);
  requests_.clear();
}

Task<void> ReleaseEndpoints::serve(HttpExchange& exchange, bool file) {
  auto seen = check_request(exchange.request(), organization_);
  std::optional<std::string> info;
  std::string installer;
  {
    std::lock_guard lock(mutex_);
    // Recorded before any check, so requests() and count() include those answered with 405, 403 or
    // 404.
    requests_.push_back(seen);
    info = info_;
    installer = installer_;
  }
  if (exchange.request().method != "GET") {
    co_await exchange.respond(405, "");
    co_return;
  }
  if (!seen.signature_ok) {
    co_await exchange.respond(403, "bad signature\n");
    co_return;
  }
  // Applies to both routes, so the file is also unavailable while no info is set.
  if (!info || faults_.no_release) {
    co_await exchange.respond(404, "no release\n");
    co_return;
  }
  const AnswerFaults& faults = file ? faults_.file : faults_.info;
  std::string body = file ? installer : *info;
  std::size_t length = body.size();
  // The final write sends only this many bytes: a 10-byte installer is announced as 9 and 9 are
  // sent. If changed_byte is set as well, the altered byte is the one cut off.
  if (file && faults_.wrong_length && length > 0) --length;
  if (file && faults_.changed_byte && !body.empty()) body.back() = static_cast<char>(body.back() ^ 0x01);
  if (faults.stall_head) {
    co_await exchange.hold();
    co_return;
  }
  std::string head = head_text(200, length, faults);
  if (faults.stall_body || faults.early_close) {
    // The head announces the full length but half the body follows, rounded down: 4 bytes of 9.
    // stall_body wins if both flags are set, and holds the connection only if the write succeeded.
    bool ok = co_await exchange.write_raw(head + body.substr(0, body.size() / 2));
    if (ok && faults.stall_body) co_await exchange.hold();
    co_return;
  }
  co_await exchange.write_raw(head + body.substr(0, length));
}

}  // namespace orvel::testserver
