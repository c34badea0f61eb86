#include "updater/updater_keeper.h"

#include <dirent.h>
#include <errno.h>
#include <fcntl.h>
#include <poll.h>
#include <signal.h>
#include <sys/prctl.h>
#include <sys/syscall.h>
#include <sys/wait.h>
#include <time.h>
#include <unistd.h>

#include <cstdint>
#include <utility>

#include "platform/os_error.h"
#include "platform/process.h"

namespace app {
namespace {

// What the keeper says once it is done.
struct Report {
  enum Kind : int32_t { kEnded = 1, kNotStarted = 2 };
  int32_t kind = 0;
  int32_t value = 0;  // the program's wait status, or the errno of its start
};

// The keeper's descriptors, moved to fixed places.
constexpr int kControl = 3;  // EOF: end everything
constexpr int kReport = 4;
constexpr int kOutput = 5;  // the program's standard output and error
constexpr int kError = 6;
constexpr int kFirstFree = 7;
// Without a process descriptor to wait on, how often the program is looked
// at, in milliseconds.
constexpr int kTickMs = 20;
// Rounds, 1 ms apart, in which nothing below the keeper ended, after which
// it stops killing: 10 seconds at the least.
constexpr int kGiveUpRounds = 10'000;

// Everything from here to the end of the keeper runs in the child of a fork
// of a process with many threads: system calls only, nothing allocated.

void write_all(int fd, const void* data, size_t size) {
  const char* at = static_cast<const char*>(data);
  while (size > 0) {
    ssize_t n = ::write(fd, at, size);
    if (n < 0 && errno == EINTR) continue;
    if (n <= 0) return;
    at += n;
    size -= static_cast<size_t>(n);
  }
}

// The parent of process `pid`, from /proc/<pid>/stat; -1 when it is gone.
pid_t parent_of(pid_t pid) {
  char path[48] = "/proc/";
  char digits[16];
  int n = 0;
  for (pid_t p = pid; p > 0; p /= 10) digits[n++] = static_cast<char>('0' + p % 10);
  int at = 6;
  while (n > 0) path[at++] = digits[--n];
  const char tail[] = "/stat";
  for (char c : tail) path[at++] = c;
  int fd = ::open(path, O_RDONLY | O_CLOEXEC);
  if (fd < 0) return -1;
  char stat[512];
  ssize_t got = ::read(fd, stat, sizeof stat - 1);
  ::close(fd);
  if (got <= 0) return -1;
  // "<pid> (<name>) <state> <ppid> ...": the name may hold anything.
  ssize_t close_paren = got - 1;
  while (close_paren >= 0 && stat[close_paren] != ')') --close_paren;
  ssize_t i = close_paren + 4;  // past ") S "
  if (close_paren < 0 || i >= got) return -1;
  pid_t parent = 0;
  for (; i < got && stat[i] >= '0' && stat[i] <= '9'; ++i) parent = parent * 10 + (stat[i] - '0');
  return parent;
}

// Kills every child of this process.
void kill_children(pid_t self) {
  int dir = ::open("/proc", O_RDONLY | O_DIRECTORY | O_CLOEXEC);
  if (dir < 0) return;
  alignas(dirent64) char buf[4096];
  for (;;) {
    ssize_t n = ::getdents64(dir, buf, sizeof buf);
    if (n <= 0) break;
    for (ssize_t off = 0; off < n;) {
      const auto* entry = reinterpret_cast<const dirent64*>(buf + off);
      off += entry->d_reclen;
      pid_t pid = 0;
      const char* c = entry->d_name;
      for (; *c >= '0' && *c <= '9'; ++c) pid = pid * 10 + (*c - '0');
      if (*c != '\0' || pid <= 0 || parent_of(pid) != self) continue;
      ::kill(pid, SIGKILL);
    }
  }
  ::close(dir);
}

// Ends the program's process group and everything below this process, and
// collects it all; the program's wait status when it is collected here.
// Gives up when for kGiveUpRounds rounds nothing more could be collected
// (children that /proc does not show, as where it is another pid
// namespace's), so that the trial still ends.
void end_everything(pid_t program, int* status) {
  const pid_t self = ::getpid();
  ::kill(-program, SIGKILL);
  for (int idle = 0; idle < kGiveUpRounds;) {
    // A child killed here hands its own children to this process.
    kill_children(self);
    bool collected = false;
    for (;;) {
      int st = 0;
      pid_t pid = ::waitpid(-1, &st, WNOHANG);
      if (pid > 0) {
        collected = true;
        if (pid == program) *status = st;
        continue;
      }
      if (pid < 0 && errno == EINTR) continue;
      if (pid < 0) return;  // ECHILD: nothing left below
      break;
    }
    idle = collected ? 0 : idle + 1;
    if (!collected) {
      timespec pause{0, 1'000'000};
      ::nanosleep(&pause, nullptr);
    }
  }
}

[[noreturn]] void run_program(char* const* argv, char* const* envp, int exec_error) {
  ::setpgid(0, 0);
  ::dup2(kOutput, STDOUT_FILENO);
  ::dup2(kError, STDERR_FILENO);
  // Ignored signals would stay ignored across exec.
  struct sigaction deflt {};
  deflt.sa_handler = SIG_DFL;
  for (int sig = 1; sig < NSIG; ++sig) ::sigaction(sig, &deflt, nullptr);
  sigset_t none;
  sigemptyset(&none);
  ::sigprocmask(SIG_SETMASK, &none, nullptr);
  ::execve(argv[0], argv, envp);
  int err = errno;
  write_all(exec_error, &err, sizeof err);
  ::_exit(127);
}

[[noreturn]] void keep(char* const* argv, char* const* envp, const int (&fds)[4]) {
  // Only SIGKILL ends the keeper before its work is done.
  sigset_t all;
  sigfillset(&all);
  ::sigprocmask(SIG_SETMASK, &all, nullptr);
  ::prctl(PR_SET_CHILD_SUBREAPER, 1, 0, 0, 0);
  // Its own descriptors at 3 to 6, standard streams on /dev/null, nothing
  // else of the application's.
  int raised[4];
  for (int i = 0; i < 4; ++i) raised[i] = ::fcntl(fds[i], F_DUPFD, kFirstFree);
  int null = ::open("/dev/null", O_RDWR);
  for (int fd = 0; fd < 3; ++fd) ::dup2(null, fd);
  for (int i = 0; i < 4; ++i) {
    ::dup2(raised[i], kControl + i);
    ::fcntl(kControl + i, F_SETFD, FD_CLOEXEC);
  }
  ::close_range(kFirstFree, ~0U, 0);

  Report report{Report::kNotStarted, 0};
  int exec_error[2];
  if (::pipe2(exec_error, O_CLOEXEC) != 0) {
    report.value = errno;
    write_all(kReport, &report, sizeof report);
    ::_exit(0);
  }
  const pid_t program = ::fork();
  if (program == 0) run_program(argv, envp, exec_error[1]);
  ::close(exec_error[1]);
  ::close(kOutput);
  ::close(kError);
  if (program < 0) {
    report.value = errno;
    write_all(kReport, &report, sizeof report);
    ::_exit(0);
  }
  int start_errno = 0;
  ssize_t got;
  while ((got = ::read(exec_error[0], &start_errno, sizeof start_errno)) < 0 && errno == EINTR) {
  }
  int status = 0;
  if (got == static_cast<ssize_t>(sizeof start_errno)) {
    end_everything(program, &status);
    report.value = start_errno;
    write_all(kReport, &report, sizeof report);
    ::_exit(0);
  }

  // Until the program ends, or the application says to end it or is gone.
  const int exited = static_cast<int>(::syscall(SYS_pidfd_open, program, 0));
  for (;;) {
    pollfd waits[] = {{kControl, POLLIN, 0}, {exited, POLLIN, 0}};
    int ready = ::poll(waits, 2, exited >= 0 ? -1 : kTickMs);
    if (ready > 0 && waits[0].revents != 0) break;
    siginfo_t info{};
    if (::waitid(P_PID, program, &info, WEXITED | WNOHANG | WNOWAIT) == 0 &&
        info.si_pid == program) {
      break;
    }
  }
  end_everything(program, &status);
  report = {Report::kEnded, status};
  write_all(kReport, &report, sizeof report);
  ::_exit(0);
}

}  // namespace

tl::expected<KeptProgram, std::string> KeptProgram::start(const std::vector<std::string>& argv,
                                                          const std::vector<std::string>& env) {
  if (argv.empty()) return tl::unexpected(platform::os_error_text(EINVAL));
  std::vector<char*> args, envp;
  for (const auto& a : argv) args.push_back(const_cast<char*>(a.c_str()));
  args.push_back(nullptr);
  for (const auto& e : env) envp.push_back(const_cast<char*>(e.c_str()));
  envp.push_back(nullptr);

  KeptProgram kept;
  // The keeper's ends: control, report, output, error.
  platform::Fd ends[4];
  auto pipe = [](platform::Fd& read, platform::Fd& write) {
    int fds[2];
    if (::pipe2(fds, O_CLOEXEC) != 0) return false;
    read.reset(fds[0]);
    write.reset(fds[1]);
    return true;
  };
  if (!pipe(ends[0], kept.control_) || !pipe(kept.report_, ends[1]) ||
      !pipe(kept.output_, ends[2]) || !pipe(kept.error_, ends[3])) {
    return tl::unexpected(platform::last_os_error());
  }
  const int fds[4] = {ends[0].get(), ends[1].get(), ends[2].get(), ends[3].get()};
  kept.keeper_ = ::fork();
  if (kept.keeper_ < 0) return tl::unexpected(platform::last_os_error());
  if (kept.keeper_ == 0) keep(args.data(), envp.data(), fds);
  return kept;
}

KeptProgram::KeptProgram(KeptProgram&& other) noexcept
    : keeper_(std::exchange(other.keeper_, -1)),
      output_(std::move(other.output_)),
      error_(std::move(other.error_)),
      control_(std::move(other.control_)),
      report_(std::move(other.report_)),
      finished_(std::exchange(other.finished_, true)) {}

KeptProgram::~KeptProgram() {
  if (keeper_ > 0 && !finished_) {
    end();
    (void)finish();
  }
}

tl::expected<int, std::string> KeptProgram::finish() {
  Report report;
  ssize_t got;
  while ((got = ::read(report_.get(), &report, sizeof report)) < 0 && errno == EINTR) {
  }
  finished_ = true;
  auto keeper = platform::wait_child(keeper_);
  if (got == static_cast<ssize_t>(sizeof report) && report.kind == Report::kEnded) {
    return report.value;
  }
  if (got == static_cast<ssize_t>(sizeof report) && report.kind == Report::kNotStarted) {
    return tl::unexpected(platform::os_error_text(report.value));
  }
  return tl::unexpected("its keeper ended with " +
                        (keeper ? platform::describe_wait_status(*keeper) : keeper.error()));
}

}  // namespace app
