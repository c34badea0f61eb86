// Whether a test may change the system's mounts or network settings: only
// where what it changes stays inside namespaces of the test process's own,
// as the project's test main arranges and a plain test main does not.
#pragma once

#include <unistd.h>

#include <filesystem>
#include <fstream>
#include <string>

namespace ostrel_tunnel_test {

/// True where a mount made now stays inside the test: this process's mount
/// namespace is not its parent's (the test runner's). False when either
/// cannot be read, since then nothing says the mount would stay inside.
inline bool private_mounts() {
  std::error_code self_ec, parent_ec;
  const auto self = std::filesystem::read_symlink("/proc/self/ns/mnt", self_ec);
  const auto parent = std::filesystem::read_symlink(
      "/proc/" + std::to_string(::getppid()) + "/ns/mnt", parent_ec);
  return !self_ec && !parent_ec && self != parent;
}

/// True where network settings made now stay inside the test: it runs in a
/// network namespace that holds nothing but its loopback.
inline bool private_network() {
  std::ifstream dev("/proc/self/net/dev");
  std::string line;
  size_t interfaces = 0;
  bool only_loopback = true;
  for (int n = 0; std::getline(dev, line); ++n) {
    if (n < 2) continue;  // the table's heading
    const size_t colon = line.find(':');
    const size_t start = line.find_first_not_of(' ');
    if (colon == std::string::npos || start >= colon) continue;
    ++interfaces;
    only_loopback = only_loopback && line.substr(start, colon - start) == "lo";
  }
  return interfaces > 0 && only_loopback;
}

}  // namespace ostrel_tunnel_test
