// Link-time fallback for the routes-file reader, which lives in another unit
// of the proxy library. The tests here never restore a routes file; a strong
// definition in the library takes precedence over this weak one.
#include "proxy/json_records.h"

namespace proxy {

__attribute__((weak)) tl::expected<std::vector<PersistedRoute>, std::string> read_persisted_routes(
    std::string_view) {
  return tl::unexpected(std::string("routes file reader not linked"));
}

}  // namespace proxy
