/*
 * Runs the launcher inside the test process against a fake local API, with its output, signals and
 * application start replaced by hooks in LauncherEnv. The commands it launches are real processes.
 * Most tests set up a fake, point env_ at it, call launcher_main and then compare the exit code,
 * the captured text and the requests or routes left behind. Fake servers and signal threads run
 * beside the launcher, so the order in which hooks fire and threads are joined matters.
 */
#include "cli/launcher.h"

#include <gtest/gtest.h>
#include <sys/wait.h>

#include <memory>
#include <thread>

#include "fake_api.h"
#include "fake_signals.h"
#include "platform/net.h"
#include "process_fixture.h"

namespace cli {
namespace {

using cli_test::FakeApi;
using cli_test::FakeRouteTable;
using cli_test::FakeSignals;

// A loopback port with nobody listening (free once the probe server closes).
uint16_t unused_port() {
  FakeApi probe;
  return probe.port();
}

std::vector<std::string> request_lines(const FakeApi& api) {
  std::vector<std::string> lines;
  for (const auto& r : api.requests()) {
    std::string line = r.substr(0, r.find('\r'));
    auto body = r.find("\r\n\r\n");
    if (body != std::string::npos && body + 4 < r.size()) line += " " + r.substr(body + 4);
    lines.push_back(line);
  }
  return lines;
}

class LauncherTest : public testing::Test {
 protected:
  // Short intervals keep the waiting tests quick. The default launch hook counts its calls and
  // reports success without starting anything, so a test that wants an application to appear has
  // to supply its own.
  LauncherTest() {
    env_.timings.probe_interval = 20ms;
    env_.timings.launch_window = 600ms;
    env_.timings.detect_pass_interval = 20ms;
    env_.timings.detect_window = 5s;
    env_.timings.poll_period = 10ms;
    env_.signals = &signals_;
    env_.out = [this](std::string_view s) { out_ += s; };
    env_.err = [this](std::string_view s) { err_ += s; };
    env_.launch_app = [this]() -> tl::expected<void, std::string> {
      ++launches_;
      return {};
    };
    env_.auto_launch = [] { return true; };
  }

  // Has to come before launcher_main or the building of an ApiClient, as both take the endpoint
  // from env_.
  void use(const FakeApi& api) { env_.endpoint.port = api.port(); }

