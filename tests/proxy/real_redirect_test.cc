// The redirection for real: the setup installs it with the real nft inside
// the test's private network and mount namespaces, and curl on port 80
// reaches a server on 8080.
#include <gmock/gmock.h>
#include <gtest/gtest.h>
#include <unistd.h>

#include <atomic>
#include <filesystem>
#include <thread>

#include "platform/net.h"
#include "platform/process.h"
#include "proxy/redirect.h"
#include "support/process.h"

namespace {

using kestrav_test::read_file;
using kestrav_test::TempDir;
using kestrav_test::write_file;
using testing::HasSubstr;
using testing::Not;

namespace fs = std::filesystem;

// Answers every connection on 127.0.0.1:8080 with "hello from 8080" and keeps
// the last request head it read.
class Upstream {
 public:
  Upstream() {
    auto l = platform::listen_tcp("127.0.0.1", 8080);
    if (!l) throw std::runtime_error(l.error());
    listener_ = std::move(*l);
    thread_ = std::thread([this] {
      for (;;) {
        auto c = platform::accept_tcp(listener_);
        if (!c) return;
        std::string head;
        char buf[4096];
        while (head.find("\r\n\r\n") == std::string::npos) {
          auto n = platform::read_some(*c, buf);
          if (!n || *n == 0) break;
          head.append(buf, *n);
        }
        {
          std::lock_guard lock(mutex_);
          last_head_ = head;
        }
        (void)platform::write_all(
            *c,
            "HTTP/1.1 200 OK\r\nContent-Length: 15\r\nConnection: close\r\n\r\nhello from 8080");
      }
    });
  }
  ~Upstream() {
    platform::shutdown_both(listener_);
    thread_.join();
  }
  std::string last_head() {
    std::lock_guard lock(mutex_);
    return last_head_;
  }

 private:
  platform::Fd listener_;
  std::thread thread_;
  std::mutex mutex_;
  std::string last_head_;
};

struct CurlResult {
  int wait_status = -1;
  std::string body;
};

CurlResult curl_web_localhost() {
  auto r = platform::run({"curl", "-sS", "--max-time", "5", "--resolve",
                          "web.localhost:80:127.0.0.1", "http://web.localhost/"},
                         true);
  if (!r) return {};
  return {r->wait_status, r->output};
}

std::string nft(const std::vector<std::string>& args) {
  std::vector<std::string> argv = {"/usr/sbin/nft"};
  argv.insert(argv.end(), args.begin(), args.end());
  auto r = platform::run(argv, true);
  EXPECT_TRUE(r && platform::exited_successfully(r->wait_status))
      << "nft " << testing::PrintToString(args);
  return r ? r->output : "";
}

int count(const std::string& text, const std::string& what) {
  int n = 0;
  for (size_t at = text.find(what); at != std::string::npos; at = text.find(what, at + 1)) ++n;
  return n;
}

proxy::RedirectOptions real_tools(const std::string& system_root) {
  proxy::RedirectOptions o;
  o.system_root = system_root;
  o.is_root = true;
  return o;
}

TEST(RealRedirect, Port80ReachesThe8080ListenerAndOthersRulesStay) {
  TempDir scratch;
  std::string root = scratch.path();
  write_file(root + "/etc/nftables.conf", "flush ruleset\n");
  // Someone else's rules, which installing and reloading must leave alone.
  write_file(scratch.path() + "/other.nft",
             "table inet other {\n chain out {\n  type filter hook output priority 0;\n"
             "  tcp dport 9 counter\n }\n}\n");
  nft({"-f", scratch.path() + "/other.nft"});

  Upstream upstream;
  EXPECT_FALSE(platform::exited_successfully(curl_web_localhost().wait_status))
      << "port 80 answered before the redirection was installed";

  auto installed = proxy::ensure_port_forward(real_tools(root));
  ASSERT_TRUE(installed) << installed.error();

  CurlResult r = curl_web_localhost();
  EXPECT_TRUE(platform::exited_successfully(r.wait_status))
      << platform::describe_wait_status(r.wait_status);
  EXPECT_EQ(r.body, "hello from 8080");
  EXPECT_THAT(upstream.last_head(), HasSubstr("Host: web.localhost\r\n"));

  // Loading the rule file again replaces the table and nothing else.
  nft({"-f", proxy::system_path(root, proxy::kRuleFile)});
  nft({"-f", proxy::system_path(root, proxy::kRuleFile)});
  EXPECT_EQ(count(nft({"list", "ruleset"}), "redirect to :8080"), 1);
  EXPECT_THAT(nft({"list", "table", "inet", "other"}), HasSubstr("tcp dport 9 counter"));
  EXPECT_EQ(curl_web_localhost().body, "hello from 8080");

  // Other loopback addresses and ports are not redirected.
  auto other = platform::connect_tcp("127.0.0.2", 80, std::chrono::seconds(2));
  EXPECT_FALSE(other);
}

TEST(RealRedirect, InstallsIntoAPrivateEtcThatSurvivesASystemReload) {
  // The test main gave this process its own /etc overlay; the host's /etc
  // is still visible through the root of the process that started us.
  std::string host_etc = "/proc/" + std::to_string(::getppid()) + "/root/etc";
  std::error_code ec;
  bool host_visible = fs::exists(host_etc + "/passwd", ec);
  std::string host_conf = host_visible ? read_file(host_etc + "/nftables.conf") : "";

  Upstream upstream;
  auto installed = proxy::ensure_port_forward(real_tools("/"));
  ASSERT_TRUE(installed) << installed.error();
  EXPECT_TRUE(proxy::port_forward_in_place("/"));
  EXPECT_THAT(read_file("/etc/nftables.conf"), HasSubstr(std::string(proxy::kIncludeLine)));
  EXPECT_EQ(curl_web_localhost().body, "hello from 8080");

  // The system's own reload flushes the ruleset and brings the table back
  // through the include line.
  nft({"-f", "/etc/nftables.conf"});
  EXPECT_EQ(curl_web_localhost().body, "hello from 8080");

  RecordProperty("host_etc_checked", host_visible ? "yes" : "no");
  if (host_visible) {
    EXPECT_FALSE(fs::exists(host_etc + "/nftables.d/kestrav-proxy.nft"));
    EXPECT_FALSE(fs::exists(host_etc + "/systemd/system/kestrav-proxy.service"));
    EXPECT_EQ(read_file(host_etc + "/nftables.conf"), host_conf);
    EXPECT_THAT(host_conf, Not(HasSubstr(std::string(proxy::kIncludeLine))));
  }
}

}  // namespace
