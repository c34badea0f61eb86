/*
 * Turns JSON text into the proxy's request and route records. Each record is described by a table
 * whose entries hold a key, whether it must be present, and a function that stores the value the
 * cursor reads. The public readers pass such a table, or the list reader built on one, to
 * `read_document` and return its result unchanged.
 */
#include "proxy/json_records.h"

#include "json/records.h"

namespace proxy {
namespace {

using json::assign;
using json::Cursor;
using json::Result;
using json::Shape;

// The order of the entries also fixes the positional array form: `["app", 3000]` gives the name,
// then the port.
const Shape<RegisterRouteRequest, 2> kRegisterShape{
    "RegisterRouteRequest",
    {{{"name", true,
       [](Cursor& c, RegisterRouteRequest& r) { return assign(c.read_string(), r.name); }},
      {"port", true,
       [](Cursor& c, RegisterRouteRequest& r) { return assign(c.read_u16(), r.port); }}}}};

const Shape<EnabledRequest, 1> kEnabledShape{"EnabledRequest",
                                             {{{"enabled", true, [](Cursor& c, EnabledRequest& r) {
                                                  return assign(c.read_bool(), r.enabled);
                                                }}}}};

// Only `enabled` may be absent. The record then keeps its default, so `{"name":"app","port":3000}`
// loads as an enabled route.
const Shape<PersistedRoute, 3> kPersistedShape{
    "PersistedRoute",
    {{{"name", true, [](Cursor& c, PersistedRoute& r) { return assign(c.read_string(), r.name); }},
      {"port", true, [](Cursor& c, PersistedRoute& r) { return assign(c.read_u16(), r.port); }},
      {"enabled", false,
       [](Cursor& c, PersistedRoute& r) { return assign(c.read_bool(), r.enabled); }}}}};

Result<std::vector<PersistedRoute>> read_route_list(Cursor& c) {
  return json::read_list<PersistedRoute>(
      c, [](Cursor& c) { return json::read_struct(c, kPersistedShape); });
}

}  // namespace

tl::expected<RegisterRouteRequest, std::string> read_register_route_request(std::string_view text) {
  return json::read_document<RegisterRouteRequest>(
      text, [](Cursor& c) { return json::read_struct(c, kRegisterShape); });
}

tl::expected<EnabledRequest, std::string> read_enabled_request(std::string_view text) {
  return json::read_document<EnabledRequest>(
      text, [](Cursor& c) { return json::read_struct(c, kEnabledShape); });
}

tl::expected<std::vector<PersistedRoute>, std::string> read_persisted_routes(
    std::string_view text) {
  return json::read_document<std::vector<PersistedRoute>>(text, read_route_list);
}

}  // namespace proxy
