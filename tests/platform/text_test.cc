#include "platform/text.h"

#include <gtest/gtest.h>

#include <random>
#include <string>
#include <string_view>
#include <vector>

namespace {

using platform::decode_utf8_lossy;

const std::string R = "\xEF\xBF\xBD";  // U+FFFD

// The decoder as first written: one byte or sequence at a time, one append
// per replacement. The library's decoder must give exactly its output.
std::string reference_decode(std::string_view s) {
  static constexpr std::string_view kReplacement = "\xEF\xBF\xBD";
  auto cont = [](unsigned char c) { return c >= 0x80 && c <= 0xBF; };
  std::string out;
  size_t i = 0;
  const size_t n = s.size();
  while (i < n) {
    auto b = static_cast<unsigned char>(s[i]);
    if (b < 0x80) {
      out.push_back(static_cast<char>(b));
      i += 1;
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
    out.append(good == width ? s.substr(i, width) : kReplacement);
    i += good;
  }
  return out;
}

// Inputs chosen where a faster decoder could slip: sequences cut by the end
// or by the next sequence, overlong forms, surrogates, values above U+10FFFF,
// NULs, and each of them at every offset of an 8-byte word, so that a
// decoder reading words at a time meets them inside and across words.
TEST(DecodeUtf8Lossy, MatchesTheReferenceOnTrickyInputs) {
  const std::vector<std::string> pieces = {
      "",
      "a",
      std::string("\0", 1),
      std::string("nul\0in\0the\0middle", 17),
      "\xC3\xA9",              // é
      "\xE2\x82\xAC",          // €
      "\xF0\x9F\x98\x80",      // 😀
      "\xEF\xBB\xBF",          // byte order mark
      "\xEF\xBF\xBD",          // U+FFFD itself
      "\xF4\x8F\xBF\xBF",      // U+10FFFF, the last code point
      "\x80",                  // lone continuation
      "\xBF\x80\xBF",          // continuations only
      "\xC0\x80",              // overlong NUL
      "\xC1\xBF",              // overlong, C1 lead
      "\xE0\x80\xAF",          // overlong 3-byte
      "\xE0\x9F\xBF",          // overlong 3-byte, highest
      "\xF0\x80\x80\xAF",      // overlong 4-byte
      "\xF0\x8F\xBF\xBF",      // overlong 4-byte, highest
      "\xED\xA0\x80",          // high surrogate
      "\xED\xBF\xBF",          // low surrogate
      "\xED\x9F\xBF",          // U+D7FF, just below the surrogates
      "\xF4\x90\x80\x80",      // above U+10FFFF
      "\xF5\x80\x80\x80",      // never-valid lead
      "\xF8\x88\x80\x80\x80",  // 5-byte form
      "\xFE\xFF",              // never-valid bytes
      "\xC3",                  // 2-byte cut by the end
      "\xE2\x82",              // 3-byte cut by the end
      "\xF0\x9F\x98",          // 4-byte cut by the end
      "\xF0\x9F",              // 4-byte cut after two
      "\xE2\x82x",             // cut by ASCII
      "\xE2\xC3\xA9",          // cut by a new lead
      "\xF0\x9F\x98\xC3\xA9",  // 4-byte cut by a valid 2-byte
      "\xC3\xA9\xA9",          // valid then a stray continuation
  };
  std::vector<std::string> inputs;
  for (const auto& a : pieces) {
    for (size_t pad = 0; pad < 9; ++pad) {
      std::string lead(pad, 'p');
      inputs.push_back(lead + a);
      inputs.push_back(lead + a + "tail after it");
      for (const auto& b : pieces) inputs.push_back(lead + a + b);
    }
  }
  // A body preview cut at 16384 bytes inside a multi-byte character.
  inputs.push_back(std::string(16382, 'a') + "\xF0\x9F");
  inputs.push_back(std::string(16383, '\xA9') + "\xE2");
  for (const auto& in : inputs) {
    ASSERT_EQ(decode_utf8_lossy(in), reference_decode(in)) << testing::PrintToString(in);
  }
}

// Random bytes of every mix: binary bodies, mostly-ASCII text with stray
// bytes, and text of valid multi-byte characters with some cut.
TEST(DecodeUtf8Lossy, MatchesTheReferenceOnRandomInputs) {
  std::mt19937 random(21);
  const std::vector<std::string> alphabet = {
      "a",    "\n",       std::string("\0", 1), "\xC3\xA9", "\xE2\x82\xAC", "\xF0\x9F\x98\x80",
      "\x80", "\xED\xA0", "\xF4\x90",           "\xFF"};
  for (int round = 0; round < 3000; ++round) {
    std::string in;
    size_t len = random() % (round % 10 == 0 ? 20000 : 200);
    int mix = round % 3;
    while (in.size() < len) {
      if (mix == 0) {
        in.push_back(static_cast<char>(random() & 0xFF));
      } else if (mix == 1) {
        in.push_back(random() % 50 == 0 ? static_cast<char>(0x80 + random() % 0x80)
                                        : static_cast<char>(0x20 + random() % 0x5F));
      } else {
        in += alphabet[random() % alphabet.size()];
      }
    }
    ASSERT_EQ(decode_utf8_lossy(in), reference_decode(in)) << "round " << round;
  }
}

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
    if (c.ok) {
      EXPECT_EQ(v, c.value) << c.in;
    }
  }
}

}  // namespace
