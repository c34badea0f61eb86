// Stand-in executables for the system tools the application starts: each
// records its arguments in a log directory and exits as told.
#pragma once

#include <string>
#include <vector>

namespace kestrav_test {

class FakeTools {
 public:
  /// Tools live in `dir`/bin, their logs in `dir`/log.
  explicit FakeTools(std::string dir);

  /// A tool `name` that records its arguments (and, when `reads_input`, its
  /// standard input), then exits with the code in log/<name>.exit (0 when
  /// absent). `extra` runs before the exit.
  std::string add(const std::string& name, const std::string& extra = "", bool reads_input = false);
  /// A tool that records its arguments and then runs them ("pkexec").
  std::string add_runner(const std::string& name);

  void set_exit(const std::string& name, int code) const;
  /// Whether the tool ran (its last run's arguments were recorded).
  bool ran(const std::string& name) const;
  /// The arguments of the tool's last run.
  std::vector<std::string> args(const std::string& name) const;
  /// Every run's arguments joined by spaces, one run per line.
  std::string calls(const std::string& name) const;
  std::string input(const std::string& name) const;
  std::string path(const std::string& name) const { return bin_ + "/" + name; }

 private:
  std::string bin_, log_;
};

}  // namespace kestrav_test
