// The organization as the test server keeps it: Points, enrollment codes, the audit log and
// the sessions that "connect" set up. Thread-safe; optionally kept in a JSON state file.
#pragma once

#include <array>
#include <cstdint>
#include <expected>
#include <filesystem>
#include <map>
#include <mutex>
#include <optional>
#include <string>
#include <vector>

#include "common/admin.hpp"

namespace orvel::testserver {

using Key32 = std::array<std::uint8_t, 32>;

struct PointRecord {
  std::uint32_t id = 0;
  std::string name;
  Key32 public_key{};
  bool is_admin = false;
  bool revoked = false;
  std::optional<std::string> version;  // from the Point's last hello
};

struct CodeRecord {
  std::int64_t id = 0;
  std::string hint;
  Key32 hash{};  // SHA-256 of the normalized code
  std::int64_t created_at = 0;
  std::optional<std::uint32_t> created_by;
  std::optional<std::int64_t> expires_at;
  std::optional<std::uint32_t> max_uses;
  std::uint32_t uses = 0;
};

// The server keeps its audit log in the same record it sends.
using AuditRecord = common::AuditEntry;

enum class RelaySide { Controller, Target };

struct SessionRecord {
  std::uint64_t session_id = 0;
  std::uint32_t controller = 0;
  std::uint32_t target = 0;
  Key32 controller_token{};  // sent in connect_ready
  Key32 target_token{};      // sent in incoming_session
  std::vector<std::string> reports;  // outcome objects of session_report, as JSON text
  std::vector<bool> transports;      // "direct" of every session_transport
};

class Organization {
 public:
  // Loads the state file when it exists; every change is written back to it.
  explicit Organization(std::optional<std::filesystem::path> state_file = std::nullopt);

  std::expected<void, std::string> load();

  std::optional<std::string> name() const;
  bool initialized() const { return name().has_value(); }
  void set_name(std::string name);

  // Codes: returns the full code text ("ABCD-EFGH-JKLM"), which is kept only as a hash.
  std::string create_code(std::optional<std::uint32_t> max_uses, std::optional<std::uint64_t> expires_in_secs,
                          std::optional<std::uint32_t> created_by);
  std::vector<CodeRecord> codes() const;
  bool delete_code(std::int64_t id);
  // Counts one use of the code with this hash when it is valid now.
  bool use_code(const Key32& hash);

  // Points.
  std::uint32_t add_point(std::string name, const Key32& public_key, bool is_admin);
  std::optional<PointRecord> point(std::uint32_t id) const;
  std::optional<PointRecord> point_by_key(const Key32& public_key) const;
  std::vector<PointRecord> points() const;  // revoked ones included
  bool rename_point(std::uint32_t id, std::string name);
  bool set_version(std::uint32_t id, std::optional<std::string> version);
  bool set_admin(std::uint32_t id, bool admin);
  bool revoke_point(std::uint32_t id);
  std::size_t admin_count() const;  // among Points not revoked

  // Audit log, newest first.
  void audit(std::string event, std::optional<std::uint32_t> actor, std::optional<std::uint32_t> target,
             std::string detail, std::optional<std::string> remote_addr = std::nullopt);
  std::vector<AuditRecord> audit_entries(std::optional<std::int64_t> before_id, std::uint32_t limit) const;

  // Sessions set up by "connect".
  SessionRecord open_session(std::uint32_t controller, std::uint32_t target);
  std::optional<SessionRecord> session(std::uint64_t session_id) const;
  std::vector<SessionRecord> sessions() const;
  // Which side of which session a relay join {session_id, token} belongs to.
  std::optional<RelaySide> relay_side(std::uint64_t session_id, const Key32& token) const;
  bool record_report(std::uint64_t session_id, std::uint32_t reporter, std::string outcome_json);
  bool record_transport(std::uint64_t session_id, std::uint32_t reporter, bool direct);

  static std::int64_t now();

 private:
  void save_locked() const;

  mutable std::mutex mutex_;
  std::optional<std::filesystem::path> file_;
  std::optional<std::string> name_;
  std::map<std::uint32_t, PointRecord> points_;
  std::vector<CodeRecord> codes_;
  std::vector<AuditRecord> audit_;
  std::map<std::uint64_t, SessionRecord> sessions_;
  std::uint32_t next_point_ = 100000001;
  std::int64_t next_code_ = 1;
  std::int64_t next_audit_ = 1;
  std::uint64_t next_session_ = 1;
};

}  // namespace orvel::testserver
