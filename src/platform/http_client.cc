/*
 * Sends one HTTP request over a fresh libcurl handle and turns the outcome into a response or an
 * error text. The method, token and headers are checked before libcurl is touched; then the header
 * list and options are built, the transfer runs, and its result is sorted from the specific errors
 * to the general one. The write callback and the sender share a Body on the stack, which, like the
 * header list, must outlive the transfer.
 */
#include "platform/http_client.h"

#include <curl/curl.h>
#include <fmt/format.h>
#include <sys/socket.h>

#include <memory>
#include <mutex>

#include "platform/text.h"

namespace platform {
namespace {

struct CurlFree {
  void operator()(CURL* c) const { curl_easy_cleanup(c); }
};
struct SlistFree {
  void operator()(curl_slist* l) const { curl_slist_free_all(l); }
};

struct Body {
  std::string bytes;
  std::optional<size_t> limit;
  bool too_large = false;
};

// Returning less than was handed over ends the transfer.
size_t append_body(char* data, size_t size, size_t count, void* out) {
  auto* body = static_cast<Body*>(out);
  size_t n = size * count;
  // Compares with the room left rather than a sum; the stored bytes never exceed the limit, so the
  // subtraction cannot wrap. With a limit of 10 and 8 bytes held, 2 more fit and 3 end the
  // transfer.
  if (body->limit && n > *body->limit - body->bytes.size()) {
    body->too_large = true;
    return 0;
  }
  body->bytes.append(data, n);
  return n;
}

// libcurl's sockets, opened close-on-exec so that no child process of the
// application inherits a connection to the backend.
curl_socket_t open_cloexec_socket(void*, curlsocktype, curl_sockaddr* address) {
  return ::socket(address->family, address->socktype | SOCK_CLOEXEC, address->protocol);
}

// Appends one header line; false when libcurl runs out of memory.
bool add_header(std::unique_ptr<curl_slist, SlistFree>& list, const std::string& line) {
  curl_slist* grown = curl_slist_append(list.get(), line.c_str());
  if (!grown) return false;
  // The grown list usually has the same head, so ownership is dropped first: a plain reset would
  // free the list just extended. When the append fails, the old list stays owned.
  list.release();
  list.reset(grown);
  return true;
}

}  // namespace

bool has_control_byte(std::string_view text) {
  for (unsigned char c : text) {
    if ((c < 32 && c != '\t') || c == 127) return true;
  }
  return false;
}

tl::expected<HttpResponse, std::string> CurlHttpClient::send(const HttpRequest& request) {
  if (!is_http_token(request.method)) return tl::unexpected<std::string>("invalid HTTP method");
  if (request.bearer_token && has_control_byte(*request.bearer_token)) {
    return tl::unexpected<std::string>("invalid HTTP header value");
  }
  // A line break inside a value would otherwise end its header line and start another.
  for (const auto& [name, value] : request.headers) {
    if (!is_http_token(name) || has_control_byte(value)) {
      return tl::unexpected<std::string>("invalid HTTP header value");
    }
  }

  static std::once_flag global_init;
  std::call_once(global_init, [] { curl_global_init(CURL_GLOBAL_DEFAULT); });
  std::unique_ptr<CURL, CurlFree> curl(curl_easy_init());
  if (!curl) return tl::unexpected(curl_easy_strerror(CURLE_FAILED_INIT));
  CURL* c = curl.get();

  std::unique_ptr<curl_slist, SlistFree> headers;
  bool built = true;
  for (const auto& [name, value] : request.headers)
    built &= add_header(headers, name + ": " + value);
  if (request.bearer_token)
    built &= add_header(headers, "Authorization: Bearer " + *request.bearer_token);
  // No "Expect: 100-continue" round trip for larger bodies.
  built &= add_header(headers, "Expect:");
  if (!built) return tl::unexpected(curl_easy_strerror(CURLE_OUT_OF_MEMORY));

  Body body{{}, request.max_body_bytes};
  curl_easy_setopt(c, CURLOPT_URL, request.url.c_str());
  curl_easy_setopt(c, CURLOPT_CUSTOMREQUEST, request.method.c_str());
  curl_easy_setopt(c, CURLOPT_HTTPHEADER, headers.get());
  if (request.body) {
    // libcurl does not copy these bytes, so the request's body must outlive the transfer; the
    // explicit size lets it contain zero bytes.
    curl_easy_setopt(c, CURLOPT_POSTFIELDS, request.body->data());
    curl_easy_setopt(c, CURLOPT_POSTFIELDSIZE_LARGE, static_cast<curl_off_t>(request.body->size()));
  }
  // libcurl takes 0 as no time limit.
  curl_easy_setopt(c, CURLOPT_TIMEOUT_MS, static_cast<long>(request.timeout.count()));
  curl_easy_setopt(c, CURLOPT_NOSIGNAL, 1L);
  const char* protocols = request.https_only ? "https" : "http,https";
  curl_easy_setopt(c, CURLOPT_PROTOCOLS_STR, protocols);
  curl_easy_setopt(c, CURLOPT_REDIR_PROTOCOLS_STR, protocols);
  if (options_.ca_file) {
    curl_easy_setopt(c, CURLOPT_CAINFO, options_.ca_file->c_str());
    curl_easy_setopt(c, CURLOPT_CAPATH, nullptr);
  }
  // Redirects only when asked for, only to https, and never with a token.
  const bool follow = request.max_redirects > 0 && !request.bearer_token;
  curl_easy_setopt(c, CURLOPT_FOLLOWLOCATION, follow ? 1L : 0L);
  if (follow) {
    curl_easy_setopt(c, CURLOPT_MAXREDIRS, static_cast<long>(request.max_redirects));
    curl_easy_setopt(c, CURLOPT_REDIR_PROTOCOLS_STR, "https");
  }
  curl_easy_setopt(c, CURLOPT_UNRESTRICTED_AUTH, 0L);
  curl_easy_setopt(c, CURLOPT_OPENSOCKETFUNCTION, open_cloexec_socket);
  curl_easy_setopt(c, CURLOPT_WRITEFUNCTION, append_body);
  curl_easy_setopt(c, CURLOPT_WRITEDATA, &body);

  CURLcode done = curl_easy_perform(c);
  // Checked before the transfer code, because the callback's short return also shows up there as a
  // general write error.
  if (body.too_large) {
    return tl::unexpected(fmt::format("response body larger than {} bytes", *body.limit));
  }
  if (done == CURLE_UNSUPPORTED_PROTOCOL && follow) {
    // Refused before connecting: where the redirect pointed.
    const char* url = nullptr;
    curl_easy_getinfo(c, CURLINFO_EFFECTIVE_URL, &url);
    // An unsupported scheme in the request's own URL gives the same code; the comparison tells
    // that case from a redirect.
    if (url != nullptr && request.url != url) {
      return tl::unexpected(fmt::format("redirected to a non-https address: {}", url));
    }
  }
  // A status such as 404 still ends in CURLE_OK, so it is returned as a response.
  if (done != CURLE_OK) return tl::unexpected(curl_easy_strerror(done));
  HttpResponse response;
  curl_easy_getinfo(c, CURLINFO_RESPONSE_CODE, &response.status);
  response.body = std::move(body.bytes);
  return response;
}

}  // namespace platform
