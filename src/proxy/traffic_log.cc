#include "proxy/traffic_log.h"

#include <fmt/format.h>

#include <chrono>

#include "platform/text.h"

namespace proxy {
namespace {

constexpr std::string_view kHeadEnd = "\r\n\r\n";

// Milliseconds since the Unix epoch; 0 for a clock set before it.
uint64_t wall_clock_ms() {
  auto since = std::chrono::system_clock::now().time_since_epoch();
  if (since.count() < 0) return 0;
  auto ns = std::chrono::duration_cast<std::chrono::nanoseconds>(since).count();
  return static_cast<uint64_t>(ns / 1'000'000'000) * 1000 +
         static_cast<uint64_t>(ns % 1'000'000'000) / 1'000'000;
}

// Replaces every CR LF by LF in place; lone CRs and LFs stay.
void crlf_to_lf(std::string& text) {
  size_t out = 0;
  for (size_t i = 0; i < text.size(); ++i) {
    if (text[i] == '\r' && i + 1 < text.size() && text[i + 1] == '\n') continue;
    text[out++] = text[i];
  }
  text.resize(out);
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

std::pair<std::string, std::string> split_message(std::string_view bytes) {
  size_t end = bytes.find(kHeadEnd);
  size_t head_len = end == std::string_view::npos ? bytes.size() : end + kHeadEnd.size();

  std::string headers = platform::decode_utf8_lossy(bytes.substr(0, head_len));
  crlf_to_lf(headers);
  headers.resize(platform::trim_end_unicode_whitespace(headers).size());

  size_t rest = bytes.size() - head_len;
  std::string body =
      platform::decode_utf8_lossy(bytes.substr(head_len, std::min(rest, kBodyPreviewBytes)));
  if (rest > kBodyPreviewBytes) {
    body += fmt::format("\n\u2026 [{} more bytes truncated]", rest - kBodyPreviewBytes);
  }
  return {std::move(headers), std::move(body)};
}

CapturedRequest record(TrafficLog& log, std::string_view service, std::string_view method,
                       std::string_view path, uint16_t status, uint64_t duration_ms,
                       std::string_view request_bytes, std::string_view response_bytes) {
  CapturedRequest entry;
  {
    auto seq = log.seq.lock();
    entry.seq = ++*seq;
  }
  entry.at = wall_clock_ms();
  std::tie(entry.req_headers, entry.req_body) = split_message(request_bytes);
  std::tie(entry.resp_headers, entry.resp_body) = split_message(response_bytes);
  entry.size = response_bytes.size();
  entry.service = service;
  entry.method = method;
  entry.path = path;
  entry.status = status;
  entry.duration_ms = duration_ms;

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
