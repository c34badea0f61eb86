/*
 * Turns exceptions into a text and passes it to one process-wide reporter, or to standard error
 * when none is set. Bodies run through run_catching let their thread carry on after the report,
 * while exceptions that escape altogether reach the terminate handler, which ends the process.
 */
#include "platform/panic.h"

#include <fmt/format.h>
#include <unistd.h>

#include <cstdlib>
#include <mutex>

namespace platform {
namespace {

std::mutex reporter_mutex;
// Read and replaced only with reporter_mutex held.
std::function<void(const std::string&)>& reporter() {
  static std::function<void(const std::string&)> r;
  return r;
}

std::string description_of_unknown(std::exception_ptr e) {
  // Rethrowing lets the catch clauses sort the exception by type; Panic comes first because it is
  // also a std::exception.
  try {
    std::rethrow_exception(e);
  } catch (const Panic& p) {
    return p.description();
  } catch (const std::exception& ex) {
    return fmt::format("panicked at <unknown>:\n{}", ex.what());
  } catch (...) {
    return "panicked at <unknown>:\nunknown exception";
  }
}

}  // namespace

Panic::Panic(std::string text, SourceLocation where) : text_(std::move(text)), where_(where) {}

std::string Panic::description() const {
  std::string out = fmt::format("panicked at {}:{}:{}", where_.file, where_.line, where_.column);
  if (!text_.empty()) out += ":\n" + text_;
  return out;
}

void panic(std::string text, SourceLocation where) {
  throw Panic(std::move(text), where);
}

void set_panic_reporter(std::function<void(const std::string&)> r) {
  std::lock_guard lock(reporter_mutex);
  reporter() = std::move(r);
}

void report_panic(const std::string& description) {
  std::function<void(const std::string&)> r;
  {
    std::lock_guard lock(reporter_mutex);
    // Copied so that the call below runs without the lock; a reporter that installs another one
    // would otherwise deadlock.
    r = reporter();
  }
  if (r) {
    r(description);
  } else {
    std::string line = description + "\n";
    [[maybe_unused]] auto n = ::write(2, line.data(), line.size());
  }
}

void install_terminate_handler() {
  std::set_terminate([] {
    if (auto e = std::current_exception()) report_panic(description_of_unknown(e));
    // Exits without running destructors or atexit handlers.
    std::_Exit(101);
  });
}

bool run_catching(const std::function<void()>& body) {
  try {
    body();
    return true;
  } catch (...) {
    report_panic(description_of_unknown(std::current_exception()));
    return false;
  }
}

}  // namespace platform
