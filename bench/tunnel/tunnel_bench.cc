// Tunnel throughput on loopback: streams through the agent and the test
// relay against one plain TLS connection with the same TLS settings. The
// runs alternate (plain, one stream, sixteen streams, then the reverse
// order) so that load from elsewhere on the machine falls on both; each
// round gives a ratio, and the medians of the rounds are printed, with the
// CPU time per GiB of the agent's thread against the plain TLS peer that
// does the same job (the sender for downloads, the receiver for uploads),
// and that of the other end (the test relay, the other plain peer).
//   tunnel_bench [--mib=N] [--rounds=N] [--dir=down|up] [--only=plain|tunnel1|tunnel16]
#include <pthread.h>
#include <sys/resource.h>

#include <algorithm>
#include <asio/experimental/as_tuple.hpp>
#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <filesystem>
#include <future>
#include <string>
#include <string_view>
#include <vector>

#include "agent/agent.h"
#include "io_thread.h"
#include "local_server.h"
#include "shared/tls.h"
#include "test_pki.h"
#include "test_relay.h"

namespace ag = ostrel_tunnel_agent;
namespace sh = ostrel_tunnel_shared;
using namespace ostrel_tunnel_test;
using asio::experimental::as_tuple;
using Clock = std::chrono::steady_clock;

