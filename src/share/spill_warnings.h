// The log's word on public streams reset for want of room on disk. The
// tunnel agent reports each such reset with its cause (the spill directory
// rejected, no descriptor left, the free-space floor or the disk bound
// reached, a write or a read back failing); a user who sees uploads cut
// finds the reason in the log file, without a line per stream.
#pragma once

#include <array>
#include <chrono>
#include <cstdint>
#include <mutex>
#include <optional>
#include <string>
#include <string_view>

#include "agent/spill.h"

namespace share {

class SpillWarnings {
 public:
  using Clock = std::chrono::steady_clock;

  /// Lines name `dir`, the bound `limit` on what all shares keep there and
  /// the free space `floor` left on its file system; one line per cause at
  /// most every `every`.
  SpillWarnings(std::string dir, uint64_t limit, uint64_t floor, std::chrono::milliseconds every)
      : dir_(std::move(dir)), limit_(limit), floor_(floor), every_(every) {}

  /// The WARN line for a stream reset for `cause` at `now` ("share stream
  /// reset, its data could not wait on disk: <cause> (dir=<dir> bound=<N>
  /// MiB free_floor=<M> MiB): <detail> (<K> more since the last such
  /// line)"), or none while a line of that cause is younger than `every`.
  /// Thread-safe.
  std::optional<std::string> line(ostrel_tunnel_agent::SpillCause cause, std::string_view detail,
                                  Clock::time_point now);

 private:
  struct PerCause {
    std::optional<Clock::time_point> logged;
    uint64_t unlogged = 0;  // resets since that line
  };

  const std::string dir_;
  const uint64_t limit_, floor_;
  const std::chrono::milliseconds every_;
  std::mutex mutex_;
  std::array<PerCause, 6> causes_;  // by SpillCause
};

}  // namespace share
