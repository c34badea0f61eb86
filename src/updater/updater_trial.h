// Trying a release's programs before the swap. The header check
// (updater_programs.h) passes programs that still do not run here: built
// against a newer C library, for a loader or a library this machine lacks,
// or with a desktop module that does not load. Swapped in, such a release
// would leave an installation that never starts again. So each program is
// run once as this machine will run it, bounded in time, under a keeper
// that ends whatever it started when it ends (updater_keeper.h), with an
// environment that points it away from the user's session: an empty
// temporary HOME (also its runtime directory), a session bus address that
// leads nowhere, no display, the updater and the launcher's automatic start
// off, standard input from /dev/null. That keeps a program that follows its
// check mode, or looks where programs usually look, off the user's session
// and files; it is no sandbox: a program of the same user can still find
// them (the session's bus address in /proc, for one).
#pragma once

#include <chrono>
#include <cstddef>
#include <string>
#include <tl/expected.hpp>

#include "updater/updater_stop.h"

namespace app {

/// How the programs are tried.
struct TrialSettings {
  /// How long each program may take.
  std::chrono::milliseconds timeout{std::chrono::seconds(10)};
  /// The bytes kept of each of its output streams.
  size_t max_output = 2048;
  /// How long ending what a program started may take once it has ended.
  std::chrono::milliseconds end_timeout{std::chrono::seconds(10)};
};

/// Runs the unpacked release `tree`'s program `executable` (a file name) in
/// its update check mode (updater_check_mode.h), which loads the tree's
/// `kestrav-desktop.so` when it holds one, and the tree's `kestrav-cli
/// --version` when it holds one. Each must exit with 0 within the bound and
/// print its line for `version`: the check line, and "kestrav <version>".
/// Errors: "update archive's `<name>` says it is version <v>, not
/// <version>" when its line names another version; "update archive's
/// `<name>` does not run here: <why>" or "update archive's
/// `kestrav-desktop.so` does not load here: <why>", where <why> is "cannot
/// start it: <OS error>" (naming the program's loader when that is missing),
/// "it did not end within <duration>", "it left processes running that its
/// keeper could not end" (or another failure of the keeper's, see
/// updater_keeper.h), how it ended ("exit status: 1",
/// "signal: 11 (SIGSEGV)") followed by ": <its standard error>" when it
/// wrote any, or "it printed `<line>` instead of `<expected line>`"; its
/// texts are in the log's printable form.
/// Also "cannot write <temporary directory>: <OS error>" when there is no
/// room for the empty HOME, and kUpdateStopped when `stop` (none: nothing
/// stops the trial) is asked for meanwhile. Whatever way it ends, nothing
/// the programs started is left running and the temporary HOME is removed.
tl::expected<void, std::string> try_release_programs(const std::string& tree,
                                                     const std::string& executable,
                                                     const std::string& version,
                                                     const TrialSettings& settings = {},
                                                     const UpdateStop* stop = nullptr);

}  // namespace app
