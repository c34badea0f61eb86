// A Kestrav installation: the directory of its own that `cmake --install`
// makes (`<prefix>/lib/kestrav`) and that an update replaces whole. The
// marker file `kestrav-installation` in it names it so: the line "Kestrav
// installation", then every entry Kestrav put there, one path (relative to
// the directory) a line. The updater replaces only a directory whose marker
// lists everything it holds, so that nothing else is swapped out or deleted.
#pragma once

#include <string>
#include <string_view>
#include <tl/expected.hpp>

namespace app {

inline constexpr std::string_view kInstallationMarker = "kestrav-installation";
inline constexpr std::string_view kInstallationHeading = "Kestrav installation";

/// Succeeds when `dir` holds a marker and nothing that its marker does not
/// list, and this process may write the directory that holds `dir`, `dir`
/// and every directory in it (to make the new tree beside it and remove the
/// old one). Errors: "<dir> is not a Kestrav installation made by cmake
/// --install", "<dir> holds <path>, which is not Kestrav's", "cannot read
/// <path>: <OS error>", or "cannot write <path>: <OS error>".
tl::expected<void, std::string> check_installation(const std::string& dir);

/// Writes the marker into `dir`, listing every entry below it. Error: the
/// failing step's OS error text.
tl::expected<void, std::string> write_installation_marker(const std::string& dir);

/// Flushes every file and directory below `dir`, and `dir` itself, to disk.
/// Error: "cannot sync <path>: <OS error>".
tl::expected<void, std::string> sync_tree(const std::string& dir);

}  // namespace app
