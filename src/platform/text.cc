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
  if (i + len > s.size()) {
    cp = 0xFFFD;
    return 1;
  }
  cp = b & (0xFF >> (len + 1));
  for (size_t k = 1; k < len; ++k) cp = (cp << 6) | (static_cast<unsigned char>(s[i + k]) & 0x3F);
  return len;
}

bool is_white_space(char32_t c) {
  return (c >= 0x09 && c <= 0x0D) || c == 0x20 || c == 0x85 || c == 0xA0 || c == 0x1680 ||
         (c >= 0x2000 && c <= 0x200A) || c == 0x2028 || c == 0x2029 || c == 0x202F || c == 0x205F ||
         c == 0x3000;
}

}  // namespace

bool is_valid_utf8(std::string_view s) {
  // Heads are nearly always ASCII: look at eight bytes at a time first.
  size_t i = 0;
  for (; i + 8 <= s.size(); i += 8) {
    uint64_t word;
    std::memcpy(&word, s.data() + i, 8);
    if (word & 0x8080808080808080ull) break;
  }
  while (i < s.size() && static_cast<unsigned char>(s[i]) < 0x80) ++i;
  return utf8::is_valid(s.begin() + i, s.end());
}

std::string decode_utf8_lossy(std::string_view s) {
  static constexpr std::string_view kReplacement = "\xEF\xBF\xBD";
  std::string out;
  out.reserve(s.size());
  size_t i = 0;
  const size_t n = s.size();
  while (i < n) {
    auto b = static_cast<unsigned char>(s[i]);
    if (b < 0x80) {
      // Copy the ASCII run in one go.
      size_t j = i + 1;
      while (j < n && static_cast<unsigned char>(s[j]) < 0x80) ++j;
      out.append(s.substr(i, j - i));
      i = j;
      continue;
    }
    size_t width = 0;
    if (b >= 0xC2 && b <= 0xDF)
      width = 2;
    else if (b >= 0xE0 && b <= 0xEF)
      width = 3;
    else if (b >= 0xF0 && b <= 0xF4)
      width = 4;
    if (width == 0) {
      out.append(kReplacement);
      i += 1;
      continue;
    }
    // Length of the valid prefix of this sequence.
    size_t good = 1;
    auto at = [&](size_t k) { return static_cast<unsigned char>(s[i + k]); };
    if (i + 1 < n) {
      unsigned char c1 = at(1);
      bool ok1;
      if (width == 2)
        ok1 = cont(c1);
      else if (width == 3)
        ok1 = (b == 0xE0)   ? (c1 >= 0xA0 && c1 <= 0xBF)
              : (b == 0xED) ? (c1 >= 0x80 && c1 <= 0x9F)
                            : cont(c1);
      else
        ok1 = (b == 0xF0)   ? (c1 >= 0x90 && c1 <= 0xBF)
              : (b == 0xF4) ? (c1 >= 0x80 && c1 <= 0x8F)
                            : cont(c1);
      if (ok1) {
        good = 2;
        while (good < width && i + good < n && cont(at(good))) ++good;
      }
    }
    if (good == width) {
      out.append(s.substr(i, width));
    } else {
      out.append(kReplacement);
    }
    i += good;
  }
  return out;
}

std::vector<std::string_view> split_unicode_whitespace(std::string_view text) {
  std::vector<std::string_view> pieces;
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

std::string ascii_lower(std::string_view s) {
  std::string out(s);
  for (char& c : out) {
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
  if (!s.empty() && s[0] == '+') s.remove_prefix(1);
  if (s.empty()) return false;
  unsigned long long v = 0;
  for (char c : s) {
    if (c < '0' || c > '9') return false;
    unsigned d = static_cast<unsigned>(c - '0');
    if (v > (UINT64_MAX - d) / 10) return false;
    v = v * 10 + d;
  }
  out = v;
  return true;
}

}  // namespace platform
