// Typed records read through a `Cursor`: a record's shape names its fields,
// whether each must be given and how its value is read. A record accepts the
// object form (keys matched exactly, unknown keys skipped, duplicates
// refused) and the positional array form; error texts carry the position at
// which the reader noticed the problem.
#pragma once

#include <fmt/format.h>

#include <array>
#include <cstddef>
#include <string>
#include <string_view>
#include <tl/expected.hpp>
#include <utility>
#include <vector>

#include "json/cursor.h"

namespace json {

inline constexpr std::string_view kEofValue = "EOF while parsing a value";

/// One field of a record of type T.
template <typename T>
struct Field {
  std::string_view name;
  bool required;
  Result<void> (*read)(Cursor&, T&);
};

/// A record's name (as error texts show it) and its fields, in positional
/// order.
template <typename T, size_t N>
struct Shape {
  std::string_view name;
  std::array<Field<T>, N> fields;
};

/// Steps to the next element of an object or array: the cursor stands just
/// inside the container (`first`) or after an element. Gives `close` when the
/// container ends there, otherwise the first byte of the next element, with
/// the separator consumed.
inline Result<char> next_element(Cursor& c, bool& first, char close, std::string_view eof_text) {
  auto b = c.parse_whitespace();
  if (!b) return tl::unexpected(c.peek_error(std::string(eof_text)));
  if (*b == close) return close;
  if (*b == ',' && !first) {
    c.eat_char();
    b = c.parse_whitespace();
  } else if (first) {
    first = false;
  } else {
    return tl::unexpected(
        c.peek_error(close == '}' ? "expected `,` or `}`" : "expected `,` or `]`"));
  }
  if (!b) return tl::unexpected(c.peek_error(std::string(kEofValue)));
  if (*b == close) return tl::unexpected(c.peek_error("trailing comma"));
  return *b;
}

/// Stores a read value in its slot, or passes the error on.
template <typename V>
Result<void> assign(Result<V> r, V& slot) {
  if (!r) return tl::unexpected(std::move(r.error()));
  slot = std::move(*r);
  return {};
}

/// The object form; the cursor stands after "{". A problem with the record
/// itself (duplicate or missing field) is placed after the closing brace.
template <typename T, size_t N>
Result<T> read_map(Cursor& c, const Shape<T, N>& shape) {
  T value{};
  std::array<bool, N> seen{};
  auto visit = [&]() -> Result<void> {
    bool first = true;
    for (;;) {
      auto b = next_element(c, first, '}', "EOF while parsing an object");
      if (!b) return tl::unexpected(std::move(b.error()));
      if (*b == '}') break;
      if (*b != '"') return tl::unexpected(c.peek_error("key must be a string"));
      c.eat_char();
      auto key = c.parse_str();
      if (!key) return tl::unexpected(key.error());
      size_t idx = 0;
      while (idx < N && shape.fields[idx].name != *key) ++idx;
      if (idx < N && seen[idx]) {
        return tl::unexpected(custom(fmt::format("duplicate field `{}`", shape.fields[idx].name)));
      }
      auto colon = c.parse_whitespace();
      if (!colon) return tl::unexpected(c.peek_error("EOF while parsing an object"));
      if (*colon != ':') return tl::unexpected(c.peek_error("expected `:`"));
      c.eat_char();
      if (idx == N) {
        if (auto r = c.ignore_value(); !r) return r;
        continue;
      }
      if (auto r = shape.fields[idx].read(c, value); !r) return r;
      seen[idx] = true;
    }
    for (size_t i = 0; i < N; ++i) {
      if (shape.fields[i].required && !seen[i]) {
        return tl::unexpected(custom(fmt::format("missing field `{}`", shape.fields[i].name)));
      }
    }
    return {};
  };
  auto visited = visit();
  auto ended = c.end_map();  // consulted even after an error: it moves the position
  if (!visited) return tl::unexpected(c.fix(std::move(visited.error())));
  if (!ended) return tl::unexpected(std::move(ended.error()));
  return value;
}

/// The positional form; the cursor stands after "[". Elements beyond the
/// record's fields are refused by the closing check.
template <typename T, size_t N>
Result<T> read_seq(Cursor& c, const Shape<T, N>& shape) {
  T value{};
  auto visit = [&]() -> Result<void> {
    bool first = true;
    for (size_t i = 0; i < N; ++i) {
      auto b = next_element(c, first, ']', "EOF while parsing a list");
      if (!b) return tl::unexpected(std::move(b.error()));
      if (*b == ']') {
        if (!shape.fields[i].required) continue;
        return tl::unexpected(
            custom(fmt::format("invalid length {}, expected struct {} with {} element{}", i,
                               shape.name, N, N == 1 ? "" : "s")));
      }
      if (auto r = shape.fields[i].read(c, value); !r) return r;
    }
    return {};
  };
  auto visited = visit();
  auto ended = c.end_seq();
  if (!visited) return tl::unexpected(c.fix(std::move(visited.error())));
  if (!ended) return tl::unexpected(std::move(ended.error()));
  return value;
}

/// A record in either form.
template <typename T, size_t N>
Result<T> read_struct(Cursor& c, const Shape<T, N>& shape) {
  auto b = c.parse_whitespace();
  if (!b) return tl::unexpected(c.peek_error(std::string(kEofValue)));
  if (*b == '[') {
    c.eat_char();
    return read_seq(c, shape);
  }
  if (*b == '{') {
    c.eat_char();
    return read_map(c, shape);
  }
  return tl::unexpected(c.peek_invalid_type(fmt::format("struct {}", shape.name)));
}

/// An array whose elements are each read by `read_element`.
template <typename T, typename F>
Result<std::vector<T>> read_list(Cursor& c, F&& read_element) {
  auto b = c.parse_whitespace();
  if (!b) return tl::unexpected(c.peek_error(std::string(kEofValue)));
  if (*b != '[') return tl::unexpected(c.peek_invalid_type("a sequence"));
  c.eat_char();
  std::vector<T> list;
  auto visit = [&]() -> Result<void> {
    bool first = true;
    for (;;) {
      auto p = next_element(c, first, ']', "EOF while parsing a list");
      if (!p) return tl::unexpected(std::move(p.error()));
      if (*p == ']') return {};
      auto element = read_element(c);
      if (!element) return tl::unexpected(std::move(element.error()));
      list.push_back(std::move(*element));
    }
  };
  auto visited = visit();
  auto ended = c.end_seq();
  if (!visited) return tl::unexpected(c.fix(std::move(visited.error())));
  if (!ended) return tl::unexpected(std::move(ended.error()));
  return list;
}

/// A whole input holding one value of `read`, with nothing but white space
/// after it. Error: the positioned text.
template <typename T, typename F>
tl::expected<T, std::string> read_document(std::string_view text, F&& read) {
  Cursor c(text);
  auto value = read(c);
  if (!value) return tl::unexpected(value.error().text());
  if (auto end = c.end(); !end) return tl::unexpected(end.error().text());
  return std::move(*value);
}

}  // namespace json
