// Feeds arbitrary bytes, in reads of a size taken from the first byte, to the
// local API's request reader, and routes what it reads on a table without a
// routes file. Every answer must be one of the designed codes with a JSON
// body.
#include <cstdint>
#include <cstdlib>
#include <nlohmann/json.hpp>
#include <string_view>

#include "proxy/api_request.h"
#include "proxy/local_api.h"

namespace {

void check(bool ok) {
  if (!ok) std::abort();
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  if (size == 0) return 0;
  const size_t chunk = data[0] % 64 + 1;
  std::string_view in(reinterpret_cast<const char*>(data + 1), size - 1);

  // Small limits, so that the caps are reached by short inputs.
  proxy::ApiRequestReader reader(proxy::ApiLimits{1024, 512});
  std::optional<proxy::ApiRequestReader::Outcome> outcome;
  for (size_t i = 0; i < in.size() && !outcome; i += chunk)
    outcome = reader.add(in.substr(i, chunk));
  if (!outcome) outcome = reader.add("");
  check(outcome.has_value());
  if (!*outcome) {
    check(!outcome->error().empty());
    return 0;
  }

  const auto& request = **outcome;
  check(!request.method.empty() && !request.path.empty());
  (void)proxy::request_allowed(request, "127.0.0.1", 4761);

  proxy::RouteState state;  // no file: nothing is written
  proxy::register_route(state, "app", 3000);
  auto response = proxy::route_api_request(state, request);
  check(response.status == 200 || response.status == 400 || response.status == 404);
  check(nlohmann::json::accept(response.body));
  auto text = proxy::format_json_response(response.status, response.body);
  check(text.size() > response.body.size());
  return 0;
}
