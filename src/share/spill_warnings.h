// The log's word on public streams reset for want of room on disk. The
// tunnel agent reports each such reset with its cause (the spill directory
// rejected, no descriptor left, the free-space floor or the disk bound
// reached, a write or a read back failing), and each stream it refused (a
// bound on streams at once reached, no socket); a user who sees uploads
// cut or visits fail finds the reason in the log file, without a line per
// stream.
#pragma once

#include <array>
#include <chrono>
#include <cstdint>
#include <mutex>
#include <optional>
#include <string>
#include <string_view>

#include "agent/agent.h"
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

  /// The WARN line for a stream refused for `why` at `now`, past `bound`
  /// ("share stream refused: <cause> (bound=<N> streams): <detail> (<K>
  /// more since the last such line)"; for a socket not opened, the bound is
  /// the open-file limit: "(open-file limit <N>)"), or none while a line of
  /// that cause is younger than `every`. Thread-safe.
  std::optional<std::string> refused_line(ostrel_tunnel_agent::StreamRefusal why, uint64_t bound,
                                          std::string_view detail, Clock::time_point now);

 private:
  struct PerCause {
    std::optional<Clock::time_point> logged;
    uint64_t unlogged = 0;  // resets since that line
  };
  // How many went unlogged since the last line of `c`, when a line is due
  // at `now`; none while the last one is younger than `every_`.
  std::optional<uint64_t> turn(PerCause& c, Clock::time_point now);

  const std::string dir_;
  const uint64_t limit_, floor_;
  const std::chrono::milliseconds every_;
  std::mutex mutex_;
  std::array<PerCause, 6> causes_;    // by SpillCause
  std::array<PerCause, 3> refusals_;  // by StreamRefusal
};

}  // namespace share