namespace {

constexpr size_t kChunk = sh::kMaxData;
constexpr double kGiB = 1024.0 * 1024.0 * 1024.0;
std::string cipher_seen;

double seconds_since(Clock::time_point t0) {
  return std::chrono::duration<double>(Clock::now() - t0).count();
}

// User plus system CPU seconds of the calling thread.
double thread_cpu() {
  rusage ru{};
  getrusage(RUSAGE_THREAD, &ru);
  auto secs = [](const timeval& tv) { return double(tv.tv_sec) + tv.tv_usec / 1e6; };
  return secs(ru.ru_utime) + secs(ru.ru_stime);
}

// The CPU seconds of the thread that runs `io` (asked on that thread).
double thread_cpu(IoThread& io) {
  std::promise<double> p;
  asio::post(io.io(), [&] { p.set_value(thread_cpu()); });
  return p.get_future().get();
}

// Names the thread that runs `io`, so that profiles tell the threads apart.
void name_thread(IoThread& io, const char* name) {
  std::promise<void> p;
  asio::post(io.io(), [&] {
    pthread_setname_np(pthread_self(), name);
    p.set_value();
  });
  p.get_future().wait();
}

struct Run {
  double mb_per_s = 0;
  double cpu_per_gib = 0;   // the agent's thread, or the plain peer in the agent's role
  double peer_per_gib = 0;  // the relay's thread, or the other plain peer
};

// One stream of a tunnel run, on the relay's thread: reads what the local
// source sends (down), or sends `bytes` to the local sink (up).
asio::awaitable<uint64_t> relay_stream(std::shared_ptr<RelayConn> conn, uint64_t id, bool down,
                                       uint64_t bytes) {
  auto s = co_await conn->open(id);
  uint64_t got = 0;
  if (!down) {
    // Every full frame is a view of one buffer, as a plain sender writes
    // from one buffer, with the frame's header in front so that it is
    // written in one piece.
    auto buffer = std::make_shared<std::vector<uint8_t>>(sh::kDataHead + kChunk, uint8_t('u'));
    sh::put_data_head(buffer->data(), id, kChunk);
    const sh::Bytes chunk(std::move(buffer), sh::kDataHead, kChunk);
    for (uint64_t left = bytes; left > 0;) {
      size_t n = std::min<uint64_t>(left, kChunk);
      sh::Bytes data = n == kChunk ? chunk : sh::Bytes::copy_of(std::string(n, 'u'));
      bool ok = co_await s->write_shared(std::move(data));
      if (!ok) co_return 0;
      left -= n;
    }
    co_await s->close();
  }
  for (;;) {  // down: the data; up: the agent's Close once the sink is done
    auto b = co_await s->read();
    if (!b) break;
    got += b->size();
  }
  co_return down ? got : bytes;
}

// `streams` streams of `per_stream` bytes each.
Run tunnel_run(const TestPki& pki, bool down, int streams, uint64_t per_stream) {
  LocalServer local(down ? LocalMode::source : LocalMode::sink, per_stream);
  TestRelay relay(pki);
  IoThread agent_io;
  name_thread(agent_io, "agent");
  name_thread(relay.thread(), "relay");
  ag::AgentConfig cfg;
  cfg.server_name = "relay.test";
  cfg.ca_path = pki.ca_path;
  cfg.domain = "share.test";
  cfg.token = "bench";
  cfg.relay = relay.endpoint();
  cfg.local = local.endpoint();
  auto agent = ag::start(agent_io.executor(), cfg);
  auto conn = relay.wait_session();
  if (!conn) {
    std::fprintf(stderr, "no session: %s\n", ag::describe(agent.state_rx.borrow()).c_str());
    std::exit(1);
  }
  const double cpu0 = thread_cpu(agent_io);
  const double relay0 = thread_cpu(relay.thread());
  auto t0 = Clock::now();
  uint64_t total = relay.thread().run(
      [&]() -> asio::awaitable<uint64_t> {
        auto ex = co_await asio::this_coro::executor;
        std::vector<std::future<uint64_t>> all;
        for (int i = 1; i <= streams; ++i) {
          all.push_back(
              asio::co_spawn(ex, relay_stream(conn, i, down, per_stream), asio::use_future));
        }
        uint64_t sum = 0;
        asio::steady_timer tick(ex);
        for (auto& f : all) {
          while (f.wait_for(std::chrono::seconds(0)) != std::future_status::ready) {
            tick.expires_after(std::chrono::milliseconds(1));
            co_await tick.async_wait(as_tuple(asio::use_awaitable));
          }
          sum += f.get();
        }
        co_return sum;
      }(),
      std::chrono::minutes(5));
  double secs = seconds_since(t0);
  const double cpu = thread_cpu(agent_io) - cpu0;
  const double relay_cpu = thread_cpu(relay.thread()) - relay0;
  uint64_t want = per_stream * streams;
  uint64_t delivered = down ? total : local.bytes_received();
  if (delivered != want) {
    std::fprintf(stderr, "tunnel delivered %llu of %llu bytes\n", (unsigned long long)delivered,
                 (unsigned long long)want);
    std::exit(1);
  }
  std::move(agent).stop_blocking();
  return {want / secs / 1e6, cpu / (want / kGiB), relay_cpu / (want / kGiB)};
}

// One plain TLS connection: the server sends (down) or receives (up), as
// the agent does, and the client plays the relay's part.
Run plain_tls_run(const TestPki& pki, bool down, uint64_t bytes) {
  IoThread server_io, client_io;
  name_thread(server_io, "plain-server");
  name_thread(client_io, "plain-client");
  asio::ssl::context server_ctx(asio::ssl::context::tls_server);
  server_ctx.use_certificate_chain(asio::buffer(pki.server_chain_pem));
  server_ctx.use_private_key(asio::buffer(pki.server_key_pem), asio::ssl::context::pem);
  asio::ip::tcp::acceptor acceptor(server_io.io(), {asio::ip::make_address("127.0.0.1"), 0});
  std::promise<double> server_cpu;
  auto pump = [bytes](auto& stream, bool send) -> asio::awaitable<uint64_t> {
    std::vector<char> buf(kChunk, 'p');
    uint64_t moved = 0;
    while (moved < bytes) {
      size_t n = std::min<uint64_t>(bytes - moved, kChunk);
      auto [ec, m] = send ? co_await asio::async_write(stream, asio::buffer(buf.data(), n),
                                                       as_tuple(asio::use_awaitable))
                          : co_await asio::async_read(stream, asio::buffer(buf.data(), n),
                                                      as_tuple(asio::use_awaitable));
      if (ec) break;
      moved += m;
    }
    co_return moved;
  };
  asio::co_spawn(
      server_io.io(),
      [&]() -> asio::awaitable<void> {
        auto socket = co_await acceptor.async_accept(asio::use_awaitable);
        socket.set_option(asio::ip::tcp::no_delay(true));
        asio::ssl::stream<asio::ip::tcp::socket> tls(std::move(socket), server_ctx);
        co_await tls.async_handshake(asio::ssl::stream_base::server, asio::use_awaitable);
        const double cpu0 = thread_cpu();
        co_await pump(tls, down);
        server_cpu.set_value(thread_cpu() - cpu0);
      },
      asio::detached);
  auto client_ctx = sh::client_tls(pki.ca_path);
  auto t0 = Clock::now();
  double client_cpu = 0;
  uint64_t moved = client_io.run(
      [&]() -> asio::awaitable<uint64_t> {
        asio::ssl::stream<asio::ip::tcp::socket> tls(co_await asio::this_coro::executor,
                                                     **client_ctx);
        co_await tls.next_layer().async_connect(acceptor.local_endpoint(), asio::use_awaitable);
        tls.next_layer().set_option(asio::ip::tcp::no_delay(true));
        auto name = sh::server_name("relay.test");
        sh::apply_server_name(tls.native_handle(), *name);
        co_await tls.async_handshake(asio::ssl::stream_base::client, asio::use_awaitable);
        cipher_seen = SSL_CIPHER_get_name(SSL_get_current_cipher(tls.native_handle()));
        t0 = Clock::now();
        const double cpu0 = thread_cpu();
        uint64_t n = co_await pump(tls, !down);
        client_cpu = thread_cpu() - cpu0;
        co_return n;
      }(),
      std::chrono::minutes(5));
  const double server = server_cpu.get_future().get();
  double secs = seconds_since(t0);
  if (moved != bytes) {
    std::fprintf(stderr, "plain TLS moved %llu of %llu bytes\n", (unsigned long long)moved,
                 (unsigned long long)bytes);
    std::exit(1);
  }
  return {bytes / secs / 1e6, server / (bytes / kGiB), client_cpu / (bytes / kGiB)};
}

double median(std::vector<double> v) {
  if (v.empty()) return 0;
  std::sort(v.begin(), v.end());
  size_t m = v.size() / 2;
  return v.size() % 2 ? v[m] : (v[m - 1] + v[m]) / 2;
}

struct Options {
  uint64_t mib = 512;
  int rounds = 9;
  std::string dir;   // empty: both
  std::string only;  // empty: every kind of run
};

Options parse(int argc, char** argv) {
  Options o;
  for (int i = 1; i < argc; ++i) {
    std::string_view a = argv[i];
    auto value = [&](std::string_view key) -> const char* {
      return a.starts_with(key) ? argv[i] + key.size() : nullptr;
    };
    if (auto v = value("--mib=")) {
      o.mib = std::strtoull(v, nullptr, 10);
    } else if (auto v = value("--rounds=")) {
      o.rounds = std::atoi(v);
    } else if (auto v = value("--dir=")) {
      o.dir = v;
    } else if (auto v = value("--only=")) {
      o.only = v;
    } else {
      std::fprintf(stderr,
                   "usage: tunnel_bench [--mib=N] [--rounds=N] [--dir=down|up] "
                   "[--only=plain|tunnel1|tunnel16]\n");
      std::exit(2);
    }
  }
  if (o.mib == 0 || o.rounds < 1) std::exit(2);
  return o;
}

}  // namespace

