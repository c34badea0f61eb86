#include "updater/updater_keeper.h"

#include <dirent.h>
#include <errno.h>
#include <fcntl.h>
#include <poll.h>
#include <signal.h>
#include <sys/mman.h>
#include <sys/prctl.h>
#include <sys/syscall.h>
#include <sys/wait.h>
#include <time.h>
#include <unistd.h>

#include <algorithm>
#include <chrono>
#include <cstdint>
#include <utility>

#include "platform/os_error.h"
#include "platform/process.h"

namespace app {
namespace {

// What the keeper says once it is done.
struct Report {
  // kLeftRunning: the program ended, but not everything below the keeper
  // did within the bound.
  enum Kind : int32_t { kEnded = 1, kNotStarted = 2, kLeftRunning = 3 };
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
// How much longer than its bound for ending everything the keeper may take
// to say so.
constexpr std::chrono::seconds kReportGrace{2};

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

// What /proc/<pid>/stat says of process `pid`: its parent and its state
// letter. False when it is gone.
bool read_stat(pid_t pid, pid_t* parent, char* state) {
  char path[48] = "/proc/";
  char digits[16];
  int n = 0;
  for (pid_t p = pid; p > 0; p /= 10) digits[n++] = static_cast<char>('0' + p % 10);
  int at = 6;
  while (n > 0) path[at++] = digits[--n];
  const char tail[] = "/stat";
  for (char c : tail) path[at++] = c;
  int fd = ::open(path, O_RDONLY | O_CLOEXEC);
  if (fd < 0) return false;
  char stat[512];
  ssize_t got = ::read(fd, stat, sizeof stat - 1);
  ::close(fd);
  if (got <= 0) return false;
  // "<pid> (<name>) <state> <ppid> ...": the name may hold anything.
  ssize_t close_paren = got - 1;
  while (close_paren >= 0 && stat[close_paren] != ')') --close_paren;
  ssize_t i = close_paren + 4;  // past ") S "
  if (close_paren < 0 || i >= got) return false;
  *state = stat[close_paren + 2];
  pid_t ppid = 0;
  for (; i < got && stat[i] >= '0' && stat[i] <= '9'; ++i) ppid = ppid * 10 + (stat[i] - '0');
  *parent = ppid;
  return true;
}

// What one look at /proc found of a process.
struct Seen {
  pid_t parent;
  uint32_t look;    // the look that found it
  uint32_t judged;  // the look in which `below` was settled
  char state;
  bool below;      // a descendant of the keeper
  bool told_stop;  // sent SIGSTOP in an earlier look
};

// Every process below the keeper, however deep: a process that keeps
// forking can hand new children down faster than killing its parents one
// generation at a time reaches them. Indexed by pid, in memory mapped
// once (nothing is allocated after the fork).
class Below {
 public:
  explicit Below(pid_t self) : self_(self) {
    long most = 4'194'304;
    int fd = ::open("/proc/sys/kernel/pid_max", O_RDONLY | O_CLOEXEC);
    if (fd >= 0) {
      char text[24];
      ssize_t got = ::read(fd, text, sizeof text - 1);
      ::close(fd);
      long read_max = 0;
      for (ssize_t i = 0; i < got && text[i] >= '0' && text[i] <= '9'; ++i) {
        read_max = read_max * 10 + (text[i] - '0');
      }
      if (read_max > 0 && read_max <= most) most = read_max;
    }
    size_ = static_cast<size_t>(most) + 1;
    void* seen = ::mmap(nullptr, size_ * sizeof(Seen), PROT_READ | PROT_WRITE,
                        MAP_PRIVATE | MAP_ANONYMOUS | MAP_NORESERVE, -1, 0);
    void* found = ::mmap(nullptr, size_ * sizeof(pid_t), PROT_READ | PROT_WRITE,
                         MAP_PRIVATE | MAP_ANONYMOUS | MAP_NORESERVE, -1, 0);
    if (seen != MAP_FAILED && found != MAP_FAILED) {
      seen_ = static_cast<Seen*>(seen);
      found_ = static_cast<pid_t*>(found);
    }
  }
  // Looks at every process, stops those below the keeper that run and
  // kills those that are stopped or were told to stop before: a stopped
  // process forks no more, and one with a signal pending finishes no fork.
  // Without the memory for that, it kills its own children alone.
  void stop_then_kill() {
    ++look_;
    found_count_ = 0;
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
        for (; *c >= '0' && *c <= '9' && pid < static_cast<pid_t>(size_); ++c) {
          pid = pid * 10 + (*c - '0');
        }
        if (*c != '\0' || pid <= 0 || static_cast<size_t>(pid) >= size_ || pid == self_) continue;
        if (seen_ == nullptr) {
          pid_t parent = 0;
          char state = 0;
          if (read_stat(pid, &parent, &state) && parent == self_) ::kill(pid, SIGKILL);
          continue;
        }
        Seen& s = seen_[pid];
        if (s.look != look_ - 1) s.told_stop = false;  // a new process under an old pid
        if (!read_stat(pid, &s.parent, &s.state)) continue;
        s.look = look_;
        found_[found_count_++] = pid;
      }
    }
    ::close(dir);
    for (size_t i = 0; i < found_count_; ++i) {
      const pid_t pid = found_[i];
      Seen& s = seen_[pid];
      if (!is_below(pid)) continue;
      if (s.state == 'Z' || s.state == 'X') continue;
      if (s.state == 'T' || s.state == 't' || s.told_stop) {
        ::kill(pid, SIGKILL);
      } else {
        ::kill(pid, SIGSTOP);
        s.told_stop = true;
      }
    }
  }

