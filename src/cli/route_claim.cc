#include "cli/route_claim.h"

#include <fmt/format.h>

#include "platform/net.h"

namespace cli {

bool port_accepts(uint16_t port, std::chrono::milliseconds timeout) {
  return platform::connect_tcp("127.0.0.1", port, timeout) ||
         platform::connect_tcp("::1", port, timeout);
}

std::string displaced_notice(std::string_view name, uint16_t port) {
  return fmt::format(
      "kestrav: http://{}.localhost was routed to 127.0.0.1:{}, which still accepts connections; "
      "that route comes back when this command ends\n",
      name, port);
}

tl::expected<std::optional<ListedRoute>, std::string> RouteClaim::claim(uint16_t port) {
  // Read and register back to back, so another launcher can hardly slip in
  // between; the slower probe of the old port comes after.
  auto before = api_.find_route(name_);
  if (auto registered = api_.register_route(name_, port); !registered) {
    return tl::unexpected(registered.error());
  }
  claimed_ = port;
  displaced_.reset();
  if (before && *before && (*before)->port != port &&
      port_accepts((*before)->port, probe_timeout_)) {
    displaced_ = **before;
  }
  return displaced_;
}

void RouteClaim::release() {
  if (!claimed_ || released_) return;
  // Probe first: the route is read and acted on back to back.
  bool put_back = displaced_ && port_accepts(displaced_->port, probe_timeout_);
  auto current = api_.find_route(name_);
  if (!current) return;  // unreadable: whose it is cannot be told
  released_ = true;
  if (!*current || (*current)->port != *claimed_) return;  // gone, or another launcher's now
  if (!put_back) {
    (void)api_.unregister_route(name_);
    return;
  }
  if (api_.register_route(name_, displaced_->port) && !displaced_->enabled) {
    (void)api_.set_enabled(name_, false);
  }
}

}  // namespace cli
