// The public side of the test relay: a TCP listener on 127.0.0.1 whose every
// connection becomes one stream of a relay session, as a visitor's request
// to a public URL would. Runs on the relay's thread.
#pragma once

#include <asio.hpp>
#include <memory>

#include "test_relay.h"

namespace kestrav_test {

class PublicSide {
 public:
  PublicSide(ostrel_tunnel_test::TestRelay& relay,
             std::shared_ptr<ostrel_tunnel_test::RelayConn> session);
  ~PublicSide();
  PublicSide(const PublicSide&) = delete;
  PublicSide& operator=(const PublicSide&) = delete;

  uint16_t port() const { return port_; }

 private:
  asio::awaitable<void> accept_loop();

  ostrel_tunnel_test::TestRelay& relay_;
  std::shared_ptr<ostrel_tunnel_test::RelayConn> session_;
  asio::ip::tcp::acceptor acceptor_;
  uint16_t port_ = 0;
  uint64_t next_id_ = 1;
};

}  // namespace kestrav_test
