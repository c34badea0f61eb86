// Feeds arbitrary bytes to the proxy's head handling: the head reader (over a
// scripted stream of varying read sizes, optionally repeated past the size
// limit), the request line and status readers (a response's heads followed
// whole and in pieces), the Host and upgrade tests and the Connection: close
// rewrite, with lines ended as servers read them. Checks the invariants each
// one promises.
#include <algorithm>
#include <cstdint>
#include <cstdlib>
#include <cstring>
#include <string>
#include <string_view>

#include "proxy/http_head.h"

namespace {

void check(bool ok) {
  if (!ok) std::abort();
}

// Connection headers as a server reads the head: lines end at LF, with an
// optional CR before it; the first line is the request line.
size_t count_connection_headers(std::string_view head) {
  size_t n = 0;
  head.remove_prefix(std::min(head.size(), head.find('\n') + 1));
  while (!head.empty()) {
    size_t lf = head.find('\n');
    std::string_view piece = head.substr(0, lf);
    if (!piece.empty() && piece.back() == '\r') piece.remove_suffix(1);
    head = lf == std::string_view::npos ? std::string_view() : head.substr(lf + 1);
    size_t colon = piece.find(':');
    if (colon == 10 &&
        (piece.substr(0, 10) == "Connection" || piece.substr(0, 10) == "connection" ||
         piece.substr(0, 10) == "CONNECTION")) {
      ++n;
    } else if (colon == 10) {
      std::string name(piece.substr(0, 10));
      for (char& c : name) c = static_cast<char>(c >= 'A' && c <= 'Z' ? c + 32 : c);
      if (name == "connection") ++n;
    }
  }
  return n;
}

void fuzz_reader(std::string_view control, std::string_view data) {
  // Control byte: read size 1..63 (0: whole chunks); 0xFF repeats the data
  // in whole chunks until well past the head limit.
  uint8_t c = control.empty() ? 0 : static_cast<uint8_t>(control[0]);
  const bool repeat = c == 0xFF && !data.empty();
  const size_t step = (c & 0x3F) == 0 || repeat ? proxy::kHeadChunkBytes : (c & 0x3F);
  const size_t total = repeat ? proxy::kMaxHeadBytes + 2 * proxy::kHeadChunkBytes : data.size();
  // The data repeated to cover one whole read from any offset.
  std::string pattern;
  if (!data.empty()) {
    while (pattern.size() < proxy::kHeadChunkBytes + data.size()) pattern.append(data);
  }
  std::string stream;
  size_t offset = 0;
  auto result =
      proxy::read_http_header_prefix([&](std::span<char> buf) -> tl::expected<size_t, std::string> {
        check(buf.size() == proxy::kHeadChunkBytes);
        size_t n = std::min({buf.size(), step, total - offset});
        if (n > 0) std::memcpy(buf.data(), pattern.data() + offset % data.size(), n);
        if (!repeat) stream.append(buf.data(), n);
        offset += n;
        return n;
      });
  if (result) {
    check(result->size() == offset);
    check(repeat || *result == stream);
    check(result->size() <= proxy::kMaxHeadBytes);
    check(proxy::head_length(*result).has_value());
  } else {
    check(result.error() == "Incomplete HTTP request" ||
          result.error() == "Request headers are too large");
    if (result.error() == "Request headers are too large") {
      check(offset > proxy::kMaxHeadBytes);
    }
  }
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* bytes, size_t size) {
  std::string_view all(reinterpret_cast<const char*>(bytes), size);
  std::string_view data = all.empty() ? all : all.substr(1);
  fuzz_reader(all.substr(0, all.empty() ? 0 : 1), data);

  auto line = proxy::request_line(data);
  if (line) check(!line->first.empty() && !line->second.empty());
  // A response's heads are followed alike whole and in two pieces (cut where
  // the first byte says).
  {
    proxy::ResponseHeads whole, pieces;
    auto end = whole.feed(data);
    size_t cut = all.empty() ? 0 : static_cast<unsigned char>(all[0]) * data.size() / 256;
    pieces.feed(data.substr(0, cut));
    check(pieces.feed(data.substr(cut)) == end);
    check(pieces.shown_at() == whole.shown_at() && pieces.shown_end() == whole.shown_end());
    check(pieces.status() == whole.status() && whole.status() == proxy::response_status(data));
    check(whole.shown_at() <= data.size() && (!end || *end == whole.shown_end()));
    check(!whole.shown_end() || *whole.shown_end() <= data.size());
  }

  proxy::RequestHead head;
  if (head.parse(data)) {
    check(head.length() == *proxy::head_length(data));
    auto host = head.host();
    if (host) (void)proxy::host_key(*host);
    (void)head.is_upgrade();
  }

  std::string forced = proxy::force_connection_close(data);
  auto len = proxy::head_length(data);
  if (!len) {
    check(forced == data);
  } else {
    auto forced_len = proxy::head_length(forced);
    check(forced_len.has_value());
    // The body follows the rewritten head unchanged.
    std::string_view body = data.substr(*len);
    check(forced.size() >= body.size() &&
          std::string_view(forced).substr(forced.size() - body.size()) == body);
    std::string_view forced_head = std::string_view(forced).substr(0, forced.size() - body.size());
    check(forced_head.size() >= 4 && forced_head.substr(forced_head.size() - 4) == "\r\n\r\n");
    // The rewritten head ends where the server will see it end, begins with
    // the request line (the first line that is not empty, as it came) and
    // holds exactly one Connection header after it, however the lines were
    // ended.
    check(*forced_len == forced_head.size());
    check(forced_head.find("Connection: close\r\n") != std::string_view::npos);
    proxy::RequestHead parsed;
    check(parsed.parse(data));
    std::string request_line;
    parsed.for_each_line([&](std::string_view line) {
      if (request_line.empty()) request_line = line;
    });
    if (request_line.empty()) {
      check(forced_head == "Connection: close\r\n\r\n");
    } else {
      check(forced_head.starts_with(request_line + "\r\n"));
      check(count_connection_headers(forced_head) == 1);
    }
  }
  return 0;
}
