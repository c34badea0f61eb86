// The account manager with the real HTTP client against a test backend on
// loopback: what the user sees for each answer, and what goes on the wire.
#include <fcntl.h>
#include <fmt/format.h>

#include <chrono>
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <set>
#include <thread>

#include "auth_fixture.h"
#include "deployment.h"
#include "test_backend.h"

namespace kestrav_test {
namespace {

// Drives a real AuthManager through libcurl against test servers and checks both ends: the status
// the manager returns and the requests the server recorded. Every test gets its manager from
// real(), which uses the fixture's store_ as keychain, so a test that needs a saved session sets
// store_->item before the manager's first call. backend_ is the default server; tests that need
// slow, malformed, redirecting or oversized answers script it or start their own. The helpers that
// read /proc check what those answers cannot show: inherited sockets and peak memory.
class BackendTest : public AuthTest {
 protected:
  void SetUp() override {
    AuthTest::SetUp();
    // libcurl reads its proxies from these variables, so a value inherited from the shell would
    // divert the loopback requests. This also clears the http_proxy that the proxy test sets,
    // before the next test of this fixture runs.
    for (const char* v : {"http_proxy", "https_proxy", "HTTPS_PROXY", "all_proxy", "ALL_PROXY",
                          "no_proxy", "NO_PROXY"}) {
      ::unsetenv(v);
    }
  }
  // The bound becomes the request timeout. The default of 5 s leaves room for a loaded machine;
  // the test that measures the timeout passes 300 ms.
  std::shared_ptr<auth::AuthManager> real(
      const std::string& base_url, std::chrono::milliseconds bound = std::chrono::seconds(5)) {
    auth::AuthOptions options;
    options.base_url = base_url;
    options.http = std::make_shared<platform::CurlHttpClient>();
    options.keychain = store_;
    options.request_timeout = bound;
    return std::make_shared<auth::AuthManager>(std::move(options));
  }
  TestBackend backend_;
};

const std::string kAccount(deployment::kAccountUrl);

// This process's TCP sockets that a child it starts would inherit.
std::vector<std::string> inheritable_tcp_sockets() {
  // Sockets are kept as "socket:[inode]", the form in which the links under /proc/self/fd name
  // them, so that the two sources compare as plain strings.
  std::set<std::string> tcp;
  // These tables list the sockets of the whole network namespace, other processes' included; the
  // walk over this process's descriptors below narrows them down.
  for (const char* table : {"/proc/self/net/tcp", "/proc/self/net/tcp6"}) {
    std::ifstream in(table);
    std::string line;
    std::getline(in, line);  // the heading
    while (std::getline(in, line)) {
      std::istringstream fields(line);
      std::string field;
      // The inode is the tenth column of a row, so ten extractions leave it in field.
      for (int i = 0; i < 10 && fields >> field; ++i) {
      }
      tcp.insert("socket:[" + field + "]");
    }
  }
  std::vector<std::string> found;
  for (const auto& e : std::filesystem::directory_iterator("/proc/self/fd")) {
    std::error_code ec;
    // Another thread may close a descriptor during the walk. With the error code, a vanished link
    // gives an empty path, which matches no socket, instead of throwing.
    std::string target = std::filesystem::read_symlink(e.path(), ec).string();
    if (!tcp.count(target)) continue;
    // fcntl returns -1 for a descriptor closed since it was listed; such a one is not reported.
    int flags = ::fcntl(std::stoi(e.path().filename().string()), F_GETFD);
    if (flags >= 0 && !(flags & FD_CLOEXEC)) found.push_back(target);
  }
  return found;
}

TEST_F(BackendTest, VerifyAnswersAsTheUserSeesThem) {
  // The delay of 10 s is far beyond the 300 ms bound, so this answer can't arrive in time.
  TestBackend slow([](const BackendRequest&) {
    return BackendReply{200, R"({"ok":true,"session":"s"})", std::chrono::seconds(10)};
  });
  // The body is parsed whatever the HTTP status: the expected message below is the JSON parser's
  // and does not mention the 502.
  TestBackend html([](const BackendRequest&) {
    return BackendReply{502, "<html>Bad gateway</html>"};
  });
  TestBackend empty([](const BackendRequest&) { return BackendReply{200, ""}; });
  const uint16_t closed = closed_port();
  struct Case {
    const char* name;
    std::string base_url;
    std::string code;
    // The whole status as dumped text, so the key order and the null email are checked too.
    std::string json;
  } cases[] = {
      {"right code", backend_.url(), "123456",
       R"({"ok":true,"code":"active","message":"Signed in to Kestrav.","action_url":")" + kAccount +
           R"(","email":"a@b.test"})"},
      {"wrong code", backend_.url(), "000000",
       R"({"ok":false,"code":"invalid_code","message":"That code is not right.","action_url":")" +
           kAccount + R"(","email":null})"},
      {"backend down", "http://127.0.0.1:" + std::to_string(closed), "123456",
       R"({"ok":false,"code":"verification_unavailable","message":"Kestrav account service unavailable: Couldn't connect to server","action_url":")" +
           kAccount + R"(","email":null})"},
      {"not JSON", html.url(), "123456",
       R"({"ok":false,"code":"verification_unavailable","message":"Kestrav account service unavailable: [json.exception.parse_error.101] parse error at line 1, column 1: syntax error while parsing value - invalid literal; last read: '<'","action_url":")" +
           kAccount + R"(","email":null})"},
      {"empty answer", empty.url(), "123456",
       R"({"ok":false,"code":"verification_unavailable","message":"Kestrav account service unavailable: [json.exception.parse_error.101] parse error at line 1, column 1: syntax error while parsing value - unexpected end of input; expected '[', '{', or a literal","action_url":")" +
           kAccount + R"(","email":null})"},
      {"slow backend", slow.url(), "123456",
       R"({"ok":false,"code":"verification_unavailable","message":"Kestrav account service unavailable: Timeout was reached","action_url":")" +
           kAccount + R"(","email":null})"},
  };
  const auto bound = std::chrono::milliseconds(300);
  for (const auto& c : cases) {
    auto manager = real(c.base_url, bound);
    auto t0 = std::chrono::steady_clock::now();
    auto status = manager->verify_code("a@b.test", c.code);
    auto took = std::chrono::steady_clock::now() - t0;
    EXPECT_EQ(auth::to_json(status).dump(), c.json) << c.name;
    // At most 2.3 s for the call: the slow backend's 10 s must be cut short, not waited out.
    EXPECT_LT(took, bound + std::chrono::seconds(2)) << c.name;
    // libcurl counts its bound in whole milliseconds of its own clock.
    if (std::string(c.name) == "slow backend") {
      EXPECT_GE(took, bound - std::chrono::milliseconds(2));
    }
  }
}

