// The body of the "start public share" command: account, route table and
// share manager together.
#pragma once

#include <memory>
#include <string>
#include <tl/expected.hpp>

#include "auth/auth_manager.h"
#include "proxy/routes.h"
#include "proxy/traffic_log.h"
#include "share/share_manager.h"

namespace share {

/// Shares the route named exactly `name` (a switched-off route too). Takes a
/// relay access token first; blocks for up to the token request and the
/// wait for the relay. Returns the public URL. Errors: the account status's
/// message (e.g. "Not signed in to Kestrav."), "No route registered for
/// <name>", "Failed to start public share".
tl::expected<std::string, std::string> start_public_share(auth::AuthManager& auth,
                                                          proxy::RouteState& routes,
                                                          std::shared_ptr<proxy::TrafficLog> traffic,
                                                          ShareManager& shares,
                                                          const std::string& name);

}  // namespace share
