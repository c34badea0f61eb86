// The real kestrav-cli against the real application, with a temporary HOME
// and real development servers on loopback.
#include <fmt/format.h>
#include <gtest/gtest.h>
#include <signal.h>
#include <sys/wait.h>
#include <unistd.h>

#include <filesystem>
#include <fstream>

#include "cli/port_detect.h"
#include "cli/process.h"
#include "support/process.h"

namespace kestrav_test {
namespace {

// Taken from the build directory, a compile-time macro, so the tests run these binaries and not an
// installed copy found through PATH.
const std::string kCli = std::string(KESTRAV_BIN_DIR) + "/kestrav-cli";
// processes_of compares this string with the target of /proc/<pid>/exe, which is an absolute path
// with links resolved. The build directory has to be spelled the same way, or no running
// application would match.
const std::string kApp = std::string(KESTRAV_BIN_DIR) + "/kestrav";

// Alive: its /proc entry exists and it is not a zombie.
bool alive(uint32_t pid) {
  // A process that has been reaped has no stat file; the stream then fails to open and the text
  // stays empty.
  std::ifstream stat("/proc/" + std::to_string(pid) + "/stat");
  std::string text((std::istreambuf_iterator<char>(stat)), {});
  if (text.empty()) return false;
  // The second field is the command name in parentheses, which may itself contain spaces or a ')'.
  // Searching from the right finds the real end: in "42 (a) b) Z 1" the last ')' is followed by a
  // space and then the state letter, hence close + 2.
  auto close = text.rfind(')');
  return close == std::string::npos || text.substr(close + 2, 1) != "Z";
}

// Processes running `exe` inside this test's own network namespace.
std::vector<pid_t> processes_of(const std::string& exe) {
  std::vector<pid_t> out;
  // The link's text identifies the namespace, so equal text means the same one. An application
  // running in another namespace is not reported, and TearDown does not kill it.
  auto own_ns = std::filesystem::read_symlink("/proc/self/ns/net");
  for (const auto& entry : std::filesystem::directory_iterator("/proc")) {
    std::string name = entry.path().filename();
    // Process directories have purely numeric names. Skipping the rest, such as "self" or "sys",
    // also keeps std::stoi below from throwing.
    if (name.find_first_not_of("0123456789") != std::string::npos) continue;
    std::error_code ec;
    // A process may end between the listing and this read, or belong to another user. The
    // error_code overload turns that into a skipped entry instead of an exception.
    auto target = std::filesystem::read_symlink(entry.path() / "exe", ec);
    if (ec || target != exe) continue;
    auto ns = std::filesystem::read_symlink(entry.path() / "ns" / "net", ec);
    if (!ec && ns == own_ns && alive(static_cast<uint32_t>(std::stoi(name)))) {
      out.push_back(std::stoi(name));
    }
  }
  return out;
}

class CliTest : public testing::Test {
 protected:
  // The application is not started here, because some tests need it to be absent; the others call
  // start_app first.
  void SetUp() override {
    site_ = home_.path() + "/site";
    write_file(site_ + "/index.html", "hello from the dev server\n");
  }

  // The test's own application is waited for before /proc is scanned, so what the scan finds is an
  // application that a launcher started.
  void TearDown() override {
    cli_.reset();
    if (app_) {
      app_->signal(SIGTERM);
      EXPECT_TRUE(app_->wait()) << "application did not stop";
      app_.reset();
    }
    // An application the launcher started lives in its own session.
    for (pid_t pid : processes_of(kApp)) {
      ::kill(pid, SIGTERM);
      // That process is not a child of the test and cannot be waited for, so its /proc entry is
      // polled instead. It must be gone before the next test, whose application needs the same
      // fixed ports.
      EXPECT_TRUE(eventually([&] { return !alive(static_cast<uint32_t>(pid)); }));
    }
  }

  // Waits for both listeners, the API on 4761 and the proxy on 8080, so that a launcher started
  // afterwards finds the application running and has no reason to start another.
  void start_app() {
    app_ = std::make_unique<Child>(std::vector<std::string>{kApp}, base_env(home_.path()),
                                   home_.path() + "/app.out", home_.path() + "/app.err");
    ASSERT_TRUE(wait_for_port(4761)) << "local API did not come up";
    ASSERT_TRUE(wait_for_port(8080)) << "proxy did not come up";
  }

