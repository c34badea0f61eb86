// A stand-in for the application's local API: accepts connections on an
// ephemeral loopback port, records each request and answers from a script.
#pragma once

#include <atomic>
#include <functional>
#include <mutex>
#include <string>
#include <thread>
#include <vector>

#include "platform/net.h"

namespace cli_test {

class FakeApi {
 public:
  /// Raw bytes to send back for a request (its head and body as received).
  using Responder = std::function<std::string(const std::string& request)>;

  explicit FakeApi(Responder responder = ok_json("{}"), uint16_t port = 0);
  ~FakeApi();
  FakeApi(const FakeApi&) = delete;
  FakeApi& operator=(const FakeApi&) = delete;

  uint16_t port() const { return port_; }
  /// Every request received so far, in arrival order.
  std::vector<std::string> requests() const;

  /// A 200 answer with a JSON body and the server's usual headers.
  static Responder ok_json(std::string body);
  /// Exactly these bytes, whatever the request.
  static Responder raw(std::string bytes);

 private:
  void serve(platform::Fd fd);

  platform::Fd listener_;
  uint16_t port_ = 0;
  Responder responder_;
  std::atomic<bool> stopping_{false};
  std::thread acceptor_;
  mutable std::mutex mutex_;
  std::vector<std::string> requests_;
  std::vector<std::thread> workers_;
};

}  // namespace cli_test
