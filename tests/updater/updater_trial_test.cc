// The programs of an unpacked release, tried before the swap as this
// machine will run them: programs that the header check passes but that do
// not start here (a newer C library, a missing loader or library, no
// program headers, a shared object, a crash, a hang, a module that does not
// load) are refused with their reason; programs that start pass, the
// build's own among them; the program runs apart from the user's session;
// nothing it starts outlives the trial, which the stop ends at once.
#include "updater/updater_trial.h"

#include <elf.h>
#include <fmt/format.h>
#include <gtest/gtest.h>
#include <signal.h>

#include <atomic>
#include <chrono>
#include <cstddef>
#include <cstdlib>
#include <filesystem>
#include <map>
#include <sstream>
#include <string>
#include <thread>
#include <vector>

#include "app_config.h"
#include "support/process.h"
#include "update_fixture.h"

namespace kestrav_test {
namespace {

namespace fs = std::filesystem;

// A header that is this machine's but leads to no program: no program
// headers at all.
std::string header_without_programs() {
  std::string header = elf_file("");
  header[offsetof(Elf64_Ehdr, e_phnum)] = 0;
  header[offsetof(Elf64_Ehdr, e_phnum) + 1] = 0;
  return header;
}

// Expects each process gone; one that is not fails the test and is killed.
void expect_gone(const std::vector<pid_t>& pids, const std::string& what) {
  for (pid_t pid : pids) {
    if (process_gone(pid)) continue;
    ADD_FAILURE() << what << ": process " << pid << " outlived the trial";
    ::kill(pid, SIGKILL);
  }
}

// The processes that run a program of `tree`.
std::vector<pid_t> running_from(const std::string& tree) {
  std::vector<pid_t> pids;
  std::error_code ec;
  for (auto it = fs::directory_iterator("/proc", ec); !ec && it != fs::end(it); it.increment(ec)) {
    const std::string name = it->path().filename();
    if (name.find_first_not_of("0123456789") != std::string::npos) continue;
    std::error_code link_ec;
    const std::string exe = fs::read_symlink(it->path() / "exe", link_ec).string();
    if (!link_ec && exe.starts_with(tree + "/")) pids.push_back(std::stoi(name));
  }
  return pids;
}

// The pid that `record` holds after `word`, 0 when none.
pid_t recorded_after(const std::string& record, const std::string& word) {
  std::istringstream lines(fs::exists(record) ? read_file(record) : "");
  for (std::string line; std::getline(lines, line);) {
    if (line.starts_with(word + " ")) return std::stoi(line.substr(word.size() + 1));
  }
  return 0;
}

// The programs of an unpacked release are tried as this machine will run
// them: the header check passes programs that still cannot start here.
class Trial : public testing::Test {
 protected:
  // A release tree of `files` (name: contents, executable), fresh each time.
  std::string tree(const std::map<std::string, std::string>& files) {
    const std::string dir = fmt::format("{}/tree{}", dir_.path(), ++trees_);
    fs::create_directories(dir);
    for (const auto& [name, contents] : files) {
      write_file(dir + "/" + name, contents);
      fs::permissions(dir + "/" + name, fs::perms(0755));
    }
    return dir;
  }
  std::string program(const std::string& version, const std::string& behaviour = "") const {
    return release_program(version, record_, behaviour);
  }

