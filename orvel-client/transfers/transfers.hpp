// The session's transfers task: the host's uploads, downloads and cancels, one transfer at a
// time, against the remote file worker, reported as "transfer" events.
#pragma once

#include <cstddef>
#include <memory>
#include <variant>

#include <boost/asio/awaitable.hpp>

#include "common/session.hpp"
#include "orvel-client/decoder/decoder.hpp"
#include "orvel-client/lib/callbacks.hpp"
#include "orvel-client/viewer/commands.hpp"
#include "orvel-client/viewer/requests.hpp"

namespace orvel::client::viewer {

inline constexpr std::size_t kTransfersQueue = 16;

using TransferItem = std::variant<TransferCommand, common::SessionMessage>;
// Every listing and folder it asks the remote side for is noted in `requests`, so that only the
// answers it waits for are handed to it.
boost::asio::awaitable<void> run_transfers(core::async::Receiver<TransferItem> items, WriterSender writer,
                                           Callbacks callbacks, std::shared_ptr<Requests> requests);

}  // namespace orvel::client::viewer
