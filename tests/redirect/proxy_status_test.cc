// The proxy status record, the first-run marker, the foreign-listener check
// and the desktop utilities.
#include "proxy/proxy_status.h"

#include <gmock/gmock.h>
#include <gtest/gtest.h>
#include <sys/stat.h>

#include <filesystem>

#include "fake_tools.h"
#include "platform/net.h"
#include "support/process.h"

namespace {

using kestrav_test::Child;
using kestrav_test::FakeTools;
using kestrav_test::read_file;
using kestrav_test::TempDir;
using testing::ElementsAre;

namespace fs = std::filesystem;

// A foreign listener matters only when the port is listening: both cases with `listening` false
// expect the same report, whatever `foreign` says.
TEST(ProxyReport, OutcomesOfStartingTheProxy) {
  struct Case {
    bool listening, foreign;
    proxy::ProxyReport expected;
  };
  std::vector<Case> cases = {
      {true, true, {true, true, 8080, "Port 8080 in use"}},
      {true, false, {true, false, 8080, "Running"}},
      {false, false, {false, false, 8080, "Proxy not running"}},
      {false, true, {false, false, 8080, "Proxy not running"}},
  };
  for (const auto& c : cases) {
    EXPECT_EQ(proxy::report_after_start(8080, c.listening, c.foreign), c.expected)
        << c.listening << c.foreign;
  }
}

// Comparing the dumped text, not the parsed values, pins the order of the keys as well. The report
// reads "Starting" until set_report replaces it with an outcome.
TEST(ProxyReport, StartsAsStartingAndSerialisesInFieldOrder) {
  auto status = proxy::proxy_status(8080);
  EXPECT_EQ(proxy::to_json(proxy::current_report(*status)).dump(),
            R"({"running":false,"conflict":false,"port":8080,"message":"Starting"})");
  proxy::set_report(*status, proxy::report_after_start(8080, true, true));
  EXPECT_EQ(proxy::to_json(proxy::current_report(*status)).dump(),
            R"({"running":true,"conflict":true,"port":8080,"message":"Port 8080 in use"})");
}

// The marker file alone decides: the first claim writes it, later claims find it and fail, and
// once it is removed a claim succeeds again.
TEST(FirstRun, ClaimedOnceThenNeverAgain) {
  TempDir home;
  std::string marker = proxy::first_run_marker_path(home.path());
  EXPECT_EQ(marker,
            home.path() + "/Library/Application Support/dev.kestrav.app/.first-run-complete");
  EXPECT_TRUE(proxy::claim_first_run(home.path()));
  EXPECT_EQ(read_file(marker), "1");
  EXPECT_FALSE(proxy::claim_first_run(home.path()));
  EXPECT_FALSE(proxy::claim_first_run(home.path()));
  fs::remove(marker);
  EXPECT_TRUE(proxy::claim_first_run(home.path()));
}

TEST(FirstRun, NoHomeOrUnwritableFolderIsFalse) {
  EXPECT_FALSE(proxy::claim_first_run(std::nullopt));
  TempDir scratch;
  // "Library" is a file: the folder cannot be created.
  kestrav_test::write_file(scratch.path() + "/Library", "x");
  EXPECT_FALSE(proxy::claim_first_run(scratch.path()));
  EXPECT_FALSE(fs::exists(proxy::first_run_marker_path(scratch.path())));
}

// With HOME unset, a path built from an empty or relative home would land in the working
// directory. The test moves into an empty folder first, so that any such file would show up there.
TEST(FirstRun, UnsetHomeWritesNothing) {
  TempDir scratch;
  const char* old = std::getenv("HOME");
  // Copied before unsetenv, because the pointer from getenv need not stay valid once the
  // environment changes.
  std::string saved = old ? old : "";
  ::unsetenv("HOME");
  ::chdir(scratch.path().c_str());
  EXPECT_FALSE(proxy::claim_first_run());
  EXPECT_FALSE(proxy::claim_first_run());
  EXPECT_TRUE(fs::is_empty(scratch.path()));
  if (old) ::setenv("HOME", saved.c_str(), 1);
}

// Each case is read as if our pid were 123. Only a line that starts with "p" names a process, and
// one such line with another pid is enough. In the last case "p99" follows a stray byte, so it
// does not count, and the final "p123" is recognised without a line feed.
TEST(ForeignListener, LsofOutput) {
  struct Case {
    std::string output;
    bool foreign;
  };
  std::vector<Case> cases = {
      {"", false},
      {"p123\n", false},
      {"p123\r\n", false},
      {"p123\nf5\n", false},
      {"p456\n", true},
      {"p123\nf5\np456\nf7\n", true},
      {"p1234\n", true},  // merely starts with our pid
      {"f123\ncpython\n", false},
      {"\xffp99\np123", false},
  };
  for (const auto& c : cases) {
    EXPECT_EQ(proxy::lsof_names_other_process(c.output, 123), c.foreign)
        << testing::PrintToString(c.output);
  }
}

// A python3 listener in another process, on IPv4 or IPv6.
TEST(ForeignListener, AnotherProcessOnThePortIsSeenOverIpv4AndIpv6) {
  // Held for the whole test, so port 8080 has our own IPv4 listener while the second pass adds a
  // foreign one on IPv6.
  auto own = platform::listen_tcp("127.0.0.1", 8080);
  ASSERT_TRUE(own) << own.error();
  EXPECT_FALSE(proxy::port_has_foreign_listener(8080)) << "our own listener counts as foreign";

  for (std::string host : {"127.0.0.1", "::1"}) {
    SCOPED_TRACE(host);
    std::string family = host == "::1" ? "AF_INET6" : "AF_INET";
    uint16_t port = host == "::1" ? 8080 : 8081;
    std::string code = "import socket,time\ns=socket.socket(socket." + family + ")\ns.bind(('" +
                       host + "'," + std::to_string(port) + "))\ns.listen()\ntime.sleep(60)\n";
    // The child lives for one pass of the loop. The check after the loop relies on its listener on
    // 8081 having gone with it.
    Child other({"/usr/bin/python3", "-c", code}, kestrav_test::base_env("/"));
    ASSERT_TRUE(kestrav_test::wait_for_port(port, std::chrono::seconds(10), host));
    EXPECT_TRUE(proxy::port_has_foreign_listener(port));
  }
  EXPECT_FALSE(proxy::port_has_foreign_listener(8081)) << "the listener has gone";
}

// Port 8080 is held by this test, so a true answer can come only from the fake tool's output. When
// the tool's path does not exist, the answer is false rather than an error.
TEST(ForeignListener, MissingLsofIsFalse) {
  auto own = platform::listen_tcp("127.0.0.1", 8080);
  ASSERT_TRUE(own);
  TempDir scratch;
  FakeTools tools(scratch.path());
  tools.add("lsof", "echo p1; echo f3");  // a foreign pid, to prove the fake is read
  EXPECT_TRUE(proxy::port_has_foreign_listener(8080, tools.path("lsof")));
  // ElementsAre also fixes the order and number of the arguments: -Fp asks lsof for the process
  // lines that the parser reads.
  EXPECT_THAT(tools.args("lsof"), ElementsAre("-nP", "-iTCP:8080", "-sTCP:LISTEN", "-Fp"));
  EXPECT_FALSE(proxy::port_has_foreign_listener(8080, scratch.path() + "/no-lsof"));
}

// Keeps what it is asked to open or copy and reports success each time, so a failure seen through
// it comes from the caller's own checks.
class RecordingDesktop : public platform::DesktopTools {
 public:
  tl::expected<void, std::string> open_url(const std::string& url) override {
    opened.push_back(url);
    return {};
  }
  tl::expected<void, std::string> copy_text(std::string_view text) override {
    copied.emplace_back(text);
    return {};
  }
  std::vector<std::string> opened, copied;
};

// The scheme is matched without regard to case and something must follow "://". Spaces and line
// feeds are refused wherever they stand in these cases, while shell characters such as "$(" and
// ";" are let through.
TEST(OpenUrl, OnlyHttpAndHttps) {
  struct Case {
    std::string url;
    bool opened;
  };
  std::vector<Case> cases = {
      {"http://web.localhost/", true},
      {"https://example.com/a?b=c#d", true},
      {"HTTPS://EXAMPLE.COM", true},
      {"http://web.localhost/$(touch%20x);b", true},
      {"file:///etc/passwd", false},
      {"javascript:alert(1)", false},
      {"ftp://example.com/", false},
      {"mailto:a@b", false},
      {"--help", false},
      {"http:", false},
      {"http://", false},
      {"/tmp/x.html", false},
      {"", false},
      {" http://example.com", false},
      {"http://example.com/\nfile:///etc/passwd", false},
      {"http://a b/", false},
      {"httpx://example.com", false},
  };
  for (const auto& c : cases) {
    // A new recorder for each case, so the count below is exactly 0 or 1. A refused URL must not
    // reach the desktop at all.
    RecordingDesktop desktop;
    auto result = proxy::open_url(desktop, c.url);
    EXPECT_EQ(result.has_value(), c.opened) << testing::PrintToString(c.url);
    EXPECT_EQ(desktop.opened.size(), c.opened ? 1u : 0u);
    if (!c.opened) {
      EXPECT_EQ(result.error(), "Only http and https URLs can be opened: " + c.url);
    }
  }
}

// The URL holds a space, a semicolon, a command substitution and both quotes. Passed through a
// shell it would be split or would create the "pwned" file; passed directly it arrives whole.
TEST(RealDesktop, XdgOpenGetsTheUrlAsItsOneArgument) {
  TempDir scratch;
  FakeTools tools(scratch.path());
  platform::DesktopToolPaths paths;
  paths.xdg_open = tools.add("xdg-open");
  platform::RealDesktopTools desktop(paths, false);
  std::string url = "http://web.localhost/a b;$(touch " + scratch.path() + "/pwned)'\"";
  ASSERT_TRUE(desktop.open_url(url));
  ASSERT_TRUE(kestrav_test::eventually([&] { return tools.ran("xdg-open"); }));
  // The fake may be seen to have run before its argument is recorded, so this is polled as well.
  EXPECT_TRUE(kestrav_test::eventually([&] { return tools.args("xdg-open").size() == 1; }));
  EXPECT_THAT(tools.args("xdg-open"), ElementsAre(url));
  EXPECT_FALSE(fs::exists(scratch.path() + "/pwned"));

  // A tool that cannot be started is reported by open_url itself, with the system's text for the
  // error.
  paths.xdg_open = scratch.path() + "/missing";
  platform::RealDesktopTools missing(paths, false);
  auto result = missing.open_url(url);
  ASSERT_FALSE(result);
  EXPECT_EQ(result.error(), "No such file or directory (os error 2)");
}

// Both fakes are installed in each case, and the `wayland` flag alone selects between them. The
// cases include empty text and 1 MiB, which is more than a Linux pipe holds by default (64 KiB),
// so the tool has to read while the text is being written.
TEST(RealDesktop, ClipboardToolIsFedOnStandardInput) {
  struct Case {
    bool wayland;
    std::string tool;
    std::vector<std::string> args;
    std::string text;
  };
  std::vector<Case> cases = {
      {true, "wl-copy", {}, "héllo\nwörld"},
      {false, "xclip", {"-selection", "clipboard"}, "plain"},
      {false, "xclip", {"-selection", "clipboard"}, ""},
      {true, "wl-copy", {}, std::string(1 << 20, 'x')},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.tool + " " + std::to_string(c.text.size()));
    TempDir scratch;
    FakeTools tools(scratch.path());
    platform::DesktopToolPaths paths;
    paths.wl_copy = tools.add("wl-copy", "", true);
    paths.xclip = tools.add("xclip", "", true);
    tools.set_exit(c.tool, 3);  // the exit status is not looked at
    platform::RealDesktopTools desktop(paths, c.wayland);
    auto result = proxy::copy_text(desktop, c.text);
    ASSERT_TRUE(result) << result.error();
    // Read without polling, unlike in the xdg-open test: the tool must have taken its text by the
    // time copy_text returns.
    EXPECT_EQ(tools.args(c.tool), c.args);
    EXPECT_EQ(tools.input(c.tool), c.text);
  }
}

TEST(RealDesktop, ClipboardErrors) {
  TempDir scratch;
  FakeTools tools(scratch.path());
  platform::DesktopToolPaths paths;
  // Exits at once without reading: the write fails, and no SIGPIPE kills us.
  paths.xclip = tools.add("xclip");
  paths.wl_copy = scratch.path() + "/missing";
  // 4 MiB cannot fit into a default pipe, so the write is still unfinished when the tool exits and
  // has to fail.
  auto written = platform::RealDesktopTools(paths, false).copy_text(std::string(4 << 20, 'x'));
  ASSERT_FALSE(written);
  EXPECT_EQ(written.error(), "Broken pipe (os error 32)");
  // The flag is now true, which selects wl_copy and so the path that does not exist.
  auto missing = platform::RealDesktopTools(paths, true).copy_text("x");
  ASSERT_FALSE(missing);
  EXPECT_EQ(missing.error(), "No such file or directory (os error 2)");
}

}  // namespace
