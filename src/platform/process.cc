/*
 * Starts programs with posix_spawnp, moves bytes through their pipes and turns their endings into
 * wait statuses or text. spawn hands back the parent's pipe ends and the pid in a Spawned; run
 * chains spawn, read_pipe and wait_child, in that order. replace_process starts no child and
 * instead turns the calling process into the new program. Failures come back as error text, so a
 * caller has to check the result before using it.
 */
#include "platform/process.h"

#include <fcntl.h>
#include <fmt/format.h>
#include <signal.h>
#include <spawn.h>
#include <string.h>
#include <sys/wait.h>
#include <unistd.h>

#include <cerrno>
#include <climits>
#include <ctime>

#include "platform/os_error.h"
#include "platform/threads.h"

extern char** environ;

namespace platform {

std::string describe_wait_status(int wait_status) {
  if (WIFEXITED(wait_status)) return fmt::format("exit status: {}", WEXITSTATUS(wait_status));
  // On Linux the low seven bits hold the signal and 0x80 marks a core dump: 139 is 128 + 11 and
  // reads "signal: 11 (SIGSEGV) (core dumped)", while 256 is a plain exit with code 1.
  if (WIFSIGNALED(wait_status)) {
    int sig = WTERMSIG(wait_status);
    // Null for a number without an abbreviation, such as a real-time signal; the text then carries
    // the number alone.
    const char* abbrev = sigabbrev_np(sig);
    std::string text =
        abbrev ? fmt::format("signal: {} (SIG{})", sig, abbrev) : fmt::format("signal: {}", sig);
    if (WCOREDUMP(wait_status)) text += " (core dumped)";
    return text;
  }
  return fmt::format("unknown wait status: {}", wait_status);
}

bool exited_successfully(int wait_status) {
  // WEXITSTATUS means something only after a normal exit: for a child killed by signal 9 its bits
  // are 0 as well, which would pass for success.
  return WIFEXITED(wait_status) && WEXITSTATUS(wait_status) == 0;
}

namespace {

tl::expected<std::pair<Fd, Fd>, std::string> make_pipe() {
  int fds[2];
  // Close-on-exec is set as the pipe is made, so a program started by another thread in between
  // cannot inherit an end and hold the pipe open.
  if (::pipe2(fds, O_CLOEXEC) != 0) return tl::unexpected(last_os_error());
  return std::make_pair(Fd(fds[0]), Fd(fds[1]));
}

}  // namespace

tl::expected<Spawned, std::string> spawn(const std::vector<std::string>& argv,
                                         const SpawnOptions& options) {
  if (argv.empty()) return tl::unexpected(os_error_text(EINVAL));
  Spawned child;
  Fd child_in, child_out, child_err;
  if (options.pipe_input) {
    auto p = make_pipe();
    if (!p) return tl::unexpected(p.error());
    child_in = std::move(p->first);
    child.input = std::move(p->second);
  }
  if (options.pipe_output) {
    auto p = make_pipe();
    if (!p) return tl::unexpected(p.error());
    child.output = std::move(p->first);
    child_out = std::move(p->second);
  }
  if (options.pipe_error) {
    auto p = make_pipe();
    if (!p) return tl::unexpected(p.error());
    child.error = std::move(p->first);
    child_err = std::move(p->second);
  }

  // These pointers borrow the strings of argv, which must stay unchanged until posix_spawnp
  // returns.
  std::vector<char*> args;
  for (const auto& a : argv) args.push_back(const_cast<char*>(a.c_str()));
  args.push_back(nullptr);
  std::vector<char*> env;
  // A present but empty list still gets its null terminator and starts the child with no
  // environment at all; an absent one passes on environ.
  if (options.environment) {
    for (const auto& e : *options.environment) env.push_back(const_cast<char*>(e.c_str()));
    env.push_back(nullptr);
  }

  posix_spawn_file_actions_t actions;
  posix_spawn_file_actions_init(&actions);
  // dup2 clears close-on-exec on the target; the originals close at exec.
  if (child_in) posix_spawn_file_actions_adddup2(&actions, child_in.get(), 0);
  if (child_out) posix_spawn_file_actions_adddup2(&actions, child_out.get(), 1);
  if (child_err) posix_spawn_file_actions_adddup2(&actions, child_err.get(), 2);
  // A pipe wins over /dev/null, here and for standard error below.
  if ((options.quiet || options.null_input) && !child_in) {
    posix_spawn_file_actions_addopen(&actions, 0, "/dev/null", O_RDONLY, 0);
  }
  if (options.quiet && !child_err) {
    posix_spawn_file_actions_addopen(&actions, 2, "/dev/null", O_WRONLY, 0);
  }
  posix_spawnattr_t attr;
  posix_spawnattr_init(&attr);
  sigset_t none, all;
  sigemptyset(&none);
  sigfillset(&all);
  // Both the signal mask and ignored signals survive exec, so each is reset explicitly; neither
  // setting counts without its flag.
  posix_spawnattr_setsigmask(&attr, &none);
  posix_spawnattr_setsigdefault(&attr, &all);
  short flags = POSIX_SPAWN_SETSIGMASK | POSIX_SPAWN_SETSIGDEF;
  if (options.own_process_group) {
    posix_spawnattr_setpgroup(&attr, 0);
    flags |= POSIX_SPAWN_SETPGROUP;
  }
  posix_spawnattr_setflags(&attr, flags);
  int rc = ::posix_spawnp(&child.pid, args[0], &actions, &attr, args.data(),
                          options.environment ? env.data() : environ);
  posix_spawn_file_actions_destroy(&actions);
  posix_spawnattr_destroy(&attr);
  // posix_spawnp returns the error number itself, so errno is not consulted.
  if (rc != 0) return tl::unexpected(os_error_text(rc));
  return child;
}

tl::expected<int, std::string> wait_child(pid_t pid) {
  for (;;) {
    int status = 0;
    // With no WUNTRACED flag this returns once the child has ended, not when it is merely stopped.
    // The status can be collected once; a second wait for the same pid fails.
    if (::waitpid(pid, &status, 0) == pid) return status;
    if (errno != EINTR) return tl::unexpected(last_os_error());
  }
}

void reap_in_background(pid_t pid) {
  if (!spawn_detached([pid] { (void)wait_child(pid); })) {
    // Without a thread the child is left to be reaped at exit.
  }
}

tl::expected<void, std::string> write_pipe(const Fd& fd, std::string_view bytes) {
  // Keep SIGPIPE from this thread while writing; a pending one raised by
  // our own write is consumed so it never reaches the process.
  sigset_t pipe_set, old_mask, pending;
  sigemptyset(&pipe_set);
  sigaddset(&pipe_set, SIGPIPE);
  sigpending(&pending);
  // Pending SIGPIPEs do not queue: one that was already waiting merges with ours, and consuming it
  // would swallow a signal that someone else raised.
  bool was_pending = sigismember(&pending, SIGPIPE);
  pthread_sigmask(SIG_BLOCK, &pipe_set, &old_mask);

  tl::expected<void, std::string> result;
  while (!bytes.empty()) {
    ssize_t n = ::write(fd.get(), bytes.data(), bytes.size());
    if (n < 0) {
      if (errno == EINTR) continue;
      // Saved first, because sigtimedwait overwrites errno.
      int err = errno;
      if (err == EPIPE && !was_pending) {
        // A zero timeout polls without waiting. The signal has to be taken before the old mask
        // returns, or it would be delivered at that moment.
        timespec zero{0, 0};
        while (sigtimedwait(&pipe_set, nullptr, &zero) < 0 && errno == EINTR) {
        }
      }
      result = tl::unexpected(os_error_text(err));
      break;
    }
    // A pipe may accept only part of the bytes; the loop goes on with the rest.
    bytes.remove_prefix(static_cast<size_t>(n));
  }
  pthread_sigmask(SIG_SETMASK, &old_mask, nullptr);
  return result;
}

std::string read_pipe(const Fd& fd) {
  std::string out;
  char buf[16384];
  for (;;) {
    ssize_t n = ::read(fd.get(), buf, sizeof buf);
    if (n > 0) {
      out.append(buf, static_cast<size_t>(n));
      continue;
    }
    if (n < 0 && errno == EINTR) continue;
    // End of file and a read error both land here, so the caller gets what was read so far and
    // cannot tell the two apart.
    return out;
  }
}

tl::expected<RunResult, std::string> run(const std::vector<std::string>& argv,
                                         bool capture_output) {
  auto child = spawn(argv, SpawnOptions{.pipe_output = capture_output});
  if (!child) return tl::unexpected(child.error());
  RunResult result;
  if (capture_output) {
    // Reading comes before waiting: a child that fills the pipe blocks until someone reads, and
    // would never exit if this process were already waiting for it.
    result.output = read_pipe(child->output);
    // If reading stopped early, closing this end makes further writes by the child fail instead of
    // blocking it forever.
    child->output.reset();
  }
  auto status = wait_child(child->pid);
  if (!status) return tl::unexpected(status.error());
  result.wait_status = *status;
  return result;
}

tl::expected<std::string, std::string> current_executable() {
  std::string path(PATH_MAX, '\0');
  ssize_t n = ::readlink("/proc/self/exe", path.data(), path.size());
  if (n < 0) return tl::unexpected(last_os_error());
  // readlink adds no terminator and returns the length, so the zero padding is cut off here.
  path.resize(static_cast<size_t>(n));
  return path;
}

std::string replace_process(const std::vector<std::string>& argv) {
  if (argv.empty()) return os_error_text(EINVAL);
  std::vector<char*> args;
  for (const auto& a : argv) args.push_back(const_cast<char*>(a.c_str()));
  args.push_back(nullptr);

  // Ignored signals stay ignored across exec; handled ones are reset by it.
  std::vector<int> were_ignored;
  // Numbers that sigaction rejects are skipped; the ignored ones are noted so that a failed exec
  // can restore them.
  for (int sig = 1; sig < NSIG; ++sig) {
    struct sigaction old {};
    if (::sigaction(sig, nullptr, &old) == 0 && old.sa_handler == SIG_IGN) {
      ::signal(sig, SIG_DFL);
      were_ignored.push_back(sig);
    }
  }
  sigset_t none, old_mask;
  sigemptyset(&none);
  pthread_sigmask(SIG_SETMASK, &none, &old_mask);
  ::execve(args[0], args.data(), environ);
  // Reached only when execve failed; errno is kept before the restoring calls can change it.
  int err = errno;
  pthread_sigmask(SIG_SETMASK, &old_mask, nullptr);
  for (int sig : were_ignored) ::signal(sig, SIG_IGN);
  return os_error_text(err);
}

}  // namespace platform
