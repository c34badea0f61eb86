// Panics: unrecoverable programming or invariant failures.
//
// `panic(text)` throws a `Panic` carrying the caller's source location. Every
// thread body and every callback from C code catches it (see `run_catching`)
// and reports it through the process-wide panic reporter, which the log
// writer installs at start-up. A panic on the main thread ends the process
// with exit code 101.
#pragma once

#include <exception>
#include <functional>
#include <source_location>
#include <string>

namespace platform {

class Panic : public std::exception {
 public:
  Panic(std::string text, std::source_location where);
  const char* what() const noexcept override { return text_.c_str(); }
  const std::string& text() const { return text_; }
  /// "panicked at file:line:col:\n<text>" (the ":\n<text>" part only when
  /// the text is not empty).
  std::string description() const;

 private:
  std::string text_;
  std::source_location where_;
};

[[noreturn]] void panic(std::string text,
                        std::source_location where = std::source_location::current());

/// Installs the function that reports a panic's description. Until one is
/// installed, panics are reported on standard error.
void set_panic_reporter(std::function<void(const std::string& description)> reporter);

/// Reports a panic through the installed reporter.
void report_panic(const std::string& description);

/// Installs a terminate handler that reports an escaping exception as a panic
/// and exits with code 101.
void install_terminate_handler();

/// Runs `body`; a `Panic` (or any other exception) escaping it is reported and
/// swallowed. Returns true when `body` returned normally. For thread bodies.
bool run_catching(const std::function<void()>& body);

}  // namespace platform
