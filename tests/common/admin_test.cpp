/*
 * Pins down the JSON form of admin operations, admin results, error codes and session outcomes.
 * Writing is compared as exact text, so names, key order and nulls are fixed, while reading is
 * tested with tables of accepted and refused forms. Reading is the more lenient side: a variant
 * can be given by name or index and a record as an object or an array. Refusals are checked by the
 * start of the message and, for admin results, by the path to the value at fault.
 */
#include "common/admin.hpp"

#include <string>

#include <fmt/format.h>
#include <gtest/gtest.h>

namespace orvel::common {
namespace {

// Takes any type that has a `write` overload for the JSON writer, so that one helper serves
// records, results, error codes and outcomes.
template <class T>
std::string written(const T& v) {
  json::Writer w;
  write(w, v);
  return w.take();
}

TEST(AdminOpJson, WritesFieldsInOrderWithNulls) {
  struct Case {
    AdminOp op;
    std::string text;
  };
  // Absent optional values are written as null, never left out. The lowest 64-bit id is spelled as
  // a subtraction because its digits without the minus sign do not fit the signed type.
  const Case cases[] = {
      {{AdminOp::CreateCode{}}, R"({"op":"create_code","max_uses":null,"expires_in_secs":null})"},
      {{AdminOp::CreateCode{5, std::nullopt}}, R"({"op":"create_code","max_uses":5,"expires_in_secs":null})"},
      {{AdminOp::CreateCode{std::nullopt, 86400}}, R"({"op":"create_code","max_uses":null,"expires_in_secs":86400})"},
      {{AdminOp::ListCodes{}}, R"({"op":"list_codes"})"},
      {{AdminOp::DeleteCode{-7}}, R"({"op":"delete_code","id":-7})"},
      {{AdminOp::RevokePoint{4294967295u}}, R"({"op":"revoke_point","id":4294967295})"},
      {{AdminOp::SetAdmin{3, false}}, R"({"op":"set_admin","id":3,"admin":false})"},
      {{AdminOp::Audit{std::nullopt, 50}}, R"({"op":"audit","before_id":null,"limit":50})"},
      {{AdminOp::Audit{-9223372036854775807 - 1, 1}}, R"({"op":"audit","before_id":-9223372036854775808,"limit":1})"},
  };
  for (const auto& c : cases) {
    EXPECT_EQ(c.op.to_json(), c.text);
    // Reads the text back, so each case also proves that writing loses nothing.
    auto back = AdminOp::from_json(c.text);
    ASSERT_TRUE(back) << c.text;
    EXPECT_EQ(*back, c.op);
  }
}

TEST(AdminOpJson, ReadForms) {
  struct Case {
    std::string text;
    std::optional<AdminOp> op;  // empty: refused with `error`
    std::string error = "";
  };
  // The tag may stand after the fields, unknown fields are skipped and optional ones may be
  // missing. An index counts the variants from 0, so 1 is `list_codes` and 4 is `set_admin`. In an
  // array the tag comes first and the fields follow in order: [0,null,10] is `create_code` with no
  // limit on uses and 10 seconds. The required `limit` is refused when missing in either form.
  const Case cases[] = {
      {R"({"op":"audit","limit":20})", AdminOp{AdminOp::Audit{std::nullopt, 20}}},
      {R"({"limit":20,"whatever":[{"op":1}],"op":"audit"})", AdminOp{AdminOp::Audit{std::nullopt, 20}}},
      {R"({"op":"audit","limit":20,"before_id":-3})", AdminOp{AdminOp::Audit{-3, 20}}},
      {R"({"op":"list_codes","id":3})", AdminOp{AdminOp::ListCodes{}}},
      {R"({"op":"delete_code","id":-7})", AdminOp{AdminOp::DeleteCode{-7}}},
      {R"({"op":1})", AdminOp{AdminOp::ListCodes{}}},
      {R"({"op":4,"id":2,"admin":true})", AdminOp{AdminOp::SetAdmin{2, true}}},
      {R"(["set_admin",2,true])", AdminOp{AdminOp::SetAdmin{2, true}}},
      {R"([0,null,10])", AdminOp{AdminOp::CreateCode{std::nullopt, 10}}},
      {R"({"op":"audit"})", std::nullopt, "missing field `limit`"},
      {R"(["audit",null])", std::nullopt, "missing field `limit`"},
      {R"({"op":"revoke_point","id":-7})", std::nullopt, "invalid value: integer `-7`, expected u32"},
      {R"({"op":"set_admin","id":2,"admin":1})", std::nullopt, "invalid type: integer `1`, expected a boolean"},
      {R"({"op":"create_code","max_uses":1.5})", std::nullopt, "invalid type: floating point `1.5`, expected u32"},
      {R"({"op":"List_codes"})", std::nullopt, "unknown variant `List_codes`"},
      {R"({"op":6})", std::nullopt, "invalid value: integer `6`, expected variant index 0 <= i < 6"},
      {R"({"op":-1})", std::nullopt, "invalid value: integer `-1`, expected variant index 0 <= i < 6"},
      {R"({"op":true})", std::nullopt, "invalid type: boolean `true`, expected variant identifier"},
      {R"({"id":1})", std::nullopt, "missing field `op`"},
      {R"("list_codes")", std::nullopt, "invalid type: string, expected internally tagged enum AdminOp"},
  };
  for (const auto& c : cases) {
    auto op = AdminOp::from_json(c.text);
    if (c.op) {
      ASSERT_TRUE(op) << c.text << ": " << op.error().text();
      EXPECT_EQ(*op, *c.op) << c.text;
    } else {
      ASSERT_FALSE(op) << c.text;
      // Only the beginning is compared, so a message may go on after the expected text, for
      // instance with the list of known variants.
      EXPECT_TRUE(op.error().message.starts_with(c.error)) << c.text << ": " << op.error().text();
    }
  }
}

// Shared by the writing and reading tests. The optional fields are empty, so the written text
// shows a null for each of them.
const EnrollmentCode kCode{12, "AB..", 1700000000, std::nullopt, std::nullopt, std::nullopt, 0};
// The quotes in the name check that text is escaped, and the empty detail is written as an empty
// string, unlike the missing values, which become null.
const AuditEntry kEntry{5, 1700000001, "point_revoked", 1, "Desk \"one\"", std::nullopt, std::nullopt, "", "203.0.113.9"};

TEST(AdminResultJson, RecordsWriteAllKeysInOrder) {
  EXPECT_EQ(written(kCode),
            R"({"id":12,"hint":"AB..","created_at":1700000000,"created_by":null,"expires_at":null,"max_uses":null,"uses":0})");
  EXPECT_EQ(written(kEntry),
            R"({"id":5,"at":1700000001,"event":"point_revoked","actor":1,"actor_name":"Desk \"one\"","target":null,"target_name":null,"detail":"","remote_addr":"203.0.113.9"})");
  EXPECT_EQ(written(AdminResult{AdminResult::Ok{}}), R"({"kind":"ok"})");
  // An empty list is still written as a list, so that readers find the key.
  EXPECT_EQ(written(AdminResult{AdminResult::Codes{}}), R"({"kind":"codes","codes":[]})");
}

TEST(AdminResultJson, ReadForms) {
  // Reused inside larger texts below, so that the nested record always has the form that the
  // writer gives it.
  const std::string code_text = written(kCode);
  // `path` names the place of the fault and stays empty when the fault lies at the top level.
  struct Case {
    std::string text;
    std::optional<AdminResult> result;
    std::string error = "";
    std::string path = "";
  };
  // One list mixes an object without its optional fields and an array with all seven values in
  // order; both read as the same kind of record. The path of a missing field stops at its record,
  // as in codes[0], while a bad value adds the field, as in codes[0].created_by.
  const Case cases[] = {
      {R"({"kind":"codes","codes":[]})", AdminResult{AdminResult::Codes{}}},
      {R"({"kind":"ok","x":{"kind":"codes"}})", AdminResult{AdminResult::Ok{}}},
      {R"({"kind":0})", AdminResult{AdminResult::Ok{}}},
      {R"({"kind":"code_created","secret":"ABCD-EFGH-JKLM","code":)" + code_text + "}",
       AdminResult{AdminResult::CodeCreated{kCode, "ABCD-EFGH-JKLM"}}},
      {R"({"kind":"codes","codes":[{"id":12,"hint":"AB..","created_at":1700000000,"uses":0},
          [13,"CD..",-5,7,99,3,1]]})",
       AdminResult{AdminResult::Codes{{kCode, EnrollmentCode{13, "CD..", -5, 7, 99, 3, 1}}}}},
      {"[\"audit\",[" + written(kEntry) + "]]", AdminResult{AdminResult::Audit{{kEntry}}}},
      {R"({"kind":"code_created","code":)" + code_text + "}", std::nullopt, "missing field `secret`"},
      {R"({"kind":"codes","codes":[{"id":12,"hint":"AB..","created_at":1700000000}]})", std::nullopt,
       "missing field `uses`", "codes[0]"},
      {R"({"kind":"codes","codes":[{"id":12,"hint":"AB..","created_at":1,"uses":0,"created_by":-1}]})", std::nullopt,
       "invalid value: integer `-1`, expected u32", "codes[0].created_by"},
      {R"({"kind":"audit","entries":[{"id":1,"at":2,"event":"e"}]})", std::nullopt, "missing field `detail`",
       "entries[0]"},
      {R"({"kind":"codes","codes":{}})", std::nullopt, "invalid type: map, expected a sequence", "codes"},
      {R"({"kind":4})", std::nullopt, "invalid value: integer `4`, expected variant index 0 <= i < 4", "kind"},
      {R"({"kind":"Ok"})", std::nullopt, "unknown variant `Ok`", "kind"},
      {"[]", std::nullopt, "missing field `kind`"},
      {"true", std::nullopt, "invalid type: boolean `true`, expected internally tagged enum AdminResult"},
  };
  for (const auto& c : cases) {
    auto v = json::parse(c.text);
    ASSERT_TRUE(v) << c.text;
    auto r = AdminResult::deserialize(*v);
    if (c.result) {
      ASSERT_TRUE(r) << c.text << ": " << r.error().text();
      EXPECT_EQ(*r, *c.result) << c.text;
      // Whatever form the input had, writing the result and reading it again has to give the same
      // value.
      EXPECT_EQ(AdminResult::deserialize(*json::parse(written(*r))), *r);
    } else {
      ASSERT_FALSE(r) << c.text;
      EXPECT_TRUE(r.error().message.starts_with(c.error)) << c.text << ": " << r.error().text();
      EXPECT_EQ(r.error().path, c.path) << c.text;
    }
  }
}

