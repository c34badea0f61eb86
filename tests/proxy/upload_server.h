// A development server that takes uploads the way real ones do: a request
// that carries "Expect: 100-continue" is told to go on with interim heads
// before its body is read, and is answered once the whole body has come.
#pragma once

#include <cstdint>
#include <mutex>
#include <optional>
#include <string>
#include <vector>

#include "support/sockets.h"

namespace kestrav_test {

/// What a development server does with each connection (serve it on a
/// TestServer) and what it received.
class UploadServer {
 public:
  /// Serves one connection: the request's path names the final status
  /// ("/200", "/500"); a query "?hints" sends 103 Early Hints before the
  /// 100 Continue.
  void serve(platform::Fd& conn);

  struct Upload {
    std::string head;
    size_t body_bytes = 0;
  };
  /// The requests served so far, in the order they ended.
  std::vector<Upload> uploads() const;

  /// The answer's body for an upload of `n` bytes.
  static std::string answer_body(size_t n) { return "received " + std::to_string(n) + " bytes\n"; }

 private:
  mutable std::mutex mutex_;
  std::vector<Upload> uploads_;
};

/// Posts `file` as a multipart form field with curl (`curl -F file=@<file>`)
/// to `url`, whose host name curl resolves to 127.0.0.1. Returns the final
/// status code curl saw, or none when curl failed (its error is printed).
std::optional<int> curl_upload(const std::string& url, const std::string& file);

/// Writes a file of `n` bytes (a pattern, not text) and returns its path
/// inside `dir`.
std::string write_upload_file(const std::string& dir, size_t n);

}  // namespace kestrav_test
