/*
 * Starts children and collects their ends. The command and the tools go through platform::spawn;
 * ChildProcess leaves the waiting to its owner, while capture and run_tool wait before they
 * return. launch_detached forks by itself, because the application must outlive the launcher and
 * still report a failed exec.
 */
#include "cli/process.h"

#include <fcntl.h>
#include <fmt/format.h>
#include <signal.h>
#include <string.h>
#include <sys/wait.h>
#include <unistd.h>

#include <cerrno>

#include "platform/net.h"
#include "platform/os_error.h"
#include "platform/process.h"
#include "platform/text.h"

extern char** environ;

namespace cli {
namespace {

std::vector<std::string> command_line(const std::string& program,
                                      const std::vector<std::string>& args) {
  std::vector<std::string> argv{program};
  argv.insert(argv.end(), args.begin(), args.end());
  return argv;
}

}  // namespace

tl::expected<std::optional<int>, std::string> ChildProcess::try_wait() {
  // A child can be reaped only once; a second waitpid would fail or, after the id is reused, meet
  // another process. The kept status answers instead.
  if (status_) return status_;
  int status = 0;
  pid_t r = ::waitpid(pid_, &status, WNOHANG);
  if (r < 0) return tl::unexpected(platform::last_os_error());
  if (r == 0) return std::optional<int>();
  status_ = status;
  return status_;
}

tl::expected<int, std::string> ChildProcess::wait() {
  if (status_) return *status_;
  int status = 0;
  for (;;) {
    pid_t r = ::waitpid(pid_, &status, 0);
    if (r == pid_) break;
    if (r < 0 && errno == EINTR) continue;
    return tl::unexpected(platform::last_os_error());
  }
  status_ = status;
  return status;
}

tl::expected<ChildProcess, std::string> spawn_command(const std::string& program,
                                                      const std::vector<std::string>& args) {
  auto child = platform::spawn(command_line(program, args));
  if (!child) return tl::unexpected(child.error());
  return ChildProcess(child->pid);
}

std::string capture(const std::string& program, const std::vector<std::string>& args,
                    ExitPolicy policy) {
  auto child = platform::spawn(command_line(program, args), {.pipe_output = true, .quiet = true});
  if (!child) return "";
  // Reading comes before waiting: a tool that fills the pipe would block in its write and never
  // exit.
  std::string out = platform::read_pipe(child->output);
  auto status = platform::wait_child(child->pid);
  if (!status || !WIFEXITED(*status)) return "";
  if (policy == ExitPolicy::kRequireSuccess && WEXITSTATUS(*status) != 0) return "";
  return platform::decode_utf8_lossy(out);
}

void run_tool(const std::string& program, const std::vector<std::string>& args) {
  if (auto child = platform::spawn(command_line(program, args))) {
    (void)platform::wait_child(child->pid);
  }
}

tl::expected<void, std::string> launch_detached(const std::string& path) {
  // Double fork: the middle process starts a new session and exits at once,
  // so the application is re-parented and never becomes our zombie. The
  // exec's errno comes back over a close-on-exec pipe; end of stream without
  // data means the exec succeeded.
  int fds[2];
  if (::pipe2(fds, O_CLOEXEC) != 0) return tl::unexpected(platform::last_os_error());
  platform::Fd read_end(fds[0]), write_end(fds[1]);
  pid_t middle = ::fork();
  if (middle < 0) return tl::unexpected(platform::last_os_error());
  if (middle == 0) {
    ::setsid();
    pid_t app = ::fork();
    // The middle process reports only whether the second fork worked. _exit skips the exit
    // handlers and buffered output copied from the launcher.
    if (app != 0) ::_exit(app < 0 ? 1 : 0);
    int null_fd = ::open("/dev/null", O_RDWR);
    if (null_fd >= 0) {
      ::dup2(null_fd, 0);
      ::dup2(null_fd, 1);
      ::dup2(null_fd, 2);
      // If the launcher was started with a standard stream closed, open may return 0, 1 or 2; that
      // descriptor is then in use as a stream and must stay open.
      if (null_fd > 2) ::close(null_fd);
    }
    // Nothing else of ours (or of whoever started us) reaches the application.
    ::close_range(3, ~0U, CLOSE_RANGE_CLOEXEC);
    // Ignored signals stay ignored across exec, so they are reset here. The calls for SIGKILL and
    // SIGSTOP fail without effect.
    struct sigaction dfl {};
    dfl.sa_handler = SIG_DFL;
    for (int sig = 1; sig < NSIG; ++sig) ::sigaction(sig, &dfl, nullptr);
    // The blocked mask also survives exec; left alone, it could keep the application from
    // receiving SIGTERM.
    sigset_t none;
    sigemptyset(&none);
    ::sigprocmask(SIG_SETMASK, &none, nullptr);
    char* argv[] = {const_cast<char*>(path.c_str()), nullptr};
    ::execve(path.c_str(), argv, environ);
    // Saved at once, before another call can change errno.
    int err = errno;
    // The pipe still works here because close_range only marked it for closing at exec. So small a
    // write is atomic, so the parent reads a whole int or nothing.
    [[maybe_unused]] auto n = ::write(write_end.get(), &err, sizeof err);
    ::_exit(127);
  }
  // The parent's own copy must go, or the read below would never reach end of stream after a
  // successful exec.
  write_end.reset();
  auto waited = platform::wait_child(middle);
  if (!waited) return tl::unexpected(waited.error());
  int status = *waited;
  int err = 0;
  ssize_t n;
  do {
    n = ::read(read_end.get(), &err, sizeof err);
  } while (n < 0 && errno == EINTR);
  // Checked before the middle's status, which is 0 even when the exec failed.
  if (n == static_cast<ssize_t>(sizeof err)) return tl::unexpected(platform::os_error_text(err));
  if (!WIFEXITED(status) || WEXITSTATUS(status) != 0) {
    return tl::unexpected(
        fmt::format("start helper exited with {}", platform::describe_wait_status(status)));
  }
  return {};
}

int exit_code_of(int status) {
  return WIFEXITED(status) ? WEXITSTATUS(status) : 1;
}

}  // namespace cli
