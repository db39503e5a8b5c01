#include "orvel-client/transfers/transfers.hpp"

namespace orvel::client::viewer {

boost::asio::awaitable<void> run_transfers(core::async::Receiver<TransferItem> items, WriterSender writer,
                                           Callbacks callbacks) {
  (void)writer;
  (void)callbacks;
  for (;;) {
    auto item = co_await items.receive();
    if (!item) co_return;
  }
}

}  // namespace orvel::client::viewer