  /// A request to the local API, with the Host it accepts.
  std::optional<HttpResponse> api(const std::string& method, const std::string& path) {
    auto raw = exchange(4761, fmt::format("{} {} HTTP/1.1\r\nHost: 127.0.0.1:4761\r\n"
                                          "Content-Length: 0\r\n\r\n",
                                          method, path));
    if (!raw) return std::nullopt;
    return parse_response(*raw);
  }

  // python3 serving site_ on `port`, as a list of words.
  std::vector<std::string> http_server(int port) const {
    // With -u Python does not buffer its output. Into a file it would otherwise hold back the
    // "Serving HTTP" line that one of the tests waits for.
    return {"python3", "-u",        "-m",          "http.server", std::to_string(port),
            "--bind",  "127.0.0.1", "--directory", site_};
  }
  // The words are joined without quoting for use in sh -c, so none of them may contain a space or
  // a character special to the shell.
  std::string http_server_line(int port) const {
    std::string line;
    for (const auto& w : http_server(port)) line += (line.empty() ? "" : " ") + w;
    return line;
  }

  // Takes the arguments without the program name. Assigning to cli_ drops the previous launcher,
  // so tests that loop collect its exit code before calling this again.
  void start_cli(std::vector<std::string> args, const std::vector<std::string>& extra_env = {}) {
    args.insert(args.begin(), kCli);
    cli_ = std::make_unique<Child>(args, base_env(home_.path(), extra_env), out_path(), err_path());
  }
  std::string out_path() const { return home_.path() + "/cli.out"; }
  std::string err_path() const { return home_.path() + "/cli.err"; }
  std::string cli_out() const { return read_file(out_path()); }
  std::string cli_err() const { return read_file(err_path()); }

  /// The launcher's exit code (-1 when it did not exit normally in time).
  int cli_exit(std::chrono::milliseconds timeout = 20s) {
    // Exit codes lie between 0 and 255, so -1 cannot be mistaken for one. It covers both a
    // time-out and a launcher that was itself killed by a signal.
    auto status = cli_->wait(timeout);
    if (!status || !WIFEXITED(*status)) return -1;
    return WEXITSTATUS(*status);
  }

  /// The port of route `name` in GET /routes, or 0.
  int route_port(const std::string& name) {
    // Works on the text instead of parsing it: from the name it goes back to the '{' that opens
    // the object, then forward to the port, so the two keys may come in either order. With
    // {"name":"web","port":8001} the offset 7 skips "port": with its quotes and colon, and atoi
    // stops at the brace. No answer or another status also gives 0.
    auto r = api("GET", "/routes");
    if (!r || r->status != 200) return 0;
    auto at = r->body.find("\"name\":\"" + name + "\"");
    if (at == std::string::npos) return 0;
    auto obj_start = r->body.rfind('{', at);
    auto port_at = r->body.find("\"port\":", obj_start);
    return std::atoi(r->body.c_str() + port_at + 7);
  }

  /// What curl gets for http://<host>/ through the proxy.
  std::string curl_via_proxy(const std::string& host) {
    // Connects to the proxy by address and names the route in the Host header alone, so the
    // .localhost name never has to resolve. --max-time keeps a stuck proxy from hanging the test.
    return cli::capture("curl",
                        {"-s", "--max-time", "5", "-H", "Host: " + host, "http://127.0.0.1:8080/"});
  }

