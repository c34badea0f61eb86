/*
 * Turns the reads of one connection into a request or an error text. add() appends each chunk to
 * one buffer until the blank line is found, then derives a target size from the head and its
 * Content-Length; finish() cuts the request out once that many bytes are held, or when the stream
 * ends after the head. The head's end, the target and the parsed headers persist between calls.
 * finish() moves the headers out, so a reader yields one request.
 */
#include "proxy/api_request.h"

#include "platform/text.h"

namespace proxy {

std::vector<std::pair<std::string, std::string>> parse_header_lines(std::string_view head) {
  std::vector<std::pair<std::string, std::string>> out;
  size_t pos = 0;
  while (pos < head.size()) {
    size_t nl = head.find('\n', pos);
    std::string_view line = head.substr(pos, nl == std::string_view::npos ? nl : nl - pos);
    pos = nl == std::string_view::npos ? head.size() : nl + 1;
    if (!line.empty() && line.back() == '\r') line.remove_suffix(1);
    size_t colon = line.find(':');
    // The request line is among the lines given; without a ':' it is skipped here, as is the blank
    // line.
    if (colon == std::string_view::npos) continue;
    out.emplace_back(std::string(line.substr(0, colon)),
                     std::string(platform::trim_unicode_whitespace(line.substr(colon + 1))));
  }
  return out;
}

std::optional<unsigned long long> content_length(
    const std::vector<std::pair<std::string, std::string>>& headers) {
  for (const auto& [name, value] : headers) {
    if (!platform::equals_ignore_ascii_case(name, "content-length")) continue;
    unsigned long long n = 0;
    // The first match decides: a value that does not parse ends the search instead of trying later
    // lines.
    if (!platform::parse_decimal_u64(value, n)) return std::nullopt;
    return n;
  }
  return std::nullopt;
}

std::optional<ApiRequestReader::Outcome> ApiRequestReader::add(std::string_view chunk) {
  if (chunk.empty()) {
    if (!head_end_) return tl::unexpected(std::string(kIncompleteRequest));
    // The stream ended before the target was reached: the body is handed over as short as it
    // arrived.
    return finish();
  }
  const size_t old = buf_.size();
  buf_.append(chunk);
  if (!head_end_) {
    // Only the new bytes (and the three before them) can complete "\r\n\r\n".
    size_t at = buf_.find("\r\n\r\n", old >= 3 ? old - 3 : 0);
    // Too many bytes is refused whether or not the head has ended.
    if (buf_.size() > limits_.max_head_bytes) return tl::unexpected(std::string(kHeadersTooLarge));
    if (at == std::string::npos) return std::nullopt;
    head_end_ = at + 4;
    headers_ =
        parse_header_lines(platform::decode_utf8_lossy(std::string_view(buf_).substr(0, at + 4)));
    // Checked before adding, so the target cannot overflow.
    auto length = content_length(headers_);
    if (length && *length > limits_.max_body_bytes)
      return tl::unexpected(std::string(kBodyTooLarge));
    // A 40-byte head with Content-Length 10 gives 50; without a usable length the head alone
    // completes the request.
    target_ = *head_end_ + static_cast<size_t>(length.value_or(0));
  }
  if (buf_.size() >= target_) return finish();
  return std::nullopt;
}

ApiRequestReader::Outcome ApiRequestReader::finish() {
  std::string head = platform::decode_utf8_lossy(std::string_view(buf_).substr(0, *head_end_));
  std::string_view first_line = std::string_view(head).substr(0, head.find('\n'));
  if (!first_line.empty() && first_line.back() == '\r') first_line.remove_suffix(1);
  auto words = platform::split_unicode_whitespace(first_line);
  if (words.size() < 2) return tl::unexpected(std::string(kInvalidRequestLine));
  ApiRequest request;
  request.method = std::string(words[0]);
  request.path = std::string(words[1]);
  request.headers = std::move(headers_);
  // Cut from the raw buffer, where the offset was measured; decoding can change the head's length.
  request.body = buf_.substr(*head_end_);
  return request;
}

}  // namespace proxy
