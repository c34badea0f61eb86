/*
 * Serves HTTP on a loopback port for tests: each connection carries one request, which is parsed,
 * recorded and answered by the script or the default rules, then closed. The mutex guards the
 * script, the recorded requests, the token counter and the stopping flag, which connection
 * handlers share with the test's own thread. A reply may be delayed, and destruction cuts such
 * waits short before it ends the server.
 */
#include "test_backend.h"

#include <fmt/format.h>

#include <nlohmann/json.hpp>

#include "platform/text.h"

namespace kestrav_test {

int64_t unix_seconds() {
  return std::chrono::duration_cast<std::chrono::seconds>(
             std::chrono::system_clock::now().time_since_epoch())
      .count();
}

// A short-lived server obtains the port, and its destructor gives it up as the function returns.
uint16_t closed_port() {
  TestServer gone([](platform::Fd&) {});
  return gone.port();
}

// The script is in place before the server exists, because a connection may call serve() as soon
// as the server listens.
TestBackend::TestBackend(Script script) : script_(std::move(script)) {
  server_ = std::make_unique<TestServer>("127.0.0.1", [this](platform::Fd& conn, TestServer&) {
    serve(conn);
  });
}

TestBackend::~TestBackend() {
  {
    // The flag changes under the mutex, so a handler that has just tested it and is about to wait
    // cannot miss the notification below.
    std::lock_guard lock(mutex_);
    stopping_ = true;
  }
  stopping_cv_.notify_all();
  // Comes after the wake-up, so that handlers waiting out a delay are already on their way out
  // when the server ends.
  server_.reset();
}

std::string TestBackend::url() const {
  return fmt::format("http://127.0.0.1:{}", port());
}

uint16_t TestBackend::port() const {
  return server_->port();
}

int TestBackend::connections() const {
  return server_->connections();
}

void TestBackend::set_script(Script script) {
  std::lock_guard lock(mutex_);
  script_ = std::move(script);
}

std::vector<BackendRequest> TestBackend::requests() const {
  std::lock_guard lock(mutex_);
  return requests_;
}

size_t TestBackend::count(const std::string& path) const {
  size_t n = 0;
  // requests() returns a copy made under the lock. Taking mutex_ here as well would deadlock, as
  // it is not recursive.
  for (const auto& r : requests()) n += r.path == path;
  return n;
}

BackendReply TestBackend::default_reply(const BackendRequest& r, int token_number) {
  // With exceptions off, a malformed body gives a discarded value. That is no object, so
  // /auth/verify answers 401 for it.
  auto body = nlohmann::json::parse(r.body, nullptr, false);
  if (r.path == "/auth/request-code") return {200, R"({"ok":true})"};
  if (r.path == "/auth/verify") {
    if (body.is_object() && body.value("code", "") == "123456") {
      return {200, R"({"ok":true,"session":"session-1"})"};
    }
    return {401, R"({"ok":false,"code":"invalid_code","message":"That code is not right."})"};
  }
  if (r.path == "/relay/token") {
    auto auth = r.headers.find("authorization");
    if (auth == r.headers.end() || auth->second != "Bearer session-1") {
      return {401, R"({"ok":false,"code":"not_signed_in","message":"Session ended."})"};
    }
    return {200, fmt::format(R"({{"ok":true,"token":"relay-{}","expires_at":{}}})", token_number,
                             unix_seconds() + 3600)};
  }
  return {404, R"({"ok":false,"code":"not_found"})"};
}

void TestBackend::serve(platform::Fd& conn) {
  std::string in;
  char buf[4096];
  size_t head_end = std::string::npos;
  // Reads up to the blank line that ends the head; the last read may already hold part of the
  // body. A peer that closes before that leaves no record.
  while ((head_end = in.find("\r\n\r\n")) == std::string::npos) {
    auto n = platform::read_some(conn, buf);
    if (!n || *n == 0) return;
    in.append(buf, *n);
  }
  BackendRequest request;
  std::string head = in.substr(0, head_end);
  size_t line_end = head.find("\r\n");
  std::string line = head.substr(0, line_end);
  size_t sp1 = line.find(' ');
  size_t sp2 = line.find(' ', sp1 + 1);
  request.method = line.substr(0, sp1);
  // For "GET /x HTTP/1.1", sp1 is 3 and sp2 is 6, so the path is the 2 characters from index 4.
  request.path = line.substr(sp1 + 1, sp2 - sp1 - 1);
  size_t pos = line_end;
  // `pos` stands on the CR LF before the next header, hence the + 2. The last header has no CR LF
  // after it, so `next` is npos, which takes the rest of the head and ends the loop.
  while (pos != std::string::npos && pos < head.size()) {
    size_t next = head.find("\r\n", pos + 2);
    std::string h = head.substr(pos + 2, next == std::string::npos ? std::string::npos : next - pos - 2);
    size_t colon = h.find(':');
    if (colon != std::string::npos) {
      std::string value = h.substr(colon + 1);
      while (!value.empty() && value.front() == ' ') value.erase(0, 1);
      request.headers[platform::ascii_lower(h.substr(0, colon))] = value;
    }
    pos = next;
  }
  size_t length = 0;
  if (auto it = request.headers.find("content-length"); it != request.headers.end()) {
    length = std::stoul(it->second);
  }
  request.body = in.substr(head_end + 4);
  // Without a Content-Length the body is just what arrived along with the head.
  while (request.body.size() < length) {
    auto n = platform::read_some(conn, buf);
    if (!n || *n == 0) return;
    request.body.append(buf, *n);
  }

  BackendReply reply;
  {
    std::unique_lock lock(mutex_);
    requests_.push_back(request);
    // Counted under the lock, so two simultaneous token requests get different numbers. Other
    // paths see the current count unchanged.
    int number = request.path == "/relay/token" ? ++tokens_ : tokens_;
    Script script = script_;
    // The script runs unlocked, so it may itself call requests(), count() or set_script(). It runs
    // from a copy, which a set_script() in the meantime does not touch.
    lock.unlock();
    reply = script ? script(request) : default_reply(request, number);
    lock.lock();
    if (reply.delay.count() > 0) {
      // True means that the backend is stopping, and the connection is dropped unanswered; false
      // means that the delay has passed and the reply is due.
      if (stopping_cv_.wait_for(lock, reply.delay, [&] { return stopping_; })) return;
    }
  }
  (void)platform::write_all(
      conn, fmt::format("HTTP/1.1 {} X\r\nContent-Type: application/json\r\n{}Content-Length: "
                        "{}\r\nConnection: close\r\n\r\n{}",
                        reply.status, reply.extra_headers, reply.body.size(), reply.body));
}

}  // namespace kestrav_test
