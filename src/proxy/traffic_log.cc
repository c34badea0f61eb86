#include "proxy/traffic_log.h"

#include <chrono>
#include <cstring>
#include <unordered_set>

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

// An entry as readers see it: its shown bytes decoded.
CapturedRequest decoded(const StoredRequest& s) {
  CapturedRequest r;
  const CapturedMeta& m = s.meta;
  r.seq = m.seq;
  r.service = m.service;
  r.method = m.method;
  r.path = m.path;
  r.status = m.status;
  r.duration_ms = m.duration_ms;
  r.size = m.size;
  r.at = m.at;
  std::tie(r.req_headers, r.req_body) = message_text(s.request);
  std::tie(r.resp_headers, r.resp_body) = message_text(s.response);
  return r;
}

// A fingerprint of a body preview from its length and 64 words spread over
// it: cheap beside the bytes' own copy, and a match is confirmed by
// comparing the bytes.
uint64_t fingerprint(std::string_view bytes) {
  uint64_t h = 0xcbf29ce484222325ull ^ bytes.size();
  auto mix = [&h](uint64_t v) { h ^= v + 0x9e3779b97f4a7c15ull + (h << 6) + (h >> 2); };
  if (bytes.size() < 8) {
    for (char c : bytes) mix(static_cast<unsigned char>(c));
    return h;
  }
  const size_t last = bytes.size() - 8;
  for (size_t k = 0; k < 64; ++k) {
    uint64_t word;
    std::memcpy(&word, bytes.data() + last * k / 63, 8);
    mix(word);
  }
  return h;
}

// Makes `body` the preview already held by another entry when the bytes are
// the same. Under the entries lock.
void share_body(StoredEntries& store, std::shared_ptr<const std::string>& body) {
  if (!body) return;
  auto& slot = store.bodies[fingerprint(*body)];
  if (auto held = slot.lock(); held && *held == *body) {
    body = std::move(held);
  } else {
    slot = body;
  }
  // Previews of entries gone leave expired slots behind: sweep them now and
  // then, so that the table stays about as large as the log.
  if (store.bodies.size() > 4 * kTrafficLogCapacity) {
    std::erase_if(store.bodies, [](const auto& kv) { return kv.second.expired(); });
  }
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

namespace {

StoredRequest make_entry(TrafficLog& log, CapturedExchange exchange) {
  StoredRequest entry;
  CapturedMeta& m = entry.meta;
  {
    auto seq = log.seq.lock();
    m.seq = ++*seq;
  }
  m.at = wall_clock_ms();
  m.size = exchange.response.size();
  m.service = std::move(exchange.service);
  m.method = bounded_line(exchange.method);
  m.path = bounded_line(exchange.path);
  m.status = exchange.status;
  m.duration_ms = exchange.duration_ms;
  entry.request = std::move(exchange.request).side();
  entry.response = std::move(exchange.response).side();
  return entry;
}

void push(TrafficLog& log, StoredRequest entry) {
  // The evicted entry is destroyed after the lock is released.
  std::optional<StoredRequest> evicted;
  auto store = log.entries.lock();
  share_body(*store, entry.request.body);
  share_body(*store, entry.response.body);
  if (store->queue.size() >= kTrafficLogCapacity) {
    evicted = std::move(store->queue.front());
    store->queue.pop_front();
  }
  store->queue.push_back(std::move(entry));
}

}  // namespace

uint64_t add_record(TrafficLog& log, CapturedExchange exchange) {
  StoredRequest entry = make_entry(log, std::move(exchange));
  const uint64_t seq = entry.meta.seq;
  push(log, std::move(entry));
  return seq;
}

CapturedRequest record(TrafficLog& log, CapturedExchange exchange) {
  StoredRequest entry = make_entry(log, std::move(exchange));
  CapturedRequest copy = decoded(entry);
  push(log, std::move(entry));
  return copy;
}

size_t retained_bytes(TrafficLog& log) {
  auto heap = [](const std::string& s) { return s.capacity() > 15 ? s.capacity() + 1 : 0; };
  size_t total = 0;
  std::unordered_set<const std::string*> bodies;
  auto store = log.entries.lock();
  for (const auto& e : store->queue) {
    total += sizeof e;
    for (const std::string* s :
         {&e.meta.service, &e.meta.method, &e.meta.path, &e.request.head, &e.response.head}) {
      total += heap(*s);
    }
    for (const auto* side : {&e.request, &e.response}) {
      // A shared preview is counted once, with its control block.
      if (side->body && bodies.insert(side->body.get()).second) {
        total += heap(*side->body) + sizeof(std::string) + 16;
      }
    }
  }
  // The table of previews: a node per slot, and the buckets.
  total += store->bodies.size() * (sizeof(void*) + sizeof(uint64_t) + 16 + 8) +
           store->bodies.bucket_count() * sizeof(void*);
  return total;
}

uint64_t elapsed_ms(std::chrono::steady_clock::time_point t0) {
  auto d = std::chrono::steady_clock::now() - t0;
  if (d.count() < 0) return 0;
  return static_cast<uint64_t>(std::chrono::duration_cast<std::chrono::milliseconds>(d).count());
}

// Readers copy the entries under the lock (the previews by reference) and
// decode them after it, so recording never waits for decoding.
std::vector<CapturedRequest> traffic(TrafficLog& log, const std::optional<std::string>& service) {
  std::vector<StoredRequest> kept;
  {
    auto store = log.entries.lock();
    kept.reserve(store->queue.size());
    for (auto it = store->queue.rbegin(); it != store->queue.rend(); ++it) {
      if (!service || it->meta.service == *service) kept.push_back(*it);
    }
  }
  std::vector<CapturedRequest> out;
  out.reserve(kept.size());
  for (const auto& e : kept) out.push_back(decoded(e));
  return out;
}

std::vector<CapturedMeta> traffic_meta(TrafficLog& log, const std::optional<std::string>& service) {
  std::vector<CapturedMeta> out;
  auto store = log.entries.lock();
  out.reserve(store->queue.size());
  for (auto it = store->queue.rbegin(); it != store->queue.rend(); ++it) {
    if (!service || it->meta.service == *service) out.push_back(it->meta);
  }
  return out;
}

std::optional<CapturedRequest> traffic_detail(TrafficLog& log, uint64_t seq) {
  std::optional<StoredRequest> kept;
  {
    auto store = log.entries.lock();
    for (const auto& e : store->queue) {
      if (e.meta.seq == seq) {
        kept = e;
        break;
      }
    }
  }
  if (!kept) return std::nullopt;
  return decoded(*kept);
}

void clear_traffic(TrafficLog& log, const std::optional<std::string>& service) {
  std::deque<StoredRequest> removed;
  {
    auto store = log.entries.lock();
    if (!service) {
      removed.swap(store->queue);
    } else {
      std::erase_if(store->queue,
                    [&](const StoredRequest& e) { return e.meta.service == *service; });
    }
  }
}

}  // namespace proxy
