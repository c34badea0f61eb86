// Helpers for end-to-end tests: temporary HOME directories, child processes
// of the real binaries, and raw HTTP over loopback.
#pragma once

#include <sys/types.h>

#include <chrono>
#include <cstdint>
#include <map>
#include <optional>
#include <string>
#include <vector>

namespace kestrav_test {

using namespace std::chrono_literals;

/// A fresh directory under $TMPDIR, removed with everything in it at the end.
class TempDir {
 public:
  TempDir();
  ~TempDir();
  TempDir(const TempDir&) = delete;
  TempDir& operator=(const TempDir&) = delete;
  const std::string& path() const { return path_; }

 private:
  std::string path_;
};

/// A child process started with an explicit environment; its standard output
/// and error go to files that the test can read. Killed (with its process
/// group) when the object dies.
class Child {
 public:
  /// Starts `argv` with `env` (each "KEY=value") as its whole environment,
  /// in its own process group.
  Child(const std::vector<std::string>& argv, const std::vector<std::string>& env,
        const std::string& stdout_path = "", const std::string& stderr_path = "");
  ~Child();
  Child(const Child&) = delete;
  Child& operator=(const Child&) = delete;

  pid_t pid() const { return pid_; }
  void signal(int sig) const;
  /// Waits for the exit; returns the wait status, or none after `timeout`.
  std::optional<int> wait(std::chrono::milliseconds timeout = 10s);
  bool running();

 private:
  pid_t pid_ = -1;
  bool reaped_ = false;
  int status_ = 0;
};

/// The environment for a child: PATH, the given HOME and the application's
/// updater switched off (plus extras).
std::vector<std::string> base_env(const std::string& home,
                                  const std::vector<std::string>& extra = {});

/// Polls until something accepts on 127.0.0.1:port or `timeout` passes.
bool wait_for_port(uint16_t port, std::chrono::milliseconds timeout = 10s,
                   const std::string& host = "127.0.0.1");

/// Sends `request` to host:port and reads until the peer closes (or the
/// time-out passes). With `half_close` the sending side is shut down after
/// the request, as a client that gives up would. Returns the whole response,
/// or none when the connection failed.
std::optional<std::string> exchange(uint16_t port, const std::string& request,
                                    std::chrono::milliseconds timeout = 10s,
                                    const std::string& host = "127.0.0.1", bool half_close = false);

/// The resident memory of process `pid` in KiB (0 when it cannot be read).
size_t resident_kib(pid_t pid);

/// Reads a whole file ("" when missing).
std::string read_file(const std::string& path);
void write_file(const std::string& path, const std::string& text);

/// Polls `pred` every few milliseconds until it holds or `timeout` passes.
template <typename Pred>
bool eventually(Pred pred, std::chrono::milliseconds timeout = 5s) {
  auto deadline = std::chrono::steady_clock::now() + timeout;
  for (;;) {
    if (pred()) return true;
    if (std::chrono::steady_clock::now() >= deadline) return false;
    struct timespec ts {
      0, 5'000'000
    };
    nanosleep(&ts, nullptr);
  }
}

/// Splits a raw HTTP response into (status line, headers, body).
struct HttpResponse {
  int status = 0;
  std::string status_line;
  std::map<std::string, std::string> headers;  // names lower-cased
  std::string body;
  std::string raw_head;
};
std::optional<HttpResponse> parse_response(const std::string& raw);

}  // namespace kestrav_test