TEST_F(BackendTest, RequestsCarryTheVersionHeaderAndJsonBody) {
  // The extra slashes must be trimmed from the base: the paths expected below begin with a single
  // one.
  auto manager = real(backend_.url() + "//");
  ASSERT_TRUE(manager->request_code("a@b.test"));
  EXPECT_EQ(manager->verify_code("a@b.test", "123456"), auth::signed_in("a@b.test"));
  auto seen = backend_.requests();
  // Two calls make three requests, because a successful verify_code has already fetched the relay
  // token when it returns.
  ASSERT_EQ(seen.size(), 3u);
  const char* paths[] = {"/auth/request-code", "/auth/verify", "/relay/token"};
  const char* bodies[] = {R"({"email":"a@b.test"})", R"({"code":"123456","email":"a@b.test"})",
                          "{}"};
  for (size_t i = 0; i < 3; ++i) {
    EXPECT_EQ(seen[i].method, "POST");
    EXPECT_EQ(seen[i].path, paths[i]);
    EXPECT_EQ(seen[i].body, bodies[i]);
    EXPECT_EQ(seen[i].headers["x-kestrav-version"], KESTRAV_VERSION);
    EXPECT_EQ(seen[i].headers["content-type"], "application/json");
    // Only the token request is made on behalf of a session; the two sign-in requests come before
    // there is one.
    EXPECT_EQ(seen[i].headers.count("authorization"), i == 2 ? 1u : 0u);
  }
  EXPECT_EQ(seen[2].headers["authorization"], "Bearer session-1");
  EXPECT_EQ(manager->relay_token(), "relay-1") << "the prefetched token is reused";
  EXPECT_EQ(backend_.count("/relay/token"), 1u);
}

TEST_F(BackendTest, TokenWithAControlByteNeverLeavesTheMachine) {
  // Put into a header unchecked, the CR LF would end the Authorization line and start a second
  // header. The client has to refuse the value before it connects, hence zero connections and not
  // just zero requests.
  store_->item = "session-1\r\nX-Injected: yes";
  auto manager = real(backend_.url());
  EXPECT_EQ(manager->relay_token().error(),
            auth::verification_unavailable("invalid HTTP header value"));
  EXPECT_EQ(backend_.connections(), 0);
}

