// The system's one JSON layer: a strict reader that parses text into a value tree, typed
// readers for fields, tagged enums and positional forms, and a writer that keeps field order.
//
// Reading refuses: a byte-order mark, malformed JSON, anything but white space after the value,
// a key given twice in one object, containers nested kMaxDepth + 1 deep (the outermost
// container is level 1, so 128 levels are refused), and, in the typed readers, a number with
// fraction or exponent where an integer is expected or an integer outside the field's range.
// Faults found while parsing carry the byte offset; faults found by typed readers carry the
// field path ("points[3].id").
#pragma once

#include <array>
#include <concepts>
#include <cstddef>
#include <cstdint>
#include <expected>
#include <limits>
#include <optional>
#include <span>
#include <string>
#include <string_view>
#include <type_traits>
#include <utility>
#include <variant>
#include <vector>

#include "common/compact.hpp"

namespace orvel::common {

using Bytes32 = std::array<std::uint8_t, 32>;
using Bytes64 = std::array<std::uint8_t, 64>;

}  // namespace orvel::common

namespace orvel::common::json {

struct Error {
  std::string message;                // "missing field `limit`"
  std::string path;                   // where below the top value, "" for the top itself
  std::optional<std::size_t> offset;  // byte offset in the text, for faults found while parsing

  // "missing field `limit` at `op`", "trailing characters at byte 18"
  std::string text() const;

  // Puts an outer key or index in front of the path as the error travels up.
  Error& within(std::string_view key);
  Error& within(std::size_t index);
};

template <class T>
using Result = std::expected<T, Error>;

inline constexpr std::size_t kMaxDepth = 127;

class Value;
struct Member;
using Array = std::vector<Value>;
using Object = std::vector<Member>;  // members in text order; keys are unique

// A number with fraction or exponent, or an integer beyond 64 bits; kept only to be refused
// or passed on.
struct Float {
  double value = 0;
  std::string text;  // as it stood in the input
  bool operator==(const Float& o) const { return text == o.text; }
};

class Value {
 public:
  enum class Kind : std::uint8_t { Null, Bool, Integer, Unsigned, Float, String, Array, Object };

  Value() = default;
  static Value null();
  static Value boolean(bool b);
  // A negative integer; non-negative values are held as unsigned.
  static Value integer(std::int64_t i);
  static Value unsigned_integer(std::uint64_t u);
  static Value floating(Float f);
  static Value string(std::string s);
  static Value array(Array a);
  static Value object(Object o);

  Kind kind() const { return static_cast<Kind>(v_.index()); }
  bool is_null() const { return kind() == Kind::Null; }
  const bool* as_bool() const { return std::get_if<1>(&v_); }
  const std::string* as_string() const { return std::get_if<5>(&v_); }
  const Float* as_float() const { return std::get_if<4>(&v_); }
  const Array* as_array() const;
  const Object* as_object() const;
  Array* as_array();
  Object* as_object();
  // A negative integer as int64, a non-negative one as uint64.
  const std::int64_t* as_negative() const { return std::get_if<2>(&v_); }
  const std::uint64_t* as_unsigned() const { return std::get_if<3>(&v_); }

  // The member with this key, or nullptr (also when this is not an object).
  const Value* find(std::string_view key) const;

  // How errors name this value: "null", "boolean `true`", "integer `-3`", "string", "map", ...
  std::string describe() const;

  bool operator==(const Value& o) const;

