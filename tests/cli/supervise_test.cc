#include "cli/supervise.h"

#include <gtest/gtest.h>
#include <signal.h>
#include <sys/wait.h>

#include <filesystem>
#include <map>
#include <thread>

#include "fake_api.h"
#include "fake_signals.h"
#include "process_fixture.h"
#include "support/process.h"

namespace cli {
namespace {

using cli_test::FakeApi;
using cli_test::FakeRouteTable;
using cli_test::FakeSignals;
using cli_test::kPython;
using cli_test::Tree;
using kestrav_test::eventually;

// How a shell ends after SIGTERM: killed by it, or exiting with 128+15 when
// its foreground child died of it first.
bool ended_by_term(int status) {
  return (WIFSIGNALED(status) && WTERMSIG(status) == SIGTERM) ||
         (WIFEXITED(status) && WEXITSTATUS(status) == 128 + SIGTERM);
}

bool gone(uint32_t pid) {
  return !std::filesystem::exists("/proc/" + std::to_string(pid));
}

class SuperviseTest : public testing::Test {
 protected:
  SuperviseTest() : client_(ApiEndpoint{"127.0.0.1", api_.port()}, timings()) {}

  static Timings timings() {
    Timings t;
    t.poll_period = 10ms;
    t.kill_grace = 30s;
    return t;
  }

  tl::expected<int, std::string> supervise(ChildProcess& child, Timings t = timings(),
                                           Tools tools = {}) {
    auto count = install_interrupts(signals_);
    EXPECT_TRUE(count);
    Supervision s{claim_, t, std::move(tools)};
    return wait_for_child(child, "dev-server", *count, s);
  }

  // Fires signals from another thread, `delays` apart, while the test waits.
  // A signal is delivered once supervision has installed its handler (a busy
  // machine may start this thread first), as the system would hold it.
  void fire_later(std::vector<std::chrono::milliseconds> delays) {
    firer_ = std::thread([this, delays] {
      for (auto d : delays) {
        std::this_thread::sleep_for(d);
        (void)eventually([&] { return signals_.fire(); }, std::chrono::seconds(10));
      }
    });
  }

  void TearDown() override {
    if (firer_.joinable()) firer_.join();
  }

  std::vector<std::string> deletes() const {
    std::vector<std::string> out;
    for (const auto& r : api_.requests()) {
      if (r.starts_with("DELETE ")) out.push_back(r.substr(0, r.find('\r')));
    }
    return out;
  }

