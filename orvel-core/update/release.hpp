// The published release as the server describes it, the signed request head of both release
// endpoints, and the error of a whole update run. Pure: no I/O here.
#pragma once

#include <cstdint>
#include <filesystem>
#include <optional>
#include <string>
#include <string_view>

#include "common/crypto.hpp"
#include "common/json.hpp"
#include "orvel-core/ipc/io_error.hpp"
#include "orvel-core/net/net.hpp"

namespace orvel::core::update {

inline constexpr std::string_view kReleaseInfoPath = "/orvel/v1/release/info";
inline constexpr std::string_view kReleaseFilePath = "/orvel/v1/release/file";
inline constexpr std::uint64_t kMaxInstallerSize = 1ull << 30;
inline constexpr std::size_t kMaxAnswerHead = 32768;
inline constexpr std::size_t kMaxAnswerHeaders = 64;
inline constexpr std::size_t kMaxReleaseInfo = 4096;
inline constexpr std::size_t kAnswerBuffer = 8192;
inline constexpr std::size_t kPieceSize = 262144;
// This program's version as the User-Agent names it (the daemon checks that it is its own).
inline constexpr std::string_view kClientVersion = "26.344.4";

struct ReleaseInfo {
  std::string version;
  std::uint64_t size = 0;
  common::Bytes32 sha256{};
  bool operator==(const ReleaseInfo&) const = default;
};

// An object {version, size, sha256} or the array [version, size, sha256]. Only the JSON shape
// is checked here; see release_info_usable for the values.
common::json::Result<ReleaseInfo> read_release_info(std::string_view text);
std::string release_info_json(const ReleaseInfo& info);

// The version as parse_version reads it, written back as plain decimal numbers joined by dots
// ("+01.2 " gives "1.2"); empty when it does not parse. Only this form names files.
std::optional<std::string> normalized_version(std::string_view text);

// The release as published, or empty when the version does not parse or the size is beyond
// 1 GiB. Its version text stays the server's own; files are named by normalized_version.
std::optional<ReleaseInfo> release_info_usable(ReleaseInfo info);

class UpdateError {
 public:
  enum class Kind : std::uint8_t { Net, Io, HttpStatus, UnexpectedAnswer, Mismatch };

  static UpdateError net(net::ConnectionError error);
  static UpdateError io(ipc::IoError error);
  static UpdateError http_status(std::uint16_t status);
  static UpdateError unexpected_answer() { return UpdateError(Kind::UnexpectedAnswer); }
  static UpdateError mismatch() { return UpdateError(Kind::Mismatch); }

  Kind kind() const { return kind_; }
  const std::optional<net::ConnectionError>& connection() const { return connection_; }
  const std::optional<ipc::IoError>& io_error() const { return io_; }
  std::uint16_t status() const { return status_; }
  std::string text() const;

 private:
  explicit UpdateError(Kind kind) : kind_(kind) {}
  Kind kind_;
  std::optional<net::ConnectionError> connection_;
  std::optional<ipc::IoError> io_;
  std::uint16_t status_ = 0;
};

template <class T>
using UpdateResult = std::expected<T, UpdateError>;

// The request head for `path` (no body), signed with `key` over the release payload with
// `unix_time`.
std::string release_request_head(const net::ServerEndpoint& endpoint, std::string_view path,
                                 const common::SigningKey& key, std::uint64_t unix_time);

// Status and content length of an answer head (the whole head up to its blank line). A
// transfer coding, more than 64 headers or a malformed head are an unexpected answer.
struct AnswerHead {
  int status = 0;
  std::optional<std::uint64_t> content_length;
  bool operator==(const AnswerHead&) const = default;
};
UpdateResult<AnswerHead> parse_answer_head(std::string_view head);

// "Vantorelle-{version}.msi" in `folder`, and its partial twin ".part". `version` must be a
// normalized version.
std::filesystem::path installer_path(const std::filesystem::path& folder, std::string_view version);
std::filesystem::path partial_path(const std::filesystem::path& folder, std::string_view version);

}  // namespace orvel::core::update
