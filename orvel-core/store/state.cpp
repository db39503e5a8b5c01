/*
 * Keeps a Point's settings and identity as JSON in state.json, with a live copy in memory.
 * load_state reads and parses the file, and save_state replaces it by way of a temporary file. The
 * setters of StateStore go through update, which changes a copy under the mutex, saves it and only
 * then adopts it; the changed callback runs after the lock is released. Buffers that hold the JSON
 * text are wiped after use, because the text contains the identity seed.
 */
#include "orvel-core/store/state.hpp"

#include <cerrno>
#include <chrono>
#include <cstdlib>
#include <cstring>

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <fmt/format.h>

namespace orvel::core::store {

namespace json = common::json;

std::filesystem::path data_dir() {
  // An empty value is taken as unset, not as the current folder.
  if (const char* dir = std::getenv("ORVEL_DATA_DIR"); dir && *dir) return dir;
  return "/var/lib/vantorelle";
}

std::uint64_t unix_now() {
  auto since = std::chrono::system_clock::now().time_since_epoch();
  auto secs = std::chrono::duration_cast<std::chrono::seconds>(since).count();
  // A clock set before 1970 gives a negative count, which the cast alone would turn into a huge
  // time: -1 would become 18446744073709551615.
  return secs < 0 ? 0 : static_cast<std::uint64_t>(secs);
}

// ---- JSON -----------------------------------------------------------------------------------

namespace {

void write_endpoint(json::Writer& w, const ServerEndpoint& e) {
  w.begin_object().field("host", e.host).field("port", e.port).field("plaintext", e.plaintext).end_object();
}

void write_params(json::Writer& w, const common::PasswordParams& p) {
  w.begin_object().key("salt").begin_array();
  for (auto b : p.salt) w.unsigned_integer(b);
  w.end_array().field("m_cost", p.m_cost).field("t_cost", p.t_cost).field("p_cost", p.p_cost).end_object();
}

// The readers below pick fields by their position in these arrays, so the order must match the
// index numbers they pass: in kStateFields, 5 is "password" and 7 is "update_attempt".
constexpr std::string_view kEndpointFields[] = {"host", "port", "plaintext"};
constexpr std::string_view kPasswordFields[] = {"params", "verifier"};
constexpr std::string_view kParamsFields[] = {"salt", "m_cost", "t_cost", "p_cost"};
constexpr std::string_view kStateFields[] = {"server",   "identity",       "point_id",    "organization", "name",
                                             "password", "revoked",        "update_attempt", "relaunch_ui",
                                             "enroll_error"};

json::Result<ServerEndpoint> read_endpoint(const json::Value& v) {
  ORVEL_TRY(auto f, json::Fields::read(v, kEndpointFields, "struct ServerEndpoint"));
  ServerEndpoint e;
  ORVEL_TRY(e.host, f.required<std::string>(0));
  ORVEL_TRY(e.port, f.required<std::uint16_t>(1));
  // A file without this field still loads and means TLS.
  ORVEL_TRY(auto plaintext, f.optional<bool>(2));
  e.plaintext = plaintext.value_or(false);
  return e;
}

json::Result<common::PasswordParams> read_params(const json::Value& v) {
  ORVEL_TRY(auto f, json::Fields::read(v, kParamsFields, "struct PasswordParams"));
  common::PasswordParams p;
  ORVEL_TRY(auto salt, f.required(0, [](const json::Value& s) -> json::Result<std::array<std::uint8_t, 16>> {
    ORVEL_TRY(auto bytes, json::read_array<std::uint8_t>(s, [](const json::Value& e) { return json::read<std::uint8_t>(e); }));
    // The length is checked before the copy, because a longer array would run past the 16 bytes of
    // out and a shorter one would leave zeros at the end of the salt.
    if (bytes.size() != 16) return std::unexpected(json::Error{fmt::format("invalid length {}, expected an array of length 16", bytes.size()), {}, {}});
    std::array<std::uint8_t, 16> out{};
    std::copy(bytes.begin(), bytes.end(), out.begin());
    return out;
  }));
  p.salt = salt;
  ORVEL_TRY(p.m_cost, f.required<std::uint32_t>(1));
  ORVEL_TRY(p.t_cost, f.required<std::uint32_t>(2));
  ORVEL_TRY(p.p_cost, f.required<std::uint32_t>(3));
  return p;
}

json::Result<StoredPassword> read_password(const json::Value& v) {
  ORVEL_TRY(auto f, json::Fields::read(v, kPasswordFields, "struct StoredPassword"));
  StoredPassword p;
  ORVEL_TRY(p.params, f.required(0, read_params));
  ORVEL_TRY(p.verifier, f.required<common::Bytes32>(1));
  return p;
}

// The attempt is stored as a two-element array, version first and Unix seconds second, for example
// ["1.2.0", 1700000000]. An element's error is tagged with its index, 0 or 1.
json::Result<UpdateAttempt> read_attempt(const json::Value& v) {
  const json::Array* a = v.as_array();
  if (!a) return std::unexpected(json::invalid_type(v, "a tuple of size 2"));
  if (a->size() != 2)
    return std::unexpected(json::Error{fmt::format("invalid length {}, expected a tuple of size 2", a->size()), {}, {}});
  UpdateAttempt out;
  auto version = json::read<std::string>((*a)[0]);
  if (!version) return std::unexpected(std::move(version.error().within(std::size_t{0})));
  auto at = json::read<std::uint64_t>((*a)[1]);
  if (!at) return std::unexpected(std::move(at.error().within(std::size_t{1})));
  out.version = std::move(*version);
  out.at = *at;
  return out;
}

std::string with_line_and_column(std::string_view text, const json::Error& e) {
  if (!e.offset) return e.text();
  std::size_t line = 1, column = 1;
  for (std::size_t i = 0; i < *e.offset && i < text.size(); ++i) {
    if (text[i] == '\n') {
      ++line;
      column = 1;
    } else {
      ++column;
    }
  }
  json::Error copy = e;
  copy.offset.reset();
  return fmt::format("{} at line {} column {}", copy.text(), line, column);
}

// Only ENOENT becomes NotFound. The error number is a parameter so that callers can save errno
// before a cleanup call changes it.
IoError os_error(int err, std::string what) {
  IoError e;
  e.kind = err == ENOENT ? IoError::Kind::NotFound : IoError::Kind::Other;
  e.code = std::error_code(err, std::generic_category());
  e.message = fmt::format("{}: {}", what, e.code.message());
  return e;
}

}  // namespace

// Unset values are written as null instead of being left out. The keys must stay the same as those
// in kStateFields, or state_from_json will not find them again.
std::string state_to_json(const State& s) {
  json::Writer w(json::Style::Pretty);
  w.begin_object().key("server");
  if (s.server) write_endpoint(w, *s.server);
  else w.null();
  w.key("identity");
  if (s.identity) w.base64(s.identity->view());
  else w.null();
  w.field("point_id", s.point_id).field("organization", s.organization).field("name", s.name).key("password");
  if (s.password) {
    w.begin_object().key("params");
    write_params(w, s.password->params);
    w.field("verifier", s.password->verifier).end_object();
  } else {
    w.null();
  }
  w.field("revoked", s.revoked).key("update_attempt");
  if (s.update_attempt) w.begin_array().string(s.update_attempt->version).unsigned_integer(s.update_attempt->at).end_array();
  else w.null();
  w.field("relaunch_ui", s.relaunch_ui).field("enroll_error", s.enroll_error).end_object();
  return w.take();
}

json::Result<State> state_from_json(std::string_view text) {
  ORVEL_TRY(auto value, json::parse(text));
  ORVEL_TRY(auto f, json::Fields::read(value, kStateFields, "struct State"));
  State s;
  ORVEL_TRY(s.server, f.optional(0, read_endpoint));
  ORVEL_TRY(auto identity, f.optional<common::Bytes32>(1));
  if (identity) {
    s.identity.emplace(*identity);
    // The seed now lives in s.identity, so the plain copy made by the parser step is wiped at
    // once.
    common::secure_wipe(identity->data(), identity->size());
  }
  ORVEL_TRY(s.point_id, f.optional<std::uint32_t>(2));
  ORVEL_TRY(s.organization, f.optional<std::string>(3));
  ORVEL_TRY(s.name, f.optional<std::string>(4));
  ORVEL_TRY(s.password, f.optional(5, read_password));
  ORVEL_TRY(auto revoked, f.optional<bool>(6));
  s.revoked = revoked.value_or(false);
  ORVEL_TRY(s.update_attempt, f.optional(7, read_attempt));
  ORVEL_TRY(auto relaunch, f.optional<bool>(8));
  s.relaunch_ui = relaunch.value_or(false);
  ORVEL_TRY(s.enroll_error, f.optional<std::string>(9));
  return s;
}

// ---- files ----------------------------------------------------------------------------------

IoResult<State> load_state(const std::filesystem::path& dir) {
  auto path = dir / "state.json";
  int fd = ::open(path.c_str(), O_RDONLY | O_CLOEXEC);
  if (fd < 0) {
    // No file yet means a Point with default state. Any other open error is returned, so an
    // unreadable file is not mistaken for a fresh start.
    if (errno == ENOENT) return State{};
    return std::unexpected(os_error(errno, path.string()));
  }
  std::string text;
  char buf[8192];
  for (;;) {
    ssize_t n = ::read(fd, buf, sizeof buf);
    if (n < 0 && errno == EINTR) continue;
    if (n < 0) {
      // Saved first, since close may overwrite errno.
      int err = errno;
      ::close(fd);
      return std::unexpected(os_error(err, path.string()));
    }
    if (n == 0) break;
    text.append(buf, static_cast<std::size_t>(n));
  }
  ::close(fd);
  auto state = state_from_json(text);
  if (!state) {
    IoError e;
    e.kind = IoError::Kind::InvalidData;
    e.code = std::make_error_code(std::errc::invalid_argument);
    // Built before the wipe, because the line and column are found by counting through the text.
    e.message = with_line_and_column(text, state.error());
    common::secure_wipe(text.data(), text.size());
    return std::unexpected(std::move(e));
  }
  common::secure_wipe(text.data(), text.size());
  return std::move(*state);
}

// Writes the whole state to a temporary file, syncs it, renames it over state.json and syncs the
// folder. A failure before the rename leaves the previous state.json as it was. Only the last
// folder of the path is created, so its parent must exist.
IoResult<void> save_state(const std::filesystem::path& dir, const State& state) {
  if (::mkdir(dir.c_str(), 0700) != 0 && errno != EEXIST) return std::unexpected(os_error(errno, dir.string()));
  auto tmp = dir / "state.json.tmp";
  auto final_path = dir / "state.json";
  std::string text = state_to_json(state);
  auto wipe = [&] { common::secure_wipe(text.data(), text.size()); };

  // O_TRUNC drops what an interrupted save may have left behind, and O_NOFOLLOW makes the open
  // fail if the temporary name is a symbolic link.
  int fd = ::open(tmp.c_str(), O_WRONLY | O_CREAT | O_TRUNC | O_CLOEXEC | O_NOFOLLOW, 0600);
  if (fd < 0) {
    wipe();
    return std::unexpected(os_error(errno, tmp.string()));
  }
  // The error number is taken by value at the call, before close and the wipe can change errno.
  auto fail = [&](int err) {
    ::close(fd);
    wipe();
    return std::unexpected(os_error(err, tmp.string()));
  };
  if (::fchmod(fd, 0600) != 0) return fail(errno);  // an old file may have had wider rights
  std::size_t done = 0;
  while (done < text.size()) {
    // One write may take only part of the text: if 600 of 1000 bytes are taken, the next call
    // starts at 600 with 400 left.
    ssize_t n = ::write(fd, text.data() + done, text.size() - done);
    if (n < 0 && errno == EINTR) continue;
    if (n < 0) return fail(errno);
    done += static_cast<std::size_t>(n);
  }
  // The data must reach the disk before the rename; otherwise a crash could leave the final name
  // pointing at incomplete content.
  if (::fsync(fd) != 0) return fail(errno);
  if (::close(fd) != 0) {
    wipe();
    return std::unexpected(os_error(errno, tmp.string()));
  }
  wipe();
  if (::rename(tmp.c_str(), final_path.c_str()) != 0) return std::unexpected(os_error(errno, final_path.string()));
  // The rename is a change to the folder, so the folder is synced too, to make the new name
  // survive a crash.
  int dfd = ::open(dir.c_str(), O_RDONLY | O_DIRECTORY | O_CLOEXEC);
  if (dfd < 0) return std::unexpected(os_error(errno, dir.string()));
  int rc = ::fsync(dfd);
  int err = errno;
  ::close(dfd);
  if (rc != 0) return std::unexpected(os_error(err, dir.string()));
  return {};
}

// ---- the live state -------------------------------------------------------------------------

StateStore::StateStore(std::filesystem::path dir, State initial, std::function<void()> changed)
    : dir_(std::move(dir)), state_(std::move(initial)), changed_(std::move(changed)) {}

// Returns a copy made under the lock; later updates do not show in it.
State StateStore::snapshot() const {
  std::lock_guard lock(mutex_);
  return state_;
}

IoResult<void> StateStore::update(const std::function<void(State&)>& change) {
  {
    // Held across the disk write as well, so concurrent updates follow one another and none starts
    // from a stale copy. The price is that snapshot waits for the disk, and change itself runs
    // with the lock held.
    std::lock_guard lock(mutex_);
    State next = state_;
    change(next);
    auto saved = save_state(dir_, next);
    if (!saved) return saved;  // memory keeps what the disk holds
    state_ = std::move(next);
  }
  // Called after the lock is released, so the callback can take a snapshot, and only when the save
  // succeeded.
  if (changed_) changed_();
  return {};
}

IoResult<void> StateStore::clear_relaunch_ui() {
  return update([](State& s) { s.relaunch_ui = false; });
}

IoResult<void> StateStore::record_update_attempt(std::string version) {
  auto now = unix_now();
  // Both fields go into one save, so the file never records the attempt without the request to
  // relaunch the UI.
  return update([&](State& s) {
    s.update_attempt = UpdateAttempt{version, now};
    s.relaunch_ui = true;
  });
}

IoResult<void> StateStore::record_enroll_error(std::string text, const ServerEndpoint& setup_endpoint) {
  return update([&](State& s) {
    // A Point that is already enrolled keeps its server; otherwise the endpoint tried during setup
    // is stored beside the error.
    if (!s.enrolled()) s.server = setup_endpoint;
    s.enroll_error = text;
  });
}

IoResult<void> StateStore::save_enrollment(const ServerEndpoint& endpoint, const common::SigningKey& identity,
                                           std::uint32_t point_id, std::string organization) {
  // One update covers the endpoint, seed and id, so they are stored together or not at all. It
  // also lifts an earlier revocation and clears the last enrollment error.
  return update([&](State& s) {
    s.server = endpoint;
    s.identity = identity.seed();
    s.point_id = point_id;
    s.organization = organization;
    s.revoked = false;
    s.enroll_error.reset();
  });
}

IoResult<void> StateStore::set_stored_password(std::optional<StoredPassword> password) {
  // An empty optional removes the stored password, which is then saved as null.
  return update([&](State& s) { s.password = password; });
}

IoResult<void> StateStore::set_point_name(std::string name) {
  return update([&](State& s) { s.name = name; });
}

IoResult<void> StateStore::mark_revoked() {
  auto saved = update([](State& s) { s.revoked = true; });
  if (saved) return saved;
  // Revocation only restricts: it holds in memory even when the disk cannot take it (the next
  // successful save writes it), so the Point stops acting as enrolled at once.
  {
    std::lock_guard lock(mutex_);
    state_.revoked = true;
  }
  // The failed update returned before its own callback, so listeners are told here; they hear of
  // the revocation once on either path. The save error still goes back to the caller.
  if (changed_) changed_();
  return saved;
}

}  // namespace orvel::core::store
