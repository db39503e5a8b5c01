/*
 * Exercises the JSON layer from text to typed values and back. parse turns text into a Value tree;
 * read, Fields and Tagged then turn that tree into integers, byte arrays, structs and tagged
 * variants; Writer produces text again. Failures come back as an error with a message, a path and,
 * for parse errors, an offset, and the tests fix their exact wording. Numbers keep their source
 * text in the tree, and the range errors and the round trip rely on it.
 */
#include "common/json.hpp"
#include "common/json_parse.hpp"

#include <cmath>
#include <stdexcept>
#include <string>

#include <gtest/gtest.h>

#include "common/control.hpp"

namespace orvel::common::json {
namespace {

// Builds empty arrays inside one another; a depth of 2 gives [[]].
std::string nested(std::size_t depth) { return std::string(depth, '[') + std::string(depth, ']'); }

TEST(JsonParse, AcceptsOneValueWithSurroundingWhiteSpace) {
  auto v = parse(" \t\r\n{\"a\":[1,-2,true,null,\"x\"],\"b\":{}} \n");
  ASSERT_TRUE(v) << v.error().text();
  const Value* a = v->find("a");
  ASSERT_TRUE(a && a->as_array());
  ASSERT_EQ(a->as_array()->size(), 5u);
  EXPECT_EQ(*(*a->as_array())[0].as_unsigned(), 1u);
  // Negative integers have their own accessor, apart from the unsigned one used for the element
  // before.
  EXPECT_EQ(*(*a->as_array())[1].as_negative(), -2);
  EXPECT_TRUE((*a->as_array())[3].is_null());
  EXPECT_TRUE(v->find("b")->as_object()->empty());
  // An absent member is a null pointer, which differs from a member whose value is null.
  EXPECT_EQ(v->find("c"), nullptr);
}

TEST(JsonParse, KeepsMemberOrder) {
  auto v = parse(R"({"z":1,"a":2,"m":3})");
  ASSERT_TRUE(v);
  const Object& o = *v->as_object();
  ASSERT_EQ(o.size(), 3u);
  // Members sit in a sequence in source order, so they can be checked by position. A sorted
  // container would give a, m, z.
  EXPECT_EQ(o[0].key, "z");
  EXPECT_EQ(o[1].key, "a");
  EXPECT_EQ(o[2].key, "m");
}

TEST(JsonParse, DecodesEscapesAndSurrogatePairs) {
  auto v = parse(R"("a\"\\\/\n\u00e9\ud83d\ude00")");
  ASSERT_TRUE(v);
  EXPECT_EQ(*v->as_string(), "a\"\\/\n\xC3\xA9\xF0\x9F\x98\x80");
}

TEST(JsonParse, DepthLimitCountsTheOutermostContainer) {
  EXPECT_TRUE(parse(nested(kMaxDepth)));
  auto deep = parse(nested(kMaxDepth + 1));
  ASSERT_FALSE(deep);
  EXPECT_EQ(deep.error().message, "recursion limit exceeded");
  // The bracket that goes too deep has index kMaxDepth, so the reported offset is the position
  // just after it.
  EXPECT_EQ(deep.error().offset, kMaxDepth + 1);
  // Objects count towards the same limit as arrays.
  std::string objects;
  for (std::size_t i = 0; i < kMaxDepth + 1; ++i) objects += "{\"k\":";
  EXPECT_FALSE(parse(objects + "1" + std::string(kMaxDepth + 1, '}')));
}

// Readers whose unknown members are skipped unread take repeated keys and a depth of their own;
// the typed readers still refuse a field or tag given twice.
TEST(JsonParse, OptionsForSkippedMembers) {
  // The caller's own depth is as exact as the default one: 128 levels pass and 129 do not.
  const ParseOptions lenient{.max_depth = 128, .repeated_keys = true};
  EXPECT_TRUE(parse(nested(128), lenient));
  EXPECT_EQ(parse(nested(129), lenient).error().message, "recursion limit exceeded");

  auto v = parse(R"({"a":1,"x":{"k":1,"k":2},"a":3})", lenient);
  ASSERT_TRUE(v) << v.error().text();
  // Both members named a stay in the tree. Parsing drops nothing, so the readers below can still
  // see the repetition.
  ASSERT_EQ(v->as_object()->size(), 3u);
  static constexpr std::string_view names[] = {"x"};
  // The repeated a does no harm here because it isn't among the requested names; only x is.
  EXPECT_TRUE(Fields::read(*v, names, "struct X"));
  static constexpr std::string_view twice[] = {"a"};
  EXPECT_EQ(Fields::read(*v, twice, "struct X").error().message, "duplicate field `a`");
  static constexpr std::string_view variants[] = {"a"};
  const TagSpec tag{"a", variants, "E"};
  // The tag is looked up by the same rule: a second occurrence is an error, so neither value is
  // silently preferred.
  EXPECT_EQ(Tagged::read(*v, tag).error().message, "duplicate field `a`");
}

// A row without an offset only requires that some offset is reported. The path stays empty unless
// the fault lies inside a named member or an element.
struct Refused {
  const char* name;
  std::string text;
  std::string message;  // the error message starts with this
  std::optional<std::size_t> offset;
  std::string path = "";
};

TEST(JsonParse, RefusedTexts) {
  // Blank text fails at its end, offset 3. A repeated key is reported just after its closing
  // quote: in the first duplicate row the second "a" fills 13 to 15, hence 16. In 01 the zero is
  // already a complete value, so the 1 counts as trailing. The nested duplicate is placed by its
  // container, x[1].
  const Refused cases[] = {
      {"empty", "", "EOF while parsing a value", 0},
      {"blank", " \n ", "EOF while parsing a value", 3},
      {"byte-order mark", "\xEF\xBB\xBF{}", "byte-order mark", 0},
      {"trailing letter", "{\"type\":\"revoked\"} x", "trailing characters", std::nullopt},
      {"second value", "{} {}", "trailing characters", std::nullopt},
      {"leading zero", "01", "trailing characters", std::nullopt},
      {"duplicate key", R"({"a":1,"b":2,"a":3})", "duplicate field `a`", 16},
      {"nested duplicate", R"({"x":[1,{"k":1,"k":2}]})", "duplicate field `k`", std::nullopt, "x[1]"},
      {"unterminated", R"({"a":1)", "invalid JSON", std::nullopt},
      {"trailing comma", "[1,]", "invalid JSON", std::nullopt},
      {"single quotes", "{'a':1}", "invalid JSON", std::nullopt},
      {"ill-formed UTF-8", "\"\xC3\x28\"", "invalid JSON", std::nullopt},
      {"lone surrogate", R"("\ud800")", "invalid JSON", std::nullopt},
      {"raw control character", "\"a\nb\"", "invalid JSON", std::nullopt},
      {"comment", "{} // x", "trailing characters", std::nullopt},
      {"NaN", "NaN", "invalid JSON", std::nullopt},
  };
  for (const auto& c : cases) {
    auto v = parse(c.text);
    ASSERT_FALSE(v) << c.name;
    EXPECT_TRUE(v.error().message.starts_with(c.message)) << c.name << ": " << v.error().text();
    EXPECT_TRUE(v.error().offset.has_value()) << c.name;
    if (c.offset) {
      EXPECT_EQ(v.error().offset, c.offset) << c.name;
    }
    EXPECT_EQ(v.error().path, c.path) << c.name;
  }
}

TEST(JsonParse, DuplicateKeyInLargeObject) {
  std::string text = "{";
  for (int i = 0; i < 40; ++i) text += "\"k" + std::to_string(i) + "\":" + std::to_string(i) + ",";
  // The same 40 members with a fresh last key must pass, so the refusal below comes from the
  // repeated k3 and not from the size.
  EXPECT_TRUE(parse(text + "\"last\":0}"));
  auto v = parse(text + "\"k3\":0}");
  ASSERT_FALSE(v);
  EXPECT_EQ(v.error().message, "duplicate field `k3`");
}

TEST(JsonParse, ErrorTextsAreSafeToLog) {
  // The input holds a control byte and a byte that isn't UTF-8. The error text may describe them
  // but must itself stay within printable ASCII, 0x20 to 0x7E.
  auto v = parse("[\"ok\", \x01\xFF]");
  ASSERT_FALSE(v);
  for (unsigned char c : v.error().text()) EXPECT_TRUE(c >= 0x20 && c < 0x7F) << v.error().text();
}

// A double overflows here; the value is still valid JSON and must not cost the whole text.
TEST(JsonParse, NumbersBeyondADoubleAreKeptWithTheirText) {
  // A double ends near 1.8e308, so 400 digits can't be held as a finite value.
  const std::string digits400(400, '7');
  // Ordinary floats stand on both sides of the overflowing ones, and a string spelled like a
  // number sits among them, so a text attached to the wrong element would be noticed. The last
  // element checks a number nested in an object.
  auto v = parse("[0e0, 1e400 ,\"1e400\",-2.5E+999,0e0," + digits400 + ",1e-400,{\"k\":-" + digits400 + "}]");
  ASSERT_TRUE(v) << v.error().text();
  const Array& a = *v->as_array();
  ASSERT_EQ(a.size(), 8u);
  EXPECT_EQ(a[0].as_float()->text, "0e0");
  EXPECT_EQ(a[1].as_float()->text, "1e400");
  EXPECT_EQ(a[1].as_float()->value, INFINITY);
  EXPECT_EQ(*a[2].as_string(), "1e400");  // strings are left alone
  EXPECT_EQ(a[3].as_float()->text, "-2.5E+999");
  EXPECT_EQ(a[3].as_float()->value, -INFINITY);
  EXPECT_EQ(a[4].as_float()->text, "0e0");
  EXPECT_EQ(a[4].as_float()->value, 0.0);
  // A whole number too large for any integer type arrives as a float that still has its digits.
  // The reader below needs them to report an integer out of range and not a floating-point type.
  EXPECT_EQ(a[5].as_float()->text, digits400);
  // This one is too small for a double, and only its text is checked.
  EXPECT_EQ(a[6].as_float()->text, "1e-400");
  EXPECT_EQ(a[7].find("k")->as_float()->text, "-" + digits400);

  // A known integer field keeps its range check; a malformed text stays refused, with its offset.
  auto r = read<std::uint32_t>(a[5]);
  ASSERT_FALSE(r);
  EXPECT_TRUE(r.error().message.starts_with("invalid value: integer `777")) << r.error().message;
  EXPECT_FALSE(read<std::int64_t>(a[1]));
  // Each text has a huge number next to a real syntax error, so tolerating the number must not
  // hide the error.
  for (std::string_view bad : {"[1e400,]", "[1e400e5]", "[1e400 2]", "{\"a\":1e400"}) {
    auto refused = parse(bad);
    ASSERT_FALSE(refused) << bad;
    EXPECT_TRUE(refused.error().offset.has_value()) << bad;
  }
  // The number sits inside a string that never closes, so it must be treated as string content.
  EXPECT_FALSE(parse("\"1e400"));
}

TEST(JsonParse, ServerMessageWithAHugeNumberInAnUnknownMember) {
  const std::string digits400(400, '9');
  // The huge number appears bare, negative, as plain digits and inside nested containers.
  for (std::string extra : {std::string("1e400"), std::string("-1e400"), digits400, "[" + digits400 + ",{\"x\":1E999}]"}) {
    // The unknown member stands before id, so reading id proves that parsing continued correctly
    // past the number.
    auto m = ServerMessage::from_json(R"({"type":"point_removed","extra":)" + extra + R"(,"id":5})");
    ASSERT_TRUE(m) << extra << ": " << m.error().text();
    EXPECT_EQ(*m, ServerMessage{ServerMessage::PointRemoved{5}});
  }
  // In a known field the same kind of number is an error, and the path names the field.
  auto out_of_range = ServerMessage::from_json(R"({"type":"point_removed","id":)" + digits400 + "}");
  ASSERT_FALSE(out_of_range);
  EXPECT_TRUE(out_of_range.error().message.starts_with("invalid value: integer `999")) << out_of_range.error().text();
  EXPECT_EQ(out_of_range.error().path, "id");
}

// message is compared only for rows that must fail; ok alone decides which outcome is expected.
struct IntegerCase {
  std::string text;
  bool ok;
  std::string message = "";
};

// Parsing must succeed in each row, because the range and type checks belong to read. A value that
// was read is printed and compared with its source text, so a truncated or wrapped number would
// show.
template <class T>
void check_integers(const std::vector<IntegerCase>& cases) {
  for (const auto& c : cases) {
    auto v = parse(c.text);
    ASSERT_TRUE(v) << c.text;
    auto r = read<T>(*v);
    EXPECT_EQ(r.has_value(), c.ok) << c.text;
    if (r) {
      // Minus zero reads as plain zero, the one spelling that does not print back unchanged.
      EXPECT_EQ(std::to_string(*r), c.text == "-0" ? "0" : c.text);
    }
    if (!r) {
      EXPECT_EQ(r.error().message, c.message) << c.text;
    }
  }
}

TEST(JsonRead, UnsignedIntegers) {
  // Notation decides the type: 1.0 and 1e2 are whole numbers in value but are refused as floating
  // point. Values outside the range give "invalid value", while other kinds of JSON value give
  // "invalid type".
  check_integers<std::uint32_t>({
      {"0", true},
      {"-0", true},
      {"4294967295", true},
      {"4294967296", false, "invalid value: integer `4294967296`, expected u32"},
      {"-1", false, "invalid value: integer `-1`, expected u32"},
      {"1.0", false, "invalid type: floating point `1.0`, expected u32"},
      {"1e2", false, "invalid type: floating point `1e2`, expected u32"},
      {"\"1\"", false, "invalid type: string, expected u32"},
      {"true", false, "invalid type: boolean `true`, expected u32"},
      {"null", false, "invalid type: null, expected u32"},
  });
  check_integers<std::uint16_t>({{"65535", true}, {"65536", false, "invalid value: integer `65536`, expected u16"}});
  // The second number is one above the 64-bit maximum. It no longer fits an integer, yet the
  // message still quotes it digit by digit.
  check_integers<std::uint64_t>({
      {"18446744073709551615", true},
      {"18446744073709551616", false, "invalid value: integer `18446744073709551616`, expected u64"},
  });
}

TEST(JsonRead, SignedIntegers) {
  // Both ends of the 64-bit range are accepted and the next number beyond each is refused. The
  // negative side reaches one further than the positive.
  check_integers<std::int64_t>({
      {"-7", true},
      {"-9223372036854775808", true},
      {"9223372036854775807", true},
      {"9223372036854775808", false, "invalid value: integer `9223372036854775808`, expected i64"},
      {"-9223372036854775809", false, "invalid value: integer `-9223372036854775809`, expected i64"},
      {"-1.5", false, "invalid type: floating point `-1.5`, expected i64"},
  });
  check_integers<std::int32_t>({{"-2147483649", false, "invalid value: integer `-2147483649`, expected i32"}});
}

TEST(JsonRead, Base64OfFixedLength) {
  Bytes32 key{};
  // The largest value is 31 * 7 + 1 = 218, so nothing wraps and all 32 bytes differ, which would
  // expose swapped or dropped bytes.
  for (std::size_t i = 0; i < key.size(); ++i) key[i] = static_cast<std::uint8_t>(i * 7 + 1);
  std::string text = base64_encode(key);
  ASSERT_EQ(text.size(), 44u);
  EXPECT_EQ(text.back(), '=');
  EXPECT_EQ(read<Bytes32>(Value::string(text)), key);

  Bytes64 sig{};
  sig.fill(0xAB);
  // 64 bytes are 21 groups of three and one byte over, so the text ends in two padding characters.
  // The 32-byte key leaves two over and needs only one.
  std::string sig_text = base64_encode(sig);
  ASSERT_EQ(sig_text.size(), 88u);
  EXPECT_TRUE(sig_text.ends_with("=="));
  EXPECT_EQ(read<Bytes64>(Value::string(sig_text)), sig);

  // The accepted form of 32 zero bytes. Several refused texts below depart from it in a single
  // respect.
  std::string zeros = std::string(43, 'A') + "=";
  // In a 44-character text with one padding character, the last letter carries four data bits and
  // two spare ones. B sets a spare bit, so accepting it would give the same bytes a second
  // spelling. A space inside is refused too, not skipped.
  const std::string refused[] = {
      text.substr(0, 43),                 // padding left out
      std::string(42, 'A') + "==",        // 31 bytes
      std::string(48, 'A'),               // more than 32 bytes
      std::string(42, 'A') + "B=",        // stray bits in the last character
      std::string(21, 'A') + " " + std::string(21, 'A') + "=",
      std::string(42, 'A') + "_=",        // URL-safe alphabet
      "",
  };
  EXPECT_TRUE(read<Bytes32>(Value::string(zeros)));
  for (const auto& r : refused) {
    auto out = read<Bytes32>(Value::string(r));
    ASSERT_FALSE(out) << r;
    EXPECT_EQ(out.error().message, "invalid base64 or length") << r;
  }
  // A value of the wrong JSON type gets the type message and not the base64 one.
  auto wrong = read<Bytes32>(Value::unsigned_integer(5));
  ASSERT_FALSE(wrong);
  EXPECT_EQ(wrong.error().message, "invalid type: integer `5`, expected 32 bytes");
}

// The order matters twice: read_pair asks for fields by their index here, and the array form takes
// its elements in this order.
constexpr std::string_view kPairFields[] = {"id", "name", "note"};

// Fields are read in index order and the first failure ends the call. The name is checked for
// presence and type but is not part of the result.
Result<std::pair<std::uint32_t, std::optional<std::string>>> read_pair(const Value& v) {
  ORVEL_TRY(auto f, Fields::read(v, kPairFields, "struct Pair"));
  ORVEL_TRY(auto id, f.required<std::uint32_t>(0));
  ORVEL_TRY(auto name, f.required<std::string>(1));
  (void)name;
  ORVEL_TRY(auto note, f.optional<std::string>(2));
  return std::pair{id, note};
}

TEST(JsonFields, ObjectAndPositionalForms) {
  struct Case {
    std::string text;
    std::string error;  // empty: read
    std::string path = "";
  };
  // The object form allows any order, skips unknown members and lets the optional note be absent
  // or null. The array form needs all three elements, so even an optional note must be written as
  // null. A missing field has no path, while a field with a wrong value is named by it.
  const Case cases[] = {
      {R"({"id":1,"name":"a"})", ""},
      {R"({"name":"a","extra":[{}],"note":null,"id":1})", ""},
      {R"({"id":1,"name":"a","note":"n"})", ""},
      {R"([1,"a",null])", ""},
      {R"([1,"a"])", "missing field `note`"},
      {R"([1,"a",null,4])", "invalid length 4, expected 3 elements"},
      {R"([null,"a",null])", "invalid type: null, expected u32", "id"},
      {R"({"name":"a"})", "missing field `id`"},
      {R"({"id":1,"name":5})", "invalid type: integer `5`, expected a string", "name"},
      {R"("x")", "invalid type: string, expected struct Pair"},
  };
  for (const auto& c : cases) {
    auto v = parse(c.text);
    ASSERT_TRUE(v) << c.text;
    auto r = read_pair(*v);
    if (c.error.empty()) {
      ASSERT_TRUE(r) << c.text << ": " << r.error().text();
      EXPECT_EQ(r->first, 1u);
    } else {
      ASSERT_FALSE(r) << c.text;
      EXPECT_EQ(r.error().message, c.error) << c.text;
      EXPECT_EQ(r.error().path, c.path) << c.text;
    }
  }
}

TEST(JsonFields, ErrorsNameTheirPath) {
  auto v = parse(R"({"list":[{"id":1,"name":"a"},{"id":-1,"name":"b"}]})");
  ASSERT_TRUE(v);
  auto r = read_array<std::pair<std::uint32_t, std::optional<std::string>>>(*v->find("list"), read_pair);
  ASSERT_FALSE(r);
  // The element's index is put in front of the field's name as the error passes out of read_array.
  EXPECT_EQ(r.error().path, "[1].id");
  // The caller adds the outer name itself. It joins an index without a dot, so list and [1].id
  // become list[1].id.
  r.error().within("list");
  EXPECT_EQ(r.error().text(), "invalid value: integer `-1`, expected u32 at `list[1].id`");
}

// The position is the variant's index: dot is 0, circle 1 and square 2.
constexpr std::string_view kShapes[] = {"dot", "circle", "square"};
constexpr std::string_view kCircleFields[] = {"radius"};

TEST(JsonTagged, TagByNameOrIndex) {
  // The last argument decides whether an integer may stand for the tag. Without it only the name
  // is accepted.
  const TagSpec by_name{"kind", kShapes, "Shape", false};
  const TagSpec by_index{"kind", kShapes, "Shape", true};
  struct Case {
    std::string text;
    const TagSpec* tags;
    std::string error;  // empty: a circle of radius 2, or a dot
  };
  // In the array form the tag comes first and the fields follow. Unknown members are skipped in an
  // object, so a dot with a radius passes, but an array must have the exact length: ["dot",1] has
  // 2 elements where only the tag is expected. Names match case exactly, and an index must be from
  // 0 to 2.
  const Case cases[] = {
      {R"({"radius":2,"kind":"circle"})", &by_name, ""},
      {R"(["circle",2])", &by_name, ""},
      {R"({"kind":1,"radius":2})", &by_index, ""},
      {R"([1,2])", &by_index, ""},
      {R"({"kind":"dot","radius":"ignored"})", &by_name, ""},
      {R"({"kind":1,"radius":2})", &by_name, "invalid type: integer `1`, expected variant identifier"},
      {R"({"kind":3})", &by_index, "invalid value: integer `3`, expected variant index 0 <= i < 3"},
      {R"({"kind":-1})", &by_index, "invalid value: integer `-1`, expected variant index 0 <= i < 3"},
      {R"({"kind":"Circle"})", &by_name,
       "unknown variant `Circle`, expected one of `dot`, `circle`, `square`"},
      {R"({"radius":2})", &by_name, "missing field `kind`"},
      {R"([])", &by_name, "missing field `kind`"},
      {R"(["dot",1])", &by_name, "invalid length 2, expected 1 elements"},
      {R"(["circle"])", &by_name, "missing field `radius`"},
      {R"(5)", &by_name, "invalid type: integer `5`, expected internally tagged enum Shape"},
  };
  for (const auto& c : cases) {
    auto v = parse(c.text);
    ASSERT_TRUE(v) << c.text;
    auto t = Tagged::read(*v, *c.tags);
    // A failed tag is carried over as the error of f, so the checks below look in one place
    // whether the tag or a field was at fault. Only circle, index 1, has a field to read.
    Result<Fields> f = t ? t->fields(t->index() == 1 ? std::span<const std::string_view>(kCircleFields)
                                                      : std::span<const std::string_view>())
                         : std::unexpected(t.error());
    std::optional<std::uint32_t> radius;
    // t holds a value whenever f does, so its index may be read once f has been tested.
    if (f && t->index() == 1) {
      auto r = f->required<std::uint32_t>(0);
      if (!r) f = std::unexpected(r.error());
      else radius = *r;
    }
    if (c.error.empty()) {
      ASSERT_TRUE(f) << c.text << ": " << f.error().text();
      if (t->index() == 1) {
        // A dot leaves radius empty, so the comparison is made for circles only.
        EXPECT_EQ(radius, 2u) << c.text;
      }
    } else {
      ASSERT_FALSE(f) << c.text;
      EXPECT_EQ(f.error().message, c.error) << c.text;
    }
  }
}

TEST(JsonWriter, EscapesOnlyWhatItMust) {
  Writer w;
  w.string("q\"b\\s/\n\t\r\b\f\x01\x1f\x7f\xC3\xA9");
  EXPECT_EQ(w.take(), R"("q\"b\\s/\n\t\r\b\f\u0001\u001f)"
                      "\x7f\xC3\xA9\"");
}

TEST(JsonWriter, CompactFieldsInOrder) {
  Writer w;
  // An empty optional is written as null and not left out, so the member stays visible to a
  // reader. Integers keep all their digits: the largest unsigned 64-bit value would lose its last
  // ones if it went through a double.
  w.begin_object()
      .field("type", "x")
      .field("n", std::uint64_t{18446744073709551615u})
      .field("i", std::int64_t{-5})
      .field("none", std::optional<std::uint32_t>{})
      .field("some", std::optional<std::string>{"s"})
      .field("list", std::vector<std::uint32_t>{1, 2})
      .field("empty", std::vector<std::uint32_t>{})
      .field("b", false);
  // An object as a member takes two steps: first its key, then the object itself, closed before
  // the outer one.
  w.key("obj").begin_object().end_object();
  w.end_object();
  EXPECT_EQ(w.take(),
            R"({"type":"x","n":18446744073709551615,"i":-5,"none":null,"some":"s","list":[1,2],"empty":[],"b":false,"obj":{}})");
}

TEST(JsonWriter, PrettyForm) {
  Writer w(Style::Pretty);
  w.begin_object().field("a", 1).field("list", std::vector<int>{1, 2}).field("e", std::vector<int>{});
  w.key("o").begin_object().field("k", nullptr).end_object();
  w.end_object();
  // Each level indents by two spaces. An empty array stays on one line as [], and no line break
  // follows the last brace.
  EXPECT_EQ(w.take(), "{\n  \"a\": 1,\n  \"list\": [\n    1,\n    2\n  ],\n  \"e\": [],\n  \"o\": {\n    \"k\": null\n  }\n}");
}

TEST(JsonWriter, ValueRoundTrip) {
  // The text has no white space, because the compact writer adds none. 1.5e3 comes back unchanged,
  // which printing it as a double would not ensure.
  const std::string text = R"({"a":[1,-2,1.5e3,"x",null,true],"b":{"c":{}}})";
  auto v = parse(text);
  ASSERT_TRUE(v);
  Writer w;
  w.value(*v);
  EXPECT_EQ(w.take(), text);
}

TEST(JsonWriter, InvalidUtf8IsRefused) {
  Writer w;
  w.begin_object().field("ok", "fine").field("name", std::string("\xC3\x28")).end_object();
  // The bad string does not interrupt the chain of calls. The error is kept until finish, with the
  // name of the field it came from.
  auto r = w.finish();
  ASSERT_FALSE(r);
  EXPECT_EQ(r.error().path, "name");

  Writer again;
  again.string("\xFF");
  // take has no error to return, so the same fault becomes an exception. The inner handler checks
  // its text and throws it again, so that the outer check can still see its type.
  EXPECT_THROW(
      {
        try {
          (void)again.take();
        } catch (const std::logic_error& e) {
          EXPECT_STREQ(e.what(), "serializable");
          throw;
        }
      },
      std::logic_error);
}

}  // namespace
}  // namespace orvel::common::json
