#include "cli/process.h"

#include <fcntl.h>
#include <fmt/format.h>
#include <signal.h>
#include <spawn.h>
#include <string.h>
#include <sys/wait.h>
#include <unistd.h>

#include <cerrno>

#include "platform/net.h"
#include "platform/os_error.h"
#include "platform/text.h"

extern char** environ;

namespace cli {
namespace {

// posix_spawn attributes: default dispositions for every signal, empty mask.
class SpawnAttr {
 public:
  SpawnAttr() {
    posix_spawnattr_init(&attr_);
    sigset_t all, none;
    sigfillset(&all);
    sigemptyset(&none);
    posix_spawnattr_setsigdefault(&attr_, &all);
    posix_spawnattr_setsigmask(&attr_, &none);
    posix_spawnattr_setflags(&attr_, POSIX_SPAWN_SETSIGDEF | POSIX_SPAWN_SETSIGMASK);
  }
  ~SpawnAttr() { posix_spawnattr_destroy(&attr_); }
  SpawnAttr(const SpawnAttr&) = delete;
  SpawnAttr& operator=(const SpawnAttr&) = delete;
  const posix_spawnattr_t* get() const { return &attr_; }

 private:
  posix_spawnattr_t attr_;
};

class FileActions {
 public:
  FileActions() { posix_spawn_file_actions_init(&fa_); }
  ~FileActions() { posix_spawn_file_actions_destroy(&fa_); }
  FileActions(const FileActions&) = delete;
  FileActions& operator=(const FileActions&) = delete;
  posix_spawn_file_actions_t* get() { return &fa_; }

 private:
  posix_spawn_file_actions_t fa_;
};

std::vector<char*> make_argv(const std::string& program, const std::vector<std::string>& args) {
  std::vector<char*> argv;
  argv.push_back(const_cast<char*>(program.c_str()));
  for (const auto& a : args) argv.push_back(const_cast<char*>(a.c_str()));
  argv.push_back(nullptr);
  return argv;
}

tl::expected<pid_t, std::string> spawn(const std::string& program,
                                       const std::vector<std::string>& args,
                                       const posix_spawn_file_actions_t* actions) {
  auto argv = make_argv(program, args);
  SpawnAttr attr;
  pid_t pid = -1;
  int rc = posix_spawnp(&pid, program.c_str(), actions, attr.get(), argv.data(), environ);
  if (rc != 0) return tl::unexpected(platform::os_error_text(rc));
  return pid;
}

int wait_blocking(pid_t pid) {
  int status = 0;
  while (::waitpid(pid, &status, 0) < 0 && errno == EINTR) {
  }
  return status;
}

}  // namespace

tl::expected<std::optional<int>, std::string> ChildProcess::try_wait() {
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
  auto pid = spawn(program, args, nullptr);
  if (!pid) return tl::unexpected(pid.error());
  return ChildProcess(*pid);
}

std::string capture(const std::string& program, const std::vector<std::string>& args,
                    ExitPolicy policy) {
  int fds[2];
  if (::pipe2(fds, O_CLOEXEC) != 0) return "";
  platform::Fd read_end(fds[0]), write_end(fds[1]);
  FileActions fa;
  posix_spawn_file_actions_addopen(fa.get(), 0, "/dev/null", O_RDONLY, 0);
  posix_spawn_file_actions_adddup2(fa.get(), write_end.get(), 1);
  posix_spawn_file_actions_addopen(fa.get(), 2, "/dev/null", O_WRONLY, 0);
  auto pid = spawn(program, args, fa.get());
  write_end.reset();
  if (!pid) return "";

  std::string out;
  char buf[4096];
  for (;;) {
    ssize_t n = ::read(read_end.get(), buf, sizeof buf);
    if (n < 0 && errno == EINTR) continue;
    if (n <= 0) break;
    out.append(buf, static_cast<size_t>(n));
  }
  int status = wait_blocking(*pid);
  if (!WIFEXITED(status)) return "";
  if (policy == ExitPolicy::kRequireSuccess && WEXITSTATUS(status) != 0) return "";
  return platform::decode_utf8_lossy(out);
}

void run_tool(const std::string& program, const std::vector<std::string>& args) {
  auto pid = spawn(program, args, nullptr);
  if (pid) wait_blocking(*pid);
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
    if (app != 0) ::_exit(app < 0 ? 1 : 0);
    int null_fd = ::open("/dev/null", O_RDWR);
    if (null_fd >= 0) {
      ::dup2(null_fd, 0);
      ::dup2(null_fd, 1);
      ::dup2(null_fd, 2);
      if (null_fd > 2) ::close(null_fd);
    }
    // Nothing else of ours (or of whoever started us) reaches the application.
    ::close_range(3, ~0U, CLOSE_RANGE_CLOEXEC);
    struct sigaction dfl {};
    dfl.sa_handler = SIG_DFL;
    for (int sig = 1; sig < NSIG; ++sig) ::sigaction(sig, &dfl, nullptr);
    sigset_t none;
    sigemptyset(&none);
    ::sigprocmask(SIG_SETMASK, &none, nullptr);
    char* argv[] = {const_cast<char*>(path.c_str()), nullptr};
    ::execve(path.c_str(), argv, environ);
    int err = errno;
    [[maybe_unused]] auto n = ::write(write_end.get(), &err, sizeof err);
    ::_exit(127);
  }
  write_end.reset();
  int status = wait_blocking(middle);
  int err = 0;
  ssize_t n;
  do {
    n = ::read(read_end.get(), &err, sizeof err);
  } while (n < 0 && errno == EINTR);
  if (n == static_cast<ssize_t>(sizeof err)) return tl::unexpected(platform::os_error_text(err));
  if (!WIFEXITED(status) || WEXITSTATUS(status) != 0) {
    return tl::unexpected(fmt::format("start helper exited with {}", exit_status_text(status)));
  }
  return {};
}

std::string exit_status_text(int status) {
  if (WIFEXITED(status)) return fmt::format("exit status: {}", WEXITSTATUS(status));
  if (WIFSIGNALED(status)) {
    int sig = WTERMSIG(status);
    const char* abbrev = sigabbrev_np(sig);
    std::string text =
        abbrev ? fmt::format("signal: {} (SIG{})", sig, abbrev) : fmt::format("signal: {}", sig);
    if (WCOREDUMP(status)) text += " (core dumped)";
    return text;
  }
  return fmt::format("unknown wait status: {}", status);
}

int exit_code_of(int status) {
  return WIFEXITED(status) ? WEXITSTATUS(status) : 1;
}

}  // namespace cli
