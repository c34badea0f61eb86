// Starting other programs: always an explicit argument vector, never a shell.
// Children start with default signal dispositions and an empty signal mask,
// and inherit only the descriptors named here (everything else is
// close-on-exec).
#pragma once

#include <sys/types.h>

#include <optional>
#include <string>
#include <string_view>
#include <tl/expected.hpp>
#include <vector>

#include "platform/net.h"

namespace platform {

/// How a child ended, worded like "exit status: 1" or "signal: 9 (SIGKILL)".
std::string describe_wait_status(int wait_status);

/// True when the wait status is a normal exit with code 0.
bool exited_successfully(int wait_status);

struct SpawnOptions {
  /// Connect the child's standard input to a pipe (see `Spawned::input`).
  bool pipe_input = false;
  /// Connect the child's standard output to a pipe (see `Spawned::output`).
  bool pipe_output = false;
  /// Standard input and standard error on /dev/null instead of inherited
  /// (for tools whose output is read and whose complaints are not wanted).
  bool quiet = false;
  /// Connect the child's standard error to a pipe (see `Spawned::error`).
  bool pipe_error = false;
  /// Standard input on /dev/null instead of inherited.
  bool null_input = false;
  /// The child leads a process group of its own, whose id is its pid, so
  /// that it and whatever it starts can be signalled together.
  bool own_process_group = false;
  /// The child's whole environment ("NAME=value" each) instead of this
  /// process's.
  std::optional<std::vector<std::string>> environment;
};

/// A started child. Its pid must be waited for (`wait_child`) or handed to
/// `reap_in_background`.
struct Spawned {
  pid_t pid = -1;
  Fd input;   // write end of the child's standard input, when piped
  Fd output;  // read end of the child's standard output, when piped
  Fd error;   // read end of the child's standard error, when piped
};

/// Starts `argv` (argv[0] is searched in PATH when it holds no '/').
/// Standard streams are inherited unless piped. Error: the start error's
/// text, e.g. "No such file or directory (os error 2)".
tl::expected<Spawned, std::string> spawn(const std::vector<std::string>& argv,
                                         const SpawnOptions& options = {});

/// Waits for `pid` (retrying on EINTR); the wait status or the error text.
tl::expected<int, std::string> wait_child(pid_t pid);

/// Waits for `pid` on a detached thread so it never lingers as a zombie.
void reap_in_background(pid_t pid);

/// Writes all of `bytes` to a pipe. A reader that has gone away is an EPIPE
/// error, never a SIGPIPE.
tl::expected<void, std::string> write_pipe(const Fd& fd, std::string_view bytes);

/// Reads a pipe to its end; read errors end the reading early.
std::string read_pipe(const Fd& fd);

struct RunResult {
  int wait_status = 0;
  std::string output;  // standard output, when captured
};

/// Starts `argv`, optionally captures its standard output, and waits for it.
tl::expected<RunResult, std::string> run(const std::vector<std::string>& argv,
                                         bool capture_output = false);

/// The running executable's full path (from /proc/self/exe). Error: the OS
/// error's text.
tl::expected<std::string, std::string> current_executable();

/// Replaces this process with the program `argv[0]` (a path), keeping the
/// process id and the environment; every other thread ends. The program
/// starts as a child would: ignored signals back to their defaults, an empty
/// signal mask. Returns only when that fails, with the error's text (the
/// process is then as before).
std::string replace_process(const std::vector<std::string>& argv);

}  // namespace platform