  TempDir dir_;
  std::string record_ = dir_.path() + "/record";
  int trees_ = 0;
};

TEST_F(Trial, ProgramsThatDoNotStartHereAreRefusedWithTheirReason) {
  const std::string runs = program("2.0.0");
  struct Case {
    const char* what;
    std::map<std::string, std::string> files;
    // The error, with "<tree>" for the tree's path: its beginning, and a
    // part of the rest (the loader's wording that the C library chooses).
    std::string starts;
    std::string holds;
  } cases[] = {
      {"newer C library",
       {{"kestrav", unrunnable(Unrunnable::NeedsNewerLibc)}},
       "update archive's `kestrav` does not run here: exit status: 1: <tree>/kestrav: ",
       "libc.so.6: version `GLIBC_2.99' not found (required by <tree>/kestrav)"},
      {"missing loader",
       {{"kestrav", unrunnable(Unrunnable::ForeignLoader)}},
       "update archive's `kestrav` does not run here: cannot start it (its loader "
       "/lib/ld-musl-x86_64.so.1 is missing): No such file or directory (os error 2)",
       ""},
      {"missing library",
       {{"kestrav", unrunnable(Unrunnable::NeedsAbsentLib)}},
       "update archive's `kestrav` does not run here: exit status: 127: <tree>/kestrav: error "
       "while loading shared libraries: libupdate_absent_library.so: cannot open shared object "
       "file: No such file or directory",
       ""},
      {"no program headers",
       {{"kestrav", header_without_programs()}},
       "update archive's `kestrav` does not run here: cannot start it: Exec format error (os "
       "error 8)",
       ""},
      {"a shared library",
       {{"kestrav", unrunnable(Unrunnable::SharedObject)}},
       "update archive's `kestrav` does not run here: signal: ",
       ""},
      {"crashing at start",
       {{"kestrav", program("2.0.0", "crash")}},
       "update archive's `kestrav` does not run here: signal: 11 (SIGSEGV)",
       ""},
      {"not checking itself",
       {{"kestrav", program("2.0.0", "silent")}},
       "update archive's `kestrav` does not run here: it printed nothing instead of `kestrav "
       "update check: 2.0.0, no desktop module`",
       ""},
      {"another version",
       {{"kestrav", program("1.0.9")}},
       "update archive's `kestrav` says it is version 1.0.9, not 2.0.0",
       ""},
      {"a program as the module",
       {{"kestrav", runs}, {"kestrav-desktop.so", unrunnable(Unrunnable::PieExecutable)}},
       "update archive's `kestrav-desktop.so` does not load here: <tree>/kestrav-desktop.so: "
       "cannot dynamically load position-independent executable",
       ""},
      {"a module without the entry",
       {{"kestrav", runs}, {"kestrav-desktop.so", unrunnable(Unrunnable::SharedObject)}},
       "update archive's `kestrav-desktop.so` does not load here: <tree>/kestrav-desktop.so: "
       "undefined symbol: kestrav_start_desktop",
       ""},
      {"a launcher of headers only",
       {{"kestrav", runs}, {"kestrav-cli", header_without_programs()}},
       "update archive's `kestrav-cli` does not run here: cannot start it: Exec format error (os "
       "error 8)",
       ""},
      {"a launcher needing a newer C library",
       {{"kestrav", runs}, {"kestrav-cli", unrunnable(Unrunnable::NeedsNewerLibc)}},
       "update archive's `kestrav-cli` does not run here: exit status: 1: <tree>/kestrav-cli: ",
       "version `GLIBC_2.99' not found"},
      {"a launcher of another version",
       {{"kestrav", runs}, {"kestrav-cli", program("1.0.9")}},
       "update archive's `kestrav-cli` says it is version 1.0.9, not 2.0.0",
       ""},
  };
  for (const auto& c : cases) {
    const std::string dir = tree(c.files);
    auto with_tree = [&](std::string text) {
      for (size_t at; (at = text.find("<tree>")) != std::string::npos;) text.replace(at, 6, dir);
      return text;
    };
    auto tried = app::try_release_programs(dir, "kestrav", "2.0.0", {std::chrono::seconds(10)});
    ASSERT_FALSE(tried) << c.what;
    EXPECT_TRUE(tried.error().starts_with(with_tree(c.starts))) << c.what << ": " << tried.error();
    EXPECT_NE(tried.error().find(with_tree(c.holds)), std::string::npos)
        << c.what << ": " << tried.error();
  }
  EXPECT_FALSE(fs::exists(record_));
}

TEST_F(Trial, ProgramsThatStartHerePass) {
  const std::string runs = program("2.0.0");
  for (const auto& files : std::vector<std::map<std::string, std::string>>{
           {{"kestrav", runs}},
           {{"kestrav", runs}, {"kestrav-cli", runs}, {"kestrav-desktop.so", release_module()}},
           // Build metadata does not count.
           {{"kestrav", program("2.0.0+b7")}, {"kestrav-cli", program("2.0.0+other")}},
       }) {
    auto tried = app::try_release_programs(tree(files), "kestrav", "2.0.0");
    EXPECT_TRUE(tried) << tried.error();
  }
  EXPECT_FALSE(fs::exists(record_));
}

// The build's own programs pass, the application in its check mode loading
// its desktop module as start-up does.
TEST_F(Trial, TheBuildsOwnProgramsPass) {
  if (!fs::exists(std::string(KESTRAV_BIN_DIR) + "/kestrav")) {
    GTEST_SKIP() << "the application is not built";
  }
  std::map<std::string, std::string> built;
  for (const char* name : {"kestrav", "kestrav-cli", "kestrav-desktop.so"}) {
    const std::string path = std::string(KESTRAV_BIN_DIR) + "/" + name;
    if (fs::exists(path)) built[name] = read_file(path);
  }
  ASSERT_TRUE(built.contains("kestrav") && built.contains("kestrav-cli"));
  auto tried = app::try_release_programs(tree(built), "kestrav", std::string(app_config::kVersion));
  EXPECT_TRUE(tried) << tried.error();
}

// A program that never ends, and what it started, are ended at the bound.
TEST_F(Trial, AProgramThatHangsIsEndedWithWhatItStartedAtTheBound) {
  const auto started = std::chrono::steady_clock::now();
  auto tried = app::try_release_programs(tree({{"kestrav", program("2.0.0", "hang")}}), "kestrav",
                                         "2.0.0", {std::chrono::milliseconds(300)});
  ASSERT_FALSE(tried);
  EXPECT_EQ(tried.error(),
            "update archive's `kestrav` does not run here: it did not end within 300 ms");
  EXPECT_LT(std::chrono::steady_clock::now() - started, std::chrono::seconds(5));
  // "<pid> <child's pid>"
  std::istringstream pids(read_file(record_));
  pid_t pid = 0, child = 0;
  ASSERT_TRUE(pids >> pid >> child) << read_file(record_);
  EXPECT_TRUE(eventually([&] { return process_gone(pid) && process_gone(child); },
                         std::chrono::seconds(5)));
}

// Nothing the programs start outlives the trial, whether it passes or not:
// not a child in a session of its own, nor a daemon whose parent has
// ended, the launcher's as well as the application's, nor what a program
// that crashes or hangs leaves, nor processes that all fork without end
// (as root, where the program can bound them by another user's limit).
TEST_F(Trial, NothingTheProgramsStartOutlivesIt) {
  const std::string runs = program("2.0.0");
  struct Case {
    const char* what;
    std::map<std::string, std::string> files;
    bool passes;
    size_t processes;  // that it records
  } cases[] = {
      {"a child in a session of its own", {{"kestrav", program("2.0.0", "setsid")}}, true, 1},
      {"a daemon", {{"kestrav", program("2.0.0", "daemon")}}, true, 1},
      {"the launcher's",
       {{"kestrav", runs}, {"kestrav-cli", program("2.0.0", "setsid daemon")}},
       true,
       2},
      {"a program that crashes", {{"kestrav", program("2.0.0", "setsid crash")}}, false, 1},
      {"a program that hangs", {{"kestrav", program("2.0.0", "setsid daemon hang")}}, false, 4},
      {"a fork loop",
       {{"kestrav", program("2.0.0", "fork loop")}},
       true,
       ::geteuid() == 0 ? 1u : 0u},
  };
  for (const auto& c : cases) {
    fs::remove(record_);
    const std::string dir = tree(c.files);
    const auto started = std::chrono::steady_clock::now();
    auto tried =
        app::try_release_programs(dir, "kestrav", "2.0.0", {std::chrono::milliseconds(1000)});
    EXPECT_EQ(static_cast<bool>(tried), c.passes)
        << c.what << ": " << (tried ? "passed" : tried.error());
    EXPECT_LT(std::chrono::steady_clock::now() - started, 10s) << c.what;
    const auto pids = recorded_pids(record_);
    EXPECT_EQ(pids.size(), c.processes) << c.what;
    expect_gone(pids, c.what);
    expect_gone(running_from(dir), c.what);
  }
}

// A program that stops its keeper (SIGSTOP) is refused, within a bound:
// the keeper, let go on, ends what it left, and one that is stopped again
// and again is killed rather than waited for. So is one that kills its
// keeper, whose child then escapes (updater_keeper.h). Each program prints
// the right line and exits 0, yet nothing counts it as passed.
TEST_F(Trial, AProgramThatStopsItsKeeperIsRefusedInTime) {
  struct Case {
    const char* what;
    std::string behaviour;
    std::string error_starts;
    bool nothing_left;  // the keeper ended all; else it was killed
  } cases[] = {
      {"stopped once", "setsid stop keeper",
       "update archive's `kestrav` does not run here: it did not end within 300 ms", true},
      {"stopped again and again", "stop keeper always",
       "update archive's `kestrav` does not run here: ", false},
      {"killed", "setsid kill keeper",
       "update archive's `kestrav` does not run here: its keeper ended with signal: 9 (SIGKILL)",
       false},
  };
  for (const auto& c : cases) {
    fs::remove(record_);
    const std::string dir = tree({{"kestrav", program("2.0.0", c.behaviour)}});
    std::atomic<bool> done{false};
    tl::expected<void, std::string> tried;
    const auto started = std::chrono::steady_clock::now();
    std::thread trial([&] {
      app::TrialSettings settings{std::chrono::milliseconds(300)};
      settings.end_timeout = std::chrono::milliseconds(1000);
      tried = app::try_release_programs(dir, "kestrav", "2.0.0", settings);
      done = true;
    });
    const bool ended = eventually([&] { return done.load(); }, 15s);
    // However it went, the test leaves nothing stopped or running.
    if (pid_t stopper = recorded_after(record_, "stopper")) ::kill(stopper, SIGKILL);
    if (!ended) {
      ADD_FAILURE() << c.what << ": the trial waits for its stopped keeper";
      if (pid_t keeper = recorded_after(record_, "keeper")) ::kill(keeper, SIGCONT);
    }
    trial.join();
    EXPECT_LT(std::chrono::steady_clock::now() - started, 8s) << c.what;
    ASSERT_FALSE(tried) << c.what;
    EXPECT_TRUE(tried.error().starts_with(c.error_starts)) << c.what << ": " << tried.error();
    if (c.nothing_left) {
      ASSERT_EQ(recorded_pids(record_).size(), 1u) << c.what << ": " << read_file(record_);
      expect_gone(recorded_pids(record_), c.what);
    }
    for (pid_t pid : running_from(dir)) ::kill(pid, SIGKILL);
    for (pid_t pid : recorded_pids(record_)) ::kill(pid, SIGKILL);
  }
}

// What the keeper could not end within its bound refuses the release, even
// though the program itself passed its check.
TEST_F(Trial, WhatTheKeeperCannotEndInItsBoundRefusesTheRelease) {
  app::TrialSettings settings{std::chrono::seconds(10)};
  settings.end_timeout = std::chrono::milliseconds(0);
  auto tried = app::try_release_programs(tree({{"kestrav", program("2.0.0", "setsid")}}), "kestrav",
                                         "2.0.0", settings);
  EXPECT_EQ(tried ? "passed" : tried.error(),
            "update archive's `kestrav` does not run here: it left processes running that its "
            "keeper could not end");
  // Past its bound the child is no longer the keeper's to end.
  for (pid_t pid : recorded_pids(record_)) ::kill(pid, SIGKILL);
}

// When the application quits during a trial, the stop ends the program and
// everything it started at once, and its temporary home goes.
TEST_F(Trial, TheStopEndsItAndEverythingItStarted) {
  app::UpdateStop stop;
  tl::expected<void, std::string> tried;
  const std::string dir = tree({{"kestrav", program("2.0.0", "report setsid hang")}});
  const auto started = std::chrono::steady_clock::now();
  std::thread trial([&] {
    tried = app::try_release_programs(dir, "kestrav", "2.0.0", {std::chrono::seconds(20)}, &stop);
  });
  // It hangs once it has left its child behind.
  const bool hanging = eventually([&] { return recorded_pids(record_).size() == 3; }, 10s);
  stop.stop();
  trial.join();
  ASSERT_TRUE(hanging) << read_file(record_);
  EXPECT_EQ(tried ? "passed" : tried.error(), app::kUpdateStopped);
  EXPECT_LT(std::chrono::steady_clock::now() - started, 10s);
  expect_gone(recorded_pids(record_), "stopped");
  const std::string home = recorded_home(record_);
  EXPECT_TRUE(home.find("kestrav-update-check-") != std::string::npos) << home;
  EXPECT_FALSE(fs::exists(home));
}

// Even a program that ignored its check mode could not reach the user's
// session, files or terminal.
TEST_F(Trial, TheProgramRunsApartFromTheUsersSession) {
  struct Variable {
    const char* name;
    const char* value;
  } ours[] = {{"DISPLAY", ":0"},
              {"WAYLAND_DISPLAY", "wayland-0"},
              {"DBUS_SESSION_BUS_ADDRESS", "unix:path=/run/user/1000/bus"},
              {"XDG_RUNTIME_DIR", "/run/user/1000"},
              {"XDG_CONFIG_HOME", "/home/user/.config"},
              {"KESTRAV_BACKEND_URL", "https://backend.example"}};
  for (const auto& v : ours) ASSERT_EQ(::setenv(v.name, v.value, 1), 0);
  auto tried = app::try_release_programs(tree({{"kestrav", program("2.0.0", "report")}}), "kestrav",
                                         "2.0.0");
  for (const auto& v : ours) ::unsetenv(v.name);
  ASSERT_TRUE(tried) << tried.error();

  std::map<std::string, std::string> env;
  std::istringstream lines(read_file(record_));
  for (std::string line; std::getline(lines, line);) {
    size_t eq = line.find('=');
    if (eq != std::string::npos) env[line.substr(0, eq)] = line.substr(eq + 1);
  }
  const std::string home = env["HOME"];
  ASSERT_TRUE(home.find("kestrav-update-check-") != std::string::npos) << home;
  EXPECT_FALSE(fs::exists(home)) << "the temporary home is removed";
  std::map<std::string, std::string> expected{
      {"HOME", home},
      {"XDG_RUNTIME_DIR", home},
      {"DBUS_SESSION_BUS_ADDRESS", "unix:path=" + home + "/no-session-bus"},
      {"KESTRAV_DISABLE_UPDATER", "1"},
      {"KESTRAV_CLI_AUTO_LAUNCH", "0"},
      {"KESTRAV_UPDATE_CHECK", "1"},
      {"PATH", std::getenv("PATH")},
  };
  // A checked build's own settings pass through.
  for (const char* name : {"LD_LIBRARY_PATH", "ASAN_OPTIONS", "LSAN_OPTIONS", "UBSAN_OPTIONS"}) {
    if (const char* value = std::getenv(name)) expected[name] = value;
  }
  EXPECT_EQ(env, expected);
  EXPECT_NE(read_file(record_).find("\nstdin /dev/null\nown process group yes\n"),
            std::string::npos)
      << read_file(record_);
}

}  // namespace
}  // namespace kestrav_test
