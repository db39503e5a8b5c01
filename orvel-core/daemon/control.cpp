// One control-pipe client: its requests answered one at a time, and a "status" then a "points"
// message when it connects and after every published change.
#include <boost/asio/co_spawn.hpp>
#include <boost/asio/detached.hpp>
#include <boost/asio/this_coro.hpp>

#include "orvel-core/async/select.hpp"
#include "orvel-core/daemon/daemon.hpp"

namespace orvel::core::daemon {
namespace {

local::Status status_for(const StatusSnapshot& snapshot, const ipc::PipeClient& client) {
  local::Status status = snapshot.status;
  status.caller_elevated = client.elevated;
  return status;
}

// The commands beyond status arrive with their own work; until then they are refused, never
// answered with a success that did nothing.
local::Response run_command(Daemon& daemon, const ipc::PipeClient& client, const local::Request& request) {
  if (std::holds_alternative<local::Command::GetStatus>(request.command.value)) {
    local::ResponseData data{local::ResponseData::Status{status_for(daemon.status_tx.value(), client)}};
    return local::Response::success(request.id, std::move(data));
  }
  return local::Response::failure(request.id, "bad_request", "This command is not supported by this service yet.");
}

}  // namespace

boost::asio::awaitable<void> serve_ui_client(ipc::PipeClient client, DaemonPtr daemon,
                                             std::unique_ptr<ipc::LocalStream> stream) {
  auto [reader, writer] = std::move(*stream).split();
  stream.reset();
  auto [line_tx, lines] = async::channel<std::string>(local::kLineQueue);
  auto executor = co_await boost::asio::this_coro::executor;
  boost::asio::co_spawn(executor, local::read_ui_requests(std::move(reader), std::move(line_tx)), boost::asio::detached);
  auto status_rx = daemon->status_tx.subscribe();
  bool push = true;

  async::Select select;
  const auto line_source = select.add(lines);
  const auto status_source = select.add(status_rx);
  for (;;) {
    if (push) {
      auto snapshot = status_rx.value_and_mark();
      local::ControlMessage status{local::ControlMessage::Status{status_for(snapshot, client)}};
      auto written = co_await local::write_ui_message(writer, status);
      if (!written) co_return;
      local::ControlMessage points{local::ControlMessage::Points{std::move(snapshot.points)}};
      written = co_await local::write_ui_message(writer, points);
      if (!written) co_return;
      push = false;
    }
    auto ready = co_await select.wait();
    if (!ready) co_return;
    if (*ready == status_source) {
      if (status_rx.is_closed()) co_return;
      push = true;
      continue;
    }
    if (*ready != line_source) continue;
    auto line = lines.try_receive();
    if (!line) {
      if (line.error() == async::RecvError::Empty) continue;
      co_return;  // the reader has ended and every line was taken
    }
    auto outcome = local::parse_line(*line);
    if (std::holds_alternative<std::monostate>(outcome)) continue;
    local::Response response = std::holds_alternative<local::Response>(outcome)
                                   ? std::get<local::Response>(std::move(outcome))
                                   : run_command(*daemon, client, std::get<local::Request>(outcome));
    local::ControlMessage reply{local::ControlMessage::Response{std::move(response)}};
    auto written = co_await local::write_ui_message(writer, reply);
    if (!written) co_return;
  }
}

}  // namespace orvel::core::daemon
