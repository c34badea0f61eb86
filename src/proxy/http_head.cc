#include "proxy/http_head.h"

#include <fmt/format.h>

#include <algorithm>
#include <cstring>
#include <utility>

#include "platform/text.h"

namespace proxy {
namespace {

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

bool is_header(std::string_view line, std::string_view name) {
  auto n = header_name(line);
  return n && platform::equals_ignore_ascii_case(*n, name);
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

// The bytes decoded, without a copy when they are valid UTF-8 already.
std::string_view decoded(std::string_view bytes, std::string& storage) {
  if (platform::is_valid_utf8(bytes)) return bytes;
  storage = platform::decode_utf8_lossy(bytes);
  return storage;
}

// Splits the text at LF, removing one CR before each LF; the piece after the
// last LF is included (it is empty for a whole head).
template <typename F>
void split_lines(std::string_view text, F&& f) {
  for (;;) {
    size_t lf = text.find('\n');
    std::string_view line = text.substr(0, lf);
    if (lf != std::string_view::npos && !line.empty() && line.back() == '\r') {
      line.remove_suffix(1);
    }
    f(line);
    if (lf == std::string_view::npos) return;
    text.remove_prefix(lf + 1);
  }
}

// Whether the bytes at `i` decode to a White_Space character: its length,
// 0 when they do not, none when the bytes end before it can be told. Lossy
// decoding never folds a lead byte or an ASCII byte into the sequence before
// it, so each position can be told apart on its own.
std::optional<size_t> white_space_at(std::string_view s, size_t i) {
  static constexpr std::string_view kMultiByte[] = {"\xC2\x85",     "\xC2\xA0",     "\xE1\x9A\x80",
                                                    "\xE2\x80\xA8", "\xE2\x80\xA9", "\xE2\x80\xAF",
                                                    "\xE2\x81\x9F", "\xE3\x80\x80"};
  const auto b = static_cast<unsigned char>(s[i]);
  if (b < 0x80) return (b >= 0x09 && b <= 0x0D) || b == 0x20 ? 1 : 0;
  if (b != 0xC2 && (b < 0xE1 || b > 0xE3)) return 0;
  const size_t width = b == 0xC2 ? 2 : 3;
  if (i + width > s.size()) return std::nullopt;
  std::string_view seq = s.substr(i, width);
  // U+2000 to U+200A.
  const auto last = static_cast<unsigned char>(seq.back());
  if (seq.starts_with("\xE2\x80") && last >= 0x80 && last <= 0x8A) return width;
  for (std::string_view w : kMultiByte) {
    if (seq == w) return width;
  }
  return 0;
}

// The second white-space separated piece of a head's decoded bytes as a
// status code; 0 when missing or invalid.
uint16_t status_of(std::string_view head) {
  std::string storage;
  auto pieces = platform::split_unicode_whitespace(decoded(head, storage));
  if (pieces.size() < 2) return 0;
  unsigned long long code = 0;
  if (!platform::parse_decimal_u64(pieces[1], code) || code > UINT16_MAX) return 0;
  return static_cast<uint16_t>(code);
}

}  // namespace

std::optional<size_t> HeadEndScanner::feed(std::string_view more) {
  const size_t base = fed_;
  fed_ += more.size();
  if (end_) return end_;
  const char* p = more.data();
  const char* const end = p + more.size();
  while (p < end) {
    if (state_ == 0) {
      const void* lf = std::memchr(p, '\n', static_cast<size_t>(end - p));
      if (lf == nullptr) return std::nullopt;
      p = static_cast<const char*>(lf) + 1;
      state_ = 1;
      continue;
    }
    char c = *p++;
    if (c == '\n') {
      end_ = base + static_cast<size_t>(p - more.data());
      return end_;
    }
    state_ = state_ == 1 && c == '\r' ? 2 : 0;
  }
  return std::nullopt;
}

std::optional<size_t> head_length(std::string_view bytes) {
  HeadEndScanner scanner;
  return scanner.feed(bytes);
}

tl::expected<std::optional<size_t>, std::string> head_progress(HeadEndScanner& scanner,
                                                               std::string_view held,
                                                               size_t added) {
  if (held.size() > kMaxHeadBytes) return tl::unexpected(std::string(kHeadTooLarge));
  return scanner.feed(held.substr(held.size() - added));
}

tl::expected<std::string, std::string> read_http_header_prefix(const ReadSome& read) {
  char chunk[kHeadChunkBytes];
  std::string buf;
  HeadEndScanner scanner;
  for (;;) {
    auto n = read(std::span<char>(chunk, kHeadChunkBytes));
    if (!n) return tl::unexpected(n.error());
    size_t got = std::min(*n, kHeadChunkBytes);
    buf.append(chunk, got);
    if (got == 0) return tl::unexpected(std::string(kIncompleteHead));
    auto progress = head_progress(scanner, buf, got);
    if (!progress) return tl::unexpected(progress.error());
    if (*progress) return buf;
  }
}

bool RequestHead::parse(std::string_view bytes) {
  auto len = head_length(bytes);
  if (!len) return false;
  length_ = *len;
  text_ = decoded(bytes.substr(0, *len), decoded_);
  return true;
}

std::optional<std::pair<std::string_view, std::string_view>> RequestHead::request_line() const {
  std::string_view first = text_.substr(0, text_.find('\n'));
  if (!first.empty() && first.back() == '\r') first.remove_suffix(1);
  auto pieces = platform::split_unicode_whitespace(first);
  if (pieces.size() < 2) return std::nullopt;
  return std::make_pair(pieces[0], pieces[1]);
}

std::optional<std::string_view> RequestHead::host() const {
  std::optional<std::string_view> host;
  split_lines(text_, [&](std::string_view line) {
    if (!host && is_header(line, "host")) {
      host = platform::trim_unicode_whitespace(header_value(line));
    }
  });
  return host;
}

bool RequestHead::is_upgrade() const {
  bool upgrade = false;
  split_lines(text_, [&](std::string_view line) {
    if (upgrade) return;
    upgrade = is_header(line, "upgrade") ||
              (is_header(line, "connection") && lists_upgrade_token(header_value(line)));
  });
  return upgrade;
}

void RequestHead::for_each_line(const std::function<void(std::string_view)>& f) const {
  split_lines(text_, f);
}

std::optional<std::pair<std::string, std::string>> request_line(std::string_view bytes) {
  RequestHead head;
  if (!head.parse(bytes)) return std::nullopt;
  auto line = head.request_line();
  if (!line) return std::nullopt;
  return std::make_pair(std::string(line->first), std::string(line->second));
}

bool is_interim_status(uint16_t code) {
  return code >= 100 && code < 200 && code != 101;
}

std::optional<size_t> ResponseHeads::feed(std::string_view more) {
  while (!end_ && !more.empty()) {
    // The scanner counts from the start of the head being read.
    auto length = scanner_.feed(more);
    const size_t in_head = length ? head_at_ + *length - fed_ : more.size();
    note_start(more.substr(0, in_head));
    fed_ += in_head;
    more.remove_prefix(in_head);
    if (!length) break;
    const uint16_t code = status_of(start_);
    if (!is_interim_status(code)) {
      end_ = fed_;
      break;
    }
    interim_at_ = head_at_;
    interim_status_ = code;
    head_at_ = fed_;
    scanner_ = HeadEndScanner();
    start_.clear();
    status_whole_ = in_piece_ = false;
    scanned_ = pieces_ = 0;
  }
  fed_ += more.size();
  return end_;
}

void ResponseHeads::note_start(std::string_view bytes) {
  // Takes the head's bytes a few at a time, and only until its status piece
  // is whole: a third piece closes the second, so bytes to come cannot
  // change the status. Each byte is looked at once.
  static constexpr size_t kStep = 64;
  const bool was_whole = status_whole_;
  while (!status_whole_ && !bytes.empty()) {
    const size_t n = std::min({bytes.size(), kStep, kStatusReadBytes - start_.size()});
    start_.append(bytes.substr(0, n));
    bytes.remove_prefix(n);
    while (scanned_ < start_.size() && pieces_ < 3) {
      auto white = white_space_at(start_, scanned_);
      if (!white) break;  // the rest of a character is still to come
      if (*white == 0 && !in_piece_) ++pieces_;
      in_piece_ = *white == 0;
      scanned_ += std::max<size_t>(*white, 1);
    }
    status_whole_ = pieces_ >= 3 || start_.size() == kStatusReadBytes;
  }
  if (status_whole_ && !was_whole) final_begun_ = !is_interim_status(status_of(start_));
}

uint16_t ResponseHeads::status() const {
  return interim_shown() ? interim_status_ : status_of(start_);
}

uint16_t response_status(std::string_view bytes) {
  ResponseHeads heads;
  heads.feed(bytes);
  return heads.status();
}

std::string rebuild_lines(const RequestHead& head,
                          const std::function<std::string_view(std::string_view line)>& edit) {
  std::string out;
  out.reserve(head.text().size() + 32);
  // Continuation lines belong to the header before them: those of a dropped
  // header go with it.
  bool dropping = false;
  bool request_line = true;
  split_lines(head.text(), [&](std::string_view line) {
    if (line.empty()) return;
    // The first line is the request line, whatever it reads like: kept.
    if (std::exchange(request_line, false)) {
      out.append(line).append("\r\n");
      return;
    }
    if (dropping && (line.front() == ' ' || line.front() == '\t')) return;
    std::string_view written = edit(line);
    // A header dropped or replaced takes its continuation lines with it.
    dropping = written.data() != line.data() || written.size() != line.size();
    if (!written.empty()) out.append(written).append("\r\n");
  });
  return out;
}

std::string force_connection_close(const RequestHead& head, std::string_view bytes) {
  static constexpr std::string_view kClose = "Connection: close";
  bool seen = false;
  std::string out = rebuild_lines(head, [&](std::string_view line) -> std::string_view {
    if (!is_header(line, "connection")) return line;
    // The first Connection header becomes the one "Connection: close".
    return std::exchange(seen, true) ? std::string_view() : kClose;
  });
  if (!seen) out.append(kClose).append("\r\n");
  out.append("\r\n");
  out.append(bytes.substr(head.length()));
  return out;
}

std::string force_connection_close(std::string_view bytes) {
  RequestHead head;
  if (!head.parse(bytes)) return std::string(bytes);
  return force_connection_close(head, bytes);
}

std::string host_key(std::string_view host_value) {
  return platform::ascii_lower(host_value.substr(0, host_value.find(':')));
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
