// The `kestrav` command in every terminal, without an installer: at each
// start the application links ~/.local/bin/kestrav to the launcher
// `kestrav-cli` beside its own executable, and makes sure the user's shell
// start-up file puts ~/.local/bin on PATH. Silent: each outcome is one INFO
// line, or none when there is no launcher beside the executable.
#pragma once

#include <optional>
#include <string>
#include <string_view>
#include <tl/expected.hpp>

#include "platform/paths.h"

namespace cli_link {

/// What the link is made from.
struct Environment {
  /// The running executable's path, or the error's text when it is unknown.
  tl::expected<std::string, std::string> executable;
  /// The home directory (none when HOME is unset or empty).
  std::optional<std::string> home;
  /// SHELL's value (none when unset).
  std::optional<std::string> shell;

  /// This process's executable and SHELL, with the home directory of `paths`.
  static Environment of_this_process(const platform::Paths& paths);
};

/// The setup step's call: `ensure_link` for this process, its outcome logged
/// at INFO in the log's printable form. Never fails.
void ensure(const platform::Paths& paths);

/// Links `<home>/.local/bin/kestrav` to `kestrav-cli` beside the executable
/// (replacing a link that points elsewhere, never a file or directory) and
/// appends the PATH block to the start-up file when that file lacks the bin
/// directory's path (creating it when it is missing, or where a dangling
/// symbolic link points). For bash that file is the one a login bash reads:
/// the first of ~/.bash_profile, ~/.bash_login and ~/.profile that exists,
/// ~/.bash_profile when none does. A file whose owner the rewrite could not
/// keep is left alone. Returns the INFO line: "cli link: ensured <link>"
/// when both link and block are in place, otherwise "cli link: skipped
/// (<reason>)", the start-up file's reasons being "<rc> is not a regular
/// file", "<rc> is larger than 1048576 bytes", "cannot read <rc>: <OS
/// error>" and "cannot write <file>: <OS error>"; none when the launcher is
/// missing.
std::optional<std::string> ensure_link(const Environment& env);

/// Creates a symbolic link at `link` pointing to `source`. Error: the OS
/// error's text.
tl::expected<void, std::string> symlink(const std::string& source, const std::string& link);

/// The start-up file's name in the home directory for SHELL's value: by the
/// value's last path component, ".zshrc" for "zsh", ".bash_profile" for
/// "bash", ".profile" for anything else; unset or not UTF-8 counts as
/// "/bin/zsh".
std::string rc_file_name(const std::optional<std::string>& shell);

/// The block appended to the start-up file for the bin directory `bin` (its
/// own bytes, UTF-8 or not): "\n# Added by the Kestrav installer\nexport
/// PATH=\"<bin>:$PATH\"\n", with `$`, `` ` ``, `"` and `\` in `bin` escaped
/// so that the directory is taken literally.
std::string path_block(std::string_view bin);

}  // namespace cli_link
