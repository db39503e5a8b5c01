/*
 * Calls the host's message and frame functions under the handle's mutex, one at a time, until the
 * handle closes. Closing first sets an atomic flag that turns new deliveries away without the
 * lock, then takes the lock, which waits out a running call, and marks the handle closed. Events
 * are written as text with sorted keys and go out as messages. Leases count the live decoders, so
 * that a close can wait for them.
 */
#include "orvel-client/lib/callbacks.hpp"

#include <algorithm>
#include <cstring>
#include <vector>

namespace orvel::client {

namespace json = common::json;

void deliver_message(HostCallbacks& callbacks, std::string_view text) {
  if (text.find('\0') != std::string_view::npos || callbacks.closing.load()) return;
  // A string_view need not end in a NUL, which the host's C string must.
  const std::string buffer(text);
  std::lock_guard lock(callbacks.mutex);
  // Checked again under the lock, as a close may have finished since the test above.
  if (!callbacks.closed) callbacks.on_message(callbacks.user_data, buffer.c_str());
}

void deliver_frame(HostCallbacks& callbacks, std::uint32_t monitor, const std::uint8_t* bgra,
                   std::uint32_t width, std::uint32_t height, std::uint32_t stride) {
  if (!callbacks.on_frame || callbacks.closing.load()) return;
  std::lock_guard lock(callbacks.mutex);
  if (callbacks.on_frame && !callbacks.closed) {
    callbacks.on_frame(callbacks.user_data, monitor, bgra, width, height, stride);
  }
}

namespace {

// Sorts pointers to the members, so no value is copied, and recurses so that nested objects are
// sorted too.
void write_sorted(json::Writer& w, const json::Value& v) {
  if (const json::Object* o = v.as_object()) {
    std::vector<const json::Member*> members;
    members.reserve(o->size());
    for (const auto& m : *o) members.push_back(&m);
    // std::string compares as unsigned bytes through char_traits<char>::compare (memcmp).
    std::sort(members.begin(), members.end(), [](const json::Member* a, const json::Member* b) { return a->key < b->key; });
    w.begin_object();
    for (const auto* m : members) {
      w.key(m->key);
      write_sorted(w, m->value);
    }
    w.end_object();
  } else if (const json::Array* a = v.as_array()) {
    w.begin_array();
    for (const auto& e : *a) write_sorted(w, e);
    w.end_array();
  } else {
    w.value(v);
  }
}

}  // namespace

std::string event_text(const json::Value& event) {
  json::Writer w(json::Style::Compact);
  write_sorted(w, event);
  auto text = w.finish();
  // A failed write becomes an empty text, which deliver_event drops.
  return text ? std::move(*text) : std::string();
}

void deliver_event(HostCallbacks& callbacks, const json::Value& event) {
  const std::string text = event_text(event);
  if (!text.empty()) deliver_message(callbacks, text);
}

void close_callbacks(HostCallbacks& callbacks) {
  callbacks.closing = true;
  // Must not be reached from inside a callback of the same handle: that thread already holds this
  // mutex.
  std::lock_guard lock(callbacks.mutex);
  callbacks.closed = true;
}

DecoderLease::DecoderLease(std::shared_ptr<HostCallbacks> callbacks) : callbacks_(std::move(callbacks)) {
  std::lock_guard lock(callbacks_->decoders_mutex);
  ++callbacks_->decoders;
}

DecoderLease::~DecoderLease() {
  std::lock_guard lock(callbacks_->decoders_mutex);
  if (--callbacks_->decoders == 0) callbacks_->decoders_gone.notify_all();
}

// Returns the same way whether the count reached zero or the limit ran out.
void wait_for_decoders(HostCallbacks& callbacks, std::chrono::milliseconds limit) {
  std::unique_lock lock(callbacks.decoders_mutex);
  callbacks.decoders_gone.wait_for(lock, limit, [&] { return callbacks.decoders == 0; });
}

}  // namespace orvel::client
