/*
 * Fixes the JSON text of the control messages in both directions. Client messages are compared
 * with exact text and read back; server messages are read from many accepted spellings, written
 * again and re-read, and a table of bad texts pins the start of each error message and its path.
 * Tables pair text with a message or an error, and the loops below them do the checking. Reading
 * is looser than writing: it takes members in any order, ignores unknown ones and accepts arrays
 * in place of objects.
 */
#include "common/control.hpp"

#include <stdexcept>
#include <string>

#include <gtest/gtest.h>

namespace orvel::common {
namespace {

// Base64 turns 32 bytes into 44 characters with one '=' and 64 bytes into 88 with two, which is
// where the lengths 43 and 86 come from.
const std::string kZeroKey = std::string(43, 'A') + "=";        // 32 zero bytes
const std::string kZeroSig = std::string(86, 'A') + "==";       // 64 zero bytes
const std::string kOnesKey = "AQEBAQEBAQEBAQEBAQEBAQEBAQEBAQEBAQEBAQEBAQE=";  // 32 bytes of 0x01

// The binary counterpart of kOnesKey. fill sets the whole array, which has no initial value before
// that.
Bytes32 ones() {
  Bytes32 k;
  k.fill(1);
  return k;
}

// With the default id this text must describe the same peer as the PeerInfo in
// accepted_server_messages; change one and the other has to follow.
std::string peer_json(std::uint32_t id = 9) {
  return "{\"id\":" + std::to_string(id) + ",\"name\":\"peer\",\"public_key\":\"" + kOnesKey + "\"}";
}

TEST(ClientMessageJson, EachVariantWritesItsExactText) {
  using M = ClientMessage;
  struct Case {
    ClientMessage message;
    std::string text;
  };
  // The text is compared character by character, so key order and the lack of spaces count, with
  // the type first. An absent organization is written as null and not left out. Quotes and
  // newlines are escaped, while the slash and non-ASCII characters stay as they are. The session
  // id 18446744073709551615 is the largest 64-bit value; passing it through a double would round
  // it. Outcomes and admin operations are nested objects with tags of their own, \"result\" and
  // \"op\".
  const Case cases[] = {
      {{M::Hello{4, "26.344.4"}}, R"({"type":"hello","protocol":4,"client_version":"26.344.4"})"},
      {{M::Register{Bytes32{}, "Desk", "ABCD-EFGH", std::nullopt, Bytes64{}}},
       "{\"type\":\"register\",\"public_key\":\"" + kZeroKey +
           "\",\"name\":\"Desk\",\"code\":\"ABCD-EFGH\",\"organization\":null,\"signature\":\"" + kZeroSig + "\"}"},
      {{M::Register{ones(), "Desk", "C", "Acme", Bytes64{}}},
       "{\"type\":\"register\",\"public_key\":\"" + kOnesKey +
           "\",\"name\":\"Desk\",\"code\":\"C\",\"organization\":\"Acme\",\"signature\":\"" + kZeroSig + "\"}"},
      {{M::Login{Bytes32{}, Bytes64{}}},
       "{\"type\":\"login\",\"public_key\":\"" + kZeroKey + "\",\"signature\":\"" + kZeroSig + "\"}"},
      {{M::Rename{"say \"hi\"\n\xC3\xA9/"}}, "{\"type\":\"rename\",\"name\":\"say \\\"hi\\\"\\n\xC3\xA9/\"}"},
      {{M::Connect{1, 42}}, R"({"type":"connect","request_id":1,"target":42})"},
      {{M::SessionReport{18446744073709551615u, {SessionOutcome::Established{AuthMode::Password}}}},
       R"({"type":"session_report","session_id":18446744073709551615,"outcome":{"result":"established","mode":"password"}})"},
      {{M::SessionReport{3, {SessionOutcome::Failed{"agent \"x\" died"}}}},
       R"({"type":"session_report","session_id":3,"outcome":{"result":"failed","reason":"agent \"x\" died"}})"},
      {{M::SessionTransport{5, true}}, R"({"type":"session_transport","session_id":5,"direct":true})"},
      {{M::Admin{7, {AdminOp::ListCodes{}}}}, R"({"type":"admin","request_id":7,"op":{"op":"list_codes"}})"},
      {{M::Ping{}}, R"({"type":"ping"})"},
  };
  for (const auto& c : cases) {
    EXPECT_EQ(c.message.to_json(), c.text);
    // Reading the expected text back catches a reader and writer that disagree, which the text
    // comparison alone would miss.
    auto back = ClientMessage::from_json(c.text);
    ASSERT_TRUE(back) << c.text << ": " << back.error().text();
    EXPECT_EQ(*back, c.message) << c.text;
  }
}

