/*
 * Keeps relay bytes on disk for streams whose local side is slow, and keeps count of the room they
 * take. The two halves do not call each other: SpillBudget counts bytes per holder under one mutex
 * and picks which stream gives way, while SpillFile moves the bytes and tracks three offsets of
 * its own. A caller therefore has to pair appends with take, and the amount release_read returns
 * with give_back. Creating a file first walks to the directory name by name, checking owners, then
 * opens a file there that has no name left.
 */
#include "agent/spill.h"

#include <fcntl.h>
#include <sys/random.h>
#include <sys/stat.h>
#include <sys/statvfs.h>
#include <sys/uio.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <climits>
#include <deque>
#include <utility>

namespace ostrel_tunnel_agent {

namespace {

constexpr int kMaxLinks = 40;  // as the kernel allows in one path

std::string os_text(int err) {
  return ostrel_tunnel_shared::error_text({err, std::system_category()});
}

tl::unexpected<SpillFailure> failure(SpillCause cause, std::string why) {
  return tl::unexpected<SpillFailure>(SpillFailure{cause, "spill file: " + std::move(why)});
}

tl::unexpected<SpillFailure> os_failure(SpillCause cause, int err) {
  // Running out of descriptors can strike any open, so it overrides the cause the caller named.
  if (err == EMFILE || err == ENFILE) cause = SpillCause::kNoDescriptor;
  return failure(cause, os_text(err));
}

// A descriptor closed when it goes out of scope.
class Fd {
 public:
  explicit Fd(int fd = -1) : fd_(fd) {}
  ~Fd() {
    if (fd_ >= 0) ::close(fd_);
  }
  Fd(const Fd&) = delete;
  Fd& operator=(const Fd&) = delete;
  Fd(Fd&& o) noexcept : fd_(o.release()) {}
  // The swap leaves the old descriptor in `o`, which closes it when it is destroyed.
  Fd& operator=(Fd&& o) noexcept {
    std::swap(fd_, o.fd_);
    return *this;
  }
  int get() const { return fd_; }
  int release() { return std::exchange(fd_, -1); }

 private:
  int fd_;
};

bool trusted_owner(const struct stat& st) {
  return st.st_uid == 0 || st.st_uid == ::geteuid();
}

// The names of `path` in order, without empty ones and ".".
void push_names(std::string_view path, std::deque<std::string>& names, bool in_front) {
  std::vector<std::string> found;
  // A missing slash is clamped to the end of the path, so `at` becomes size + 1 and the loop ends.
  // "/var//tmp/." gives "var" and "tmp"; ".." is kept as an ordinary name.
  for (size_t at = 0; at <= path.size();) {
    size_t slash = std::min(path.find('/', at), path.size());
    std::string_view name = path.substr(at, slash - at);
    if (!name.empty() && name != ".") found.emplace_back(name);
    at = slash + 1;
  }
  names.insert(in_front ? names.begin() : names.end(), found.begin(), found.end());
}

}  // namespace

std::string_view describe(SpillCause cause) {
  switch (cause) {
    case SpillCause::kDirectory:
      return "the spill directory cannot be used";
    case SpillCause::kNoDescriptor:
      return "no file descriptor is left";
    case SpillCause::kFreeFloor:
      return "the file system's free-space floor is reached";
    case SpillCause::kDiskBound:
      return "the bound on disk is reached";
    case SpillCause::kWrite:
      return "writing a spill file failed";
    case SpillCause::kRead:
      return "reading a spill file back failed";
  }
  return "unknown";
}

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
  // take walks the raw pointers in this list, so a holder must leave it before its memory goes.
  std::erase(budget_.holders_, this);
}

std::unique_ptr<SpillBudget::Holder> SpillBudget::enroll(std::function<void()> reset) {
  std::unique_ptr<Holder> h(new Holder(*this, std::move(reset)));
  // Taken after `h` exists: should push_back throw, the lock is released before the holder's
  // destructor asks for the same mutex.
  std::lock_guard lock(mutex_);
  holders_.push_back(h.get());
  return h;
}

