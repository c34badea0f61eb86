// The shell of a run without a display: it runs the setup step, then waits
// for a stop signal or `quit`.
#include "app/headless_shell.h"

#include <gtest/gtest.h>
#include <signal.h>

#include <thread>

#include "platform/panic.h"

namespace {

TEST(HeadlessShell, QuitEndsTheLoopWithItsCode) {
  app::HeadlessShell shell;
  bool set_up = false;
  std::thread quitter;
  app::ShellHandlers handlers;
  handlers.setup = [&]() -> tl::expected<void, std::string> {
    set_up = true;
    quitter = std::thread([&] { shell.quit(3); });
    return {};
  };
  EXPECT_EQ(shell.run(handlers), 3);
  quitter.join();
  EXPECT_TRUE(set_up);
}

TEST(HeadlessShell, AStopSignalEndsTheLoopWithCodeZero) {
  app::HeadlessShell shell;
  app::ShellHandlers handlers;
  // Sent while the setup step runs: it waits until the loop takes it.
  handlers.setup = []() -> tl::expected<void, std::string> {
    ::kill(::getpid(), SIGTERM);
    return {};
  };
  EXPECT_EQ(shell.run(handlers), 0);
}

TEST(HeadlessShell, HasNoWindowsAndDropsMainThreadWork) {
  app::HeadlessShell shell;
  EXPECT_FALSE(shell.has_display());
  EXPECT_FALSE(shell.window_visible("main"));
  EXPECT_FALSE(shell.show_window("main"));
  EXPECT_EQ(shell.create_window({}).error(), "no display to open a window on");
  bool ran = false;
  shell.post_main([&] { ran = true; });
  EXPECT_FALSE(shell.run_job([&] { ran = true; }));
  EXPECT_FALSE(ran);
}

TEST(HeadlessShell, AFailedSetupIsFatal) {
  app::HeadlessShell shell;
  app::ShellHandlers handlers;
  handlers.setup = []() -> tl::expected<void, std::string> {
    return tl::unexpected(std::string("no menu"));
  };
  try {
    shell.run(handlers);
    ADD_FAILURE() << "no panic";
  } catch (const platform::Panic& p) {
    EXPECT_EQ(p.text(), "Failed to setup app: no menu");
  }
}

}  // namespace