 private:
  // Whether `pid`, found in this look, is below the keeper: its line of
  // parents, as this look found them, leads to the keeper. What is settled
  // on the way is kept for the others.
  bool is_below(pid_t pid) {
    bool below = false;
    pid_t at = pid;
    for (size_t steps = 0; steps < size_; ++steps) {
      if (at == self_) {
        below = true;
        break;
      }
      if (at <= 0 || static_cast<size_t>(at) >= size_ || seen_[at].look != look_) break;
      if (seen_[at].judged == look_) {
        below = seen_[at].below;
        break;
      }
      at = seen_[at].parent;
    }
    for (at = pid; at > 0 && at != self_ && static_cast<size_t>(at) < size_ &&
                   seen_[at].look == look_ && seen_[at].judged != look_;
         at = seen_[at].parent) {
      seen_[at].judged = look_;
      seen_[at].below = below;
    }
    return below;
  }

  pid_t self_;
  size_t size_ = 0;
  Seen* seen_ = nullptr;
  pid_t* found_ = nullptr;
  size_t found_count_ = 0;
  uint32_t look_ = 1;
};

int64_t now_ms() {
  timespec now{};
  ::clock_gettime(CLOCK_MONOTONIC, &now);
  return int64_t{now.tv_sec} * 1000 + now.tv_nsec / 1'000'000;
}

// Ends the program's process group and everything below this process, and
// collects it all; the program's wait status when it is collected here.
// False when something below was still left after `bound_ms` (a process
// that /proc does not show, as where it is another pid namespace's, or
// one that keeps being started again), so that the trial still ends.
bool end_everything(pid_t program, int* status, int64_t bound_ms) {
  const int64_t deadline = now_ms() + bound_ms;
  Below below(::getpid());
  ::kill(-program, SIGKILL);
  for (;;) {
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
      if (pid < 0) return true;  // ECHILD: nothing left below
      break;
    }
    if (now_ms() >= deadline) return false;
    below.stop_then_kill();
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

[[noreturn]] void keep(char* const* argv, char* const* envp, const int (&fds)[4],
                       int64_t end_bound_ms) {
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
    end_everything(program, &status, end_bound_ms);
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
  const bool all_ended = end_everything(program, &status, end_bound_ms);
  report = {all_ended ? Report::kEnded : Report::kLeftRunning, status};
  write_all(kReport, &report, sizeof report);
  ::_exit(0);
}

}  // namespace

tl::expected<KeptProgram, std::string> KeptProgram::start(const std::vector<std::string>& argv,
                                                          const std::vector<std::string>& env,
                                                          std::chrono::milliseconds end_bound) {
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
  if (kept.keeper_ == 0) keep(args.data(), envp.data(), fds, end_bound.count());
  kept.end_bound_ = end_bound;
  return kept;
}

KeptProgram::KeptProgram(KeptProgram&& other) noexcept
    : keeper_(std::exchange(other.keeper_, -1)),
      output_(std::move(other.output_)),
      error_(std::move(other.error_)),
      control_(std::move(other.control_)),
      report_(std::move(other.report_)),
      end_bound_(other.end_bound_),
      finished_(std::exchange(other.finished_, true)),
      not_started_(other.not_started_) {}

KeptProgram::~KeptProgram() {
  if (keeper_ > 0 && !finished_) {
    end();
    (void)finish();
  }
}

void KeptProgram::end() {
  control_.reset();
  // A keeper that the program stopped (SIGSTOP) goes on with its work.
  if (keeper_ > 0 && !finished_) ::kill(keeper_, SIGCONT);
}

tl::expected<int, std::string> KeptProgram::finish() {
  Report report;
  ssize_t got = -1;
  // The keeper reports within its bound for ending everything; one that
  // does not (stopped again, or traced) is killed, so that nothing waits
  // for it for ever.
  pollfd ended{report_.get(), POLLIN, 0};
  const auto deadline = std::chrono::steady_clock::now() + end_bound_ + kReportGrace;
  for (;;) {
    auto left =
        std::chrono::ceil<std::chrono::milliseconds>(deadline - std::chrono::steady_clock::now());
    int ready = ::poll(&ended, 1, static_cast<int>(std::max<int64_t>(left.count(), 0)));
    if (ready < 0 && errno == EINTR) continue;
    if (ready > 0) {
      while ((got = ::read(report_.get(), &report, sizeof report)) < 0 && errno == EINTR) {
      }
    }
    break;
  }
  const bool killed = got < 0;
  if (killed) ::kill(keeper_, SIGKILL);
  finished_ = true;
  auto keeper = platform::wait_child(keeper_);
  if (killed) return tl::unexpected(std::string("its keeper did not end in time and was killed"));
  if (got == static_cast<ssize_t>(sizeof report) && report.kind == Report::kEnded) {
    return report.value;
  }
  if (got == static_cast<ssize_t>(sizeof report) && report.kind == Report::kNotStarted) {
    not_started_ = true;
    return tl::unexpected(platform::os_error_text(report.value));
  }
  if (got == static_cast<ssize_t>(sizeof report) && report.kind == Report::kLeftRunning) {
    return tl::unexpected(std::string("it left processes running that its keeper could not end"));
  }
  return tl::unexpected("its keeper ended with " +
                        (keeper ? platform::describe_wait_status(*keeper) : keeper.error()));
}

}  // namespace app