 private:
  using Storage = std::variant<std::monostate, bool, std::int64_t, std::uint64_t, Float, std::string, Array, Object>;
  explicit Value(Storage v);
  Storage v_;
};

struct Member {
  std::string key;
  Value value;
  bool operator==(const Member&) const = default;
};

// Defined once Member is complete: they destroy values that may hold objects.
inline Value::Value(Storage v) : v_(std::move(v)) {}
inline Value Value::null() { return Value(); }
inline Value Value::boolean(bool b) { return Value(Storage(std::in_place_index<1>, b)); }
inline Value Value::unsigned_integer(std::uint64_t u) { return Value(Storage(std::in_place_index<3>, u)); }
inline Value Value::floating(Float f) { return Value(Storage(std::in_place_index<4>, std::move(f))); }
inline Value Value::string(std::string s) { return Value(Storage(std::in_place_index<5>, std::move(s))); }

// Parses one complete JSON text (white space may surround the value, nothing else).
Result<Value> parse(std::string_view text);

// While one is alive on a thread, read_string moves strings out of the values it reads: only
// for a tree that the reader owns alone and in which it reads each string at most once with
// read_string (tags read by Tagged and keys are never moved).
class ConsumingScope {
 public:
  ConsumingScope();
  ~ConsumingScope();
  ConsumingScope(const ConsumingScope&) = delete;
  ConsumingScope& operator=(const ConsumingScope&) = delete;
};

// Parses `text` and reads the value with `reader(const Value&) -> Result<T>`, moving strings
// out of the parsed tree instead of copying them (see ConsumingScope for what the reader may
// not do).
template <class F>
auto read_text(std::string_view text, F&& reader) -> std::invoke_result_t<F, const Value&> {
  auto v = parse(text);
  if (!v) return std::unexpected(std::move(v).error());
  ConsumingScope scope;
  return reader(*v);
}

// Errors of the typed readers, in one wording everywhere.
Error invalid_type(const Value& got, std::string_view expected);
Error missing_field(std::string_view name);
Error duplicate_field(std::string_view name);
Error unknown_variant(std::string_view got, std::span<const std::string_view> expected);

// ---- scalar readers -------------------------------------------------------------------------

Result<bool> read_bool(const Value& v);
Result<std::string> read_string(const Value& v);
// An integer without fraction or exponent within [0, max]; `expected` names the type ("u32").
Result<std::uint64_t> read_unsigned(const Value& v, std::uint64_t max, std::string_view expected);
Result<std::int64_t> read_signed(const Value& v, std::int64_t min, std::int64_t max, std::string_view expected);

// Canonical padded standard base64 of exactly `out.size()` bytes, else "invalid base64 or
// length"; a non-string is a wrong type, expected "{N} bytes".
Result<void> read_base64(const Value& v, std::span<std::uint8_t> out);
std::string base64_encode(ByteView bytes);

template <class T>
inline constexpr bool is_byte_array_v = false;
template <std::size_t N>
inline constexpr bool is_byte_array_v<std::array<std::uint8_t, N>> = true;

template <class T>
constexpr std::string_view integer_name() {
  if constexpr (std::is_same_v<T, std::uint8_t>) return "u8";
  else if constexpr (std::is_same_v<T, std::uint16_t>) return "u16";
  else if constexpr (std::is_same_v<T, std::uint32_t>) return "u32";
  else if constexpr (std::is_same_v<T, std::uint64_t>) return "u64";
  else if constexpr (std::is_same_v<T, std::int8_t>) return "i8";
  else if constexpr (std::is_same_v<T, std::int16_t>) return "i16";
  else if constexpr (std::is_same_v<T, std::int32_t>) return "i32";
  else return "i64";
}

// bool, std::string, the fixed-width integers, or a byte array read as base64.
template <class T>
Result<T> read(const Value& v) {
  if constexpr (std::is_same_v<T, bool>) {
    return read_bool(v);
  } else if constexpr (std::is_same_v<T, std::string>) {
    return read_string(v);
  } else if constexpr (is_byte_array_v<T>) {
    T out{};
    if (auto r = read_base64(v, out); !r) return std::unexpected(std::move(r).error());
    return out;
  } else if constexpr (std::is_integral_v<T> && std::is_unsigned_v<T>) {
    auto r = read_unsigned(v, std::numeric_limits<T>::max(), integer_name<T>());
    if (!r) return std::unexpected(std::move(r).error());
    return static_cast<T>(*r);
  } else {
    static_assert(std::is_integral_v<T> && std::is_signed_v<T>, "no JSON reader for this type");
    auto r = read_signed(v, std::numeric_limits<T>::min(), std::numeric_limits<T>::max(), integer_name<T>());
    if (!r) return std::unexpected(std::move(r).error());
    return static_cast<T>(*r);
  }
}

// A JSON array whose elements `element(const Value&) -> Result<T>` reads; errors name the index.
template <class T, class F>
Result<std::vector<T>> read_array(const Value& v, F&& element) {
  const Array* a = v.as_array();
  if (!a) return std::unexpected(invalid_type(v, "a sequence"));
  std::vector<T> out;
  out.reserve(a->size());
  for (std::size_t i = 0; i < a->size(); ++i) {
    auto e = element((*a)[i]);
    if (!e) return std::unexpected(std::move(e.error().within(i)));
    out.push_back(std::move(*e));
  }
  return out;
}

// ---- records --------------------------------------------------------------------------------

// The fields of one record (or of one variant of a tagged enum), matched against the members
// of an object by key (unknown keys ignored) or against the elements of a positional array (one
// per field, in declaration order, optional ones as null; fewer or more are refused).
class Fields {
 public:
  static constexpr std::size_t kMaxFields = 16;

  // `names` must outlive the Fields; `expected` names the record in wrong-type errors
  // ("struct PointInfo").
  static Result<Fields> read(const Value& v, std::span<const std::string_view> names, std::string_view expected);

  // The field's value, or nullptr when it was not given.
  const Value* get(std::size_t i) const { return slots_[i]; }

  template <class T>
  Result<T> required(std::size_t i) const {
    return required(i, [](const Value& v) { return json::read<T>(v); });
  }
  // An absent or null field is empty.
  template <class T>
  Result<std::optional<T>> optional(std::size_t i) const {
    return optional(i, [](const Value& v) { return json::read<T>(v); });
  }