TEST(ErrorCodeJson, NamesAndDebugTexts) {
  // The position in this table is the numeric value of the code, because the loop casts the index.
  // A new code belongs at the same place here as in the enum; a missing row would leave empty
  // names that fail the comparison.
  const std::pair<std::string_view, std::string_view> names[kErrorCodeCount] = {
      {"bad_request", "BadRequest"},       {"unsupported_protocol", "UnsupportedProtocol"},
      {"bad_signature", "BadSignature"},   {"not_enrolled", "NotEnrolled"},
      {"revoked", "Revoked"},              {"invalid_code", "InvalidCode"},
      {"invalid_organization", "InvalidOrganization"}, {"invalid_name", "InvalidName"},
      {"already_enrolled", "AlreadyEnrolled"}, {"not_admin", "NotAdmin"},
      {"unknown_point", "UnknownPoint"},   {"offline", "Offline"},
      {"busy", "Busy"},                    {"last_admin", "LastAdmin"},
      {"rate_limited", "RateLimited"},     {"internal", "Internal"},
  };
  for (std::size_t i = 0; i < kErrorCodeCount; ++i) {
    auto code = static_cast<ErrorCode>(i);
    EXPECT_EQ(error_code_name(code), names[i].first);
    // Formatting gives the debug name, whereas JSON uses the lower-case one; the two must not be
    // mixed up.
    EXPECT_EQ(fmt::format("{}", code), names[i].second);
    EXPECT_EQ(written(code), "\"" + std::string(names[i].first) + "\"");
    EXPECT_EQ(error_code_from_name(names[i].first), code);
  }
  // The debug name is not accepted when reading.
  EXPECT_EQ(error_code_from_name("LastAdmin"), std::nullopt);
}

