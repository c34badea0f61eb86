/*
 * Looks up page files in tables of path and bytes, and picks a media type from a path's extension.
 * The two lookups are independent, so a type is returned even for a path no table has.
 */
#include "app/assets.h"

#include <array>
#include <utility>

#include "platform/text.h"

namespace app {

std::optional<std::string_view> find_asset(std::span<const AssetTable> tables,
                                           std::string_view path) {
  for (const AssetTable& table : tables) {
    for (const Asset& asset : table) {
      // Paths must match exactly, including case. The result is a view of the table's bytes, not a
      // copy.
      if (asset.path == path) return asset.bytes;
    }
  }
  return std::nullopt;
}

std::string_view mime_type(std::string_view path) {
  static constexpr std::array<std::pair<std::string_view, std::string_view>, 10> kTypes = {{
      {".html", "text/html; charset=utf-8"},
      {".js", "text/javascript; charset=utf-8"},
      {".css", "text/css; charset=utf-8"},
      {".json", "application/json"},
      {".svg", "image/svg+xml"},
      {".png", "image/png"},
      {".ico", "image/x-icon"},
      {".woff2", "font/woff2"},
      {".txt", "text/plain; charset=utf-8"},
      {".map", "application/json"},
  }};
  // Only the last component is searched for a dot: "/v1.2/readme" has no extension, while
  // "/main.js.map" gives ".map".
  size_t slash = path.rfind('/');
  std::string_view name = slash == std::string_view::npos ? path : path.substr(slash + 1);
  size_t dot = name.rfind('.');
  if (dot != std::string_view::npos) {
    std::string_view ext = name.substr(dot);
    for (const auto& [known, type] : kTypes) {
      if (platform::equals_ignore_ascii_case(ext, known)) return type;
    }
  }
  return "application/octet-stream";
}

}  // namespace app