TEST(ClientMessageJson, NameThatIsNotUtf8IsRefusedBeforeSending) {
  // 0xC3 opens a two-byte character but 0x28 cannot continue it, so the name has no valid JSON
  // form.
  ClientMessage m{ClientMessage::Rename{"bad \xC3\x28"}};
  auto text = m.try_to_json();
  ASSERT_FALSE(text);
  // The path names the member at fault. try_to_json returns this as an error, while to_json treats
  // the same message as a programming mistake and throws.
  EXPECT_EQ(text.error().path, "name");
  EXPECT_THROW((void)m.to_json(), std::logic_error);
}

// One text and the message it must be read as; two tests share the list, one reading the text and
// the other writing the message.
struct Accepted {
  std::string text;
  ServerMessage message;
};

// Derives the fields from the id so that the JSON in the table can be matched by eye: odd ids are
// online and only id 1 is an admin. point(1) is \"p1\", online and admin; point(2) is \"p2\",
// offline and not admin.
PointInfo point(std::uint32_t id, std::optional<std::string> version = std::nullopt) {
  return PointInfo{id, "p" + std::to_string(id), id % 2 == 1, id == 1, std::move(version)};
}

std::vector<Accepted> accepted_server_messages() {
  using M = ServerMessage;
  // Stands for both spellings of the peer below, the object from peer_json and the three-element
  // array.
  const PeerInfo peer{9, "peer", ones()};
  // Several rules are spread over these rows. The type may come anywhere in an object, unknown
  // members are skipped, and trailing whitespace is allowed. An optional member may be missing or
  // null with the same result. An array lists the type and then the fields in order, so the last
  // welcome has null for udp_port and \"2.0\" for release. An error code may be a plain string or
  // an object with the code as key and null as value. 65535 and 4294967295 are the largest values
  // for their fields.
  return {
      {"{\"nonce\":\"" + kOnesKey + "\",\"protocol\":4,\"initialized\":false,\"type\":\"challenge\"}",
       {M::Challenge{4, ones(), false}}},
      {R"({"type":"welcome","me":{"id":1,"name":"p1","online":true,"is_admin":true},"organization":"Acme","points":[]})",
       {M::Welcome{point(1), "Acme", {}, std::nullopt, std::nullopt}}},
      {R"({"type":"welcome","me":{"id":1,"name":"p1","online":true,"is_admin":true,"version":null},"organization":"Acme",
          "points":[{"id":2,"name":"p2","online":false,"is_admin":false,"version":"1.2"},[3,"p3",true,false,null]],
          "udp_port":null,"release":null})",
       {M::Welcome{point(1), "Acme", {point(2, "1.2"), point(3)}, std::nullopt, std::nullopt}}},
      {R"({"type":"welcome","me":{"id":1,"name":"p1","online":true,"is_admin":true},"organization":"Acme","points":[],
          "udp_port":65535,"release":"26.350.0"})",
       {M::Welcome{point(1), "Acme", {}, 65535, "26.350.0"}}},
      {R"({"type":"release","version":"26.350.1"})", {M::Release{"26.350.1"}}},
      {R"({"type":"point_update","point":{"id":2,"name":"p2","online":false,"is_admin":false,"extra":1}})",
       {M::PointUpdate{point(2)}}},
      {R"({"type":"point_removed","id":4294967295})", {M::PointRemoved{4294967295u}}},
      {"{\"type\":\"connect_ready\",\"request_id\":1,\"session_id\":2,\"relay_token\":\"" + kZeroKey +
           "\",\"peer\":" + peer_json() + "}",
       {M::ConnectReady{1, 2, Bytes32{}, peer}}},
      {"{\"type\":\"incoming_session\",\"session_id\":3,\"relay_token\":\"" + kOnesKey + "\",\"peer\":[9,\"peer\",\"" +
           kOnesKey + "\"]}",
       {M::IncomingSession{3, ones(), peer}}},
      {R"({"type":"admin_result","request_id":4,"result":{"kind":"codes","codes":[]}})",
       {M::AdminResult{4, {AdminResult::Codes{}}}}},
      {R"({"type":"admin_result","request_id":4,"result":{"kind":"ok","anything":[1]}})",
       {M::AdminResult{4, {AdminResult::Ok{}}}}},
      {R"({"type":"error","code":"offline","message":"The Point is offline."})",
       {M::Error{ErrorCode::Offline, "The Point is offline.", std::nullopt}}},
      {R"({"type":"error","code":{"busy":null},"message":"m","request_id":12})",
       {M::Error{ErrorCode::Busy, "m", 12}}},
      {"{\"type\":\"revoked\"}  \n", {M::Revoked{}}},
      {R"({"type":"pong","whatever":{"type":1}})", {M::Pong{}}},
      // Members a variant does not read may repeat their keys, at any depth.
      {R"({"type":"pong","x":1,"x":2})", {M::Pong{}}},
      {R"({"type":"revoked","x":{"a":1,"a":2},"x":[]})", {M::Revoked{}}},
      {R"({"x":1,"type":"point_removed","x":{"y":1,"y":2},"id":5})", {M::PointRemoved{5}}},
      {R"({"type":"release","version":"2.1","note":1,"note":2})", {M::Release{"2.1"}}},
      {R"(["pong"])", {M::Pong{}}},
      {R"(["point_removed",5])", {M::PointRemoved{5}}},
      {R"(["welcome",[1,"p1",true,true,null],"Acme",[],null,"2.0"])",
       {M::Welcome{point(1), "Acme", {}, std::nullopt, "2.0"}}},
  };
}

