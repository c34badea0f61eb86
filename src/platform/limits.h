// The process's open-file limit.
#pragma once

#include <sys/resource.h>

#include <optional>

namespace platform {

/// Default target for the open-file soft limit (Linux has no per-process
/// maximum to ask for).
inline constexpr rlim_t kDefaultOpenFileTarget = 10240;

/// The soft limit to set, given the current limits and a target: the target
/// capped at the hard limit, or none when the soft limit is already at or
/// above that (the limit is never lowered).
std::optional<rlim_t> raised_soft_limit(rlim_t soft, rlim_t hard, rlim_t target);

/// Raises the open-file soft limit towards `target`; returns the new soft
/// limit when it was raised, none when it was left alone or could not be
/// changed.
std::optional<rlim_t> raise_open_file_limit(rlim_t target = kDefaultOpenFileTarget);

}  // namespace platform
