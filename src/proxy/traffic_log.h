// The in-memory traffic log: the newest 1000 recorded exchanges, numbered
// from 1, with header text and bounded body previews for the inspector.
#pragma once

#include <chrono>
#include <cstdint>
#include <deque>
#include <memory>
#include <nlohmann/json.hpp>
#include <optional>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include "platform/guarded.h"

namespace proxy {

/// One recorded exchange.
struct CapturedRequest {
  uint64_t seq = 0;
  std::string service;
  std::string method;
  std::string path;
  uint16_t status = 0;
  uint64_t duration_ms = 0;
  uint64_t size = 0;
  uint64_t at = 0;
  std::string req_headers;
  std::string req_body;
  std::string resp_headers;
  std::string resp_body;
};

/// The list view of a recorded exchange: its first eight fields.
struct CapturedMeta {
  uint64_t seq = 0;
  std::string service;
  std::string method;
  std::string path;
  uint16_t status = 0;
  uint64_t duration_ms = 0;
  uint64_t size = 0;
  uint64_t at = 0;
};

nlohmann::ordered_json to_json(const CapturedRequest& r);
nlohmann::ordered_json to_json(const CapturedMeta& m);

inline constexpr size_t kTrafficLogCapacity = 1000;
inline constexpr size_t kBodyPreviewBytes = 16384;

struct TrafficLog {
  platform::Guarded<std::deque<CapturedRequest>> entries{"traffic log"};
  platform::Guarded<uint64_t> seq{"traffic seq", uint64_t{0}};
};

std::shared_ptr<TrafficLog> traffic_log();

/// The duration recorded for an exchange that started at `t0`: whole
/// milliseconds of monotonic time, truncated.
uint64_t elapsed_ms(std::chrono::steady_clock::time_point t0);

/// Appends one exchange (dropping the oldest beyond 1000) and returns a copy.
CapturedRequest record(TrafficLog& log, std::string_view service, std::string_view method,
                       std::string_view path, uint16_t status, uint64_t duration_ms,
                       std::string_view request_bytes, std::string_view response_bytes);

/// (header text, body preview) of one side's raw bytes.
std::pair<std::string, std::string> split_message(std::string_view bytes);

/// Newest first; `service` filters by exact name.
std::vector<CapturedRequest> traffic(TrafficLog& log, const std::optional<std::string>& service);
std::vector<CapturedMeta> traffic_meta(TrafficLog& log, const std::optional<std::string>& service);
std::optional<CapturedRequest> traffic_detail(TrafficLog& log, uint64_t seq);
void clear_traffic(TrafficLog& log, const std::optional<std::string>& service);

}  // namespace proxy