TEST(ServerMessageJson, AcceptedForms) {
  for (const auto& c : accepted_server_messages()) {
    auto m = ServerMessage::from_json(c.text);
    // The assertion stops the test before a failed result is dereferenced, and prints the text
    // that caused it.
    ASSERT_TRUE(m) << c.text << ": " << m.error().text();
    EXPECT_EQ(*m, c.message) << c.text;
  }
}

TEST(ServerMessageJson, WrittenFormReadsBackEqual) {
  for (const auto& c : accepted_server_messages()) {
    std::string text = c.message.to_json();
    // The writer puts the type first even when the message came from an array or from an object
    // with the type last. The prefix is eight characters long.
    EXPECT_EQ(text.substr(0, 8), "{\"type\":");
    auto back = ServerMessage::from_json(text);
    ASSERT_TRUE(back) << text << ": " << back.error().text();
    // Messages are compared and not texts, because several accepted spellings lead to one written
    // form.
    EXPECT_EQ(*back, c.message) << text;
  }
  ServerMessage error{ServerMessage::Error{ErrorCode::LastAdmin, "x", std::nullopt}};
  // An absent request_id is written as null, although the reader also accepts an error without
  // that member.
  EXPECT_EQ(error.to_json(), R"({"type":"error","code":"last_admin","message":"x","request_id":null})");
}

