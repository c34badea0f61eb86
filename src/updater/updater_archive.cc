#include "updater/updater_archive.h"

#include <archive.h>
#include <archive_entry.h>
#include <fcntl.h>
#include <fmt/format.h>
#include <stdio.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <filesystem>
#include <memory>
#include <optional>
#include <vector>

#include "platform/net.h"
#include "platform/os_error.h"
#include "platform/paths.h"
#include "platform/regular_file.h"
#include "updater/updater_feed.h"
#include "updater/updater_installation.h"
#include "updater/updater_programs.h"
#include "updater/updater_trial.h"

namespace app {
namespace {

namespace fs = std::filesystem;

struct ReadFree {
  void operator()(archive* a) const { archive_read_free(a); }
};
struct WriteFree {
  void operator()(archive* a) const { archive_write_free(a); }
};

std::string archive_text(archive* a) {
  const char* text = archive_error_string(a);
  return text != nullptr ? text : "archive error";
}

// Why writing an entry failed: the OS error when there was one (a full
// disk: "No space left on device (os error 28)"), else libarchive's text.
std::string write_error(archive* out, std::string_view name) {
  int err = archive_errno(out);
  return fmt::format("cannot unpack `{}`: {}", name,
                     err > 0 ? platform::os_error_text(err) : archive_text(out));
}

std::string join(const std::vector<std::string_view>& parts) {
  std::string out;
  for (std::string_view p : parts) {
    if (!out.empty()) out += '/';
    out += p;
  }
  return out;
}

// A name inside the tree: relative, without "..". Its components, or the
// reason it is refused.
tl::expected<std::vector<std::string_view>, std::string> inside_name(std::string_view name) {
  if (name.starts_with('/')) return tl::unexpected(std::string("absolute path"));
  // The installation's marker lists names one a line.
  for (unsigned char c : name) {
    if (c < 0x20 || c == 0x7f) return tl::unexpected(std::string("control character in the name"));
  }
  std::vector<std::string_view> parts = platform::path_components(name);
  for (std::string_view p : parts) {
    if (p == "..") return tl::unexpected(std::string("path leaves the installation"));
  }
  return parts;
}

// A symbolic link's target seen from the directory that holds it, `depth`
// levels below the tree's top: relative, with ".." only in front and no more
// of them than there are levels to climb. Every link obeying this, and
// nothing being written through a link (see the disk options), no chain of
// links can lead out of the tree.
bool link_stays_inside(std::string_view target, size_t depth) {
  if (target.empty() || target.starts_with('/')) return false;
  size_t ups = 0;
  bool past_ups = false;
  for (std::string_view p : platform::path_components(target)) {
    if (p == "..") {
      if (past_ups || ++ups > depth) return false;
    } else {
      past_ups = true;
    }
  }
  return true;
}

// Checks one entry and points it at its place under `dir`. False for the
// tree's top itself, which exists already; the reason when it is refused.
tl::expected<bool, std::string> place_entry(archive_entry* entry, const std::string& dir) {
  const char* raw = archive_entry_pathname(entry);
  if (raw == nullptr) return tl::unexpected(std::string("entry without a name"));
  auto parts = inside_name(raw);
  if (!parts) return tl::unexpected(parts.error());
  if (parts->empty()) return false;

  if (const char* target = archive_entry_hardlink(entry)) {
    auto to = inside_name(target);
    if (!to || to->empty()) return tl::unexpected(std::string("hard link leaves the installation"));
    const std::string at = dir + "/" + join(*to);
    // A hard link to a symbolic link is that link again, read from the
    // directory the hard link is placed in.
    struct stat st {};
    if (::lstat(at.c_str(), &st) == 0 && S_ISLNK(st.st_mode)) {
      std::error_code ec;
      std::string text = fs::read_symlink(at, ec).string();
      if (ec || !link_stays_inside(text, parts->size() - 1)) {
        return tl::unexpected(std::string("hard link leaves the installation"));
      }
    }
    archive_entry_set_hardlink(entry, at.c_str());
  } else {
    switch (archive_entry_filetype(entry)) {
      case AE_IFREG:
      case AE_IFDIR:
        break;
      case AE_IFLNK: {
        const char* target = archive_entry_symlink(entry);
        if (target == nullptr || !link_stays_inside(target, parts->size() - 1)) {
          return tl::unexpected(std::string("symbolic link leaves the installation"));
        }
        break;
      }
      default:
        return tl::unexpected(std::string("device, pipe or socket"));
    }
  }
  archive_entry_set_pathname(entry, (dir + "/" + join(*parts)).c_str());
  return true;
}

// What the entries so far have claimed of the limits.
struct Budget {
  const UnpackLimits& limits;
  uint64_t bytes = 0;
  size_t entries = 0;

