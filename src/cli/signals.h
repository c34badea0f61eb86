// Delivery of SIGINT, SIGTERM and SIGHUP outside signal context: the handler
// runs on a dedicated thread, once per delivered signal.
#pragma once

#include <functional>
#include <string>
#include <tl/expected.hpp>

namespace cli {

class SignalSource {
 public:
  virtual ~SignalSource() = default;
  /// Registers `on_signal` for SIGINT, SIGTERM and SIGHUP together; from then
  /// on these signals no longer end the process. Fails with a text.
  virtual tl::expected<void, std::string> install(std::function<void()> on_signal) = 0;
};

/// The real facility: blocks the three signals in the calling thread (which
/// must be the only thread, so that every later thread inherits the mask) and
/// starts a thread that waits for them for the rest of the process's life.
/// One registration per process.
class SystemSignals : public SignalSource {
 public:
  tl::expected<void, std::string> install(std::function<void()> on_signal) override;
};

}  // namespace cli
