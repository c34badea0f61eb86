// The share path's speed on loopback, side by side in one run: a large
// download through a public share (curl -> relay -> TLS -> agent -> capture
// forwarder -> development server) against one plain TLS stream of the same
// size (OpenSSL, 256 KiB buffers, default settings like the relay's) and
// against the same download straight from the development server. The
// relay is the benchmark's own fast relay (decrypting and copying on
// separate threads), so that it is not the limit. Rounds alternate their
// order; medians of the rounds are printed, with the CPU share of every
// thread of the agent, the forwarder, the relay and the development server
// during the share downloads.
//   share_bench <dev server port> <dev server pid> <small path> <large path> <large size> <rounds>
#include <fmt/format.h>
#include <openssl/err.h>
#include <openssl/ssl.h>
#include <pthread.h>
#include <sys/resource.h>
#include <unistd.h>

#include <algorithm>
#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <map>
#include <sstream>
#include <string>
#include <thread>
#include <vector>

#include "fast_relay.h"
#include "platform/net.h"
#include "proxy/routes.h"
#include "proxy/traffic_log.h"
#include "share/public_share.h"
#include "test_pki.h"

namespace {

using Clock = std::chrono::steady_clock;
constexpr double kMiB = 1024.0 * 1024.0;
constexpr double kGiB = 1024.0 * kMiB;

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

double seconds_since(Clock::time_point t0) {
  return std::chrono::duration<double>(Clock::now() - t0).count();
}

double median(std::vector<double> v) {
  if (v.empty()) return 0;
  std::sort(v.begin(), v.end());
  size_t m = v.size() / 2;
  return v.size() % 2 ? v[m] : (v[m - 1] + v[m]) / 2;
}

// Nanoseconds on a CPU of every thread of a process (the scheduler's own
// count, /proc/<pid>/task/<tid>/schedstat, not the 10 ms ticks of stat), by
// thread id, with the thread's name.
struct ThreadTime {
  std::string name;
  long long ns = 0;
};
std::map<int, ThreadTime> thread_times(pid_t pid) {
  std::map<int, ThreadTime> out;
  std::error_code ec;
  for (const auto& e : std::filesystem::directory_iterator(fmt::format("/proc/{}/task", pid), ec)) {
    std::ifstream comm(e.path() / "comm"), schedstat(e.path() / "schedstat");
    ThreadTime t;
    if (!std::getline(comm, t.name) || !(schedstat >> t.ns)) continue;
    out[std::stoi(e.path().filename().string())] = t;
  }
  return out;
}

// Per thread name: CPU seconds between two snapshots, and how many threads
// of that name used any.
struct NameCpu {
  double seconds = 0;
  int threads = 0;
};
std::map<std::string, NameCpu> cpu_by_name(const std::map<int, ThreadTime>& before,
                                           const std::map<int, ThreadTime>& after) {
  std::map<std::string, NameCpu> out;
  for (const auto& [tid, t] : after) {
    auto b = before.find(tid);
    long long ns = t.ns - (b == before.end() ? 0 : b->second.ns);
    out[t.name].seconds += ns / 1e9;
    out[t.name].threads += ns > 1'000'000;
  }
  return out;
}

// User plus system CPU seconds of a whole process, exited threads included.
double process_cpu(pid_t pid) {
  std::ifstream in(fmt::format("/proc/{}/stat", pid));
  std::string stat((std::istreambuf_iterator<char>(in)), std::istreambuf_iterator<char>());
  auto close = stat.rfind(')');
  if (close == std::string::npos) return 0;
  std::istringstream rest(stat.substr(close + 2));
  std::string field;
  long long ticks = 0;
  for (int i = 3; i <= 15 && rest >> field; ++i) {
    if (i == 14 || i == 15) ticks += std::stoll(field);
  }
  return ticks / static_cast<double>(sysconf(_SC_CLK_TCK));
}

double children_cpu() {
  rusage ru{};
  getrusage(RUSAGE_CHILDREN, &ru);
  auto secs = [](const timeval& tv) { return double(tv.tv_sec) + tv.tv_usec / 1e6; };
  return secs(ru.ru_utime) + secs(ru.ru_stime);
}

// Seconds curl takes to download `url` whole, or a negative number.
double curl_seconds(const std::string& url) {
  std::string cmd = "curl -sf -o /dev/null -w '%{time_total}' '" + url + "'";
  FILE* p = popen(cmd.c_str(), "r");
  if (!p) return -1;
  double secs = -1;
  if (std::fscanf(p, "%lf", &secs) != 1) secs = -1;
  if (pclose(p) != 0) return -1;
  return secs;
}

// One GET over a fresh connection, read to the end; the bytes received.
size_t get(uint16_t port, const std::string& path) {
  auto conn = platform::connect_tcp("127.0.0.1", port);
  if (!conn) return 0;
  (void)platform::write_all(
      *conn, "GET " + path + " HTTP/1.1\r\nHost: web.share.test\r\nConnection: close\r\n\r\n");
  std::vector<char> buf(65536);
  size_t total = 0;
  for (;;) {
    auto n = platform::read_some(*conn, buf);
    if (!n || *n == 0) break;
    total += *n;
  }
  return total;
}

// One plain TLS stream of `bytes` on loopback: a server thread writes from
// a 256 KiB buffer, a client thread reads into one. Seconds from the first
// byte asked for to the last one read, and each side's CPU seconds.
double thread_cpu() {
  rusage ru{};
  getrusage(RUSAGE_THREAD, &ru);
  auto secs = [](const timeval& tv) { return double(tv.tv_sec) + tv.tv_usec / 1e6; };
  return secs(ru.ru_utime) + secs(ru.ru_stime);
}

struct PlainRun {
  double seconds = -1;
  double sender_cpu = 0, receiver_cpu = 0;
};

PlainRun plain_tls(const ostrel_tunnel_test::TestPki& pki, uint64_t bytes, std::string& cipher) {
  PlainRun run;
  constexpr size_t kBuffer = 256 * 1024;
  auto listener = platform::listen_tcp("127.0.0.1", 0);
  if (!listener) return run;
  const uint16_t port = platform::local_port(*listener);
  std::thread server([&] {
    pthread_setname_np(pthread_self(), "plain-server");
    auto conn = platform::accept_tcp(*listener);
    if (!conn) return;
    platform::set_nodelay(*conn);
    SSL_CTX* ctx = SSL_CTX_new(TLS_server_method());
    share_bench::large_buffers(ctx);
    BIO* chain = BIO_new_mem_buf(pki.server_chain_pem.data(), int(pki.server_chain_pem.size()));
    BIO* key = BIO_new_mem_buf(pki.server_key_pem.data(), int(pki.server_key_pem.size()));
    X509* cert = PEM_read_bio_X509(chain, nullptr, nullptr, nullptr);
    EVP_PKEY* pkey = PEM_read_bio_PrivateKey(key, nullptr, nullptr, nullptr);
    SSL_CTX_use_certificate(ctx, cert);
    SSL_CTX_use_PrivateKey(ctx, pkey);
    SSL* ssl = SSL_new(ctx);
    SSL_set_fd(ssl, conn->get());
    if (SSL_accept(ssl) == 1) {
      const double cpu0 = thread_cpu();
      std::vector<char> buf(kBuffer, 'p');
      for (uint64_t sent = 0; sent < bytes;) {
        int n = SSL_write(ssl, buf.data(), int(std::min<uint64_t>(kBuffer, bytes - sent)));
        if (n <= 0) break;
        sent += static_cast<uint64_t>(n);
      }
      run.sender_cpu = thread_cpu() - cpu0;
      SSL_shutdown(ssl);
    }
    SSL_free(ssl);
    X509_free(cert);
    EVP_PKEY_free(pkey);
    BIO_free(chain);
    BIO_free(key);
    SSL_CTX_free(ctx);
  });
  std::thread client([&] {
    pthread_setname_np(pthread_self(), "plain-client");
    auto conn = platform::connect_tcp("127.0.0.1", port);
    if (conn) {
      platform::set_nodelay(*conn);
      SSL_CTX* ctx = SSL_CTX_new(TLS_client_method());
      share_bench::large_buffers(ctx);
      SSL* ssl = SSL_new(ctx);
      SSL_set_fd(ssl, conn->get());
      if (SSL_connect(ssl) == 1) {
        cipher = SSL_CIPHER_get_name(SSL_get_current_cipher(ssl));
        std::vector<char> buf(kBuffer);
        uint64_t got = 0;
        auto t0 = Clock::now();
        const double cpu0 = thread_cpu();
        while (got < bytes) {
          int n = SSL_read(ssl, buf.data(), int(kBuffer));
          if (n <= 0) break;
          got += static_cast<uint64_t>(n);
        }
        run.receiver_cpu = thread_cpu() - cpu0;
        if (got == bytes) run.seconds = seconds_since(t0);
      }
      SSL_free(ssl);
      SSL_CTX_free(ctx);
    }
  });
  client.join();
  server.join();
  return run;
}

// What a thread is, by its name.
std::string role(const std::string& thread) {
  if (thread == "kestrav-share") return "agent";
  if (thread.starts_with("relay-")) return "relay";
  if (thread == "share_bench") return "forwarder";  // the engine's loops (and the idle main thread)
  return "";
}

}  // namespace