int main(int argc, char** argv) {
  const Options opt = parse(argc, argv);
  const uint64_t total = opt.mib << 20;
  std::string dir = std::filesystem::temp_directory_path() / "ostrel-bench-XXXXXX";
  if (!mkdtemp(dir.data())) return 1;
  auto pki = make_test_pki(dir);

  std::printf(
      "tunnel throughput on loopback, %llu MiB per run, %d alternating rounds, medians\n"
      "(ratio: tunnel over plain TLS of the same round; CPU: seconds of user+sys CPU per GiB\n"
      "of the agent's thread, or of the plain TLS peer in the same role; peer: the relay's\n"
      "thread, or the other plain TLS peer)\n",
      (unsigned long long)opt.mib, opt.rounds);
  std::fflush(stdout);
  for (bool down : {true, false}) {
    if (!opt.dir.empty() && opt.dir != (down ? "down" : "up")) continue;
    enum Kind { plain, one, sixteen };
    const char* names[] = {"plain", "tunnel1", "tunnel16"};
    std::vector<Run> runs[3];
    std::vector<double> ratio[3], cpu_ratio[3];
    for (int r = 0; r < opt.rounds; ++r) {
      std::vector<Kind> order = {plain, one, sixteen};
      if (r % 2) std::reverse(order.begin(), order.end());
      Run got[3];
      for (Kind k : order) {
        if (!opt.only.empty() && opt.only != names[k]) continue;
        if (k == plain) got[k] = plain_tls_run(pki, down, total);
        if (k == one) got[k] = tunnel_run(pki, down, 1, total);
        if (k == sixteen) got[k] = tunnel_run(pki, down, 16, total / 16);
        runs[k].push_back(got[k]);
      }
      for (Kind k : {one, sixteen}) {
        if (got[plain].mb_per_s > 0 && got[k].mb_per_s > 0) {
          ratio[k].push_back(got[k].mb_per_s / got[plain].mb_per_s);
          cpu_ratio[k].push_back(got[k].cpu_per_gib / got[plain].cpu_per_gib);
        }
      }
    }
    auto med = [&](Kind k, double Run::*field) {
      std::vector<double> v;
      for (const auto& run : runs[k]) v.push_back(run.*field);
      return median(v);
    };
    std::printf("\n%s, cipher %s\n", down ? "local -> relay (download)" : "relay -> local (upload)",
                cipher_seen.empty() ? "?" : cipher_seen.c_str());
    std::printf("  %-24s %7s %6s %10s %9s %10s\n", "", "MB/s", "ratio", "CPU s/GiB", "CPU ratio",
                "peer s/GiB");
    const char* labels[] = {"plain TLS, 1 connection", "tunnel, 1 stream", "tunnel, 16 streams"};
    for (Kind k : {plain, one, sixteen}) {
      if (runs[k].empty()) continue;
      std::printf("  %-24s %7.0f", labels[k], med(k, &Run::mb_per_s));
      if (ratio[k].empty()) {
        std::printf(" %6s %10.3f %9s", "", med(k, &Run::cpu_per_gib), "");
      } else {
        std::printf(" %6.2f %10.3f %9.2f", median(ratio[k]), med(k, &Run::cpu_per_gib),
                    median(cpu_ratio[k]));
      }
      std::printf(" %10.3f\n", med(k, &Run::peer_per_gib));
    }
    for (Kind k : {one, sixteen}) {
      if (ratio[k].empty()) continue;
      std::printf("  %s, ratio per round:", labels[k]);
      for (double x : ratio[k]) std::printf(" %.2f", x);
      std::printf("\n");
    }
    std::fflush(stdout);
  }
  std::filesystem::remove_all(dir);
  return 0;
}
