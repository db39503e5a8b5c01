/*
 * Turns JSON text into a tree of values, reads typed data out of that tree, and writes JSON text.
 * Parsing feeds the library's SAX events to a builder that works on per-thread stacks; a second
 * pass runs if a number overflowed a double. The readers return errors without a location, and
 * callers add keys and indexes from the inside out as the error travels up. Records and tagged
 * enums hold pointers into the tree, so the tree must outlive them. The writer tracks its open
 * containers and holds back an encoding fault until the text is collected.
 */
#include "common/json.hpp"
#include "common/json_parse.hpp"

#include <charconv>
#include <cmath>
#include <cstdlib>
#include <iterator>
#include <memory>
#include <unordered_set>

#include <fmt/format.h>
#include <nlohmann/json.hpp>
#include <sodium.h>

namespace orvel::common::json {

namespace {

// Keeps a text fragment safe to log: control bytes replaced, long texts cut at a character.
std::string printable(std::string_view s, std::size_t limit = 64) {
  std::string out;
  std::size_t n = s.size();
  if (n > limit) {
    // s[n] is the first byte dropped. While it is a UTF-8 continuation byte the cut moves back, so
    // a three-byte character starting at byte 63 is left out whole and n becomes 63.
    n = limit;
    while (n > 0 && (static_cast<unsigned char>(s[n]) & 0xC0) == 0x80) --n;
  }
  out.reserve(n + 3);
  for (std::size_t i = 0; i < n; ++i) {
    unsigned char c = static_cast<unsigned char>(s[i]);
    out += (c < 0x20 || c == 0x7F) ? '?' : static_cast<char>(c);
  }
  if (n < s.size()) out += "...";
  return out;
}

}  // namespace

// ---- errors ---------------------------------------------------------------------------------

std::string Error::text() const {
  // With every part present this reads like "duplicate field `x` at `a[2]` at byte 17".
  std::string out = message;
  if (!path.empty()) out += fmt::format(" at `{}`", path);
  if (offset) out += fmt::format(" at byte {}", *offset);
  return out;
}

// Callers wrap from the innermost element outwards. Starting empty, within("name"), within(2) and
// within("items") give "name", then "[2].name", then "items[2].name"; no dot goes before a
// bracket.
Error& Error::within(std::string_view key) {
  if (path.empty()) path = std::string(key);
  else if (path.front() == '[') path = std::string(key) + path;
  else path = fmt::format("{}.{}", key, path);
  return *this;
}

Error& Error::within(std::size_t index) {
  if (path.empty() || path.front() == '[') path = fmt::format("[{}]{}", index, path);
  else path = fmt::format("[{}].{}", index, path);
  return *this;
}

Error invalid_type(const Value& got, std::string_view expected) {
  return Error{fmt::format("invalid type: {}, expected {}", got.describe(), expected), {}, {}};
}

Error missing_field(std::string_view name) { return Error{fmt::format("missing field `{}`", name), {}, {}}; }

Error duplicate_field(std::string_view name) {
  // The key can come straight from the input, so it is shortened and stripped of control bytes
  // before it enters a message.
  return Error{fmt::format("duplicate field `{}`", printable(name)), {}, {}};
}

Error unknown_variant(std::string_view got, std::span<const std::string_view> expected) {
  std::string list;
  for (auto name : expected) {
    if (!list.empty()) list += ", ";
    list += fmt::format("`{}`", name);
  }
  return Error{fmt::format("unknown variant `{}`, expected one of {}", printable(got), list), {}, {}};
}

// ---- values ---------------------------------------------------------------------------------

Value Value::integer(std::int64_t i) {
  // Zero and above go to the unsigned alternative, so 5 has the same form whichever factory made
  // it and operator== finds the two equal. Code that looks for an integer therefore has to try
  // both as_unsigned() and as_negative().
  if (i >= 0) return unsigned_integer(static_cast<std::uint64_t>(i));
  return Value(Storage(std::in_place_index<2>, i));
}
// The numeric indexes here and in the accessors below must follow the order of the alternatives in
// Storage; reordering them there means changing them here.
Value Value::array(Array a) { return Value(Storage(std::in_place_index<6>, std::move(a))); }
Value Value::object(Object o) { return Value(Storage(std::in_place_index<7>, std::move(o))); }
const Array* Value::as_array() const { return std::get_if<6>(&v_); }
const Object* Value::as_object() const { return std::get_if<7>(&v_); }
Array* Value::as_array() { return std::get_if<6>(&v_); }
Object* Value::as_object() { return std::get_if<7>(&v_); }
bool Value::operator==(const Value& o) const { return v_ == o.v_; }

// A null result means either that this is not an object or that the key is absent. If a key was
// allowed to repeat, the first one wins.
const Value* Value::find(std::string_view key) const {
  const Object* o = as_object();
  if (!o) return nullptr;
  for (const auto& m : *o)
    if (m.key == key) return &m.value;
  return nullptr;
}

std::string Value::describe() const {
  switch (kind()) {
    case Kind::Null: return "null";
    case Kind::Bool: return fmt::format("boolean `{}`", *as_bool());
    case Kind::Integer: return fmt::format("integer `{}`", *as_negative());
    case Kind::Unsigned: return fmt::format("integer `{}`", *as_unsigned());
    case Kind::Float: return fmt::format("floating point `{}`", printable(as_float()->text));
    case Kind::String: return "string";
    case Kind::Array: return "sequence";
    case Kind::Object: return "map";
  }
  return "value";
}

// ---- parsing --------------------------------------------------------------------------------

namespace {

// Hands the parser one byte at a time while publishing how far it has read, so that faults
// found in the SAX callbacks can name their byte offset.
struct TrackedIterator {
  using iterator_category = std::input_iterator_tag;
  using value_type = char;
  using difference_type = std::ptrdiff_t;
  using pointer = const char*;
  using reference = const char&;

