/*
 * Plays the development server for the upload tests and drives curl against it. serve() takes one
 * connection from request head to final answer and only then appends the upload to the list that
 * uploads() copies, both under the mutex. A client may therefore hold its answer a moment before
 * uploads() shows the request.
 */
#include "upload_server.h"

#include <fmt/format.h>
#include <gtest/gtest.h>

#include <cstdlib>
#include <regex>

#include "platform/process.h"
#include "platform/text.h"
#include "support/process.h"

namespace kestrav_test {
namespace {

// The value of the first header named `name` (ASCII case ignored), or "".
std::string header(const std::string& head, std::string_view name) {
  size_t at = head.find("\r\n");
  // `at` rests on the CRLF that ends the line before, so starting at the first CRLF skips the
  // request line.
  while (at != std::string::npos && at + 2 < head.size()) {
    size_t end = head.find("\r\n", at + 2);
    std::string_view line(head.data() + at + 2,
                          (end == std::string::npos ? head.size() : end) - at - 2);
    size_t colon = line.find(':');
    if (colon != std::string_view::npos &&
        platform::equals_ignore_ascii_case(line.substr(0, colon), name)) {
      return std::string(platform::trim_unicode_whitespace(line.substr(colon + 1)));
    }
    at = end;
  }
  return "";
}

}  // namespace

std::vector<UploadServer::Upload> UploadServer::uploads() const {
  std::lock_guard lock(mutex_);
  return uploads_;
}

void UploadServer::serve(platform::Fd& conn) {
  std::string bytes = read_until_head_end(conn);
  const size_t head_end = bytes.find("\r\n\r\n");
  if (head_end == std::string::npos) return;
  // Body bytes that arrived with the head count too: 150 bytes read with the head's end found at
  // 100 leave 150 - 100 - 4 = 46.
  Upload upload{bytes.substr(0, head_end + 4), bytes.size() - head_end - 4};
  const std::string target = upload.head.substr(0, upload.head.find("\r\n"));
  const bool hints = target.find("?hints") != std::string::npos;
  // atoi stops at the first character that is not a digit, so "POST /200?hints HTTP/1.1" gives
  // 200.
  const int code = std::atoi(target.c_str() + target.find('/') + 1);

  if (platform::equals_ignore_ascii_case(header(upload.head, "expect"), "100-continue")) {
    std::string interim =
        hints ? "HTTP/1.1 103 Early Hints\r\nLink: </app.css>; rel=preload\r\n\r\n" : "";
    interim += "HTTP/1.1 100 Continue\r\n\r\n";
    if (!platform::write_all(conn, interim)) return;
  }
  const size_t length = std::strtoull(header(upload.head, "content-length").c_str(), nullptr, 10);
  char buf[65536];
  // Without a Content-Length the length is 0 and nothing more is read. A peer that stops early
  // ends the loop, and the answer names the shorter count.
  while (upload.body_bytes < length) {
    auto n = platform::read_some(conn, buf);
    if (!n || *n == 0) break;
    upload.body_bytes += *n;
  }
  const std::string body = answer_body(upload.body_bytes);
  (void)platform::write_all(
      conn, fmt::format("HTTP/1.1 {} {}\r\nContent-Type: text/plain\r\nContent-Length: {}\r\n"
                        "Connection: close\r\n\r\n{}",
                        code, code == 200 ? "OK" : "Internal Server Error", body.size(), body));
  std::lock_guard lock(mutex_);
  uploads_.push_back(std::move(upload));
}

std::optional<int> curl_upload(const std::string& url, const std::string& file) {
  // http://<host>:<port>/...: curl is told where the host is.
  std::smatch m;
  std::regex_search(url, m, std::regex("^http://([^/:]+):([0-9]+)"));
  // The answer's body goes to /dev/null, so standard output holds just the status that -w prints.
  auto r = platform::run({"curl", "-sS", "--max-time", "20", "--resolve",
                          fmt::format("{}:{}:127.0.0.1", m[1].str(), m[2].str()), "-o", "/dev/null",
                          "-w", "%{http_code}", "-F", "file=@" + file, url},
                         true);
  if (!r || !platform::exited_successfully(r->wait_status)) {
    ADD_FAILURE() << "curl failed for " << url << ": "
                  << (r ? fmt::format("wait status {:#x}", r->wait_status) : r.error());
    return std::nullopt;
  }
  return std::atoi(r->output.c_str());
}

std::string write_upload_file(const std::string& dir, size_t n) {
  std::string bytes(n, '\0');
  // The values run 0, 7, 14 up to 245, then 1, and repeat every 251 bytes.
  for (size_t i = 0; i < n; ++i) bytes[i] = static_cast<char>(i * 7 % 251);
  const std::string path = dir + "/big.bin";
  write_file(path, bytes);
  return path;
}

}  // namespace kestrav_test
