#include "updater/updater_installation.h"

#include <errno.h>
#include <fcntl.h>
#include <fmt/format.h>
#include <sys/file.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <filesystem>
#include <set>
#include <vector>

#include "platform/atomic_file.h"
#include "platform/net.h"
#include "platform/os_error.h"
#include "platform/regular_file.h"

namespace app {
namespace {

namespace fs = std::filesystem;

// A listing of many thousand entries fits.
constexpr size_t kMaxMarkerBytes = size_t{4} << 20;
constexpr std::string_view kStagingInfix = ".update-";

std::string marker_path(const std::string& dir) {
  return dir + "/" + std::string(kInstallationMarker);
}

// Every entry below `dir` but the marker, as a path relative to it; links
// are not followed.
tl::expected<std::vector<std::string>, std::string> entries_below(const std::string& dir) {
  std::vector<std::string> entries;
  std::error_code ec;
  auto it = fs::recursive_directory_iterator(dir, ec);
  for (; !ec && it != fs::end(it); it.increment(ec)) {
    std::string rel = it->path().lexically_relative(dir).generic_string();
    if (rel != kInstallationMarker) entries.push_back(std::move(rel));
  }
  if (ec) {
    return tl::unexpected(
        fmt::format("cannot read {}: {}", dir, platform::os_error_text(ec.value())));
  }
  return entries;
}

// An update makes the new tree beside the installation and, once the two
// are exchanged, removes the old one: it needs to write the directory that
// holds the installation and every directory in it. Checked before anything
// is downloaded, so that a directory made read-only stays as it is and no
// old tree is left behind half removed.
tl::expected<void, std::string> check_replaceable(const std::string& dir,
                                                  const std::vector<std::string>& entries) {
  fs::path top = fs::path(dir).lexically_normal();
  if (!top.has_filename()) top = top.parent_path();
  std::vector<std::string> written{top.has_parent_path() ? top.parent_path().string() : ".",
                                   top.string()};
  for (const std::string& entry : entries) {
    std::error_code ec;
    std::string path = (top / entry).string();
    if (fs::symlink_status(path, ec).type() == fs::file_type::directory) written.push_back(path);
  }
  for (const std::string& path : written) {
    if (::faccessat(AT_FDCWD, path.c_str(), W_OK | X_OK, AT_EACCESS) != 0) {
      return tl::unexpected(fmt::format("cannot write {}: {}", path, platform::last_os_error()));
    }
  }
  return {};
}

platform::Fd open_directory(const std::string& path) {
  return platform::Fd(::open(path.c_str(), O_RDONLY | O_DIRECTORY | O_NOFOLLOW | O_CLOEXEC));
}

enum class Lock { kTaken, kBusy, kNotTaken };

// Takes an exclusive lock on the open directory `dir` without waiting.
// Busy while another holder has it; not taken where the file system takes
// no such lock.
Lock try_lock(const platform::Fd& dir) {
  for (;;) {
    if (::flock(dir.get(), LOCK_EX | LOCK_NB) == 0) return Lock::kTaken;
    if (errno == EINTR) continue;
    return errno == EWOULDBLOCK ? Lock::kBusy : Lock::kNotTaken;
  }
}

}  // namespace

tl::expected<platform::Fd, std::string> lock_installation(const std::string& dir) {
  const std::string busy = fmt::format("another update of {} is under way", dir);
  // An attempt that swaps its tree in leaves the lock it held on the old
  // directory, and the path names its new one: the lock counts only while
  // the path still names the directory locked.
  for (int tries = 0; tries < 3; ++tries) {
    platform::Fd fd = open_directory(dir);
    if (!fd)
      return tl::unexpected(fmt::format("cannot read {}: {}", dir, platform::last_os_error()));
    if (try_lock(fd) == Lock::kBusy) return tl::unexpected(busy);
    struct stat locked {
    }, named{};
    if (::fstat(fd.get(), &locked) == 0 && ::stat(dir.c_str(), &named) == 0 &&
        locked.st_dev == named.st_dev && locked.st_ino == named.st_ino) {
      return fd;
    }
  }
  return tl::unexpected(busy);
}

platform::Fd lock_staging_tree(const std::string& dir) {
  platform::Fd fd = open_directory(dir);
  if (fd) (void)try_lock(fd);
  return fd;
}

tl::expected<void, std::string> check_installation(const std::string& dir) {
  auto marker = platform::read_regular_file(marker_path(dir), kMaxMarkerBytes, false);
  std::string_view text = marker ? std::string_view(*marker) : std::string_view();
  std::string heading = std::string(kInstallationHeading) + "\n";
  if (!text.starts_with(heading)) {
    return tl::unexpected(
        fmt::format("{} is not a Kestrav installation made by cmake --install", dir));
  }
  text.remove_prefix(heading.size());
  std::set<std::string_view> listed;
  while (!text.empty()) {
    size_t nl = text.find('\n');
    listed.insert(text.substr(0, nl));
    text.remove_prefix(nl == std::string_view::npos ? text.size() : nl + 1);
  }
  auto entries = entries_below(dir);
  if (!entries) return tl::unexpected(entries.error());
  for (const std::string& entry : *entries) {
    if (!listed.contains(entry)) {
      return tl::unexpected(fmt::format("{} holds {}, which is not Kestrav's", dir, entry));
    }
  }
  return check_replaceable(dir, *entries);
}

tl::expected<void, std::string> write_installation_marker(const std::string& dir) {
  auto entries = entries_below(dir);
  if (!entries) return tl::unexpected(entries.error());
  std::set<std::string> sorted(entries->begin(), entries->end());
  std::string text = std::string(kInstallationHeading) + "\n";
  for (const std::string& entry : sorted) text += entry + "\n";
  return platform::write_file_atomically(marker_path(dir), text, 0644);
}

tl::expected<void, std::string> remove_marked_tree(const std::string& dir) {
  std::error_code ec;
  for (auto it = fs::directory_iterator(dir, ec); !ec && it != fs::end(it); it.increment(ec)) {
    if (it->path().filename() == kInstallationMarker) continue;
    fs::remove_all(it->path(), ec);
    if (ec) break;
  }
  if (!ec) fs::remove(marker_path(dir), ec);
  if (!ec) fs::remove(dir, ec);
  if (ec) return tl::unexpected(platform::os_error_text(ec.value()));
  return {};
}

std::string staging_pattern(const std::string& install_dir) {
  fs::path install = fs::path(install_dir).lexically_normal();
  if (!install.has_filename()) install = install.parent_path();
  return (install.parent_path() /
          ("." + install.filename().string() + std::string(kStagingInfix) + "XXXXXX"))
      .string();
}

void remove_staging_leftovers(const std::string& install_dir) {
  const fs::path pattern = staging_pattern(install_dir);
  const std::string stem = pattern.filename().string();
  const std::string prefix = stem.substr(0, stem.size() - 6);
  std::error_code ec;
  for (auto it = fs::directory_iterator(pattern.parent_path(), ec); !ec && it != fs::end(it);
       it.increment(ec)) {
    const std::string name = it->path().filename().string();
    // mkdtemp fills the six places with letters and digits.
    if (name.size() != stem.size() || !name.starts_with(prefix) ||
        !std::all_of(name.begin() + prefix.size(), name.end(), [](char c) {
          return (c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z') || (c >= '0' && c <= '9');
        })) {
      continue;
    }
    std::error_code kind_ec;
    if (it->symlink_status(kind_ec).type() != fs::file_type::directory) continue;
    const std::string dir = it->path().string();
    auto marker = platform::read_regular_file(marker_path(dir), kMaxMarkerBytes, false);
    if (!marker || !marker->starts_with(std::string(kInstallationHeading) + "\n")) continue;
    // A live attempt locks its tree before it writes the marker there.
    platform::Fd held = open_directory(dir);
    if (held && try_lock(held) == Lock::kBusy) continue;
    (void)remove_marked_tree(dir);
  }
}

tl::expected<void, std::string> sync_tree(const std::string& dir) {
  auto entries = entries_below(dir);
  if (!entries) return tl::unexpected(entries.error());
  // Children before the directories that name them; the top comes last.
  entries->insert(entries->begin(), {".", std::string(kInstallationMarker)});
  for (auto entry = entries->rbegin(); entry != entries->rend(); ++entry) {
    std::string path = dir + "/" + *entry;
    std::error_code ec;
    auto kind = fs::symlink_status(path, ec).type();
    if (kind != fs::file_type::regular && kind != fs::file_type::directory) continue;
    platform::Fd fd(::open(path.c_str(), O_RDONLY | O_NOFOLLOW | O_CLOEXEC));
    if (!fd || ::fsync(fd.get()) != 0) {
      return tl::unexpected(fmt::format("cannot sync {}: {}", path, platform::last_os_error()));
    }
  }
  return {};
}

}  // namespace app