bool SpillBudget::take(Holder& h, uint64_t n) {
  std::vector<std::function<void()>> resets;
  bool ok = true;
  bool given_way = false;  // `h` itself was reset already: nothing new to tell
  {
    std::lock_guard lock(mutex_);
    given_way = h.reclaimed_;
    ok = !h.reclaimed_ && n <= capacity_;
    // Each round empties the largest holder. With a capacity of 100, A at 60 and B at 30, B asking
    // for 20 would make 110, so A is reclaimed, the total falls to 30 and then rises to 50.
    while (ok && taken_ + n > capacity_) {
      Holder* most = &h;
      for (Holder* other : holders_) {
        // Strictly greater, so on a tie with `h` it is `h` that fails and no other stream is
        // reset.
        if (!other->reclaimed_ && other->bytes_ > most->bytes_) most = other;
      }
      if (most == &h) {
        ok = false;
        break;
      }
      most->reclaimed_ = true;
      taken_ -= most->bytes_;
      most->bytes_ = 0;
      // Copied, since the holder may be destroyed by its own stream once the lock is released.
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
  // One report per call, however many holders were reset.
  if (!resets.empty() || (!ok && !given_way)) refused(SpillCause::kDiskBound);
  return ok;
}

void SpillBudget::give_back(Holder& h, uint64_t n) {
  std::lock_guard lock(mutex_);
  // A reclaimed holder's bytes have already left the total; its stream may still call this before
  // it learns of the reset.
  if (h.reclaimed_) return;
  // Clamped so that neither unsigned counter can wrap below zero.
  n = std::min(n, h.bytes_);
  h.bytes_ -= n;
  taken_ -= n;
}

namespace detail {

SpillResult<int> open_spill_dir(const std::string& path) {
  // Where the walk is: for the error texts; a link's relative target
  // continues from there.
  std::string at = path.starts_with('/') ? "/" : ".";
  auto os_failure_at = [](const std::string& where, int err) {
    auto f = os_failure(SpillCause::kDirectory, err);
    f.value().text = "spill file: " + where + ": " + os_text(err);
    return f;
  };
  auto refused = [](const std::string& where, std::string_view why) {
    return failure(SpillCause::kDirectory, where + ": " + std::string(why));
  };
  // Shared by the whole walk: when the loop ends it describes the directory open in `dir`, which
  // the last two checks rely on.
  struct stat st {};
  auto open_start = [&](const std::string& start) -> SpillResult<Fd> {
    Fd fd(::open(start.c_str(), O_PATH | O_DIRECTORY | O_CLOEXEC));
    if (fd.get() < 0 || ::fstat(fd.get(), &st) != 0) return os_failure_at(start, errno);
    if (!trusted_owner(st)) return refused(start, "another user's");
    return fd;
  };
  auto start = open_start(at);
  if (!start) return tl::unexpected(std::move(start.error()));
  Fd dir = std::move(*start);
  std::deque<std::string> names;
  push_names(path, names, false);
  int links = 0;
  while (!names.empty()) {
    const std::string name = std::move(names.front());
    names.pop_front();
    // Names from a link's target go in front of the rest, so this is true only for the final name
    // of `path` itself.
    const bool last = names.empty();
    const std::string here = at == "/" ? "/" + name : at + "/" + name;
    Fd next(::openat(dir.get(), name.c_str(), O_PATH | O_NOFOLLOW | O_CLOEXEC));
    if (next.get() < 0 && errno == ENOENT) {
      // Made when missing; one made meanwhile by someone else is looked at
      // like any other.
      if (::mkdirat(dir.get(), name.c_str(), last ? 0700 : 0777) != 0 && errno != EEXIST) {
        return os_failure_at(here, errno);
      }
      // `next` held -1, so the swap closes nothing and errno from this open is still intact for
      // the check below.
      next = Fd(::openat(dir.get(), name.c_str(), O_PATH | O_NOFOLLOW | O_CLOEXEC));
    }
    if (next.get() < 0 || ::fstat(next.get(), &st) != 0) return os_failure_at(here, errno);
    if (!trusted_owner(st)) return refused(here, "another user's");
    if (S_ISLNK(st.st_mode)) {
      if (last) return refused(here, "a link");
      if (++links > kMaxLinks) return os_failure_at(here, ELOOP);
      // The target of the very link looked at, whatever the name holds now.
      std::string target(PATH_MAX, '\0');
      const ssize_t n = ::readlinkat(next.get(), "", target.data(), target.size());
      if (n < 0) return os_failure_at(here, errno);
      target.resize(static_cast<size_t>(n));
      // For "/a/b" where a links to "c/d", the names left become c, d, b. A relative target goes
      // on from `dir`, which has not moved; an absolute one starts again at the root.
      push_names(target, names, true);
      if (target.starts_with('/')) {
        at = "/";
        auto root = open_start(at);
        if (!root) return tl::unexpected(std::move(root.error()));
        dir = std::move(*root);
      }
      continue;
    }
    if (!S_ISDIR(st.st_mode)) return refused(here, "not a directory");
    at = here;
    dir = std::move(next);
  }
  // Stricter than on the way here: a directory owned by root may be passed through, but not used
  // by another user.
  if (st.st_uid != ::geteuid()) return refused(at, "not the user's own");
  // Mode 0755 passes; 0775 has the group's write bit and is refused.
  if ((st.st_mode & (S_IWGRP | S_IWOTH)) != 0) return refused(at, "writable by others");
  return dir.release();
}

int open_unlinked_at(int dirfd, bool tmpfile) {
  if (tmpfile) {
    int fd = ::openat(dirfd, ".", O_TMPFILE | O_RDWR | O_CLOEXEC, 0600);
    // These three errors mean O_TMPFILE is not supported here, so the named way is tried; any
    // other error is returned with errno as it stands.
    if (fd >= 0 || (errno != EOPNOTSUPP && errno != EISDIR && errno != EINVAL)) return fd;
  }
  // Without O_TMPFILE: a new name of its own, never an existing file or a
  // link, gone at once.
  for (int attempt = 0; attempt < 100; ++attempt) {
    uint8_t random[8];
    if (::getrandom(random, sizeof random, 0) != sizeof random) return -1;
    std::string name = "ostrel-spill-";
    for (uint8_t b : random) name += "0123456789abcdefghijklmnopqrstuv"[b % 32];
    int fd =
        ::openat(dirfd, name.c_str(), O_CREAT | O_EXCL | O_RDWR | O_NOFOLLOW | O_CLOEXEC, 0600);
    if (fd < 0 && errno == EEXIST) continue;
    if (fd >= 0) ::unlinkat(dirfd, name.c_str(), 0);
    return fd;
  }
  errno = EEXIST;
  return -1;
}

SpillResult<std::unique_ptr<SpillFile>> SpillFile::create(const std::string& dir) {
  auto opened = open_spill_dir(dir);
  if (!opened) return tl::unexpected(std::move(opened.error()));
  Fd dirfd(*opened);
  int fd = open_unlinked_at(dirfd.get());
  if (fd < 0) return os_failure(SpillCause::kWrite, errno);
  return std::unique_ptr<SpillFile>(new SpillFile(fd));
}

// The file has no name, so closing its descriptor also frees its space.
SpillFile::~SpillFile() {
  ::close(fd_);
}

SpillResult<void> SpillFile::append(std::span<const std::span<const uint8_t>> pieces,
                                    uint64_t free_floor) {
  uint64_t total = 0;
  for (const auto& p : pieces) total += p.size();
  struct statvfs fs {};
  // When the free space cannot be learned, the write goes ahead without the floor check.
  if (::fstatvfs(fd_, &fs) == 0) {
    // Bytes that do not fit at all fail as a full disk; bytes that fit but
    // would pass the floor, as the floor.
    const uint64_t free = uint64_t{fs.f_bavail} * fs.f_frsize;
    // Must come before the floor check, whose subtraction would wrap otherwise. With 100 free and
    // a floor of 80, 120 bytes fail as kWrite and 30 bytes as kFreeFloor, since 70 would be left.
    if (free < total) return failure(SpillCause::kWrite, os_text(ENOSPC));
    if (free - total < free_floor) return failure(SpillCause::kFreeFloor, os_text(ENOSPC));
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
    // Reached when the pieces left were all empty.
    if (iov.empty()) break;
    iov.front().iov_base = static_cast<uint8_t*>(iov.front().iov_base) + skip;
    iov.front().iov_len -= skip;
    // Cleared before the write, so a retry after EINTR does not move the first entry forward
    // twice.
    skip = 0;
    const ssize_t n =
        ::pwritev(fd_, iov.data(), static_cast<int>(iov.size()), static_cast<off_t>(at));
    if (n < 0 && errno == EINTR) continue;
    if (n < 0) return os_failure(SpillCause::kWrite, errno);
    // Treated as a full disk; going round again could loop forever without progress.
    if (n == 0) return os_failure(SpillCause::kWrite, ENOSPC);
    at += static_cast<uint64_t>(n);
    // Drop what was written whole; a part-written entry goes first next time.
    size_t done = static_cast<size_t>(n), k = 0;
    while (k < iov.size() && done >= iov[k].iov_len) done -= iov[k++].iov_len;
    iov.erase(iov.begin(), iov.begin() + static_cast<ptrdiff_t>(k));
    // With entries of 10, 20 and 30 bytes and 25 written, the first is dropped and 15 remain, so
    // the next write starts 15 bytes into the second.
    skip = done;
  }
  // Moved only once everything is written. After a failure the offset stays, so a partial write is
  // never read back and the next append writes over it.
  written_ = at;
  return {};
}

SpillResult<size_t> SpillFile::read(std::span<uint8_t> out) {
  const size_t want = static_cast<size_t>(std::min<uint64_t>(out.size(), pending()));
  // Returned before pread, where a result of 0 counts as an error.
  if (want == 0) return size_t{0};
  for (;;) {
    const ssize_t n = ::pread(fd_, out.data(), want, static_cast<off_t>(read_));
    if (n < 0 && errno == EINTR) continue;
    if (n < 0) return os_failure(SpillCause::kRead, errno);
    if (n == 0) return os_failure(SpillCause::kRead, EIO);  // shorter than what was written
    read_ += static_cast<uint64_t>(n);
    // May be less than was asked for; the next call goes on from the new offset.
    return static_cast<size_t>(n);
  }
}

uint64_t SpillFile::release_read() {
  const uint64_t before = occupied();
  if (pending() == 0) {
    // Everything was read back: the file starts over, empty.
    (void)::ftruncate(fd_, 0);
    // Offsets restart together with the emptied file, so the next append writes from 0.
    written_ = read_ = released_ = 0;
    return before;
  }
  // Rounded down to a whole step: with 2.5 MiB read and 1 MiB released, the hole covers the second
  // MiB and 1 MiB is returned.
  const uint64_t upto = read_ / kReleaseStep * kReleaseStep;
  if (!can_punch_ || upto <= released_) return 0;
  // Keeping the size leaves the offsets of unread bytes unchanged.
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
