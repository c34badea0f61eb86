#include "agent/spill.h"

#include <fcntl.h>
#include <sys/stat.h>
#include <sys/statvfs.h>
#include <sys/uio.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <climits>
#include <filesystem>

namespace ostrel_tunnel_agent {

using ostrel_tunnel_shared::fail;

namespace {

tl::unexpected<std::string> os_failure(int err) {
  return fail("spill file: " + ostrel_tunnel_shared::error_text({err, std::system_category()}));
}

// The directory itself is private to the user; missing parents are made
// as usual. One found in place must be a directory of this user's that no
// one else can write to, not a link: in a shared temporary directory
// another user could have made it first.
int make_dir(const std::string& dir) {
  std::error_code ec;
  const std::filesystem::path path(dir);
  if (path.has_parent_path()) std::filesystem::create_directories(path.parent_path(), ec);
  if (::mkdir(dir.c_str(), 0700) != 0 && errno != EEXIST) return errno;
  struct stat st {};
  if (::lstat(dir.c_str(), &st) != 0) return errno;
  if (!S_ISDIR(st.st_mode)) return ENOTDIR;
  if (st.st_uid != ::geteuid() || (st.st_mode & (S_IWGRP | S_IWOTH)) != 0) return EPERM;
  return 0;
}

// A file that no other process can open and that is gone when closed,
// also when the program is killed: O_TMPFILE, or on file systems without
// it a named file unlinked at once.
int open_unlinked(const std::string& dir) {
  int fd = ::open(dir.c_str(), O_TMPFILE | O_RDWR | O_CLOEXEC, 0600);
  if (fd >= 0 || (errno != EOPNOTSUPP && errno != EISDIR && errno != EINVAL)) return fd;
  std::string name = dir + "/ostrel-spill-XXXXXX";
  fd = ::mkostemp(name.data(), O_CLOEXEC);
  if (fd >= 0) ::unlink(name.c_str());
  return fd;
}

}  // namespace

uint64_t SpillBudget::taken() const {
  std::lock_guard lock(mutex_);
  return taken_;
}

uint64_t SpillBudget::peak() const {
  std::lock_guard lock(mutex_);
  return peak_;
}

uint64_t SpillBudget::Holder::bytes() const {
  std::lock_guard lock(budget_.mutex_);
  return bytes_;
}

SpillBudget::Holder::~Holder() {
  std::lock_guard lock(budget_.mutex_);
  if (!reclaimed_) budget_.taken_ -= bytes_;
  std::erase(budget_.holders_, this);
}

std::unique_ptr<SpillBudget::Holder> SpillBudget::enroll(std::function<void()> reset) {
  std::unique_ptr<Holder> h(new Holder(*this, std::move(reset)));
  std::lock_guard lock(mutex_);
  holders_.push_back(h.get());
  return h;
}

bool SpillBudget::take(Holder& h, uint64_t n) {
  std::vector<std::function<void()>> resets;
  bool ok = true;
  {
    std::lock_guard lock(mutex_);
    ok = !h.reclaimed_ && n <= capacity_;
    while (ok && taken_ + n > capacity_) {
      Holder* most = &h;
      for (Holder* other : holders_) {
        if (!other->reclaimed_ && other->bytes_ > most->bytes_) most = other;
      }
      if (most == &h) {
        ok = false;
        break;
      }
      most->reclaimed_ = true;
      taken_ -= most->bytes_;
      most->bytes_ = 0;
      resets.push_back(most->reset_);
    }
    if (ok) {
      h.bytes_ += n;
      taken_ += n;
      peak_ = std::max(peak_, taken_);
    }
  }
  // Outside the lock: a reset only hands work to its stream's executor.
  for (auto& reset : resets) reset();
  return ok;
}

void SpillBudget::give_back(Holder& h, uint64_t n) {
  std::lock_guard lock(mutex_);
  if (h.reclaimed_) return;
  n = std::min(n, h.bytes_);
  h.bytes_ -= n;
  taken_ -= n;
}

namespace detail {

Result<std::unique_ptr<SpillFile>> SpillFile::create(const std::string& dir) {
  if (int err = make_dir(dir)) return os_failure(err);
  int fd = open_unlinked(dir);
  if (fd < 0) return os_failure(errno);
  return std::unique_ptr<SpillFile>(new SpillFile(fd));
}

SpillFile::~SpillFile() {
  ::close(fd_);
}

Result<void> SpillFile::append(std::span<const std::span<const uint8_t>> pieces,
                               uint64_t free_floor) {
  uint64_t total = 0;
  for (const auto& p : pieces) total += p.size();
  struct statvfs fs {};
  if (::fstatvfs(fd_, &fs) == 0 && uint64_t{fs.f_bavail} * fs.f_frsize < total + free_floor) {
    return os_failure(ENOSPC);
  }
  std::vector<iovec> iov;
  iov.reserve(std::min<size_t>(pieces.size(), IOV_MAX));
  uint64_t at = written_;
  size_t next = 0;  // the first piece not yet in `iov`
  size_t skip = 0;  // bytes of `iov`'s first entry already written
  while (next < pieces.size() || !iov.empty()) {
    while (next < pieces.size() && iov.size() < IOV_MAX) {
      const auto& p = pieces[next++];
      if (!p.empty()) iov.push_back({const_cast<uint8_t*>(p.data()), p.size()});
    }
    if (iov.empty()) break;
    iov.front().iov_base = static_cast<uint8_t*>(iov.front().iov_base) + skip;
    iov.front().iov_len -= skip;
    skip = 0;
    const ssize_t n =
        ::pwritev(fd_, iov.data(), static_cast<int>(iov.size()), static_cast<off_t>(at));
    if (n < 0 && errno == EINTR) continue;
    if (n < 0) return os_failure(errno);
    if (n == 0) return os_failure(ENOSPC);
    at += static_cast<uint64_t>(n);
    // Drop what was written whole; a part-written entry goes first next time.
    size_t done = static_cast<size_t>(n), k = 0;
    while (k < iov.size() && done >= iov[k].iov_len) done -= iov[k++].iov_len;
    iov.erase(iov.begin(), iov.begin() + static_cast<ptrdiff_t>(k));
    skip = done;
  }
  written_ = at;
  return {};
}

Result<size_t> SpillFile::read(std::span<uint8_t> out) {
  const size_t want = static_cast<size_t>(std::min<uint64_t>(out.size(), pending()));
  if (want == 0) return size_t{0};
  for (;;) {
    const ssize_t n = ::pread(fd_, out.data(), want, static_cast<off_t>(read_));
    if (n < 0 && errno == EINTR) continue;
    if (n < 0) return os_failure(errno);
    if (n == 0) return os_failure(EIO);  // shorter than what was written
    read_ += static_cast<uint64_t>(n);
    return static_cast<size_t>(n);
  }
}

uint64_t SpillFile::release_read() {
  const uint64_t before = occupied();
  if (pending() == 0) {
    // Everything was read back: the file starts over, empty.
    (void)::ftruncate(fd_, 0);
    written_ = read_ = released_ = 0;
    return before;
  }
  const uint64_t upto = read_ / kReleaseStep * kReleaseStep;
  if (!can_punch_ || upto <= released_) return 0;
  if (::fallocate(fd_, FALLOC_FL_PUNCH_HOLE | FALLOC_FL_KEEP_SIZE, static_cast<off_t>(released_),
                  static_cast<off_t>(upto - released_)) != 0) {
    can_punch_ = false;  // this file system keeps the space until the file is emptied
    return 0;
  }
  released_ = upto;
  return before - occupied();
}

}  // namespace detail

}  // namespace ostrel_tunnel_agent