  tl::expected<void, std::string> take_entry() {
    if (++entries > limits.max_entries) {
      return tl::unexpected(
          fmt::format("update archive holds more than {} entries", limits.max_entries));
    }
    return {};
  }
  tl::expected<void, std::string> take_bytes(uint64_t n) {
    if (n > limits.max_bytes - bytes) {
      return tl::unexpected(
          fmt::format("update archive unpacks to more than {} bytes", limits.max_bytes));
    }
    bytes += n;
    return {};
  }
};

// Copies one entry's data. Anything but complete success fails it:
// libarchive reports a failed write() (a full disk) only as a warning.
tl::expected<void, std::string> copy_data(archive* in, archive* out, std::string_view name,
                                          Budget& budget, uint64_t declared) {
  const void* block = nullptr;
  size_t size = 0;
  la_int64_t offset = 0;
  uint64_t copied = 0;
  for (;;) {
    int r = archive_read_data_block(in, &block, &size, &offset);
    if (r == ARCHIVE_EOF) return {};
    if (r != ARCHIVE_OK) return tl::unexpected(archive_text(in));
    // Data past the declared size counts as well (sizes are declared in
    // tar, but a format may leave them open).
    copied += size;
    if (copied > declared) {
      if (auto taken = budget.take_bytes(std::min<uint64_t>(size, copied - declared)); !taken) {
        return taken;
      }
    }
    if (archive_write_data_block(out, block, size, offset) != ARCHIVE_OK) {
      return tl::unexpected(write_error(out, name));
    }
  }
}

// The release's VERSION file, read from the unpacked tree: the archive's
// signature holds, so this is the version that was signed.
tl::expected<void, std::string> check_version(const std::string& tree, const std::string& version) {
  auto text = platform::read_regular_file(tree + "/" + std::string(kVersionFile), 256, false);
  if (!text) return tl::unexpected(fmt::format("update archive holds no `{}`", kVersionFile));
  std::string_view held = *text;
  while (held.ends_with('\n') || held.ends_with('\r')) held.remove_suffix(1);
  auto theirs = SemVer::parse(held);
  if (!theirs) {
    return tl::unexpected(fmt::format("update archive's `{}` holds no version", kVersionFile));
  }
  auto offered = SemVer::parse(version);
  if (!offered || theirs->compare(*offered) != 0) {
    return tl::unexpected(fmt::format("update archive is version {}, not {}", held, version));
  }
  return {};
}

}  // namespace

tl::expected<void, std::string> unpack_archive(std::string_view bytes, const std::string& dir,
                                               const UnpackLimits& limits) {
  std::unique_ptr<archive, ReadFree> in(archive_read_new());
  std::unique_ptr<archive, WriteFree> out(archive_write_disk_new());
  if (!in || !out) return tl::unexpected(platform::os_error_text(ENOMEM));
  archive_read_support_format_tar(in.get());
  archive_read_support_filter_gzip(in.get());
  archive_read_support_filter_xz(in.get());
  archive_read_support_filter_zstd(in.get());
  archive_read_support_filter_bzip2(in.get());
  // libarchive's own guards as well: no "..", nothing written through a
  // symbolic link. (Names become absolute below `dir` once checked.) Modes
  // are kept less the umask, without set-id bits; owners are not restored.
  archive_write_disk_set_options(out.get(),
                                 ARCHIVE_EXTRACT_SECURE_SYMLINKS | ARCHIVE_EXTRACT_SECURE_NODOTDOT);
  if (archive_read_open_memory(in.get(), bytes.data(), bytes.size()) != ARCHIVE_OK) {
    return tl::unexpected(archive_text(in.get()));
  }
  Budget budget{limits};
  for (;;) {
    archive_entry* entry = nullptr;
    int r = archive_read_next_header(in.get(), &entry);
    if (r == ARCHIVE_EOF) break;
    if (r < ARCHIVE_WARN) return tl::unexpected(archive_text(in.get()));
    if (auto taken = budget.take_entry(); !taken) return taken;
    // Every entry's data is read, if only to skip it: each is charged.
    uint64_t declared = 0;
    if (archive_entry_size_is_set(entry) && archive_entry_size(entry) > 0) {
      declared = static_cast<uint64_t>(archive_entry_size(entry));
    }
    if (auto taken = budget.take_bytes(declared); !taken) return taken;
    std::string name = archive_entry_pathname(entry) ? archive_entry_pathname(entry) : "";
    auto placed = place_entry(entry, dir);
    if (!placed) {
      return tl::unexpected(fmt::format("bad archive entry `{}`: {}", name, placed.error()));
    }
    if (!*placed) continue;
    if (archive_write_header(out.get(), entry) != ARCHIVE_OK) {
      return tl::unexpected(write_error(out.get(), name));
    }
    if (auto copied = copy_data(in.get(), out.get(), name, budget, declared); !copied) {
      return copied;
    }
    if (archive_write_finish_entry(out.get()) != ARCHIVE_OK) {
      return tl::unexpected(write_error(out.get(), name));
    }
  }
  // Directories get their final modes here.
  if (archive_write_close(out.get()) != ARCHIVE_OK) {
    return tl::unexpected("cannot finish unpacking: " + archive_text(out.get()));
  }
  return {};
}

tl::expected<void, std::string> install_archive(
    std::string_view archive, const std::string& install_dir, const std::string& executable,
    const std::string& version, const UnpackLimits& limits, const TrialSettings& trial,
    const UpdateStop* stop) {
  fs::path install = fs::path(install_dir).lexically_normal();
  if (!install.has_filename()) install = install.parent_path();
  // Held to the end: no other attempt works on this installation meanwhile.
  auto installation_lock = lock_installation(install.string());
  if (!installation_lock) return tl::unexpected(installation_lock.error());
  if (auto ours = check_installation(install.string()); !ours) return ours;
  struct stat old {};
  if (::stat(install.c_str(), &old) != 0) {
    return tl::unexpected(
        fmt::format("cannot read {}: {}", install.string(), platform::last_os_error()));
  }

  // Trees that earlier attempts could not remove go first.
  remove_staging_leftovers(install.string());
  std::string staging = staging_pattern(install.string());
  if (::mkdtemp(staging.data()) == nullptr) {
    return tl::unexpected(fmt::format("cannot write {}: {}", install.parent_path().string(),
                                      platform::last_os_error()));
  }
  // Locked before its marker is written, so that no other attempt's sweep
  // takes it for a leftover; after the swap it locks the installation.
  const platform::Fd staging_lock = lock_staging_tree(staging);
  // Removed with its marker last, whatever fails: a tree that cannot be
  // removed whole keeps the marker, by which a later attempt knows it.
  auto fail = [&](std::string error) -> tl::expected<void, std::string> {
    (void)remove_marked_tree(staging);
    return tl::unexpected(std::move(error));
  };
  if (auto marked = write_installation_marker(staging); !marked) return fail(marked.error());
  // Looked at between the steps; the trial watches it throughout.
  auto stopped = [stop] { return stop != nullptr && stop->stopped(); };
  const std::string stopped_text(kUpdateStopped);

  if (stopped()) return fail(stopped_text);
  if (auto unpacked = unpack_archive(archive, staging, limits); !unpacked) {
    return fail(unpacked.error());
  }
  struct stat program {};
  if (::stat((staging + "/" + executable).c_str(), &program) != 0 || !S_ISREG(program.st_mode)) {
    return fail(fmt::format("update archive holds no `{}`", executable));
  }
  if (auto same = check_version(staging, version); !same) return fail(same.error());
  // A release for another machine would leave an installation that no
  // longer starts.
  if (auto runs = check_release_programs(staging, executable); !runs) return fail(runs.error());
  // Nor may it hold programs that this machine cannot start after all.
  if (stopped()) return fail(stopped_text);
  if (auto runs = try_release_programs(staging, executable, version, trial, stop); !runs) {
    return fail(runs.error());
  }
  if (auto marked = write_installation_marker(staging); !marked) return fail(marked.error());
  if (::chmod(staging.c_str(), old.st_mode & 07777) != 0) {
    return fail(fmt::format("cannot write {}: {}", staging, platform::last_os_error()));
  }
  // The new tree is on disk before it takes the old one's place, so that
  // a crash cannot leave an installation of empty files.
  if (auto synced = sync_tree(staging); !synced) return fail(synced.error());
  if (stopped()) return fail(stopped_text);
  // One step: the installation is whole before and after, never missing.
  if (::renameat2(AT_FDCWD, staging.c_str(), AT_FDCWD, install.c_str(), RENAME_EXCHANGE) != 0) {
    return fail(fmt::format("cannot replace {}: {}", install.string(), platform::last_os_error()));
  }
  if (platform::Fd parent(
          ::open(install.parent_path().c_str(), O_RDONLY | O_DIRECTORY | O_CLOEXEC));
      parent) {
    ::fsync(parent.get());
  }
  // The staging name now holds the old installation, which the
  // installation check found removable.
  if (auto removed = remove_marked_tree(staging); !removed) {
    return tl::unexpected(fmt::format("installed, but cannot remove the old installation {}: {}",
                                      staging, removed.error()));
  }
  return {};
}

}  // namespace app
