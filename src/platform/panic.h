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
#if !defined(__clang__)
#include <source_location>
#endif
#include <string>

namespace platform {

/// Where a panic was raised. g++ provides std::source_location; the clang
/// that builds the fuzz targets lacks it but has the column builtin.
struct SourceLocation {
  const char* file = "";
  unsigned line = 0;
  unsigned column = 0;
#if defined(__clang__)
  static constexpr SourceLocation current(const char* file = __builtin_FILE(),
                                          unsigned line = __builtin_LINE(),
                                          unsigned column = __builtin_COLUMN()) {
    return SourceLocation{file, line, column};
  }
#else
  static constexpr SourceLocation current(
      std::source_location where = std::source_location::current()) {
    return SourceLocation{where.file_name(), where.line(), where.column()};
  }
#endif
};

class Panic : public std::exception {
 public:
  Panic(std::string text, SourceLocation where);
  const char* what() const noexcept override { return text_.c_str(); }
  const std::string& text() const { return text_; }
  /// "panicked at file:line:col:\n<text>" (the ":\n<text>" part only when
  /// the text is not empty).
  std::string description() const;

 private:
  std::string text_;
  SourceLocation where_;
};

[[noreturn]] void panic(std::string text, SourceLocation where = SourceLocation::current());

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