  const char* p;
  // Points at a variable owned by the parse run. Copies of the iterator share it, so progress is
  // seen whichever copy the parser advances.
  const char** live;

  reference operator*() const { return *p; }
  TrackedIterator& operator++() {
    *live = ++p;
    return *this;
  }
  TrackedIterator operator++(int) {
    TrackedIterator old = *this;
    ++*this;
    return old;
  }
  bool operator==(const TrackedIterator& o) const { return p == o.p; }
};

// A number that a double cannot hold (1e400, 400 digits) stops the underlying parser outright.
// Such numbers are masked before a second parse as "0e0" and blanks of the same length, so
// offsets stay true, and the tree gets them back as floats with their own text: an unknown
// member may hold one, and a known integer field still refuses it as out of range.
struct Masked {
  // Byte offset of the number. The entries are in ascending order, which lets the builder walk
  // them with a single index.
  std::size_t start;
  std::string text;
  double value;
};

// -?(0|[1-9][0-9]*)(\.[0-9]+)?([eE][+-]?[0-9]+)?, the whole of `t`.
bool json_number(std::string_view t) {
  std::size_t i = 0;
  auto digits = [&] {
    std::size_t from = i;
    while (i < t.size() && t[i] >= '0' && t[i] <= '9') ++i;
    return i > from;
  };
  if (i < t.size() && t[i] == '-') ++i;
  if (i < t.size() && t[i] == '0') {
    // Nothing but a fraction or exponent may follow a leading zero: "012" leaves i at 1 and fails
    // the length test at the end.
    ++i;
  } else if (!digits()) {
    return false;
  }
  if (i < t.size() && t[i] == '.') {
    ++i;
    if (!digits()) return false;
  }
  if (i < t.size() && (t[i] == 'e' || t[i] == 'E')) {
    ++i;
    if (i < t.size() && (t[i] == '+' || t[i] == '-')) ++i;
    if (!digits()) return false;
  }
  return i == t.size();
}

std::vector<Masked> mask_huge_numbers(std::string& text) {
  std::vector<Masked> masked;
  bool in_string = false;
  for (std::size_t i = 0; i < text.size();) {
    const char c = text[i];
    if (in_string) {
      // Steps over the escaped character too, so \" does not end the string. If a backslash is the
      // last byte, i passes the end by one and the loop condition still stops it.
      if (c == '\\') ++i;
      else if (c == '"') in_string = false;
      ++i;
      continue;
    }
    if (c == '"') {
      in_string = true;
      ++i;
      continue;
    }
    if (c != '-' && (c < '0' || c > '9')) {
      ++i;
      continue;
    }
    // Takes the longest run of number characters. Something malformed such as "1-2" becomes one
    // token, fails json_number() and stays unchanged for the parser to report.
    std::size_t end = i;
    while (end < text.size() && std::string_view("0123456789+-.eE").find(text[end]) != std::string_view::npos) ++end;
    std::string token = text.substr(i, end - i);
    if (token.size() >= 5 && json_number(token)) {  // "1e309" is the shortest
      // The same conversion as the parser's own, so the two agree on what overflows.
      const double value = std::strtod(token.c_str(), nullptr);
      if (std::isinf(value)) {
        // The subtraction cannot wrap, as the token has at least 5 characters here. "1e400"
        // becomes "0e0" and two blanks, and a negative number is masked in the same way, with its
        // sign kept in value and text.
        text.replace(i, token.size(), std::string("0e0") + std::string(token.size() - 3, ' '));
        masked.push_back(Masked{i, std::move(token), value});
      }
    }
    i = end;
  }
  return masked;
}

// Elements of open containers wait on two shared stacks and move into an exactly sized vector
// when their container closes: one allocation per container, and the stacks are reused.
class TreeBuilder {
 public:
  TreeBuilder(const char* begin, const char* const* live, std::vector<Member>& members, std::vector<Value>& values,
              const ParseOptions& options, std::span<const Masked> masked = {})
      : begin_(begin), live_(live), members_(members), values_(values), options_(options), masked_(masked) {}
  ~TreeBuilder() {
    // A parse that stops halfway leaves elements of unclosed containers on the borrowed stacks;
    // clearing destroys them but keeps the capacity.
    members_.clear();
    values_.clear();
    // Kept for the next text on this thread, unless a huge one made them large.
    if (members_.capacity() > kKeepCapacity) std::vector<Member>().swap(members_);
    if (values_.capacity() > kKeepCapacity) std::vector<Value>().swap(values_);
  }

