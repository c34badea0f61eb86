/*
 * Carries visitors' TCP connections over streams of a relay session. The accept loop spawns one
 * serve() per connection, which opens a stream and copies both ways until each direction has
 * ended. All of it runs on the relay's io context. serve() shares ownership of the session and the
 * socket, so closing the acceptor in the destructor stops new visitors but not those already
 * accepted.
 */
#include "public_side.h"

#include <asio/experimental/as_tuple.hpp>
#include <asio/experimental/awaitable_operators.hpp>
#include <future>
#include <vector>

namespace kestrav_test {

using asio::experimental::as_tuple;
using ostrel_tunnel_test::RelayConn;
using ostrel_tunnel_test::RelayStream;
using Socket = std::shared_ptr<asio::ip::tcp::socket>;

namespace {

// Visitor to development server: the visitor's bytes as Data, its end as Close.
asio::awaitable<void> pump_up(Socket client, std::shared_ptr<RelayStream> stream) {
  std::vector<char> buf(65536);
  for (;;) {
    auto [ec, n] = co_await client->async_read_some(asio::buffer(buf), as_tuple(asio::use_awaitable));
    if (ec || n == 0) break;
    // Named first: g++ 12 mishandles converted temporaries in a co_await.
    std::string_view chunk(buf.data(), n);
    bool sent = co_await stream->write(chunk);
    if (!sent) co_return;
  }
  co_await stream->close();
}

// Development server to visitor, then the visitor's write side closed.
asio::awaitable<void> pump_down(Socket client, std::shared_ptr<RelayStream> stream) {
  for (;;) {
    auto bytes = co_await stream->read();
    if (!bytes) break;
    auto [ec, n] = co_await asio::async_write(*client, asio::buffer(bytes->data(), bytes->size()),
                                              as_tuple(asio::use_awaitable));
    if (ec) break;
  }
  std::error_code ignored;
  // Only the sending side is shut, so pump_up can still read what the visitor sends.
  client->shutdown(asio::ip::tcp::socket::shutdown_send, ignored);
}

asio::awaitable<void> serve(asio::ip::tcp::socket socket, std::shared_ptr<RelayConn> session,
                            uint64_t id) {
  using namespace asio::experimental::awaitable_operators;
  auto client = std::make_shared<asio::ip::tcp::socket>(std::move(socket));
  client->set_option(asio::ip::tcp::no_delay(true));
  auto stream = co_await session->open(id);
  auto up = pump_up(client, stream);
  auto down = pump_down(client, stream);
  // Neither pump has started before this line. && runs them together and waits for both, so the
  // normal end of one direction does not cut off the other.
  co_await (std::move(up) && std::move(down));
}

}  // namespace

PublicSide::PublicSide(ostrel_tunnel_test::TestRelay& relay, std::shared_ptr<RelayConn> session)
    : relay_(relay),
      session_(std::move(session)),
      acceptor_(relay.thread().io(), {asio::ip::make_address("127.0.0.1"), 0}) {
  // Binding to port 0 lets the system choose, so the real port is read back.
  port_ = acceptor_.local_endpoint().port();
  asio::co_spawn(relay.thread().io(), accept_loop(), asio::detached);
}

PublicSide::~PublicSide() {
  std::promise<void> closed;
  asio::post(relay_.thread().io(), [&] {
    std::error_code ignored;
    acceptor_.close(ignored);
    closed.set_value();
  });
  // The handler refers to this object and the local promise, so both must outlive it. On the
  // relay's own thread this wait would never end.
  closed.get_future().wait();
}

asio::awaitable<void> PublicSide::accept_loop() {
  for (;;) {
    auto [ec, socket] = co_await acceptor_.async_accept(as_tuple(asio::use_awaitable));
    if (ec) co_return;
    asio::co_spawn(acceptor_.get_executor(), serve(std::move(socket), session_, next_id_++),
                   asio::detached);
  }
}

}  // namespace kestrav_test
