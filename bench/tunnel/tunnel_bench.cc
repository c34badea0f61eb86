// Tunnel throughput on loopback: streams through the agent and the test
// relay against one plain TLS connection with the same TLS settings.
#include <algorithm>
#include <asio/experimental/as_tuple.hpp>
#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <filesystem>
#include <future>
#include <string>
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
std::string cipher_seen;

double seconds_since(Clock::time_point t0) {
  return std::chrono::duration<double>(Clock::now() - t0).count();
}

// One stream of a tunnel run, on the relay's thread: reads what the local
// source sends (down), or sends `bytes` to the local sink (up).
asio::awaitable<uint64_t> relay_stream(std::shared_ptr<RelayConn> conn, uint64_t id, bool down,
                                       uint64_t bytes) {
  auto s = co_await conn->open(id);
  uint64_t got = 0;
  if (!down) {
    std::string chunk(kChunk, 'u');
    for (uint64_t left = bytes; left > 0;) {
      size_t n = std::min<uint64_t>(left, kChunk);
      bool ok = co_await s->write(std::string_view(chunk).substr(0, n));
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

// Megabytes per second of `streams` streams of `per_stream` bytes each.
double tunnel_run(const TestPki& pki, bool down, int streams, uint64_t per_stream) {
  LocalServer local(down ? LocalMode::source : LocalMode::sink, per_stream);
  TestRelay relay(pki);
  IoThread agent_io;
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
  uint64_t want = per_stream * streams;
  uint64_t delivered = down ? total : local.bytes_received();
  if (delivered != want) {
    std::fprintf(stderr, "tunnel delivered %llu of %llu bytes\n", (unsigned long long)delivered,
                 (unsigned long long)want);
    std::exit(1);
  }
  std::move(agent).stop_blocking();
  return want / secs / 1e6;
}

// One plain TLS connection: the client sends (up) or receives (down).
double plain_tls_run(const TestPki& pki, bool down, uint64_t bytes) {
  IoThread server_io, client_io;
  asio::ssl::context server_ctx(asio::ssl::context::tls_server);
  server_ctx.use_certificate_chain(asio::buffer(pki.server_chain_pem));
  server_ctx.use_private_key(asio::buffer(pki.server_key_pem), asio::ssl::context::pem);
  asio::ip::tcp::acceptor acceptor(server_io.io(), {asio::ip::make_address("127.0.0.1"), 0});
  std::promise<void> server_done;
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
        co_await pump(tls, down);
        server_done.set_value();
      },
      asio::detached);
  auto client_ctx = sh::client_tls(pki.ca_path);
  auto t0 = Clock::now();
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
        uint64_t n = co_await pump(tls, !down);
        co_return n;
      }(),
      std::chrono::minutes(5));
  server_done.get_future().wait();
  double secs = seconds_since(t0);
  if (moved != bytes) {
    std::fprintf(stderr, "plain TLS moved %llu of %llu bytes\n", (unsigned long long)moved,
                 (unsigned long long)bytes);
    std::exit(1);
  }
  return bytes / secs / 1e6;
}

template <typename F>
double best_of(int runs, F f) {
  double best = 0;
  for (int i = 0; i < runs; ++i) best = std::max(best, f());
  return best;
}

}  // namespace

int main(int argc, char** argv) {
  const uint64_t mib = argc > 1 ? std::strtoull(argv[1], nullptr, 10) : 512;
  const uint64_t total = mib << 20;
  const int runs = 3;
  std::string dir = std::filesystem::temp_directory_path() / "ostrel-bench-XXXXXX";
  if (!mkdtemp(dir.data())) return 1;
  auto pki = make_test_pki(dir);

  std::printf("tunnel throughput on loopback, %llu MiB per run, best of %d runs\n",
              (unsigned long long)mib, runs);
  const std::string only = argc > 2 ? argv[2] : "";  // "down" or "up" runs one direction
  for (bool down : {true, false}) {
    if (!only.empty() && only != (down ? "down" : "up")) continue;
    const char* dir_name = down ? "local -> relay (download)" : "relay -> local (upload)";
    double plain = best_of(runs, [&] { return plain_tls_run(pki, down, total); });
    double one = best_of(runs, [&] { return tunnel_run(pki, down, 1, total); });
    double sixteen = best_of(runs, [&] { return tunnel_run(pki, down, 16, total / 16); });
    std::printf("\n%s, cipher %s\n", dir_name, cipher_seen.c_str());
    std::printf("  plain TLS, 1 connection   %8.0f MB/s\n", plain);
    std::printf("  tunnel, 1 stream          %8.0f MB/s   ratio %.2f\n", one, one / plain);
    std::printf("  tunnel, 16 streams        %8.0f MB/s   ratio %.2f\n", sixteen, sixteen / plain);
  }
  std::filesystem::remove_all(dir);
  return 0;
}