  bool null() { return place(Value()); }
  bool boolean(bool b) { return place(Value::boolean(b)); }
  bool number_integer(std::int64_t i) { return place(Value::integer(i)); }
  bool number_unsigned(std::uint64_t u) { return place(Value::unsigned_integer(u)); }
  // The source text is stored beside the double, so that writing the tree gives the number back as
  // it was spelled and the integer readers can tell a too-large integer from a fraction.
  bool number_float(double d, const std::string& text) {
    // The parser has read past the number: the next masked one is it when it starts before.
    if (next_masked_ < masked_.size() && text == "0e0" && masked_[next_masked_].start < offset()) {
      // A real "0e0" ahead of a masked number is not mistaken for it. In "[0e0,1e400]" the first
      // number is reported at offset 5, which is not past the masked start of 5; the second is
      // reported at offset 9 and takes the entry.
      const Masked& m = masked_[next_masked_++];
      return place(Value::floating(Float{m.value, m.text}));
    }
    return place(Value::floating(Float{d, text}));
  }
  // Copied rather than moved: the lexer keeps its buffer's capacity for the next token.
  bool string(std::string& s) { return place(Value::string(s)); }
  bool binary(nlohmann::json::binary_t&) { return fail("binary values are not JSON"); }

  bool start_object(std::size_t) {
    // Tested before the push, so max_depth containers may be open at once and the next one fails.
    // Objects and arrays count together.
    if (frames_.size() >= options_.max_depth) return fail("recursion limit exceeded");
    frames_.push_back(Frame{true, members_.size(), nullptr});
    return true;
  }
  bool end_object() {
    Frame& f = frames_.back();
    // This object's members are the ones from f.start to the top. In {"a":1,"b":{"c":2}} the inner
    // object starts at 2, so it takes c and leaves a and b on the stack.
    Object o(std::make_move_iterator(members_.begin() + static_cast<std::ptrdiff_t>(f.start)),
             std::make_move_iterator(members_.end()));
    members_.resize(f.start);
    // The frame must be gone before place() runs, because place() takes frames_.back() as the
    // parent. The reference f is dead from here on.
    frames_.pop_back();
    return place(Value::object(std::move(o)));
  }
  bool start_array(std::size_t) {
    if (frames_.size() >= options_.max_depth) return fail("recursion limit exceeded");
    frames_.push_back(Frame{false, values_.size(), nullptr});
    return true;
  }
  bool end_array() {
    Frame& f = frames_.back();
    Array a(std::make_move_iterator(values_.begin() + static_cast<std::ptrdiff_t>(f.start)),
            std::make_move_iterator(values_.end()));
    values_.resize(f.start);
    frames_.pop_back();
    return place(Value::array(std::move(a)));
  }

