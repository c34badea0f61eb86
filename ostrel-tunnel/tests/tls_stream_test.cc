// The relay connection's TLS client against a TLS server of the Asio kind
// the test relay uses: bulk data both ways at once (also while both ends
// change keys), the two kinds of end, failed handshakes, and a flush to a
// peer that stopped reading.
#include "agent/tls_stream.h"

#include <gtest/gtest.h>

#include <asio/experimental/awaitable_operators.hpp>
#include <asio/ssl.hpp>
#include <chrono>
#include <future>

#include "agent/race.h"
#include "io_thread.h"
#include "local_server.h"
#include "shared/tls.h"
#include "temp_dir.h"
#include "test_pki.h"

namespace ostrel_tunnel_test {
namespace {

namespace ag = ostrel_tunnel_agent;
namespace sh = ostrel_tunnel_shared;
using asio::experimental::as_tuple;
using namespace std::chrono_literals;
using ServerTls = asio::ssl::stream<asio::ip::tcp::socket>;
using Ms = std::chrono::milliseconds;

// Runs the two ends of a loopback connection on separate I/O threads, while the test's own thread
// starts them and compares the results. The order matters: accept() only starts the server side
// and returns a future, connect() then blocks until the client's handshake has ended, and only
// after that is the future collected. Payloads are made from a seed and a length, so the expected
// bytes can be computed without asking the peer. Errors travel back as values, as error codes,
// null pointers or text, and the checks are made on the test's thread.
std::string pattern(uint64_t seed, size_t n) {
  std::string out(n, '\0');
  Pattern(seed).fill(out.data(), n);
  return out;
}

// Writes "last words", then ends with close_notify or by closing the connection.
asio::awaitable<void> last_words(std::shared_ptr<ServerTls> server, bool close_notify) {
  co_await asio::async_write(*server, asio::buffer("last words", 10),
                             as_tuple(asio::use_awaitable));
  if (close_notify) {
    // Sends close_notify, then waits for the client's, which never comes.
    co_await server->async_shutdown(as_tuple(asio::use_awaitable));
  } else {
    // Closing the socket underneath skips the TLS layer, so the client sees the connection end
    // with no close_notify before it.
    server->next_layer().close();
  }
}

class TlsStreamTest : public ::testing::Test {
 protected:
  TlsStreamTest() {
    server_ctx.use_certificate_chain(asio::buffer(pki.server_chain_pem));
    server_ctx.use_private_key(asio::buffer(pki.server_key_pem), asio::ssl::context::pem);
  }

  // Accepts one connection and runs the server handshake, or (`speak` false)
  // closes it at once.
  std::future<std::shared_ptr<ServerTls>> accept(bool speak = true) {
    // The coroutine runs on the server's thread, which leaves the caller free to go on to
    // connect(). Waiting on the future before connecting would block for good, since nothing would
    // arrive to be accepted.
    return asio::co_spawn(server_io.io(), serve_one(speak), asio::use_future);
  }
  asio::awaitable<std::shared_ptr<ServerTls>> serve_one(bool speak) {
    auto socket = co_await acceptor.async_accept(asio::use_awaitable);
    if (!speak) co_return nullptr;  // the socket closes here
    auto tls = std::make_shared<ServerTls>(std::move(socket), server_ctx);
    auto [ec] = co_await tls->async_handshake(asio::ssl::stream_base::server,
                                              as_tuple(asio::use_awaitable));
    // A failed handshake becomes a null pointer instead of an exception, so tests can check the
    // future's value for both outcomes.
    if (ec) co_return nullptr;
    co_return tls;
  }

  // Connects a client presenting `name`; `result` is the handshake's end.
  std::shared_ptr<ag::TlsStream> connect(std::error_code& result,
                                         const std::string& name = "relay.test") {
    return client_io.run([&]() -> asio::awaitable<std::shared_ptr<ag::TlsStream>> {
      auto conn = std::make_shared<ag::TlsStream>(co_await asio::this_coro::executor, **client_ctx);
      auto& socket = conn->next_layer();
      socket.open(asio::ip::tcp::v4());
      // A small send buffer limits how much the kernel takes from the client, so a flush to a peer
      // that does not read soon has to wait.
      socket.set_option(asio::socket_base::send_buffer_size(1 << 16));
      co_await socket.async_connect(acceptor.local_endpoint(), asio::use_awaitable);
      auto server_name = sh::server_name(name);
      // The name has to be set before the handshake, which is where the server's certificate is
      // checked against it.
      sh::apply_server_name(conn->native_handle(), *server_name);
      result = co_await conn->handshake();
      co_return conn;
    }());
  }

