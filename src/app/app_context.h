// The state shared by the whole application, created once at start-up and
// passed explicitly to whatever needs it.
#pragma once

#include <memory>

#include "auth/auth_manager.h"
#include "platform/desktop.h"
#include "platform/paths.h"
#include "proxy/engine.h"
#include "proxy/proxy_status.h"
#include "proxy/routes.h"
#include "proxy/traffic_log.h"
#include "share/share_manager.h"
#include "updater/updater_stop.h"

namespace app {

struct AppContext {
  /// Where the application's files live, resolved once from HOME.
  platform::Paths paths;
  std::shared_ptr<proxy::RouteState> routes;
  /// The event loops that the proxy and every capture forwarder run on.
  std::shared_ptr<proxy::Engine> engine;
  std::shared_ptr<proxy::TrafficLog> traffic;
  /// Public shares and their run time.
  std::shared_ptr<share::ShareManager> shares;
  /// The account session: backend address, sign-in, relay access tokens.
  std::shared_ptr<auth::AuthManager> auth;
  /// "Starting" until the setup step has started the proxy.
  std::shared_ptr<proxy::ProxyStatus> status;
  /// The browser and the clipboard, for the pages' open and copy commands.
  std::shared_ptr<platform::DesktopTools> desktop;
  /// Ends the update loop and the attempt under way when the application
  /// ends.
  std::shared_ptr<UpdateStop> update_stop;
};

}  // namespace app
