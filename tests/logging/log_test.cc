/*
 * Checks the text of log records and the file they end up in. Timestamps and escaping are tested
 * as plain functions. The LogFile tests log through logging::log or a panic and read back the file
 * under a temporary home, covering the line format, the observer, rotation to a ".1" file and
 * racing writers. The log path is shared by the whole process, so the fixture points it at its own
 * directory before each test body runs.
 */
#include "logging/log.h"

#include <gtest/gtest.h>
#include <stdlib.h>
#include <unistd.h>

#include <filesystem>
#include <regex>
#include <string>
#include <thread>
#include <vector>

#include "platform/panic.h"
#include "platform/paths.h"
#include "platform/threads.h"
#include "support/log_text.h"
#include "support/process.h"

namespace {

namespace fs = std::filesystem;
using kestrav_test::read_file;
using logging::LogLevel;

class LogFile : public testing::Test {
 protected:
  void SetUp() override { logging::set_log_file(path()); }
  std::string path() const { return *platform::Paths{home_.path()}.log_file(); }
  kestrav_test::TempDir home_;
};

TEST(FormatTimestamp, FieldsAndOffsets) {
  struct Case {
    std::time_t t;
    long offset;
    const char* want;
  };
  // Offsets are seconds east of UTC. 93600 is 26 hours and is refused, while -93599, one second
  // inside that limit, is applied in full: 22:13:20 less 25:59:59 is 20:13:21 the day before. Only
  // the printed offset drops the seconds.
  const std::vector<Case> cases = {
      {0, 0, "1970-01-01 00:00:00 +00:00"},
      {1700000000, 0, "2023-11-14 22:13:20 +00:00"},
      {1700000000, 5 * 3600 + 30 * 60, "2023-11-15 03:43:20 +05:30"},
      {1700000000, -(3 * 3600 + 30 * 60), "2023-11-14 18:43:20 -03:30"},
      {1700000000, 93600, "2023-11-14 22:13:20 +00:00"},  // out of range: UTC
      {1700000000, -93599, "2023-11-13 20:13:21 -25:59"},
  };
  for (const auto& c : cases) EXPECT_EQ(logging::format_timestamp(c.t, c.offset), c.want);
}

TEST(Printable, EscapesWhatCouldSplitOrReorderALine) {
  struct Case {
    std::string in;
    std::string want;
  };
  // Characters are chosen by code point but written out byte by byte: U+0085 is c2 85 in UTF-8 and
  // becomes \xc2\x85. The "raw" literal is split before "2J" because a hex escape would otherwise
  // swallow the 2 as another digit.
  const std::vector<Case> cases = {
      {"plain text, caf\u00e9 \u2014 \u65e5\u672c \U0001f600",
       "plain text, caf\u00e9 \u2014 \u65e5\u672c \U0001f600"},
      {"a\nb\rc\td\x1b[31m\x7f", "a\\x0ab\\x0dc\\x09d\\x1b[31m\\x7f"},
      {"next\u0085line csi\u009b2J", "next\\xc2\\x85line csi\\xc2\\x9b2J"},
      {"ls\u2028ps\u2029", "ls\\xe2\\x80\\xa8ps\\xe2\\x80\\xa9"},
      {"\u202eevil\u202c \u2066x\u2069",
       "\\xe2\\x80\\xaeevil\\xe2\\x80\\xac \\xe2\\x81\\xa6x\\xe2\\x81\\xa9"},
      // The marks: "abc\u200f-123" shows as "abc123-".
      {"abc\u200f-123 \u200ex\u061c", "abc\\xe2\\x80\\x8f-123 \\xe2\\x80\\x8ex\\xd8\\x9c"},
      // Not UTF-8: a lone C1 byte, a cut sequence, an overlong "/", a surrogate.
      {"raw\x9b"
       "2J",
       "raw\\x9b2J"},
      {"cut\xe2\x80", "cut\\xe2\\x80"},
      {"\xc0\xaf", "\\xc0\\xaf"},
      {"\xed\xa0\x80", "\\xed\\xa0\\x80"},
      // Neighbours of the escaped ranges stay as they are.
      {"\u00a0\u2027\u202f\u2065\u206a\u200d\u2010\u061b",
       "\u00a0\u2027\u202f\u2065\u206a\u200d\u2010\u061b"},
  };
  for (const auto& c : cases) {
    EXPECT_EQ(logging::printable(c.in), c.want) << c.in;
    // Text already in the printable form comes back unchanged: nothing is
    // escaped twice.
    EXPECT_EQ(logging::printable(c.want), c.want) << c.want;
  }
}

TEST_F(LogFile, WarnAndErrorLinesInDesignedFormatInfoNothing) {
  logging::log(LogLevel::Info, "kestrav: quiet");
  // Not even the directory may appear, so the first warning below has to create it along with the
  // file.
  EXPECT_FALSE(fs::exists(fs::path(home_.path()) / "Library")) << "INFO created files";

  logging::log(LogLevel::Warn, "proxy connection failed: x");
  logging::log(LogLevel::Error, "panic: line one\nline two");
  std::string text = read_file(path());
  // regex_match must cover the whole file, so a stray extra line fails the test as well. The sign
  // and digits of the offset are left open because they depend on the local time zone.
  std::regex re(
      R"(\d{4}-\d\d-\d\d \d\d:\d\d:\d\d [+-]\d\d:\d\d \[WARN\] proxy connection failed: x\n)"
      R"(\d{4}-\d\d-\d\d \d\d:\d\d:\d\d [+-]\d\d:\d\d \[ERROR\] panic: line one\\x0aline two\n)");
  EXPECT_TRUE(std::regex_match(text, re)) << text;
}

// Whatever a message quotes (a bus's error, a peer's text, a path), each
// record is one line of printable text; the observer sees it as written.
TEST_F(LogFile, EveryRecordIsOnePrintableLine) {
  struct Case {
    LogLevel level;
    std::string message;
    std::string want;  // the record without its timestamp
  };
  const std::vector<Case> cases = {
      {LogLevel::Warn,
       "could not load auth session from keychain: gone\n2099-01-01 00:00:00 +00:00 [ERROR] "
       "forged \x1b[2J\u009b2J\u202eevil",
       "[WARN] could not load auth session from keychain: gone\\x0a2099-01-01 00:00:00 +00:00 "
       "[ERROR] forged \\x1b[2J\\xc2\\x9b2J\\xe2\\x80\\xaeevil"},
      {LogLevel::Error, "proxy could not bind port 8080: \r\x7f\xff\u2028",
       "[ERROR] proxy could not bind port 8080: \\x0d\\x7f\\xff\\xe2\\x80\\xa8"},
      // Text a caller already wrote in the printable form is not escaped
      // twice, nor is plain text beyond ASCII touched.
      {LogLevel::Warn, "updater failed: bad \\x1b[2J caf\u00e9",
       "[WARN] updater failed: bad \\x1b[2J caf\u00e9"},
  };
  std::vector<std::string> observed;
  // The observer holds a reference to a local vector, so it has to be removed before this test
  // returns.
  logging::set_observer([&](LogLevel, std::string_view m) { observed.emplace_back(m); });
  for (const auto& c : cases) logging::log(c.level, c.message);
  logging::set_observer(nullptr);

  std::vector<std::string> want, want_observed;
  for (const auto& c : cases) {
    want.push_back(c.want);
    // The observer gets the escaped message without its level: in "[WARN] updater failed" the
    // first "] " is at 5, so the text from 7 on is kept.
    want_observed.push_back(c.want.substr(c.want.find("] ") + 2));
  }
  const std::string text = read_file(path());
  EXPECT_EQ(kestrav_test::log_records(text), want) << text;
  EXPECT_EQ(kestrav_test::raw_controls(text), std::vector<std::string>()) << text;
  EXPECT_EQ(observed, want_observed);
}

TEST_F(LogFile, RotatesAtOneMillionBytesKeepingOneGeneration) {
  struct Case {
    size_t existing;
    bool rotated;
  };
  // The size is checked before the record is added: a file of 999,999 bytes is still appended to
  // and grows past the million, and one of exactly 1,000,000 is moved aside first.
  for (const Case& c : {Case{999'999, false}, Case{1'000'000, true}}) {
    // Clears the previous case's files, so that a ".1" found below can only come from this case.
    fs::remove_all(fs::path(home_.path()) / "Library");
    kestrav_test::write_file(path(), std::string(c.existing, 'a'));
    logging::log(LogLevel::Warn, "next");
    EXPECT_EQ(fs::exists(path() + ".1"), c.rotated) << c.existing;
    auto size = fs::file_size(path());
    if (c.rotated) {
      // Under 100 bytes there is room for the new record only; nothing of the old file was carried
      // over.
      EXPECT_LT(size, 100u);
      EXPECT_EQ(fs::file_size(path() + ".1"), c.existing);
    } else {
      EXPECT_GT(size, c.existing);
    }
  }
  // A second rotation replaces the first generation.
  kestrav_test::write_file(path(), std::string(1'000'000, 'b'));
  logging::log(LogLevel::Warn, "again");
  EXPECT_EQ(read_file(path() + ".1"), std::string(1'000'000, 'b'));
  // The log and its ".1" are the only entries, so rotation leaves no older generation or helper
  // file behind.
  EXPECT_EQ(std::distance(fs::directory_iterator(fs::path(path()).parent_path()),
                          fs::directory_iterator()),
            2);
}

TEST_F(LogFile, ConcurrentWritersNeverLoseTheRotatedGeneration) {
  kestrav_test::write_file(path(), std::string(1'000'000, 'c'));
  std::vector<std::thread> threads;
  // All eight writers may find the file full at once. If a second one rotated too, it would move
  // the short new file over ".1" and the million bytes would be lost.
  for (int i = 0; i < 8; ++i) {
    threads.emplace_back([] { logging::log(LogLevel::Error, "racing"); });
  }
  for (auto& t : threads) t.join();
  // Exactly one writer rotated: the full old file survives as .1 and all
  // eight records are in the new file.
  EXPECT_EQ(fs::file_size(path() + ".1"), 1'000'000u);
  std::string text = read_file(path());
  size_t lines = std::count(text.begin(), text.end(), '\n');
  EXPECT_EQ(lines, 8u);
}

TEST_F(LogFile, WithoutHomeNothingIsWritten) {
  // An unset HOME and an empty one must behave alike.
  for (const char* home : {static_cast<const char*>(nullptr), ""}) {
    if (home) {
      setenv("HOME", home, 1);
    } else {
      unsetenv("HOME");
    }
    logging::set_log_file(platform::Paths::from_environment().log_file());
    logging::log(LogLevel::Error, "lost");
  }
  // SetUp had already set a path under this home, so the check also shows that setting an absent
  // path replaces the earlier one.
  EXPECT_FALSE(fs::exists(fs::path(home_.path()) / "Library"));
}

TEST_F(LogFile, PanicInAThreadIsLoggedOnceAndNotPrinted) {
  logging::init(path());
  testing::internal::CaptureStderr();
  std::atomic<bool> done{false};
  platform::spawn_detached([&] {
    struct Flag {
      std::atomic<bool>& d;
      // Raising the flag in a destructor makes it turn true even when the panic unwinds the
      // closure.
      ~Flag() { d = true; }
    } flag{done};
    platform::panic("worker failed\n2099-01-01 00:00:00 +00:00 [ERROR] forged");
  });
  ASSERT_TRUE(kestrav_test::eventually([&] { return done.load(); }));
  // Waited for separately, since the end of the closure does not by itself show that the record
  // has been written.
  ASSERT_TRUE(kestrav_test::eventually([&] { return fs::exists(path()); }));
  EXPECT_EQ(testing::internal::GetCapturedStderr(), "");
  // One record on one line: the description's line feeds are written as
  // "\x0a" after the designed leading text.
  std::string text = read_file(path());
  auto records = kestrav_test::log_records(text);
  // Must stop the test on failure, because records[0] is read next.
  ASSERT_EQ(records.size(), 1u) << text;
  // The location's file, line and column are matched loosely, so that moving code in this test
  // does not break it.
  EXPECT_TRUE(std::regex_match(
      records[0],
      std::regex(R"(\[ERROR\] panic: panicked at .*log_test\.cc:\d+:\d+:)"
                 R"(\\x0aworker failed\\x0a2099-01-01 00:00:00 \+00:00 \[ERROR\] forged)")))
      << text;
}

}  // namespace
