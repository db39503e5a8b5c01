// A file operation of the gateway on its way to the controller, and the wait for its answer.
#pragma once

#include <chrono>

#include <boost/asio/awaitable.hpp>

#include "common/session.hpp"
#include "orvel-core/async/channel.hpp"
#include "orvel-core/async/oneshot.hpp"

namespace orvel::core::webdav {

inline constexpr std::string_view kSessionOver = "The session is over.";
inline constexpr std::string_view kNoAnswer = "The other computer did not answer.";

struct DriveCall {
  common::DriveOp op;
  async::OneshotSender<common::DriveResult> reply;
};

using DriveCalls = async::Sender<DriveCall>;
using ReplyHandle = async::OneshotReceiver<common::DriveResult>;

// Returns once queued, waiting only while the channel is full; a closed channel drops the call.
boost::asio::awaitable<ReplyHandle> send_drive_call(DriveCalls& calls, common::DriveOp op);
boost::asio::awaitable<common::DriveResult> await_drive_reply(ReplyHandle& handle, std::chrono::milliseconds limit);
boost::asio::awaitable<common::DriveResult> call_remote(DriveCalls& calls, common::DriveOp op,
                                                        std::chrono::milliseconds limit);

}  // namespace orvel::core::webdav
