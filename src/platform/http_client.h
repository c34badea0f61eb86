// A blocking HTTP client for the account backend and the update feed. The
// real implementation is libcurl: one fresh transfer per request, bounded as
// a whole, http and https only, redirects followed only when a request asks
// and carries no credentials (so they never travel to another host), the
// system's proxy settings and certificate store honoured.
#pragma once

#include <chrono>
#include <optional>
#include <string>
#include <string_view>
#include <tl/expected.hpp>
#include <utility>
#include <vector>

namespace platform {

struct HttpRequest {
  std::string method;  // an HTTP method name, e.g. "POST"
  std::string url;
  /// Extra header lines, sent as given.
  std::vector<std::pair<std::string, std::string>> headers;
  /// Sent as "Authorization: Bearer <token>"; never logged or echoed.
  std::optional<std::string> bearer_token;
  std::optional<std::string> body;
  /// Bound of the whole exchange: connecting, sending and reading the answer.
  std::chrono::milliseconds timeout{5000};
  /// Refuses every scheme but https: nothing is sent over plain http.
  bool https_only = false;
  /// The most body bytes accepted; a longer answer fails the request.
  std::optional<size_t> max_body_bytes;
  /// Redirects followed, each only to an https address; 0: a redirect is
  /// the answer. A request with a bearer token follows none.
  int max_redirects = 0;
};

struct HttpResponse {
  long status = 0;
  std::string body;
};

class HttpClient {
 public:
  virtual ~HttpClient() = default;
  /// Sends `request` and reads the whole answer, whatever its status code.
  /// Errors: "invalid HTTP method", "invalid HTTP header value" (a control
  /// byte other than tab in a header or the token; nothing is sent),
  /// "response body larger than N bytes", "redirected to a non-https
  /// address: <url>", or the transport's own description ("Couldn't connect
  /// to server", "Timeout was reached", "Unsupported protocol", "Number of
  /// redirects hit maximum amount", ...).
  virtual tl::expected<HttpResponse, std::string> send(const HttpRequest& request) = 0;
};

/// Whether `text` holds a control byte (0-8, 10-31 or 127; tab is allowed),
/// which no header value may carry.
bool has_control_byte(std::string_view text);

struct CurlHttpClientOptions {
  /// Certificates trusted instead of the system's store (PEM file).
  std::optional<std::string> ca_file;
};

class CurlHttpClient : public HttpClient {
 public:
  CurlHttpClient() = default;
  explicit CurlHttpClient(CurlHttpClientOptions options) : options_(std::move(options)) {}
  tl::expected<HttpResponse, std::string> send(const HttpRequest& request) override;

 private:
  CurlHttpClientOptions options_;
};

}  // namespace platform
