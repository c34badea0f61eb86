// Drives one public share against the test relay on loopback: the time from
// `start_public_share` to the first public request answered, then a large
// download through relay, tunnel and capture forwarder against the same
// download straight from the development server (both with curl).
//   share_bench <dev server port> <small path> <large path> <runs>
#include <fmt/format.h>

#include <algorithm>
#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <filesystem>
#include <string>
#include <vector>

#include "platform/net.h"
#include "proxy/routes.h"
#include "proxy/traffic_log.h"
#include "public_side.h"
#include "share/public_share.h"
#include "test_pki.h"
#include "test_relay.h"

namespace {

using Clock = std::chrono::steady_clock;

class TokenBackend : public platform::HttpClient {
 public:
  tl::expected<platform::HttpResponse, std::string> send(const platform::HttpRequest&) override {
    return platform::HttpResponse{200, R"({"ok":true,"token":"bench","expires_at":4000000000})"};
  }
};

class MemoryItem : public platform::SecretStore {
 public:
  tl::expected<std::optional<std::string>, std::string> read() override { return std::string("s"); }
  tl::expected<void, std::string> write(std::string_view) override { return {}; }
  tl::expected<void, std::string> remove() override { return {}; }
};

// One GET over a fresh connection, read to the end; the bytes received.
size_t get(uint16_t port, const std::string& path) {
  auto conn = platform::connect_tcp("127.0.0.1", port);
  if (!conn) return 0;
  (void)platform::write_all(*conn, "GET " + path + " HTTP/1.1\r\nHost: web.share.test\r\nConnection: close\r\n\r\n");
  std::vector<char> buf(65536);
  size_t total = 0;
  for (;;) {
    auto n = platform::read_some(*conn, buf);
    if (!n || *n == 0) break;
    total += *n;
  }
  return total;
}

// Seconds curl takes to download `url`, or a negative number on failure.
double curl_seconds(const std::string& url) {
  std::string cmd = "curl -sf -o /dev/null -w '%{time_total} %{size_download}' '" + url + "'";
  FILE* p = popen(cmd.c_str(), "r");
  if (!p) return -1;
  double secs = -1, bytes = 0;
  if (std::fscanf(p, "%lf %lf", &secs, &bytes) != 2) secs = -1;
  if (pclose(p) != 0) return -1;
  return secs;
}

double ms_since(Clock::time_point t0) {
  return std::chrono::duration<double, std::milli>(Clock::now() - t0).count();
}

}  // namespace

int main(int argc, char** argv) {
  if (argc != 5) {
    std::fprintf(stderr, "usage: share_bench <dev port> <small path> <large path> <runs>\n");
    return 2;
  }
  const uint16_t dev_port = static_cast<uint16_t>(std::atoi(argv[1]));
  const std::string small = argv[2], large = argv[3];
  const int runs = std::max(1, std::atoi(argv[4]));

  auto dir = std::filesystem::temp_directory_path() / fmt::format("share-bench-{}", getpid());
  std::filesystem::create_directories(dir);
  auto pki = ostrel_tunnel_test::make_test_pki(dir.string(), "relay.test");
  ostrel_tunnel_test::RelayOptions options;
  options.url = "https://web.share.test";
  ostrel_tunnel_test::TestRelay relay(pki, options);

  share::ShareSettings settings;
  settings.relay_address = fmt::format("127.0.0.1:{}", relay.endpoint().port());
  settings.server_name = "relay.test";
  settings.domain = "share.test";
  settings.ca_path = pki.ca_path;
  proxy::Engine engine;
  share::ShareManager manager(settings, [&engine](uint16_t port, const std::string& route,
                                                  std::shared_ptr<proxy::TrafficLog> log) {
    return proxy::start_capture_forwarder(engine, port, route, std::move(log));
  });
  auth::AuthOptions auth_options;
  auth_options.base_url = "http://backend.invalid";
  auth_options.http = std::make_shared<TokenBackend>();
  auth_options.keychain = std::make_shared<MemoryItem>();
  auth::AuthManager auth(auth_options);
  auto routes = proxy::route_state(std::nullopt);
  proxy::register_route(*routes, "web", dev_port);
  auto traffic = proxy::traffic_log();

  auto t0 = Clock::now();
  auto url = share::start_public_share(auth, *routes, traffic, manager, "web");
  double started_ms = ms_since(t0);
  if (!url) {
    std::fprintf(stderr, "share failed: %s\n", url.error().c_str());
    return 1;
  }
  auto session = relay.wait_session();
  kestrav_test::PublicSide side(relay, session);
  size_t first = get(side.port(), small);
  double answered_ms = ms_since(t0);
  if (first == 0) {
    std::fprintf(stderr, "the first public request got no answer\n");
    return 1;
  }
  std::printf("start_public_share returned %s after %.1f ms; first public request answered after %.1f ms\n",
              url->c_str(), started_ms, answered_ms);

  std::vector<double> direct, shared;
  for (int i = 0; i < runs; ++i) {
    direct.push_back(curl_seconds(fmt::format("http://127.0.0.1:{}{}", dev_port, large)));
    shared.push_back(curl_seconds(fmt::format("http://127.0.0.1:{}{}", side.port(), large)));
  }
  if (*std::min_element(direct.begin(), direct.end()) < 0 ||
      *std::min_element(shared.begin(), shared.end()) < 0) {
    std::fprintf(stderr, "a download failed\n");
    return 1;
  }
  std::sort(direct.begin(), direct.end());
  std::sort(shared.begin(), shared.end());
  double d = direct[direct.size() / 2], s = shared[shared.size() / 2];
  std::printf("download %s, median of %d: direct %.3f s, through the share %.3f s; ratio %.2f (goal >= 0.7)\n",
              large.c_str(), runs, d, s, d / s);
  share::stop_share(manager, "web");
  std::filesystem::remove_all(dir);
  return 0;
}
