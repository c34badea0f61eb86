#include "app/cli_link.h"

#include <fcntl.h>
#include <fmt/format.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <vector>

#include "logging/log.h"
#include "platform/atomic_file.h"
#include "platform/os_error.h"
#include "platform/process.h"
#include "platform/regular_file.h"
#include "platform/text.h"

namespace cli_link {
namespace {

namespace fs = std::filesystem;

constexpr std::string_view kMarker = "# Added by the Kestrav installer";
// Start-up files are small; anything larger is not one to rewrite.
constexpr size_t kMaxRcFileBytes = size_t{1} << 20;

// A path's components as a comparison sees them: repeated slashes, "."
// components and a trailing slash do not count; a leading "/" does.
std::vector<std::string_view> path_components(std::string_view path) {
  std::vector<std::string_view> parts;
  if (path.starts_with('/')) parts.push_back("/");
  for (std::string_view part : platform::path_components(path)) parts.push_back(part);
  return parts;
}

// The last component of a path, none when it has none or it is "..".
std::optional<std::string_view> file_name(std::string_view path) {
  auto parts = path_components(path);
  if (parts.empty() || parts.back() == "/" || parts.back() == "..") return std::nullopt;
  return parts.back();
}

std::string os_error(const std::error_code& ec) {
  return platform::os_error_text(ec.value());
}

// The process's file-creation mask, which a new start-up file's mode obeys.
mode_t current_umask() {
  std::ifstream status("/proc/self/status");
  std::string line;
  while (std::getline(status, line)) {
    if (line.starts_with("Umask:"))
      return static_cast<mode_t>(std::strtoul(line.c_str() + 6, nullptr, 8));
  }
  return 022;
}

// `bin` as it stands in the PATH block.
std::string escaped(std::string_view bin) {
  std::string out;
  for (char c : bin) {
    if (c == '$' || c == '`' || c == '"' || c == '\\') out += '\\';
    out += c;
  }
  return out;
}

// A login bash reads only the first of these that it finds, where a file it
// cannot open for a reason other than its absence still counts as found.
constexpr std::string_view kBashLoginFiles[] = {".bash_profile", ".bash_login", ".profile"};

// The start-up file in `home` for SHELL. For bash the one it reads: a file
// made ahead of the user's own would stop bash from reading theirs at all,
// and a block in a file it skips would never run. ~/.bash_profile when there
// is none yet.
std::string rc_file(const fs::path& home, const std::optional<std::string>& shell) {
  std::string name = rc_file_name(shell);
  if (name == kBashLoginFiles[0]) {
    for (std::string_view candidate : kBashLoginFiles) {
      struct stat st {};
      if (::stat((home / candidate).c_str(), &st) == 0 || errno != ENOENT) {
        name = candidate;
        break;
      }
    }
  }
  return (home / name).string();
}

// Where a chain of symbolic links starting at `path` ends: the first path
// that is not a link, which need not exist (a dangling link names it).
// Error: the OS error's text.
tl::expected<std::string, std::string> link_chain_end(std::string path) {
  for (int hops = 0; hops < 40; ++hops) {
    struct stat st {};
    if (::lstat(path.c_str(), &st) != 0) {
      if (errno == ENOENT) return path;
      return tl::unexpected(platform::last_os_error());
    }
    if (!S_ISLNK(st.st_mode)) return path;
    std::error_code ec;
    fs::path target = fs::read_symlink(path, ec);
    if (ec) return tl::unexpected(os_error(ec));
    path =
        target.is_absolute() ? target.string() : (fs::path(path).parent_path() / target).string();
  }
  return tl::unexpected(platform::os_error_text(ELOOP));
}

// Appends the PATH block to the start-up file unless the file mentions the
// bin directory already; none when the block is in place, else why not.
// Only a regular file is read (a FIFO or a device is never opened for
// reading in a way that blocks), up to a bound, and only a file that was
// read whole (or is missing) is written, always by an atomic rewrite; a
// file reached through a symbolic link is rewritten where it lies, and
// created there when the link dangles.
std::optional<std::string> ensure_path_line(const std::string& rc, const std::string& bin) {
  std::string text;
  if (auto read = platform::read_regular_file(rc, kMaxRcFileBytes); read) {
    text = std::move(*read);
  } else if (read.error().os_error != ENOENT) {
    if (read.error().os_error == 0) return read.error().text;
    return fmt::format("cannot read {}: {}", rc, read.error().text);
  }
  if (text.find(bin) != std::string::npos || text.find(escaped(bin)) != std::string::npos) {
    return std::nullopt;
  }
  auto path = link_chain_end(rc);
  if (!path) return fmt::format("cannot write {}: {}", rc, path.error());
  if (auto written =
          platform::write_file_atomically(*path, text + path_block(bin), 0666 & ~current_umask());
      !written) {
    return fmt::format("cannot write {}: {}", *path, written.error());
  }
  return std::nullopt;
}

}  // namespace

Environment Environment::of_this_process(const platform::Paths& paths) {
  Environment env;
  env.executable = platform::current_executable();
  env.home = paths.home;
  if (const char* shell = std::getenv("SHELL")) env.shell = std::string(shell);
  return env;
}

void ensure(const platform::Paths& paths) {
  if (auto line = ensure_link(Environment::of_this_process(paths))) {
    logging::log(logging::LogLevel::Info, *line);
  }
}

std::optional<std::string> ensure_link(const Environment& env) {
  auto skipped = [](std::string_view reason) {
    return fmt::format("cli link: skipped ({})", reason);
  };
  if (!env.executable) return skipped(env.executable.error());
  fs::path exe(*env.executable);
  if (!exe.has_parent_path()) return skipped("current exe has no parent directory");
  const std::string source = (exe.parent_path() / "kestrav-cli").string();
  struct stat st {};
  if (::stat(source.c_str(), &st) != 0) return std::nullopt;
  if (!env.home) return skipped("HOME is not set");

  const fs::path home(*env.home);
  const std::string bin = (home / ".local/bin").string();
  const std::string link = bin + "/kestrav";
  if (::lstat(link.c_str(), &st) != 0) {
    std::error_code ec;
    fs::create_directories(bin, ec);
    if (ec) return skipped(os_error(ec));
    if (auto made = symlink(source, link); !made) return skipped(made.error());
  } else if (!S_ISLNK(st.st_mode)) {
    return skipped(fmt::format("{} exists and is not a symlink", link));
  } else {
    std::error_code ec;
    fs::path target = fs::read_symlink(link, ec);
    if (ec || path_components(target.native()) != path_components(source)) {
      if (::unlink(link.c_str()) != 0) return skipped(platform::last_os_error());
      if (auto made = symlink(source, link); !made) return skipped(made.error());
    }
  }
  if (auto why_not = ensure_path_line(rc_file(home, env.shell), bin)) return skipped(*why_not);
  return fmt::format("cli link: ensured {}", link);
}

tl::expected<void, std::string> symlink(const std::string& source, const std::string& link) {
  if (::symlink(source.c_str(), link.c_str()) != 0)
    return tl::unexpected(platform::last_os_error());
  return {};
}

std::string rc_file_name(const std::optional<std::string>& shell) {
  std::string_view value = "/bin/zsh";
  if (shell && platform::is_valid_utf8(*shell)) value = *shell;
  std::optional<std::string_view> name = file_name(value);
  if (name == "zsh") return ".zshrc";
  if (name == "bash") return ".bash_profile";
  return ".profile";
}

std::string path_block(std::string_view bin) {
  return fmt::format("\n{}\nexport PATH=\"{}:$PATH\"\n", kMarker, escaped(bin));
}

}  // namespace cli_link