TEST(ServerMessageJson, RefusedForms) {
  struct Case {
    std::string text;
    std::string message;  // the error message starts with this
    // Path from the root to the value being read when the error arose. Missing and duplicate
    // members are charged to the object that holds them, so at the top level the path stays empty;
    // a bad value is charged to its own place, such as points[0].online.
    std::string path = "";
  };
  // Stops right after the colon, so a case adds only the token value and the closing brace. The
  // peer is valid and comes first, which leaves the token as the only thing to refuse.
  const std::string token_prefix = R"({"type":"incoming_session","session_id":3,"peer":)" + peer_json() + ",\"relay_token\":";
  // Numbers just past a limit are refused, as are 1.0 and 1e0, which are whole but not written as
  // integers. Of the bad tokens, the first lacks its '=', the second has full length but decodes
  // to 31 bytes, and the third to 36. A repeated key is an error for members that are read. Arrays
  // are stricter than objects: a nullable field such as version or udp_port may be left out of an
  // object but needs its place in an array.
  const Case cases[] = {
      {"", "EOF while parsing a value"},
      {"\"pong\"", "invalid type: string, expected internally tagged enum ServerMessage"},
      {"12", "invalid type: integer `12`, expected internally tagged enum ServerMessage"},
      {"null", "invalid type: null, expected internally tagged enum ServerMessage"},
      {R"({"type":"Pong"})", "unknown variant `Pong`, expected one of `challenge`", "type"},
      {R"({"type":"ping"})", "unknown variant `ping`", "type"},
      {R"({"type":9})", "invalid type: integer `9`, expected variant identifier", "type"},
      {R"({"id":3})", "missing field `type`"},
      {R"({"type":"pong","type":"pong"})", "duplicate field `type`"},
      {R"({"type":"point_removed","id":5,"id":5})", "duplicate field `id`"},
      {R"({"type":"release","version":"1","x":0,"version":"1"})", "duplicate field `version`"},
      {R"({"type":"point_update","point":{"id":1,"name":"p","online":true,"is_admin":true,"id":1}})",
       "duplicate field `id`", "point"},
      {R"({"type":"welcome","me":{"id":1,"name":"p1","online":true,"is_admin":true},"organization":"A"})",
       "missing field `points`"},
      {R"({"type":"welcome","me":{"id":1,"name":"p1","online":true},"organization":"A","points":[]})",
       "missing field `is_admin`", "me"},
      {R"({"type":"welcome","me":{"id":1,"name":"p1","online":true,"is_admin":true},"organization":"A",
          "points":[{"id":2,"name":"p2","online":"yes","is_admin":false}]})",
       "invalid type: string, expected a boolean", "points[0].online"},
      {R"({"type":"welcome","me":{"id":1,"name":"p1","online":true,"is_admin":true},"organization":"A","points":[],
          "udp_port":65536})",
       "invalid value: integer `65536`, expected u16", "udp_port"},
      {R"({"type":"point_removed","id":-1})", "invalid value: integer `-1`, expected u32", "id"},
      {R"({"type":"point_removed","id":4294967296})", "invalid value: integer `4294967296`, expected u32", "id"},
      {R"({"type":"point_removed","id":1.0})", "invalid type: floating point `1.0`, expected u32", "id"},
      {R"({"type":"point_removed","id":1e0})", "invalid type: floating point `1e0`, expected u32", "id"},
      {token_prefix + "\"" + kOnesKey.substr(0, 43) + "\"}", "invalid base64 or length", "relay_token"},
      {token_prefix + "\"" + std::string(42, 'A') + "==\"}", "invalid base64 or length", "relay_token"},
      {token_prefix + "\"" + std::string(48, 'A') + "\"}", "invalid base64 or length", "relay_token"},
      {token_prefix + "[1]}", "invalid type: sequence, expected 32 bytes", "relay_token"},
      {R"({"type":"incoming_session","session_id":3,"relay_token":")" + kOnesKey + "\",\"peer\":{\"id\":9,\"name\":\"x\"}}",
       "missing field `public_key`", "peer"},
      {"{\"type\":\"revoked\"} x", "trailing characters"},
      {R"({"type":"error","code":"no_such_code","message":"m"})", "unknown variant `no_such_code`", "code"},
      {R"({"type":"error","code":"Busy","message":"m"})", "unknown variant `Busy`", "code"},
      {R"({"type":"error","message":"m"})", "missing field `code`"},
      {R"({"type":"admin_result","request_id":1,"result":{"kind":"code_created","code":{"id":1,"hint":"h","created_at":0,"uses":0}}})",
       "missing field `secret`", "result"},
      {R"({"type":"admin_result","request_id":1,"result":{"kind":"codes","codes":[{"id":1,"hint":"h","created_at":0}]}})",
       "missing field `uses`", "result.codes[0]"},
      {R"(["pong",1])", "invalid length 2, expected 1 elements"},
      {R"(["point_removed"])", "missing field `id`"},
      {R"(["welcome",[1,"p1",true,true],"A",[],null,null])", "missing field `version`", "me"},
      {R"(["welcome",[1,"p1",true,true,null],"A",[]])", "missing field `udp_port`"},
      {R"([])", "missing field `type`"},
  };
  for (const auto& c : cases) {
    auto m = ServerMessage::from_json(c.text);
    ASSERT_FALSE(m) << c.text;
    // Only the start is compared, so a case can leave out the rest, such as the full list of
    // variants after the first one.
    EXPECT_TRUE(m.error().message.starts_with(c.message)) << c.text << ": " << m.error().text();
    // A separate check, because the right message could still be reported for the wrong member.
    EXPECT_EQ(m.error().path, c.path) << c.text << ": " << m.error().text();
  }
}

TEST(ServerMessageJson, ReadingAParsedTreeLeavesItIntact) {
  // Only from_json may take strings out of the tree it parsed; a caller's tree stays whole.
  auto tree = json::parse(R"({"type":"release","version":"26.350.1"})");
  ASSERT_TRUE(tree);
  const ServerMessage expected{ServerMessage::Release{"26.350.1"}};
  // A read that moved the version string out of the tree would still return the right message
  // once. The second read would then find the string gone, which is why the same call appears
  // twice.
  EXPECT_EQ(ServerMessage::deserialize(*tree), expected);
  EXPECT_EQ(ServerMessage::deserialize(*tree), expected);
  // Looks at the tree directly, so the check does not depend on deserialize alone.
  EXPECT_EQ(*tree->find("version")->as_string(), "26.350.1");
}

}  // namespace
}  // namespace orvel::common
