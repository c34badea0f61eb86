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

#include "platform/net.h"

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

/// Removes `dir`, a tree that holds the marker: every entry but the marker
/// first and the marker last, so that a removal that fails part way leaves
/// a tree that a later attempt still knows as one of Kestrav's own. Error:
/// the first failure's OS error text.
tl::expected<void, std::string> remove_marked_tree(const std::string& dir);

/// The mkdtemp(3) pattern of the staging directory that an update of the
/// installation `install_dir` makes beside it:
/// "<parent>/.<name>.update-XXXXXX".
std::string staging_pattern(const std::string& install_dir);

/// An update attempt holds a lock (flock) on the installation from its
/// start to its end, and one on its staging tree from the tree's making, so
/// that the swap, which moves each lock to the other name, keeps both names
/// locked. A second attempt on the same installation gives up, and never
/// takes a live attempt's tree for a leftover. Locks go with the process
/// that holds them; where the file system takes none, attempts are not kept
/// apart.

/// Takes the installation `dir`'s lock for one attempt, without waiting;
/// held until the returned descriptor is closed. Errors: "another update
/// of <dir> is under way" while another attempt holds it, or "cannot read
/// <dir>: <OS error>".
tl::expected<platform::Fd, std::string> lock_installation(const std::string& dir);

/// Locks this attempt's fresh staging tree `dir` until the returned
/// descriptor is closed (an invalid one when `dir` cannot be opened).
platform::Fd lock_staging_tree(const std::string& dir);

/// Removes what earlier updates of the installation `install_dir` left
/// beside it when a removal failed: directories (not links) whose name
/// follows `staging_pattern`, that hold the marker, a regular file
/// beginning with the heading, and that no live attempt holds locked.
/// Nothing else is touched; what cannot be removed stays for a later
/// attempt.
void remove_staging_leftovers(const std::string& install_dir);

/// Flushes every file and directory below `dir`, and `dir` itself, to disk.
/// Error: "cannot sync <path>: <OS error>".
tl::expected<void, std::string> sync_tree(const std::string& dir);

}  // namespace app
