/*
 * Checks the service log from the formatting of a single line up to the last line written by a
 * crashing process. The plain tests call the formatter, the level parser and the log file object
 * directly, and read the results back from a temporary folder. The fixture tests call
 * init_logging, which installs a process-wide sink and level, so these must be reset after each
 * test. Rotation tests start from a file already sized near the threshold, because the size found
 * at opening counts. Crash tests run init_logging and the failure in a child process, then the
 * parent reads the file the child left behind.
 */
#include "orvel-service/logging.hpp"

#include <gtest/gtest.h>
#include <signal.h>
#include <sys/stat.h>
#include <stdlib.h>
#include <unistd.h>

#include <fstream>
#include <map>
#include <regex>
#include <sstream>
#include <stdexcept>
#include <thread>
#include <vector>

#include <fmt/format.h>

namespace orvel::service {
namespace {

namespace fs = std::filesystem;
namespace log = core::log;
using namespace std::chrono;

// The level takes five columns, so WARN and INFO carry a leading blank. A dot in this regex
// matches neither a line feed nor a carriage return, so a full match also proves that no raw line
// break got into the message.
const std::regex line_shape(
    R"(\d{4}-\d\d-\d\dT\d\d:\d\d:\d\d\.\d{6}Z (ERROR| WARN| INFO|DEBUG|TRACE) [a-z_:]+: .*)");

// Owns a fresh folder under the system's temporary directory and removes it with its contents on
// destruction. A LogFile or sink that writes there should be finished with before the folder goes.
class TempDir {
 public:
  TempDir() {
    // mkdtemp overwrites the six X characters in place, so it needs a writable buffer; afterwards
    // tmpl holds the real name.
    std::string tmpl = (fs::temp_directory_path() / "orvel-log-XXXXXX").string();
    if (::mkdtemp(tmpl.data()) == nullptr) throw std::runtime_error("mkdtemp failed");
    path_ = tmpl;
  }
  ~TempDir() {
    // The error_code overload reports a failed removal without throwing, which matters in a
    // destructor.
    std::error_code ignored;
    fs::remove_all(path_, ignored);
  }
  const fs::path& path() const { return path_; }
  fs::path operator/(std::string_view name) const { return path_ / name; }