  FakeRouteTable table_;
  FakeApi api_{table_.responder()};
  ApiClient client_;
  RouteClaim claim_{client_, "web", 200ms};
  FakeSignals signals_;
  std::thread firer_;
};

TEST_F(SuperviseTest, ChildExitStatusComesBackWithoutTouchingTheRoute) {
  ASSERT_TRUE(claim_.claim(4000));
  auto before = api_.requests().size();
  Tree child("sh", {"-c", "sleep 0.1; exit 3"});
  auto status = supervise(child.child());
  ASSERT_TRUE(status) << status.error();
  ASSERT_TRUE(WIFEXITED(*status));
  EXPECT_EQ(WEXITSTATUS(*status), 3);
  EXPECT_EQ(api_.requests().size(), before);
  EXPECT_EQ(table_.get("web"), (FakeRouteTable::Entry{4000, true}));
}

TEST_F(SuperviseTest, SignalRemovesTheRouteAndEndsTheWholeTree) {
  Tree child("sh", {"-c", "sleep 30 & (sleep 30 & wait) & wait"});
  std::vector<uint32_t> tree;
  ASSERT_TRUE(eventually([&] {
    tree = descendant_pids(static_cast<uint32_t>(child.pid()));
    return tree.size() == 4;
  }));
  ASSERT_TRUE(claim_.claim(4000));
  fire_later({50ms});
  // The shell's own status depends on whether its `wait` returned before its
  // SIGTERM arrived; what matters is that supervision ends with the tree.
  auto status = supervise(child.child());
  ASSERT_TRUE(status) << status.error();
  EXPECT_EQ(deletes(), std::vector<std::string>{"DELETE /routes/web HTTP/1.1"});
  EXPECT_FALSE(table_.get("web"));
  for (uint32_t pid : tree) EXPECT_TRUE(eventually([&] { return gone(pid); })) << pid;
}

TEST_F(SuperviseTest, TermGoesToTheLastFoundDescendantFirstAndTheChildLast) {
  Tree child("sleep", {"30"});
  std::string c = std::to_string(child.pid());
  // C has A and B; A has A1; B has B1: discovery order C, A, B, B1, A1.
  std::map<std::string, std::string> tree = {
      {c, "900001\n900002\n"}, {"900001", "900011\n"}, {"900002", "900021\n"}};
  std::vector<std::string> kills;
  Tools tools;
  tools.capture = [&](const std::string& program, const std::vector<std::string>& args) {
    EXPECT_EQ(program, "pgrep");
    return tree.count(args.at(1)) ? tree[args[1]] : std::string();
  };
  tools.run = [&](const std::string& program, const std::vector<std::string>& args) {
    EXPECT_EQ(program, "kill");
    kills.push_back(args.at(0) + " " + args.at(1));
    if (args[1] == c) run_tool(program, args);  // only the real child is really signalled
  };
  auto count = install_interrupts(signals_);
  ASSERT_TRUE(count);
  signals_.fire();  // before supervision: noticed at the first look
  Supervision s{claim_, timings(), tools};
  auto status = wait_for_child(child.child(), "sleep", *count, s);
  ASSERT_TRUE(status);
  EXPECT_EQ(kills, (std::vector<std::string>{"-TERM 900011", "-TERM 900021", "-TERM 900002",
                                             "-TERM 900001", "-TERM " + c}));
}

TEST_F(SuperviseTest, AnAlreadyExitedChildStillGetsItsKillAndItsStatus) {
  Tree child("sh", {"-c", "exit 4"});
  child.await_exit();
  std::vector<std::string> kills;
  Tools tools;
  tools.run = [&](const std::string& program, const std::vector<std::string>& args) {
    kills.push_back(args.at(0) + " " + args.at(1));
    run_tool(program, args);
  };
  auto count = install_interrupts(signals_);
  ASSERT_TRUE(count);
  signals_.fire();
  Supervision s{claim_, timings(), tools};
  auto status = wait_for_child(child.child(), "sh", *count, s);
  ASSERT_TRUE(status);
  EXPECT_EQ(WEXITSTATUS(*status), 4);
  EXPECT_EQ(kills, std::vector<std::string>{"-TERM " + std::to_string(child.pid())});
}

const std::string kIgnoreTerm =
    "import signal,time\nsignal.signal(signal.SIGTERM, signal.SIG_IGN)\ntime.sleep(30)\n";

// Whether the process has set SIGTERM to be ignored (its SigIgn mask), so a
// test signals it only once python has got that far.
bool ignores_term(uint32_t pid) {
  std::string status = kestrav_test::read_file("/proc/" + std::to_string(pid) + "/status");
  auto at = status.find("SigIgn:\t");
  if (at == std::string::npos) return false;
  return (std::stoull(status.substr(at + 8, 16), nullptr, 16) >> (SIGTERM - 1)) & 1;
}

TEST_F(SuperviseTest, ASecondSignalKillsAChildThatIgnoresTerm) {
  Tree child(kPython, {"-c", kIgnoreTerm});
  ASSERT_TRUE(eventually([&] { return ignores_term(static_cast<uint32_t>(child.pid())); }));
  fire_later({0ms, 300ms});
  auto started = std::chrono::steady_clock::now();
  auto status = supervise(child.child());
  ASSERT_TRUE(status);
  EXPECT_TRUE(WIFSIGNALED(*status) && WTERMSIG(*status) == SIGKILL);
  auto took = std::chrono::steady_clock::now() - started;
  EXPECT_GE(took, 300ms);
  EXPECT_LT(took, 5s);
}

TEST_F(SuperviseTest, TheGracePeriodEndsAChildThatIgnoresTerm) {
  Tree child(kPython, {"-c", kIgnoreTerm});
  ASSERT_TRUE(eventually([&] { return ignores_term(static_cast<uint32_t>(child.pid())); }));
  Timings t = timings();
  t.kill_grace = 300ms;
  fire_later({0ms});
  auto status = supervise(child.child(), t);
  ASSERT_TRUE(status);
  EXPECT_TRUE(WIFSIGNALED(*status) && WTERMSIG(*status) == SIGKILL);
}

TEST_F(SuperviseTest, AnOrphanThatIgnoresTermIsNotLeftBehind) {
  adopt_orphans();
  kestrav_test::TempDir dir;
  std::string pid_file = dir.path() + "/orphan.pid";
  // The python grandchild ignores SIGTERM; its shell parent dies of it.
  Tree child("sh",
             {"-c", kPython + " -c '" + kIgnoreTerm + "' & echo $! > " + pid_file + "; sleep 30"});
  ASSERT_TRUE(eventually([&] { return kestrav_test::read_file(pid_file).size() > 1; }));
  uint32_t orphan = static_cast<uint32_t>(std::stoul(kestrav_test::read_file(pid_file)));
  ASSERT_TRUE(eventually([&] { return ignores_term(orphan); }));
  Timings t = timings();
  t.kill_grace = 300ms;
  fire_later({0ms});
  auto status = supervise(child.child(), t);
  ASSERT_TRUE(status);
  EXPECT_TRUE(ended_by_term(*status)) << *status;
  EXPECT_TRUE(gone(orphan));
}

TEST_F(SuperviseTest, ReportsHandlerAndWaitFailures) {
  FakeSignals broken("no signal thread");
  auto count = install_interrupts(broken);
  ASSERT_FALSE(count);
  EXPECT_EQ(count.error(), "kestrav could not install signal handler: no signal thread");

  ChildProcess not_ours(1);  // init is nobody's child here
  auto status = supervise(not_ours);
  ASSERT_FALSE(status);
  EXPECT_EQ(status.error(),
            "kestrav could not wait for \"dev-server\": No child processes (os error 10)");
}

}  // namespace
}  // namespace cli