  // With a reader of one's own: `reader(const Value&) -> Result<T>`.
  template <class F>
  auto required(std::size_t i, F&& reader) const -> std::invoke_result_t<F, const Value&> {
    if (!slots_[i]) return std::unexpected(missing_field(names_[i]));
    auto r = reader(*slots_[i]);
    if (!r) return std::unexpected(std::move(r.error().within(names_[i])));
    return r;
  }
  template <class F>
  auto optional(std::size_t i, F&& reader) const
      -> Result<std::optional<typename std::invoke_result_t<F, const Value&>::value_type>> {
    if (!slots_[i] || slots_[i]->is_null()) return std::nullopt;
    auto r = reader(*slots_[i]);
    if (!r) return std::unexpected(std::move(r.error().within(names_[i])));
    return std::optional(std::move(*r));
  }

 private:
  friend class Tagged;
  static Result<Fields> match(const Value& v, std::size_t first, std::span<const std::string_view> names);

  std::span<const std::string_view> names_;
  std::array<const Value*, kMaxFields> slots_{};
};

// ---- tagged enums ---------------------------------------------------------------------------

struct TagSpec {
  std::string_view key;                        // "type", "op", ...
  std::span<const std::string_view> variants;  // snake_case names in declaration order
  std::string_view enum_name;                  // "ServerMessage"
  bool index_allowed = false;                  // the tag may be the variant's position instead
};

// A tagged value: an object whose tag member (anywhere in it) names the variant, or a
// positional array whose first element is the tag.
class Tagged {
 public:
  static Result<Tagged> read(const Value& v, const TagSpec& tags);

  std::size_t index() const { return index_; }
  // The variant's fields; the tag member is not one of them. A variant without fields passes
  // an empty list: an object's other members are ignored, an array must hold the tag alone.
  Result<Fields> fields(std::span<const std::string_view> names) const;

 private:
  const Value* value_ = nullptr;
  std::size_t index_ = 0;
};

// ---- writing --------------------------------------------------------------------------------

enum class Style { Compact, Pretty };

// Builds JSON text in memory. Strings must be UTF-8: a string that is not makes the text
// unwritable, which finish() reports and take() treats as a programming error.
class Writer {
 public:
  explicit Writer(Style style = Style::Compact) : style_(style) {}

  Writer& begin_object();
  Writer& end_object();
  Writer& begin_array();
  Writer& end_array();
  Writer& key(std::string_view k);
  Writer& null();
  Writer& boolean(bool b);
  Writer& integer(std::int64_t i);
  Writer& unsigned_integer(std::uint64_t u);
  Writer& string(std::string_view s);
  Writer& base64(ByteView bytes);
  Writer& value(const Value& v);

  // One value of a supported type: bool, integers, strings, byte arrays (as base64),
  // std::optional (null when empty), std::vector (an array), or any type with an ADL
  // `write(json::Writer&, const T&)`.
  template <class T>
  Writer& value_of(const T& v) {
    if constexpr (std::is_same_v<T, bool>) {
      return boolean(v);
    } else if constexpr (std::is_same_v<T, std::nullptr_t>) {
      return null();
    } else if constexpr (std::is_convertible_v<const T&, std::string_view>) {
      return string(std::string_view(v));
    } else if constexpr (std::is_integral_v<T> && std::is_signed_v<T>) {
      return integer(v);
    } else if constexpr (std::is_integral_v<T>) {
      return unsigned_integer(v);
    } else if constexpr (is_byte_array_v<T>) {
      return base64(ByteView(v.data(), v.size()));
    } else if constexpr (requires { v.has_value(); *v; }) {
      return v ? value_of(*v) : null();
    } else if constexpr (requires { v.begin(); v.end(); typename T::value_type; }) {
      begin_array();
      for (const auto& e : v) value_of(e);
      return end_array();
    } else {
      write(*this, v);
      return *this;
    }
  }

  // key, then value_of(v)
  template <class T>
  Writer& field(std::string_view k, const T& v) {
    key(k);
    return value_of(v);
  }

  // The text, or an error when a string was not UTF-8.
  Result<std::string> finish();
  // The text; a string that was not UTF-8 raises "serializable".
  std::string take();

 private:
  void separate();
  void newline();

  Style style_;
  std::string out_;
  std::vector<bool> first_;  // one per open container: nothing written in it yet
  bool after_key_ = false;
  std::string last_key_;
  std::optional<std::string> bad_key_;  // key before the first string that was not UTF-8
};

// Appends `s` as a JSON string literal: the quotation mark, the reverse solidus and U+0000 to
// U+001F escaped, everything else as it is.
void append_quoted(std::string& out, std::string_view s);

void write(Writer& w, const Value& v);

}  // namespace orvel::common::json
