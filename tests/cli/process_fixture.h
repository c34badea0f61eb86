// Real process trees for the launcher's tests: started through the
// launcher's own spawn, and killed (whole tree) when the test ends.
#pragma once

#include <signal.h>
#include <sys/wait.h>

#include <string>
#include <vector>

#include "cli/port_detect.h"
#include "cli/process.h"

namespace cli_test {

inline const std::string kPython = "/usr/bin/python3";

/// Python code that listens on each of `ports` on 127.0.0.1 and sleeps.
inline std::string listen_script(const std::vector<int>& ports, const std::string& extra = "") {
  std::string code = "import socket,time\nss=[]\n";
  for (int p : ports) {
    code +=
        "s=socket.socket(); s.setsockopt(socket.SOL_SOCKET, socket.SO_REUSEADDR, 1); "
        "s.bind(('127.0.0.1'," +
        std::to_string(p) + ")); s.listen(); ss.append(s)\n";
  }
  code += extra + "time.sleep(60)\n";
  return code;
}

class Tree {
 public:
  Tree(const std::string& program, const std::vector<std::string>& args)
      : child_(start(program, args)) {}
  ~Tree() {
    for (uint32_t pid : cli::descendant_pids(static_cast<uint32_t>(child_.pid()))) {
      ::kill(static_cast<pid_t>(pid), SIGKILL);
    }
    (void)child_.wait();
  }
  Tree(const Tree&) = delete;
  Tree& operator=(const Tree&) = delete;
  cli::ChildProcess& child() { return child_; }
  pid_t pid() const { return child_.pid(); }

  /// Blocks until the child has exited, without reaping it.
  void await_exit() {
    siginfo_t info{};
    ::waitid(P_PID, static_cast<id_t>(child_.pid()), &info, WEXITED | WNOWAIT);
  }

 private:
  static cli::ChildProcess start(const std::string& program, const std::vector<std::string>& args) {
    auto c = cli::spawn_command(program, args);
    if (!c) throw std::runtime_error("spawn " + program + ": " + c.error());
    return std::move(*c);
  }
  cli::ChildProcess child_;
};

}  // namespace cli_test
