/*
 * Turns a command's JSON arguments into typed values or an error text naming the key and command.
 * Mandatory readers fetch the value through `required`, check its JSON type and only then convert
 * it, so a wrong type becomes an error result instead of an exception. `check_args_object` belongs
 * before any reader, because a lookup in a non-object finds nothing and would report a missing
 * field.
 */
#include "app/command_args.h"

#include <fmt/format.h>

#include "json/cursor.h"

namespace app {
namespace {

std::string invalid_type(const nlohmann::json& v, std::string_view expected) {
  return fmt::format("invalid type: {}, expected {}", describe_json(v), expected);
}

}  // namespace

std::string describe_json(const nlohmann::json& value) {
  switch (value.type()) {
    case nlohmann::json::value_t::string:
      return json::describe_string(value.get_ref<const std::string&>());
    case nlohmann::json::value_t::boolean:
      return json::describe_bool(value.get<bool>());
    case nlohmann::json::value_t::number_unsigned:
      return json::describe_unsigned(value.get<uint64_t>());
    case nlohmann::json::value_t::number_integer:
      return json::describe_signed(value.get<int64_t>());
    case nlohmann::json::value_t::number_float:
      return json::describe_float(value.get<double>());
    case nlohmann::json::value_t::array:
      return "sequence";
    case nlohmann::json::value_t::object:
      return "map";
    // Reached by null and by the library's remaining kinds, binary and discarded values.
    default:
      return "null";
  }
}

tl::expected<void, std::string> check_args_object(std::string_view command,
                                                  const nlohmann::json& args) {
  if (args.is_object()) return {};
  return tl::unexpected(
      fmt::format("invalid args for command `{}`: expected an object of named arguments, found {}",
                  command, describe_json(args)));
}

std::string CommandArgs::error(std::string_view key, std::string_view problem) const {
  return fmt::format("invalid args `{}` for command `{}`: {}", key, command_, problem);
}

// The pointer refers into the caller's JSON and is valid only while that object is alive and
// unchanged. A key holding null counts as present, so the typed readers report it as a wrong type,
// not as missing.
ArgResult<const nlohmann::json*> CommandArgs::required(std::string_view key) const {
  auto it = args_.find(key);
  if (it == args_.end()) return tl::unexpected(error(key, fmt::format("missing field `{}`", key)));
  return &*it;
}

ArgResult<std::string> CommandArgs::text(std::string_view key) const {
  auto v = required(key);
  if (!v) return tl::unexpected(v.error());
  if (!(*v)->is_string()) return tl::unexpected(error(key, invalid_type(**v, "a string")));
  return (*v)->get<std::string>();
}

// Does not use `required`, since an absent key is a valid answer here. An empty string stays a
// value, distinct from none.
ArgResult<std::optional<std::string>> CommandArgs::optional_text(std::string_view key) const {
  auto it = args_.find(key);
  if (it == args_.end() || it->is_null()) return std::optional<std::string>();
  if (!it->is_string()) return tl::unexpected(error(key, invalid_type(*it, "a string")));
  return std::optional<std::string>(it->get<std::string>());
}

ArgResult<bool> CommandArgs::boolean(std::string_view key) const {
  auto v = required(key);
  if (!v) return tl::unexpected(v.error());
  if (!(*v)->is_boolean()) return tl::unexpected(error(key, invalid_type(**v, "a boolean")));
  return (*v)->get<bool>();
}

ArgResult<uint64_t> CommandArgs::u64(std::string_view key) const {
  auto v = required(key);
  if (!v) return tl::unexpected(v.error());
  const nlohmann::json& j = **v;
  if (j.is_number_unsigned()) return j.get<uint64_t>();
  // The library's parser stores non-negative integers as unsigned, but JSON built in code from a
  // signed int keeps the signed kind, so 7 can arrive either way.
  if (j.is_number_integer() && j.get<int64_t>() >= 0)
    return static_cast<uint64_t>(j.get<int64_t>());
  // Only negative integers get here: -1 gives "invalid value: integer `-1`, expected u64". A float
  // such as 1.0 falls through to the type error, even though it is whole.
  if (j.is_number_integer()) {
    return tl::unexpected(
        error(key, fmt::format("invalid value: {}, expected u64", describe_json(j))));
  }
  return tl::unexpected(error(key, invalid_type(j, "u64")));
}

ArgResult<proxy::HeaderList> CommandArgs::headers(std::string_view key) const {
  auto v = required(key);
  if (!v) return tl::unexpected(v.error());
  const nlohmann::json& list = **v;
  if (!list.is_array()) return tl::unexpected(error(key, invalid_type(list, "a sequence")));
  proxy::HeaderList out;
  for (const nlohmann::json& pair : list) {
    // The order matters: indexing is valid only once the value is known to be an array of two. An
    // element like ["a"] stops at the size test.
    bool ok = pair.is_array() && pair.size() == 2 && pair[0].is_string() && pair[1].is_string();
    if (!ok) {
      // One bad element rejects the whole list, so a caller never gets part of the headers. An
      // empty array is accepted and gives an empty list.
      return tl::unexpected(
          error(key, fmt::format("invalid value: {}, expected a [name, value] pair of strings",
                                 describe_json(pair))));
    }
    out.emplace_back(pair[0].get<std::string>(), pair[1].get<std::string>());
  }
  return out;
}

}  // namespace app
