/*
 * Waits for the command and, once a signal is counted, takes down its whole process tree. The
 * signal thread only raises a shared counter; wait_for_child polls it along with the child's
 * status. Clean-up releases the route first, then sends SIGTERM, then SIGKILL to what remains, and
 * returns the command's own status when neither it nor an orphan is left. Finding orphans relies
 * on adopt_orphans having run before the spawn.
 */
#include "cli/supervise.h"

#include <fmt/format.h>
#include <sys/prctl.h>
#include <sys/wait.h>
#include <unistd.h>

#include <algorithm>
#include <atomic>
#include <memory>
#include <thread>

namespace cli {
namespace {

using Clock = std::chrono::steady_clock;

std::string wait_error(std::string_view program, const std::string& error) {
  return fmt::format("kestrav could not wait for \"{}\": {}", program, error);
}

// Our own children other than the command: orphans of its tree that we
// adopted. Zombies among them are reaped here and left out.
std::vector<uint32_t> live_orphans(pid_t child, const Tools& tools) {
  std::vector<uint32_t> live;
  auto self = std::to_string(::getpid());
  for (uint32_t pid : parse_pid_lines(tools.capture("pgrep", {"-P", self}))) {
    // The command is skipped before the waitpid below, which would otherwise reap it and take the
    // status that ChildProcess needs.
    if (static_cast<pid_t>(pid) == child) continue;
    int status = 0;
    if (::waitpid(static_cast<pid_t>(pid), &status, WNOHANG) == static_cast<pid_t>(pid)) continue;
    live.push_back(pid);
  }
  return live;
}

// Sends `signal` to each tree, leaves first, each root after its descendants.
void signal_trees(const std::vector<std::vector<uint32_t>>& trees, const char* signal,
                  const Tools& tools) {
  for (const auto& tree : trees) {
    // For the tree 10, 11, 13 the order is 13, 11, 10.
    for (auto it = tree.rbegin(); it != tree.rend(); ++it) {
      tools.run("kill", {signal, std::to_string(*it)});
    }
  }
}

}  // namespace

void adopt_orphans() {
  ::prctl(PR_SET_CHILD_SUBREAPER, 1, 0, 0, 0);
}

tl::expected<SignalCount, std::string> install_interrupts(SignalSource& source) {
  // Shared ownership, because the installed callback may outlive the caller: the system signal
  // thread keeps it until the process ends.
  auto count = std::make_shared<std::atomic<int>>(0);
  auto installed = source.install([count] { count->fetch_add(1); });
  if (!installed) {
    return tl::unexpected("kestrav could not install signal handler: " + installed.error());
  }
  return count;
}

tl::expected<int, std::string> wait_for_child(ChildProcess& child, std::string_view program,
                                              const SignalCount& signals, const Supervision& s) {
  for (;;) {
    // Checked before the child's status, so a signal counted during port detection leads to the
    // clean-up even if the command has exited since.
    if (signals->load() > 0) break;
    auto exited = child.try_wait();
    if (!exited) return tl::unexpected(wait_error(program, exited.error()));
    if (*exited) return **exited;
    std::this_thread::sleep_for(s.timings.poll_period);
  }

  // Clean-up after a signal.
  s.route.release();
  // All trees are collected before the first signal goes out: once a parent dies, its children are
  // re-parented and a walk from the old root would miss them.
  std::vector<std::vector<uint32_t>> trees;
  for (uint32_t orphan : live_orphans(child.pid(), s.tools)) {
    trees.push_back(descendant_pids(orphan, s.tools.capture));
  }
  trees.push_back(descendant_pids(static_cast<uint32_t>(child.pid()), s.tools.capture));
  signal_trees(trees, "-TERM", s.tools);

  auto started = Clock::now();
  for (;;) {
    auto exited = child.try_wait();
    if (!exited) return tl::unexpected(wait_error(program, exited.error()));
    // Listed after the status check: children left by a command that has just exited are ours by
    // now and keep the loop going.
    auto orphans = live_orphans(child.pid(), s.tools);
    if (*exited && orphans.empty()) return **exited;

    // A second signal skips the rest of the grace period.
    if (signals->load() > 1 || Clock::now() - started >= s.timings.kill_grace) {
      // Whatever still runs gets SIGKILL, found afresh on every pass.
      trees.clear();
      for (uint32_t orphan : orphans) trees.push_back(descendant_pids(orphan, s.tools.capture));
      // A reaped command's id may already belong to another process, so it is no longer a target.
      if (!*exited)
        trees.push_back(descendant_pids(static_cast<uint32_t>(child.pid()), s.tools.capture));
      signal_trees(trees, "-KILL", s.tools);
    }
    std::this_thread::sleep_for(s.timings.poll_period);
  }
}

}  // namespace cli
