/*
 * Keeps the table of routes in memory and mirrors it to a JSON file. Changes are made under the
 * table lock, which is released before persist takes a fresh snapshot and writes it; readers get
 * copies, so no reference into the table outlives its lock. At start-up restore fills the table
 * from the file, keeping the routes whose port answers.
 */
#include "proxy/routes.h"

#include <algorithm>
#include <filesystem>
#include <fstream>
#include <sstream>

#include "platform/atomic_file.h"
#include "platform/net.h"
#include "proxy/json_records.h"

namespace proxy {
namespace {

Route to_route(const ProxyRoute& r) {
  return Route{r.name, r.port, r.enabled};
}

std::string host_of(std::string_view name) {
  return std::string(name) + ".localhost";
}

}  // namespace

nlohmann::ordered_json route_to_json(const Route& r) {
  nlohmann::ordered_json j;
  j["name"] = r.name;
  j["port"] = r.port;
  j["status"] = Route::kStatus;
  j["enabled"] = r.enabled;
  j["hosts"] = nlohmann::ordered_json::array({r.host()});
  return j;
}

std::shared_ptr<RouteState> route_state(std::optional<std::string> file) {
  auto state = std::make_shared<RouteState>();
  state->file = std::move(file);
  return state;
}

// Runs of '-' are not merged: "Café 2" becomes "caf--2", one '-' for the two-byte é and one for
// the blank. Input without an ASCII letter or digit gives an empty string.
std::string normalize_route_name(std::string_view input) {
  std::string out;
  size_t i = 0;
  while (i < input.size()) {
    auto b = static_cast<unsigned char>(input[i]);
    if ((b >= '0' && b <= '9') || (b >= 'a' && b <= 'z')) {
      out += static_cast<char>(b);
    } else if (b >= 'A' && b <= 'Z') {
      out += static_cast<char>(b - 'A' + 'a');
    } else {
      out += '-';
    }
    // One '-' per character, not per byte: skip a multi-byte sequence whole.
    size_t len = 1;
    // The lead byte tells the sequence's length: é is C3 A9, so C3 skips two bytes. A sequence cut
    // off at the end of the input only moves i past the size, which ends the loop.
    if (b >= 0xF0)
      len = 4;
    else if (b >= 0xE0)
      len = 3;
    else if (b >= 0xC0)
      len = 2;
    i += len;
  }
  size_t first = out.find_first_not_of('-');
  if (first == std::string::npos) return "";
  size_t last = out.find_last_not_of('-');
  return out.substr(first, last - first + 1);
}

Route register_route(RouteState& state, std::string_view name, uint16_t port) {
  std::string slug = normalize_route_name(name);
  ProxyRoute entry{slug, port, true};
  {
    // The inner block ends the lock before persist, which locks the table again through routes.
    // Registering an existing slug overwrites its entry, so a disabled route comes back enabled.
    auto table = state.table.lock();
    (*table)[host_of(slug)] = entry;
  }
  persist(state);
  return to_route(entry);
}

std::optional<Route> set_enabled(RouteState& state, std::string_view name, bool enabled) {
  std::optional<ProxyRoute> updated;
  {
    auto table = state.table.lock();
    // The map is keyed by host, so the name is matched by a scan, exactly and without normalising:
    // "My-App" does not find "my-app".
    for (auto& [host, route] : *table) {
      if (route.name == name) {
        route.enabled = enabled;
        updated = route;
      }
    }
  }
  if (!updated) return std::nullopt;
  persist(state);
  return to_route(*updated);
}

bool remove(RouteState& state, std::string_view name) {
  bool removed;
  {
    auto table = state.table.lock();
    size_t before = table->size();
    std::erase_if(*table, [&](const auto& kv) { return kv.second.name == name; });
    removed = table->size() != before;
  }
  if (removed) {
    persist(state);
    // Runs last, with no lock held, so the callback may use the table and finds the route already
    // gone.
    if (state.removed) state.removed(std::string(name));
  }
  return removed;
}

std::vector<Route> routes(RouteState& state) {
  // Collecting by name gives the order: the table's own keys end in ".localhost", which sorts
  // "a-b" before "a" because '-' is below '.'.
  std::map<std::string, Route> by_name;
  {
    auto table = state.table.lock();
    for (const auto& [host, route] : *table) by_name[route.name] = to_route(route);
  }
  std::vector<Route> out;
  out.reserve(by_name.size());
  for (auto& [name, route] : by_name) out.push_back(std::move(route));
  return out;  // std::map orders std::string keys bytewise
}

nlohmann::json routes_json(RouteState& state) {
  nlohmann::json list = nlohmann::json::array();
  // Converting from ordered_json to json drops the insertion order, as json keeps its keys sorted.
  for (const auto& r : routes(state)) list.push_back(nlohmann::json(route_to_json(r)));
  return nlohmann::json{{"routes", std::move(list)}};
}

std::optional<ProxyRoute> lookup_host(RouteState& state, const std::string& host_key) {
  auto table = state.table.lock();
  auto it = table->find(host_key);
  if (it == table->end()) return std::nullopt;
  return it->second;
}

void persist(RouteState& state) {
  if (!state.file) return;
  // Holding the write lock across snapshot and write keeps the file in step
  // with the table: a later change always writes after an earlier one.
  std::lock_guard write_lock(state.file_write_mutex);
  nlohmann::ordered_json list = nlohmann::ordered_json::array();
  for (const auto& r : routes(state)) {
    nlohmann::ordered_json e;
    e["name"] = r.name;
    e["port"] = r.port;
    e["enabled"] = r.enabled;
    list.push_back(std::move(e));
  }
  std::error_code ec;
  // The error_code overload reports failure without throwing; a directory that already exists is
  // no error.
  std::filesystem::create_directories(std::filesystem::path(*state.file).parent_path(), ec);
  (void)platform::write_file_atomically(
      *state.file, list.dump(2, ' ', false, nlohmann::json::error_handler_t::replace));
}

// With no file set, or one that cannot be opened or parsed, the table stays as it was. The file is
// not rewritten here, so a route dropped by the probe stays in it until the next persist.
void restore(RouteState& state, std::chrono::milliseconds probe_timeout) {
  auto table = state.table.lock();
  if (!state.file) return;
  std::ifstream in(*state.file, std::ios::binary);
  if (!in) return;
  std::stringstream buf;
  buf << in.rdbuf();
  auto stored = read_persisted_routes(buf.str());
  if (!stored) return;
  for (const auto& r : *stored) {
    if (!platform::connect_tcp("127.0.0.1", r.port, probe_timeout)) continue;
    (*table)[host_of(r.name)] = ProxyRoute{r.name, r.port, r.enabled};
  }
}

}  // namespace proxy
