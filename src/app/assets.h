// The pages' files, compiled into the program at build time (every file under
// ui/), keyed by their path with a leading "/": "/index.html", "/main.js".
#pragma once

#include <optional>
#include <span>
#include <string_view>

namespace app {

struct Asset {
  std::string_view path;
  std::string_view bytes;
};

using AssetTable = std::span<const Asset>;

/// The compiled-in files of ui/.
AssetTable ui_assets();

/// The bytes of the file at `path` ("/index.html"), from the first table
/// that has it; none when no table has it.
std::optional<std::string_view> find_asset(std::span<const AssetTable> tables,
                                           std::string_view path);

/// The media type a page file is served with, by its extension (ASCII case
/// ignored); "application/octet-stream" for an unknown one.
std::string_view mime_type(std::string_view path);

}  // namespace app
