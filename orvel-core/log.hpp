// Logging facade: every module logs under its own target; the program installs the sink.
#pragma once

#include <atomic>
#include <cstddef>
#include <memory>
#include <string>
#include <string_view>
#include <utility>

#include <fmt/format.h>

namespace orvel::core::log {

// Most severe first.
enum class Level { Error, Warn, Info, Debug, Trace };

std::string_view level_name(Level level);  // "ERROR", "WARN", ...

class Sink {
 public:
  virtual ~Sink() = default;
  virtual void write(Level level, std::string_view target, std::string_view message) = 0;
};

// Until a sink is installed, lines go to standard error.
void set_sink(std::shared_ptr<Sink> sink);
void set_max_level(Level level);
Level max_level();
inline bool enabled(Level level) { return static_cast<int>(level) <= static_cast<int>(max_level()); }

// Longer messages are cut to this many bytes before any sink sees them, so no single line can
// rotate the log on its own.
inline constexpr std::size_t kMaxMessageBytes = 4096;

void emit(Level level, std::string_view target, std::string_view message);

// What a text from outside (a peer, the agent, a controller) may take of a log line: at most
// `max` bytes, cut before a UTF-8 character that would not fit, followed by how much was left out.
inline constexpr std::size_t kExcerptBytes = 300;
std::string excerpt(std::string_view text, std::size_t max = kExcerptBytes);

// For lines that someone outside can make us repeat at will: the first `lines` are logged, the
// next call says once that the rest is not, and later ones are quiet. Thread-safe.
class LineBudget {
 public:
  enum class Take { Log, LastWord, Quiet };
  explicit LineBudget(unsigned lines) : left_(static_cast<long>(lines)) {}
  Take take() {
    const long before = left_.fetch_sub(1, std::memory_order_relaxed);
    if (before > 0) return Take::Log;
    return before == 0 ? Take::LastWord : Take::Quiet;
  }

 private:
  std::atomic<long> left_;
};

// Appends `text` with its control characters (C0, DEL, and C1 written in UTF-8) as escapes
// such as \n, \x1b or \u0085, so text from outside can neither end a log line nor drive a
// terminal. Every sink writes target and message through this.
void append_escaped(std::string& out, std::string_view text);

template <class... Args>
void write(Level level, std::string_view target, fmt::format_string<Args...> f, Args&&... args) {
  if (!enabled(level)) return;  // discarded before formatting
  emit(level, target, fmt::format(f, std::forward<Args>(args)...));
}

template <class... Args>
void error(std::string_view target, fmt::format_string<Args...> f, Args&&... args) {
  write(Level::Error, target, f, std::forward<Args>(args)...);
}
template <class... Args>
void warn(std::string_view target, fmt::format_string<Args...> f, Args&&... args) {
  write(Level::Warn, target, f, std::forward<Args>(args)...);
}
template <class... Args>
void info(std::string_view target, fmt::format_string<Args...> f, Args&&... args) {
  write(Level::Info, target, f, std::forward<Args>(args)...);
}
template <class... Args>
void debug(std::string_view target, fmt::format_string<Args...> f, Args&&... args) {
  write(Level::Debug, target, f, std::forward<Args>(args)...);
}
template <class... Args>
void trace(std::string_view target, fmt::format_string<Args...> f, Args&&... args) {
  write(Level::Trace, target, f, std::forward<Args>(args)...);
}

// A warning while `budget` lasts, then `last_word` once, then nothing.
template <class... Args>
void warn_within(LineBudget& budget, std::string_view target, std::string_view last_word,
                 fmt::format_string<Args...> f, Args&&... args) {
  switch (budget.take()) {
    case LineBudget::Take::Log:
      warn(target, f, std::forward<Args>(args)...);
      break;
    case LineBudget::Take::LastWord:
      warn(target, "{}", last_word);
      break;
    case LineBudget::Take::Quiet:
      break;
  }
}

}  // namespace orvel::core::log
