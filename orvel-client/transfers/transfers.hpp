// The session's transfers task: the host's uploads, downloads and cancels, one transfer at a
// time, against the remote file worker, reported as "transfer" events.
#pragma once

#include <cstddef>
#include <variant>

#include <boost/asio/awaitable.hpp>

#include "common/session.hpp"
#include "orvel-client/decoder/decoder.hpp"
#include "orvel-client/lib/callbacks.hpp"
#include "orvel-client/viewer/commands.hpp"

namespace orvel::client::viewer {

inline constexpr std::size_t kTransfersQueue = 16;

using TransferItem = std::variant<TransferCommand, common::SessionMessage>;
boost::asio::awaitable<void> run_transfers(core::async::Receiver<TransferItem> items, WriterSender writer,
                                           Callbacks callbacks);

}  // namespace orvel::client::viewer
