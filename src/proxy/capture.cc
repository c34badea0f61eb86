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

Capture::Capture(std::string_view initial, size_t limit) : limit_(limit) {
  take(initial);
}

bool Capture::append(std::string_view bytes) {
  if (size_ < limit_) take(bytes.substr(0, std::min(bytes.size(), limit_ - size_)));
  return size_ < limit_;
}

void Capture::take(std::string_view bytes) {
  if (bytes.empty()) return;
  const size_t offset = size_;
  if (!head_length_) head_length_ = scanner_.feed(bytes);
  // Once the head is known to end within the shown part, the body preview
  // follows it in the same string.
  size_t keep_to = head_length_ && *head_length_ <= kHeaderTextBytes
                       ? *head_length_ + kBodyPreviewBytes
                       : kHeaderTextBytes;
  kept_.append(overlap(bytes, offset, 0, keep_to));
  if (head_length_ && *head_length_ > kHeaderTextBytes) {
    body_.append(overlap(bytes, offset, *head_length_, *head_length_ + kBodyPreviewBytes));
  }
  size_ += bytes.size();
}

MessageText Capture::message() const {
  const size_t head_len = head_length_.value_or(size_);
  std::string headers = platform::decode_utf8_lossy(
      std::string_view(kept_).substr(0, std::min(head_len, kHeaderTextBytes)));
  crlf_to_lf(headers);
  headers.resize(platform::trim_end_unicode_whitespace(headers).size());
  if (head_len > kHeaderTextBytes) add_cut_note(headers, head_len - kHeaderTextBytes);

  std::string body;
  if (head_length_) {
    size_t rest = size_ - *head_length_;
    std::string_view shown = *head_length_ <= kHeaderTextBytes
                                 ? std::string_view(kept_).substr(*head_length_)
                                 : std::string_view(body_);
    body = platform::decode_utf8_lossy(shown.substr(0, std::min(rest, kBodyPreviewBytes)));
    if (rest > kBodyPreviewBytes) add_cut_note(body, rest - kBodyPreviewBytes);
  }
  return {std::move(headers), std::move(body)};
}

uint16_t Capture::status() const {
  return response_status(kept_);
}

MessageText split_message(std::string_view bytes) {
  return Capture(bytes, kNoCaptureLimit).message();
}

}  // namespace proxy
