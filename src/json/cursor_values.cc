// The value-level half of the JSON cursor: skipping values of any shape, the
// typed scalar readers and the closing checks of objects, arrays and input.
#include "json/cursor.h"

namespace json {
namespace {

constexpr std::string_view kEofValue = "EOF while parsing a value";
constexpr std::string_view kInvalidNumber = "invalid number";
constexpr std::string_view kTrailingChars = "trailing characters";
constexpr std::string_view kTrailingComma = "trailing comma";

bool is_digit(uint8_t b) {
  return b >= '0' && b <= '9';
}

}  // namespace

// Checks the same digit rules as parse_integer but computes no value, so a skipped 1e999 passes
// where parse_integer reports it as out of range. The caller has consumed a leading '-'.
Result<void> Cursor::ignore_integer() {
  // The end of the input is turned into 0, which falls through to "invalid number"; parse_integer
  // reports an EOF error for a lone "-" instead.
  uint8_t c = next_char().value_or(0);
  if (c == '0') {
    if (is_digit(peek_or_null())) return tl::unexpected(peek_error(std::string(kInvalidNumber)));
  } else if (c >= '1' && c <= '9') {
    while (is_digit(peek_or_null())) eat_char();
  } else {
    return tl::unexpected(error(std::string(kInvalidNumber)));
  }
  uint8_t b = peek_or_null();
  if (b == '.') return ignore_decimal();
  if (b == 'e' || b == 'E') return ignore_exponent();
  return {};
}

// Entered with the cursor on the '.'. At least one digit must follow before an exponent may start,
// so "1.e5" is refused.
Result<void> Cursor::ignore_decimal() {
  eat_char();
  bool any = false;
  while (is_digit(peek_or_null())) {
    eat_char();
    any = true;
  }
  if (!any) return tl::unexpected(peek_error(std::string(kInvalidNumber)));
  uint8_t b = peek_or_null();
  if (b == 'e' || b == 'E') return ignore_exponent();
  return {};
}

Result<void> Cursor::ignore_exponent() {
  eat_char();
  uint8_t sign = peek_or_null();
  if (sign == '+' || sign == '-') eat_char();
  uint8_t c = next_char().value_or(0);
  if (!is_digit(c)) return tl::unexpected(error(std::string(kInvalidNumber)));
  while (is_digit(peek_or_null())) eat_char();
  return {};
}

// Each round of the outer loop skips a scalar or an opener, then the inner loop handles closers
// and commas until another value is due. For [1,{"a":2}] the stack is "[" before the 1 and "[{"
// before the 2; then '}' and ']' are both taken in one inner loop, which returns once the stack is
// empty. Whatever follows the value is left for the caller.
Result<void> Cursor::ignore_value() {
  // The open containers, innermost last; kept on the heap so that deeply
  // nested input cannot exhaust the stack.
  std::string open;
  for (;;) {
    auto peeked = parse_whitespace();
    if (!peeked) return tl::unexpected(peek_error(std::string(kEofValue)));
    std::optional<uint8_t> frame;
    switch (*peeked) {
      case 'n':
        eat_char();
        if (auto r = parse_ident("ull"); !r) return r;
        break;
      case 't':
        eat_char();
        if (auto r = parse_ident("rue"); !r) return r;
        break;
      case 'f':
        eat_char();
        if (auto r = parse_ident("alse"); !r) return r;
        break;
      case '-':
        eat_char();
        if (auto r = ignore_integer(); !r) return r;
        break;
      case '"':
        eat_char();
        // The text is decoded and dropped, so skipped strings must still have well-formed escapes
        // and UTF-8.
        if (auto r = parse_str(); !r) return tl::unexpected(r.error());
        break;
      case '[':
      case '{':
        eat_char();
        frame = *peeked;
        break;
      default:
        if (is_digit(*peeked)) {
          if (auto r = ignore_integer(); !r) return r;
          break;
        }
        return tl::unexpected(peek_error("expected value"));
    }

    // After a scalar (or a closed container) expect a separator or closer;
    // after an opener, an element or the matching closer.
    bool accept_comma = !frame.has_value();
    uint8_t current;
    // From here on `current` is the innermost container and is not on `open`; it goes back on at
    // the end of the round if another element follows. A scalar with no container around it is the
    // whole value, so skipping ends there.
    if (frame) {
      current = *frame;
    } else if (!open.empty()) {
      current = static_cast<uint8_t>(open.back());
      open.pop_back();
    } else {
      return {};
    }
    for (;;) {
      auto b = parse_whitespace();
      if (!b) {
        return tl::unexpected(peek_error(current == '[' ? "EOF while parsing a list"
                                                        : "EOF while parsing an object"));
      }
      // A comma straight after an opener is not accepted. The inner loop then stops without
      // consuming it, and "[,]" fails in the next round with "expected value". A comma before ']'
      // ends the same way, because a value is due after it.
      if (*b == ',' && accept_comma) {
        eat_char();
        break;
      }
      bool closes = (*b == ']' && current == '[') || (*b == '}' && current == '{');
      if (!closes) {
        if (accept_comma) {
          return tl::unexpected(
              peek_error(current == '[' ? "expected `,` or `]`" : "expected `,` or `}`"));
        }
        break;
      }
      // A closed container is itself a finished element of its parent, so the parent becomes
      // current and may now take a comma.
      eat_char();
      if (open.empty()) return {};
      current = static_cast<uint8_t>(open.back());
      open.pop_back();
      accept_comma = true;
    }

    // Reached after '{' and after a comma inside an object, so one piece of code reads the key and
    // colon for first and later members. It also turns away a comma before '}', since a quote must
    // come next.
    if (current == '{') {
      auto b = parse_whitespace();
      if (!b) return tl::unexpected(peek_error("EOF while parsing an object"));
      if (*b != '"') return tl::unexpected(peek_error("key must be a string"));
      eat_char();
      if (auto r = parse_str(); !r) return tl::unexpected(r.error());
      b = parse_whitespace();
      if (!b) return tl::unexpected(peek_error("EOF while parsing an object"));
      if (*b != ':') return tl::unexpected(peek_error("expected `:`"));
      eat_char();
    }
    open += static_cast<char>(current);
  }
}

// Expects white space to be skipped already. A malformed scalar yields its own syntax error
// instead of the type error. Scalars are consumed, so their type error stands at the end of the
// value: reading a string from "  7" reports column 3. Arrays and objects are left unread, so
// theirs stands just before the bracket.
Error Cursor::peek_invalid_type(std::string_view expected) {
  auto b = peek();
  if (!b) return peek_error(std::string(kEofValue));
  Error e;
  switch (*b) {
    case 'n':
    case 't':
    case 'f': {
      eat_char();
      std::string_view rest = *b == 'n' ? "ull" : *b == 't' ? "rue" : "alse";
      if (auto r = parse_ident(rest); !r) return r.error();
      e = invalid_type(*b == 'n' ? "null" : describe_bool(*b == 't'), expected);
      break;
    }
    case '-': {
      eat_char();
      auto n = parse_integer(false);
      if (!n) return n.error();
      e = invalid_type(n->describe(), expected);
      break;
    }
    case '"': {
      eat_char();
      auto s = parse_str();
      if (!s) return s.error();
      e = invalid_type(describe_string(*s), expected);
      break;
    }
    case '[':
      e = invalid_type("sequence", expected);
      break;
    case '{':
      e = invalid_type("map", expected);
      break;
    default: {
      if (!is_digit(*b)) return peek_error("expected value");
      auto n = parse_integer(true);
      if (!n) return n.error();
      e = invalid_type(n->describe(), expected);
    }
  }
  return fix(std::move(e));
}

Result<std::string> Cursor::read_string() {
  auto b = parse_whitespace();
  if (!b) return tl::unexpected(peek_error(std::string(kEofValue)));
  if (*b != '"') return tl::unexpected(peek_invalid_type("a string"));
  eat_char();
  return parse_str();
}

// The kind of number decides the message: 70000 and -1 are invalid values, while 80.0 is an
// invalid type. So is -0, because parse_integer returns it as a float. The number is already
// consumed, so these errors stand at its end.
Result<uint16_t> Cursor::read_u16() {
  auto b = parse_whitespace();
  if (!b) return tl::unexpected(peek_error(std::string(kEofValue)));
  Result<Number> n;
  if (*b == '-') {
    eat_char();
    n = parse_integer(false);
  } else if (is_digit(*b)) {
    n = parse_integer(true);
  } else {
    return tl::unexpected(peek_invalid_type("u16"));
  }
  if (!n) return tl::unexpected(n.error());
  switch (n->kind) {
    case Number::Kind::Unsigned:
      if (n->u <= 0xFFFF) return static_cast<uint16_t>(n->u);
      return tl::unexpected(fix(invalid_value(n->describe(), "u16")));
    case Number::Kind::Signed:
      return tl::unexpected(fix(invalid_value(n->describe(), "u16")));
    case Number::Kind::Float:
      break;
  }
  return tl::unexpected(fix(invalid_type(n->describe(), "u16")));
}

Result<bool> Cursor::read_bool() {
  auto b = parse_whitespace();
  if (!b) return tl::unexpected(peek_error(std::string(kEofValue)));
  if (*b != 't' && *b != 'f') return tl::unexpected(peek_invalid_type("a boolean"));
  // `b` is a copy of the first byte, so it still tells true from false after the cursor has moved
  // on.
  eat_char();
  if (auto r = parse_ident(*b == 't' ? "rue" : "alse"); !r) return tl::unexpected(r.error());
  return *b == 't';
}

// Called once the members are read. A comma here is reported as trailing without looking at what
// follows it, unlike in end_seq.
Result<void> Cursor::end_map() {
  auto b = parse_whitespace();
  if (!b) return tl::unexpected(peek_error("EOF while parsing an object"));
  if (*b == '}') {
    eat_char();
    return {};
  }
  return tl::unexpected(peek_error(std::string(*b == ',' ? kTrailingComma : kTrailingChars)));
}

Result<void> Cursor::end_seq() {
  auto b = parse_whitespace();
  if (!b) return tl::unexpected(peek_error("EOF while parsing a list"));
  if (*b == ']') {
    eat_char();
    return {};
  }
  if (*b == ',') {
    eat_char();
    // Looks past the comma to tell two mistakes apart: ",]" is a trailing comma, while ",5" means
    // more elements than the caller reads and gives "trailing characters". Both errors point at
    // the byte after the comma and its white space.
    auto after = parse_whitespace();
    if (after && *after == ']') return tl::unexpected(peek_error(std::string(kTrailingComma)));
  }
  return tl::unexpected(peek_error(std::string(kTrailingChars)));
}

Result<void> Cursor::end() {
  // Tests whether a byte is present, not its value, so a zero byte after the document also counts
  // as trailing.
  if (parse_whitespace()) return tl::unexpected(peek_error(std::string(kTrailingChars)));
  return {};
}

}  // namespace json
