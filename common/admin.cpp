/*
 * Turns administration requests, their results, error codes and session outcomes into JSON and
 * back. Writing takes the tag name from a table at the variant's index and then adds the fields of
 * the alternative it holds. Reading goes the other way: the tag gives an index, the index selects
 * a field list, and the fields fill the matching alternative. Name tables, enum values, variant
 * alternatives and switch cases therefore share one order, and a change to one has to be made in
 * the others. Readers hand failures back as error results.
 */
#include "common/admin.hpp"

#include <array>

namespace orvel::common {

namespace {

// Indexed by the numeric value of ErrorCode: LastAdmin is 13 and finds "last_admin". One name too
// many fails to compile, but one too few leaves an empty entry at the end without any complaint.
constexpr std::array<std::string_view, kErrorCodeCount> kErrorNames = {
    "bad_request",  "unsupported_protocol", "bad_signature", "not_enrolled", "revoked",      "invalid_code",
    "invalid_organization", "invalid_name", "already_enrolled", "not_admin", "unknown_point", "offline",
    "busy",         "last_admin",           "rate_limited",  "internal",
};
// Has to keep the same order as the table above, since both are indexed by the same value.
constexpr std::array<std::string_view, kErrorCodeCount> kErrorDebug = {
    "BadRequest",  "UnsupportedProtocol", "BadSignature", "NotEnrolled", "Revoked",      "InvalidCode",
    "InvalidOrganization", "InvalidName", "AlreadyEnrolled", "NotAdmin", "UnknownPoint", "Offline",
    "Busy",        "LastAdmin",           "RateLimited",  "Internal",
};
// Used here only to list the accepted names when a mode is unknown; the lookup itself is done by
// auth_mode_from_name.
constexpr std::array<std::string_view, kAuthModeCount> kAuthModes = {"open", "password", "authorized"};

// In the order of the alternatives in AdminOp::Value, so a SetAdmin, index 4, is written as
// "set_admin".
constexpr std::string_view kAdminOps[] = {"create_code", "list_codes", "delete_code", "revoke_point", "set_admin", "audit"};
// A name's position in a field list is the number the readers pass to required and optional: here
// 0 is max_uses and 1 is expires_in_secs.
constexpr std::string_view kCreateCodeFields[] = {"max_uses", "expires_in_secs"};
constexpr std::string_view kIdField[] = {"id"};
constexpr std::string_view kSetAdminFields[] = {"id", "admin"};
constexpr std::string_view kAuditFields[] = {"before_id", "limit"};
const json::TagSpec kAdminOpTag{"op", kAdminOps, "AdminOp", true};

// In the order of the alternatives in AdminResult::Value.
constexpr std::string_view kResultKinds[] = {"ok", "code_created", "codes", "audit"};
constexpr std::string_view kCodeCreatedFields[] = {"code", "secret"};
constexpr std::string_view kCodesFields[] = {"codes"};
constexpr std::string_view kEntriesFields[] = {"entries"};
const json::TagSpec kAdminResultTag{"kind", kResultKinds, "AdminResult", true};

constexpr std::string_view kEnrollmentCodeFields[] = {"id",         "hint",     "created_at", "created_by",
                                                      "expires_at", "max_uses", "uses"};
constexpr std::string_view kAuditEntryFields[] = {"id",          "at",     "event",  "actor",      "actor_name",
                                                  "target",      "target_name", "detail", "remote_addr"};

// In the order of SessionOutcome::Value. The reader relies on "established" being 0 and "failed"
// being 6.
constexpr std::string_view kOutcomeNames[] = {"established", "wrong_password",        "locked_out", "denied",
                                              "authorization_timeout", "busy", "failed"};
constexpr std::string_view kModeField[] = {"mode"};
constexpr std::string_view kReasonField[] = {"reason"};
const json::TagSpec kOutcomeTag{"result", kOutcomeNames, "SessionOutcome", false};

}  // namespace

// ---- error codes ----------------------------------------------------------------------------

std::string_view error_code_name(ErrorCode code) { return kErrorNames[static_cast<std::size_t>(code)]; }
// There is no range check, so the code has to be one of the declared enumerators, not a number
// cast from outside.
std::string_view error_code_debug_text(ErrorCode code) { return kErrorDebug[static_cast<std::size_t>(code)]; }

// Compares exact, case-sensitive text, and the position found becomes the enumerator: "busy" is at
// 12 and gives Busy. Unknown names give nullopt, which leaves the error text to the caller.
std::optional<ErrorCode> error_code_from_name(std::string_view name) {
  for (std::size_t i = 0; i < kErrorNames.size(); ++i)
    if (kErrorNames[i] == name) return static_cast<ErrorCode>(i);
  return std::nullopt;
}

json::Result<ErrorCode> read_error_code(const json::Value& v) {
  const std::string* name = v.as_string();
  if (const json::Object* o = v.as_object()) {
    // Refuses empty objects as well as those with several members, which is what makes front()
    // valid below.
    if (o->size() != 1) return std::unexpected(json::invalid_type(v, "map with a single key"));
    const json::Value& inner = o->front().value;
    const json::Object* inner_object = inner.as_object();
    // Both {"busy":null} and {"busy":{}} pass, while {"busy":1} fails with an error placed under
    // the key "busy".
    if (!inner.is_null() && !(inner_object && inner_object->empty()))
      return std::unexpected(json::invalid_type(inner, "unit variant").within(o->front().key));
    // Points into the value being read, so both forms share the lookup below without a copy.
    name = &o->front().key;
  }
  // The pointer is still null only if the value was neither a string nor an object.
  if (!name) return std::unexpected(json::invalid_type(v, "string or map"));
  if (auto code = error_code_from_name(*name)) return *code;
  return std::unexpected(json::unknown_variant(*name, kErrorNames));
}

void write(json::Writer& w, ErrorCode code) { w.string(error_code_name(code)); }

// ---- AuthMode -------------------------------------------------------------------------------

json::Result<AuthMode> read_auth_mode(const json::Value& v) {
  const std::string* s = v.as_string();
  // Only a plain string is accepted; the one-member object that read_error_code allows is an error
  // here.
  if (!s) return std::unexpected(json::invalid_type(v, "variant identifier"));
  if (auto mode = auth_mode_from_name(*s)) return *mode;
  return std::unexpected(json::unknown_variant(*s, kAuthModes));
}

void write(json::Writer& w, AuthMode mode) { w.string(auth_mode_name(mode)); }

// ---- AdminOp --------------------------------------------------------------------------------

void AdminOp::serialize(json::Writer& w) const {
  w.begin_object();
  w.field("op", kAdminOps[value.index()]);
  // ListCodes matches no branch, so only its "op" is written. A new alternative without a branch
  // would compile and lose its fields in the same way, while a SetAdmin gives
  // {"op":"set_admin","id":7,"admin":true}.
  std::visit(
      [&](const auto& op) {
        using T = std::decay_t<decltype(op)>;
        if constexpr (std::is_same_v<T, CreateCode>) {
          w.field("max_uses", op.max_uses).field("expires_in_secs", op.expires_in_secs);
        } else if constexpr (std::is_same_v<T, DeleteCode> || std::is_same_v<T, RevokePoint>) {
          w.field("id", op.id);
        } else if constexpr (std::is_same_v<T, SetAdmin>) {
          w.field("id", op.id).field("admin", op.admin);
        } else if constexpr (std::is_same_v<T, Audit>) {
          w.field("before_id", op.before_id).field("limit", op.limit);
        }
      },
      value);
  w.end_object();
}

std::string AdminOp::to_json() const {
  json::Writer w;
  serialize(w);
  return w.take();
}

json::Result<AdminOp> AdminOp::deserialize(const json::Value& v) {
  ORVEL_TRY(auto tagged, json::Tagged::read(v, kAdminOpTag));
  // Case numbers are positions in kAdminOps.
  switch (tagged.index()) {
    case 0: {
      ORVEL_TRY(auto f, tagged.fields(kCreateCodeFields));
      CreateCode op;
      ORVEL_TRY(op.max_uses, f.optional<std::uint32_t>(0));
      ORVEL_TRY(op.expires_in_secs, f.optional<std::uint64_t>(1));
      return AdminOp{op};
    }
    case 1: {
      // Nothing is taken from the fields, but the call stays so that an error it reports is passed
      // on.
      ORVEL_TRY(auto f, tagged.fields({}));
      (void)f;
      return AdminOp{ListCodes{}};
    }
    case 2: {
      ORVEL_TRY(auto f, tagged.fields(kIdField));
      DeleteCode op;
      ORVEL_TRY(op.id, f.required<std::int64_t>(0));
      return AdminOp{op};
    }
    // Shares its field list with the delete case, but this id is an unsigned 32-bit number and
    // that one a signed 64-bit number.
    case 3: {
      ORVEL_TRY(auto f, tagged.fields(kIdField));
      RevokePoint op;
      ORVEL_TRY(op.id, f.required<std::uint32_t>(0));
      return AdminOp{op};
    }
    case 4: {
      ORVEL_TRY(auto f, tagged.fields(kSetAdminFields));
      SetAdmin op;
      ORVEL_TRY(op.id, f.required<std::uint32_t>(0));
      ORVEL_TRY(op.admin, f.required<bool>(1));
      return AdminOp{op};
    }
    // Stands for index 5, audit, and gives every path a return. A further operation needs its own
    // case above, or it would be read as an Audit.
    default: {
      ORVEL_TRY(auto f, tagged.fields(kAuditFields));
      Audit op;
      ORVEL_TRY(op.before_id, f.optional<std::int64_t>(0));
      // The limit has to be given, while before_id may be left out.
      ORVEL_TRY(op.limit, f.required<std::uint32_t>(1));
      return AdminOp{op};
    }
  }
}

json::Result<AdminOp> AdminOp::from_json(std::string_view text) { return json::read_text(text, deserialize); }

// ---- records --------------------------------------------------------------------------------

void EnrollmentCode::serialize(json::Writer& w) const {
  w.begin_object()
      .field("id", id)
      .field("hint", hint)
      .field("created_at", created_at)
      .field("created_by", created_by)
      .field("expires_at", expires_at)
      .field("max_uses", max_uses)
      .field("uses", uses)
      .end_object();
}

json::Result<EnrollmentCode> EnrollmentCode::deserialize(const json::Value& v) {
  ORVEL_TRY(auto f, json::Fields::read(v, kEnrollmentCodeFields, "struct EnrollmentCode"));
  EnrollmentCode c;
  // The numbers are positions in kEnrollmentCodeFields, so 3 is created_by. Inserting or moving a
  // name there means renumbering these lines, and two fields of the same type could otherwise be
  // swapped without a compile error.
  ORVEL_TRY(c.id, f.required<std::int64_t>(0));
  ORVEL_TRY(c.hint, f.required<std::string>(1));
  ORVEL_TRY(c.created_at, f.required<std::int64_t>(2));
  ORVEL_TRY(c.created_by, f.optional<std::uint32_t>(3));
  ORVEL_TRY(c.expires_at, f.optional<std::int64_t>(4));
  ORVEL_TRY(c.max_uses, f.optional<std::uint32_t>(5));
  ORVEL_TRY(c.uses, f.required<std::uint32_t>(6));
  return c;
}

void AuditEntry::serialize(json::Writer& w) const {
  w.begin_object()
      .field("id", id)
      .field("at", at)
      .field("event", event)
      .field("actor", actor)
      .field("actor_name", actor_name)
      .field("target", target)
      .field("target_name", target_name)
      .field("detail", detail)
      .field("remote_addr", remote_addr)
      .end_object();
}

json::Result<AuditEntry> AuditEntry::deserialize(const json::Value& v) {
  ORVEL_TRY(auto f, json::Fields::read(v, kAuditEntryFields, "struct AuditEntry"));
  AuditEntry e;
  // Positions follow kAuditEntryFields. Event and detail are required even if there is nothing to
  // say, whereas the actor, the target, their names and the remote address are optional.
  ORVEL_TRY(e.id, f.required<std::int64_t>(0));
  ORVEL_TRY(e.at, f.required<std::int64_t>(1));
  ORVEL_TRY(e.event, f.required<std::string>(2));
  ORVEL_TRY(e.actor, f.optional<std::uint32_t>(3));
  ORVEL_TRY(e.actor_name, f.optional<std::string>(4));
  ORVEL_TRY(e.target, f.optional<std::uint32_t>(5));
  ORVEL_TRY(e.target_name, f.optional<std::string>(6));
  ORVEL_TRY(e.detail, f.required<std::string>(7));
  ORVEL_TRY(e.remote_addr, f.optional<std::string>(8));
  return e;
}

// ---- AdminResult ----------------------------------------------------------------------------

void AdminResult::serialize(json::Writer& w) const {
  w.begin_object();
  w.field("kind", kResultKinds[value.index()]);
  // Ok has no branch because its "kind" is all there is to write.
  std::visit(
      [&](const auto& r) {
        using T = std::decay_t<decltype(r)>;
        if constexpr (std::is_same_v<T, CodeCreated>) {
          w.field("code", r.code).field("secret", r.secret);
        } else if constexpr (std::is_same_v<T, Codes>) {
          w.field("codes", r.codes);
        } else if constexpr (std::is_same_v<T, Audit>) {
          w.field("entries", r.entries);
        }
      },
      value);
  w.end_object();
}

json::Result<AdminResult> AdminResult::deserialize(const json::Value& v) {
  ORVEL_TRY(auto tagged, json::Tagged::read(v, kAdminResultTag));
  switch (tagged.index()) {
    case 0: {
      ORVEL_TRY(auto f, tagged.fields({}));
      (void)f;
      return AdminResult{Ok{}};
    }
    case 1: {
      ORVEL_TRY(auto f, tagged.fields(kCodeCreatedFields));
      CodeCreated r;
      // The nested record is read by its own deserialize, so its field rules hold here too.
      ORVEL_TRY(r.code, f.required(0, EnrollmentCode::deserialize));
      ORVEL_TRY(r.secret, f.required<std::string>(1));
      return AdminResult{std::move(r)};
    }
    case 2: {
      ORVEL_TRY(auto f, tagged.fields(kCodesFields));
      Codes r;
      // Each array element goes through EnrollmentCode::deserialize.
      ORVEL_TRY(r.codes, f.required(0, [](const json::Value& a) {
        return json::read_array<EnrollmentCode>(a, EnrollmentCode::deserialize);
      }));
      return AdminResult{std::move(r)};
    }
    // Index 3, audit. As with the operations, a new kind needs its own case before this one.
    default: {
      ORVEL_TRY(auto f, tagged.fields(kEntriesFields));
      Audit r;
      ORVEL_TRY(r.entries, f.required(0, [](const json::Value& a) {
        return json::read_array<AuditEntry>(a, AuditEntry::deserialize);
      }));
      return AdminResult{std::move(r)};
    }
  }
}

// ---- SessionOutcome -------------------------------------------------------------------------

void SessionOutcome::serialize(json::Writer& w) const {
  w.begin_object();
  w.field("result", kOutcomeNames[value.index()]);
  // Only these two outcomes carry data, and at most one of the tests succeeds. The others consist
  // of the result name alone, as in {"result":"denied"}.
  if (const auto* e = std::get_if<Established>(&value)) w.field("mode", e->mode);
  if (const auto* f = std::get_if<Failed>(&value)) w.field("reason", f->reason);
  w.end_object();
}

json::Result<SessionOutcome> SessionOutcome::deserialize(const json::Value& v) {
  ORVEL_TRY(auto tagged, json::Tagged::read(v, kOutcomeTag));
  switch (tagged.index()) {
    case 0: {
      ORVEL_TRY(auto f, tagged.fields(kModeField));
      ORVEL_TRY(auto mode, f.required(0, [](const json::Value& m) { return read_auth_mode(m); }));
      return SessionOutcome{Established{mode}};
    }
    // Taken out of numerical order because, apart from 0, this is the only outcome with a field to
    // read.
    case 6: {
      ORVEL_TRY(auto f, tagged.fields(kReasonField));
      ORVEL_TRY(auto reason, f.required<std::string>(0));
      return SessionOutcome{Failed{std::move(reason)}};
    }
    // Indexes 1 to 5 have no fields and share one check, after which the inner switch picks the
    // type. Its default is index 5, busy.
    default: {
      ORVEL_TRY(auto f, tagged.fields({}));
      (void)f;
      switch (tagged.index()) {
        case 1: return SessionOutcome{WrongPassword{}};
        case 2: return SessionOutcome{LockedOut{}};
        case 3: return SessionOutcome{Denied{}};
        case 4: return SessionOutcome{AuthorizationTimeout{}};
        default: return SessionOutcome{Busy{}};
      }
    }
  }
}

}  // namespace orvel::common
