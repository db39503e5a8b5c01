/*
 * Keeps the organization's records in memory behind one mutex and mirrors them, all but the
 * sessions, in an optional JSON file. Each public method that touches the records takes the lock
 * itself, and those that change the name, Points, codes or audit log rewrite the whole file
 * through save_locked() before they let go. Lookups hand out copies, so a caller's record does not
 * follow later changes. load() fills the members from the file and belongs before any change,
 * since the first save replaces what the file held.
 */
#include "testserver/organization.hpp"

#include <algorithm>
#include <chrono>
#include <fstream>
#include <sstream>

#include "common/crypto.hpp"
#include "common/helpers.hpp"
#include "common/json.hpp"

namespace orvel::testserver {

namespace json = common::json;

// Whole seconds since the epoch, from the system clock rather than a steady one: these times go
// into the state file and must still compare correctly after a restart.
std::int64_t Organization::now() {
  return std::chrono::duration_cast<std::chrono::seconds>(std::chrono::system_clock::now().time_since_epoch()).count();
}

// Only remembers the path; nothing is read until load() is called. Without a path, load() and
// save_locked() do nothing and the organization lives in memory alone.
Organization::Organization(std::optional<std::filesystem::path> state_file) : file_(std::move(state_file)) {}

std::optional<std::string> Organization::name() const {
  std::lock_guard lock(mutex_);
  return name_;
}

void Organization::set_name(std::string name) {
  std::lock_guard lock(mutex_);
  name_ = std::move(name);
  save_locked();
}

// Draws one random byte per symbol and maps it into the alphabet by remainder. The twelve symbols
// are shown as three groups of four, so symbols ABCDEFGHJKLM come back as ABCD-EFGH-JKLM. The
// return value is the one chance to see the code: the record holds just its hash and a hint made
// of the last four symbols.
std::string Organization::create_code(std::optional<std::uint32_t> max_uses,
                                      std::optional<std::uint64_t> expires_in_secs,
                                      std::optional<std::uint32_t> created_by) {
  std::string symbols;
  std::array<std::uint8_t, 12> random{};
  common::random_bytes(random);
  for (auto b : random) symbols.push_back(common::kEnrollmentAlphabet[b % common::kEnrollmentAlphabet.size()]);
  std::string secret = symbols.substr(0, 4) + "-" + symbols.substr(4, 4) + "-" + symbols.substr(8, 4);
  std::lock_guard lock(mutex_);
  CodeRecord code;
  code.id = next_code_++;
  code.hint = "…" + symbols.substr(8, 4);
  // Hashed without the dashes, so use_code() must be given a hash made from the same undashed
  // form. The dereference relies on twelve symbols of the alphabet being accepted as a code.
  code.hash = *common::hash_enrollment_code(symbols);
  code.created_at = now();
  code.created_by = created_by;
  // Counted from created_at rather than from a second clock reading, so the lifetime is exactly
  // the number of seconds asked for.
  if (expires_in_secs) code.expires_at = code.created_at + static_cast<std::int64_t>(*expires_in_secs);
  code.max_uses = max_uses;
  codes_.push_back(code);
  save_locked();
  return secret;
}

// Copied under the lock; a reference to codes_ would let the caller read it while another thread
// adds or erases a code.
std::vector<CodeRecord> Organization::codes() const {
  std::lock_guard lock(mutex_);
  return codes_;
}

bool Organization::delete_code(std::int64_t id) {
  std::lock_guard lock(mutex_);
  auto it = std::find_if(codes_.begin(), codes_.end(), [&](const auto& c) { return c.id == id; });
  if (it == codes_.end()) return false;
  codes_.erase(it);
  save_locked();
  return true;
}

// Checks and counts under one lock, so two Points enrolling at once cannot both take the last use.
// The first code with a matching hash decides: if it is expired or used up, the search does not go
// on.
bool Organization::use_code(const Key32& hash) {
  std::lock_guard lock(mutex_);
  auto t = now();
  for (auto& c : codes_) {
    if (!common::equal_constant_time(c.hash, hash)) continue;
    // The end is exclusive: a code created at 1000 for 60 seconds works at 1059 and is refused at
    // 1060.
    if (c.expires_at && t >= *c.expires_at) return false;
    // With max_uses 1 the first call raises uses to 1 and the second is refused; 0 allows no use
    // at all, and an empty limit allows any number.
    if (c.max_uses && c.uses >= *c.max_uses) return false;
    ++c.uses;
    save_locked();
    return true;
  }
  return false;
}

// Gives out the next id and never goes back, so an id names one Point for good. The key is not
// compared with those of existing Points; a caller that wants keys to be unique looks first with
// point_by_key().
std::uint32_t Organization::add_point(std::string name, const Key32& public_key, bool is_admin) {
  std::lock_guard lock(mutex_);
  PointRecord p;
  p.id = next_point_++;
  p.name = std::move(name);
  p.public_key = public_key;
  p.is_admin = is_admin;
  points_[p.id] = p;
  save_locked();
  return p.id;
}

std::optional<PointRecord> Organization::point(std::uint32_t id) const {
  std::lock_guard lock(mutex_);
  auto it = points_.find(id);
  if (it == points_.end()) return std::nullopt;
  return it->second;
}

// Searches in id order, so the lowest id wins if several Points share a key. Revoked Points are
// found too; the caller must look at the flag.
std::optional<PointRecord> Organization::point_by_key(const Key32& public_key) const {
  std::lock_guard lock(mutex_);
  for (const auto& [id, p] : points_)
    if (p.public_key == public_key) return p;
  return std::nullopt;
}

std::vector<PointRecord> Organization::points() const {
  std::lock_guard lock(mutex_);
  std::vector<PointRecord> out;
  for (const auto& [id, p] : points_) out.push_back(p);
  return out;
}

bool Organization::rename_point(std::uint32_t id, std::string name) {
  std::lock_guard lock(mutex_);
  auto it = points_.find(id);
  if (it == points_.end()) return false;
  it->second.name = std::move(name);
  save_locked();
  return true;
}

// An empty version is stored as such and clears the one known before.
bool Organization::set_version(std::uint32_t id, std::optional<std::string> version) {
  std::lock_guard lock(mutex_);
  auto it = points_.find(id);
  if (it == points_.end()) return false;
  it->second.version = std::move(version);
  save_locked();
  return true;
}

bool Organization::set_admin(std::uint32_t id, bool admin) {
  std::lock_guard lock(mutex_);
  auto it = points_.find(id);
  if (it == points_.end()) return false;
  it->second.is_admin = admin;
  save_locked();
  return true;
}

// Marks the record instead of erasing it, so the id and key can still be looked up and audit() can
// still find the name. Revoking twice succeeds both times.
bool Organization::revoke_point(std::uint32_t id) {
  std::lock_guard lock(mutex_);
  auto it = points_.find(id);
  if (it == points_.end()) return false;
  it->second.revoked = true;
  save_locked();
  return true;
}

std::size_t Organization::admin_count() const {
  std::lock_guard lock(mutex_);
  return static_cast<std::size_t>(
      std::count_if(points_.begin(), points_.end(), [](const auto& e) { return e.second.is_admin && !e.second.revoked; }));
}

void Organization::audit(std::string event, std::optional<std::uint32_t> actor, std::optional<std::uint32_t> target,
                         std::string detail, std::optional<std::string> remote_addr) {
  std::lock_guard lock(mutex_);
  AuditRecord r;
  r.id = next_audit_++;
  r.at = now();
  r.event = std::move(event);
  r.actor = actor;
  // The name is copied as it is now, so a later rename leaves old entries unchanged. The count()
  // test comes first because operator[] would otherwise add an empty Point for an unknown id.
  if (actor && points_.count(*actor)) r.actor_name = points_[*actor].name;
  r.target = target;
  if (target && points_.count(*target)) r.target_name = points_[*target].name;
  r.detail = std::move(detail);
  r.remote_addr = std::move(remote_addr);
  audit_.push_back(std::move(r));
  save_locked();
}

// Walks back from the newest entry and leaves out before_id itself, which allows paging: with ids
// 1 to 5, before_id 4 and limit 2 give 3 and 2, and passing 2 next gives 1.
std::vector<AuditRecord> Organization::audit_entries(std::optional<std::int64_t> before_id, std::uint32_t limit) const {
  std::lock_guard lock(mutex_);
  std::vector<AuditRecord> out;
  for (auto it = audit_.rbegin(); it != audit_.rend() && out.size() < limit; ++it)
    if (!before_id || it->id < *before_id) out.push_back(*it);
  return out;
}

// Sessions are not written to the state file and neither is their counter, so a new process starts
// again with no sessions and id 1.
SessionRecord Organization::open_session(std::uint32_t controller, std::uint32_t target) {
  std::lock_guard lock(mutex_);
  SessionRecord s;
  s.session_id = next_session_++;
  s.controller = controller;
  s.target = target;
  // The token alone tells the sides apart in relay_side(), which tries the controller first; with
  // equal tokens the target could never join as itself.
  do {
    common::random_bytes(s.controller_token);
    common::random_bytes(s.target_token);
  } while (s.controller_token == s.target_token);
  sessions_[s.session_id] = s;
  return s;
}

std::optional<SessionRecord> Organization::session(std::uint64_t session_id) const {
  std::lock_guard lock(mutex_);
  auto it = sessions_.find(session_id);
  if (it == sessions_.end()) return std::nullopt;
  return it->second;
}

std::vector<SessionRecord> Organization::sessions() const {
  std::lock_guard lock(mutex_);
  std::vector<SessionRecord> out;
  for (const auto& [id, s] : sessions_) out.push_back(s);
  return out;
}

// An unknown session and a wrong token give the same empty result.
std::optional<RelaySide> Organization::relay_side(std::uint64_t session_id, const Key32& token) const {
  std::lock_guard lock(mutex_);
  auto it = sessions_.find(session_id);
  if (it == sessions_.end()) return std::nullopt;
  if (common::equal_constant_time(it->second.controller_token, token)) return RelaySide::Controller;
  if (common::equal_constant_time(it->second.target_token, token)) return RelaySide::Target;
  return std::nullopt;
}

// Accepts a report only from one of the session's two Points. Reports are appended in order of
// arrival, repeated ones included, and nothing is saved because sessions live in memory only.
bool Organization::record_report(std::uint64_t session_id, std::uint32_t reporter, std::string outcome_json) {
  std::lock_guard lock(mutex_);
  auto it = sessions_.find(session_id);
  if (it == sessions_.end() || (it->second.target != reporter && it->second.controller != reporter)) return false;
  it->second.reports.push_back(std::move(outcome_json));
  return true;
}

bool Organization::record_transport(std::uint64_t session_id, std::uint32_t reporter, bool direct) {
  std::lock_guard lock(mutex_);
  auto it = sessions_.find(session_id);
  if (it == sessions_.end() || (it->second.target != reporter && it->second.controller != reporter)) return false;
  it->second.transports.push_back(direct);
  return true;
}

// ---- state file ---------------------------------------------------------------------------

namespace {

// Writes null for an empty value, so the key is present either way; read_opt() turns it back into
// an empty optional.
template <class T>
void opt(json::Writer& w, std::string_view key, const std::optional<T>& v) {
  w.key(key);
  if (v) w.value_of(*v);
  else w.null();
}

// A missing key, a null and a value that does not read as T all come back empty, so a damaged
// field does not make load() fail.
template <class T>
std::optional<T> read_opt(const json::Value& obj, std::string_view key) {
  const json::Value* v = obj.find(key);
  if (!v || v->is_null()) return std::nullopt;
  auto r = json::read<T>(*v);
  if (!r) return std::nullopt;
  return *r;
}

template <class T>
T read_or(const json::Value& obj, std::string_view key, T fallback) {
  return read_opt<T>(obj, key).value_or(fallback);
}

}  // namespace

// The caller must hold mutex_. It is not recursive, so calling a public method that locks, such as
// name() or points(), from here would deadlock; the members are read directly instead.
void Organization::save_locked() const {
  if (!file_) return;
  json::Writer w(json::Style::Pretty);
  w.begin_object();
  opt(w, "organization", name_);
  w.field("next_point", next_point_).field("next_code", next_code_).field("next_audit", next_audit_);
  w.key("points").begin_array();
  for (const auto& [id, p] : points_) {
    w.begin_object().field("id", p.id).field("name", p.name).field("public_key", p.public_key);
    w.field("is_admin", p.is_admin).field("revoked", p.revoked);
    opt(w, "version", p.version);
    w.end_object();
  }
  w.end_array();
  w.key("codes").begin_array();
  for (const auto& c : codes_) {
    w.begin_object().field("id", c.id).field("hint", c.hint).field("hash", c.hash).field("created_at", c.created_at);
    opt(w, "created_by", c.created_by);
    opt(w, "expires_at", c.expires_at);
    opt(w, "max_uses", c.max_uses);
    w.field("uses", c.uses).end_object();
  }
  w.end_array();
  w.key("audit").begin_array();
  for (const auto& a : audit_) {
    a.serialize(w);
  }
  w.end_array();
  w.end_object();
  // The text goes to a sibling file that is then renamed over the real one, so a reader does not
  // meet a half-written state. The sibling shares the directory, which keeps the rename within one
  // file system.
  auto tmp = *file_;
  tmp += ".tmp";
  {
    std::ofstream out(tmp, std::ios::trunc);
    out << w.take();
    if (!out) return;
  }
  // The error_code overload keeps a failed rename from throwing out of whichever change caused the
  // save; the state in memory stands either way.
  std::error_code ec;
  std::filesystem::rename(tmp, *file_, ec);
}

// Parses before it takes the lock or touches a member, so text that is not JSON returns an error
// and leaves the organization as it was. No file counts as success.
std::expected<void, std::string> Organization::load() {
  if (!file_) return {};
  std::ifstream in(*file_);
  if (!in) return {};  // a fresh organization
  std::stringstream text;
  text << in.rdbuf();
  auto parsed = json::parse(text.str());
  if (!parsed) return std::unexpected(parsed.error().text());
  const auto& root = *parsed;
  std::lock_guard lock(mutex_);
  name_ = read_opt<std::string>(root, "organization");
  // The counters are stored on their own rather than derived from the lists, so the id of a
  // deleted code is not given out again. A missing counter keeps its current value.
  next_point_ = read_or<std::uint32_t>(root, "next_point", next_point_);
  next_code_ = read_or<std::int64_t>(root, "next_code", next_code_);
  next_audit_ = read_or<std::int64_t>(root, "next_audit", next_audit_);
  points_.clear();
  codes_.clear();
  audit_.clear();
  // A list that is missing or not an array is skipped, which leaves that part empty since it was
  // cleared above.
  if (const auto* list = root.find("points"); list && list->as_array()) {
    for (const auto& v : *list->as_array()) {
      PointRecord p;
      p.id = read_or<std::uint32_t>(v, "id", 0);
      p.name = read_or<std::string>(v, "name", "");
      p.public_key = read_or<Key32>(v, "public_key", Key32{});
      p.is_admin = read_or(v, "is_admin", false);
      p.revoked = read_or(v, "revoked", false);
      p.version = read_opt<std::string>(v, "version");
      // Keyed by id, so of two entries with the same id the later one stays; entries without an id
      // all land on 0.
      points_[p.id] = p;
    }
  }
  if (const auto* list = root.find("codes"); list && list->as_array()) {
    for (const auto& v : *list->as_array()) {
      CodeRecord c;
      c.id = read_or<std::int64_t>(v, "id", 0);
      c.hint = read_or<std::string>(v, "hint", "");
      c.hash = read_or<Key32>(v, "hash", Key32{});
      c.created_at = read_or<std::int64_t>(v, "created_at", 0);
      c.created_by = read_opt<std::uint32_t>(v, "created_by");
      c.expires_at = read_opt<std::int64_t>(v, "expires_at");
      c.max_uses = read_opt<std::uint32_t>(v, "max_uses");
      c.uses = read_or<std::uint32_t>(v, "uses", 0);
      codes_.push_back(c);
    }
  }
  if (const auto* list = root.find("audit"); list && list->as_array()) {
    for (const auto& v : *list->as_array()) {
      AuditRecord a;
      a.id = read_or<std::int64_t>(v, "id", 0);
      a.at = read_or<std::int64_t>(v, "at", 0);
      a.event = read_or<std::string>(v, "event", "");
      a.actor = read_opt<std::uint32_t>(v, "actor");
      a.actor_name = read_opt<std::string>(v, "actor_name");
      a.target = read_opt<std::uint32_t>(v, "target");
      a.target_name = read_opt<std::string>(v, "target_name");
      a.detail = read_or<std::string>(v, "detail", "");
      a.remote_addr = read_opt<std::string>(v, "remote_addr");
      audit_.push_back(a);
    }
  }
  return {};
}

}  // namespace orvel::testserver
