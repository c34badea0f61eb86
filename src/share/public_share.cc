#include "share/public_share.h"

namespace share {
namespace {

bool route_present(proxy::RouteState& routes, const proxy::Route& route) {
  auto now = proxy::lookup_host(routes, route.host());
  return now && now->name == route.name;
}

}  // namespace

tl::expected<std::string, std::string> start_public_share(
    auth::AuthManager& auth, proxy::RouteState& routes, std::shared_ptr<proxy::TrafficLog> traffic,
    ShareManager& manager, const std::string& name) {
  auto token = auth.relay_token();
  if (!token) return tl::unexpected(token.error().message);
  for (const proxy::Route& route : proxy::routes(routes)) {
    if (route.name != name) continue;
    std::string url = start_share(manager, name, route.port, std::move(traffic), *token);
    if (url.empty()) return tl::unexpected<std::string>("Failed to start public share");
    // A route removed while its share started took no share with it: the
    // share ends here instead of outliving the route.
    if (!route_present(routes, route)) {
      stop_share_of_removed_route(manager, name);
      return tl::unexpected<std::string>("No route registered for " + name);
    }
    return url;
  }
  return tl::unexpected<std::string>("No route registered for " + name);
}

}  // namespace share
