// The host's callbacks of one handle and the only ways the library calls them: each call runs
// under the handle's lock and is skipped once the handle is closed.
#pragma once

#include <atomic>
#include <chrono>
#include <condition_variable>
#include <cstdint>
#include <memory>
#include <mutex>
#include <string>
#include <string_view>

#include "common/json.hpp"
#include "include/orvel_client.h"

namespace orvel::client {

struct HostCallbacks {
  HostCallbacks(orvel_message_fn message, void* user, orvel_frame_fn frame)
      : on_message(message), user_data(user), on_frame(frame) {}

  orvel_message_fn on_message;
  void* user_data;
  orvel_frame_fn on_frame;
  std::mutex mutex;
  bool closed = false;  // guarded by `mutex`
  // Set before the close waits for `mutex`: deliveries that would only queue up behind it are
  // skipped at once, so a busy session cannot hold a close back.
  std::atomic<bool> closing{false};
  // Video decoders alive for this handle: the close waits until they, and the threads a decoder
  // starts for itself, are gone.
  std::mutex decoders_mutex;
  std::condition_variable decoders_gone;
  int decoders = 0;  // guarded by `decoders_mutex`
};

// Counts one decoder of the handle for as long as it lives.
class DecoderLease {
 public:
  explicit DecoderLease(std::shared_ptr<HostCallbacks> callbacks);
  ~DecoderLease();
  DecoderLease(const DecoderLease&) = delete;
  DecoderLease& operator=(const DecoderLease&) = delete;

 private:
  std::shared_ptr<HostCallbacks> callbacks_;
};

// After close_callbacks: waits until no decoder of the handle is left, at most `limit`.
void wait_for_decoders(HostCallbacks& callbacks, std::chrono::milliseconds limit);

using Callbacks = std::shared_ptr<HostCallbacks>;

// A text holding a NUL byte is not delivered.
void deliver_message(HostCallbacks& callbacks, std::string_view text);
void deliver_frame(HostCallbacks& callbacks, std::uint32_t monitor, const std::uint8_t* bgra,
                   std::uint32_t width, std::uint32_t height, std::uint32_t stride);
// Compact text with every object's members in ascending byte order of their keys.
void deliver_event(HostCallbacks& callbacks, const common::json::Value& event);
std::string event_text(const common::json::Value& event);

// Sets `closed` once no callback of the handle runs any more.
void close_callbacks(HostCallbacks& callbacks);

}  // namespace orvel::client
