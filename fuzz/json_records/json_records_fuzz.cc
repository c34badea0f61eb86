// Feeds arbitrary bytes to the three record readers. Beyond not crashing:
// every error names its position, and every record that reads comes back
// unchanged after being written out again (plain and ASCII-escaped).
#include <cstdint>
#include <cstdlib>
#include <nlohmann/json.hpp>
#include <string_view>

#include "proxy/json_records.h"

namespace {

void check(bool ok) {
  if (!ok) std::abort();
}

template <typename T>
void check_error(const tl::expected<T, std::string>& r) {
  if (!r) check(r.error().find(" at line ") != std::string::npos);
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  std::string_view in(reinterpret_cast<const char*>(data), size);

  auto reg = proxy::read_register_route_request(in);
  check_error(reg);
  if (reg) {
    for (bool ascii : {false, true}) {
      nlohmann::ordered_json j{{"name", reg->name}, {"port", reg->port}};
      auto again = proxy::read_register_route_request(j.dump(-1, ' ', ascii));
      check(again && again->name == reg->name && again->port == reg->port);
    }
  }

  auto enabled = proxy::read_enabled_request(in);
  check_error(enabled);

  auto stored = proxy::read_persisted_routes(in);
  check_error(stored);
  if (stored) {
    nlohmann::ordered_json list = nlohmann::ordered_json::array();
    for (const auto& r : *stored) {
      list.push_back({{"name", r.name}, {"port", r.port}, {"enabled", r.enabled}});
    }
    for (bool ascii : {false, true}) {
      auto again = proxy::read_persisted_routes(list.dump(2, ' ', ascii));
      check(again && again->size() == stored->size());
      for (size_t i = 0; i < stored->size(); ++i) {
        check((*again)[i].name == (*stored)[i].name && (*again)[i].port == (*stored)[i].port &&
              (*again)[i].enabled == (*stored)[i].enabled);
      }
    }
  }
  return 0;
}
