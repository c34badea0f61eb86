// The forwarder's Origin removal on the hot-reload path: whatever the bytes,
// anything but that path passes unchanged, the bytes after the head are kept
// as they were, the request line is kept, whatever it reads like, and no
// Origin header line survives.
#include <cstdint>
#include <cstdlib>
#include <string>
#include <string_view>

#include "platform/text.h"
#include "proxy/capture_forwarder.h"
#include "proxy/http_head.h"

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  std::string in(reinterpret_cast<const char*>(data), size);
  std::string out = proxy::strip_hmr_origin(in);
  auto line = proxy::request_line(in);
  if (!line || !line->second.starts_with("/_next/webpack-hmr")) {
    if (out != in) std::abort();
    return 0;
  }
  auto in_end = proxy::head_length(in);
  auto out_end = proxy::head_length(out);
  if (!in_end || !out_end) std::abort();
  if (std::string_view(out).substr(*out_end) != std::string_view(in).substr(*in_end)) {
    std::abort();
  }
  // As a server reads the head: lines end at LF, with an optional CR.
  auto first_line = [](std::string_view text) {
    std::string_view line = text.substr(0, text.find('\n'));
    if (!line.empty() && line.back() == '\r') line.remove_suffix(1);
    return line;
  };
  proxy::RequestHead parsed;
  if (!parsed.parse(in)) std::abort();
  std::string_view head(out.data(), *out_end);
  const std::string_view request_line = first_line(head);
  if (request_line.empty() || request_line != first_line(parsed.text())) std::abort();
  for (size_t start = request_line.size() + 2; start < head.size();) {
    size_t next = head.find('\n', start);
    if (next == std::string_view::npos) next = head.size();
    std::string_view piece = head.substr(start, next - start);
    if (platform::equals_ignore_ascii_case(piece.substr(0, piece.find(':')), "origin")) {
      std::abort();
    }
    start = next + 1;
  }
  return 0;
}
