// The program of a test release (see release_archive in update_fixture.h):
// a real program for this machine, which the updater tries and restarts
// into. The fixture appends "\0<version>\n<record file>\n<behaviour>\n" to
// a copy of it.
// - In the update check mode it does what the application does: loads the
//   desktop module beside it (dlopen and the entry's dlsym), then prints the
//   check line for its version; when the module does not load, the loader's
//   message on standard error and the module's exit code.
// - Named `kestrav-cli`, it prints "kestrav <version>".
// - Otherwise it appends "<pid> <version> <argv[0]> <arguments...>" to the
//   record file.
// Behaviours, words of the behaviour line, before any of that: "report"
// records, in check mode, what it was started with: its environment,
// standard input and process group; in check mode "setsid" leaves a child
// behind in a session of its own, and "daemon" a grandchild in a session of
// its own whose parent has ended, each recorded as "left <pid>"; "crash"
// ends it by SIGSEGV at once; "hang" records "<pid> <its child's pid>" and
// both wait forever; "silent" exits with 0 without a word; "wait", in check
// mode, records "<pid> waiting" and goes on only once the file "<record
// file>.go" exists. In check mode, "stop keeper" stops its parent, the
// trial's keeper, once (SIGSTOP), "kill keeper" kills it (SIGKILL), and
// "stop keeper always" leaves a child
// in a session of its own that stops it again every millisecond, recorded
// as "stopper <pid>"; "fork loop" leaves a child in a session of its own
// whose processes all fork without end, as the user nobody with at most
// 200 processes when it runs as root (nothing otherwise), each ending by
// itself after 30 seconds.
#include <dlfcn.h>
#include <grp.h>
#include <signal.h>
#include <sys/resource.h>
#include <sys/wait.h>
#include <unistd.h>

#include <cstdio>
#include <cstdlib>
#include <ctime>
#include <filesystem>
#include <fstream>
#include <iterator>
#include <string>

#include "updater/updater_check_mode.h"

extern char** environ;

