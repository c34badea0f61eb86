#include "share/public_share.h"

namespace share {

tl::expected<std::string, std::string> start_public_share(auth::AuthManager& auth,
                                                          proxy::RouteState& routes,
                                                          std::shared_ptr<proxy::TrafficLog> traffic,
                                                          ShareManager& manager,
                                                          const std::string& name) {
  auto token = auth.relay_token();
  if (!token) return tl::unexpected(token.error().message);
  for (const proxy::Route& route : proxy::routes(routes)) {
    if (route.name != name) continue;
    std::string url = start_share(manager, name, route.port, std::move(traffic), *token);
    if (url.empty()) return tl::unexpected<std::string>("Failed to start public share");
    return url;
  }
  return tl::unexpected<std::string>("No route registered for " + name);
}

}  // namespace share
