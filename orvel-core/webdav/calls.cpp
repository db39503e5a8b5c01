/*
 * Carries one drive operation to the controller and turns every way the wait can end into a
 * DriveResult. call_remote chains the two halves, sending and then waiting with a limit; a caller
 * that has work to do in between uses the halves itself and keeps the handle.
 */
#include "orvel-core/webdav/calls.hpp"

namespace orvel::core::webdav {

namespace {
common::DriveResult failed(std::string_view message) {
  return common::DriveResult{common::DriveResult::Error{common::DriveErrorKind::Failed, std::string(message)}};
}
}  // namespace

boost::asio::awaitable<ReplyHandle> send_drive_call(DriveCalls& calls, common::DriveOp op) {
  auto [tx, rx] = async::oneshot<common::DriveResult>();
  DriveCall call{std::move(op), std::move(tx)};
  auto sent = co_await calls.send(std::move(call));
  (void)sent;  // closed: the call and its sender are gone, the wait reads the session as over
  co_return std::move(rx);
}

boost::asio::awaitable<common::DriveResult> await_drive_reply(ReplyHandle& handle, std::chrono::milliseconds limit) {
  auto result = co_await handle.receive_within(limit);
  if (result) co_return std::move(*result);
  // A timeout and every other receive error become the same Failed kind and differ only in their
  // text.
  if (result.error() == async::RecvError::TimedOut) co_return failed(kNoAnswer);
  co_return failed(kSessionOver);
}

boost::asio::awaitable<common::DriveResult> call_remote(DriveCalls& calls, common::DriveOp op,
                                                        std::chrono::milliseconds limit) {
  auto handle = co_await send_drive_call(calls, std::move(op));
  auto result = co_await await_drive_reply(handle, limit);
  co_return result;
}

}  // namespace orvel::core::webdav
