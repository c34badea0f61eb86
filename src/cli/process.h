// Starting and waiting for the processes the launcher runs: the user's
// command, the system tools (pgrep, lsof, kill) and the application itself.
// Every child starts with default signal dispositions and an empty mask.
#pragma once

#include <sys/types.h>

#include <optional>
#include <string>
#include <tl/expected.hpp>
#include <vector>

namespace cli {

/// A started child process that the owner waits for. The status once seen is
/// kept, so asking again after the exit gives the same answer.
class ChildProcess {
 public:
  explicit ChildProcess(pid_t pid) : pid_(pid) {}
  pid_t pid() const { return pid_; }
  /// The raw wait status when the child has exited, none while it runs.
  tl::expected<std::optional<int>, std::string> try_wait();
  /// Blocks until the child exits; its raw wait status.
  tl::expected<int, std::string> wait();

 private:
  pid_t pid_;
  std::optional<int> status_;
};

/// Starts `program` (looked up through PATH) with `args`, inheriting the
/// standard streams, environment, working directory and process group.
tl::expected<ChildProcess, std::string> spawn_command(const std::string& program,
                                                      const std::vector<std::string>& args);

/// How `capture` treats a tool that ran but did not exit with code 0.
enum class ExitPolicy { kRequireSuccess, kAnyExit };

/// Runs a tool with standard input from /dev/null and returns its standard
/// output decoded as UTF-8 (invalid sequences replaced). Any failure gives "":
/// not started, killed by a signal, or (with kRequireSuccess) a non-zero code.
std::string capture(const std::string& program, const std::vector<std::string>& args,
                    ExitPolicy policy = ExitPolicy::kRequireSuccess);

/// Runs a tool with the launcher's standard streams and waits for it; how it
/// ends is not reported.
void run_tool(const std::string& program, const std::vector<std::string>& args);

/// Starts `path` detached: a new session, standard streams on /dev/null, no
/// inherited descriptors beyond those, not waited for and not our child.
/// Fails with the exec error's text when the program cannot be run.
tl::expected<void, std::string> launch_detached(const std::string& path);

/// The exit code the launcher passes on: the child's code, 1 after a signal.
int exit_code_of(int status);

}  // namespace cli
