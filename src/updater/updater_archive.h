// Installing a release archive: a tar archive (gzip, xz, zstd or bzip2
// compressed, or plain) whose entries are the installation directory's new
// contents, unpacked beside the installation and swapped in whole.
#pragma once

#include <cstddef>
#include <cstdint>
#include <string>
#include <string_view>
#include <tl/expected.hpp>

#include "updater/updater_trial.h"

namespace app {

/// What one archive may unpack to.
struct UnpackLimits {
  /// The bytes its files may hold together, by their declared sizes.
  uint64_t max_bytes = uint64_t{1} << 30;
  /// Its entries: files, directories and links.
  size_t max_entries = 10'000;
};

/// Unpacks `archive` into the existing directory `dir`, a fresh one. Only regular
/// files, directories, and symbolic and hard links that stay inside `dir`
/// are accepted (a hard link is judged by what its target is where the link
/// is placed); an absolute name, a ".." component, a control character in a
/// name, a link leaving the tree, or a device, pipe or socket fails the
/// whole archive, as does any write that fails or falls short. Errors: "bad
/// archive entry `<name>`: <why>", "update archive unpacks to more than <N>
/// bytes", "update archive holds more than <N> entries", "cannot unpack
/// `<name>`: <why>" or libarchive's own text; `dir` is then left partly
/// filled for the caller to remove.
tl::expected<void, std::string> unpack_archive(std::string_view archive, const std::string& dir,
                                               const UnpackLimits& limits = {});

/// The file at the top of a release archive that holds its version.
inline constexpr std::string_view kVersionFile = "VERSION";

/// Replaces the Kestrav installation `install_dir` (updater_installation.h)
/// by the contents of `archive`: holds the installation's lock throughout,
/// removes what earlier attempts left beside it, unpacks the archive into a fresh marked directory
/// beside it, requires the program `executable` (a file name) there, a VERSION file naming
/// `version` and programs built for this machine (updater_programs.h) that start here
/// (updater_trial.h, tried with `trial`), marks the new tree as an installation, gives it the old
/// directory's mode, flushes it to disk, exchanges the two directories in
/// one rename and removes the old one, its marker last. On failure before
/// the exchange nothing but the fresh directory was touched, and that is
/// removed again.
/// Errors: "another update of <install_dir> is under way" (see
/// lock_installation), the installation check's, the unpacking's, "update archive holds
/// no `<executable>`", "update archive holds no `VERSION`", "update
/// archive's `VERSION` holds no version", "update archive is version <v>,
/// not <version>", the program check's, the trial's, "cannot sync <path>: <OS error>",
/// "cannot write <path>: <OS error>", "cannot read <path>: <OS error>",
/// "cannot replace <install_dir>: <OS error>"; after the exchange, "installed,
/// but cannot remove the old installation <path>: <OS error>". `stop` (none:
/// nothing stops it) asked for before the exchange ends it with
/// kUpdateStopped, the trial's programs ended and the fresh directory
/// removed.
tl::expected<void, std::string> install_archive(
    std::string_view archive, const std::string& install_dir, const std::string& executable,
    const std::string& version, const UnpackLimits& limits = {}, const TrialSettings& trial = {},
    const UpdateStop* stop = nullptr);

}  // namespace app