TEST(ErrorCodeJson, ReadForms) {
  struct Case {
    std::string text;
    std::string error;  // empty: busy
  };
  // A code may be a plain string or a map with that one key, whose value is null or an empty map.
  // Anything inside the value, no key or a second key is refused, and names are case-sensitive.
  const Case cases[] = {
      {R"("busy")", ""},
      {R"({"busy":null})", ""},
      {R"({"busy":{}})", ""},
      {R"({"busy":5})", "invalid type: integer `5`, expected unit variant"},
      {R"({"busy":{"x":1}})", "invalid type: map, expected unit variant"},
      {R"({})", "invalid type: map, expected map with a single key"},
      {R"({"busy":null,"offline":null})", "invalid type: map, expected map with a single key"},
      {"12", "invalid type: integer `12`, expected string or map"},
      {"[\"busy\"]", "invalid type: sequence, expected string or map"},
      {R"("Busy")", "unknown variant `Busy`"},
      {R"({"nope":null})", "unknown variant `nope`"},
  };
  for (const auto& c : cases) {
    auto v = json::parse(c.text);
    ASSERT_TRUE(v) << c.text;
    auto code = read_error_code(*v);
    // Each accepted form in the table stands for `busy`, so an empty error text is enough to tell
    // the cases apart.
    if (c.error.empty()) {
      ASSERT_TRUE(code) << c.text << ": " << code.error().text();
      EXPECT_EQ(*code, ErrorCode::Busy);
    } else {
      ASSERT_FALSE(code) << c.text;
      EXPECT_TRUE(code.error().message.starts_with(c.error)) << c.text << ": " << code.error().text();
    }
  }
}

