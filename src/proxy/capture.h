// What a record keeps of the bytes that passed one way through an exchange.
// A capture counts bytes up to its limit, but holds only what the record
// shows of them: the start of the head and the start of the body. So a
// forwarded connection holds a few KiB however much it carries. The bytes
// are kept as they came; they become text (MessageText) only when a record
// is read.
//
// A response may begin with interim heads (1xx other than 101: 100 Continue
// for a client that sent "Expect: 100-continue", 102, 103 Early Hints)
// before the head that answers the request. A response capture follows its
// heads past them (ResponseHeads): its status, its header text and its body
// preview are those of the final head, so the body never starts with a
// head. The interim heads are held as they came, in front of the final
// head and within the same kHeaderTextBytes (many of them push the final
// head's text out, and its cut note says how much), and counted in the
// captured size; they are not shown: the header text is the final head's
// alone. A response that ended after interim heads only shows the last of
// them as its head, with its status, and no body. Interim heads past the
// capture's limit are followed to the final head without being held: the
// record shows its status (or the last interim status, when none came),
// with no header text, the head lying past what was captured.
#pragma once

#include <algorithm>
#include <cstddef>
#include <cstdint>
#include <limits>
#include <memory>
#include <optional>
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
///   them when there is none (a response's: past its interim heads, see
///   above); its text is decoded (invalid UTF-8 replaced by U+FFFD), CR LF
///   turned into LF and trailing white space removed; of a head that ends
///   past kHeaderTextBytes only the bytes before that are shown, followed by
///   a line "… [N more bytes truncated]";
/// - the body preview is the first kBodyPreviewBytes bytes after the head,
///   decoded, followed by the same note when there were more.
using MessageText = std::pair<std::string, std::string>;

/// The shown bytes of one side, as captured: what its MessageText is made of.
struct CapturedSide {
  /// Bytes captured.
  uint64_t size = 0;
  /// Where the head ends; none when the bytes hold no empty line (for a
  /// response: no final head).
  std::optional<uint64_t> head_length;
  /// Where the shown head begins: past a response's interim heads; 0 for a
  /// request.
  uint64_t head_at = 0;
  /// The first kHeaderTextBytes bytes of the side up to the head's end (of
  /// all bytes without one): a response's interim heads, then the head.
  std::string head;
  /// The first kBodyPreviewBytes bytes after the head; null when there are
  /// none. Immutable, so records that showed the same bytes can share them.
  std::shared_ptr<const std::string> body;
};

/// The record's view of a side: decodes its bytes.
MessageText message_text(const CapturedSide& side);

/// Bytes of the side's head that its header text leaves out (its cut note
/// counts them); 0 when the text shows the whole head.
uint64_t head_bytes_cut(const CapturedSide& side);
/// Bytes of the side's body that its body preview leaves out; 0 when the
/// preview shows the whole body.
uint64_t body_bytes_cut(const CapturedSide& side);

class Capture {
 public:
  /// A capture of a request, which starts with `initial`, counted whole even
  /// beyond `limit`. Its head is the first one.
  explicit Capture(std::string_view initial = {}, size_t limit = kCaptureLimitBytes);
  /// The same for a response, whose interim heads are skipped (see above).
  static Capture response(std::string_view initial = {}, size_t limit = kCaptureLimitBytes);

  /// Takes as much of `bytes` as fits below the limit when fewer than that
  /// are held. Returns false once the bytes themselves are no longer needed:
  /// the capture is full, or it holds all it shows and only counts. A full
  /// response capture still follows its heads, holding nothing more, until
  /// its status is settled: the final status is shown however many bytes of
  /// interim heads came first.
  bool append(std::string_view bytes);
  /// Counts `n` more bytes that were not looked at, up to the limit; only
  /// for a capture whose `append` returned false.
  void skip(size_t n) { size_ += std::min(n, limit_ - std::min(limit_, size_)); }

  /// Bytes captured.
  size_t size() const { return size_; }
  bool full() const { return size_ >= limit_; }
  /// Whether every byte the record shows is held: the head has ended and
  /// the body preview is complete (or the capture is full), and a
  /// response's status is settled.
  bool shows_all() const {
    return (full() || (head_length_ && size_ >= *head_length_ + kBodyPreviewBytes)) &&
           (!heads_ || heads_->settled());
  }

  /// The record's view of the captured bytes; the same as `split_message`
  /// of all of them.
  MessageText message() const { return message_text(side()); }
  /// The shown bytes, copied (`side() &&` moves them out).
  CapturedSide side() const&;
  CapturedSide side() &&;

  /// The status code of a captured response (ResponseHeads); 0 for a
  /// request.
  uint16_t status() const;

  /// Bytes held in memory (for the memory budget's figures).
  size_t held_bytes() const {
    return head_.capacity() + body_.capacity() + (heads_ ? heads_->held_bytes() : 0);
  }

 private:
  void take(std::string_view bytes);

  size_t limit_;
  size_t size_ = 0;
  // A request's head end; a response's heads.
  HeadEndScanner scanner_;
  std::optional<ResponseHeads> heads_;
  std::optional<size_t> head_length_;
  // The head's first kHeaderTextBytes bytes (the stream's, while no head
  // end has been seen), and the body preview.
  std::string head_;
  std::string body_;
};

/// The record's view of one side's raw bytes (see MessageText): of a
/// request, and of a response past its interim heads.
MessageText split_message(std::string_view bytes);
MessageText split_response(std::string_view bytes);

}  // namespace proxy