  // The order of these members matters: the key files are made inside dir, client_ctx loads the CA
  // file that pki wrote, and acceptor runs on server_io. Destruction goes the other way, so the
  // acceptor goes before its thread and the directory goes last.
  TempDir dir;
  TestPki pki = make_test_pki(dir.path());
  asio::ssl::context server_ctx{asio::ssl::context::tls_server};
  sh::Result<sh::TlsConfig> client_ctx = sh::client_tls(pki.ca_path);
  IoThread server_io;
  IoThread client_io;
  asio::ip::tcp::acceptor acceptor{server_io.io(), {asio::ip::make_address("127.0.0.1"), 0}};
};

TEST_F(TlsStreamTest, BulkDataBothWaysAtOnce) {
  const size_t size = 3 << 20;
  const std::string up = pattern(1, size), down = pattern(2, size);
  // Pieces of every size around a record's, sealed a few at a time.
  const std::vector<size_t> pieces = {1, 100, 16383, 16384, 16385, 70000, 5, 250000, 9000};
  // Reads of 1, 5 or 7 bytes end inside a record and the rest must be kept for the next read,
  // while 100000 bytes need several records. The cycle's length differs from that of pieces, so
  // the pairings shift.
  const std::vector<size_t> reads = {5, 65536, 7, 16384, 100000, 1};
  for (bool key_updates : {false, true}) {
    SCOPED_TRACE(key_updates ? "with key updates" : "plain");
    auto accepted = accept();
    std::error_code shaken;
    auto conn = connect(shaken);
    ASSERT_FALSE(shaken) << shaken.message();
    auto server = accepted.get();
    ASSERT_TRUE(server);
    // The server reads everything and writes in 64 KiB pieces, asking the
    // client for new keys before each one when told to.
    auto serve = [&]() -> asio::awaitable<std::string> {
      using namespace asio::experimental::awaitable_operators;
      auto receive = [&]() -> asio::awaitable<std::string> {
        std::string got(size, '\0');
        auto [ec, n] =
            co_await asio::async_read(*server, asio::buffer(got), as_tuple(asio::use_awaitable));
        co_return ec ? "server read: " + ec.message() : got;
      };
      auto send = [&]() -> asio::awaitable<bool> {
        for (size_t at = 0; at < size; at += 65536) {
          // This only marks the update as pending; it goes out with the write below. As it is a
          // request, the client must change its own sending keys too, in the middle of whatever it
          // is sending. With 3 MiB in 64 KiB pieces that happens 48 times.
          if (key_updates) SSL_key_update(server->native_handle(), SSL_KEY_UPDATE_REQUESTED);
          size_t n = std::min<size_t>(65536, size - at);
          auto [ec, m] = co_await asio::async_write(*server, asio::buffer(down.data() + at, n),
                                                    as_tuple(asio::use_awaitable));
          if (ec) co_return false;
        }
        co_return true;
      };
      // Both directions must run together: if each end wrote everything before reading, the socket
      // buffers could fill and both would wait forever.
      auto [got, sent] = co_await (receive() && send());
      co_return sent ? got : "server write failed";
    };
    auto served = asio::co_spawn(server_io.io(), serve(), asio::use_future);
    auto client = client_io.run(
        [&]() -> asio::awaitable<std::string> {
          using namespace asio::experimental::awaitable_operators;
          auto send = [&]() -> asio::awaitable<std::error_code> {
            size_t at = 0;
            for (size_t i = 0; at < size; ++i) {
              size_t n = std::min(pieces[i % pieces.size()], size - at);
              // Updates fall on every fourth piece and flushes on every third, so a key change
              // lands at the start, middle or end of a batch: piece 0 opens one, piece 4 is inside
              // one, piece 8 closes one.
              if (key_updates && i % 4 == 0) {
                SSL_key_update(conn->native_handle(), SSL_KEY_UPDATE_REQUESTED);
              }
              auto ec = conn->seal({reinterpret_cast<const uint8_t*>(up.data()) + at, n});
              if (ec) co_return ec;
              at += n;
              // The second condition sends the tail. One round of pieces is 378258 bytes, so eight
              // rounds leave 119664 and the last piece is number 79, cut to 406 bytes; 79 % 3 is
              // 1, so without it that piece would stay unsent and the server would wait for it.
              if (i % 3 == 2 || at == size) {
                ec = co_await conn->flush();
                if (ec) co_return ec;
              }
            }
            co_return std::error_code();
          };
          auto receive = [&]() -> asio::awaitable<std::string> {
            std::string got(size, '\0');
            for (size_t at = 0, i = 0; at < size; ++i) {
              size_t n = std::min(reads[i % reads.size()], size - at);
              auto [ec, m] = co_await asio::async_read(*conn, asio::buffer(got.data() + at, n),
                                                       as_tuple(asio::use_awaitable));
              if (ec) co_return "client read: " + ec.message();
              at += m;
            }
            co_return got;
          };
          auto [sent, got] = co_await (send() && receive());
          // Here sent is an error code, so true means failure, the reverse of the server's bool.
          co_return sent ? "client write: " + sent.message() : got;
        }(),
        30s);
    // Compared inside EXPECT_TRUE so that a mismatch prints 100 characters, which is also where an
    // error text would show, and not two strings of 3 MiB.
    EXPECT_TRUE(client == down) << client.substr(0, 100);
    ASSERT_EQ(served.wait_for(30s), std::future_status::ready);
    auto got = served.get();
    EXPECT_TRUE(got == up) << got.substr(0, 100);
  }
}

TEST_F(TlsStreamTest, EndsOfTheStream) {
  struct Case {
    const char* name;
    bool close_notify;
    std::error_code expect;
  };
  const std::vector<Case> cases = {
      {"close_notify", true, asio::error::eof},
      {"connection closed without close_notify", false, asio::ssl::error::stream_truncated},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    auto accepted = accept();
    std::error_code shaken;
    auto conn = connect(shaken);
    ASSERT_FALSE(shaken);
    auto server = accepted.get();
    ASSERT_TRUE(server);
    asio::co_spawn(server_io.io(), last_words(server, c.close_notify), asio::detached);
    auto [ec, text] =
        client_io.run([&]() -> asio::awaitable<std::pair<std::error_code, std::string>> {
          // Reading exactly the ten bytes sent keeps the data apart from the end: the first read
          // must succeed, and the second one, with nothing left to deliver, reports how the stream
          // ended.
          std::string got(10, '\0');
          auto [e1, n] =
              co_await asio::async_read(*conn, asio::buffer(got), as_tuple(asio::use_awaitable));
          if (e1) co_return std::pair(e1, std::string());
          char more[16];
          auto [e2, m] =
              co_await conn->async_read_some(asio::buffer(more), as_tuple(asio::use_awaitable));
          co_return std::pair(e2, got);
        }());
    EXPECT_EQ(text, "last words");
    EXPECT_EQ(ec, c.expect) << ec.message();
    // Closing the client's socket also ends the server's wait in async_shutdown in the
    // close_notify case.
    conn->next_layer().close();
  }
}

TEST_F(TlsStreamTest, FailedHandshakes) {
  struct Case {
    const char* name;
    std::string server_name;
    bool server_speaks;
  };
  const std::vector<Case> cases = {
      {"name not in the certificate", "other.test", true},
      {"server closes at once", "relay.test", false},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    auto accepted = accept(c.server_speaks);
    std::error_code shaken;
    auto conn = connect(shaken, c.server_name);
    EXPECT_TRUE(shaken);
    // Null in both cases, by different routes: a client that rejects the certificate makes the
    // server's handshake fail too, and a silent server never starts one.
    EXPECT_EQ(accepted.get(), nullptr);
  }
}

TEST_F(TlsStreamTest, CancelledFlushToAPeerThatStoppedReading) {
  // Set on the listening socket before the connection is made, so that the accepted socket takes
  // it over.
  acceptor.set_option(asio::socket_base::receive_buffer_size(1 << 16));
  auto accepted = accept();
  std::error_code shaken;
  auto conn = connect(shaken);
  ASSERT_FALSE(shaken);
  auto server = accepted.get();  // never reads
  ASSERT_TRUE(server);
  const std::string chunk(1 << 16, 'x');
  auto [flushed, later_seal, later_flush, took] = client_io.run(
      [&]() -> asio::awaitable<std::tuple<int, std::error_code, std::error_code, Ms>> {
        using namespace asio::experimental::awaitable_operators;
        for (int i = 0; i < 128; ++i) {  // 8 MiB, far more than the sockets hold
          conn->seal({reinterpret_cast<const uint8_t*>(chunk.data()), chunk.size()});
        }
        auto t0 = std::chrono::steady_clock::now();
        // Index 1 means the sleep finished first, and the flush was then cancelled. The operator
        // returns only when both sides have ended, so the time taken includes how long the flush
        // needs to give up: about 200 ms if it reacts at once.
        auto raced = co_await (conn->flush() || ag::detail::sleep_for(200ms));
        auto took = std::chrono::duration_cast<Ms>(std::chrono::steady_clock::now() - t0);
        auto later_seal = conn->seal({reinterpret_cast<const uint8_t*>(chunk.data()), 10});
        auto later_flush = co_await conn->flush();
        co_return std::tuple(int(raced.index()), later_seal, later_flush, took);
      }(),
      10s);
  EXPECT_EQ(flushed, 1) << "the flush could not have finished";
  EXPECT_LT(took, 1000ms);
  // A write cut short leaves the stream unusable for writing, and says so.
  EXPECT_EQ(later_seal, asio::error::operation_aborted);
  EXPECT_EQ(later_flush, asio::error::operation_aborted);
}

}  // namespace
}  // namespace ostrel_tunnel_test
