#include "proxy/capture.h"

#include <fmt/format.h>

#include <algorithm>

#include "platform/text.h"

namespace proxy {
namespace {

// Replaces every CR LF by LF in place; lone CRs and LFs stay.
void crlf_to_lf(std::string& text) {
  size_t out = 0;
  for (size_t i = 0; i < text.size(); ++i) {
    if (text[i] == '\r' && i + 1 < text.size() && text[i + 1] == '\n') continue;
    text[out++] = text[i];
  }
  text.resize(out);
}

void add_cut_note(std::string& text, size_t more) {
  text += fmt::format("\n\u2026 [{} more bytes truncated]", more);
}

// The part of the stream range [from, to) that lies inside [offset, offset + bytes.size()).
std::string_view overlap(std::string_view bytes, size_t offset, size_t from, size_t to) {
  size_t lo = std::max(from, offset);
  size_t hi = std::min(to, offset + bytes.size());
  if (lo >= hi) return {};
  return bytes.substr(lo - offset, hi - lo);
}

}  // namespace

MessageText message_text(const CapturedSide& side) {
  const size_t head_at = std::min<size_t>(side.head_at, side.head.size());
  std::string headers = platform::decode_utf8_lossy(std::string_view(side.head).substr(head_at));
  crlf_to_lf(headers);
  headers.resize(platform::trim_end_unicode_whitespace(headers).size());
  if (uint64_t cut = head_bytes_cut(side)) add_cut_note(headers, cut);

  std::string body;
  if (side.head_length) {
    if (side.body) body = platform::decode_utf8_lossy(*side.body);
    if (uint64_t cut = body_bytes_cut(side)) add_cut_note(body, cut);
  }
  return {std::move(headers), std::move(body)};
}

uint64_t head_bytes_cut(const CapturedSide& side) {
  const uint64_t head_len = side.head_length.value_or(side.size);
  if (head_len <= kHeaderTextBytes) return 0;
  // Interim heads before the shown one count against the bytes shown.
  return head_len - std::max<uint64_t>(side.head_at, kHeaderTextBytes);
}

uint64_t body_bytes_cut(const CapturedSide& side) {
  if (!side.head_length) return 0;
  const uint64_t rest = side.size - *side.head_length;
  return rest > kBodyPreviewBytes ? rest - kBodyPreviewBytes : 0;
}

Capture::Capture(std::string_view initial, size_t limit) : limit_(limit) {
  take(initial);
}

Capture Capture::response(std::string_view initial, size_t limit) {
  Capture capture({}, limit);
  capture.heads_.emplace();
  capture.take(initial);
  return capture;
}

bool Capture::append(std::string_view bytes) {
  if (size_ < limit_ && !shows_all()) {
    const size_t n = std::min(bytes.size(), limit_ - size_);
    take(bytes.substr(0, n));
    bytes.remove_prefix(n);
  } else {
    skip(bytes.size());
  }
  // Past the limit a response's heads are still followed, to its status.
  if (!bytes.empty() && heads_ && !heads_->settled()) heads_->feed(bytes);
  return !shows_all();
}

void Capture::take(std::string_view bytes) {
  if (bytes.empty()) return;
  const size_t offset = size_;
  if (!head_length_) head_length_ = heads_ ? heads_->feed(bytes) : scanner_.feed(bytes);
  // Bytes before this take held no head end, so all of head_ is head.
  const size_t head_to =
      head_length_ ? std::min(*head_length_, kHeaderTextBytes) : kHeaderTextBytes;
  head_.append(overlap(bytes, offset, 0, head_to));
  if (head_length_) {
    body_.append(overlap(bytes, offset, *head_length_, *head_length_ + kBodyPreviewBytes));
  }
  size_ += bytes.size();
}

CapturedSide Capture::side() const& {
  return Capture(*this).side();
}

CapturedSide Capture::side() && {
  CapturedSide s;
  s.size = size_;
  s.head_length = head_length_;
  // A head shown past what was captured shows nothing of it.
  s.head_at = heads_ ? std::min<uint64_t>(heads_->shown_at(), size_) : 0;
  // Held as long as the record: no room beyond the bytes.
  head_.shrink_to_fit();
  s.head = std::move(head_);
  if (!body_.empty()) {
    body_.shrink_to_fit();
    s.body = std::make_shared<const std::string>(std::move(body_));
  }
  return s;
}

uint16_t Capture::status() const {
  return heads_ ? heads_->status() : 0;
}

MessageText split_message(std::string_view bytes) {
  return Capture(bytes, kNoCaptureLimit).message();
}

MessageText split_response(std::string_view bytes) {
  return Capture::response(bytes, kNoCaptureLimit).message();
}

}  // namespace proxy
