// Reading and rewriting the head of an HTTP/1 message, as far as the routing
// proxy needs it: it reads the first request head, decides where the
// connection goes, and from then on copies raw bytes. Shared with the capture
// forwarder and the request replay.
#pragma once

#include <cstddef>
#include <cstdint>
#include <functional>
#include <optional>
#include <span>
#include <string>
#include <string_view>
#include <tl/expected.hpp>
#include <utility>
#include <vector>

#include "platform/net.h"

namespace proxy {

/// Bytes asked for by each read of a head.
inline constexpr size_t kHeadChunkBytes = 16384;
/// A head buffer larger than this is refused.
inline constexpr size_t kMaxHeadBytes = 1048576;

/// A source of bytes: reads at most `buf.size()` bytes into `buf` and returns
/// how many (0 at end of stream), or an error text.
using ReadSome = std::function<tl::expected<size_t, std::string>(std::span<char> buf)>;

/// Reads until the buffer holds CR LF CR LF and returns every byte read so far
/// (the head and whatever followed it in the same reads). Errors: the read
/// error's text, "Incomplete HTTP request" at end of stream, "Request headers
/// are too large" once more than kMaxHeadBytes are held.
tl::expected<std::string, std::string> read_http_header_prefix(const ReadSome& read);
tl::expected<std::string, std::string> read_http_header_prefix(const platform::Fd& stream);

/// The length of the head: the offset just past the first CR LF CR LF, or
/// none when the bytes hold none.
std::optional<size_t> head_length(std::string_view bytes);

/// (method, path): the first two white-space separated pieces of the head's
/// first line. None without a complete head or with fewer than two pieces.
std::optional<std::pair<std::string, std::string>> request_line(std::string_view bytes);

/// The second white-space separated piece of the head (of all the bytes when
/// there is no complete head) as a status code; 0 when missing or invalid.
uint16_t response_status(std::string_view bytes);

/// The bytes with exactly one "Connection: close" header: the first
/// Connection header is replaced in place, later ones are dropped, and one is
/// appended when there was none. The body follows unchanged. Bytes without a
/// complete head are returned unchanged.
std::string force_connection_close(std::string_view bytes);

/// The head's lines: decoded (invalid UTF-8 replaced), split at LF with one
/// CR before each LF removed. Only the bytes up to the first CR LF CR LF.
std::vector<std::string> head_lines(std::string_view bytes);

/// The trimmed value of the first "host" header line (name matched in any
/// ASCII case, without trimming), or none.
std::optional<std::string> host_header(const std::vector<std::string>& lines);

/// The route table key for a Host value: up to its first ':', ASCII
/// lower-cased.
std::string host_key(std::string_view host_value);

/// True when a line names an Upgrade header, or a Connection header that
/// lists the token "upgrade" (any ASCII case).
bool is_upgrade(const std::vector<std::string>& lines);

/// The plain-text answer the proxy gives itself: the body ends with one LF,
/// counted in Content-Length.
std::string response_text(uint16_t code, std::string_view reason, std::string_view body);

/// Writes `response_text` in one piece.
tl::expected<void, std::string> write_response(const platform::Fd& stream, uint16_t code,
                                               std::string_view reason, std::string_view body);

}  // namespace proxy
