// Arbitrary bytes as what a control-pipe client sends before it closes its end: the real line
// reader over a real socket pair delivers the lines the framing rules give, each line is read as
// the service reads it, and every refused line is answered with the real message writer. Each
// answer must be one well-formed "bad_request" line; a writer that throws is a crash.
// Byte 0 sets the size of the pieces the client writes; the rest is the stream.
#include <cstddef>
#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <exception>
#include <optional>
#include <string>
#include <string_view>
#include <utility>
#include <variant>
#include <vector>

#include "fuzz/pipe_pair.hpp"
#include "orvel-core/local/control.hpp"

namespace {

using namespace orvel;
using namespace orvel::core;
using namespace orvel::core::local;

// The lines a client's bytes make: each ends at a line feed, an unfinished last line is dropped,
// and a line that is not UTF-8 ends the connection. Inputs within the line limit only.
std::vector<std::string> expected_lines(std::string_view stream) {
  std::vector<std::string> lines;
  std::size_t pos = 0;
  for (;;) {
    const std::size_t lf = stream.find('\n', pos);
    if (lf == std::string_view::npos) return lines;
    std::string line(stream.substr(pos, lf - pos));
    if (!common::is_valid_utf8(line)) return lines;
    lines.push_back(std::move(line));
    pos = lf + 1;
  }
}

std::string printable(std::string_view s) {
  std::string out;
  for (unsigned char c : s) {
    if (c >= 0x20 && c < 0x7f && c != '\\') {
      out.push_back(static_cast<char>(c));
    } else {
      char buf[8];
      std::snprintf(buf, sizeof buf, "\\x%02x", c);
      out += buf;
    }
  }
  return out;
}

struct Connection {
  std::vector<std::string> received;  // lines as the handler got them
  std::size_t answers = 0;            // refused lines answered
  std::string output;                 // everything the client read back
};

// The handler's part before a command is dispatched: blank lines are skipped, refused lines
// answered; requests go no further here.
fuzz::asio::awaitable<void> handle_lines(async::Receiver<std::string> lines,
                                         std::optional<ipc::PipeWriteHalf>& writer, Connection& c) {
  for (;;) {
    auto line = co_await lines.receive();
    if (!line) break;
    c.received.push_back(*line);
    auto outcome = parse_line(*line);
    auto* refusal = std::get_if<Response>(&outcome);
    if (!refusal) continue;
    ++c.answers;
    ControlMessage answer{ControlMessage::Response{*refusal}};
    try {
      auto written = co_await write_ui_message(*writer, answer);
      if (!written) break;
    } catch (const std::exception& e) {
      std::fprintf(stderr, "writing the answer threw \"%s\"\nline: \"%s\"\nmessage: \"%s\"\n", e.what(),
                   printable(*line).c_str(), printable(refusal->message.value_or("")).c_str());
      std::abort();
    }
  }
  // Dropping the write half ends the connection for the client once the reader is gone too.
  writer.reset();
}

fuzz::asio::awaitable<void> read_back(ipc::LocalStream& client, std::string& out) {
  std::vector<std::uint8_t> buffer(4096);
  for (;;) {
    auto n = co_await client.read_some(buffer);
    if (!n || *n == 0) co_return;
    out.append(reinterpret_cast<const char*>(buffer.data()), *n);
  }
}

// "... at line {} column {}": every refusal names where in the line its fault lies.
bool ends_with_position(std::string_view message) {
  auto digits = [](std::string_view& s) {
    std::size_t n = 0;
    while (n < s.size() && s[s.size() - 1 - n] >= '0' && s[s.size() - 1 - n] <= '9') ++n;
    s.remove_suffix(n);
    return n > 0;
  };
  if (!digits(message) || !message.ends_with(" column ")) return false;
  message.remove_suffix(std::string_view(" column ").size());
  return digits(message) && message.ends_with(" at line ") && message.size() > std::string_view(" at line ").size();
}

// One answer line: the keys in order with the fixed values, a message that reads as a JSON string
// and ends with the fault's position.
bool well_formed_answer(std::string_view line) {
  constexpr std::string_view head = R"({"type":"response","id":0,"ok":false,"error":"bad_request","message":)";
  constexpr std::string_view tail = R"(,"data":null})";
  if (!line.starts_with(head) || !line.ends_with(tail) || line.size() < head.size() + tail.size()) return false;
  auto parsed = common::json::parse(line);
  if (!parsed) return false;
  const auto* message = parsed->find("message");
  return message && message->as_string() && ends_with_position(*message->as_string());
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  if (size == 0) return 0;
  const std::string_view stream(reinterpret_cast<const char*>(data) + 1, size - 1);
  const std::size_t chunk = fuzz::chunk_size(data[0]);

  auto pair = ipc::local_stream_pair(fuzz::runtime().get_executor());
  if (!pair) {
    std::fprintf(stderr, "no socket pair: %s\n", pair.error().text().c_str());
    std::abort();
  }
  auto [service_end, client_end] = std::move(*pair);
  auto [read_half, write_half] = std::move(*service_end).split();
  std::optional<ipc::PipeWriteHalf> writer(std::move(write_half));
  auto [tx, rx] = async::channel<std::string>(kLineQueue);
  Connection c;

  fuzz::spawn(read_ui_requests(std::move(read_half), std::move(tx)));
  fuzz::spawn(handle_lines(std::move(rx), writer, c));
  fuzz::spawn(fuzz::send_in_chunks(*client_end, common::ByteView(data + 1, size - 1), chunk));
  fuzz::spawn(read_back(*client_end, c.output));
  fuzz::run_all();

  if (stream.size() <= kLineLimit && c.received != expected_lines(stream)) {
    std::fprintf(stderr, "line reader delivered %zu lines; the framing gives %zu\n", c.received.size(),
                 expected_lines(stream).size());
    std::abort();
  }
  std::size_t answers = 0;
  for (std::size_t pos = 0; pos < c.output.size(); ++answers) {
    const std::size_t lf = c.output.find('\n', pos);
    if (lf == std::string::npos) {
      std::fprintf(stderr, "answer without its line feed: \"%s\"\n", printable(c.output.substr(pos)).c_str());
      std::abort();
    }
    const std::string_view line = std::string_view(c.output).substr(pos, lf - pos);
    if (!well_formed_answer(line)) {
      std::fprintf(stderr, "malformed answer: \"%s\"\n", printable(line).c_str());
      std::abort();
    }
    pos = lf + 1;
  }
  if (answers != c.answers) {
    std::fprintf(stderr, "%zu answers written, %zu read back\n", c.answers, answers);
    std::abort();
  }
  return 0;
}
