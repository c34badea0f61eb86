/*
 * Works out and applies a higher open-file soft limit, within the hard limit the system allows.
 */
#include "platform/limits.h"

namespace platform {

std::optional<rlim_t> raised_soft_limit(rlim_t soft, rlim_t hard, rlim_t target) {
  // With soft 1024, hard 4096 and target 10240, the result is 4096.
  if (hard != RLIM_INFINITY && hard < target) target = hard;
  if (soft != RLIM_INFINITY && soft < target) return target;
  return std::nullopt;
}

std::optional<rlim_t> raise_open_file_limit(rlim_t target) {
  rlimit lim{};
  if (::getrlimit(RLIMIT_NOFILE, &lim) != 0) return std::nullopt;
  auto soft = raised_soft_limit(lim.rlim_cur, lim.rlim_max, target);
  if (!soft) return std::nullopt;
  lim.rlim_cur = *soft;
  if (::setrlimit(RLIMIT_NOFILE, &lim) != 0) return std::nullopt;
  return soft;
}

}  // namespace platform
