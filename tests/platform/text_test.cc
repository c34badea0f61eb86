#include "platform/text.h"

#include <gtest/gtest.h>

#include <string>
#include <vector>

namespace {

using platform::decode_utf8_lossy;

const std::string R = "\xEF\xBF\xBD";  // U+FFFD

TEST(DecodeUtf8Lossy, ReplacesEachMaximalInvalidSubsequence) {
  struct Case {
    std::string in, out;
  };
  const std::vector<Case> cases = {
      {"plain ascii", "plain ascii"},
      {"caf\xC3\xA9", "caf\xC3\xA9"},
      {"\xF0\x9F\x98\x80", "\xF0\x9F\x98\x80"},  // 4-byte emoji stays
      {"a\x80z", "a" + R + "z"},                 // lone continuation byte
      {"\xC0\xAF", R + R},                       // overlong lead: each byte alone
      {"\xE2\x82", R},                           // truncated 3-byte sequence: one
      {"\xE2\x82x", R + "x"},                    // cut short by ASCII
      {"\xED\xA0\x80", R + R + R},               // surrogate: lead refuses A0
      {"\xF4\x90\x80\x80", R + R + R + R},       // above U+10FFFF
      {"\xF0\x9F\x98", R},                       // truncated 4-byte at end
      {"\xFF\xFE", R + R},                       // never-valid bytes
      {std::string("nul\0ok", 6), std::string("nul\0ok", 6)},
  };
  for (const auto& c : cases) EXPECT_EQ(decode_utf8_lossy(c.in), c.out) << c.in;
}

TEST(SplitUnicodeWhitespace, SplitsAtRunsOfAnyWhiteSpace) {
  auto pieces = platform::split_unicode_whitespace(
      " GET\t/a\xC2\xA0"
      "b \xE3\x80\x80 HTTP/1.1 ");
  EXPECT_EQ(pieces, (std::vector<std::string_view>{"GET", "/a", "b", "HTTP/1.1"}));
  EXPECT_TRUE(platform::split_unicode_whitespace(" \r\n ").empty());
}

TEST(TrimUnicodeWhitespace, TrimsBothEndsOnly) {
  EXPECT_EQ(platform::trim_unicode_whitespace("\xE2\x80\x83 a b\n\xC2\x85"), "a b");
  EXPECT_EQ(platform::trim_end_unicode_whitespace("x\n\n"), "x");
  EXPECT_EQ(platform::trim_unicode_whitespace(""), "");
}

TEST(ParseDecimal, AcceptsDigitsWithOptionalPlusOnly) {
  struct Case {
    const char* in;
    bool ok;
    unsigned long long value;
  };
  const std::vector<Case> cases = {
      {"0", true, 0},
      {"+42", true, 42},
      {"18446744073709551615", true, 18446744073709551615ull},
      {"18446744073709551616", false, 0},
      {"", false, 0},
      {"+", false, 0},
      {"-1", false, 0},
      {" 1", false, 0},
      {"1x", false, 0},
  };
  for (const auto& c : cases) {
    unsigned long long v = 0;
    EXPECT_EQ(platform::parse_decimal_u64(c.in, v), c.ok) << c.in;
    if (c.ok) EXPECT_EQ(v, c.value) << c.in;
  }
}

}  // namespace