  LauncherEnv env_;
  FakeSignals signals_;
  std::string out_, err_;
  int launches_ = 0;
};

TEST_F(LauncherTest, MainWritesHelpVersionAndArgumentErrors) {
  struct Case {
    std::vector<std::string> args;
    int code;
    std::string out, err;
  };
  // The name of 64 letters is one over the limit of 63. "!!" fails differently, because nothing is
  // left of it that could form a name.
  const std::vector<Case> cases = {
      {{}, 0, "", help_text()},
      {{"-h"}, 0, "", help_text()},
      {{"--help", "x"}, 0, "", help_text()},
      {{"-V", "extra"}, 0, "kestrav " KESTRAV_VERSION "\n", ""},
      {{"--version"}, 0, "kestrav " KESTRAV_VERSION "\n", ""},
      {{"web"}, 1, "", "Usage: kestrav <name> [--port <port>] <command> [...args]\n"},
      {{"web", "--port", "0", "npm"}, 1, "", "kestrav expected a valid port after --port\n"},
      {{"web", "-p"}, 1, "", "kestrav expected a valid port after -p\n"},
      {{"web", "--port="}, 1, "", "kestrav expected a valid port after --port\n"},
      {{"!!", "npm"}, 1, "", "kestrav route name must include at least one letter or number\n"},
      {{std::string(64, 'a'), "npm"},
       1,
       "",
       "kestrav route name must be at most 63 characters long\n"},
  };
  for (const auto& c : cases) {
    // The hooks append, so text from the previous case would otherwise add up.
    out_.clear();
    err_.clear();
    EXPECT_EQ(launcher_main(c.args, env_), c.code) << c.args.size();
    EXPECT_EQ(out_, c.out);
    EXPECT_EQ(err_, c.err);
  }
}

TEST_F(LauncherTest, AnyAnswerMeansTheAppRuns) {
  // A refusal and even bytes that are not HTTP show that something listens on the port, so no
  // start is attempted.
  for (std::string answer :
       {"HTTP/1.1 200 OK\r\n\r\n{\"routes\":[]}", "HTTP/1.1 403 Forbidden\r\n\r\n", "garbage"}) {
    FakeApi api(FakeApi::raw(answer));
    use(api);
    ApiClient client(env_.endpoint, env_.timings);
    EXPECT_TRUE(ensure_app_running(client, env_)) << answer;
  }
  EXPECT_EQ(launches_, 0);
  EXPECT_EQ(err_, "");
}

TEST_F(LauncherTest, WithAutomaticStartOffTheUserIsToldToStartIt) {
  // Nothing listens there, so the probe is refused and the launcher has to decide whether to start
  // the application.
  env_.endpoint.port = unused_port();
  env_.auto_launch = [] { return false; };
  EXPECT_EQ(launcher_main({"web", "true"}, env_), 1);
  EXPECT_EQ(err_, "Kestrav dev app is not running.\nStart it with: make dev\n\n");
  EXPECT_EQ(launches_, 0);
}

TEST_F(LauncherTest, StartsTheAppAndWaitsUntilItAnswers) {
  uint16_t port = unused_port();
  env_.endpoint.port = port;
  std::unique_ptr<FakeApi> app;
  std::thread starter;
  auto launched_at = std::chrono::steady_clock::now();
  env_.launch_app = [&]() -> tl::expected<void, std::string> {
    ++launches_;
    launched_at = std::chrono::steady_clock::now();
    // The hook returns at once and the API opens 200 ms later, within the launch window of 600 ms.
    // At 20 ms apart, up to about ten probes are refused in between.
    starter = std::thread([&] {
      std::this_thread::sleep_for(200ms);
      app = std::make_unique<FakeApi>(FakeApi::ok_json("{\"routes\":[]}"), port);
    });
    return {};
  };
  ApiClient client(env_.endpoint, env_.timings);
  auto ready = ensure_app_running(client, env_);
  // Joined before the first ASSERT, which may leave the test: destroying a joinable thread ends
  // the process. The join also makes it safe to read app, which the thread assigns.
  starter.join();
  ASSERT_TRUE(ready) << ready.error();
  EXPECT_GE(std::chrono::steady_clock::now() - launched_at, 200ms);
  EXPECT_EQ(launches_, 1);
  EXPECT_EQ(err_, "kestrav: Kestrav is not running; trying to start it...\n");
  // Probes 20 ms apart, so a handful came before the one that got through.
  EXPECT_EQ(app->requests().size(), 1u);
}

TEST_F(LauncherTest, GivesUpAfterTheLaunchWindowWithTheLastError) {
  env_.endpoint.port = unused_port();
  auto started = std::chrono::steady_clock::now();
  // The default hook reports success but nothing ever listens, so the launcher probes until the
  // window has run out.
  EXPECT_EQ(launcher_main({"web", "true"}, env_), 1);
  EXPECT_GE(std::chrono::steady_clock::now() - started, env_.timings.launch_window);
  EXPECT_EQ(err_, std::string(kStartingText) +
                      readiness_failure_text(env_.endpoint, "Connection refused (os error 111)") +
                      "\n");
  EXPECT_NE(err_.find("Start it manually with `make dev` during development"), std::string::npos);
}

TEST_F(LauncherTest, ALaunchErrorIsTheLastError) {
  env_.endpoint.port = unused_port();
  // The failed start explains more than the refused probes around it, so its message is the one
  // that must be shown as the last error.
  env_.launch_app = []() -> tl::expected<void, std::string> {
    return tl::unexpected(
        std::string("could not run /x/kestrav: No such file or directory (os error 2)"));
  };
  EXPECT_EQ(launcher_main({"web", "true"}, env_), 1);
  EXPECT_NE(err_.find("Last error: could not run /x/kestrav: No such file or directory (os error "
                      "2)\n\n"),
            std::string::npos)
      << err_;
}

TEST_F(LauncherTest, ConnectionErrorsAreRecognisedByTheirWording) {
  struct Case {
    std::string error;
    bool connection;
  };
  // Refused, unreachable and timed out all mean that no connection came about. After a reset or an
  // HTTP status there had been one, so those do not count.
  const std::vector<Case> cases = {
      {"Connection refused (os error 111)", true},
      {"No route to host (os error 113)", true},
      {"Connection timed out (os error 110)", true},
      {"HTTP 404", false},
      {"stream did not contain valid UTF-8", false},
      {"Connection reset by peer (os error 104)", false},
  };
  for (const auto& c : cases) EXPECT_EQ(is_connection_error(c.error), c.connection) << c.error;
}

TEST_F(LauncherTest, AutoLaunchSwitchIsExactAndCaseSensitive) {
  struct Case {
    const char* value;
    bool launch;
  };
  // Just "0", "false" and "no" switch it off. Unset, empty, a capital letter or a trailing space
  // all leave it on.
  const std::vector<Case> cases = {{nullptr, true}, {"0", false}, {"false", false},
                                   {"no", false},   {"No", true}, {"1", true},
                                   {"yes", true},   {"", true},   {"no ", true}};
  for (const auto& c : cases) {
    if (c.value)
      ::setenv("KESTRAV_CLI_AUTO_LAUNCH", c.value, 1);
    else
      ::unsetenv("KESTRAV_CLI_AUTO_LAUNCH");
    EXPECT_EQ(should_auto_launch_app(), c.launch) << (c.value ? c.value : "<unset>");
  }
}

TEST_F(LauncherTest, ExplicitPortRegistersFirstAndPassesTheExitCodeOn) {
  FakeRouteTable table;
  FakeApi api(table.responder());
  use(api);
  // "My App" is registered as "my-app", and that form is used in the address, in the POST and in
  // the DELETE.
  EXPECT_EQ(launcher_main({"My App", "--port", "4000", "sh", "-c", "exit 3"}, env_), 3);
  EXPECT_EQ(out_, "kestrav registered http://my-app.localhost -> 127.0.0.1:4000\n");
  // Probe, the name's route before registering, and again before removing.
  EXPECT_EQ(request_lines(api), (std::vector<std::string>{
                                    "GET /routes HTTP/1.1",
                                    "GET /routes HTTP/1.1",
                                    "POST /routes HTTP/1.1 {\"name\":\"my-app\",\"port\":4000}",
                                    "GET /routes HTTP/1.1",
                                    "DELETE /routes/my-app HTTP/1.1",
                                }));
  EXPECT_FALSE(table.get("my-app"));
}

TEST_F(LauncherTest, DetectedPortIsRegisteredWhileTheCommandRuns) {
  // The server listens until a route is registered: the fake API then
  // connects to its port, and the server ends once it has accepted that.
  // (The time-out only ends a server whose route never comes.)
  FakeRouteTable table;
  // The connection is closed again as soon as it is made. That is enough, since the kernel has
  // queued it for the server's accept(). The hook runs before the POST is answered, so the
  // launcher may see its command end right after registering.
  table.after_register = [](const std::string&) { (void)platform::connect_tcp("127.0.0.1", 5179); };
  FakeApi api(table.responder());
  use(api);
  auto code =
      launcher_main({"web", cli_test::kPython, "-c",
                     "import socket\ns=socket.socket(); s.bind(('127.0.0.1',5179)); s.listen()\n"
                     "s.settimeout(30); s.accept()\n"},
                    env_);
  EXPECT_EQ(code, 0);
  EXPECT_EQ(out_, "kestrav registered http://web.localhost -> 127.0.0.1:5179\n");
  EXPECT_EQ(request_lines(api), (std::vector<std::string>{
                                    "GET /routes HTTP/1.1",
                                    "GET /routes HTTP/1.1",
                                    "POST /routes HTTP/1.1 {\"name\":\"web\",\"port\":5179}",
                                    "GET /routes HTTP/1.1",
                                    "DELETE /routes/web HTTP/1.1",
                                }));
}

TEST_F(LauncherTest, AChildThatEndsBeforeListeningGetsTheGuessAndASignalGivesOne) {
  FakeApi api;
  use(api);
  // For sh the word after the script is just $0 and changes nothing. The launcher's guess looks at
  // the command's words, though, and "vite" gives 5173. The shell kills itself without listening,
  // so that guess is registered, and death by a signal gives code 1.
  EXPECT_EQ(launcher_main({"web", "sh", "-c", "kill -TERM $$", "vite"}, env_), 1);
  EXPECT_EQ(out_, "kestrav registered http://web.localhost -> 127.0.0.1:5173\n");
}

TEST_F(LauncherTest, FailedRegistrationAfterDetectionIsNotFatal) {
  // Answers the probe and the route lookups normally and refuses the registration alone.
  FakeApi api([](const std::string& request) -> std::string {
    if (request.starts_with("POST")) return "HTTP/1.1 400 Bad Request\r\n\r\n";
    return "HTTP/1.1 200 OK\r\n\r\n{}";
  });
  use(api);
  // The command never listens, so a guessed port is sent and refused with 400. The launcher
  // reports that and still passes on the command's own code.
  EXPECT_EQ(launcher_main({"web", "sh", "-c", "exit 5"}, env_), 5);
  EXPECT_EQ(out_, "");
  EXPECT_EQ(err_, "kestrav could not reach the menubar app at 127.0.0.1:" +
                      std::to_string(api.port()) + ". Start the Kestrav app first.\nHTTP 400\n");
  // It never held the name, so it removes nothing.
  for (const auto& line : request_lines(api)) EXPECT_FALSE(line.starts_with("DELETE")) << line;
}

TEST_F(LauncherTest, ACommandThatCannotStartKeepsTheExplicitRoute) {
  FakeApi api;
  use(api);
  // After "--" the option -p is taken as the command itself, with 3000 as its argument, and no
  // program has that name.
  EXPECT_EQ(launcher_main({"web", "--", "-p", "3000"}, env_), 1);
  EXPECT_EQ(err_, "kestrav could not start \"-p\": No such file or directory (os error 2)\n");
  // Here -p is the launcher's option. The route is registered before the start is tried, and the
  // failed start does not take it back.
  EXPECT_EQ(launcher_main({"web", "-p", "3000", "/nonexistent/dev"}, env_), 1);
  auto lines = request_lines(api);
  ASSERT_FALSE(lines.empty());
  EXPECT_TRUE(lines.back().starts_with("POST /routes"));  // no DELETE after it
}

TEST_F(LauncherTest, ASignalDuringDetectionEndsTheCommandWithoutRegistering) {
  FakeRouteTable table;
  table.set("web", {7001, true});  // another launcher's
  FakeApi api(table.responder());
  use(api);
  // After 300 ms the launcher is expected to be looking for a port. sleep never opens one, and the
  // detection window is 5 s, so the signal arrives in the middle of the search.
  std::thread firer([&] {
    std::this_thread::sleep_for(300ms);
    signals_.fire();
  });
  auto started = std::chrono::steady_clock::now();
  EXPECT_EQ(launcher_main({"web", "sleep", "30"}, env_), 1);
  firer.join();
  // Far below the 30 s of the command, so it was the signal that ended it.
  EXPECT_LT(std::chrono::steady_clock::now() - started, 5s);
  EXPECT_EQ(out_, "");
  for (const auto& line : request_lines(api)) EXPECT_FALSE(line.starts_with("POST")) << line;
  // A launcher that never registered must not touch the name, even though it is the name it was
  // started with.
  EXPECT_EQ(table.get("web"), (FakeRouteTable::Entry{7001, true}));
}

// What routed the name before this launcher registered it.
enum class Before { kNothing, kServer, kServerThatStops, kDeadPort };
enum class End { kExit, kSignal };
// What the name routes to once the launcher has ended.
enum class After { kNothing, kFormerServer, kOtherLauncher };

// Each case prepares the table, lets the launcher register port 4000, may then change the route or
// fire a signal from the registration hook, and finally looks at what the name points to.
TEST_F(LauncherTest, AtItsEndALauncherReleasesOnlyItsOwnRoute) {
  struct Case {
    const char* what;
    Before before;
    bool taken_over;  // another launcher re-points the name while this one runs
    End end;
    After after;
    bool notice;
  };
  // The notice depends on the former port accepting connections at registration, while putting the
  // route back depends on the state at the end. So a server that stops meanwhile gives a notice
  // and no route, and a dead port gives neither.
  const std::vector<Case> cases = {
      {"own route", Before::kNothing, false, End::kExit, After::kNothing, false},
      {"own route, signal", Before::kNothing, false, End::kSignal, After::kNothing, false},
      {"taken over", Before::kNothing, true, End::kExit, After::kOtherLauncher, false},
      {"taken over, signal", Before::kNothing, true, End::kSignal, After::kOtherLauncher, false},
      {"displaced server", Before::kServer, false, End::kExit, After::kFormerServer, true},
      {"displaced server, signal", Before::kServer, false, End::kSignal, After::kFormerServer,
       true},
      {"displaced server stopped meanwhile", Before::kServerThatStops, false, End::kExit,
       After::kNothing, true},
      {"stale route to a dead port", Before::kDeadPort, false, End::kExit, After::kNothing, false},
      {"displaced, then taken over", Before::kServer, true, End::kExit, After::kOtherLauncher,
       true},
  };
  const FakeRouteTable::Entry other_launcher{7001, true};
  for (const auto& c : cases) {
    SCOPED_TRACE(c.what);
    out_.clear();
    err_.clear();
    std::optional<platform::Fd> former;  // accepts connections while open
    // Stays as it is for the dead port; a listening server replaces it below.
    uint16_t former_port = unused_port();
    if (c.before == Before::kServer || c.before == Before::kServerThatStops) {
      // Nothing calls accept() on it. The kernel completes connections for a listening socket by
      // itself, which is all the launcher's check needs.
      auto listener = platform::listen_tcp("127.0.0.1", 0);
      ASSERT_TRUE(listener);
      former_port = platform::local_port(*listener);
      former = std::move(*listener);
    }
    FakeRouteTable table;
    // Switched off by the user: put back, it stays off.
    if (c.before != Before::kNothing) table.set("web", {former_port, false});
    // The former server stops once the launcher has said it registered.
    env_.out = [&](std::string_view text) {
      out_ += text;
      if (c.before == Before::kServerThatStops) former.reset();
    };
    // Both steps run before the POST is answered. The take-over comes first, so the other
    // launcher's entry is in place when the signal tells this one to end. Putting a former route
    // back is a POST too and runs the hook again.
    table.after_register = [&](const std::string& name) {
      if (c.taken_over) table.set(name, other_launcher);
      if (c.end == End::kSignal) signals_.fire();
    };
    // Declared after the table and the listener, so it stops serving before they are destroyed.
    FakeApi api(table.responder());
    use(api);

    std::vector<std::string> args = {"web", "--port", "4000", "true"};
    // "true" ends by itself with 0, whereas sleep lasts until the signal stops it, which gives 1.
    if (c.end == End::kSignal) args = {"web", "--port", "4000", "sleep", "30"};
    EXPECT_EQ(launcher_main(args, env_), c.end == End::kExit ? 0 : 1);
    EXPECT_EQ(out_, "kestrav registered http://web.localhost -> 127.0.0.1:4000\n");
    EXPECT_EQ(err_, c.notice ? "kestrav: http://web.localhost was routed to 127.0.0.1:" +
                                   std::to_string(former_port) +
                                   ", which still accepts connections; that route comes back "
                                   "when this command ends\n"
                             : "");
    switch (c.after) {
      case After::kNothing:
        EXPECT_FALSE(table.get("web"));
        break;
      case After::kFormerServer:
        // A POST alone would leave the route enabled, as the table sets that on each registration.
        // Finding it disabled shows that the launcher restored the switch along with the port.
        EXPECT_EQ(table.get("web"), (FakeRouteTable::Entry{former_port, false}));
        break;
      case After::kOtherLauncher:
        // The entry no longer holds port 4000, which tells the launcher that the name is not its
        // own any more. That holds even when it had displaced a server that still accepts
        // connections.
        EXPECT_EQ(table.get("web"), other_launcher);
        break;
    }
  }
}

}  // namespace
}  // namespace cli