TEST_F(BackendTest, RedirectsAreNotFollowedSoTheTokenStaysHome) {
  TestBackend elsewhere;
  backend_.set_script([&](const BackendRequest&) {
    // A 307 asks for the same POST to be repeated at the new address, so a client that followed it
    // would show up as a connection to elsewhere.
    return BackendReply{307, "", {}, "Location: " + elsewhere.url() + "/relay/token\r\n"};
  });
  store_->item = "session-1";
  auto manager = real(backend_.url());
  auto token = manager->relay_token();
  ASSERT_FALSE(token);
  EXPECT_EQ(token.error().code, "verification_unavailable");
  EXPECT_EQ(elsewhere.connections(), 0);
}

TEST_F(BackendTest, OnlyHttpAndHttpsAreSpoken) {
  // Nothing needs to listen on port 1: an attempt to connect would fail with a different text from
  // the one expected here.
  for (const char* base : {"file:///etc", "ftp://127.0.0.1:1", "gopher://127.0.0.1:1"}) {
    auto answer = real(base)->request("POST", "/x");
    ASSERT_FALSE(answer) << base;
    EXPECT_EQ(answer.error(), "Unsupported protocol") << base;
  }
}

TEST_F(BackendTest, ProxySettingsOfTheEnvironmentAreHonoured) {
  TestBackend proxy([](const BackendRequest&) { return BackendReply{200, R"({"ok":true})"}; });
  ::setenv("http_proxy", proxy.url().c_str(), 1);
  // Names under .invalid never resolve, so an answer can only have come through the proxy.
  ASSERT_TRUE(real("http://backend.invalid")->request_code("a@b.test"));
  auto seen = proxy.requests();
  ASSERT_EQ(seen.size(), 1u);
  // A proxy receives the absolute URL in the request line, where an origin server would get the
  // path alone.
  EXPECT_EQ(seen[0].path, "http://backend.invalid/auth/request-code");
}

// The connection to the backend, open while an answer is awaited, is not
// handed to children the application starts meanwhile.
TEST_F(BackendTest, TheBackendConnectionIsClosedOnExec) {
  TestBackend slow([](const BackendRequest&) {
    return BackendReply{200, R"({"ok":true})", std::chrono::milliseconds(1500)};
  });
  auto manager = real(slow.url());
  // request_code blocks until the answer comes, so it runs on its own thread while this one
  // inspects the open connection.
  std::thread request([&] { EXPECT_TRUE(manager->request_code("a@b.test")); });
  // Once the server has recorded the request the socket surely exists, and the 1.5 s delay keeps
  // it open during the scan.
  ASSERT_TRUE(eventually([&] { return slow.requests().size() == 1; }));
  EXPECT_EQ(inheritable_tcp_sockets(), std::vector<std::string>());
  request.join();
}

// The peak resident memory of this process since the last reset, in bytes.
size_t peak_resident_bytes() {
  std::ifstream status("/proc/self/status");
  for (std::string line; std::getline(status, line);) {
    // The value is in kB: "VmHWM: 10240 kB" gives 10240 * 1024 = 10485760. stoul skips the leading
    // blanks and stops at the unit.
    if (line.starts_with("VmHWM:")) return std::stoul(line.substr(6)) * 1024;
  }
  return 0;
}
void reset_peak_resident() {
  // Writing 5 lowers the recorded peak to the current resident size. Without it a higher peak from
  // an earlier test would hide any growth.
  std::ofstream("/proc/self/clear_refs") << "5";
}

// A backend that answers with 64 MiB (a JSON string that never ends) is cut
// after the bound: the sign-in reports it, and the process's memory barely
// moves.
TEST_F(BackendTest, AHugeAnswerIsCutAndReported) {
  TestServer huge([](platform::Fd& conn) {
    read_until_head_end(conn);
    const size_t size = 64u << 20;
    std::string chunk(1 << 16, 'a');
    std::string head = fmt::format(
        "HTTP/1.1 200 OK\r\nContent-Length: {}\r\nConnection: close\r\n\r\n{{\"ok\":\"", size);
    if (!platform::write_all(conn, head)) return;
    for (size_t sent = head.size(); sent < size; sent += chunk.size()) {
      // The write fails once the client has hung up, which ends the handler long before the 64 MiB
      // are sent.
      if (!platform::write_all(conn, chunk)) return;
    }
  });
  auto manager = real(fmt::format("http://127.0.0.1:{}", huge.port()));
  reset_peak_resident();
  const size_t before = peak_resident_bytes();
  EXPECT_EQ(manager->verify_code("a@b.test", "123456"),
            auth::verification_unavailable("response body larger than 65536 bytes"));
  // The peak can't fall between resets, so the unsigned difference doesn't wrap. Holding the whole
  // body would add about 64 MiB, eight times this limit.
  EXPECT_LT(peak_resident_bytes() - before, size_t{8} << 20);
  EXPECT_EQ(manager->ensure_fresh(), auth::not_signed_in()) << "nothing is stored";
}

}  // namespace
}  // namespace kestrav_test
