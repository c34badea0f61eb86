// Reading a page command's named arguments from its JSON object, with the
// shell's own error texts, e.g. "invalid args `enabled` for command
// `set_route_enabled`: invalid type: string \"yes\", expected a boolean".
#pragma once

#include <cstdint>
#include <nlohmann/json.hpp>
#include <optional>
#include <string>
#include <string_view>
#include <tl/expected.hpp>

#include "proxy/replay.h"

namespace app {

template <typename T>
using ArgResult = tl::expected<T, std::string>;

class CommandArgs {
 public:
  /// `args` must be a JSON object (see `read_args_object`); it must outlive
  /// this reader.
  CommandArgs(std::string_view command, const nlohmann::json& args)
      : command_(command), args_(args) {}

  /// A string.
  ArgResult<std::string> text(std::string_view key) const;
  /// A string, or null or a missing key (none).
  ArgResult<std::optional<std::string>> optional_text(std::string_view key) const;
  ArgResult<bool> boolean(std::string_view key) const;
  /// A non-negative integer that fits 64 bits.
  ArgResult<uint64_t> u64(std::string_view key) const;
  /// An array of two-element arrays [name, value] of strings, in order.
  ArgResult<proxy::HeaderList> headers(std::string_view key) const;

 private:
  std::string error(std::string_view key, std::string_view problem) const;
  ArgResult<const nlohmann::json*> required(std::string_view key) const;

  std::string_view command_;
  const nlohmann::json& args_;
};

/// How a JSON value is named in a type error: "string \"x\"", "integer `7`",
/// "floating point `1.5`", "boolean `true`", "null", "sequence", "map".
std::string describe_json(const nlohmann::json& value);

/// Checks that a command's arguments are an object of named arguments.
/// Error: "invalid args for command `<command>`: expected an object of named
/// arguments, found <description>".
tl::expected<void, std::string> check_args_object(std::string_view command,
                                                  const nlohmann::json& args);

}  // namespace app
