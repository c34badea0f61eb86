// Readers for the JSON records that reach the application from outside: the
// local API's request bodies and the routes file. Their error texts name the
// problem and its line and column, e.g.
// "missing field `port` at line 1 column 15".
#pragma once

#include <cstdint>
#include <string>
#include <string_view>
#include <tl/expected.hpp>
#include <vector>

namespace proxy {

struct RegisterRouteRequest {
  std::string name;
  uint16_t port = 0;
};

struct EnabledRequest {
  bool enabled = false;
};

/// One element of the routes file.
struct PersistedRoute {
  std::string name;
  uint16_t port = 0;
  bool enabled = true;  // true when absent
};

/// Each reader accepts the object form (keys matched exactly, unknown keys
/// skipped, duplicates refused) and the positional array form.
tl::expected<RegisterRouteRequest, std::string> read_register_route_request(std::string_view json);
tl::expected<EnabledRequest, std::string> read_enabled_request(std::string_view json);
/// The whole routes file: an array of PersistedRoute. One bad element refuses all.
tl::expected<std::vector<PersistedRoute>, std::string> read_persisted_routes(std::string_view json);

}  // namespace proxy
