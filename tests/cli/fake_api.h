// A stand-in for the application's local API: accepts connections on an
// ephemeral loopback port, records each request and answers from a script.
#pragma once

#include <functional>
#include <string>
#include <vector>

#include "support/sockets.h"

namespace cli_test {

class FakeApi {
 public:
  /// Raw bytes to send back for a request (its head and body as received).
  using Responder = std::function<std::string(const std::string& request)>;

  explicit FakeApi(Responder responder = ok_json("{}"), uint16_t port = 0);

  uint16_t port() const { return server_.port(); }
  /// Every request received so far, in arrival order.
  std::vector<std::string> requests() const { return server_.received(); }

  /// A 200 answer with a JSON body and the server's usual headers.
  static Responder ok_json(std::string body);
  /// Exactly these bytes, whatever the request.
  static Responder raw(std::string bytes);

 private:
  kestrav_test::TestServer server_;
};

}  // namespace cli_test
