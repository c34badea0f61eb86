// Where the application keeps its files. The home directory is resolved once
// at start-up and handed to whatever writes a file; without a home every file
// feature is off.
#pragma once

#include <optional>
#include <string>
#include <string_view>
#include <vector>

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

/// The components of a slash-separated path without the empty and "." ones:
/// "a//./b/" gives {"a", "b"}; a leading slash is not a component. They view
/// `path`.
std::vector<std::string_view> path_components(std::string_view path);

}  // namespace platform
