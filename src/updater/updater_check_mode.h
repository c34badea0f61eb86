// The update check mode of `kestrav`: before a release takes the
// installation's place, the updater runs the release's `kestrav` with this
// variable set. The program then does only what proves that it starts here:
// it loads its desktop module the way start-up does, prints its check line
// and exits, touching nothing of the user's. Shared by the program and the
// updater, so that both speak the same texts.
#pragma once

#include <string>
#include <string_view>

namespace app {

/// Set to exactly "1" in the environment of the program being checked.
inline constexpr const char* kUpdateCheckVariable = "KESTRAV_UPDATE_CHECK";

/// The exit code of a check whose desktop module does not load; the
/// loader's message is on standard error.
inline constexpr int kUpdateCheckModuleFailed = 3;

inline constexpr std::string_view kUpdateCheckPrefix = "kestrav update check: ";
inline constexpr std::string_view kModuleLoaded = "desktop module loaded";
inline constexpr std::string_view kNoModule = "no desktop module";

/// The one line (without its line feed) a check prints on standard output:
/// "kestrav update check: <version>, desktop module loaded", or "..., no
/// desktop module" when there is none beside the program.
inline std::string update_check_line(std::string_view version, bool module_loaded) {
  std::string line(kUpdateCheckPrefix);
  line += version;
  line += ", ";
  line += module_loaded ? kModuleLoaded : kNoModule;
  return line;
}

}  // namespace app
