#include <algorithm>
#include <array>
#include <cstring>
#include <string>
#include <vector>

#include "common/text.hpp"
#include "orvel-core/ipc/guard.hpp"
#include "orvel-core/local/control.hpp"

namespace orvel::core::local {

namespace json = common::json;

namespace {

// Line and column (both from 1, columns in characters) of a byte offset in one text.
std::pair<std::size_t, std::size_t> position_of(std::string_view text, std::size_t offset) {
  offset = std::min(offset, text.size());
  std::size_t line = 1, column = 1;
  for (std::size_t i = 0; i < offset;) {
    if (text[i] == '\n') {
      ++line;
      column = 1;
      ++i;
      continue;
    }
    i += common::utf8_step(text, i).length;  // a byte that is not UTF-8 counts as one column
    ++column;
  }
  return {line, column};
}

// Where the typed readers found a fault, for a text that parsed: they know the path below the
// top value, so the value is found again in the text. The few paths they name are plain keys
// and indices.
class Locator {
 public:
  explicit Locator(std::string_view text) : text_(text) {}

  // Offset of the last character of the value at `path`, npos when it is not found.
  std::size_t value_end(std::string_view path) const {
    auto at = value_at(path);
    if (at == std::string_view::npos) return at;
    return skip_value(at) - 1;
  }
  // Offset of the closing quote of the second member named `key` in the object at `path`.
  std::size_t repeated_key(std::string_view path, std::string_view key) const {
    auto at = value_at(path);
    if (at == std::string_view::npos || text_[at] != '{') return std::string_view::npos;
    bool seen = false;
    for (auto member : members(at)) {
      if (member.key != key) continue;
      if (seen) return member.key_end - 1;
      seen = true;
    }
    return std::string_view::npos;
  }

 private:
  struct MemberAt {
    std::string key;
    std::size_t key_end = 0;  // past the key's closing quote
    std::size_t value = 0;
  };

  std::size_t skip_space(std::size_t at) const {
    while (at < text_.size() && (text_[at] == ' ' || text_[at] == '\t' || text_[at] == '\n' || text_[at] == '\r')) ++at;
    return at;
  }
  std::size_t skip_string(std::size_t at) const {
    for (++at; at < text_.size(); ++at) {
      if (text_[at] == '\\') ++at;
      else if (text_[at] == '"') return at + 1;
    }
    return text_.size();
  }
  std::size_t skip_value(std::size_t at) const {
    if (at >= text_.size()) return text_.size();
    if (text_[at] == '"') return skip_string(at);
    if (text_[at] != '{' && text_[at] != '[') {
      while (at < text_.size() && !std::strchr(",]} \t\n\r", text_[at])) ++at;
      return at;
    }
    std::size_t depth = 0;
    for (; at < text_.size(); ++at) {
      const char c = text_[at];
      if (c == '"') {
        at = skip_string(at) - 1;
      } else if (c == '{' || c == '[') {
        ++depth;
      } else if ((c == '}' || c == ']') && --depth == 0) {
        return at + 1;
      }
    }
    return text_.size();
  }
  std::vector<MemberAt> members(std::size_t object) const {
    std::vector<MemberAt> out;
    std::size_t at = skip_space(object + 1);
    while (at < text_.size() && text_[at] == '"') {
      MemberAt m;
      m.key_end = skip_string(at);
      auto raw = text_.substr(at, m.key_end - at);
      if (raw.find('\\') == std::string_view::npos) {
        m.key = std::string(raw.substr(1, raw.size() - 2));
      } else if (auto decoded = json::parse(raw); decoded && decoded->as_string()) {
        m.key = *decoded->as_string();
      }
      m.value = skip_space(skip_space(m.key_end) + 1);  // past the colon
      at = skip_space(skip_value(m.value));
      out.push_back(std::move(m));
      if (at < text_.size() && text_[at] == ',') at = skip_space(at + 1);
    }
    return out;
  }
  std::size_t element(std::size_t array, std::size_t index) const {
    std::size_t at = skip_space(array + 1);
    for (std::size_t i = 0; at < text_.size() && text_[at] != ']'; ++i) {
      if (i == index) return at;
      at = skip_space(skip_value(at));
      if (at < text_.size() && text_[at] == ',') at = skip_space(at + 1);
    }
    return std::string_view::npos;
  }
  std::size_t value_at(std::string_view path) const {
    std::size_t at = skip_space(0);
    while (!path.empty() && at != std::string_view::npos && at < text_.size()) {
      if (path.front() == '.') {
        path.remove_prefix(1);
        continue;
      }
      if (path.front() == '[') {
        const auto close = path.find(']');
        if (close == std::string_view::npos || text_[at] != '[') return std::string_view::npos;
        std::size_t index = 0;
        for (char c : path.substr(1, close - 1)) index = index * 10 + static_cast<std::size_t>(c - '0');
        at = element(at, index);
        path.remove_prefix(close + 1);
        continue;
      }
      const auto stop = std::min(path.find_first_of(".["), path.size());
      const auto key = path.substr(0, stop);
      path.remove_prefix(stop);
      if (text_[at] != '{') return std::string_view::npos;
      std::size_t found = std::string_view::npos;
      for (const auto& m : members(at)) {
        if (m.key == key) {
          found = m.value;
          break;
        }
      }
      at = found;
    }
    return at < text_.size() ? at : std::string_view::npos;
  }

