// The in-memory traffic log: the newest 1000 recorded exchanges, numbered
// from 1, with bounded header text and body previews for the inspector. Every
// field of a record is bounded, so the log's memory is too. An entry keeps
// the shown bytes as they were captured and becomes text when it is read, so
// recording costs no decoding; entries that showed the same body bytes share
// them.
#pragma once

#include <chrono>
#include <cstdint>
#include <deque>
#include <memory>
#include <nlohmann/json.hpp>
#include <optional>
#include <string>
#include <string_view>
#include <unordered_map>
#include <utility>
#include <vector>

#include "platform/guarded.h"
#include "proxy/capture.h"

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
/// A recorded method or path longer than this is cut there, marked by a
/// trailing "…".
inline constexpr size_t kRecordedLineBytes = kHeaderTextBytes;

/// One exchange as its producer saw it, ready to be recorded.
struct CapturedExchange {
  std::string service;
  std::string method;
  std::string path;
  uint16_t status = 0;
  uint64_t duration_ms = 0;
  /// The bytes sent to the server, and the bytes sent back (a
  /// Capture::response, whose view skips interim heads).
  Capture request;
  Capture response;
};

/// One entry as the log holds it: the list view's fields and both sides'
/// shown bytes.
struct StoredRequest {
  CapturedMeta meta;
  CapturedSide request;
  CapturedSide response;
};

/// The entries, and the body previews they hold by a fingerprint of their
/// bytes, through which a new entry finds a preview it can share.
struct StoredEntries {
  std::deque<StoredRequest> queue;
  std::unordered_map<uint64_t, std::weak_ptr<const std::string>> bodies;
};

struct TrafficLog {
  platform::Guarded<StoredEntries> entries{"traffic log"};
  platform::Guarded<uint64_t> seq{"traffic seq", uint64_t{0}};
};

std::shared_ptr<TrafficLog> traffic_log();

/// The duration recorded for an exchange that started at `t0`: whole
/// milliseconds of monotonic time, truncated.
uint64_t elapsed_ms(std::chrono::steady_clock::time_point t0);

/// Appends one exchange (dropping the oldest beyond 1000) and returns its
/// number. `size` is the response capture's size. Decodes nothing.
uint64_t add_record(TrafficLog& log, CapturedExchange exchange);

/// add_record, returning a copy of the entry as readers see it.
CapturedRequest record(TrafficLog& log, CapturedExchange exchange);

/// Bytes the log's entries hold in memory.
size_t retained_bytes(TrafficLog& log);

/// Newest first; `service` filters by exact name.
std::vector<CapturedRequest> traffic(TrafficLog& log, const std::optional<std::string>& service);
std::vector<CapturedMeta> traffic_meta(TrafficLog& log, const std::optional<std::string>& service);
std::optional<CapturedRequest> traffic_detail(TrafficLog& log, uint64_t seq);
void clear_traffic(TrafficLog& log, const std::optional<std::string>& service);

}  // namespace proxy
