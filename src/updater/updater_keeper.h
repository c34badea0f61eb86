// Running a release's program so that nothing it starts outlives it. The
// program runs under a keeper: a process forked for the purpose that makes
// itself a child subreaper (PR_SET_CHILD_SUBREAPER), so that whatever the
// program starts, and whatever that starts in turn, stays below the keeper
// even after it leaves the program's process group or session (setsid) or
// its own parent ends. Once the program has ended, when told to, or when
// this process is gone, the keeper kills everything below it, collects it
// and reports how the program ended.
//
// To end them, the keeper stops every process below it, however deep, and
// kills what has stopped, until nothing is left: a process that keeps
// forking cannot outrun it by handing its children down. It gives up after
// a bound and says so; so does a keeper that the program stopped and that
// does not report in time, which is then killed.
//
// A subreaper needs no privilege and no cgroup, and unlike a scan for a
// marker in the environment it cannot be shed by the program. What it does
// not hold: processes that the program asks another service to start (a
// session manager over its bus, say), and the tree of a keeper that is
// itself killed with SIGKILL, which blocks every other signal.
#pragma once

#include <sys/types.h>

#include <chrono>
#include <string>
#include <tl/expected.hpp>
#include <vector>

#include "platform/net.h"

namespace app {

/// A program running under its keeper.
class KeptProgram {
 public:
  /// Starts the program at `argv[0]` (a path) with `argv` and `env` (each
  /// "NAME=value") as its whole environment: standard input on /dev/null,
  /// standard output and error on pipes (`output`, `error`), a process
  /// group of its own, default signal dispositions and no blocked signal.
  /// Ending everything it started may take `end_bound`. Error: the OS
  /// error's text when the keeper cannot be started; a program that cannot
  /// be started is reported by `finish`.
  static tl::expected<KeptProgram, std::string> start(
      const std::vector<std::string>& argv, const std::vector<std::string>& env,
      std::chrono::milliseconds end_bound = std::chrono::seconds(10));
  KeptProgram(KeptProgram&& other) noexcept;
  KeptProgram& operator=(KeptProgram&&) = delete;
  /// Ends the program and everything it started, and waits for that.
  ~KeptProgram();

  const platform::Fd& output() const { return output_; }
  const platform::Fd& error() const { return error_; }
  /// Readable once the program has ended (or could not start) and
  /// everything it started has been ended: `finish` then returns at once.
  int ended_fd() const { return report_.get(); }
  /// Tells the keeper to end the program and everything it started now.
  void end();
  /// Waits until the program and everything it started have ended, at
  /// most a little longer than the bound. The program's wait status;
  /// errors: the OS error's text when it could not be started
  /// (`not_started` then holds), "it left processes running that its
  /// keeper could not end", "its keeper did not end in time and was
  /// killed", or "its keeper ended with <how>" when it did not say.
  tl::expected<int, std::string> finish();
  bool not_started() const { return not_started_; }

 private:
  KeptProgram() = default;

  pid_t keeper_ = -1;
  platform::Fd output_, error_;
  platform::Fd control_;  // closed: end everything
  platform::Fd report_;   // what the keeper says at the end
  std::chrono::milliseconds end_bound_{0};
  bool finished_ = false;
  bool not_started_ = false;
};

}  // namespace app
