#include "fake_api.h"

#include <fmt/format.h>
#include <sys/socket.h>

#include <stdexcept>

namespace cli_test {
namespace {

// Reads a head and as many body bytes as Content-Length announces.
std::string read_request(const platform::Fd& fd) {
  std::string in;
  char buf[1024];
  size_t want = std::string::npos;
  for (;;) {
    auto end = in.find("\r\n\r\n");
    if (end != std::string::npos && want == std::string::npos) {
      size_t length = 0;
      auto at = in.find("content-length: ");
      if (at != std::string::npos && at < end) length = std::stoul(in.substr(at + 16));
      want = end + 4 + length;
    }
    if (want != std::string::npos && in.size() >= want) return in;
    auto n = platform::read_some(fd, buf);
    if (!n || *n == 0) return in;
    in.append(buf, *n);
  }
}

}  // namespace

FakeApi::FakeApi(Responder responder, uint16_t port) : responder_(std::move(responder)) {
  auto l = platform::listen_tcp("127.0.0.1", port);
  if (!l) throw std::runtime_error("fake api: " + l.error());
  listener_ = std::move(*l);
  port_ = platform::local_port(listener_);
  acceptor_ = std::thread([this] {
    for (;;) {
      auto c = platform::accept_tcp(listener_);
      if (stopping_) return;
      if (!c) continue;
      std::lock_guard lock(mutex_);
      workers_.emplace_back(
          [this, fd = std::make_shared<platform::Fd>(std::move(*c))] { serve(std::move(*fd)); });
    }
  });
}

FakeApi::~FakeApi() {
  stopping_ = true;
  ::shutdown(listener_.get(), SHUT_RDWR);
  acceptor_.join();
  std::lock_guard lock(mutex_);
  for (auto& w : workers_) w.join();
}

void FakeApi::serve(platform::Fd fd) {
  std::string request = read_request(fd);
  {
    std::lock_guard lock(mutex_);
    requests_.push_back(request);
  }
  std::string answer = responder_(request);
  (void)platform::write_all(fd, answer);
}

std::vector<std::string> FakeApi::requests() const {
  std::lock_guard lock(mutex_);
  return requests_;
}

FakeApi::Responder FakeApi::ok_json(std::string body) {
  return [body](const std::string&) {
    return fmt::format(
        "HTTP/1.1 200 OK\r\nContent-Type: application/json\r\nContent-Length: {}\r\n"
        "Connection: close\r\n\r\n{}",
        body.size(), body);
  };
}

FakeApi::Responder FakeApi::raw(std::string bytes) {
  return [bytes](const std::string&) { return bytes; };
}

}  // namespace cli_test
