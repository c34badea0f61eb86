// Byte and text helpers shared by the HTTP readers: lossy UTF-8 decoding,
// Unicode white-space splitting and ASCII case handling.
#pragma once

#include <string>
#include <string_view>
#include <vector>

namespace platform {

/// Decodes bytes as UTF-8, replacing each maximal invalid subsequence by
/// U+FFFD (the Unicode-recommended practice). The result is valid UTF-8.
std::string decode_utf8_lossy(std::string_view bytes);

/// Whether the bytes are valid UTF-8, so that decoding would copy them as
/// they are.
bool is_valid_utf8(std::string_view bytes);

/// Splits valid UTF-8 text at runs of Unicode White_Space characters,
/// dropping empty pieces.
std::vector<std::string_view> split_unicode_whitespace(std::string_view text);

/// Removes leading and trailing Unicode White_Space from valid UTF-8 text.
std::string_view trim_unicode_whitespace(std::string_view text);
std::string_view trim_end_unicode_whitespace(std::string_view text);

/// Whether `text` is an HTTP token, as a method or a header name must be.
bool is_http_token(std::string_view text);

std::string ascii_lower(std::string_view s);
bool equals_ignore_ascii_case(std::string_view a, std::string_view b);

/// Parses a decimal number with an optional leading '+' (digits only, no
/// blanks). Returns false on an empty text, another character or overflow.
bool parse_decimal_u64(std::string_view s, unsigned long long& out);

}  // namespace platform
