// The launcher's hold on its route: registered for the command's port, and
// at the end removed only while it is still this launcher's, or given back
// to the server it displaced when that server still runs.
#pragma once

#include <chrono>
#include <cstdint>
#include <optional>
#include <string>
#include <string_view>
#include <tl/expected.hpp>

#include "cli/api_client.h"

namespace cli {

/// True when a connection to `port` on 127.0.0.1, or else on [::1] (the
/// addresses the proxy tries), is accepted within `timeout`.
bool port_accepts(uint16_t port, std::chrono::milliseconds timeout);

/// "kestrav: http://<name>.localhost was routed to 127.0.0.1:<port>, which
/// still accepts connections; ..." (one line).
std::string displaced_notice(std::string_view name, uint16_t port);

class RouteClaim {
 public:
  /// `api` must outlive the claim; `probe_timeout` bounds each look at
  /// whether a displaced server still accepts connections.
  RouteClaim(const ApiClient& api, std::string name, std::chrono::milliseconds probe_timeout)
      : api_(api), name_(std::move(name)), probe_timeout_(probe_timeout) {}
  RouteClaim(const RouteClaim&) = delete;
  RouteClaim& operator=(const RouteClaim&) = delete;

  const std::string& name() const { return name_; }

  /// Registers name -> `port`, reading first which port the name pointed
  /// at. The error is `register_route`'s. On success, the route it replaced
  /// when that pointed at another port that still accepts connections (it
  /// is put back by `release`), else none.
  tl::expected<std::optional<ListedRoute>, std::string> claim(uint16_t port);

  /// At the end of the command: when the route still points at the claimed
  /// port, puts the displaced route back (port and enabled state) if its
  /// port still accepts connections, and otherwise removes the name. A
  /// route that another launcher has re-pointed, or one that cannot be read,
  /// is left alone. Nothing before a successful `claim`; at most once after.
  void release();

 private:
  const ApiClient& api_;
  std::string name_;
  std::chrono::milliseconds probe_timeout_;
  std::optional<uint16_t> claimed_;
  std::optional<ListedRoute> displaced_;
  bool released_ = false;
};

}  // namespace cli
