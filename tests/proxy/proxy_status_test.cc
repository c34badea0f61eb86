// The proxy status record and the foreign-listener check.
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

// A foreign listener counts only while something is listening: (true, true) is a conflict with
// "Port 8080 in use", but (false, true) gives the same report as (false, false).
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

// Compares the dumped text rather than parsed values, so the order running, conflict, port,
// message is part of the check. A new status has both flags false until set_report replaces the
// report.
TEST(ProxyReport, StartsAsStartingAndSerialisesInFieldOrder) {
  auto status = proxy::proxy_status(8080);
  EXPECT_EQ(proxy::to_json(proxy::current_report(*status)).dump(),
            R"({"running":false,"conflict":false,"port":8080,"message":"Starting"})");
  proxy::set_report(*status, proxy::report_after_start(8080, true, true));
  EXPECT_EQ(proxy::to_json(proxy::current_report(*status)).dump(),
            R"({"running":true,"conflict":true,"port":8080,"message":"Port 8080 in use"})");
}

// In lsof's field output the first letter of a line names the field, and only "p" lines carry a
// process id. With 123 as our own pid, "p123" and "f123" are not foreign, while one "p456" among
// our own lines is enough for true.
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
  auto own = platform::listen_tcp("127.0.0.1", 8080);
  ASSERT_TRUE(own) << own.error();
  EXPECT_FALSE(proxy::port_has_foreign_listener(8080)) << "our own listener counts as foreign";

  for (std::string host : {"127.0.0.1", "::1"}) {
    SCOPED_TRACE(host);
    std::string family = host == "::1" ? "AF_INET6" : "AF_INET";
    // The IPv6 pass reuses 8080, where this process already listens on IPv4, so the foreign
    // process must be found beside our own.
    uint16_t port = host == "::1" ? 8080 : 8081;
    std::string code = "import socket,time\ns=socket.socket(socket." + family + ")\ns.bind(('" +
                       host + "'," + std::to_string(port) + "))\ns.listen()\ntime.sleep(60)\n";
    // The child lives for one pass of the loop; the check after the loop relies on its listener
    // being gone.
    Child other({"/usr/bin/python3", "-c", code}, kestrav_test::base_env("/"));
    // The interpreter needs time to start and bind, so the port is polled before the check.
    ASSERT_TRUE(kestrav_test::wait_for_port(port, std::chrono::seconds(10), host));
    EXPECT_TRUE(proxy::port_has_foreign_listener(port));
  }
  EXPECT_FALSE(proxy::port_has_foreign_listener(8081)) << "the listener has gone";
}

// The port has a listener throughout, so the last result comes from the tool that cannot be
// started and not from an idle port.
TEST(ForeignListener, MissingLsofIsFalse) {
  auto own = platform::listen_tcp("127.0.0.1", 8080);
  ASSERT_TRUE(own);
  TempDir scratch;
  FakeTools tools(scratch.path());
  tools.add("lsof", "echo p1; echo f3");  // a foreign pid, to prove the fake is read
  EXPECT_TRUE(proxy::port_has_foreign_listener(8080, tools.path("lsof")));
  EXPECT_THAT(tools.args("lsof"), ElementsAre("-nP", "-iTCP:8080", "-sTCP:LISTEN", "-Fp"));
  EXPECT_FALSE(proxy::port_has_foreign_listener(8080, scratch.path() + "/no-lsof"));
}

}  // namespace
