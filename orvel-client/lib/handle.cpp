#include "orvel-client/lib/handle.hpp"

#include <cstring>
#include <string>
#include <string_view>

#include <boost/asio/co_spawn.hpp>
#include <boost/asio/detached.hpp>

#include "common/text.hpp"
#include "orvel-client/lib/control.hpp"
#include "orvel-client/viewer/session.hpp"

namespace orvel::client {

namespace asio = boost::asio;

ClientHandle* open_control(orvel_message_fn on_message, void* user_data) {
  auto callbacks = std::make_shared<HostCallbacks>(on_message, user_data, nullptr);
  auto [tx, rx] = core::async::channel<std::string>(kUnbounded);
  asio::co_spawn(session_executor(), run_control_session(callbacks, std::move(rx)), asio::detached);
  return new ClientHandle{std::move(callbacks), std::move(tx)};
}

ClientHandle* open_viewer(const char* pipe_name, orvel_frame_fn on_frame, orvel_message_fn on_message,
                          void* user_data) {
  if (!pipe_name) return nullptr;
  std::string name(pipe_name);
  if (!common::is_valid_utf8(name)) return nullptr;
  auto callbacks = std::make_shared<HostCallbacks>(on_message, user_data, on_frame);
  auto [tx, rx] = core::async::channel<std::string>(kUnbounded);
  auto ex = session_executor();
  asio::co_spawn(ex, run_viewer(std::move(name), callbacks, std::move(rx)), asio::detached);
  return new ClientHandle{std::move(callbacks), std::move(tx)};
}

std::int32_t send_text(ClientHandle* handle, const char* text, bool one_line) {
  if (!handle || !text) return -1;
  std::string copy(text);
  if (!common::is_valid_utf8(copy)) return -1;
  if (one_line && copy.find('\n') != std::string::npos) return -1;
  return handle->commands.try_send(std::move(copy)) ? 0 : -1;
}

void close_handle(ClientHandle* handle) {
  if (!handle) return;
  auto callbacks = handle->callbacks;
  close_callbacks(*callbacks);
  delete handle;  // drops the queue's sending end (the session sees the host gone) and the callbacks reference
  // A decoder sees the close within its poll and frees itself with its threads: none of them
  // is left behind once the close returns.
  wait_for_decoders(*callbacks, std::chrono::seconds(2));
}

}  // namespace orvel::client
