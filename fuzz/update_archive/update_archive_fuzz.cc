// Unpacks arbitrary bytes as a release archive, as a hostile update server
// could offer them (the signature aside), into a fresh directory. Beyond not
// crashing, whether the archive is refused or not: nothing appears beside
// that directory; inside it are only regular files, directories and
// symbolic links, every link's target read from where the link lies stays
// inside, and the files hold no more than the bound allows.
#include <sys/stat.h>
#include <unistd.h>

#include <cstdint>
#include <cstdlib>
#include <filesystem>
#include <set>
#include <string>
#include <string_view>

#include "updater/updater_archive.h"

namespace {

namespace fs = std::filesystem;

void check(bool ok) {
  if (!ok) std::abort();
}

// A directory of this process's own, made once and removed at exit.
const std::string& scratch() {
  static const std::string dir = [] {
    const char* tmp = std::getenv("TMPDIR");
    std::string d = std::string(tmp && *tmp ? tmp : "/tmp") + "/kestrav-archive-fuzz-XXXXXX";
    check(::mkdtemp(d.data()) != nullptr);
    return d;
  }();
  static const bool cleaned_at_exit = [] {
    return std::atexit([] {
             std::error_code ec;
             fs::remove_all(scratch(), ec);
           }) == 0;
  }();
  (void)cleaned_at_exit;
  return dir;
}

// Whether `target`, read from the directory `from` (both relative to the
// tree's top), names a place inside the tree.
bool inside(const fs::path& from, const fs::path& target) {
  if (target.is_absolute()) return false;
  int depth = 0;
  for (const auto& part : (from / target)) {
    if (part == "..") {
      if (--depth < 0) return false;
    } else if (part != "." && !part.empty()) {
      ++depth;
    }
  }
  return true;
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  const app::UnpackLimits limits{uint64_t{4} << 20, 256};
  const fs::path out = fs::path(scratch()) / "out";
  fs::remove_all(out);
  fs::create_directory(out);

  auto unpacked = app::unpack_archive(std::string_view(reinterpret_cast<const char*>(data), size),
                                      out.string(), limits);
  check(unpacked || !unpacked.error().empty());

  uint64_t bytes = 0;
  std::set<std::pair<dev_t, ino_t>> files;  // hard links share their bytes
  for (auto it = fs::recursive_directory_iterator(out); it != fs::end(it); ++it) {
    struct stat st {};
    check(::lstat(it->path().c_str(), &st) == 0);
    fs::path rel = it->path().lexically_relative(out);
    if (S_ISLNK(st.st_mode)) {
      check(inside(rel.parent_path(), fs::read_symlink(it->path())));
    } else if (S_ISREG(st.st_mode)) {
      if (files.insert({st.st_dev, st.st_ino}).second) bytes += static_cast<uint64_t>(st.st_size);
    } else {
      check(S_ISDIR(st.st_mode));
    }
  }
  // Refused or not, no more than the bound was written.
  check(bytes <= limits.max_bytes);
  for (const auto& entry : fs::directory_iterator(scratch())) check(entry.path() == out);
  fs::remove_all(out);
  return 0;
}
