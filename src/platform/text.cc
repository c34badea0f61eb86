/*
 * Checks, repairs, splits and compares text byte by byte, independent of the locale. Validation
 * and lossy decoding first skip the leading ASCII run with ascii_prefix and examine only the rest
 * closely. Splitting and trimming step through code points with decode_at and return views into
 * the caller's text, which must outlive them.
 */
#include "platform/text.h"

#include <utf8.h>

#include <cstdint>
#include <cstring>

namespace platform {
namespace {

bool cont(unsigned char c) {
  return c >= 0x80 && c <= 0xBF;
}

// Decodes one code point of valid UTF-8 at `i`; returns its length.
size_t decode_at(std::string_view s, size_t i, char32_t& cp) {
  auto b = static_cast<unsigned char>(s[i]);
  if (b < 0x80) {
    cp = b;
    return 1;
  }
  size_t len = b >= 0xF0 ? 4 : b >= 0xE0 ? 3 : 2;
  // A sequence cut off by the end of the text counts as one U+FFFD byte, so nothing past the end
  // is read and callers still advance.
  if (i + len > s.size()) {
    cp = 0xFFFD;
    return 1;
  }
  // The mask keeps the lead byte's payload, and each further byte adds six bits: E2 82 AC gives
  // 0x02, then 0x82, then 0x20AC.
  cp = b & (0xFF >> (len + 1));
  for (size_t k = 1; k < len; ++k) cp = (cp << 6) | (static_cast<unsigned char>(s[i + k]) & 0x3F);
  return len;
}

bool is_white_space(char32_t c) {
  // These are code points, not bytes: 0x85 and 0xA0 also occur as continuation bytes inside other
  // characters, so callers decode first.
  return (c >= 0x09 && c <= 0x0D) || c == 0x20 || c == 0x85 || c == 0xA0 || c == 0x1680 ||
         (c >= 0x2000 && c <= 0x200A) || c == 0x2028 || c == 0x2029 || c == 0x202F || c == 0x205F ||
         c == 0x3000;
}

// Length of the ASCII run at the start of `s`, eight bytes at a time.
size_t ascii_prefix(std::string_view s) {
  size_t i = 0;
  for (; i + 8 <= s.size(); i += 8) {
    uint64_t word;
    std::memcpy(&word, s.data() + i, 8);
    // A set top bit in one of the eight bytes means non-ASCII, whatever the byte order. The byte
    // loop below then finds the exact spot, and also covers a tail shorter than eight.
    if (word & 0x8080808080808080ull) break;
  }
  while (i < s.size() && static_cast<unsigned char>(s[i]) < 0x80) ++i;
  return i;
}

}  // namespace

bool is_valid_utf8(std::string_view s) {
  // Heads are nearly always ASCII: look at eight bytes at a time first.
  size_t i = ascii_prefix(s);
  // An ASCII run ends on a character boundary, so checking can start there.
  return utf8::is_valid(s.begin() + i, s.end());
}

std::string decode_utf8_lossy(std::string_view s) {
  static constexpr char kReplacement[] = "\xEF\xBF\xBD";
  // Valid text, the usual case, is copied as it is.
  const size_t n = s.size();
  size_t i = ascii_prefix(s);
  i = static_cast<size_t>(utf8::find_invalid(s.begin() + i, s.end()) - s.begin());
  if (i == n) return std::string(s);
  // Each byte from the first invalid one on becomes at most three.
  std::string out(i + 3 * (n - i), '\0');
  std::memcpy(out.data(), s.data(), i);
  char* o = out.data() + i;
  auto at = [&](size_t k) { return static_cast<unsigned char>(s[k]); };
  while (i < n) {
    auto b = at(i);
    if (b < 0x80) {
      // At least 1, since this byte is ASCII, so the loop moves on.
      size_t run = ascii_prefix(s.substr(i));
      std::memcpy(o, s.data() + i, run);
      o += run;
      i += run;
      continue;
    }
    // The length of the sequence this byte leads, and how many of its bytes
    // are valid: a maximal invalid subsequence becomes one U+FFFD.
    size_t width = b >= 0xC2 && b <= 0xDF   ? 2
                   : b >= 0xE0 && b <= 0xEF ? 3
                   : b >= 0xF0 && b <= 0xF4 ? 4
                                            : 0;
    // Counts the lead byte itself. A byte that cannot lead has width 0, which never equals good,
    // and so is replaced alone.
    size_t good = 1;
    if (width != 0 && i + 1 < n) {
      unsigned char c1 = at(i + 1);
      // The second byte's range is narrower after four leads: E0 and F0 exclude overlong forms, ED
      // excludes surrogates and F4 excludes values above U+10FFFF.
      unsigned char lo = b == 0xE0 ? 0xA0 : b == 0xF0 ? 0x90 : 0x80;
      unsigned char hi = b == 0xED ? 0x9F : b == 0xF4 ? 0x8F : 0xBF;
      if (c1 >= lo && c1 <= hi) {
        good = 2;
        while (good < width && i + good < n && cont(at(i + good))) ++good;
      }
    }
    // E2 82 41 has width 3 but good 2: one U+FFFD replaces the first two bytes and the 'A' is read
    // afresh. ED A0 80 fails at its second byte and yields three.
    if (good == width) {
      std::memcpy(o, s.data() + i, width);
      o += width;
    } else {
      std::memcpy(o, kReplacement, 3);
      o += 3;
    }
    i += good;
  }
  out.resize(static_cast<size_t>(o - out.data()));
  return out;
}

std::vector<std::string_view> split_unicode_whitespace(std::string_view text) {
  std::vector<std::string_view> pieces;
  // npos means that no piece is open; otherwise start is where the current one began.
  size_t i = 0, start = std::string_view::npos;
  while (i < text.size()) {
    char32_t cp;
    size_t len = decode_at(text, i, cp);
    if (is_white_space(cp)) {
      if (start != std::string_view::npos) pieces.push_back(text.substr(start, i - start));
      start = std::string_view::npos;
    } else if (start == std::string_view::npos) {
      start = i;
    }
    i += len;
  }
  // The last piece has no white space after it to close it.
  if (start != std::string_view::npos) pieces.push_back(text.substr(start));
  return pieces;
}

std::string_view trim_end_unicode_whitespace(std::string_view text) {
  size_t end = text.size();
  while (end > 0) {
    // Step back to the start of the last code point.
    size_t start = end - 1;
    while (start > 0 && (static_cast<unsigned char>(text[start]) & 0xC0) == 0x80) --start;
    char32_t cp;
    // Only the code point matters here; its length is already end - start.
    decode_at(text, start, cp);
    if (!is_white_space(cp)) break;
    end = start;
  }
  return text.substr(0, end);
}

std::string_view trim_unicode_whitespace(std::string_view text) {
  size_t i = 0;
  while (i < text.size()) {
    char32_t cp;
    size_t len = decode_at(text, i, cp);
    if (!is_white_space(cp)) break;
    i += len;
  }
  return trim_end_unicode_whitespace(text.substr(i));
}

bool is_http_token(std::string_view text) {
  if (text.empty()) return false;
  for (unsigned char c : text) {
    bool alnum = (c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z') || (c >= '0' && c <= '9');
    // Blanks, colons, control characters and bytes from 0x80 up are refused.
    if (!alnum &&
        std::string_view("!#$%&'*+-.^_`|~").find(static_cast<char>(c)) == std::string_view::npos) {
      return false;
    }
  }
  return true;
}

std::string ascii_lower(std::string_view s) {
  std::string out(s);
  for (char& c : out) {
    // Bytes outside A to Z stay as they are, so UTF-8 sequences survive.
    if (c >= 'A' && c <= 'Z') c = static_cast<char>(c - 'A' + 'a');
  }
  return out;
}

bool equals_ignore_ascii_case(std::string_view a, std::string_view b) {
  if (a.size() != b.size()) return false;
  for (size_t i = 0; i < a.size(); ++i) {
    char x = a[i], y = b[i];
    if (x >= 'A' && x <= 'Z') x = static_cast<char>(x - 'A' + 'a');
    if (y >= 'A' && y <= 'Z') y = static_cast<char>(y - 'A' + 'a');
    if (x != y) return false;
  }
  return true;
}

bool parse_decimal_u64(std::string_view s, unsigned long long& out) {
  // Only one sign is dropped: "+5" gives 5, while "+" and "++5" fail.
  if (!s.empty() && s[0] == '+') s.remove_prefix(1);
  if (s.empty()) return false;
  unsigned long long v = 0;
  for (char c : s) {
    if (c < '0' || c > '9') return false;
    unsigned d = static_cast<unsigned>(c - '0');
    // Tests before multiplying, as unsigned overflow would wrap silently. With v at
    // 1844674407370955161 a final 5 still fits, but for 6 the limit is one lower and the number is
    // refused.
    if (v > (UINT64_MAX - d) / 10) return false;
    v = v * 10 + d;
  }
  // Written only on success; after a failure the caller's value is unchanged.
  out = v;
  return true;
}

}  // namespace platform
