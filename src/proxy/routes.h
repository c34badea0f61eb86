// The route table: which development servers exist, by host
// "<name>.localhost", and the routes file that keeps them across restarts.
#pragma once

#include <chrono>
#include <cstddef>
#include <cstdint>
#include <functional>
#include <map>
#include <memory>
#include <mutex>
#include <nlohmann/json.hpp>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "platform/guarded.h"

namespace proxy {

/// One entry of the route table.
struct ProxyRoute {
  std::string name;
  uint16_t port = 0;
  bool enabled = true;
};

/// The outward view of a route, as the local API and the commands show it.
struct Route {
  std::string name;
  uint16_t port = 0;
  bool enabled = true;

  /// Always "running": it is not derived from anything.
  static constexpr std::string_view kStatus = "running";
  std::string host() const { return name + ".localhost"; }
};

/// The JSON object of a route, keys in the order name, port, status, enabled,
/// hosts.
nlohmann::ordered_json route_to_json(const Route& route);

/// The route table, keyed by host. Shared for the life of the process.
struct RouteState {
  /// Key: the entry's name followed by ".localhost".
  platform::Guarded<std::map<std::string, ProxyRoute>> table{"route state"};
  /// Where the routes file lives; empty disables the file (no HOME).
  std::optional<std::string> file;
  /// Serialises writes of the routes file so the last snapshot always lands.
  std::mutex file_write_mutex;
  /// Called with a route's name after `remove` has taken it out of the table
  /// (the table unlocked); set once at start-up, before the table is shared.
  std::function<void(const std::string& name)> removed;
};

/// A new, empty route table whose routes file is `file` (none: no file).
std::shared_ptr<RouteState> route_state(std::optional<std::string> file);

/// Lower-cases ASCII letters, keeps ASCII digits, turns every other character
/// into one '-', and trims leading and trailing '-'.
std::string normalize_route_name(std::string_view input);

/// The longest normalised route name: the name is the first label of its
/// host, and no resolver takes a label longer than this.
inline constexpr size_t kMaxRouteNameLength = 63;

/// Registers (or replaces) the route under the normalised name, enabled, and
/// rewrites the routes file.
Route register_route(RouteState& state, std::string_view name, uint16_t port);

/// Switches the route with exactly this name; none when there is no such
/// route (the file is then left alone).
std::optional<Route> set_enabled(RouteState& state, std::string_view name, bool enabled);

/// Removes the route with exactly this name; true when one was removed (the
/// file is rewritten and `removed` called only then).
bool remove(RouteState& state, std::string_view name);

/// Every route, sorted by name (bytewise).
std::vector<Route> routes(RouteState& state);

/// {"routes": [...]} with each route's keys in alphabetical order.
nlohmann::json routes_json(RouteState& state);

/// The route for a host key ("<name>.localhost", already lower-cased).
std::optional<ProxyRoute> lookup_host(RouteState& state, const std::string& host_key);

/// Writes the routes file from the current table; errors are ignored.
void persist(RouteState& state);

/// Loads the routes file at start-up, keeping only routes whose port accepts
/// a connection on 127.0.0.1 within `probe_timeout`.
void restore(RouteState& state,
             std::chrono::milliseconds probe_timeout = std::chrono::milliseconds(200));

}  // namespace proxy