TEST(SessionOutcomeJson, WritesEachVariant) {
  using O = SessionOutcome;
  // Only an established session and a failure carry a field of their own. The failure text holds a
  // backslash and a line break, which have to survive escaping in both directions.
  const std::pair<SessionOutcome, std::string> cases[] = {
      {{O::Established{AuthMode::Open}}, R"({"result":"established","mode":"open"})"},
      {{O::Established{AuthMode::Password}}, R"({"result":"established","mode":"password"})"},
      {{O::Established{AuthMode::Authorized}}, R"({"result":"established","mode":"authorized"})"},
      {{O::WrongPassword{}}, R"({"result":"wrong_password"})"},
      {{O::LockedOut{}}, R"({"result":"locked_out"})"},
      {{O::Denied{}}, R"({"result":"denied"})"},
      {{O::AuthorizationTimeout{}}, R"({"result":"authorization_timeout"})"},
      {{O::Busy{}}, R"({"result":"busy"})"},
      {{O::Failed{"pipe \\ broke\n"}}, R"({"result":"failed","reason":"pipe \\ broke\n"})"},
  };
  for (const auto& [outcome, text] : cases) {
    EXPECT_EQ(written(outcome), text);
    auto back = SessionOutcome::deserialize(*json::parse(text));
    ASSERT_TRUE(back) << text;
    EXPECT_EQ(*back, outcome);
  }
  // The mode is case-sensitive, and the path has to name the nested field rather than the whole
  // outcome.
  auto bad = SessionOutcome::deserialize(*json::parse(R"({"result":"established","mode":"Open"})"));
  ASSERT_FALSE(bad);
  EXPECT_EQ(bad.error().path, "mode");
}

}  // namespace
}  // namespace orvel::common
