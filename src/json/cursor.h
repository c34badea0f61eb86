// A strict, byte-level JSON cursor for reading small typed records. It walks
// the input the way a recursive-descent typed reader does, so every error
// carries the line and column where the reader stood when it noticed the
// problem, e.g. "invalid type: string \"x\", expected u16 at line 1 column 20".
//
// Syntax errors are positioned where they are found. Type errors (wrong type,
// value out of range, missing or duplicate field, short array) are created
// without a position and placed later by `fix`, at the end of the value or
// record that was being read.
#pragma once

#include <cstddef>
#include <cstdint>
#include <optional>
#include <string>
#include <string_view>
#include <tl/expected.hpp>

namespace json {

struct Error {
  std::string message;
  bool positioned = false;
  size_t line = 0;
  size_t column = 0;

  /// "<message> at line L column C" once positioned, else the message.
  std::string text() const;
};

template <typename T>
using Result = tl::expected<T, Error>;

/// Error without a position (a type-level problem); see Cursor::fix.
Error custom(std::string message);
/// "invalid type: <unexpected>, expected <expected>".
Error invalid_type(std::string_view unexpected, std::string_view expected);
/// "invalid value: <unexpected>, expected <expected>".
Error invalid_value(std::string_view unexpected, std::string_view expected);

/// How a value is named in a type error: "integer `7`", "floating point `1.5`",
/// "string \"x\"", "boolean `true`", "null", "sequence", "map".
std::string describe_unsigned(uint64_t v);
std::string describe_signed(int64_t v);
std::string describe_float(double v);
std::string describe_string(std::string_view utf8);
std::string describe_bool(bool v);

/// Shortest round-trip text of a double: "1.5", "3000.0", "1e21", "-0.0".
std::string format_double(double v);

/// A parsed JSON number, in the first of these kinds that holds it.
struct Number {
  enum class Kind { Unsigned, Signed, Float } kind = Kind::Unsigned;
  uint64_t u = 0;
  int64_t i = 0;
  double f = 0;
  std::string describe() const;
};

class Cursor {
 public:
  explicit Cursor(std::string_view input) : in_(input) {}

  /// Skips JSON white space and returns the next byte without consuming it.
  std::optional<uint8_t> parse_whitespace();
  std::optional<uint8_t> peek() const;
  uint8_t peek_or_null() const;
  void eat_char() { ++index_; }
  std::optional<uint8_t> next_char();
  size_t index() const { return index_; }

  /// An error positioned where the cursor stands.
  Error error(std::string message) const;
  /// An error positioned just after the byte the cursor looks at.
  Error peek_error(std::string message) const;
  /// Gives an unpositioned error the cursor's current position.
  Error fix(Error e) const;

  /// Reads the rest of a literal after its first byte ("rue" after 't').
  Result<void> parse_ident(std::string_view rest);
  /// Reads a number whose sign (if any) was consumed.
  Result<Number> parse_integer(bool positive);
  /// Reads a string whose opening quote was consumed; the bytes must be
  /// valid UTF-8 and escapes well-formed (surrogates paired).
  Result<std::string> parse_str();
  /// Skips one value of any shape, without recursion.
  Result<void> ignore_value();

  /// The type error for the value ahead, after consuming it when it is a
  /// scalar; a syntax error when no value is ahead.
  Error peek_invalid_type(std::string_view expected);

  /// Typed readers for a value ahead (white space first).
  Result<std::string> read_string();
  Result<uint16_t> read_u16();
  Result<bool> read_bool();

  /// Consumes the closing bracket of an object or array, or reports what
  /// stands there instead.
  Result<void> end_map();
  Result<void> end_seq();
  /// Only white space may remain.
  Result<void> end();

 private:
  Result<Number> parse_number(bool positive, size_t start);
  Result<Number> parse_float(bool positive, size_t start);
  Result<void> parse_decimal_digits();
  Result<void> parse_exponent(bool positive, size_t start, Number& out);
  Result<void> ignore_integer();
  Result<void> ignore_decimal();
  Result<void> ignore_exponent();
  Result<void> parse_escape(std::string& out);
  Result<uint16_t> decode_hex_escape();
  Result<void> parse_unicode_escape(std::string& out);
  std::pair<size_t, size_t> position_of(size_t i) const;

  std::string_view in_;
  size_t index_ = 0;
};

}  // namespace json