  std::string_view text_;
};

// The offset where a typed reader's fault lies: the repeated key of a field given twice, else
// the end of the value it could not read (the object, for a missing field).
std::size_t fault_offset(std::string_view text, const json::Error& e) {
  const Locator locator(text);
  constexpr std::string_view repeated = "duplicate field `";
  std::size_t at = std::string_view::npos;
  if (std::string_view(e.message).starts_with(repeated)) {
    auto key = std::string_view(e.message).substr(repeated.size());
    key = key.substr(0, key.find('`'));
    at = locator.repeated_key(e.path, key);
  }
  if (at == std::string_view::npos) at = locator.value_end(e.path);
  if (at == std::string_view::npos) at = text.empty() ? 0 : text.size() - 1;
  return at;
}

}  // namespace

LineOutcome parse_line(std::string_view line) {
  const std::string_view text = common::trim_white_space(line);
  if (text.empty()) return std::monostate{};
  auto request = parse_request(text);
  if (request) return std::move(*request);
  const json::Error& e = request.error();
  // The parser's faults carry their offset; the typed readers' faults are found again in the
  // text, so that every fault names its place the same way.
  const std::size_t offset = e.offset ? *e.offset : fault_offset(text, e);
  auto [l, c] = position_of(text, offset);
  std::string message = fmt::format("{} at line {} column {}", e.message, l, c);
  // The parser quotes what it read, which can stop inside a character; the answer must still
  // be UTF-8 to be written at all.
  return Response::failure(0, "bad_request", common::to_valid_utf8(message));
}

namespace {

boost::asio::awaitable<void> read_lines(ipc::PipeReadHalf reader, async::Sender<std::string> lines) {
  std::array<std::uint8_t, kReadBuffer> buffer{};
  std::size_t begin = 0, end = 0;
  for (;;) {
    std::string line;
    for (;;) {
      if (begin == end) {
        auto n = co_await reader.read_some(buffer);
        if (!n || *n == 0) co_return;  // a line without its line feed is dropped
        begin = 0;
        end = *n;
      }
      const auto* first = buffer.data() + begin;
      const auto* last = buffer.data() + end;
      const auto* lf = static_cast<const std::uint8_t*>(std::memchr(first, '\n', static_cast<std::size_t>(last - first)));
      if (lf) {
        line.append(reinterpret_cast<const char*>(first), static_cast<std::size_t>(lf - first));
        begin += static_cast<std::size_t>(lf - first) + 1;
        break;
      }
      line.append(reinterpret_cast<const char*>(first), static_cast<std::size_t>(last - first));
      begin = end;
      // Tested only after a chunk without a line feed: a line finished by the next chunk may
      // end up somewhat longer.
      if (line.size() > kLineLimit) co_return;
    }
    if (!common::is_valid_utf8(line)) co_return;
    if (!co_await lines.send(std::move(line))) co_return;
  }
}

}  // namespace

boost::asio::awaitable<void> read_ui_requests(ipc::PipeReadHalf reader, async::Sender<std::string> lines) {
  const ipc::PipeCloser connection = reader.stream().closer();
  auto task = read_lines(std::move(reader), std::move(lines));
  std::string target = "orvel_core::local", what = "control pipe reader";
  co_await ipc::guard_connection(std::move(target), std::move(what), std::move(task), connection);
}

boost::asio::awaitable<ipc::IoResult<void>> write_ui_message(ipc::PipeWriteHalf& writer,
                                                            const ControlMessage& message) {
  std::string text = to_json(message);
  text.push_back('\n');
  auto written = co_await writer.write_all(
      std::span(reinterpret_cast<const std::uint8_t*>(text.data()), text.size()));
  if (!written) co_return written;
  co_return co_await writer.flush();
}

}  // namespace orvel::core::local
