#include "orvel-client/lib/control.hpp"

#include <array>
#include <cstring>
#include <span>
#include <variant>

#include <boost/asio/co_spawn.hpp>
#include <boost/asio/detached.hpp>

#include "common/text.hpp"
#include "orvel-core/async/select.hpp"
#include "orvel-core/ipc/pipe.hpp"

namespace orvel::client {

namespace asio = boost::asio;
namespace async = core::async;
namespace ipc = core::ipc;

namespace {

// Reads the service's lines for the session, one per permit: the session grants the next only
// once it has delivered the line before, so nothing is read ahead of it and no read starts while
// it writes (a read already waiting on the pipe may finish meanwhile; it is never cancelled, so
// nothing it took is lost). Ends (closing `lines`) at the pipe's end, at a read failure or at a
// line that is not UTF-8.
asio::awaitable<void> read_lines(ipc::PipeReadHalf reader, async::Receiver<std::monostate> permits,
                                 async::Sender<std::string> lines) {
  std::array<std::uint8_t, kControlReadBuffer> buffer{};
  std::size_t begin = 0, end = 0;
  std::string line;
  bool at_end = false;
  while (!at_end) {
    if (!co_await permits.receive()) co_return;
    bool complete = false;
    while (!complete) {
      if (begin == end) {
        auto n = co_await reader.read_some(buffer);
        if (!n || *n == 0) {
          at_end = true;
          break;
        }
        begin = 0;
        end = *n;
      }
      const auto* first = buffer.data() + begin;
      const auto count = end - begin;
      const auto* lf = static_cast<const std::uint8_t*>(std::memchr(first, '\n', count));
      const std::size_t take = lf ? static_cast<std::size_t>(lf - first) : count;
      line.append(reinterpret_cast<const char*>(first), take);
      begin += lf ? take + 1 : take;
      complete = lf != nullptr;
    }
    // A last line without its line feed counts too.
    if (!complete && line.empty()) co_return;
    // Only a CR before a line feed belongs to the line's end.
    if (complete && !line.empty() && line.back() == '\r') line.pop_back();
    if (!common::is_valid_utf8(line)) co_return;
    if (!co_await lines.send(std::move(line))) co_return;
    line.clear();
  }
}

asio::awaitable<void> relay(HostCallbacks& callbacks, CommandReceiver& commands) {
  std::string name(ipc::kControlPipeName);
  ipc::ConnectOptions options;
  auto pipe = co_await ipc::connect_local_pipe(std::move(name), std::move(options));
  if (!pipe) co_return;
  const ipc::PipeCloser closer = (*pipe)->closer();
  auto [read_half, write_half] = std::move(**pipe).split();
  auto [line_tx, lines] = async::channel<std::string>(1);
  auto [permit_tx, permits] = async::channel<std::monostate>(1);
  (void)permit_tx.try_send(std::monostate{});
  auto ex = co_await asio::this_coro::executor;
  asio::co_spawn(ex, read_lines(std::move(read_half), std::move(permits), std::move(line_tx)), asio::detached);

  async::Select select;
  const auto from_host = select.add(commands);
  select.add(lines);
  for (;;) {
    auto which = co_await select.wait();
    if (!which) break;
    if (*which == from_host) {
      auto text = commands.try_receive();
      if (!text) {
        if (text.error() == async::RecvError::Closed) break;
        continue;
      }
      text->push_back('\n');
      auto written = co_await write_half.write_all(
          std::span(reinterpret_cast<const std::uint8_t*>(text->data()), text->size()));
      if (!written) break;
    } else {
      auto line = lines.try_receive();
      if (!line) {
        if (line.error() == async::RecvError::Closed) break;
        continue;
      }
      deliver_message(callbacks, *line);
      (void)permit_tx.try_send(std::monostate{});
    }
  }
  // Ends the line reader too, wherever it waits.
  closer.close();
}

}  // namespace

asio::awaitable<void> run_control_session(Callbacks callbacks, CommandReceiver commands) {
  try {
    co_await relay(*callbacks, commands);
  } catch (...) {
    // Nothing escapes a session; it ends as any other.
  }
  // Closed first, so that a send made once the host has read the end message is refused.
  commands.close();
  deliver_message(*callbacks, kDisconnected);
}

}  // namespace orvel::client