  // Pushes the member with a null value, which the next place() fills in. Members of a nested
  // object lie above it only until that object closes, so it is on top again when its value
  // arrives.
  bool key(std::string& k) {
    Frame& f = frames_.back();
    if (options_.repeated_keys) {
      members_.push_back(Member{k, Value()});
      return true;
    }
    // Small objects are searched; larger ones get a set, so a huge object stays linear.
    if (f.keys) {
      if (!f.keys->insert(k).second) return fail_duplicate(k);
    } else {
      // No inner object is open when a key arrives, so everything from f.start to the top belongs
      // to this object.
      for (std::size_t i = f.start; i < members_.size(); ++i)
        if (members_[i].key == k) return fail_duplicate(k);
      // The 17th key builds the set, from the 16 keys already stored plus itself. From the 18th
      // on, a key costs one set lookup instead of a scan.
      if (members_.size() - f.start >= 16) {
        f.keys = std::make_unique<std::unordered_set<std::string>>();
        for (std::size_t i = f.start; i < members_.size(); ++i) f.keys->insert(members_[i].key);
        f.keys->insert(k);
      }
    }
    members_.push_back(Member{k, Value()});
    return true;
  }

  bool parse_error(std::size_t position, const std::string&, const nlohmann::detail::exception& ex) {
    // The library's out_of_range.406 means a number too large for a double. parse() reads this
    // flag to decide whether a second, masked run is worthwhile.
    overflow_ = ex.id == 406;
    std::string_view what = ex.what();
    std::string detail;
    if (what.find("; expected end of input") != std::string_view::npos) {
      detail = "trailing characters";
    } else {
      // Keeps what follows the first " - " after this phrase, so "... syntax error while parsing
      // value - invalid literal" is reported as "invalid JSON: invalid literal". This and the test
      // above depend on the library's wording; a message without the dash is kept whole, up to 160
      // bytes.
      auto at = what.find("syntax error while parsing");
      auto dash = what.find(" - ", at == std::string_view::npos ? 0 : at);
      detail = "invalid JSON: " + printable(dash == std::string_view::npos ? what : what.substr(dash + 3), 160);
    }
    // The position counts the characters read, including the offending one, so its offset is one
    // less. The test keeps zero from wrapping.
    error_ = Error{std::move(detail), path(), position > 0 ? position - 1 : 0};
    return false;
  }

  Value take_root() { return std::move(root_); }
  bool overflow() const { return overflow_; }
  Error take_error() { return error_ ? std::move(*error_) : Error{"invalid JSON", {}, offset()}; }

 private:
  struct Frame {
    bool object;
    std::size_t start;  // first element of this container on its stack
    std::unique_ptr<std::unordered_set<std::string>> keys;
  };

  // Hands a finished value to the innermost open container. In [1,{"a":2}] the 1 goes onto
  // values_, the 2 fills the member that key() pushed, and the closed object then joins the 1 on
  // values_.
  bool place(Value&& v) {
    if (frames_.empty()) root_ = std::move(v);
    else if (frames_.back().object) members_.back().value = std::move(v);
    else values_.push_back(std::move(v));
    return true;
  }

  std::size_t offset() const { return static_cast<std::size_t>(*live_ - begin_); }

  // Where the parser stands: the key or index of each open container's latest element.
  std::string path() const {
    Error e;
    for (std::size_t i = frames_.size(); i-- > 0;) {
      const Frame& f = frames_[i];
      bool innermost = i + 1 == frames_.size();
      // The innermost container adds nothing, so the path names the container and not the element
      // at fault. A second "b" in {"a":{"b":1,"b":2}} is reported at `a`, and a fault directly in
      // the root has an empty path.
      if (innermost) continue;
      if (f.object) {
        // The member being filled is the last of this object's members below the inner frames.
        std::size_t end = members_.size();
        for (std::size_t j = i + 1; j < frames_.size(); ++j)
          if (frames_[j].object) { end = frames_[j].start; break; }
        if (end > f.start) e.within(members_[end - 1].key);
      } else {
        std::size_t end = values_.size();
        for (std::size_t j = i + 1; j < frames_.size(); ++j)
          if (!frames_[j].object) { end = frames_[j].start; break; }
        // The element under construction is not on the stack yet, so the number of finished ones
        // is its index: a fault inside the object in [1,2,{ gives [2].
        e.within(end - f.start);
      }
    }
    return e.path;
  }

  bool fail(std::string message) {
    error_ = Error{std::move(message), path(), offset()};
    return false;
  }
  bool fail_duplicate(std::string_view k) {
    Error e = duplicate_field(k);
    e.path = path();
    e.offset = offset();
    error_ = std::move(e);
    return false;
  }

