/*
 * Starts programs, talks raw HTTP to them and reads back what they wrote. A Child spawns in its
 * constructor, is polled through wait, and is killed in its destructor if nothing has reaped it by
 * then. Waiting for an exit or a port goes through eventually, so time-outs there are polling
 * deadlines.
 */
#include "support/process.h"

#include <fcntl.h>
#include <signal.h>
#include <spawn.h>
#include <sys/socket.h>
#include <sys/wait.h>
#include <unistd.h>

#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <sstream>
#include <stdexcept>

#include "platform/net.h"

namespace kestrav_test {

TempDir::TempDir() {
  const char* tmp = std::getenv("TMPDIR");
  std::string pattern = std::string(tmp ? tmp : "/tmp") + "/kestrav-test-XXXXXX";
  // mkdtemp replaces the X's in place, so it gets the string's own buffer and path_ is copied only
  // afterwards.
  if (::mkdtemp(pattern.data()) == nullptr) throw std::runtime_error("mkdtemp failed");
  path_ = pattern;
}

TempDir::~TempDir() {
  std::error_code ec;
  std::filesystem::remove_all(path_, ec);
}

Child::Child(const std::vector<std::string>& argv, const std::vector<std::string>& env,
             const std::string& stdout_path, const std::string& stderr_path) {
  std::vector<char*> args, envp;
  // These pointers borrow from argv and env, which outlive the spawn; both arrays must end in a
  // null pointer.
  for (const auto& a : argv) args.push_back(const_cast<char*>(a.c_str()));
  args.push_back(nullptr);
  for (const auto& e : env) envp.push_back(const_cast<char*>(e.c_str()));
  envp.push_back(nullptr);

  posix_spawn_file_actions_t fa;
  posix_spawn_file_actions_init(&fa);
  posix_spawn_file_actions_addopen(&fa, 0, "/dev/null", O_RDONLY, 0);
  posix_spawn_file_actions_addopen(&fa, 1, stdout_path.empty() ? "/dev/null" : stdout_path.c_str(),
                                   O_WRONLY | O_CREAT | O_TRUNC, 0644);
  posix_spawn_file_actions_addopen(&fa, 2, stderr_path.empty() ? "/dev/null" : stderr_path.c_str(),
                                   O_WRONLY | O_CREAT | O_TRUNC, 0644);
  // Nothing else of the test's: the child starts as a program launched from
  // a desktop does, with the standard three descriptors only.
  posix_spawn_file_actions_addclosefrom_np(&fa, 3);
  posix_spawnattr_t attr;
  posix_spawnattr_init(&attr);
  // Blocked and ignored signals would survive exec, so the child gets an empty mask and default
  // actions. Process group 0 means a new group numbered like the child's pid, which the destructor
  // needs for kill(-pid_).
  sigset_t none, all;
  sigemptyset(&none);
  sigfillset(&all);
  posix_spawnattr_setsigmask(&attr, &none);
  posix_spawnattr_setsigdefault(&attr, &all);
  posix_spawnattr_setpgroup(&attr, 0);
  posix_spawnattr_setflags(&attr,
                           POSIX_SPAWN_SETSIGMASK | POSIX_SPAWN_SETSIGDEF | POSIX_SPAWN_SETPGROUP);
  // args[0] is used as a path without a PATH search, so argv must hold at least the program.
  // Failure comes back as rc, not through errno.
  int rc = posix_spawn(&pid_, args[0], &fa, &attr, args.data(), envp.data());
  posix_spawn_file_actions_destroy(&fa);
  posix_spawnattr_destroy(&attr);
  if (rc != 0) throw std::runtime_error("posix_spawn " + argv[0] + " failed");
}

Child::~Child() {
  // Once reaped, the pid may belong to another process, so nothing is signalled then. Otherwise
  // the blocking waitpid after SIGKILL leaves no zombie.
  if (!reaped_ && pid_ > 0) {
    ::kill(-pid_, SIGKILL);
    ::kill(pid_, SIGKILL);
    ::waitpid(pid_, nullptr, 0);
  }
}

void Child::signal(int sig) const {
  ::kill(pid_, sig);
}

// A child can be reaped just once, so the first success stores the status and later calls return
// it. The value is the raw wait status: exit code 3 arrives as 768 and needs WEXITSTATUS.
std::optional<int> Child::wait(std::chrono::milliseconds timeout) {
  if (reaped_) return status_;
  bool done = eventually(
      [&] {
        int st = 0;
        pid_t r = ::waitpid(pid_, &st, WNOHANG);
        if (r == pid_) {
          reaped_ = true;
          status_ = st;
          return true;
        }
        return false;
      },
      timeout);
  if (!done) return std::nullopt;
  return status_;
}

// eventually tests its predicate before the deadline, so a zero time-out still makes one check; a
// child found dead is reaped here.
bool Child::running() {
  return !wait(std::chrono::milliseconds(0)).has_value();
}

size_t resident_kib(pid_t pid) {
  std::ifstream status("/proc/" + std::to_string(pid) + "/status");
  std::string key;
  size_t kib = 0;
  while (status >> key) {
    if (key == "VmRSS:") {
      status >> kib;
      break;
    }
  }
  return kib;
}

std::vector<std::string> base_env(const std::string& home, const std::vector<std::string>& extra) {
  // The application's update loop would only log that the feed cannot be
  // reached; the update tests start it with an environment of their own.
  std::vector<std::string> env{"HOME=" + home, "PATH=/usr/local/bin:/usr/bin:/bin:/usr/sbin:/sbin",
                               "LANG=C.UTF-8", "KESTRAV_DISABLE_UPDATER=1"};
  env.insert(env.end(), extra.begin(), extra.end());
  return env;
}

bool wait_for_port(uint16_t port, std::chrono::milliseconds timeout, const std::string& host) {
  return eventually(
      [&] { return platform::connect_tcp(host, port, std::chrono::milliseconds(200)).has_value(); },
      timeout);
}

std::optional<std::string> exchange(uint16_t port, const std::string& request,
                                    std::chrono::milliseconds timeout, const std::string& host,
                                    bool half_close) {
  auto fd = platform::connect_tcp(host, port, timeout);
  if (!fd) return std::nullopt;
  platform::set_read_timeout(*fd, timeout);
  if (!platform::write_all(*fd, request)) return std::nullopt;
  if (half_close) ::shutdown(fd->get(), SHUT_WR);
  std::string out;
  char buf[65536];
  for (;;) {
    auto n = platform::read_some(*fd, buf);
    // Close, error and time-out all end the loop, so a cut-off answer is returned as it stands.
    // The connect and the reads are given the same time-out, so the whole call can take longer
    // than it.
    if (!n || *n == 0) break;
    out.append(buf, *n);
  }
  return out;
}

std::string read_file(const std::string& path) {
  std::ifstream in(path, std::ios::binary);
  std::stringstream s;
  s << in.rdbuf();
  return s.str();
}

void write_file(const std::string& path, const std::string& text) {
  std::filesystem::create_directories(std::filesystem::path(path).parent_path());
  std::ofstream out(path, std::ios::binary | std::ios::trunc);
  out << text;
}

std::optional<HttpResponse> parse_response(const std::string& raw) {
  auto end = raw.find("\r\n\r\n");
  if (end == std::string::npos) return std::nullopt;
  HttpResponse r;
  r.raw_head = raw.substr(0, end + 4);
  r.body = raw.substr(end + 4);
  std::istringstream lines(raw.substr(0, end));
  std::string line;
  std::getline(lines, line);
  if (!line.empty() && line.back() == '\r') line.pop_back();
  r.status_line = line;
  auto sp = line.find(' ');
  if (sp == std::string::npos) return std::nullopt;
  // For "HTTP/1.1 404 Not Found" sp is 8; atoi reads from index 9 and stops after 404.
  r.status = std::atoi(line.c_str() + sp + 1);
  while (std::getline(lines, line)) {
    if (!line.empty() && line.back() == '\r') line.pop_back();
    auto colon = line.find(':');
    if (colon == std::string::npos) continue;
    std::string name = line.substr(0, colon);
    for (auto& c : name) c = static_cast<char>(std::tolower(static_cast<unsigned char>(c)));
    std::string value = line.substr(colon + 1);
    while (!value.empty() && value.front() == ' ') value.erase(0, 1);
    // A repeated header keeps its last value; raw_head still has them all.
    r.headers[name] = value;
  }
  return r;
}

}  // namespace kestrav_test
