// Detached worker threads whose panics are reported, never propagated.
#pragma once

#include <functional>

namespace platform {

/// Starts `body` on a new detached thread; a panic inside it is reported
/// and ends only that thread. Returns false when the thread could not be
/// started (the body is then not run).
bool spawn_detached(std::function<void()> body);

}  // namespace platform
