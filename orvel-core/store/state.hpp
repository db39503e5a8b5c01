// The Point's persisted state: `state.json` in the data directory, and the one way the running
// service changes it (a copy is changed, written to disk, and only then becomes the live state).
#pragma once

#include <cstdint>
#include <expected>
#include <filesystem>
#include <functional>
#include <mutex>
#include <optional>
#include <string>
#include <system_error>
#include <utility>

#include "common/auth.hpp"
#include "common/crypto.hpp"
#include "common/json.hpp"
#include "orvel-core/store/endpoint.hpp"

namespace orvel::core::store {

struct StoredPassword {
  common::PasswordParams params;
  common::Bytes32 verifier{};  // Argon2id hash of the password under params
  bool operator==(const StoredPassword&) const = default;
};

struct UpdateAttempt {
  std::string version;
  std::uint64_t at = 0;  // Unix seconds
  bool operator==(const UpdateAttempt&) const = default;
};

struct State {
  std::optional<ServerEndpoint> server;
  std::optional<common::Secret<32>> identity;  // Ed25519 seed
  std::optional<std::uint32_t> point_id;
  std::optional<std::string> organization;
  std::optional<std::string> name;
  std::optional<StoredPassword> password;
  bool revoked = false;
  std::optional<UpdateAttempt> update_attempt;
  bool relaunch_ui = false;
  std::optional<std::string> enroll_error;

  bool enrolled() const { return server && identity && point_id && !revoked; }
  bool operator==(const State&) const = default;
};

// An I/O failure of loading or saving, with the operating system's code where there is one.
struct IoError {
  enum class Kind { NotFound, InvalidData, Other };
  Kind kind = Kind::Other;
  std::error_code code;
  std::string message;
  const std::string& text() const { return message; }
};

template <class T>
using IoResult = std::expected<T, IoError>;

// ORVEL_DATA_DIR when set and not empty (as it is), else /var/lib/vantorelle. Creates nothing.
std::filesystem::path data_dir();

// The JSON form: all ten keys in order, pretty-printed, no final line end.
std::string state_to_json(const State& state);
common::json::Result<State> state_from_json(std::string_view text);

// A missing file is the default State; a damaged one is an InvalidData error.
IoResult<State> load_state(const std::filesystem::path& dir);
// Writes state.json.tmp (mode 0600), flushes it to disk, renames it over state.json and flushes
// the directory. Creates the data directory with mode 0700 when it is missing.
IoResult<void> save_state(const std::filesystem::path& dir, const State& state);

// The live State under its mutex. Every change is written first; memory changes only when the
// write succeeded, and then `changed` is called.
class StateStore {
 public:
  StateStore(std::filesystem::path dir, State initial, std::function<void()> changed = {});

  const std::filesystem::path& dir() const { return dir_; }
  State snapshot() const;
  IoResult<void> update(const std::function<void(State&)>& change);

  IoResult<void> clear_relaunch_ui();
  IoResult<void> record_update_attempt(std::string version);
  IoResult<void> record_enroll_error(std::string text, const ServerEndpoint& setup_endpoint);
  IoResult<void> save_enrollment(const ServerEndpoint& endpoint, const common::SigningKey& identity,
                                 std::uint32_t point_id, std::string organization);
  IoResult<void> set_stored_password(std::optional<StoredPassword> password);
  IoResult<void> set_point_name(std::string name);
  IoResult<void> mark_revoked();

 private:
  std::filesystem::path dir_;
  mutable std::mutex mutex_;
  State state_;
  std::function<void()> changed_;
};

// Whole seconds since 1970 UTC, 0 before that.
std::uint64_t unix_now();

}  // namespace orvel::core::store
