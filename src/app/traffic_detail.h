// The record the inspector reads for one exchange: its fields, and what the
// record knows of the request beyond the text it shows, so that the page
// decides whether a request can be sent again from facts, not from the
// look of that text.
#pragma once

#include <cstdint>
#include <nlohmann/json.hpp>

#include "proxy/capture.h"
#include "proxy/traffic_log.h"

namespace app {

/// What a record knows of one captured side beyond its text.
struct SideFacts {
  /// The header text shows only the head's first bytes (it ends in the cut note).
  bool headers_truncated = false;
  /// The body preview shows only the body's first bytes (it ends in the cut note).
  bool body_truncated = false;
  /// The body bytes the preview shows are valid UTF-8 (its text holds them
  /// unchanged; otherwise each invalid sequence became U+FFFD).
  bool body_utf8 = true;
};

SideFacts side_facts(const proxy::CapturedSide& side);

/// The `traffic_detail` answer: the record with sequence number `seq` (its
/// twelve keys) followed by `req_headers_truncated`, `req_body_truncated`
/// and `req_body_utf8`; null when the log holds no such record.
nlohmann::ordered_json traffic_detail_json(proxy::TrafficLog& log, uint64_t seq);

}  // namespace app
