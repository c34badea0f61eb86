/*
 * Turns stream resets and refusals into log text at a limited rate. Both formatters first pass the
 * record of their cause to `turn`, which either counts the event and yields nothing, or opens a
 * new interval and hands over the count so far. Nothing is logged here: the text goes back to the
 * caller.
 */
#include "share/spill_warnings.h"

#include <fmt/format.h>

namespace share {

std::optional<uint64_t> SpillWarnings::turn(PerCause& c, Clock::time_point now) {
  std::lock_guard lock(mutex_);
  // Suppressed events leave `logged` alone, so a steady run of them cannot postpone the next line.
  // With `every_` at 60 s, events at 0, 10 and 59 s give 0, none, none; one at 60 s gives 2.
  if (c.logged && now - *c.logged < every_) {
    ++c.unlogged;
    return std::nullopt;
  }
  c.logged = now;
  return std::exchange(c.unlogged, 0);
}

std::optional<std::string> SpillWarnings::line(ostrel_tunnel_agent::SpillCause cause,
                                               std::string_view detail, Clock::time_point now) {
  auto unlogged = turn(causes_.at(static_cast<size_t>(cause)), now);
  if (!unlogged) return std::nullopt;
  // The tunnel library's own prefix says nothing here.
  if (detail.starts_with("spill file: ")) detail.remove_prefix(12);
  // Formatted after `turn` has released the mutex; the shift rounds bytes down to whole MiB.
  std::string text = fmt::format(
      "share stream reset, its data could not wait on disk: {} (dir={} bound={} MiB "
      "free_floor={} MiB)",
      ostrel_tunnel_agent::describe(cause), dir_, limit_ >> 20, floor_ >> 20);
  if (!detail.empty()) text += fmt::format(": {}", detail);
  if (*unlogged > 0) text += fmt::format(" ({} more since the last such line)", *unlogged);
  return text;
}

std::optional<std::string> SpillWarnings::refused_line(ostrel_tunnel_agent::StreamRefusal why,
                                                       uint64_t bound, std::string_view detail,
                                                       Clock::time_point now) {
  using ostrel_tunnel_agent::StreamRefusal;
  auto unlogged = turn(refusals_.at(static_cast<size_t>(why)), now);
  if (!unlogged) return std::nullopt;
  std::string text =
      fmt::format("share stream refused: {} ({})", ostrel_tunnel_agent::describe(why),
                  why == StreamRefusal::kSocket ? fmt::format("open-file limit {}", bound)
                                                : fmt::format("bound={} streams", bound));
  if (!detail.empty()) text += fmt::format(": {}", detail);
  if (*unlogged > 0) text += fmt::format(" ({} more since the last such line)", *unlogged);
  return text;
}

}  // namespace share
