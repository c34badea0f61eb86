/*
 * Builds the application's file locations from the home directory and splits paths into
 * components; without a home directory, the locations are none.
 */
#include "platform/paths.h"

#include <cstdlib>

namespace platform {
namespace {

std::optional<std::string> under(const std::optional<std::string>& dir, const char* rest) {
  if (!dir) return std::nullopt;
  return *dir + "/" + rest;
}

}  // namespace

Paths Paths::from_environment() {
  const char* home = std::getenv("HOME");
  // An empty HOME counts as unset, since it would give paths starting at the root.
  if (home == nullptr || *home == '\0') return Paths{};
  return Paths{std::string(home)};
}

std::optional<std::string> Paths::log_file() const {
  return under(home, "Library/Logs/Kestrav/kestrav.log");
}

std::optional<std::string> Paths::app_support_dir() const {
  return under(home, "Library/Application Support/dev.kestrav.app");
}

std::optional<std::string> Paths::routes_file() const {
  return under(app_support_dir(), "routes.json");
}

std::optional<std::string> Paths::first_run_marker() const {
  return under(app_support_dir(), ".first-run-complete");
}

// Returns views into the caller's text, which must outlive them: "/a//./b/" gives "a" and "b",
// while ".." is kept as a component.
std::vector<std::string_view> path_components(std::string_view path) {
  std::vector<std::string_view> parts;
  while (!path.empty()) {
    size_t slash = path.find('/');
    std::string_view part = path.substr(0, slash);
    if (!part.empty() && part != ".") parts.push_back(part);
    if (slash == std::string_view::npos) break;
    path.remove_prefix(slash + 1);
  }
  return parts;
}

}  // namespace platform