  const char* begin_;
  const char* const* live_;
  Value root_;
  std::vector<Frame> frames_;
  // 65,536 elements, not bytes, and tested for each stack separately.
  static constexpr std::size_t kKeepCapacity = 1 << 16;
  std::vector<Member>& members_;
  std::vector<Value>& values_;
  std::optional<Error> error_;
  const ParseOptions& options_;
  std::span<const Masked> masked_;
  std::size_t next_masked_ = 0;
  bool overflow_ = false;
};

bool blank(char c) { return c == ' ' || c == '\t' || c == '\n' || c == '\r'; }

}  // namespace

Result<Value> parse(std::string_view text) { return parse(text, ParseOptions{}); }

Result<Value> parse(std::string_view text, const ParseOptions& options) {
  // The underlying parser would skip a byte-order mark silently.
  if (text.starts_with("\xEF\xBB\xBF")) return std::unexpected(Error{"byte-order mark before the value", {}, 0});
  std::size_t i = 0;
  while (i < text.size() && blank(text[i])) ++i;
  // Empty or all-blank text is answered here, with the offset at the end of the text, and does not
  // reach the parser.
  if (i == text.size()) return std::unexpected(Error{"EOF while parsing a value", {}, text.size()});

  // Each thread has its own pair, so parallel parses do not meet. Within one call the first
  // builder is destroyed before the second run borrows the stacks.
  thread_local std::vector<Member> members;
  thread_local std::vector<Value> values;
  auto run = [&](std::string_view input, std::span<const Masked> masked, bool& overflow) -> Result<Value> {
    // Starts at the first byte so that offset() is already valid, and zero, before the iterator
    // moves.
    const char* live = input.data();
    TreeBuilder builder(input.data(), &live, members, values, options, masked);
    TrackedIterator first{input.data(), &live};
    TrackedIterator last{input.data() + input.size(), &live};
    // The two flags ask for strict reading, which refuses anything after the value, and for
    // comments to be treated as errors.
    if (!nlohmann::json::sax_parse(first, last, &builder, nlohmann::json::input_format_t::json, true, false)) {
      overflow = builder.overflow();
      return std::unexpected(builder.take_error());
    }
    return builder.take_root();
  };
  bool overflow = false;
  auto tree = run(text, {}, overflow);
  // Only an overflow goes on to the copy and the scan; success and other faults return at once.
  if (tree || !overflow) return tree;
  std::string copy(text);
  const std::vector<Masked> masked = mask_huge_numbers(copy);
  if (masked.empty()) return tree;
  // Parses from the start again, so a fault behind the huge number is still found. The tree copies
  // its strings and number texts, so it does not depend on `copy` or `masked` after the return.
  return run(copy, masked, overflow);
}

// ---- scalar readers -------------------------------------------------------------------------

Result<bool> read_bool(const Value& v) {
  if (const bool* b = v.as_bool()) return *b;
  return std::unexpected(invalid_type(v, "a boolean"));
}

namespace {
thread_local int consuming = 0;
}  // namespace

// A counter rather than a flag, so the end of an inner scope does not switch off the outer one. It
// is per thread, so readers on other threads go on copying.
ConsumingScope::ConsumingScope() { ++consuming; }
ConsumingScope::~ConsumingScope() { --consuming; }

// Inside a ConsumingScope the string is moved out of the tree, so it can be read once; after that
// the tree holds an unspecified leftover. Outside such a scope the tree stays intact.
Result<std::string> read_string(const Value& v) {
  if (const std::string* s = v.as_string()) {
    // The tree is not const, only this view of it; see ConsumingScope.
    if (consuming > 0) return std::move(*const_cast<std::string*>(s));
    return *s;
  }
  return std::unexpected(invalid_type(v, "a string"));
}

namespace {

// The parser turns an integer beyond 64 bits into a float, so its text is what gives it away.
// 18446744073709551616 has no dot or exponent and is reported as out of range, while 1.0 is
// reported as a wrong type.
bool integral_text(std::string_view t) { return t.find_first_of(".eE") == std::string_view::npos; }

Error out_of_range(std::string_view number, std::string_view expected) {
  return Error{fmt::format("invalid value: integer `{}`, expected {}", printable(number), expected), {}, {}};
}

}  // namespace

Result<std::uint64_t> read_unsigned(const Value& v, std::uint64_t max, std::string_view expected) {
  if (const std::uint64_t* u = v.as_unsigned()) {
    if (*u <= max) return *u;
    return std::unexpected(out_of_range(std::to_string(*u), expected));
  }
  if (const std::int64_t* i = v.as_negative()) return std::unexpected(out_of_range(std::to_string(*i), expected));
  if (const Float* f = v.as_float(); f && integral_text(f->text)) return std::unexpected(out_of_range(f->text, expected));
  return std::unexpected(invalid_type(v, expected));
}

Result<std::int64_t> read_signed(const Value& v, std::int64_t min, std::int64_t max, std::string_view expected) {
  if (const std::uint64_t* u = v.as_unsigned()) {
    // max must be zero or more, since it is compared as unsigned. A number that passes fits
    // std::int64_t, so the cast keeps its value; the negative branch below needs only the lower
    // bound.
    if (*u <= static_cast<std::uint64_t>(max)) return static_cast<std::int64_t>(*u);
    return std::unexpected(out_of_range(std::to_string(*u), expected));
  }
  if (const std::int64_t* i = v.as_negative()) {
    if (*i >= min) return *i;
    return std::unexpected(out_of_range(std::to_string(*i), expected));
  }
  if (const Float* f = v.as_float(); f && integral_text(f->text)) return std::unexpected(out_of_range(f->text, expected));
  return std::unexpected(invalid_type(v, expected));
}

std::string base64_encode(ByteView bytes) {
  // The length from libsodium includes the terminating NUL: 3 bytes need 5 characters here, and 4
  // remain after pop_back().
  std::string out(sodium_base64_encoded_len(bytes.size(), sodium_base64_VARIANT_ORIGINAL), '\0');
  sodium_bin2base64(out.data(), out.size(), bytes.data(), bytes.size(), sodium_base64_VARIANT_ORIGINAL);
  out.pop_back();  // the terminating NUL
  return out;
}

// The text must decode to exactly out.size() bytes. On failure `out` may already have been written
// to, so its content counts only after success.
Result<void> read_base64(const Value& v, std::span<std::uint8_t> out) {
  const std::string* s = v.as_string();
  if (!s) return std::unexpected(invalid_type(v, fmt::format("{} bytes", out.size())));
  const Error bad{"invalid base64 or length", {}, {}};
  // Padded base64 uses 4 characters for each 3 bytes begun: 32 bytes give 34 / 3 = 11 groups, so
  // 44 characters. A wrong length is refused before `out` is touched.
  if (s->size() != (out.size() + 2) / 3 * 4) return std::unexpected(bad);
  std::size_t len = 0;
  const char* end = nullptr;
  if (sodium_base642bin(out.data(), out.size(), s->data(), s->size(), nullptr, &len, &end,
                        sodium_base64_VARIANT_ORIGINAL) != 0 ||
      end != s->data() + s->size() || len != out.size())
    return std::unexpected(bad);
  // Only the canonical text of these bytes is accepted (no stray bits in the last character).
  if (base64_encode(ByteView(out.data(), out.size())) != *s) return std::unexpected(bad);
  return {};
}

// ---- records and tagged enums ---------------------------------------------------------------

Result<Fields> Fields::read(const Value& v, std::span<const std::string_view> names, std::string_view expected) {
  // A record may be an object, matched by name, or an array, matched by position.
  if (!v.as_object() && !v.as_array()) return std::unexpected(invalid_type(v, expected));
  return match(v, 0, names);
}

// The slots point into v, so v must stay alive and in place while the result is used. A name
// absent from an object leaves its slot empty and is no error here, whereas an array that is too
// short fails at once.
Result<Fields> Fields::match(const Value& v, std::size_t first, std::span<const std::string_view> names) {
  if (names.size() > kMaxFields) serializable_failure();
  Fields f;
  f.names_ = names;
  if (const Object* o = v.as_object()) {
    for (const auto& m : *o) {
      for (std::size_t j = 0; j < names.size(); ++j) {
        if (m.key != names[j]) continue;
        // Repeats get this far when the tree was parsed with repeated_keys or built in code.
        // Members with unknown names are passed over, repeated or not.
        if (f.slots_[j]) return std::unexpected(duplicate_field(names[j]));
        f.slots_[j] = &m.value;
        break;
      }
    }
    return f;
  }
  const Array& a = *v.as_array();
  // The array must hold at least `first` elements or this wraps. Tagged::read ensures that by
  // refusing an empty array before fields() passes 1.
  std::size_t n = a.size() - first;
  // Names the first field left without an element: two elements for a, b and c report c as
  // missing. The length message below counts the tag as well, because it uses the whole array size
  // plus `first`.
  if (n < names.size()) return std::unexpected(missing_field(names[n]));
  if (n > names.size())
    return std::unexpected(Error{fmt::format("invalid length {}, expected {} elements", a.size(), first + names.size()), {}, {}});
  for (std::size_t j = 0; j < names.size(); ++j) f.slots_[j] = &a[first + j];
  return f;
}

namespace {

Result<std::size_t> variant_index(const Value& tag, const TagSpec& tags) {
  if (const std::string* s = tag.as_string()) {
    for (std::size_t i = 0; i < tags.variants.size(); ++i)
      if (*s == tags.variants[i]) return i;
    return std::unexpected(unknown_variant(*s, tags.variants));
  }
  // Without index_allowed a number falls through to the type error. With it and three variants, 2
  // is accepted, while 3 and -1 are reported as out of range.
  if (tags.index_allowed) {
    auto range = fmt::format("variant index 0 <= i < {}", tags.variants.size());
    if (const std::uint64_t* u = tag.as_unsigned()) {
      if (*u < tags.variants.size()) return static_cast<std::size_t>(*u);
      return std::unexpected(out_of_range(std::to_string(*u), range));
    }
    if (const std::int64_t* i = tag.as_negative()) return std::unexpected(out_of_range(std::to_string(*i), range));
  }
  return std::unexpected(invalid_type(tag, "variant identifier"));
}

}  // namespace

Result<Tagged> Tagged::read(const Value& v, const TagSpec& tags) {
  Tagged t;
  // Keeps a pointer to v for the later fields() call, so v must outlive this object.
  t.value_ = &v;
  const Value* tag = nullptr;
  if (const Object* o = v.as_object()) {
    for (const auto& m : *o) {
      // The loop goes on after a match, since a second tag must be refused and the tag may stand
      // anywhere in the object.
      if (m.key != tags.key) continue;
      if (tag) return std::unexpected(duplicate_field(tags.key));
      tag = &m.value;
    }
    if (!tag) return std::unexpected(missing_field(tags.key));
  } else if (const Array* a = v.as_array()) {
    if (a->empty()) return std::unexpected(missing_field(tags.key));
    tag = &a->front();
  } else {
    return std::unexpected(invalid_type(v, fmt::format("internally tagged enum {}", tags.enum_name)));
  }
  auto index = variant_index(*tag, tags);
  if (!index) return std::unexpected(std::move(index.error().within(tags.key)));
  t.index_ = *index;
  return t;
}

Result<Fields> Tagged::fields(std::span<const std::string_view> names) const {
  // In an array, element 0 is the tag, so the fields start at 1. For an object match() does not
  // use the offset, and the tag member is skipped like an unknown one unless `names` lists it.
  return Fields::match(*value_, value_->as_array() ? 1 : 0, names);
}

// ---- writing --------------------------------------------------------------------------------

void append_quoted(std::string& out, std::string_view s) {
  static constexpr char hex[] = "0123456789abcdef";
  out += '"';
  // Start of the bytes not yet copied; plain stretches are appended in one piece. For a"b the
  // quote at index 1 flushes a, writes \" and sets run to 2, and the append after the loop adds b.
  std::size_t run = 0;
  for (std::size_t i = 0; i < s.size(); ++i) {
    unsigned char c = static_cast<unsigned char>(s[i]);
    if (c >= 0x20 && c != '"' && c != '\\') continue;
    out.append(s.data() + run, i - run);
    run = i + 1;
    switch (c) {
      case '"': out += "\\\""; break;
      case '\\': out += "\\\\"; break;
      case '\b': out += "\\b"; break;
      case '\t': out += "\\t"; break;
      case '\n': out += "\\n"; break;
      case '\f': out += "\\f"; break;
      case '\r': out += "\\r"; break;
      default:
        out += "\\u00";
        out += hex[c >> 4];
        out += hex[c & 0xF];
    }
  }
  out.append(s.data() + run, s.size() - run);
  out += '"';
}

void Writer::newline() {
  out_ += '\n';
  out_.append(2 * first_.size(), ' ');
}

// Runs before each key and each value. A value right after its key needs no comma or line break,
// as key() has written the colon, so the flag is just cleared.
void Writer::separate() {
  if (after_key_) {
    after_key_ = false;
    return;
  }
  if (first_.empty()) return;
  // The top of first_ says whether the open container is still empty. In [1,2] the 1 finds true
  // and sets it to false, so the 2 is preceded by a comma.
  if (!first_.back()) out_ += ',';
  first_.back() = false;
  if (style_ == Style::Pretty) newline();
}

Writer& Writer::begin_object() {
  separate();
  out_ += '{';
  first_.push_back(true);
  return *this;
}

Writer& Writer::end_object() {
  bool empty = first_.back();
  // Popped before newline(), which indents by the number of open containers, so the closing brace
  // lines up with the line that opened it. An empty object stays {} in pretty style too;
  // end_array() works the same way.
  first_.pop_back();
  if (!empty && style_ == Style::Pretty) newline();
  out_ += '}';
  return *this;
}

Writer& Writer::begin_array() {
  separate();
  out_ += '[';
  first_.push_back(true);
  return *this;
}

Writer& Writer::end_array() {
  bool empty = first_.back();
  first_.pop_back();
  if (!empty && style_ == Style::Pretty) newline();
  out_ += ']';
  return *this;
}

Writer& Writer::key(std::string_view k) {
  separate();
  // last_key_ is updated after this test, so an invalid key is reported under the key written
  // before it and the bad bytes stay out of the error path. The first fault is the one kept.
  if (!is_valid_utf8(k) && !bad_key_) bad_key_ = last_key_;
  last_key_.assign(k);
  append_quoted(out_, k);
  out_ += style_ == Style::Pretty ? ": " : ":";
  after_key_ = true;
  return *this;
}

Writer& Writer::null() {
  separate();
  out_ += "null";
  return *this;
}

Writer& Writer::boolean(bool b) {
  separate();
  out_ += b ? "true" : "false";
  return *this;
}

Writer& Writer::integer(std::int64_t i) {
  separate();
  // The longest results, the lowest std::int64_t and the highest std::uint64_t, take 20
  // characters, so std::to_chars cannot run out of room and its error code needs no test.
  char buf[24];
  auto r = std::to_chars(buf, buf + sizeof buf, i);
  out_.append(buf, r.ptr);
  return *this;
}

Writer& Writer::unsigned_integer(std::uint64_t u) {
  separate();
  char buf[24];
  auto r = std::to_chars(buf, buf + sizeof buf, u);
  out_.append(buf, r.ptr);
  return *this;
}

Writer& Writer::string(std::string_view s) {
  separate();
  // The invalid bytes are still appended; the recorded key makes finish() or take() hold the whole
  // text back.
  if (!bad_key_ && !is_valid_utf8(s)) bad_key_ = last_key_;
  append_quoted(out_, s);
  return *this;
}

// The base64 alphabet has no character that JSON escapes, so the text goes between quotes
// directly.
Writer& Writer::base64(ByteView bytes) {
  separate();
  out_ += '"';
  out_ += base64_encode(bytes);
  out_ += '"';
  return *this;
}

Writer& Writer::value(const Value& v) {
  switch (v.kind()) {
    case Value::Kind::Null: return null();
    case Value::Kind::Bool: return boolean(*v.as_bool());
    case Value::Kind::Integer: return integer(*v.as_negative());
    case Value::Kind::Unsigned: return unsigned_integer(*v.as_unsigned());
    case Value::Kind::Float:
      // Written from the stored text and not from the double, so 1.10 stays 1.10 and even 1e400
      // survives a round trip.
      separate();
      out_ += v.as_float()->text;
      return *this;
    case Value::Kind::String: return string(*v.as_string());
    case Value::Kind::Array:
      begin_array();
      // Recurses once for each level of nesting, so the depth of the tree sets the stack use.
      for (const auto& e : *v.as_array()) value(e);
      return end_array();
    case Value::Kind::Object:
      begin_object();
      for (const auto& m : *v.as_object()) {
        key(m.key);
        value(m.value);
      }
      return end_object();
  }
  return *this;
}

// Moves the text out, so it can be collected once. Containers must have been closed by then, as
// that is not checked here.
Result<std::string> Writer::finish() {
  if (bad_key_) return std::unexpected(Error{"string is not valid UTF-8", *bad_key_, {}});
  return std::move(out_);
}

std::string Writer::take() {
  // Unlike finish(), this does not return an invalid string to the caller as an Error but calls
  // serializable_failure().
  if (bad_key_) serializable_failure();
  return std::move(out_);
}

void write(Writer& w, const Value& v) { w.value(v); }

}  // namespace orvel::common::json
