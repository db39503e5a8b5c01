/*
 * Sends each log message to one process-wide sink, or to standard error as an escaped line while
 * no sink is set. The sink pointer sits behind a mutex, which emit holds just long enough to copy
 * it. The level limit is a separate atomic that emit does not test: the header's write template
 * checks it before formatting, so a direct call to emit gets past the limit.
 */
#include "orvel-core/log.hpp"

#include <atomic>
#include <cstdio>
#include <mutex>

namespace orvel::core::log {
namespace {

std::atomic<int> g_max_level{static_cast<int>(Level::Info)};
std::mutex g_sink_mutex;
std::shared_ptr<Sink> g_sink;

}  // namespace

std::string_view level_name(Level level) {
  switch (level) {
    case Level::Error: return "ERROR";
    case Level::Warn: return "WARN";
    case Level::Info: return "INFO";
    case Level::Debug: return "DEBUG";
    case Level::Trace: return "TRACE";
  }
  return "INFO";
}

void set_sink(std::shared_ptr<Sink> sink) {
  std::lock_guard lock(g_sink_mutex);
  // A null sink brings back standard error. The old sink may be destroyed here with the mutex
  // held, so its destructor must not log.
  g_sink = std::move(sink);
}

void set_max_level(Level level) { g_max_level.store(static_cast<int>(level)); }
Level max_level() { return static_cast<Level>(g_max_level.load()); }

void append_escaped(std::string& out, std::string_view text) {
  out.reserve(out.size() + text.size());
  for (std::size_t i = 0; i < text.size(); ++i) {
    // Where plain char is signed, UTF-8 bytes would be negative and pass the test for control
    // characters below.
    const auto c = static_cast<unsigned char>(text[i]);
    if (c == '\n') {
      out += "\\n";
    } else if (c == '\r') {
      out += "\\r";
    } else if (c == '\t') {
      out += "\\t";
    } else if (c < 0x20 || c == 0x7f) {
      out += fmt::format("\\x{:02x}", c);
    } else if (c == 0xc2 && i + 1 < text.size() && static_cast<unsigned char>(text[i + 1]) >= 0x80 &&
               static_cast<unsigned char>(text[i + 1]) <= 0x9f) {
      // U+0080..U+009F: NEL breaks lines in some readers, CSI drives some terminals.
      out += fmt::format("\\u{:04x}", static_cast<unsigned char>(text[++i]));
    } else {
      out.push_back(text[i]);
    }
  }
}

namespace {

// The longest prefix of at most `max` bytes that does not end inside a UTF-8 character.
std::size_t cut_point(std::string_view text, std::size_t max) {
  if (text.size() <= max) return text.size();
  // text[at] is the first byte left out. For "ab" plus a three-byte character and a max of 4, it
  // steps from 4 to 2 and keeps "ab".
  std::size_t at = max;
  // Back over continuation bytes to the start of the character that does not fit.
  for (int i = 0; i < 3 && at > 0 && (static_cast<unsigned char>(text[at]) & 0xc0) == 0x80; ++i) --at;
  return at;
}

}  // namespace

std::string excerpt(std::string_view text, std::size_t max) {
  const auto at = cut_point(text, max);
  if (at == text.size()) return std::string(text);
  return fmt::format("{}... ({} more bytes)", text.substr(0, at), text.size() - at);
}

void emit(Level level, std::string_view target, std::string_view message) {
  std::string cut;
  if (message.size() > kMaxMessageBytes) {
    // `cut` lives outside this block because `message` views it until the write is done.
    cut = excerpt(message, kMaxMessageBytes);
    message = cut;
  }
  std::shared_ptr<Sink> sink;
  {
    std::lock_guard lock(g_sink_mutex);
    // The copy keeps the sink alive if set_sink replaces it meanwhile. Writing without the lock
    // means several threads can be inside the sink at once.
    sink = g_sink;
  }
  if (sink) {
    sink->write(level, target, message);
    return;
  }
  std::string line = fmt::format("{:>5} ", level_name(level));
  append_escaped(line, target);
  line += ": ";
  append_escaped(line, message);
  line.push_back('\n');
  std::fwrite(line.data(), 1, line.size(), stderr);
}

}  // namespace orvel::core::log
