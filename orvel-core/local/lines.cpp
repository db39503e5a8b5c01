#include <algorithm>
#include <array>
#include <cstring>

#include "orvel-core/local/control.hpp"

namespace orvel::core::local {

namespace json = common::json;

namespace {

bool is_white_space(char32_t c) {
  return (c >= 0x09 && c <= 0x0D) || c == 0x20 || c == 0x85 || c == 0xA0 || c == 0x1680 ||
         (c >= 0x2000 && c <= 0x200A) || c == 0x2028 || c == 0x2029 || c == 0x202F || c == 0x205F ||
         c == 0x3000;
}

// Code point starting at `i` and its length; invalid bytes count as one non-space unit.
std::pair<char32_t, std::size_t> decode_at(std::string_view s, std::size_t i) {
  const auto b = static_cast<unsigned char>(s[i]);
  std::size_t n = b < 0x80 ? 1 : (b >> 5) == 0x6 ? 2 : (b >> 4) == 0xE ? 3 : (b >> 3) == 0x1E ? 4 : 0;
  if (n == 0 || i + n > s.size()) return {0xFFFD, 1};
  char32_t c = n == 1 ? b : n == 2 ? (b & 0x1F) : n == 3 ? (b & 0x0F) : (b & 0x07);
  for (std::size_t k = 1; k < n; ++k) c = (c << 6) | (static_cast<unsigned char>(s[i + k]) & 0x3F);
  return {c, n};
}

// Start of the code point that ends at `end` (exclusive).
std::size_t start_before(std::string_view s, std::size_t end) {
  std::size_t i = end - 1;
  while (i > 0 && end - i < 4 && (static_cast<unsigned char>(s[i]) & 0xC0) == 0x80) --i;
  return i;
}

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
    i += decode_at(text, i).second;
    ++column;
  }
  return {line, column};
}

}  // namespace

std::string_view trim_white_space(std::string_view text) {
  std::size_t begin = 0, end = text.size();
  while (begin < end) {
    auto [c, n] = decode_at(text, begin);
    if (!is_white_space(c)) break;
    begin += n;
  }
  while (end > begin) {
    std::size_t s = start_before(text, end);
    auto [c, n] = decode_at(text, s);
    if (s + n != end || !is_white_space(c)) break;
    end = s;
  }
  return text.substr(begin, end - begin);
}

LineOutcome parse_line(std::string_view line) {
  const std::string_view text = trim_white_space(line);
  if (text.empty()) return std::monostate{};
  auto request = parse_request(text);
  if (request) return std::move(*request);
  const json::Error& e = request.error();
  std::string message;
  if (e.offset) {
    auto [l, c] = position_of(text, *e.offset);
    message = fmt::format("{} at line {} column {}", e.message, l, c);
  } else {
    message = e.text();
  }
  return Response::failure(0, "bad_request", std::move(message));
}

boost::asio::awaitable<void> read_ui_requests(ipc::PipeReadHalf reader, async::Sender<std::string> lines) {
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
