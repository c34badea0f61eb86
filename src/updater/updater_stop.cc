/*
 * Lets one thread end another's work early: a mutex guards a flag and a count of open stretches,
 * and one condition variable wakes both stop, waiting for the count to reach zero, and wait_for,
 * waiting for the flag.
 */
#include "updater/updater_stop.h"

#include <fcntl.h>
#include <unistd.h>

namespace app {

UpdateStop::UpdateStop() {
  int fds[2];
  if (::pipe2(fds, O_CLOEXEC | O_NONBLOCK) == 0) {
    read_.reset(fds[0]);
    write_.reset(fds[1]);
  }
}

void UpdateStop::stop(std::chrono::milliseconds longest) {
  std::unique_lock lock(mutex_);
  if (!stopped_) {
    stopped_ = true;
    // Closing the write end makes the read end readable for good.
    write_.reset();
    changed_.notify_all();
  }
  changed_.wait_for(lock, longest, [this] { return stretches_ == 0; });
}

bool UpdateStop::stopped() const {
  std::lock_guard lock(mutex_);
  return stopped_;
}

bool UpdateStop::wait_for(std::chrono::milliseconds pause) const {
  std::unique_lock lock(mutex_);
  return changed_.wait_for(lock, pause, [this] { return stopped_; });
}

UpdateStop::Stretch::Stretch(UpdateStop* stop) : stop_(stop) {
  if (stop_ == nullptr) return;
  std::lock_guard lock(stop_->mutex_);
  // Checked under the lock that stop takes, so a stretch is either counted before stop looks or
  // refused; clearing stop_ keeps the destructor from lowering the count.
  if (stop_->stopped_) {
    stop_ = nullptr;
    begun_ = false;
  } else {
    ++stop_->stretches_;
  }
}

UpdateStop::Stretch::~Stretch() {
  if (stop_ == nullptr) return;
  std::lock_guard lock(stop_->mutex_);
  --stop_->stretches_;
  stop_->changed_.notify_all();
}

}  // namespace app
