// The seven functions of the library's C interface; nothing else leaves the library.
#include <cstdlib>
#include <string>

#include "include/orvel_client.h"
#include "orvel-client/lib/handle.hpp"
#include "orvel-core/daemon/daemon.hpp"

namespace {

// An exception must not cross into the host's C code: memory exhaustion and a runtime that
// cannot be built end the process.
template <class F>
auto or_abort(F&& f) noexcept {
  try {
    return f();
  } catch (...) {
    std::abort();
  }
}

}  // namespace

extern "C" {

__attribute__((visibility("default"))) ClientHandle* orvel_control_open(orvel_message_fn on_message, void* user_data) {
  return or_abort([&] { return orvel::client::open_control(on_message, user_data); });
}

__attribute__((visibility("default"))) int32_t orvel_control_send(ClientHandle* handle, const char* text) {
  return or_abort([&] { return orvel::client::send_text(handle, text, true); });
}

__attribute__((visibility("default"))) void orvel_control_close(ClientHandle* handle) {
  or_abort([&] { orvel::client::close_handle(handle); });
}

__attribute__((visibility("default"))) ClientHandle* orvel_viewer_open(const char* pipe_name, orvel_frame_fn on_frame,
                                                                      orvel_message_fn on_message, void* user_data) {
  return or_abort([&] { return orvel::client::open_viewer(pipe_name, on_frame, on_message, user_data); });
}

__attribute__((visibility("default"))) int32_t orvel_viewer_send(ClientHandle* handle, const char* json) {
  return or_abort([&] { return orvel::client::send_text(handle, json, false); });
}

__attribute__((visibility("default"))) void orvel_viewer_close(ClientHandle* handle) {
  or_abort([&] { orvel::client::close_handle(handle); });
}

__attribute__((visibility("default"))) const char* orvel_version(void) {
  static const std::string text(orvel::core::daemon::kVersion);
  return text.c_str();
}

}  // extern "C"
