/*
 * Turns log text into records that tests can compare, and lists by offset the characters and bytes
 * that could disguise or split a line. Both functions scan the string once from the front.
 */
#include "support/log_text.h"

#include <fmt/format.h>

#include <regex>

namespace kestrav_test {

std::vector<std::string> log_records(const std::string& text) {
  static const std::regex stamp(
      R"(\d{4}-\d\d-\d\d \d\d:\d\d:\d\d [+-]\d\d:\d\d (\[(INFO|WARN|ERROR)\] .*))");
  std::vector<std::string> out;
  size_t pos = 0;
  while (pos < text.size()) {
    size_t end = text.find('\n', pos);
    if (end == std::string::npos) end = text.size();
    std::string line = text.substr(pos, end - pos);
    std::smatch m;
    // The whole line must match; capture 1 starts at the bracket, so a stamped "[INFO] up" keeps
    // just that text.
    out.push_back(std::regex_match(line, m, stamp) ? m[1].str() : line);
    pos = end + 1;
  }
  return out;
}

std::vector<std::string> raw_controls(const std::string& text) {
  std::vector<std::string> found;
  for (size_t i = 0; i < text.size();) {
    const auto b = static_cast<unsigned char>(text[i]);
    size_t len = b < 0x80             ? 1
                 : (b & 0xe0) == 0xc0 ? 2
                 : (b & 0xf0) == 0xe0 ? 3
                 : (b & 0xf8) == 0xf0 ? 4
                                      : 0;
    bool valid = len != 0 && i + len <= text.size();
    char32_t cp = len == 1 ? b : len == 2 ? b & 0x1f : len == 3 ? b & 0x0f : b & 0x07;
    for (size_t k = 1; valid && k < len; ++k) {
      const auto c = static_cast<unsigned char>(text[i + k]);
      valid = (c & 0xc0) == 0x80;
      // Each continuation byte adds six bits: C2 85 gives 0x02, then 0x85, which is reported as
      // U+0085.
      cp = (cp << 6) | (c & 0x3f);
    }
    // Skipping one byte, not len, lets decoding resume at once: a cut-off E2 82 gives two
    // findings, at 0 and 1.
    if (!valid) {
      found.push_back(fmt::format("byte 0x{:02x} at {}", b, i));
      ++i;
      continue;
    }
    const bool control = (cp < 0x20 && cp != '\n') || (cp >= 0x7f && cp <= 0x9f) || cp == 0x2028 ||
                         cp == 0x2029 || (cp >= 0x202a && cp <= 0x202e) ||
                         (cp >= 0x2066 && cp <= 0x2069);
    if (control) found.push_back(fmt::format("U+{:04X} at {}", static_cast<uint32_t>(cp), i));
    i += len;
  }
  return found;
}

}  // namespace kestrav_test