int main(int argc, char** argv) {
  if (argc != 7) {
    std::fprintf(stderr,
                 "usage: share_bench <dev port> <dev pid> <small path> <large path> <large size> "
                 "<rounds>\n");
    return 2;
  }
  const auto dev_port = static_cast<uint16_t>(std::atoi(argv[1]));
  const pid_t dev_pid = std::atoi(argv[2]);
  const std::string small = argv[3], large = argv[4];
  const uint64_t bytes = std::strtoull(argv[5], nullptr, 10);
  const int rounds = std::max(1, std::atoi(argv[6]));

  auto dir = std::filesystem::temp_directory_path() / fmt::format("share-bench-{}", getpid());
  std::filesystem::create_directories(dir);
  auto pki = ostrel_tunnel_test::make_test_pki(dir.string(), "relay.test");
  share_bench::FastRelay relay(pki.server_chain_pem, pki.server_key_pem, "https://web.share.test");

  share::ShareSettings settings;
  settings.relay_address = fmt::format("127.0.0.1:{}", relay.tls_port());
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
  const double started_ms = seconds_since(t0) * 1000;
  if (!url || !relay.wait_session(std::chrono::seconds(10))) {
    std::fprintf(stderr, "share failed: %s\n", url ? "no session" : url.error().c_str());
    return 1;
  }
  if (get(relay.public_port(), small) == 0) {
    std::fprintf(stderr, "the first public request got no answer\n");
    return 1;
  }
  std::printf(
      "start_public_share returned %s after %.1f ms; first public request answered "
      "after %.1f ms\n",
      url->c_str(), started_ms, seconds_since(t0) * 1000);

  enum Kind { plain, shared, direct };
  std::vector<double> speed[3], ratio_plain, ratio_direct;
  std::map<std::string, std::vector<double>> cpu_share;  // thread -> % of a core, per round
  std::map<std::string, std::vector<double>> per_gib;    // thread -> CPU seconds per GiB
  std::map<std::string, int> busy_threads;               // threads of that name that ran
  std::string cipher;
  for (int r = 0; r < rounds; ++r) {
    std::vector<Kind> order = {plain, shared, direct};
    if (r % 2) std::reverse(order.begin(), order.end());
    double got[3] = {0, 0, 0};
    for (Kind k : order) {
      double secs = -1;
      if (k == plain) {
        PlainRun run = plain_tls(pki, bytes, cipher);
        secs = run.seconds;
        per_gib["plain-server"].push_back(run.sender_cpu / (bytes / kGiB));
        per_gib["plain-client"].push_back(run.receiver_cpu / (bytes / kGiB));
      }
      if (k == direct) secs = curl_seconds(fmt::format("http://127.0.0.1:{}{}", dev_port, large));
      if (k == shared) {
        auto self0 = thread_times(getpid());
        const double dev0 = process_cpu(dev_pid), client0 = children_cpu();
        secs = curl_seconds(fmt::format("http://127.0.0.1:{}{}", relay.public_port(), large));
        auto self = cpu_by_name(self0, thread_times(getpid()));
        if (secs > 0) {
          for (const auto& [name, cpu] : self) {
            if (name == "kestrav-share") per_gib[name].push_back(cpu.seconds / (bytes / kGiB));
            if (role(name).empty()) continue;
            const std::string key = role(name) + ": " + name;
            cpu_share[key].push_back(100 * cpu.seconds / secs);
            busy_threads[key] = std::max(busy_threads[key], cpu.threads);
          }
          // The server answers on a thread per request, gone by now: the
          // process's total counts it.
          cpu_share["dev server: python3 http.server"].push_back(
              100 * (process_cpu(dev_pid) - dev0) / secs);
          cpu_share["client: curl"].push_back(100 * (children_cpu() - client0) / secs);
        }
      }
      if (secs <= 0) {
        std::fprintf(stderr, "a download failed\n");
        return 1;
      }
      got[k] = bytes / kMiB / secs;
      speed[k].push_back(got[k]);
    }
    ratio_plain.push_back(got[shared] / got[plain]);
    ratio_direct.push_back(got[shared] / got[direct]);
  }
  double load[1] = {0};
  getloadavg(load, 1);
  std::printf(
      "\n%.0f MiB download, %d alternating rounds, medians (TLS cipher %s; load "
      "average %.1f on %u cores: figures of one run only compare within it)\n",
      bytes / kMiB, rounds, cipher.c_str(), load[0], std::thread::hardware_concurrency());
  std::printf("  plain TLS stream          %7.0f MiB/s\n", median(speed[plain]));
  std::printf(
      "  through the share         %7.0f MiB/s   %.2f of plain TLS (goal >= 0.8), "
      "%.2f of direct\n",
      median(speed[shared]), median(ratio_plain), median(ratio_direct));
  std::printf("  direct from the server    %7.0f MiB/s\n", median(speed[direct]));
  std::printf("  share / plain TLS per round:");
  for (double x : ratio_plain) std::printf(" %.2f", x);
  std::printf("\n\nCPU during the share download, %% of one core (median of the rounds)\n");
  for (const auto& [thread, shares] : cpu_share) {
    double m = median(shares);
    if (m < 0.5) continue;
    std::printf("  %-34s %5.0f%%", thread.c_str(), m);
    if (busy_threads[thread] > 1) std::printf("  (over %d threads)", busy_threads[thread]);
    std::printf("\n");
  }
  std::printf(
      "\nCPU seconds per GiB moved (median): the agent's thread %.2f; the plain TLS "
      "stream's sender %.2f, its receiver %.2f\n",
      median(per_gib["kestrav-share"]), median(per_gib["plain-server"]),
      median(per_gib["plain-client"]));
  share::stop_share(manager, "web");
  std::filesystem::remove_all(dir);
  return 0;
}
