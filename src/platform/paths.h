// Where the application keeps its files. The home directory is resolved once
// at start-up and handed to whatever writes a file; without a home every file
// feature is off.
#pragma once

#include <optional>
#include <string>

namespace platform {

struct Paths {
  /// The user's home directory; none when HOME is unset or empty.
  std::optional<std::string> home;

  /// HOME from the environment; an empty value counts as unset.
  static Paths from_environment();

  /// "<home>/Library/Logs/Kestrav/kestrav.log".
  std::optional<std::string> log_file() const;
  /// "<home>/Library/Application Support/dev.kestrav.app".
  std::optional<std::string> app_support_dir() const;
  /// "<app support>/routes.json".
  std::optional<std::string> routes_file() const;
  /// "<app support>/.first-run-complete".
  std::optional<std::string> first_run_marker() const;
};

}  // namespace platform
