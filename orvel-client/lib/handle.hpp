// What the seven exports do, behind the C linkage.
#pragma once

#include <cstdint>

#include "orvel-client/lib/callbacks.hpp"
#include "orvel-client/lib/runtime.hpp"

struct ClientHandle {
  orvel::client::Callbacks callbacks;
  orvel::client::CommandSender commands;
};

namespace orvel::client {

ClientHandle* open_control(orvel_message_fn on_message, void* user_data);
ClientHandle* open_viewer(const char* pipe_name, orvel_frame_fn on_frame, orvel_message_fn on_message,
                          void* user_data);
// `one_line`: the text may not hold a line feed.
std::int32_t send_text(ClientHandle* handle, const char* text, bool one_line);
void close_handle(ClientHandle* handle);

}  // namespace orvel::client