namespace {

std::string line_of(const std::string& text, size_t& at) {
  size_t nl = text.find('\n', at);
  std::string line = text.substr(at, nl == std::string::npos ? std::string::npos : nl - at);
  at = nl == std::string::npos ? text.size() : nl + 1;
  return line;
}

// Whether `word` is one of the words of `line`.
bool has_word(const std::string& line, const std::string& word) {
  return (" " + line + " ").find(" " + word + " ") != std::string::npos;
}

// Leaves a process behind that is in a session of its own: a child, or
// with `daemon` a grandchild whose parent has ended. Records "left <pid>".
void leave_behind(const std::string& record, bool daemon) {
  int fds[2];
  if (::pipe(fds) != 0) std::abort();
  pid_t child = ::fork();
  if (child == 0) {
    ::close(fds[0]);
    ::setsid();
    if (daemon && ::fork() != 0) ::_exit(0);
    pid_t self = ::getpid();
    if (::write(fds[1], &self, sizeof self) != sizeof self) ::_exit(1);
    ::close(fds[1]);
    for (;;) ::pause();
  }
  ::close(fds[1]);
  pid_t left = 0;
  if (::read(fds[0], &left, sizeof left) != sizeof left) std::abort();
  ::close(fds[0]);
  if (daemon) ::waitpid(child, nullptr, 0);
  std::ofstream(record, std::ios::app) << "left " << left << "\n" << std::flush;
}

// Stops the keeper, this process's parent, once or, from a child in a
// session of its own, every millisecond for 30 seconds.
void stop_keeper(const std::string& record, bool always) {
  const pid_t keeper = ::getppid();
  std::ofstream(record, std::ios::app) << "keeper " << keeper << "\n" << std::flush;
  if (!always) {
    ::kill(keeper, SIGSTOP);
    return;
  }
  pid_t child = ::fork();
  if (child == 0) {
    ::setsid();
    for (const time_t until = ::time(nullptr) + 30; ::time(nullptr) < until;) {
      ::kill(keeper, SIGSTOP);
      ::usleep(1000);
    }
    ::_exit(0);
  }
  std::ofstream(record, std::ios::app) << "stopper " << child << "\n" << std::flush;
  ::usleep(50'000);
}

// Leaves a child in a session of its own whose processes all fork without
// end: each one killed hands its children on to be killed in turn. Bounded
// by the process limit of the user nobody, and in time.
void fork_loop(const std::string& record) {
  if (::geteuid() != 0) return;
  pid_t child = ::fork();
  if (child == 0) {
    ::setsid();
    const rlimit few{200, 200};
    if (::setrlimit(RLIMIT_NPROC, &few) != 0 || ::setgroups(0, nullptr) != 0 ||
        ::setresgid(65534, 65534, 65534) != 0 || ::setresuid(65534, 65534, 65534) != 0) {
      ::_exit(1);
    }
    for (const time_t until = ::time(nullptr) + 30; ::time(nullptr) < until;) (void)::fork();
    ::_exit(0);
  }
  std::ofstream(record, std::ios::app) << "left " << child << "\n" << std::flush;
}

int check_mode(const std::string& version) {
  std::error_code ec;
  const auto module =
      std::filesystem::read_symlink("/proc/self/exe", ec).parent_path() / "kestrav-desktop.so";
  const bool has_module = std::filesystem::exists(std::filesystem::symlink_status(module, ec));
  if (has_module) {
    void* handle = ::dlopen(module.c_str(), RTLD_NOW | RTLD_LOCAL);
    if (handle == nullptr || ::dlsym(handle, "kestrav_start_desktop") == nullptr) {
      std::fprintf(stderr, "%s\n", ::dlerror());
      return app::kUpdateCheckModuleFailed;
    }
  }
  std::printf("%s\n", app::update_check_line(version, has_module).c_str());
  return 0;
}

}  // namespace

int main(int argc, char** argv) {
  std::ifstream self("/proc/self/exe", std::ios::binary);
  std::string bytes((std::istreambuf_iterator<char>(self)), std::istreambuf_iterator<char>());
  size_t at = bytes.rfind('\0') + 1;
  if (bytes.find('\n', at) == std::string::npos) return 2;
  const std::string version = line_of(bytes, at);
  const std::string record = line_of(bytes, at);
  const std::string behaviour = line_of(bytes, at);
  const char* check = std::getenv(app::kUpdateCheckVariable);
  const bool checking = check != nullptr && std::string(check) == "1";

  if (has_word(behaviour, "report") && checking) {
    std::ofstream out(record, std::ios::app);
    for (char** e = environ; *e != nullptr; ++e) out << *e << "\n";
    std::error_code ec;
    out << "stdin " << std::filesystem::read_symlink("/proc/self/fd/0", ec).string() << "\n";
    out << "own process group " << (::getpgrp() == ::getpid() ? "yes" : "no") << "\n";
  }
  if (has_word(behaviour, "setsid") && checking) leave_behind(record, false);
  if (has_word(behaviour, "daemon") && checking) leave_behind(record, true);
  if (has_word(behaviour, "stop") && checking) stop_keeper(record, has_word(behaviour, "always"));
  if (has_word(behaviour, "kill") && checking) ::kill(::getppid(), SIGKILL);
  if (has_word(behaviour, "fork") && checking) fork_loop(record);
  if (has_word(behaviour, "crash")) {
    const rlimit no_core{0, 0};
    ::setrlimit(RLIMIT_CORE, &no_core);
    ::raise(SIGSEGV);
  }
  if (has_word(behaviour, "hang")) {
    pid_t child = ::fork();
    if (child == 0) {
      for (;;) ::pause();
    }
    std::ofstream(record, std::ios::app) << ::getpid() << " " << child << "\n" << std::flush;
    for (;;) ::pause();
  }
  if (has_word(behaviour, "silent")) return 0;
  if (has_word(behaviour, "wait") && checking) {
    std::ofstream(record, std::ios::app) << ::getpid() << " waiting\n" << std::flush;
    while (!std::filesystem::exists(record + ".go")) ::usleep(10'000);
  }

  std::error_code ec;
  if (std::filesystem::read_symlink("/proc/self/exe", ec).filename() == "kestrav-cli") {
    std::printf("kestrav %s\n", version.c_str());
    return 0;
  }
  if (checking) return check_mode(version);
  std::string line = std::to_string(::getpid()) + " " + version + " " + argv[0] + " ";
  for (int i = 1; i < argc; ++i) line += std::string(i > 1 ? " " : "") + argv[i];
  std::ofstream(record, std::ios::app) << line << "\n";
  return 0;
}