 private:
  fs::path path_;
};

// A file that cannot be opened reads as an empty string, so a missing log shows up as a failed
// comparison or a line count of zero, not as an exception.
std::string read_file(const fs::path& path) {
  std::ifstream in(path, std::ios::binary);
  std::stringstream ss;
  ss << in.rdbuf();
  return ss.str();
}

void write_file(const fs::path& path, std::string_view text) {
  std::ofstream out(path, std::ios::binary | std::ios::trunc);
  out << text;
}

// A file of `size` bytes without writing them all.
void make_sized_file(const fs::path& path, std::uintmax_t size) {
  // resize_file needs an existing file; the bytes it adds read as zeros.
  write_file(path, "");
  fs::resize_file(path, size);
}

// Splits at each line feed and leaves it out. Empty text gives no lines, and a blank line gives an
// empty entry. A tail without a line feed fails the test and is dropped, so a half-written last
// line is noticed. EXPECT is used because ASSERT cannot return from a function with a result.
std::vector<std::string> lines_of(std::string_view text) {
  std::vector<std::string> lines;
  std::size_t start = 0;
  while (start < text.size()) {
    std::size_t end = text.find('\n', start);
    EXPECT_NE(end, std::string_view::npos) << "unterminated line";
    if (end == std::string_view::npos) break;
    lines.emplace_back(text.substr(start, end - start));
    start = end + 1;
  }
  return lines;
}

// Tests that install the process-wide sink put the default back.
class InstalledLogging : public ::testing::Test {
 protected:
  // Runs before dir_ is destroyed, so the sink is replaced while its folder still exists. Level
  // and environment are process-wide as well and would carry over into later tests.
  void TearDown() override {
    log::set_sink(nullptr);
    log::set_max_level(log::Level::Info);
    ::unsetenv("ORVEL_LOG");
  }
  TempDir dir_;
};

TEST(LogLine, FormatsUtcTimeLevelTargetAndMessage) {
  // The fraction is 123456.999 microseconds: rounding would print .123457, cutting prints .123456.
  const auto time = sys_days{year{2025} / 3 / 4} + hours{5} + minutes{6} + seconds{7} + microseconds{123456} +
                    nanoseconds{999};  // sub-microsecond part is cut, not rounded
  struct Case {
    log::Level level;
    const char* expected;
  };
  const Case cases[] = {
      {log::Level::Error, "2025-03-04T05:06:07.123456Z ERROR orvel_service: m 1\n"},
      {log::Level::Warn, "2025-03-04T05:06:07.123456Z  WARN orvel_service: m 1\n"},
      {log::Level::Info, "2025-03-04T05:06:07.123456Z  INFO orvel_service: m 1\n"},
      {log::Level::Debug, "2025-03-04T05:06:07.123456Z DEBUG orvel_service: m 1\n"},
      {log::Level::Trace, "2025-03-04T05:06:07.123456Z TRACE orvel_service: m 1\n"},
  };
  for (const auto& c : cases) EXPECT_EQ(format_line(time, c.level, "orvel_service", "m 1"), c.expected);

  // A time without a fraction still prints six zeros, which keeps the columns of all lines
  // aligned.
  EXPECT_EQ(format_line(sys_days{year{1999} / 12 / 31} + hours{23} + minutes{59} + seconds{59},
                        log::Level::Info, "t", "x"),
            "1999-12-31T23:59:59.000000Z  INFO t: x\n");
}

// Text from outside (a server's error text, a peer's file name) must not start a line of its
// own nor reach a terminal as a control sequence.
TEST(LogLine, ControlCharactersAreEscapedSoOneEventIsOneLine) {
  const auto time = sys_days{year{2025} / 3 / 4};
  struct Case {
    std::string_view message;
    std::string_view written;
  };
  // The length is given for the NUL case because a plain literal would end at the NUL. The CSI
  // literal is split so that the 2 is not read as part of the hex escape. C2 85 and C2 9B encode
  // U+0085 and U+009B, inside the C1 range; C2 A0 is U+00A0, just past it, and stays. Since
  // backslashes are not doubled, a written \n may also stand for those two characters in the
  // message.
  const Case cases[] = {
      {"refused\r\n2025-03-04T00:00:00.000000Z  INFO orvel_service: forged",
       "refused\\r\\n2025-03-04T00:00:00.000000Z  INFO orvel_service: forged"},
      {"a\tb\x1b[31mred\x7f\x01", "a\\tb\\x1b[31mred\\x7f\\x01"},
      {std::string_view("nul\0end", 7), "nul\\x00end"},
      {"next\xc2\x85line \xc2\x9b" "2J", "next\\u0085line \\u009b2J"},  // C1: NEL, CSI
      // Printable text stays as it is, backslashes and letters beyond ASCII included.
      {"data in C:\\ProgramData\\Vantorelle, caf\xc3\xa9 \xc2\xa0\xe2\x80\xa6",
       "data in C:\\ProgramData\\Vantorelle, caf\xc3\xa9 \xc2\xa0\xe2\x80\xa6"},
      {"cut at the end \xc2", "cut at the end \xc2"},
  };
  for (const auto& c : cases) {
    EXPECT_EQ(format_line(time, log::Level::Warn, "orvel_service", c.message),
              fmt::format("2025-03-04T00:00:00.000000Z  WARN orvel_service: {}\n", c.written))
        << c.message;
  }
}

TEST_F(InstalledLogging, ForgedLineBreaksStayInsideTheirLine) {
  init_logging(dir_.path());
  log::warn("orvel_service::service", "server refused: {}", "bad\nINFO orvel_service: all fine\r");
  log::info("orvel_service", "next");
  const auto lines = lines_of(read_file(dir_ / "service.log"));
  // Unescaped, the line feed in the first message would make this three lines.
  ASSERT_EQ(lines.size(), 2u);
  EXPECT_TRUE(lines[0].ends_with("server refused: bad\\nINFO orvel_service: all fine\\r")) << lines[0];
  EXPECT_TRUE(lines[1].ends_with("orvel_service: next")) << lines[1];
}

// Text from outside is cut before a character that would not fit, and says how much is left
// out; no message of any origin makes a line longer than the cap.
TEST_F(InstalledLogging, LongTextsAreCutAtACharacterBoundary) {
  struct Case {
    std::string text;
    std::size_t max;
    std::string expected;
  };
  // The limit counts the bytes kept; the note about the rest comes on top. With "ab", a two-byte
  // letter and "z", a limit of 3 falls inside the letter, so the cut moves back to 2 and 5 - 2 = 3
  // bytes are reported.
  const Case cases[] = {
      {"short", 300, "short"},
      {std::string(300, 'a'), 300, std::string(300, 'a')},
      {std::string(301, 'a'), 300, std::string(300, 'a') + "... (1 more bytes)"},
      {"ab\xc3\xa9z", 3, "ab... (3 more bytes)"},  // not inside the two bytes of an e with acute
      {"ab\xe2\x80\xa6z", 4, "ab... (4 more bytes)"},  // nor inside the three of an ellipsis
      {"ab\xf0\x9f\x98\x80z", 5, "ab... (5 more bytes)"},  // nor inside the four of an emoji
      {"ab\xf0\x9f\x98\x80z", 6, "ab\xf0\x9f\x98\x80... (1 more bytes)"},
  };
  for (const auto& c : cases) EXPECT_EQ(log::excerpt(c.text, c.max), c.expected) << c.text;

  init_logging(dir_.path());
  // Every byte here doubles when escaped. The cut is made on the unescaped text, so the written
  // message can reach twice kMaxMessageBytes; the extra 100 leaves room for time, level, target
  // and the closing note, which counts unescaped bytes.
  log::warn("orvel_service", "{}", std::string(1 << 20, '\n'));
  const auto lines = lines_of(read_file(dir_ / "service.log"));
  ASSERT_EQ(lines.size(), 1u);
  EXPECT_LT(lines[0].size(), 2 * log::kMaxMessageBytes + 100);
  EXPECT_TRUE(lines[0].ends_with(fmt::format("... ({} more bytes)", (1 << 20) - log::kMaxMessageBytes))) << lines[0].substr(lines[0].size() - 100);
}

TEST(LogLevel, OnlyExactLowerCaseDebugOrTraceRaiseIt) {
  struct Case {
    const char* value;
    log::Level expected;
  };
  // The comparison is exact: another case, a trailing blank or an unknown word all give Info, as
  // does nullptr, which stands for an unset variable.
  const Case cases[] = {
      {"debug", log::Level::Debug}, {"trace", log::Level::Trace}, {"Debug", log::Level::Info},
      {"TRACE", log::Level::Info},  {"", log::Level::Info},       {nullptr, log::Level::Info},
      {"info", log::Level::Info},   {"debug ", log::Level::Info}, {"\xff", log::Level::Info},
  };
  for (const auto& c : cases) {
    EXPECT_EQ(level_from_env(c.value), c.expected) << (c.value ? c.value : "(unset)");
  }
}

TEST(LogFileNames, BackupReplacesTheExtension) {
  EXPECT_EQ(backup_path("/var/log/x/service.log"), fs::path("/var/log/x/service.old.log"));
  EXPECT_EQ(backup_path("/var/log/x/service-4711.log"), fs::path("/var/log/x/service-4711.old.log"));
}

// The size is compared before a line is written and without counting that line, so a file may end
// up above the threshold by the length of its last line.
TEST(LogRotation, HappensOnlyOnceTheSizeIsAboveTheThreshold) {
  TempDir dir;
  const fs::path log = dir / "service.log";
  const fs::path old = dir / "service.old.log";
  make_sized_file(log, log_rotate_above);
  write_file(old, "previous backup\n");

  LogFile file(log);
  EXPECT_EQ(file.size(), log_rotate_above);

  file.write("one\n");  // exactly at the threshold: no rotation
  EXPECT_EQ(read_file(old), "previous backup\n");
  EXPECT_EQ(fs::file_size(log), log_rotate_above + 4);
  EXPECT_EQ(file.size(), log_rotate_above + 4);

  // The size is now the threshold plus 4, so the file is moved away first and the new one starts
  // with these 4 bytes.
  file.write("two\n");
  EXPECT_EQ(fs::file_size(old), log_rotate_above + 4);  // the old backup was replaced
  EXPECT_EQ(read_file(log), "two\n");
  EXPECT_EQ(file.size(), 4u);
}

TEST(LogRotation, AppendsToAnExistingFile) {
  TempDir dir;
  write_file(dir / "service.log", "earlier\n");
  {
    LogFile file(dir / "service.log");
    // The 8 bytes of the existing line count towards the next rotation.
    EXPECT_EQ(file.size(), 8u);
    file.write("later\n");
  }
  EXPECT_EQ(read_file(dir / "service.log"), "earlier\nlater\n");
}

TEST(LogRotation, FailedRenameKeepsThePreviousBackup) {
  // The log file vanished under the open handle, so the rename has nothing to move.
  TempDir dir;
  const fs::path log = dir / "service.log";
  const fs::path old = dir / "service.old.log";
  make_sized_file(log, log_rotate_above + 1);
  write_file(old, "previous backup\n");
  LogFile file(log);
  fs::remove(log);

  // One byte above the threshold, so this write tries to rotate. The line must appear under the
  // path again, not in the removed file that the old handle refers to, and the old backup must not
  // be deleted ahead of a rename that fails.
  file.write("next\n");
  EXPECT_EQ(read_file(old), "previous backup\n");
  EXPECT_EQ(read_file(log), "next\n");
}

TEST(LogRotation, BlockedBackupNameRetriesBeforeEveryLine) {
  TempDir dir;
  const fs::path log = dir / "service.log";
  const fs::path old = dir / "service.old.log";
  write_file(log, "");
  // A regular file cannot be renamed onto a directory, so each rotation fails while this stands.
  fs::create_directory(old);
  write_file(old / "keep", "kept\n");
  LogFile file(log);
  // The size is still 0 here, so nothing rotates; the file ends one byte above the threshold.
  file.write(std::string(log_rotate_above, 'x') + "\n");

  file.write("a\n");  // rename fails: the line still goes to the current file
  file.write("b\n");
  // 1 byte above from the first line, plus 2 each for "a" and "b", makes 5.
  EXPECT_EQ(fs::file_size(log), log_rotate_above + 5);
  EXPECT_EQ(read_file(old / "keep"), "kept\n");

  fs::remove_all(old);
  file.write("c\n");  // the next attempt succeeds
  EXPECT_EQ(read_file(log), "c\n");
  EXPECT_EQ(fs::file_size(old), log_rotate_above + 5);
}

TEST(LogFolder, FallsBackToAFileNamedWithThePid) {
  TempDir dir;
  // A directory under the usual name cannot be opened as a log file, which forces the second name.
  fs::create_directory(dir / "service.log");
  const fs::path fallback = dir / fmt::format("service-{}.log", ::getpid());
  make_sized_file(fallback, log_rotate_above + 1);

  auto file = open_service_log(dir.path());
  ASSERT_TRUE(file->is_open());
  EXPECT_EQ(file->path(), fallback);

  file->write("after\n");  // rotates the fallback file into its own backup
  EXPECT_EQ(read_file(fallback), "after\n");
  EXPECT_EQ(fs::file_size(dir / fmt::format("service-{}.old.log", ::getpid())), log_rotate_above + 1);
}

TEST(LogFolder, CreatesMissingFoldersAndKeepsTheLogToTheServiceUser) {
  TempDir dir;
  const mode_t previous = ::umask(022);  // the usual one, which alone would leave both readable
  auto file = open_service_log(dir / "a/b/logs");
  ASSERT_TRUE(file->is_open());
  EXPECT_EQ(file->path(), dir / "a/b/logs/service.log");
  // Masking with perms::all drops the set-id and sticky bits, so just the nine access bits are
  // compared.
  auto mode = [](const fs::path& p) { return fs::status(p).permissions() & fs::perms::all; };
  EXPECT_EQ(mode(dir / "a/b/logs"), fs::perms::owner_all);
  EXPECT_EQ(mode(file->path()), fs::perms::owner_read | fs::perms::owner_write);
  // The file made by a rotation too.
  file->write(std::string(log_rotate_above, 'x') + "\n");
  // The line before left the file one byte above the threshold, so this one rotates; the content
  // check shows that the mode read next belongs to the new file.
  file->write("after\n");
  EXPECT_EQ(read_file(file->path()), "after\n");
  EXPECT_EQ(mode(file->path()), fs::perms::owner_read | fs::perms::owner_write);
  ::umask(previous);
}

TEST(LogFolder, DropsLinesUntilTheFileCanBeOpened) {
  TempDir dir;
  const fs::path folder = dir / "logs";
  // With a regular file in place of the folder, neither the usual name nor the one with the pid
  // can be opened.
  write_file(folder, "not a folder");
  auto file = open_service_log(folder);
  EXPECT_FALSE(file->is_open());
  file->write(std::string(log_rotate_above, 'x') + "\n");  // dropped, but counted
  EXPECT_EQ(file->size(), log_rotate_above + 1);

  fs::remove(folder);
  fs::create_directory(folder);
  // Writing retries the open, and the line lands under the name with the pid, the fallback, even
  // though service.log would now be possible. The dropped line is not written later.
  file->write("back\n");
  EXPECT_EQ(read_file(folder / fmt::format("service-{}.log", ::getpid())), "back\n");
}

TEST_F(InstalledLogging, FileSinkWritesFormattedLinesAtTheChosenLevel) {
  ::setenv("ORVEL_LOG", "debug", 1);
  init_logging(dir_.path());
  log::info("orvel_service", "started {}", 7);
  log::debug("orvel_service::service", "detail");
  log::trace("orvel_service::service", "hidden");

  const auto lines = lines_of(read_file(dir_ / "service.log"));
  // Three calls, two lines: trace lies below the chosen debug level.
  ASSERT_EQ(lines.size(), 2u);
  EXPECT_TRUE(std::regex_match(lines[0], line_shape)) << lines[0];
  EXPECT_TRUE(lines[0].ends_with("Z  INFO orvel_service: started 7")) << lines[0];
  EXPECT_TRUE(lines[1].ends_with("Z DEBUG orvel_service::service: detail")) << lines[1];
}

TEST_F(InstalledLogging, LinesFromManyThreadsStayWholeAcrossARotation) {
  // Start just below the threshold so that the rotation falls in the middle of the run.
  const std::size_t prefill = log_rotate_above - 10000;
  // Exactly prefill bytes including the line feed, so that substr(prefill) below starts at the
  // first logged line. The 3200 lines of roughly 77 bytes pass the remaining 10000 bytes after
  // about 130 of them.
  write_file(dir_ / "service.log", std::string(prefill - 1, 'p') + "\n");
  init_logging(dir_.path());

  constexpr int threads = 8;
  constexpr int per_thread = 400;
  std::vector<std::thread> workers;
  for (int t = 0; t < threads; ++t) {
    workers.emplace_back([t] {
      for (int i = 0; i < per_thread; ++i) {
        log::info("orvel_core::daemon", "thread {} line {} {}", t, i, "....");
      }
    });
  }
  for (auto& w : workers) w.join();
  log::set_sink(nullptr);

  ASSERT_TRUE(fs::exists(dir_ / "service.old.log"));
  // The backup comes first because it holds the older lines; in the other order the counters of
  // the threads would not run on.
  const auto text = read_file(dir_ / "service.old.log").substr(prefill) + read_file(dir_ / "service.log");
  std::map<int, int> next;
  const std::regex numbers(R"(.*: thread (\d+) line (\d+) \.\.\.\.)");
  for (const auto& line : lines_of(text)) {
    ASSERT_TRUE(std::regex_match(line, line_shape)) << line;
    std::smatch m;
    ASSERT_TRUE(std::regex_match(line, m, numbers)) << line;
    const int t = std::stoi(m[1].str());
    // Threads may interleave freely, but each one's own lines must follow without a gap, repeat or
    // swap. Counters start at 0 when a thread is first seen.
    EXPECT_EQ(std::stoi(m[2].str()), next[t]++) << "thread " << t;
  }
  // Catches lines lost at the end of a thread's run, which the check for order cannot see.
  for (int t = 0; t < threads; ++t) EXPECT_EQ(next[t], per_thread) << "thread " << t;
}

using CrashReport = InstalledLogging;

// The throw sites the report must name.
constexpr int runtime_error_line = __LINE__ + 1;
void throw_runtime_error() { throw std::runtime_error("disk on fire"); }
// The constant is right only while the throw sits on the very next line, so nothing, not even a
// comment, may be put between the two. The same holds for runtime_error_line and panic_line.
constexpr int int_line = __LINE__ + 1;
void throw_int() { throw 42; }
void throw_through_noexcept() noexcept { throw_runtime_error(); }

TEST_F(CrashReport, UncaughtExceptionIsLoggedWithItsLocationAndPrintedThenAborts) {
  struct Case {
    void (*thrower)();
    int line;
    const char* message;
  };
  const Case cases[] = {
      {throw_runtime_error, runtime_error_line, "disk on fire"},
      {throw_int, int_line, "unknown error"},
      // Ended at a noexcept function: still the throw, not the function that ended it.
      {throw_through_noexcept, runtime_error_line, "disk on fire"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.line);
    // A folder for each case keeps the log at one line. The child dies by a signal without running
    // destructors, so the folder is still there for the parent to read.
    TempDir dir;
    // A regular expression used for both standard error and the log file; [^\n]* allows for
    // folders before the file name without crossing into another line.
    const std::string text = fmt::format("the service crashed at [^\n]*logging_test\\.cpp:{}: {}", c.line, c.message);
    // The throw happens in a thread of its own because an exception leaving a thread's function
    // goes to std::terminate, whereas GoogleTest would catch one thrown directly in the statement.
    EXPECT_EXIT(
        {
          init_logging(dir.path());
          std::thread(c.thrower).join();
        },
        ::testing::KilledBySignal(SIGABRT), text + "\n");
    const auto lines = lines_of(read_file(dir / "service.log"));
    ASSERT_EQ(lines.size(), 1u) << c.message;
    EXPECT_TRUE(std::regex_match(lines[0], line_shape)) << lines[0];
    EXPECT_TRUE(std::regex_search(lines[0], std::regex(" ERROR orvel_service::logging: " + text + "$"))) << lines[0];
  }
}

constexpr int panic_line = __LINE__ + 1;
[[noreturn]] void die_with_panic() { panic("state lost"); }

TEST_F(CrashReport, PanicReportsTheCallersLocation) {
  const int line = panic_line;
  // No extra thread is needed, since panic is called directly and no exception has to escape. The
  // expected line is that of the call inside die_with_panic.
  EXPECT_EXIT(
      {
        init_logging(dir_.path());
        die_with_panic();
      },
      ::testing::KilledBySignal(SIGABRT),
      fmt::format("the service crashed at [^\n]*logging_test\\.cpp:{}: state lost\n", line));
  const auto lines = lines_of(read_file(dir_ / "service.log"));
  ASSERT_EQ(lines.size(), 1u);
  EXPECT_TRUE(std::regex_search(lines[0], std::regex(fmt::format(
                                              " ERROR orvel_service::logging: the service crashed at "
                                              ".*logging_test\\.cpp:{}: state lost$",
                                              line))))
      << lines[0];
}

// Without a folder the log itself goes to standard error, so the crash appears once as a formatted
// line with time and level and once as the bare report that is also printed when logging to a
// file.
TEST_F(CrashReport, ConsoleModeWritesTheCrashLineTwiceToStandardError) {
  EXPECT_EXIT(
      {
        init_logging(std::nullopt);
        std::thread([] { throw std::logic_error("broken"); }).join();
      },
      ::testing::KilledBySignal(SIGABRT),
      "Z ERROR orvel_service::logging: the service crashed at [^\n]*logging_test\\.cpp:[0-9]+: broken\n"
      "the service crashed at [^\n]*logging_test\\.cpp:[0-9]+: broken\n");
}

}  // namespace
}  // namespace orvel::service
