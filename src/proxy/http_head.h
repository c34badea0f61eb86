// Reading and rewriting the head of an HTTP/1 message, as far as the routing
// proxy needs it: it reads the first request head, decides where the
// connection goes, and from then on copies raw bytes. Shared with the capture
// forwarder, the traffic log and the request replay.
//
// A head's lines end with LF and an optional CR before it, as the servers
// behind the proxy read them, and the head ends at its first empty line. Every
// reader here follows that one rule, so the proxy never sees a head end or a
// header line where the server sees none.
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

#include "platform/net.h"

namespace proxy {

/// Bytes asked for by each read of a head.
inline constexpr size_t kHeadChunkBytes = 16384;
/// A head buffer larger than this is refused.
inline constexpr size_t kMaxHeadBytes = 1048576;

/// Finds where a head ends in a stream of bytes that arrive piece by piece,
/// looking at each byte once.
class HeadEndScanner {
 public:
  /// Feeds the next bytes of the stream. Returns the length of the head (the
  /// offset just past its empty line, counted from the start of the stream)
  /// once it has been seen; later calls keep returning it.
  std::optional<size_t> feed(std::string_view more);
  /// Bytes fed so far.
  size_t fed() const { return fed_; }

 private:
  size_t fed_ = 0;
  // 0: inside a line; 1: just after an LF; 2: after an LF and a CR.
  int state_ = 0;
  std::optional<size_t> end_;
};

/// The length of the head at the start of `bytes`, or none when the bytes
/// hold no empty line.
std::optional<size_t> head_length(std::string_view bytes);

/// A source of bytes: reads at most `buf.size()` bytes into `buf` and returns
/// how many (0 at end of stream), or an error text.
using ReadSome = std::function<tl::expected<size_t, std::string>(std::span<char> buf)>;

/// Why reading a head failed, as the proxy answers it.
inline constexpr std::string_view kIncompleteHead = "Incomplete HTTP request";
inline constexpr std::string_view kHeadTooLarge = "Request headers are too large";

/// The outcome of bytes added to a head being read: complete (its length),
/// or too large. None: more bytes are needed. The size test comes before the
/// search, so a head that ends in the read crossing kMaxHeadBytes is refused.
tl::expected<std::optional<size_t>, std::string> head_progress(HeadEndScanner& scanner,
                                                               std::string_view held, size_t added);

/// Reads in kHeadChunkBytes reads until the head has ended and returns every
/// byte read so far (the head and whatever followed it in the same reads).
/// Errors: the read error's text, kIncompleteHead at end of stream,
/// kHeadTooLarge once more than kMaxHeadBytes are held.
tl::expected<std::string, std::string> read_http_header_prefix(const ReadSome& read);

/// A request head, decoded once (invalid UTF-8 replaced by U+FFFD), and what
/// routing, the Connection rewrite and the record read of it. It refers to
/// the bytes it was parsed from, which must outlive it; not copyable.
class RequestHead {
 public:
  RequestHead() = default;
  RequestHead(const RequestHead&) = delete;
  RequestHead& operator=(const RequestHead&) = delete;

  /// Parses the head at the start of `bytes`. False when they hold no
  /// complete head.
  bool parse(std::string_view bytes);

  /// Raw bytes of the head, its empty line included.
  size_t length() const { return length_; }
  /// The decoded head.
  std::string_view text() const { return text_; }

  /// (method, path): the first two white-space separated pieces of the first
  /// line; none with fewer than two.
  std::optional<std::pair<std::string_view, std::string_view>> request_line() const;

  /// The trimmed value of the first line whose text before its first ':' is
  /// "host" in any ASCII case (no trimming of the name); none without one.
  std::optional<std::string_view> host() const;

  /// True when a line names an Upgrade header, or a Connection header that
  /// lists the token "upgrade" (any ASCII case).
  bool is_upgrade() const;

  /// Calls `f` with each line of the head in order (split at LF, one CR
  /// before each LF removed), the empty line that ends it included.
  void for_each_line(const std::function<void(std::string_view)>& f) const;

