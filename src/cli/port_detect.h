// Finding the port a development server listens on: a guess from the command
// line before it starts, then the real listener in its process tree (pgrep
// walks the tree, lsof lists the listening TCP sockets).
#pragma once

#include <sys/types.h>

#include <cstdint>
#include <functional>
#include <optional>
#include <set>
#include <string>
#include <string_view>
#include <vector>

#include "cli/process.h"
#include "cli/timings.h"

namespace cli {

/// Runs a tool and returns its output; see `capture`. Injectable for tests.
using CaptureFn =
    std::function<std::string(const std::string& program, const std::vector<std::string>& args)>;

/// The real tools: `capture`, except that lsof's output is read whatever its
/// exit status (it exits 1 when a listed process vanished or is a zombie,
/// even after printing the listener).
std::string run_system_tool(const std::string& program, const std::vector<std::string>& args);

/// The process ids in one line-per-id tool output (blank-trimmed, unsigned
/// 32-bit decimal); other lines are skipped.
std::vector<uint32_t> parse_pid_lines(std::string_view output);

/// `root`, then every descendant once, in discovery order. The tree is walked
/// depth first from the most recently found process (`pgrep -P <pid>`).
std::vector<uint32_t> descendant_pids(uint32_t root, const CaptureFn& run = run_system_tool);

/// The ports in lsof's listing: for each line, the first word after its last
/// ":" as an unsigned 16-bit number.
std::set<uint16_t> parse_listen_ports(std::string_view lsof_output);

/// The port guessed from the command line, then `port_env` (the value of
/// PORT, when set), then the tool's name; 3000 when nothing matches.
uint16_t detect_port_hint(std::string_view program, const std::vector<std::string>& args,
                          std::optional<std::string_view> port_env);
/// The same, reading PORT from the environment.
uint16_t detect_port_hint(std::string_view program, const std::vector<std::string>& args);

/// Chooses from one pass's candidates: the hint when present, else the
/// smallest port other than 9229 (the debugger's).
std::optional<uint16_t> choose_port(const std::set<uint16_t>& candidates, uint16_t hint);

/// Watches the child's process tree until one of its processes listens on a
/// TCP port (that port), or gives none when the child exits, `stop` returns
/// true or `timings.detect_window` passes.
std::optional<uint16_t> detect_port_from_child(
    ChildProcess& child, uint16_t hint, const Timings& timings,
    const CaptureFn& run = run_system_tool,
    const std::function<bool()>& stop = [] { return false; });

}  // namespace cli
