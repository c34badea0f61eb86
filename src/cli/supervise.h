// Supervising the user's command: wait for it to end, and on SIGINT, SIGTERM
// or SIGHUP remove its route and end its whole process tree.
#pragma once

#include <atomic>
#include <functional>
#include <memory>
#include <string>
#include <string_view>
#include <tl/expected.hpp>
#include <vector>

#include "cli/api_client.h"
#include "cli/port_detect.h"
#include "cli/process.h"
#include "cli/route_claim.h"
#include "cli/signals.h"
#include "cli/timings.h"

namespace cli {

/// The system tools supervision runs; injectable for tests.
struct Tools {
  CaptureFn capture = run_system_tool;
  std::function<void(const std::string&, const std::vector<std::string>&)> run = run_tool;
};

struct Supervision {
  RouteClaim& route;
  Timings timings;
  Tools tools;
};

/// Makes the launcher the reaper of orphans from its children's trees, so a
/// process whose parent ended before it can still be found (with `pgrep -P`
/// on the launcher) and ended during clean-up. Call after the application
/// was started and before the command is.
void adopt_orphans();

/// Counts delivered SIGINT, SIGTERM and SIGHUP signals.
using SignalCount = std::shared_ptr<std::atomic<int>>;

/// Registers the counter with `signals`; from then on these signals no
/// longer end the launcher. Error: "kestrav could not install signal handler: ...".
tl::expected<SignalCount, std::string> install_interrupts(SignalSource& signals);

/// Waits for the child to exit and returns its raw wait status. Once a
/// signal has been counted: release the route (`RouteClaim::release`), send SIGTERM to the tree
/// (the last-found descendant first, the child last) and wait until the child and any orphan it
/// left behind are gone. A further signal, or `kill_grace` without an end, sends SIGKILL to
/// whatever is left. Error: "kestrav could not wait for \"<program>\": ...".
tl::expected<int, std::string> wait_for_child(ChildProcess& child, std::string_view program,
                                              const SignalCount& count, const Supervision& s);

}  // namespace cli
