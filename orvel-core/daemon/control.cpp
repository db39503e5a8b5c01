// One control-pipe client: its requests answered one at a time, and a "status" then a "points"
// message when it connects and after every published change.
#include <boost/asio/co_spawn.hpp>
#include <boost/asio/detached.hpp>
#include <boost/asio/strand.hpp>
#include <boost/asio/this_coro.hpp>

#include <fmt/format.h>

#include "common/crypto.hpp"
#include "common/helpers.hpp"
#include "common/text.hpp"
#include "orvel-core/async/select.hpp"
#include "orvel-core/daemon/daemon.hpp"
#include "orvel-core/daemon/enroll.hpp"
#include "orvel-core/daemon/password.hpp"

namespace orvel::core::daemon {
namespace {

using local::Response;

constexpr std::size_t kMinPasswordLength = 8;
// Argon2id cost: 19456 KiB is 19 MiB of memory for each hash. Each stored password keeps the
// parameters it was made with, so new values here apply to passwords set afterwards.
constexpr std::uint32_t kPasswordMemoryKiB = 19456;
constexpr std::uint32_t kPasswordPasses = 2;
constexpr std::uint32_t kPasswordLanes = 1;

constexpr std::string_view kElevationText = "Administrator rights are required.";
constexpr std::string_view kNotConnectedText = "Not connected to the server.";
constexpr std::string_view kTooManyPendingText =
    "Too many remote sessions are waiting for their viewer. Open one of them, or try again shortly.";

// The snapshot is shared by all clients, while `caller_elevated` depends on who asks. It is
// therefore filled in on a copy, for a pushed status and a GetStatus reply alike.
local::Status status_for(const StatusSnapshot& snapshot, const ipc::PipeClient& client) {
  local::Status status = snapshot.status;
  status.caller_elevated = client.elevated;
  return status;
}

struct Failure {
  std::string code;
  std::string message;
};

// Maps a link error to the code and text a client sees. A server error keeps its own message under
// its code's name, or under "internal" when the code has no name. Kinds without a case of their
// own become "not_connected", so a caller that needs a more exact answer must test for them first.
Failure link_error_reply(const link::LinkError& error) {
  switch (error.kind()) {
    case link::LinkError::Kind::Net: return {"unreachable", error.text()};
    case link::LinkError::Kind::Server: {
      auto name = common::error_code_name(error.code());
      return {name.empty() ? std::string("internal") : std::string(name), error.message()};
    }
    default: return {"not_connected", std::string(kNotConnectedText)};
  }
}

Response fail(std::uint64_t id, Failure failure) {
  return Response::failure(id, std::move(failure.code), std::move(failure.message));
}

Response elevation_required(std::uint64_t id) {
  return Response::failure(id, "elevation_required", std::string(kElevationText));
}

// Counts characters rather than bytes, so the minimum length means the same in every script: six
// Cyrillic letters take 12 bytes but count as 6, below the minimum of 8. The loop needs each step
// to be longer than zero; empty text gives 0.
std::size_t scalar_count(std::string_view text) {
  std::size_t count = 0;
  for (std::size_t at = 0; at < text.size(); ++count) at += common::utf8_step(text, at).length;
  return count;
}

boost::asio::awaitable<Response> run_enroll(DaemonPtr daemon, const ipc::PipeClient& client, std::uint64_t id,
                                            local::Command::Enroll command) {
  if (!client.elevated) co_return elevation_required(id);
  std::string host(common::trim_white_space(command.host));
  // Checked after trimming, so a host made of white space alone is refused as empty.
  if (host.empty() || command.port == 0)
    co_return Response::failure(id, "bad_request", "A server address and port are required.");
  store::ServerEndpoint endpoint{std::move(host), command.port, command.plaintext};
  auto enrolled = co_await enroll(daemon, std::move(endpoint), std::move(command.code), std::move(command.organization));
  if (enrolled) co_return Response::success(id);
  const auto& error = enrolled.error();
  // Storage errors must be ruled out first: the switch below dereferences `link()`, relying on an
  // error that is not a storage error being a link error.
  if (const auto* io = error.storage()) co_return Response::failure(id, "internal", io->text());
  // These two kinds are answered here because `link_error_reply` would report them as
  // "not_connected", hiding what the user has to enter.
  switch (error.link()->kind()) {
    case link::LinkError::Kind::OrganizationRequired:
      co_return Response::failure(
          id, "organization_required",
          "This server has no organization yet. Enter an organization name and the bootstrap code.");
    case link::LinkError::Kind::InvalidCode:
      co_return Response::failure(id, "invalid_code", "The code is not well formed.");
    default: co_return fail(id, link_error_reply(*error.link()));
  }
}

boost::asio::awaitable<Response> run_set_password(DaemonPtr daemon, const ipc::PipeClient& client, std::uint64_t id,
                                                  local::Command::SetPassword command) {
  if (!client.elevated) co_return elevation_required(id);
  // Stays empty when the command carries no password; the length check and the hashing are then
  // skipped and the empty value itself is saved.
  std::optional<store::StoredPassword> stored;
  if (command.password) {
    if (scalar_count(*command.password) < kMinPasswordLength)
      co_return Response::failure(id, "password_too_short",
                                  fmt::format("The password must have at least {} characters.", kMinPasswordLength));
    common::PasswordParams params;
    common::random_bytes(params.salt);
    params.m_cost = kPasswordMemoryKiB;
    params.t_cost = kPasswordPasses;
    params.p_cost = kPasswordLanes;
    auto hashed = co_await hash_password_job(std::move(*command.password), params);
    // Two results are nested here: the outer one fails with a ready text, the inner one with an
    // error that `describe` turns into text. Both must hold before the hash is read.
    if (!hashed) co_return Response::failure(id, "internal", hashed.error());
    if (!*hashed) co_return Response::failure(id, "internal", std::string(common::describe(hashed->error())));
    // The salt and costs are saved beside the hash, since checking a password later means hashing
    // it again with the same ones.
    stored = store::StoredPassword{params, (*hashed)->array()};
  }
  // Memory follows only a successful save, so a failure leaves the old password in force.
  auto saved = daemon->state->set_stored_password(std::move(stored));
  if (!saved) co_return Response::failure(id, "internal", saved.error().text());
  co_return Response::success(id);
}

boost::asio::awaitable<Response> run_set_name(DaemonPtr daemon, const ipc::PipeClient& client, std::uint64_t id,
                                              local::Command::SetName command) {
  if (!client.elevated) co_return elevation_required(id);
  auto name = common::validate_display_name(command.name);
  if (!name) co_return Response::failure(id, "invalid_name", "The name is not valid.");
  auto saved = daemon->state->set_point_name(*name);
  if (!saved) co_return Response::failure(id, "internal", saved.error().text());
  // The name is already saved, so the outcome of the rename is not looked at: with no link, or a
  // rename that fails, the command still succeeds. The link can read the saved name through the
  // `stored_name` option set in `refresh_link`.
  if (auto link = current_link(*daemon)) co_await link->rename(*name);
  co_return Response::success(id);
}

boost::asio::awaitable<Response> run_connect(DaemonPtr daemon, const ipc::PipeClient& client, std::uint64_t id,
                                             local::Command::Connect command) {
  auto link = current_link(*daemon);
  if (!link) co_return Response::failure(id, "not_connected", std::string(kNotConnectedText));
  // Taken before the server is asked: a refused request costs the other Point nothing.
  auto pending = daemon->pending_connects->take(client.uid);
  // The slot is given back when its last holder lets go, so each early return below frees it
  // without further code.
  if (!pending) co_return Response::failure(id, "busy", std::string(kTooManyPendingText));
  auto ready = co_await link->connect(command.target);
  // Lets go of this coroutine's share, so that a link replaced by `refresh_link` is not kept alive
  // from here.
  link.reset();
  if (!ready) co_return fail(id, link_error_reply(ready.error()));

  auto name = ipc::fresh_pipe_name("viewer");
  ipc::ListenerOptions options;
  options.dir = daemon->config.pipe_dir;
  options.owner = client.uid;  // the viewer pipe is the requesting user's alone
  // The pipe is created before its name is sent, so a viewer that connects as soon as it reads the
  // reply finds it there.
  auto listener = ipc::create_listener(daemon->executor, name, false, options);
  if (!listener) co_return Response::failure(id, "internal", listener.error().text());

  // Copies the peer's id and name now, because `ready` is moved into the session task just below.
  local::ResponseData::Connect data{name, ready->peer.id, ready->peer.name};
  // The session runs detached on its own strand, so the reply does not wait for it. The pending
  // slot moves along and is now the session's to release.
  boost::asio::co_spawn(boost::asio::make_strand(daemon->executor),
                        viewer_session_task(daemon, std::move(*listener), client, std::move(*ready), std::move(pending)),
                        boost::asio::detached);
  co_return Response::success(id, local::ResponseData{std::move(data)});
}

boost::asio::awaitable<Response> run_admin(DaemonPtr daemon, std::uint64_t id, local::Command::Admin command) {
  auto link = current_link(*daemon);
  if (!link) co_return Response::failure(id, "not_connected", std::string(kNotConnectedText));
  auto result = co_await link->admin(std::move(command.op));
  link.reset();
  if (!result) co_return fail(id, link_error_reply(result.error()));
  local::ResponseData::Admin data{std::move(*result)};
  co_return Response::success(id, local::ResponseData{std::move(data)});
}

// The lock covers both the test and the notify, so the session cannot be swapped out between them
// by code holding `active_mutex`. Success means the session was told to end, not that it has
// ended.
Response run_end_incoming_session(Daemon& daemon, std::uint64_t id) {
  std::lock_guard lock(daemon.active_mutex);
  if (!daemon.active) return Response::failure(id, "no_session", "No remote session is active.");
  daemon.active->end.notify();
  return Response::success(id);
}

// `client` is a reference into the caller's coroutine frame, which stays valid because the caller
// awaits each command to its end.
boost::asio::awaitable<Response> run_command(DaemonPtr daemon, const ipc::PipeClient& client, local::Request request) {
  const auto id = request.id;
  auto& command = request.command.value;
  if (std::holds_alternative<local::Command::GetStatus>(command)) {
    local::ResponseData data{local::ResponseData::Status{status_for(daemon->status_tx.value(), client)}};
    co_return Response::success(id, std::move(data));
  }
  if (auto* c = std::get_if<local::Command::Enroll>(&command)) {
    auto response = co_await run_enroll(daemon, client, id, std::move(*c));
    co_return response;
  }
  if (auto* c = std::get_if<local::Command::SetPassword>(&command)) {
    auto response = co_await run_set_password(daemon, client, id, std::move(*c));
    co_return response;
  }
  if (auto* c = std::get_if<local::Command::SetName>(&command)) {
    auto response = co_await run_set_name(daemon, client, id, std::move(*c));
    co_return response;
  }
  if (auto* c = std::get_if<local::Command::Connect>(&command)) {
    auto response = co_await run_connect(daemon, client, id, std::move(*c));
    co_return response;
  }
  if (auto* c = std::get_if<local::Command::Admin>(&command)) {
    auto response = co_await run_admin(daemon, id, std::move(*c));
    co_return response;
  }
  // Reached by whatever command matched no branch above, so a new command type needs its own
  // branch before this line or it would end the incoming session.
  co_return run_end_incoming_session(*daemon, id);
}

}  // namespace

// One coroutine writes both replies and pushes, so messages never interleave on the pipe. While a
// command runs nothing is pushed; three changes during a slow password hash lead to one push of
// the latest snapshot afterwards.
boost::asio::awaitable<void> serve_ui_client(ipc::PipeClient client, DaemonPtr daemon,
                                             std::unique_ptr<ipc::LocalStream> stream) {
  auto [reader, writer] = std::move(*stream).split();
  stream.reset();
  auto [line_tx, lines] = async::channel<std::string>(local::kLineQueue);
  auto executor = co_await boost::asio::this_coro::executor;
  boost::asio::co_spawn(executor, local::read_ui_requests(std::move(reader), std::move(line_tx)), boost::asio::detached);
  auto status_rx = daemon->status_tx.subscribe();
  // A fresh subscription counts the current value as seen and would not report it, so the first
  // push is forced.
  bool push = true;

  async::Select select;
  const auto line_source = select.add(lines);
  const auto status_source = select.add(status_rx);
  for (;;) {
    if (push) {
      // Value and version are taken under one lock. A change published during the two writes stays
      // unseen and makes the status source ready again.
      auto snapshot = status_rx.value_and_mark();
      local::ControlMessage status{local::ControlMessage::Status{status_for(snapshot, client)}};
      auto written = co_await local::write_ui_message(writer, status);
      if (!written) co_return;
      // Both messages come from the same snapshot, so they agree. The points are moved out only
      // after the status has been built and sent.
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
    // Readiness is only a hint: the line is taken without waiting, and an empty queue leads back
    // to the wait.
    auto line = lines.try_receive();
    if (!line) {
      if (line.error() == async::RecvError::Empty) continue;
      co_return;  // the reader has ended and every line was taken
    }
    auto outcome = local::parse_line(*line);
    // A line that parses to nothing gets no reply. A refused line already carries its response and
    // never reaches `run_command`.
    if (std::holds_alternative<std::monostate>(outcome)) continue;
    Response response;
    if (auto* refused = std::get_if<Response>(&outcome)) {
      response = std::move(*refused);
    } else {
      response = co_await run_command(daemon, client, std::get<local::Request>(std::move(outcome)));
    }
    local::ControlMessage reply{local::ControlMessage::Response{std::move(response)}};
    // The reply goes out before the next wait, so a client that changes something reads its
    // response first and the resulting status after it.
    auto written = co_await local::write_ui_message(writer, reply);
    if (!written) co_return;
  }
}

}  // namespace orvel::core::daemon
