/*
 * Runs a body on a detached std::thread through run_catching, turning a failed start into false.
 */
#include "platform/threads.h"

#include <system_error>
#include <thread>

#include "platform/panic.h"

namespace platform {

bool spawn_detached(std::function<void()> body) {
  try {
    std::thread([body = std::move(body)] { run_catching(body); }).detach();
    return true;
  } catch (const std::system_error&) {
    return false;
  }
}

}  // namespace platform
