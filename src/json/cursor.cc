/*
 * Reads JSON numbers and strings by moving one byte index forward over the input, and builds the
 * error texts that name a value or a place in it. Numbers are checked digit by digit first, and
 * the accepted slice is then converted, to a 64-bit integer where it fits and otherwise to a
 * double. Strings are copied in runs between escapes and checked as UTF-8 once the closing quote
 * is reached. The index is the sole parsing state, and errors derive their line and column from
 * it, so whether a byte is consumed before or after a check decides the column reported.
 */
#include "json/cursor.h"

#include <fmt/format.h>
#include <locale.h>

#include <charconv>
#include <climits>
#include <cmath>
#include <cstdlib>

namespace json {
namespace {

constexpr std::string_view kEofValue = "EOF while parsing a value";
constexpr std::string_view kEofString = "EOF while parsing a string";
constexpr std::string_view kInvalidNumber = "invalid number";
constexpr std::string_view kInvalidEscape = "invalid escape";
// Covers a trailing surrogate that comes first as well as a leading one whose partner is not a
// trailing surrogate.
constexpr std::string_view kLoneSurrogate = "lone leading surrogate in hex escape";
constexpr std::string_view kEndOfHexEscape = "unexpected end of hex escape";

bool is_digit(uint8_t b) {
  return b >= '0' && b <= '9';
}

// Appends 1 to 4 bytes depending on the size of `cp`: U+20AC takes the three-byte branch and gives
// E2 82 AC. Surrogates are not rejected here; parse_unicode_escape filters or combines them before
// calling.
void push_utf8(std::string& out, uint32_t cp) {
  if (cp < 0x80) {
    out += static_cast<char>(cp);
  } else if (cp < 0x800) {
    out += static_cast<char>(0xC0 | (cp >> 6));
    out += static_cast<char>(0x80 | (cp & 0x3F));
  } else if (cp < 0x10000) {
    out += static_cast<char>(0xE0 | (cp >> 12));
    out += static_cast<char>(0x80 | ((cp >> 6) & 0x3F));
    out += static_cast<char>(0x80 | (cp & 0x3F));
  } else {
    out += static_cast<char>(0xF0 | (cp >> 18));
    out += static_cast<char>(0x80 | ((cp >> 12) & 0x3F));
    out += static_cast<char>(0x80 | ((cp >> 6) & 0x3F));
    out += static_cast<char>(0x80 | (cp & 0x3F));
  }
}

// Decodes the code point of well-formed UTF-8 at `i`; returns 0 (and leaves
// `cp` alone) when the bytes there are not well-formed.
size_t decode_utf8_at(std::string_view s, size_t i, uint32_t& cp) {
  // `at` does no bounds check, so `i` must lie inside `s`. `cont` tests the bound before it reads,
  // which makes a sequence cut off by the end of the text count as malformed.
  auto at = [&](size_t k) { return static_cast<uint8_t>(s[i + k]); };
  auto cont = [&](size_t k) { return i + k < s.size() && (at(k) & 0xC0) == 0x80; };
  uint8_t b = at(0);
  if (b < 0x80) {
    cp = b;
    return 1;
  }
  // Leads C0 and C1 are left out because they could only encode values below 0x80, which already
  // have a one-byte form. They reach the final return 0, as do stray continuation bytes and leads
  // above F4.
  if (b >= 0xC2 && b <= 0xDF) {
    if (!cont(1)) return 0;
    cp = ((b & 0x1Fu) << 6) | (at(1) & 0x3F);
    return 2;
  }
  if (b >= 0xE0 && b <= 0xEF) {
    if (!cont(1) || !cont(2)) return 0;
    if (b == 0xE0 && at(1) < 0xA0) return 0;  // overlong
    if (b == 0xED && at(1) > 0x9F) return 0;  // surrogate
    cp = ((b & 0x0Fu) << 12) | ((at(1) & 0x3Fu) << 6) | (at(2) & 0x3F);
    return 3;
  }
  if (b >= 0xF0 && b <= 0xF4) {
    if (!cont(1) || !cont(2) || !cont(3)) return 0;
    if (b == 0xF0 && at(1) < 0x90) return 0;  // overlong
    if (b == 0xF4 && at(1) > 0x8F) return 0;  // beyond U+10FFFF
    cp = ((b & 0x07u) << 18) | ((at(1) & 0x3Fu) << 12) | ((at(2) & 0x3Fu) << 6) | (at(3) & 0x3F);
    return 4;
  }
  return 0;
}

bool valid_utf8(std::string_view s) {
  for (size_t i = 0; i < s.size();) {
    uint32_t cp;
    size_t len = decode_utf8_at(s, i, cp);
    // A length of 0 must end the loop here, since adding it to `i` would never make progress.
    // Empty text is valid.
    if (len == 0) return false;
    i += len;
  }
  return true;
}

// Characters shown as \u{..} when a string is described in an error: control
// characters, invisible format characters, combining marks, private use and
// non-characters.
bool shown_escaped(uint32_t c) {
  if (c < 0x20 || (c >= 0x7F && c <= 0x9F) || c == 0xAD) return true;
  if (c >= 0x300 && c <= 0x36F) return true;
  if (c == 0x34F || c == 0x61C || c == 0x180E) return true;
  if ((c >= 0x1AB0 && c <= 0x1AFF) || (c >= 0x1DC0 && c <= 0x1DFF)) return true;
  if ((c >= 0x200B && c <= 0x200F) || (c >= 0x2028 && c <= 0x202E)) return true;
  if ((c >= 0x2060 && c <= 0x206F) || (c >= 0x20D0 && c <= 0x20FF)) return true;
  if ((c >= 0xE000 && c <= 0xF8FF) || (c >= 0xFE00 && c <= 0xFE0F)) return true;
  if ((c >= 0xFE20 && c <= 0xFE2F) || c == 0xFEFF || (c >= 0xFFF0 && c <= 0xFFFB)) return true;
  // The mask drops the plane bits, so this matches the last two code points of each plane, such as
  // U+FFFE and U+1FFFF.
  if ((c & 0xFFFE) == 0xFFFE) return true;
  if ((c >= 0xE0000 && c <= 0xE0FFF) || c >= 0xF0000) return true;
  return false;
}

// Numbers are converted with this locale so that '.' is the decimal point even when the process
// locale uses a comma. It is created on first use and kept for the life of the process.
locale_t c_locale() {
  static locale_t loc = newlocale(LC_ALL_MASK, "C", nullptr);
  return loc;
}

}  // namespace

std::string Error::text() const {
  if (!positioned) return message;
  return fmt::format("{} at line {} column {}", message, line, column);
}

Error custom(std::string message) {
  return Error{std::move(message)};
}

Error invalid_type(std::string_view unexpected, std::string_view expected) {
  return custom(fmt::format("invalid type: {}, expected {}", unexpected, expected));
}

Error invalid_value(std::string_view unexpected, std::string_view expected) {
  return custom(fmt::format("invalid value: {}, expected {}", unexpected, expected));
}

std::string describe_unsigned(uint64_t v) {
  return fmt::format("integer `{}`", v);
}
std::string describe_signed(int64_t v) {
  return fmt::format("integer `{}`", v);
}
std::string describe_float(double v) {
  // Going through format_double keeps whole floats apart from integers in messages: 80.0 is shown
  // as `80.0`, not `80`.
  return fmt::format("floating point `{}`", format_double(v));
}
std::string describe_bool(bool v) {
  return v ? "boolean `true`" : "boolean `false`";
}

std::string describe_string(std::string_view s) {
  std::string out = "string \"";
  for (size_t i = 0; i < s.size();) {
    uint32_t c;
    size_t len = decode_utf8_at(s, i, c);
    if (len == 0) {  // not reached for decoded strings; keep the output valid
      out += "\\u{fffd}";
      ++i;
      continue;
    }
    switch (c) {
      case '\0':
        out += "\\0";
        break;
      case '\t':
        out += "\\t";
        break;
      case '\r':
        out += "\\r";
        break;
      case '\n':
        out += "\\n";
        break;
      case '\\':
        out += "\\\\";
        break;
      case '"':
        out += "\\\"";
        break;
      default:
        if (shown_escaped(c)) {
          out += fmt::format("\\u{{{:x}}}", c);
        } else {
          out.append(s.substr(i, len));
        }
    }
    i += len;
  }
  out += '"';
  return out;
}

// Takes the shortest round-trip digits from to_chars in scientific form, then places the decimal
// point itself. Values whose point falls within the first 16 digits, or that have at most four
// zeros after "0.", are written plainly; the rest keep an exponent.
std::string format_double(double v) {
  if (v == 0) return std::signbit(v) ? "-0.0" : "0.0";
  char buf[64];
  auto [end, ec] = std::to_chars(buf, buf + sizeof buf, v, std::chars_format::scientific);
  if (ec != std::errc()) return "NaN";
  std::string_view sci(buf, static_cast<size_t>(end - buf));
  std::string out;
  if (sci.front() == '-') {
    out += '-';
    sci.remove_prefix(1);
  }
  size_t e = sci.find('e');
  std::string digits;
  for (char c : sci.substr(0, e)) {
    if (c != '.') digits += c;
  }
  // atoi accepts the sign and leading zeros that to_chars writes, so "+03" gives 3 and "-04" gives
  // -4.
  int exp10 = std::atoi(std::string(sci.substr(e + 1)).c_str());
  const int length = static_cast<int>(digits.size());
  const int kk = exp10 + 1;  // the decimal point sits after kk digits
  const int k = kk - length;
  // Whole numbers: 3000 has digits "3" and exponent 3, so kk is 4 and k is 3, giving "3", three
  // zeros and ".0". With kk at 17, 1e16 no longer fits here and is written "1e16".
  if (k >= 0 && kk <= 16) {
    out += digits;
    out.append(static_cast<size_t>(k), '0');
    // The point falls inside the digits: 1.5 has digits "15" and kk 1, so they split into "1" and
    // "5".
    out += ".0";
  } else if (kk > 0 && kk <= 16) {
    out += digits.substr(0, static_cast<size_t>(kk));
    out += '.';
    // Small fractions: 0.00012 has digits "12" and exponent -4, so kk is -3 and three zeros follow
    // "0.". At 1e-6 kk is -5 and the exponent form takes over.
    out += digits.substr(static_cast<size_t>(kk));
  } else if (kk > -5 && kk <= 0) {
    out += "0.";
    out.append(static_cast<size_t>(-kk), '0');
    out += digits;
  } else if (length == 1) {
    out += fmt::format("{}e{}", digits, kk - 1);
  } else {
    out += fmt::format("{}.{}e{}", digits.substr(0, 1), digits.substr(1), kk - 1);
  }
  return out;
}

std::string Number::describe() const {
  switch (kind) {
    case Kind::Unsigned:
      return describe_unsigned(u);
    case Kind::Signed:
      return describe_signed(i);
    case Kind::Float:
      return describe_float(f);
  }
  return "";
}

std::pair<size_t, size_t> Cursor::position_of(size_t i) const {
  size_t start_of_line = 0;
  size_t line = 1;
  for (size_t k = 0; k < i; ++k) {
    if (in_[k] == '\n') {
      ++line;
      start_of_line = k + 1;
    }
  }
  return {line, i - start_of_line};
}

Error Cursor::error(std::string message) const {
  auto [line, column] = position_of(index_);
  return Error{std::move(message), true, line, column};
}

Error Cursor::peek_error(std::string message) const {
  // At the end of the input there is no byte to step over, so the position is clamped and equals
  // the one `error` gives.
  auto [line, column] = position_of(std::min(in_.size(), index_ + 1));
  return Error{std::move(message), true, line, column};
}

Error Cursor::fix(Error e) const {
  // An error that already has a position keeps it, so applying `fix` again in an outer reader does
  // not move it.
  if (e.positioned) return e;
  return error(std::move(e.message));
}

std::optional<uint8_t> Cursor::peek() const {
  if (index_ >= in_.size()) return std::nullopt;
  return static_cast<uint8_t>(in_[index_]);
}

// A zero byte in the input and the end of the input look alike here. Use it for tests that 0
// cannot pass, such as digits, signs and '.'; use peek where the two must differ.
uint8_t Cursor::peek_or_null() const {
  return peek().value_or(0);
}

std::optional<uint8_t> Cursor::next_char() {
  // At the end of the input the index stays put, so it does not run past the input size.
  auto b = peek();
  if (b) ++index_;
  return b;
}

std::optional<uint8_t> Cursor::parse_whitespace() {
  for (;;) {
    auto b = peek();
    if (!b || (*b != ' ' && *b != '\n' && *b != '\t' && *b != '\r')) return b;
    ++index_;
  }
}

// Each byte is consumed before it is compared, so a mismatch is reported at the column of the
// wrong byte. What follows the literal is not looked at.
Result<void> Cursor::parse_ident(std::string_view rest) {
  for (char expected : rest) {
    auto next = next_char();
    if (!next) return tl::unexpected(error(std::string(kEofValue)));
    if (*next != static_cast<uint8_t>(expected)) return tl::unexpected(error("expected ident"));
  }
  return {};
}

Result<Number> Cursor::parse_integer(bool positive) {
  // For a negative number the slice begins one byte back, at the '-' the caller has just consumed,
  // so that the float conversions see the sign.
  const size_t start = positive ? index_ : index_ - 1;
  auto next = next_char();
  if (!next) return tl::unexpected(error(std::string(kEofValue)));
  if (*next == '0') {
    // JSON allows no leading zeros. In "01" the second digit is still unconsumed, so peek_error is
    // what places the error on it, at column 2.
    if (is_digit(peek_or_null())) return tl::unexpected(peek_error(std::string(kInvalidNumber)));
  } else if (*next >= '1' && *next <= '9') {
    while (is_digit(peek_or_null())) eat_char();
  } else {
    return tl::unexpected(error(std::string(kInvalidNumber)));
  }
  return parse_number(positive, start);
}

// Called with the index just past the integer digits. A '.' or exponent makes the number a float
// even when its value is whole, so 80.0 does not become an integer.
Result<Number> Cursor::parse_number(bool positive, size_t start) {
  uint8_t b = peek_or_null();
  if (b == '.' || b == 'e' || b == 'E') return parse_float(positive, start);
  // The sign is cut off because from_chars does not accept '-' for an unsigned type. For "-12" at
  // index 0, `start` is 0 and `index_` is 3, so the slice skips one byte and takes two.
  std::string_view digits = in_.substr(start + (positive ? 0 : 1), index_ - start - !positive);
  uint64_t sig = 0;
  auto [p, ec] = std::from_chars(digits.data(), digits.data() + digits.size(), sig);
  Number n;
  if (ec == std::errc::result_out_of_range) {
    // Too long for 64 bits: the value is kept as a float.
    n.kind = Number::Kind::Float;
    n.f = strtod_l(std::string(in_.substr(start, index_ - start)).c_str(), nullptr, c_locale());
    return n;
  }
  if (positive) {
    n.kind = Number::Kind::Unsigned;
    n.u = sig;
    return n;
  }
  // -0 and magnitudes beyond the signed range become floats.
  auto neg = static_cast<int64_t>(0 - sig);
  // The unsigned negation wraps, so the sign of the result shows whether it fits: 5 gives -5 and
  // 9223372036854775808 gives the lowest int64_t. One more wraps to a positive value and 0 stays
  // 0, and both take the float path, which preserves the sign of -0.
  if (neg >= 0) {
    n.kind = Number::Kind::Float;
    n.f = -static_cast<double>(sig);
  } else {
    n.kind = Number::Kind::Signed;
    n.i = neg;
  }
  return n;
}

Result<Number> Cursor::parse_float(bool positive, size_t start) {
  Number n;
  n.kind = Number::Kind::Float;
  if (peek_or_null() == '.') {
    if (auto r = parse_decimal_digits(); !r) return tl::unexpected(r.error());
  }
  uint8_t b = peek_or_null();
  if (b == 'e' || b == 'E') {
    // parse_exponent converts the whole slice from `start`, fraction included, and stores the
    // result in `n.f`.
    if (auto r = parse_exponent(positive, start, n); !r) return tl::unexpected(r.error());
    return n;
  }
  // strtod_l needs a terminated string and the input view has no terminator, hence the copy.
  n.f = strtod_l(std::string(in_.substr(start, index_ - start)).c_str(), nullptr, c_locale());
  if (std::isinf(n.f)) return tl::unexpected(error("number out of range"));
  return n;
}

Result<void> Cursor::parse_decimal_digits() {
  eat_char();  // '.'
  bool any = false;
  while (is_digit(peek_or_null())) {
    eat_char();
    any = true;
  }
  if (!any) {
    // "1." at the end of the input counts as cut off, while "1.x" is an invalid number.
    return tl::unexpected(peek_error(std::string(peek() ? kInvalidNumber : kEofValue)));
  }
  return {};
}

// `exp` serves to spot exponents too large for an int32_t; the value itself comes from strtod_l
// over the whole slice. Smaller exponents can still be too large for a double, as in 1e400, and
// the infinity check catches those.
Result<void> Cursor::parse_exponent(bool positive, size_t start, Number& out) {
  const size_t mantissa_end = index_;
  eat_char();  // 'e' or 'E'
  bool positive_exp = true;
  uint8_t sign = peek_or_null();
  if (sign == '+' || sign == '-') {
    positive_exp = sign == '+';
    eat_char();
  }
  auto next = next_char();
  if (!next) return tl::unexpected(error(std::string(kEofValue)));
  if (!is_digit(*next)) return tl::unexpected(error(std::string(kInvalidNumber)));
  int32_t exp = *next - '0';
  bool overflowed = false;
  while (is_digit(peek_or_null())) {
    int digit = peek_or_null() - '0';
    // Tests before multiplying, so the signed arithmetic cannot overflow: 214748364 followed by 7
    // still fits, followed by 8 it does not.
    if (!overflowed &&
        (exp > INT32_MAX / 10 || (exp == INT32_MAX / 10 && digit > INT32_MAX % 10))) {
      // The search stops at `mantissa_end` so that exponent digits do not count. A zero
      // significand stays zero whatever the exponent, so 0e99999999999 is accepted where
      // 1e99999999999 is out of range.
      bool zero_significand =
          in_.substr(start, mantissa_end - start).find_first_of("123456789") == std::string::npos;
      if (!zero_significand && positive_exp) {
        return tl::unexpected(error("number out of range"));
      }
      overflowed = true;  // the value underflows to zero
    }
    // After an overflow the loop goes on just to consume the remaining digits, so that the cursor
    // ends up behind the number.
    if (!overflowed) exp = exp * 10 + digit;
    eat_char();
  }
  if (overflowed) {
    out.f = positive ? 0.0 : -0.0;
    return {};
  }
  out.f = strtod_l(std::string(in_.substr(start, index_ - start)).c_str(), nullptr, c_locale());
  if (std::isinf(out.f)) return tl::unexpected(error("number out of range"));
  return {};
}

Result<uint16_t> Cursor::decode_hex_escape() {
  if (in_.size() - index_ < 4) {
    // Moving to the end places the error where the input stops, not at the start of the escape.
    index_ = in_.size();
    return tl::unexpected(error(std::string(kEofString)));
  }
  uint16_t v = 0;
  bool ok = true;
  for (int k = 0; k < 4; ++k) {
    char c = in_[index_ + k];
    int d = (c >= '0' && c <= '9')   ? c - '0'
            : (c >= 'a' && c <= 'f') ? c - 'a' + 10
            : (c >= 'A' && c <= 'F') ? c - 'A' + 10
                                     : -1;
    if (d < 0) ok = false;
    v = static_cast<uint16_t>((v << 4) | (d & 0xF));
  }
  // All four bytes are consumed before a bad digit is reported, so the error stands at the end of
  // the escape. The value built from a bad digit is discarded.
  index_ += 4;
  if (!ok) return tl::unexpected(error(std::string(kInvalidEscape)));
  return v;
}

Result<void> Cursor::parse_unicode_escape(std::string& out) {
  auto n = decode_hex_escape();
  if (!n) return tl::unexpected(n.error());
  if (*n >= 0xDC00 && *n <= 0xDFFF) return tl::unexpected(error(std::string(kLoneSurrogate)));
  if (*n < 0xD800 || *n > 0xDBFF) {
    push_utf8(out, *n);
    return {};
  }
  // A leading surrogate must be followed by an escaped trailing one.
  for (char expected : {'\\', 'u'}) {
    auto b = peek();
    if (!b) return tl::unexpected(error(std::string(kEofString)));
    eat_char();
    if (*b != static_cast<uint8_t>(expected)) {
      return tl::unexpected(error(std::string(kEndOfHexEscape)));
    }
  }
  auto n2 = decode_hex_escape();
  if (!n2) return tl::unexpected(n2.error());
  if (*n2 < 0xDC00 || *n2 > 0xDFFF) return tl::unexpected(error(std::string(kLoneSurrogate)));
  // Each surrogate carries ten bits. For D83D and DE00 these are 0x3D and 0x200, which combine to
  // 0xF600, and adding 0x10000 gives U+1F600.
  push_utf8(out, ((static_cast<uint32_t>(*n - 0xD800) << 10) | (*n2 - 0xDC00)) + 0x10000);
  return {};
}

Result<void> Cursor::parse_escape(std::string& out) {
  auto c = next_char();
  if (!c) return tl::unexpected(error(std::string(kEofString)));
  switch (*c) {
    case '"':
      out += '"';
      break;
    case '\\':
      out += '\\';
      break;
    case '/':
      out += '/';
      break;
    case 'b':
      out += '\b';
      break;
    case 'f':
      out += '\f';
      break;
    case 'n':
      out += '\n';
      break;
    case 'r':
      out += '\r';
      break;
    case 't':
      out += '\t';
      break;
    case 'u':
      return parse_unicode_escape(out);
    default:
      return tl::unexpected(error(std::string(kInvalidEscape)));
  }
  return {};
}

Result<std::string> Cursor::parse_str() {
  std::string out;
  size_t start = index_;
  for (;;) {
    while (index_ < in_.size()) {
      auto b = static_cast<uint8_t>(in_[index_]);
      if (b == '"' || b == '\\' || b < 0x20) break;
      ++index_;
    }
    if (index_ == in_.size()) return tl::unexpected(error(std::string(kEofString)));
    auto b = static_cast<uint8_t>(in_[index_]);
    out.append(in_.substr(start, index_ - start));
    ++index_;
    if (b == '"') {
      // Checked on the finished text, so the error stands just after the closing quote and not at
      // the bad byte. Decoded escapes are well-formed on their own, so a failure comes from raw
      // input bytes.
      if (!valid_utf8(out)) return tl::unexpected(error("invalid unicode code point"));
      return out;
    }
    if (b != '\\') {
      return tl::unexpected(
          error("control character (\\u0000-\\u001F) found while parsing a string"));
    }
    if (auto r = parse_escape(out); !r) return tl::unexpected(r.error());
    // The next run begins after the whole escape, otherwise its raw bytes would be copied as well.
    // For a\nb with an escaped newline, the appends are "a", the newline, then "b".
    start = index_;
  }
}

}  // namespace json
