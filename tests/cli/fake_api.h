// A stand-in for the application's local API: accepts connections on an
// ephemeral loopback port, records each request and answers from a script.
#pragma once

#include <cstdint>
#include <functional>
#include <map>
#include <mutex>
#include <optional>
#include <ostream>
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

/// The application's route table as its local API shows it: GET /routes,
/// POST /routes, POST /routes/<name>/enabled and DELETE /routes/<name>,
/// names taken as given. Must outlive the FakeApi that answers from it.
class FakeRouteTable {
 public:
  struct Entry {
    uint16_t port = 0;
    bool enabled = true;
    bool operator==(const Entry&) const = default;
    friend std::ostream& operator<<(std::ostream& os, const Entry& e) {
      return os << "{port " << e.port << (e.enabled ? ", enabled}" : ", disabled}");
    }
  };

  FakeApi::Responder responder();
  void set(const std::string& name, Entry entry);
  std::optional<Entry> get(const std::string& name) const;

  /// Runs after each POST /routes has changed the table (and before it is
  /// answered), with the route's name: another launcher's move, say.
  std::function<void(const std::string& name)> after_register;

 private:
  std::string answer(const std::string& request);

  mutable std::mutex mutex_;
  std::map<std::string, Entry> routes_;
};

}  // namespace cli_test
