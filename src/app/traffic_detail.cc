#include "app/traffic_detail.h"

#include <optional>

#include "platform/text.h"

namespace app {

SideFacts side_facts(const proxy::CapturedSide& side) {
  SideFacts facts;
  facts.headers_truncated = proxy::head_bytes_cut(side) > 0;
  facts.body_truncated = proxy::body_bytes_cut(side) > 0;
  facts.body_utf8 = !side.body || platform::is_valid_utf8(*side.body);
  return facts;
}

namespace {

// The request side the log holds for `seq`, copied under the lock.
std::optional<proxy::CapturedSide> request_side(proxy::TrafficLog& log, uint64_t seq) {
  auto store = log.entries.lock();
  for (const auto& entry : store->queue) {
    if (entry.meta.seq == seq) return entry.request;
  }
  return std::nullopt;
}

}  // namespace

nlohmann::ordered_json traffic_detail_json(proxy::TrafficLog& log, uint64_t seq) {
  // A record never changes once made; one that leaves the log between the
  // two look-ups is answered as gone.
  auto side = request_side(log, seq);
  if (!side) return nullptr;
  auto entry = proxy::traffic_detail(log, seq);
  if (!entry) return nullptr;
  const SideFacts facts = side_facts(*side);
  nlohmann::ordered_json json = proxy::to_json(*entry);
  json["req_headers_truncated"] = facts.headers_truncated;
  json["req_body_truncated"] = facts.body_truncated;
  json["req_body_utf8"] = facts.body_utf8;
  return json;
}

}  // namespace app
