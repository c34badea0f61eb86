#include "proxy/traffic_log.h"

#include <chrono>

namespace proxy {
namespace {

// Milliseconds since the Unix epoch; 0 for a clock set before it.
uint64_t wall_clock_ms() {
  auto since = std::chrono::system_clock::now().time_since_epoch();
  if (since.count() < 0) return 0;
  auto ns = std::chrono::duration_cast<std::chrono::nanoseconds>(since).count();
  return static_cast<uint64_t>(ns / 1'000'000'000) * 1000 +
         static_cast<uint64_t>(ns % 1'000'000'000) / 1'000'000;
}

// A method or path as recorded: whole up to kRecordedLineBytes, else cut at
// a character boundary and marked.
std::string bounded_line(std::string_view text) {
  if (text.size() <= kRecordedLineBytes) return std::string(text);
  size_t cut = kRecordedLineBytes;
  while (cut > 0 && (static_cast<unsigned char>(text[cut]) & 0xC0) == 0x80) --cut;
  return std::string(text.substr(0, cut)) + "\u2026";
}

CapturedMeta meta_of(const CapturedRequest& r) {
  return CapturedMeta{r.seq, r.service, r.method, r.path, r.status, r.duration_ms, r.size, r.at};
}

}  // namespace

nlohmann::ordered_json to_json(const CapturedMeta& m) {
  nlohmann::ordered_json j;
  j["seq"] = m.seq;
  j["service"] = m.service;
  j["method"] = m.method;
  j["path"] = m.path;
  j["status"] = m.status;
  j["duration_ms"] = m.duration_ms;
  j["size"] = m.size;
  j["at"] = m.at;
  return j;
}

// The list view's eight keys, then the four text fields.
nlohmann::ordered_json to_json(const CapturedRequest& r) {
  nlohmann::ordered_json j = to_json(meta_of(r));
  j["req_headers"] = r.req_headers;
  j["req_body"] = r.req_body;
  j["resp_headers"] = r.resp_headers;
  j["resp_body"] = r.resp_body;
  return j;
}

std::shared_ptr<TrafficLog> traffic_log() {
  // std::deque has no reserve; it allocates in fixed blocks as it grows and
  // never holds more than the bound.
  return std::make_shared<TrafficLog>();
}

CapturedRequest record(TrafficLog& log, const CapturedExchange& exchange) {
  CapturedRequest entry;
  {
    auto seq = log.seq.lock();
    entry.seq = ++*seq;
  }
  entry.at = wall_clock_ms();
  std::tie(entry.req_headers, entry.req_body) = exchange.request.message();
  std::tie(entry.resp_headers, entry.resp_body) = exchange.response.message();
  entry.size = exchange.response.size();
  entry.service = exchange.service;
  entry.method = bounded_line(exchange.method);
  entry.path = bounded_line(exchange.path);
  entry.status = exchange.status;
  entry.duration_ms = exchange.duration_ms;

  // The evicted entry is destroyed after the lock is released.
  std::optional<CapturedRequest> evicted;
  {
    auto entries = log.entries.lock();
    if (entries->size() >= kTrafficLogCapacity) {
      evicted = std::move(entries->front());
      entries->pop_front();
    }
    entries->push_back(entry);
  }
  return entry;
}

size_t retained_bytes(TrafficLog& log) {
  size_t total = 0;
  auto entries = log.entries.lock();
  for (const auto& e : *entries) {
    total += sizeof e;
    for (const std::string* s : {&e.service, &e.method, &e.path, &e.req_headers, &e.req_body,
                                 &e.resp_headers, &e.resp_body}) {
      // Short strings live inside the entry itself.
      if (s->capacity() > 15) total += s->capacity() + 1;
    }
  }
  return total;
}

uint64_t elapsed_ms(std::chrono::steady_clock::time_point t0) {
  auto d = std::chrono::steady_clock::now() - t0;
  if (d.count() < 0) return 0;
  return static_cast<uint64_t>(std::chrono::duration_cast<std::chrono::milliseconds>(d).count());
}

std::vector<CapturedRequest> traffic(TrafficLog& log, const std::optional<std::string>& service) {
  std::vector<CapturedRequest> out;
  auto entries = log.entries.lock();
  out.reserve(entries->size());
  for (auto it = entries->rbegin(); it != entries->rend(); ++it) {
    if (!service || it->service == *service) out.push_back(*it);
  }
  return out;
}

std::vector<CapturedMeta> traffic_meta(TrafficLog& log, const std::optional<std::string>& service) {
  std::vector<CapturedMeta> out;
  auto entries = log.entries.lock();
  out.reserve(entries->size());
  for (auto it = entries->rbegin(); it != entries->rend(); ++it) {
    if (!service || it->service == *service) out.push_back(meta_of(*it));
  }
  return out;
}

std::optional<CapturedRequest> traffic_detail(TrafficLog& log, uint64_t seq) {
  auto entries = log.entries.lock();
  for (const auto& e : *entries) {
    if (e.seq == seq) return e;
  }
  return std::nullopt;
}

void clear_traffic(TrafficLog& log, const std::optional<std::string>& service) {
  std::deque<CapturedRequest> removed;
  {
    auto entries = log.entries.lock();
    if (!service) {
      removed.swap(*entries);
    } else {
      std::erase_if(*entries, [&](const CapturedRequest& e) { return e.service == *service; });
    }
  }
}

}  // namespace proxy
