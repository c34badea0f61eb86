// What a record keeps of the bytes that passed one way through an exchange.
// A capture counts bytes up to its limit, but holds only what the record
// shows of them: the start of the head and the start of the body. So a
// forwarded connection holds a few KiB however much it carries.
#pragma once

#include <cstddef>
#include <cstdint>
#include <limits>
#include <string>
#include <string_view>
#include <utility>

#include "proxy/http_head.h"

namespace proxy {

/// A capture stops growing once it holds this many bytes.
inline constexpr size_t kCaptureLimitBytes = 524288;
/// A capture that never stops growing (the request replay keeps everything).
inline constexpr size_t kNoCaptureLimit = std::numeric_limits<size_t>::max();
/// The header text of a record shows at most this many bytes of the head.
inline constexpr size_t kHeaderTextBytes = 16384;
/// The body preview of a record shows at most this many bytes of the body.
inline constexpr size_t kBodyPreviewBytes = 16384;

/// (header text, body preview) of one side's bytes, as a record shows them:
/// - the head is every byte up to its empty line (http_head.h), or all of
///   them when there is none; its text is decoded (invalid UTF-8 replaced by
///   U+FFFD), CR LF turned into LF and trailing white space removed; of a
///   head longer than kHeaderTextBytes only that many bytes are shown,
///   followed by a line "… [N more bytes truncated]";
/// - the body preview is the first kBodyPreviewBytes bytes after the head,
///   decoded, followed by the same note when there were more.
using MessageText = std::pair<std::string, std::string>;

class Capture {
 public:
  /// Starts with `initial`, counted whole even beyond `limit`.
  explicit Capture(std::string_view initial = {}, size_t limit = kCaptureLimitBytes);

  /// Takes as much of `bytes` as fits below the limit when fewer than that
  /// are held. Returns false once the capture is full.
  bool append(std::string_view bytes);

  /// Bytes captured.
  size_t size() const { return size_; }
  bool full() const { return size_ >= limit_; }

  /// The record's view of the captured bytes; the same as `split_message`
  /// of all of them.
  MessageText message() const;

  /// The status code of a captured response, as `response_status` reads it
  /// from the first kHeaderTextBytes bytes.
  uint16_t status() const;

  /// Bytes held in memory (for the memory budget's figures).
  size_t held_bytes() const { return kept_.capacity() + body_.capacity(); }

 private:
  void take(std::string_view bytes);

  size_t limit_;
  size_t size_ = 0;
  HeadEndScanner scanner_;
  std::optional<size_t> head_length_;
  // The stream's first bytes: up to kHeaderTextBytes, or when the head ends
  // within them, up to the end of the body preview.
  std::string kept_;
  // The body preview of a head longer than kHeaderTextBytes.
  std::string body_;
};

/// The record's view of one side's raw bytes (see MessageText).
MessageText split_message(std::string_view bytes);

}  // namespace proxy
