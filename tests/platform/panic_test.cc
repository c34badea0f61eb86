/*
 * Follows a panic along its possible ends: thrown as an exception with a location and a text,
 * stopped by a wrapper that reports it, or escaping a thread and ending the process. The lock
 * tests use ordinary unwinding to see when a guarded value refuses later users. The checks of
 * system error text and of the descriptor limit stand apart and only compare results.
 */
#include "platform/panic.h"

#include <gtest/gtest.h>

#include <string>
#include <thread>

#include "platform/guarded.h"
#include "platform/limits.h"
#include "platform/os_error.h"

namespace {

TEST(Panic, DescriptionCarriesLocationAndText) {
  try {
    platform::panic("boom");
    FAIL() << "panic returned";
  } catch (const platform::Panic& p) {
    std::string d = p.description();
    EXPECT_EQ(d.rfind("panicked at ", 0), 0u) << d;
    EXPECT_NE(d.find("panic_test.cc:"), std::string::npos) << d;
    EXPECT_EQ(d.substr(d.size() - 6), ":\nboom") << d;
  }
}

TEST(Guarded, UnwindingWhileLockedPoisonsLaterLocks) {
  platform::Guarded<int> value("route state", 1);
  // The exception leaves the block while the lock is still held, so the lock is released by
  // unwinding, and that poisons the value.
  EXPECT_THROW(
      {
        auto lock = value.lock();
        *lock = 2;
        throw std::runtime_error("fail while holding");
      },
      std::runtime_error);
  try {
    auto again = value.lock();
    FAIL() << "poisoned value was locked";
  } catch (const platform::Panic& p) {
    EXPECT_EQ(p.text(), "route state poisoned");
  }
  EXPECT_FALSE(value.try_with([](int&) {}));
}

TEST(Guarded, NormalReleaseDoesNotPoison) {
  platform::Guarded<int> value("x", 0);
  std::thread t([&] {
    // The temporary lock lasts to the end of the full expression, so the increment happens under
    // it.
    for (int i = 0; i < 1000; ++i) ++*value.lock();
  });
  for (int i = 0; i < 1000; ++i) ++*value.lock();
  t.join();
  EXPECT_EQ(*value.lock(), 2000);
}

TEST(RunCatching, ReportsPanicAndSwallowsIt) {
  std::string reported;
  platform::set_panic_reporter([&](const std::string& d) { reported = d; });
  EXPECT_FALSE(platform::run_catching([] { platform::panic("in thread"); }));
  EXPECT_NE(reported.find(":\nin thread"), std::string::npos);
  EXPECT_TRUE(platform::run_catching([] {}));
  // The reporter holds a reference to a local string, so it must be gone before the test returns.
  platform::set_panic_reporter(nullptr);
}

TEST(TerminateHandler, EscapingPanicExitsWith101) {
  // The block runs in a child process, which keeps the handler and the exit out of this one.
  EXPECT_EXIT(
      {
        platform::install_terminate_handler();
        std::thread([] { platform::panic("escaped"); }).join();
      },
      testing::ExitedWithCode(101), "panicked at .*:\nescaped");
}

TEST(OsError, SystemTextWithNumber) {
  EXPECT_EQ(platform::os_error_text(111), "Connection refused (os error 111)");
  EXPECT_EQ(platform::os_error_text(98), "Address already in use (os error 98)");
}

TEST(OpenFileLimit, RaisesTowardsTargetCappedAtHardNeverLowers) {
  struct Case {
    rlim_t soft, hard, target;
    std::optional<rlim_t> want;
  };
  // The first row wants 10240 but the hard limit allows 4096, so 4096 it is; no value means the
  // soft limit stays.
  const std::vector<Case> cases = {
      {256, 4096, 10240, 4096},
      {256, RLIM_INFINITY, 10240, 10240},
      {10240, 1048576, 10240, std::nullopt},
      {65536, 1048576, 10240, std::nullopt},
      {RLIM_INFINITY, RLIM_INFINITY, 10240, std::nullopt},
  };
  for (const auto& c : cases) {
    EXPECT_EQ(platform::raised_soft_limit(c.soft, c.hard, c.target), c.want)
        << c.soft << "/" << c.hard;
  }
}

}  // namespace
