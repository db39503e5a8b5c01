#include <algorithm>
#include <array>
#include <cstring>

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

}  // namespace

LineOutcome parse_line(std::string_view line) {
  const std::string_view text = common::trim_white_space(line);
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
