#include "proxy/http_head.h"

#include <fmt/format.h>

#include <algorithm>

#include "platform/text.h"

namespace proxy {
namespace {

constexpr std::string_view kHeadEnd = "\r\n\r\n";

// The text of a header line before its first ':', or none without one.
std::optional<std::string_view> header_name(std::string_view line) {
  size_t colon = line.find(':');
  if (colon == std::string_view::npos) return std::nullopt;
  return line.substr(0, colon);
}

// The text after a header line's first ':' (the line must hold one).
std::string_view header_value(std::string_view line) {
  return line.substr(line.find(':') + 1);
}

bool lists_upgrade_token(std::string_view value) {
  for (;;) {
    size_t comma = value.find(',');
    std::string_view piece = platform::trim_unicode_whitespace(value.substr(0, comma));
    if (platform::equals_ignore_ascii_case(piece, "upgrade")) return true;
    if (comma == std::string_view::npos) return false;
    value.remove_prefix(comma + 1);
  }
}

}  // namespace

tl::expected<std::string, std::string> read_http_header_prefix(const ReadSome& read) {
  std::string buf;
  // Bytes before `searched` are known to hold no CR LF CR LF that ends there.
  size_t searched = 0;
  for (;;) {
    if (buf.size() >= kHeadEnd.size()) {
      size_t from = searched >= kHeadEnd.size() - 1 ? searched - (kHeadEnd.size() - 1) : 0;
      if (std::string_view(buf).find(kHeadEnd, from) != std::string_view::npos) return buf;
      searched = buf.size();
    }
    // `buf` never exceeds kMaxHeadBytes + kHeadChunkBytes, so this cannot overflow.
    size_t held = buf.size();
    buf.resize(held + kHeadChunkBytes);
    auto n = read(std::span<char>(buf.data() + held, kHeadChunkBytes));
    if (!n) return tl::unexpected(n.error());
    buf.resize(held + std::min(*n, kHeadChunkBytes));
    if (*n == 0) return tl::unexpected(std::string("Incomplete HTTP request"));
    if (buf.size() > kMaxHeadBytes) {
      return tl::unexpected(std::string("Request headers are too large"));
    }
  }
}

tl::expected<std::string, std::string> read_http_header_prefix(const platform::Fd& stream) {
  return read_http_header_prefix(
      [&stream](std::span<char> buf) { return platform::read_some(stream, buf); });
}

std::optional<size_t> head_length(std::string_view bytes) {
  size_t end = bytes.find(kHeadEnd);
  if (end == std::string_view::npos) return std::nullopt;
  return end + kHeadEnd.size();
}

std::optional<std::pair<std::string, std::string>> request_line(std::string_view bytes) {
  auto len = head_length(bytes);
  if (!len) return std::nullopt;
  std::string head = platform::decode_utf8_lossy(bytes.substr(0, *len));
  std::string_view first(head);
  first = first.substr(0, first.find('\n'));
  if (!first.empty() && first.back() == '\r') first.remove_suffix(1);
  auto pieces = platform::split_unicode_whitespace(first);
  if (pieces.size() < 2) return std::nullopt;
  return std::make_pair(std::string(pieces[0]), std::string(pieces[1]));
}

uint16_t response_status(std::string_view bytes) {
  size_t len = head_length(bytes).value_or(bytes.size());
  std::string head = platform::decode_utf8_lossy(bytes.substr(0, len));
  auto pieces = platform::split_unicode_whitespace(head);
  if (pieces.size() < 2) return 0;
  unsigned long long code = 0;
  if (!platform::parse_decimal_u64(pieces[1], code) || code > UINT16_MAX) return 0;
  return static_cast<uint16_t>(code);
}

std::string force_connection_close(std::string_view bytes) {
  auto len = head_length(bytes);
  if (!len) return std::string(bytes);
  std::string head = platform::decode_utf8_lossy(bytes.substr(0, *len));
  std::string_view body = bytes.substr(*len);

  static constexpr std::string_view kClose = "Connection: close\r\n";
  std::string out;
  out.reserve(head.size() + kClose.size() + body.size());
  bool seen = false;
  std::string_view rest(head);
  while (!rest.empty()) {
    size_t crlf = rest.find("\r\n");
    std::string_view piece = rest.substr(0, crlf);
    rest = crlf == std::string_view::npos ? std::string_view() : rest.substr(crlf + 2);
    if (piece.empty()) continue;
    auto name = header_name(piece);
    if (name && platform::equals_ignore_ascii_case(*name, "connection")) {
      if (!seen) out.append(kClose);
      seen = true;
      continue;
    }
    out.append(piece);
    out.append("\r\n");
  }
  if (!seen) out.append(kClose);
  out.append("\r\n");
  out.append(body);
  return out;
}

std::vector<std::string> head_lines(std::string_view bytes) {
  std::string head = platform::decode_utf8_lossy(bytes.substr(0, head_length(bytes).value_or(0)));
  std::vector<std::string> lines;
  std::string_view rest(head);
  for (;;) {
    size_t lf = rest.find('\n');
    std::string_view line = rest.substr(0, lf);
    if (lf != std::string_view::npos && !line.empty() && line.back() == '\r') line.remove_suffix(1);
    lines.emplace_back(line);
    if (lf == std::string_view::npos) break;
    rest.remove_prefix(lf + 1);
  }
  return lines;
}

std::optional<std::string> host_header(const std::vector<std::string>& lines) {
  for (const auto& line : lines) {
    auto name = header_name(line);
    if (name && platform::equals_ignore_ascii_case(*name, "host")) {
      return std::string(platform::trim_unicode_whitespace(header_value(line)));
    }
  }
  return std::nullopt;
}

std::string host_key(std::string_view host_value) {
  return platform::ascii_lower(host_value.substr(0, host_value.find(':')));
}

bool is_upgrade(const std::vector<std::string>& lines) {
  for (const auto& line : lines) {
    auto name = header_name(line);
    if (!name) continue;
    if (platform::equals_ignore_ascii_case(*name, "upgrade")) return true;
    if (platform::equals_ignore_ascii_case(*name, "connection") &&
        lists_upgrade_token(header_value(line))) {
      return true;
    }
  }
  return false;
}

std::string response_text(uint16_t code, std::string_view reason, std::string_view body) {
  return fmt::format(
      "HTTP/1.1 {} {}\r\nContent-Type: text/plain; charset=utf-8\r\nContent-Length: "
      "{}\r\nConnection: close\r\n\r\n{}\n",
      code, reason, body.size() + 1, body);
}

tl::expected<void, std::string> write_response(const platform::Fd& stream, uint16_t code,
                                               std::string_view reason, std::string_view body) {
  return platform::write_all(stream, response_text(code, reason, body));
}

}  // namespace proxy