 private:
  size_t length_ = 0;
  std::string_view text_;
  std::string decoded_;  // holds `text_` when the raw head was not valid UTF-8
};

/// (method, path) of the request head at the start of `bytes`, as
/// RequestHead::request_line gives it; none without a complete head.
std::optional<std::pair<std::string, std::string>> request_line(std::string_view bytes);

/// The status of a response head is read from its first this many bytes.
inline constexpr size_t kStatusReadBytes = 16384;

/// Whether a response head with this status is interim: 1xx other than 101.
/// The same response goes on with another head after it (100 Continue, 102
/// Processing, 103 Early Hints); after a 101 the connection no longer speaks
/// HTTP, so a 101 head is the answer.
bool is_interim_status(uint16_t code);

/// Follows the heads at the start of a response as its bytes arrive, past
/// the interim ones, to the head that answers the request (the final head).
/// The head shown as the answer is the last one begun: the final head once
/// a byte of it has come, else the last interim head (a response that ended
/// after interim heads only answers with the last of them). A head's status
/// is the second white-space separated piece of its first kStatusReadBytes
/// bytes (of all its bytes so far before it ends), 0 when missing or
/// invalid. Holds a few bytes of the head being read, at most
/// kStatusReadBytes.
class ResponseHeads {
 public:
  /// Feeds the next bytes of the response. Returns the final head's end (the
  /// offset just past its empty line, from the start of the response) once
  /// it has been seen; later calls keep returning it.
  std::optional<size_t> feed(std::string_view more);

  /// Where the shown head begins.
  size_t shown_at() const { return interim_shown() ? interim_at_ : head_at_; }
  /// Where the shown head ends; none while it has not ended.
  std::optional<size_t> shown_end() const {
    return interim_shown() ? std::optional<size_t>(head_at_) : end_;
  }
  /// The status of the shown head.
  uint16_t status() const;
  /// Whether the status can no longer change: the final head has begun and
  /// its status piece is whole (so bytes to come need not be fed).
  bool settled() const { return end_.has_value() || final_begun_; }
  /// Bytes held.
  size_t held_bytes() const { return start_.capacity(); }

 private:
  bool interim_shown() const { return interim_status_ != 0 && fed_ == head_at_; }
  void note_start(std::string_view bytes);

  size_t fed_ = 0;
  // The head being read: where it begins, the scanner of its end, and its
  // first bytes until they hold its status piece whole.
  size_t head_at_ = 0;
  HeadEndScanner scanner_;
  std::string start_;
  bool status_whole_ = false;
  // White-space separated pieces begun in `start_` (up to three), up to
  // `scanned_`, and whether that is inside one.
  size_t scanned_ = 0;
  size_t pieces_ = 0;
  bool in_piece_ = false;
  std::optional<size_t> end_;
  // The head being read has its status piece whole, and it is not interim.
  bool final_begun_ = false;
  // The last interim head that ended (its status 0 while there is none).
  size_t interim_at_ = 0;
  uint16_t interim_status_ = 0;
};

/// The status of the response in `bytes`, as ResponseHeads reads it: that of
/// its final head, or of the last head begun before the bytes end; 0 when
/// missing or invalid.
uint16_t response_status(std::string_view bytes);

/// The head's non-empty lines rebuilt, each ended by CR LF. The first is
/// the request line (servers skip empty lines before it), kept as it is
/// whatever it reads like; `edit` sees each later line and returns what to
/// write in its place: the line itself to keep it, other text to replace
/// it, an empty text to drop it. A header replaced or dropped takes its
/// continuation lines (those that start with a blank) with it. The blank
/// line that ends a head is not added.
std::string rebuild_lines(const RequestHead& head,
                          const std::function<std::string_view(std::string_view line)>& edit);

/// What is forwarded of a request that is not an upgrade: the head rebuilt
/// from its decoded lines (rebuild_lines: the request line kept), each ended
/// by CR LF, with exactly one "Connection: close" header (the first
/// Connection header replaced in place, later ones and the continuation
/// lines of any of them dropped, one appended when there was none), then the
/// raw bytes that followed the head in `bytes`.
std::string force_connection_close(const RequestHead& head, std::string_view bytes);
/// The same for bytes not parsed yet; bytes without a complete head are
/// returned unchanged.
std::string force_connection_close(std::string_view bytes);

/// The route table key for a Host value: up to its first ':', ASCII
/// lower-cased.
std::string host_key(std::string_view host_value);

/// The plain-text answer the proxy gives itself: the body ends with one LF,
/// counted in Content-Length.
std::string response_text(uint16_t code, std::string_view reason, std::string_view body);

/// Writes `response_text` in one piece.
tl::expected<void, std::string> write_response(const platform::Fd& stream, uint16_t code,
                                               std::string_view reason, std::string_view body);

}  // namespace proxy
