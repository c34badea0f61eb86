// A signal source the test fires by hand.
#pragma once

#include <functional>
#include <mutex>
#include <string>

#include "cli/signals.h"

namespace cli_test {

class FakeSignals : public cli::SignalSource {
 public:
  explicit FakeSignals(std::string failure = "") : failure_(std::move(failure)) {}
  tl::expected<void, std::string> install(std::function<void()> on_signal) override {
    if (!failure_.empty()) return tl::unexpected(failure_);
    std::lock_guard lock(mutex_);
    handler_ = std::move(on_signal);
    return {};
  }
  /// Delivers one signal; false when nothing is registered.
  bool fire() {
    std::lock_guard lock(mutex_);
    if (!handler_) return false;
    handler_();
    return true;
  }

 private:
  std::string failure_;
  std::mutex mutex_;
  std::function<void()> handler_;
};

}  // namespace cli_test
