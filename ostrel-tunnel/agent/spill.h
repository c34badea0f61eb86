// Room on disk for relay data that waits for a slow local side. The
// protocol has no flow control, so what a stream's local side has not taken
// yet waits in the agent; past the stream's memory bound it waits in an
// unlinked temporary file of the stream's own, read back in order.
#pragma once

#include <cstdint>
#include <functional>
#include <memory>
#include <mutex>
#include <span>
#include <string>
#include <string_view>
#include <vector>

#include "shared/error.h"

namespace ostrel_tunnel_agent {

using ostrel_tunnel_shared::Result;

/// Why a stream's data could not wait on disk; the stream is reset.
enum class SpillCause {
  kDirectory,     // the directory cannot be made, or is not safe to use
  kNoDescriptor,  // the process has no file descriptor left
  kFreeFloor,     // the file system would be left with less than the floor free
  kDiskBound,     // what all streams hold on disk has reached the capacity
  kWrite,         // writing the file failed (a full disk, an I/O error)
  kRead,          // reading the file back failed
};

/// A few words for the cause: "the directory cannot be used", ...
std::string_view describe(SpillCause cause);

struct SpillFailure {
  SpillCause cause;
  std::string text;  // "spill file: " and what went wrong
};

/// Tells the budget's owner of a stream reset for want of room on disk:
/// the cause and, where there is one, the error's text. Called on the
/// agent's threads, under no lock of the agent's; it must not wait.
using SpillReport = std::function<void(SpillCause cause, const std::string& detail)>;

/// Where streams' temporary files go and how much they may hold on disk,
/// shared by the agents of a process so that all shares together stay
/// within one bound. Thread-safe.
class SpillBudget {
 public:
  /// Files go into `dir` (created, mode 0700, when first needed). All of
  /// them together hold at most `capacity` bytes; a write that would leave
  /// the file system less than `free_floor` bytes free fails as a full disk
  /// would. Every stream reset for want of room on disk goes to `report`.
  SpillBudget(std::string dir, uint64_t capacity, uint64_t free_floor, SpillReport report = {})
      : dir_(std::move(dir)),
        capacity_(capacity),
        free_floor_(free_floor),
        report_(std::move(report)) {}
  SpillBudget(const SpillBudget&) = delete;
  SpillBudget& operator=(const SpillBudget&) = delete;

  const std::string& dir() const { return dir_; }
  uint64_t capacity() const { return capacity_; }
  uint64_t free_floor() const { return free_floor_; }
  /// Bytes that all files hold now, and the most they have held together.
  uint64_t taken() const;
  uint64_t peak() const;

  /// Tells the owner that a stream is reset for `cause`.
  void refused(SpillCause cause, const std::string& detail = {}) const {
    if (report_) report_(cause, detail);
  }

  /// One stream's share of the room; leaves the budget when destroyed.
  class Holder {
   public:
    ~Holder();
    Holder(const Holder&) = delete;
    Holder& operator=(const Holder&) = delete;
    uint64_t bytes() const;

   private:
    friend class SpillBudget;
    Holder(SpillBudget& budget, std::function<void()> reset)
        : budget_(budget), reset_(std::move(reset)) {}
    SpillBudget& budget_;
    std::function<void()> reset_;
    uint64_t bytes_ = 0;      // guarded by the budget's mutex
    bool reclaimed_ = false;  // its stream is being reset: its bytes are back already
  };

  /// A share for a stream that starts spilling; `reset` (any thread; it must
  /// only hand the work to the stream's own executor) ends that stream when
  /// the budget takes its room back. The budget must outlive the holder.
  std::unique_ptr<Holder> enroll(std::function<void()> reset);
  /// Takes `n` more bytes for `h`. While that would pass the capacity, the
  /// holder holding the most is reset and its bytes are taken back at once;
  /// false, with nothing taken, when that holder is `h` itself (it holds at
  /// least as much as any other), or when `n` alone passes the capacity.
  /// Either way the reset is reported as kDiskBound.
  bool take(Holder& h, uint64_t n);
  /// Gives back `n` of the bytes `h` took.
  void give_back(Holder& h, uint64_t n);

 private:
  const std::string dir_;
  const uint64_t capacity_;
  const uint64_t free_floor_;
  const SpillReport report_;
  mutable std::mutex mutex_;
  std::vector<Holder*> holders_;
  uint64_t taken_ = 0;
  uint64_t peak_ = 0;
};

namespace detail {

template <typename T>
using SpillResult = tl::expected<T, SpillFailure>;

/// Opens the directory `path`, making what is missing of it (the directory
/// itself with mode 0700), one name at a time, each opened relative to the
/// directory before it and never reopened by name, so that no one can swap
/// a name for a link between a check and its use. Every directory passed
/// through and every link followed on the way must be the user's or
/// root's: another user could swap the names in a directory of theirs.
/// The directory itself must be the user's own, not reached through a link
/// of its own name, and not writable by the group or others. Returns an
/// O_PATH descriptor (close-on-exec) for the caller to close. Errors:
/// kDirectory ("spill file: <path>: <why>"), kNoDescriptor.
SpillResult<int> open_spill_dir(const std::string& path);

/// An unlinked file (mode 0600, close-on-exec) in the directory `dirfd`:
/// O_TMPFILE when `tmpfile` and the file system has it; else a file made
/// there under a random name and unlinked at once. -1 with errno set on
/// failure.
int open_unlinked_at(int dirfd, bool tmpfile = true);

/// An unlinked temporary file (close-on-exec) that bytes are appended to and
/// read back from in order. Its space is given back to the file system as it
/// is read: in whole steps of `kReleaseStep` while it is being read, and all
/// of it once everything written has been read.
class SpillFile {
 public:
  static constexpr uint64_t kReleaseStep = uint64_t{1} << 20;

  /// A new file in `dir` (see open_spill_dir). Errors: kDirectory,
  /// kNoDescriptor, kWrite (the file cannot be made there).
  static SpillResult<std::unique_ptr<SpillFile>> create(const std::string& dir);
  ~SpillFile();
  SpillFile(const SpillFile&) = delete;
  SpillFile& operator=(const SpillFile&) = delete;

  /// Appends `pieces` in order, all or nothing as far as reading back goes.
  /// Errors: kFreeFloor when the file system would be left with less than
  /// `free_floor` bytes free, kWrite on a write error.
  SpillResult<void> append(std::span<const std::span<const uint8_t>> pieces, uint64_t free_floor);
  /// Reads up to `out.size()` of the bytes not read yet; 0 when there are
  /// none. Error: kRead.
  SpillResult<size_t> read(std::span<uint8_t> out);
  /// Bytes written and not read yet.
  uint64_t pending() const { return written_ - read_; }
  /// Bytes the file takes on disk (written, less what was given back).
  uint64_t occupied() const { return written_ - released_; }
  /// Gives back what has been read, as far as it can; returns how much
  /// `occupied` fell.
  uint64_t release_read();

 private:
  explicit SpillFile(int fd) : fd_(fd) {}
  int fd_;
  uint64_t written_ = 0, read_ = 0, released_ = 0;
  bool can_punch_ = true;
};

}  // namespace detail

}  // namespace ostrel_tunnel_agent
