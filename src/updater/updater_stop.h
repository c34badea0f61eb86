// Ending an update attempt early, when the application quits: the attempt
// looks at the stop between its steps and while it tries a release's
// programs, and whoever quits asks for the stop and waits, a bounded time,
// until the attempt holds nothing more on disk or running (the trial's
// programs ended, its temporary home and the staging tree removed).
#pragma once

#include <chrono>
#include <condition_variable>
#include <mutex>
#include <string_view>

#include "platform/net.h"

namespace app {

/// The error of an attempt that the stop ended.
inline constexpr std::string_view kUpdateStopped = "update stopped: Kestrav is quitting";

/// Shared by an update loop and the application that runs it.
class UpdateStop {
 public:
  UpdateStop();
  UpdateStop(const UpdateStop&) = delete;
  UpdateStop& operator=(const UpdateStop&) = delete;

  /// Asks for the stop, then waits until no stretch begun with `begin` is
  /// under way, at most `longest`.
  void stop(std::chrono::milliseconds longest = std::chrono::seconds(10));
  bool stopped() const;
  /// Readable once the stop has been asked for (for poll(2)); -1 when no
  /// pipe could be made, and only `stopped` tells.
  int fd() const { return read_.get(); }
  /// Waits at most `pause` for the stop; whether it has been asked for.
  bool wait_for(std::chrono::milliseconds pause) const;

  /// A stretch of an attempt that `stop` waits out: its work on disk and
  /// the trial's programs. Begun only while no stop has been asked for.
  class Stretch {
   public:
    /// `stop` may be null: nothing stops the attempt.
    explicit Stretch(UpdateStop* stop);
    ~Stretch();
    Stretch(const Stretch&) = delete;
    Stretch& operator=(const Stretch&) = delete;
    /// False when the stop came first: nothing was begun.
    bool begun() const { return begun_; }

   private:
    UpdateStop* stop_;
    bool begun_ = true;
  };

 private:
  mutable std::mutex mutex_;
  mutable std::condition_variable changed_;
  bool stopped_ = false;
  int stretches_ = 0;
  platform::Fd read_, write_;
};

}  // namespace app
