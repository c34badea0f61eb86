// A stand-in for the account backend on 127.0.0.1: every request is read
// whole, recorded and answered by a script (by default: codes "123456" are
// right, tokens last an hour).
#pragma once

#include <chrono>
#include <condition_variable>
#include <cstdint>
#include <functional>
#include <map>
#include <memory>
#include <mutex>
#include <string>
#include <vector>

#include "support/sockets.h"

namespace kestrav_test {

struct BackendRequest {
  std::string method;
  std::string path;
  std::map<std::string, std::string> headers;  // names lower-cased
  std::string body;
};

struct BackendReply {
  int status = 200;
  std::string body;
  std::chrono::milliseconds delay{0};  // before answering
  std::string extra_headers;           // whole lines, each ending in CR LF
};

class TestBackend {
 public:
  using Script = std::function<BackendReply(const BackendRequest&)>;
  /// With no script: the default answers (see `default_reply`).
  explicit TestBackend(Script script = nullptr);
  ~TestBackend();

  std::string url() const;  // "http://127.0.0.1:<port>"
  uint16_t port() const;
  void set_script(Script script);
  std::vector<BackendRequest> requests() const;
  size_t count(const std::string& path) const;
  int connections() const;

  /// The default answers: request-code ok; verify ok with session
  /// "session-1" for code "123456", else invalid_code; relay/token a token
  /// "relay-<n>" (the n-th token request) expiring in an hour for bearer
  /// "session-1", else not_signed_in.
  static BackendReply default_reply(const BackendRequest& request, int token_number);

 private:
  void serve(platform::Fd& conn);

  mutable std::mutex mutex_;
  std::condition_variable stopping_cv_;
  bool stopping_ = false;
  Script script_;
  std::vector<BackendRequest> requests_;
  int tokens_ = 0;
  std::unique_ptr<TestServer> server_;
};

/// A loopback port that nothing listens on (it was just given up).
uint16_t closed_port();

/// Seconds since 1970 now.
int64_t unix_seconds();

}  // namespace kestrav_test
