// Reading one request of the local API from the bytes of a connection,
// without any socket: the connection handler feeds it each read, the fuzz
// target feeds it arbitrary bytes.
#pragma once

#include <cstddef>
#include <optional>
#include <string>
#include <string_view>
#include <tl/expected.hpp>
#include <utility>
#include <vector>

namespace proxy {

struct ApiLimits {
  /// More bytes than this without (or up to) the end of the head: refused.
  size_t max_head_bytes = 1'048'576;
  /// A Content-Length above this is refused before the body is read.
  size_t max_body_bytes = 1'048'576;
};

inline constexpr std::string_view kIncompleteRequest = "Incomplete HTTP request";
inline constexpr std::string_view kHeadersTooLarge = "Request headers are too large";
inline constexpr std::string_view kBodyTooLarge = "Request body is too large";
inline constexpr std::string_view kInvalidRequestLine = "invalid request line";

struct ApiRequest {
  std::string method;
  /// The raw request target: no percent-decoding, query included.
  std::string path;
  /// Header lines of the head: the name as sent (not trimmed), the value
  /// trimmed. Lines without a ':' are left out.
  std::vector<std::pair<std::string, std::string>> headers;
  /// Every byte after the end of the head that arrived.
  std::string body;
};

/// Splits a decoded head into (name, value) pairs: lines end at "\n" (one
/// "\r" before it dropped); the name is the text before the first ':', the
/// value the trimmed text after it.
std::vector<std::pair<std::string, std::string>> parse_header_lines(std::string_view head);

/// The content length announced by the first Content-Length line (name
/// compared ignoring ASCII case); none when there is no such line or its
/// value is not a decimal number that fits.
std::optional<unsigned long long> content_length(
    const std::vector<std::pair<std::string, std::string>>& headers);

/// Accumulates the reads of one connection until a request is complete.
class ApiRequestReader {
 public:
  using Outcome = tl::expected<ApiRequest, std::string>;

  explicit ApiRequestReader(ApiLimits limits = {}) : limits_(limits) {}

  /// Adds the bytes of one read; an empty chunk is the end of the stream.
  /// Returns none while more bytes are needed, else the request or the text
  /// of the 400 answer.
  std::optional<Outcome> add(std::string_view chunk);

  /// Whether the end of the head has arrived.
  bool head_complete() const { return head_end_.has_value(); }

 private:
  Outcome finish();

  ApiLimits limits_;
  std::string buf_;
  std::optional<size_t> head_end_;
  size_t target_ = 0;
  std::vector<std::pair<std::string, std::string>> headers_;
};

}  // namespace proxy