  // Declared first and so destroyed last, after the children whose output files lie in it.
  TempDir home_;
  std::string site_;
  std::unique_ptr<Child> app_;
  std::unique_ptr<Child> cli_;
};

// No application runs here. The exact comparison of stderr would also show a launcher that tried
// to start one before it had checked its arguments.
TEST_F(CliTest, HelpVersionUsageAndArgumentErrors) {
  struct Case {
    std::vector<std::string> args;
    int code;
    std::string out, err;
  };
  // The expected help, its version line naming the build's version.
  std::string help = read_file(std::string(KESTRAV_SOURCE_DIR) + "/tests/cli/help.txt");
  const std::string placeholder = "@PROJECT_VERSION@";
  // Makes sure that the replacement below hits the placeholder: "kestrav " is 8 characters long,
  // so it begins at offset 8.
  ASSERT_TRUE(help.starts_with("kestrav " + placeholder + "\n")) << help;
  help.replace(8, placeholder.size(), KESTRAV_VERSION);
  // Help goes to stderr and the version to stdout, both with code 0, and extra words after them
  // are ignored. A valid port with no command after it gives the usage line, not a port error.
  // 65536 is one above the highest port.
  const std::vector<Case> cases = {
      {{}, 0, "", help},
      {{"-h"}, 0, "", help},
      {{"--help", "web", "npm"}, 0, "", help},
      {{"-V"}, 0, "kestrav " KESTRAV_VERSION "\n", ""},
      {{"--version", "extra"}, 0, "kestrav " KESTRAV_VERSION "\n", ""},
      {{"web"}, 1, "", "Usage: kestrav <name> [--port <port>] <command> [...args]\n"},
      {{"web", "--port", "3000"},
       1,
       "",
       "Usage: kestrav <name> [--port <port>] <command> [...args]\n"},
      {{"web", "--port", "0", "npm", "start"},
       1,
       "",
       "kestrav expected a valid port after --port\n"},
      {{"web", "-p"}, 1, "", "kestrav expected a valid port after -p\n"},
      {{"web", "--port="}, 1, "", "kestrav expected a valid port after --port\n"},
      {{"web", "--port=65536", "npm"}, 1, "", "kestrav expected a valid port after --port\n"},
      {{"- -", "npm"}, 1, "", "kestrav route name must include at least one letter or number\n"},
  };
  for (const auto& c : cases) {
    start_cli(c.args);
    // Waiting for the exit comes first, because the output files are complete only then.
    EXPECT_EQ(cli_exit(), c.code) << c.args.size();
    EXPECT_EQ(cli_out(), c.out);
    EXPECT_EQ(cli_err(), c.err);
  }
}

TEST_F(CliTest, DetectsTheChildsPortAndRoutesToIt) {
  // No --port is given below, so the launcher has to find 8001 by itself once the server listens.
  start_app();
  start_cli({"web", "python3", "-u", "-m", "http.server", "8001", "--bind", "127.0.0.1",
             "--directory", site_});
  ASSERT_TRUE(eventually([&] { return route_port("web") == 8001; }, 10s)) << cli_err();
  EXPECT_EQ(curl_via_proxy("web.localhost"), "hello from the dev server\n");
  EXPECT_NE(cli_out().find("kestrav registered http://web.localhost -> 127.0.0.1:8001\n"),
            std::string::npos);
  cli_->signal(SIGINT);
  EXPECT_EQ(cli_exit(), 1);  // the server died of SIGTERM
  // Read once, without polling: the route has to be gone by the time the launcher has exited.
  EXPECT_EQ(route_port("web"), 0);
}

TEST_F(CliTest, DetectsAGrandchildBehindAShell) {
  start_app();
  // The trailing "; true" gives the shell something left to do, so it cannot replace itself with
  // the server. Python stays a child of sh, and the launcher must look below its direct child to
  // find the port.
  start_cli({"docs", "sh", "-c", http_server_line(8002) + "; true"});
  ASSERT_TRUE(eventually([&] { return route_port("docs") == 8002; }, 10s)) << cli_err();
  EXPECT_EQ(curl_via_proxy("docs.localhost"), "hello from the dev server\n");
}

TEST_F(CliTest, WithAPortTheRegistrationLinePrecedesTheCommandsOutput) {
  start_app();
  start_cli(
      {"api", "--port", "8003", "sh", "-c", "echo from-the-command; " + http_server_line(8003)});
  // The server's greeting is the last of the expected output, so once it appears the lines before
  // it are in the file as well.
  ASSERT_TRUE(eventually([&] { return cli_out().find("Serving HTTP") != std::string::npos; }, 10s))
      << cli_out() << cli_err();
  // The launcher and its command write to the same file. A registration line still sitting in the
  // launcher's buffer would land after the command's own output.
  EXPECT_TRUE(cli_out().starts_with(
      "kestrav registered http://api.localhost -> 127.0.0.1:8003\nfrom-the-command\n"))
      << cli_out();
  EXPECT_EQ(route_port("api"), 8003);
  EXPECT_EQ(curl_via_proxy("api.localhost"), "hello from the dev server\n");
}

TEST_F(CliTest, PassesTheExitCodeOnAndRemovesTheRoute) {
  start_app();
  struct Case {
    std::string script;
    int code;
  };
  // $$ is the shell's own pid, so the last two scripts die by a signal. Either one gives 1, not
  // the 128 + 15 = 143 or 128 + 9 = 137 a shell would report.
  for (const auto& c : std::vector<Case>{
           {"exit 3", 3}, {"exit 0", 0}, {"kill -TERM $$", 1}, {"kill -KILL $$", 1}}) {
    // The command ends only once the test has seen its route, however slowly
    // the launcher registers it.
    const std::string go = home_.path() + "/go";
    // Left over from the previous round, the file would let the command end before its route had
    // been seen.
    std::filesystem::remove(go);
    start_cli({"job", "-p", "4000", "sh", "-c",
               "while [ ! -e '" + go + "' ]; do sleep 0.02; done; " + c.script});
    EXPECT_TRUE(eventually([&] { return route_port("job") == 4000; }, 10s)) << c.script;
    write_file(go, "");
    EXPECT_EQ(cli_exit(), c.code) << c.script;
    EXPECT_EQ(route_port("job"), 0) << c.script;
  }
}

TEST_F(CliTest, SignalsRemoveTheRouteAndLeaveNoProcessBehind) {
  start_app();
  for (int sig : {SIGINT, SIGTERM, SIGHUP}) {
    start_cli({"web", "sh", "-c", http_server_line(8004) + "; true"});
    ASSERT_TRUE(eventually([&] { return route_port("web") == 8004; }, 10s)) << cli_err();
    // Collected before the signal, while the parent links still lead down from the launcher. Once
    // a parent dies its children are given another one and could no longer be found this way.
    auto tree = cli::descendant_pids(static_cast<uint32_t>(cli_->pid()));
    ASSERT_GE(tree.size(), 3u);  // launcher, sh, python
    cli_->signal(sig);
    int code = cli_exit();
    // sh ends by the signal or, when python died first, by running `true`.
    EXPECT_TRUE(code == 0 || code == 1) << sig << ": " << code;
    EXPECT_EQ(route_port("web"), 0) << sig;
    for (uint32_t pid : tree) EXPECT_TRUE(eventually([&] { return !alive(pid); })) << sig;
  }
}

TEST_F(CliTest, ASignalEndsADirectChildWithExitCodeOne) {
  start_app();
  start_cli(
      {"web", "--port", "8005", "python3", "-m", "http.server", "8005", "--bind", "127.0.0.1"});
  // With --port the route is registered before the command starts, so a listening server shows
  // that both steps are done and the signal meets a running command.
  ASSERT_TRUE(wait_for_port(8005));
  cli_->signal(SIGTERM);
  EXPECT_EQ(cli_exit(), 1);
  EXPECT_EQ(route_port("web"), 0);
}

// Both launchers claim "web", the first with port 8011 and the second with 8012. A launcher that
// ends must leave the name alone if it now belongs to the other, and must put back a displaced
// route whose server still accepts connections.
TEST_F(CliTest, TwoLaunchersOnOneNameEachReleaseOnlyTheirOwnRoute) {
  start_app();
  enum class How { kSignal, kServerExits };
  struct Case {
    const char* what;
    bool first_ends_first;
    How how;
  };
  const std::vector<Case> cases = {
      {"the first ends first, by a signal", true, How::kSignal},
      {"the second ends first, by a signal", false, How::kSignal},
      {"the first ends first, its server exiting", true, How::kServerExits},
      {"the second ends first, its server exiting", false, How::kServerExits},
  };
  write_file(home_.path() + "/first/index.html", "served by the first\n");
  write_file(home_.path() + "/second/index.html", "served by the second\n");
  struct Launcher {
    std::unique_ptr<Child> child;
    std::string err_path;
  };
  // start_cli has room for one launcher and one pair of output files; here two run at once, each
  // with its own files and its own page to serve.
  auto launch = [&](const std::string& which, int port) {
    Launcher l;
    l.err_path = home_.path() + "/" + which + ".err";
    l.child = std::make_unique<Child>(
        std::vector<std::string>{kCli, "web", "python3", "-u", "-m", "http.server",
                                 std::to_string(port), "--bind", "127.0.0.1", "--directory",
                                 home_.path() + "/" + which},
        base_env(home_.path()), home_.path() + "/" + which + ".out", l.err_path);
    return l;
  };
  // Ends a launcher directly or through the death of its server, and returns after it has exited,
  // so the routes can be checked at once.
  auto end = [](Launcher& l, How how) {
    if (how == How::kSignal) {
      l.child->signal(SIGINT);
    } else {
      // The list begins with the launcher itself, so tree[1] is the server. Killing that leaves
      // the launcher to notice the end of its command without being signalled.
      auto tree = cli::descendant_pids(static_cast<uint32_t>(l.child->pid()));
      ASSERT_GE(tree.size(), 2u);  // the launcher and its server
      ::kill(static_cast<pid_t>(tree[1]), SIGTERM);
    }
    auto status = l.child->wait(20s);
    ASSERT_TRUE(status && WIFEXITED(*status)) << "launcher did not end";
    EXPECT_EQ(WEXITSTATUS(*status), 1);  // its server died of SIGTERM
  };
  const std::string notice =
      "kestrav: http://web.localhost was routed to 127.0.0.1:8011, which still accepts "
      "connections; that route comes back when this command ends\n";

  for (const auto& c : cases) {
    SCOPED_TRACE(c.what);
    auto first = launch("first", 8011);
    ASSERT_TRUE(eventually([&] { return route_port("web") == 8011; }, 10s))
        << read_file(first.err_path);
    auto second = launch("second", 8012);
    ASSERT_TRUE(eventually([&] { return route_port("web") == 8012; }, 10s))
        << read_file(second.err_path);
    // Polled, as the notice may be written a moment after the new route shows up in the table.
    EXPECT_TRUE(eventually([&] {
      return read_file(second.err_path).find(notice) != std::string::npos;
    })) << read_file(second.err_path);
    // The name was free when the first launcher registered, so it had displaced nothing.
    EXPECT_EQ(read_file(first.err_path).find("was routed to"), std::string::npos);

    if (c.first_ends_first) {
      end(first, c.how);
      EXPECT_EQ(route_port("web"), 8012);  // the second's, left alone
      EXPECT_EQ(curl_via_proxy("web.localhost"), "served by the second\n");
      end(second, c.how);
    } else {
      end(second, c.how);
      EXPECT_EQ(route_port("web"), 8011);  // put back: the first still serves
      EXPECT_EQ(curl_via_proxy("web.localhost"), "served by the first\n");
      end(first, c.how);
    }
    EXPECT_EQ(route_port("web"), 0);
  }
}

TEST_F(CliTest, StartsTheApplicationBesideItWhenItIsNotRunning) {
  // An application that was already running would be used as it is, and the start would go
  // untested.
  ASSERT_TRUE(processes_of(kApp).empty());
  auto started = std::chrono::steady_clock::now();
  // sleep never listens, which does not matter with --port: the route is registered without
  // looking for a server.
  start_cli({"web", "--port", "8006", "sleep", "30"});
  ASSERT_TRUE(
      eventually([&] { return cli_out().find("kestrav registered") != std::string::npos; }, 6s))
      << cli_err();
  // Measured from before the launcher was created, so its own start counts towards the limit too.
  EXPECT_LT(std::chrono::steady_clock::now() - started, 6s);
  // An exact match, which also shows that the started application writes nothing to the launcher's
  // stderr.
  EXPECT_EQ(cli_err(), "kestrav: Kestrav is not running; trying to start it...\n");
  EXPECT_EQ(route_port("web"), 8006);

  // Detached: its own session, standard streams on /dev/null, not our child.
  auto apps = processes_of(kApp);
  ASSERT_EQ(apps.size(), 1u);
  // A session of its own (whose leader, the start helper, has already gone),
  // so it can never take over the terminal the launcher runs in.
  EXPECT_NE(::getsid(apps[0]), ::getsid(0));
  EXPECT_NE(::getsid(apps[0]), ::getsid(cli_->pid()));
  EXPECT_EQ(read_file(fmt::format("/proc/{}/status", apps[0]))
                .find(fmt::format("PPid:\t{}\n", cli_->pid())),
            std::string::npos);
  for (int fd : {0, 1, 2}) {
    EXPECT_EQ(std::filesystem::read_symlink(fmt::format("/proc/{}/fd/{}", apps[0], fd)),
              "/dev/null");
  }
  cli_->signal(SIGINT);
  EXPECT_EQ(cli_exit(), 1);
  EXPECT_EQ(route_port("web"), 0);
  // It is left for TearDown, which finds it through /proc, since app_ was never set.
  EXPECT_EQ(processes_of(kApp).size(), 1u);  // the application stays up
}

TEST_F(CliTest, AutomaticStartCanBeSwitchedOff) {
  start_cli({"web", "sleep", "30"}, {"KESTRAV_CLI_AUTO_LAUNCH=no"});
  // The command would sleep for longer than the 20 s allowed here, which would give -1. A code of
  // 1 shows that the launcher gave up before waiting for it.
  EXPECT_EQ(cli_exit(), 1);
  EXPECT_EQ(cli_err(), "Kestrav dev app is not running.\nStart it with: make dev\n\n");
  EXPECT_EQ(cli_out(), "");
  EXPECT_TRUE(processes_of(kApp).empty());
}

}  // namespace
}  // namespace kestrav_test
