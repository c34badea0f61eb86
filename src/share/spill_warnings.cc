#include "share/spill_warnings.h"

#include <fmt/format.h>

namespace share {

std::optional<std::string> SpillWarnings::line(ostrel_tunnel_agent::SpillCause cause,
                                               std::string_view detail, Clock::time_point now) {
  uint64_t unlogged = 0;
  {
    std::lock_guard lock(mutex_);
    PerCause& c = causes_.at(static_cast<size_t>(cause));
    if (c.logged && now - *c.logged < every_) {
      ++c.unlogged;
      return std::nullopt;
    }
    c.logged = now;
    unlogged = std::exchange(c.unlogged, 0);
  }
  // The tunnel library's own prefix says nothing here.
  if (detail.starts_with("spill file: ")) detail.remove_prefix(12);
  std::string text = fmt::format(
      "share stream reset, its data could not wait on disk: {} (dir={} bound={} MiB "
      "free_floor={} MiB)",
      ostrel_tunnel_agent::describe(cause), dir_, limit_ >> 20, floor_ >> 20);
  if (!detail.empty()) text += fmt::format(": {}", detail);
  if (unlogged > 0) text += fmt::format(" ({} more since the last such line)", unlogged);
  return text;
}

}  // namespace share
