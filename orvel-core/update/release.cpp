/*
 * Converts between the update's values and their text: release JSON in and out, version strings,
 * the signed request head, the answer head and the installer's file names. A published release
 * passes two stages, first read_release_info for the shape and then release_info_usable for the
 * values, and a caller needs both. Its version must also go through normalized_version before
 * installer_path or partial_path gets it. Failures of a run are UpdateError values, built by one
 * factory for each kind.
 */
#include "orvel-core/update/release.hpp"

#include <fmt/format.h>

#include "common/helpers.hpp"
#include "common/payloads.hpp"
#include "common/response_head.hpp"

namespace orvel::core::update {
namespace {

// The order matters: required() in read_release_info picks a field by its place here, so index 1
// is the size.
constexpr std::string_view kReleaseFields[] = {"version", "size", "sha256"};

}  // namespace

common::json::Result<ReleaseInfo> read_release_info(std::string_view text) {
  return common::json::read_text(text, [](const common::json::Value& v) -> common::json::Result<ReleaseInfo> {
    ORVEL_TRY(auto f, common::json::Fields::read(v, kReleaseFields, "struct ReleaseInfo"));
    ReleaseInfo info;
    ORVEL_TRY(info.version, f.required<std::string>(0));
    ORVEL_TRY(info.size, f.required<std::uint64_t>(1));
    ORVEL_TRY(info.sha256, f.required<common::Bytes32>(2));
    return info;
  });
}

std::string release_info_json(const ReleaseInfo& info) {
  common::json::Writer w;
  w.begin_object().field("version", info.version).field("size", info.size).field("sha256", info.sha256).end_object();
  return w.take();
}

std::optional<std::string> normalized_version(std::string_view text) {
  auto parts = common::parse_version(text);
  if (!parts) return std::nullopt;
  return fmt::format("{}", fmt::join(*parts, "."));
}

std::optional<ReleaseInfo> release_info_usable(ReleaseInfo info) {
  // The bound is inclusive: 1073741824 bytes pass and one more is refused. A size of 0 passes as
  // well.
  if (!common::parse_version(info.version) || info.size > kMaxInstallerSize) return std::nullopt;
  return info;
}

// Only the member that belongs to the kind is set; the others keep their defaults, so look at
// kind() first.
UpdateError UpdateError::net(net::ConnectionError error) {
  UpdateError e(Kind::Net);
  e.connection_ = std::move(error);
  return e;
}

UpdateError UpdateError::io(ipc::IoError error) {
  UpdateError e(Kind::Io);
  e.io_ = std::move(error);
  return e;
}

UpdateError UpdateError::http_status(std::uint16_t status) {
  UpdateError e(Kind::HttpStatus);
  e.status_ = status;
  return e;
}

std::string UpdateError::text() const {
  switch (kind_) {
    case Kind::Net: return connection_ ? connection_->text() : std::string("connection closed");
    case Kind::Io: return io_ ? io_->text() : std::string();
    case Kind::HttpStatus: return fmt::format("the server answered HTTP {}", status_);
    case Kind::UnexpectedAnswer: return "unexpected answer from the server";
    case Kind::Mismatch: return "the downloaded installer does not match the published release";
  }
  return "unexpected answer from the server";
}

std::string release_request_head(const net::ServerEndpoint& endpoint, std::string_view path,
                                 const common::SigningKey& key, std::uint64_t unix_time) {
  // The key, time and path that go into the signed payload appear again in the head, so a change
  // to one of them must reach both places. The Host value is not passed to the payload.
  const auto& public_key = key.public_key();
  auto payload = common::release_payload(public_key, unix_time, path);
  auto signature = key.sign(common::ByteView(payload.data(), payload.size()));
  return fmt::format(
      "GET {} HTTP/1.1\r\n"
      "Host: {}\r\n"
      "Connection: close\r\n"
      "User-Agent: Vantorelle/{}\r\n"
      "x-orvel-key: {}\r\n"
      "x-orvel-time: {}\r\n"
      "x-orvel-signature: {}\r\n"
      "\r\n",
      path, net::host_port(endpoint.host, endpoint.port), kClientVersion,
      common::json::base64_encode(common::ByteView(public_key.data(), public_key.size())), unix_time,
      common::json::base64_encode(common::ByteView(signature.data(), signature.size())));
}

UpdateResult<AnswerHead> parse_answer_head(std::string_view head) {
  auto parsed = common::parse_response_head(head, kMaxAnswerHeaders);
  if (!parsed || parsed->status == 0) return std::unexpected(UpdateError::unexpected_answer());
  // Only plain bodies of a declared length are read: a transfer coding would hide where the
  // installer ends.
  if (parsed->header("transfer-encoding")) return std::unexpected(UpdateError::unexpected_answer());
  // A head without a length still succeeds with an empty content_length; fetch_release_info and
  // download both refuse it later.
  return AnswerHead{parsed->status, parsed->content_length()};
}

std::filesystem::path installer_path(const std::filesystem::path& folder, std::string_view version) {
  return folder / fmt::format("Vantorelle-{}.msi", version);
}

// The partial file shares the folder with the installer, so the later rename stays within one
// directory and needs no copy.
std::filesystem::path partial_path(const std::filesystem::path& folder, std::string_view version) {
  return folder / fmt::format("Vantorelle-{}.part", version);
}

}  // namespace orvel::core::update
