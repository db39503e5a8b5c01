// What the viewer benchmarks' host learns from the library's control and viewer callbacks: the
// viewer pipe it was given and the session's events so far.
#pragma once

#include <condition_variable>
#include <mutex>
#include <string>
#include <string_view>

namespace orvel::bench {

struct HostSession {
  std::mutex mutex;
  std::condition_variable changed;
  std::string pipe;
  bool offered = false, established = false, direct = false, closed = false;
};

// Callbacks whose user pointer is a `View`, a HostSession with what its benchmark adds.
template <class View>
void on_control(void* user, const char* text) {
  HostSession& v = *static_cast<View*>(user);
  std::string_view t(text);
  auto at = t.find("\"pipe\":\"");
  if (at == std::string_view::npos || t.find("\"type\":\"response\"") == std::string_view::npos) return;
  auto from = at + 8;
  auto end = t.find('"', from);
  std::lock_guard lock(v.mutex);
  v.pipe = std::string(t.substr(from, end - from));
  v.changed.notify_all();
}

template <class View>
void on_event(void* user, const char* text) {
  HostSession& v = *static_cast<View*>(user);
  std::string_view t(text);
  std::lock_guard lock(v.mutex);
  if (t.find("\"event\":\"offer\"") != std::string_view::npos) v.offered = true;
  if (t.find("\"event\":\"established\"") != std::string_view::npos) v.established = true;
  if (t.find("\"direct\":true,\"event\":\"path\"") != std::string_view::npos) v.direct = true;
  if (t.find("\"event\":\"closed\"") != std::string_view::npos) v.closed = true;
  v.changed.notify_all();
}

}  // namespace orvel::bench
