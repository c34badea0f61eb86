#include "fake_api.h"

#include <fmt/format.h>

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

FakeApi::FakeApi(Responder responder, uint16_t port)
    : server_(
          "127.0.0.1",
          [responder = std::move(responder)](platform::Fd& fd, kestrav_test::TestServer& self) {
            std::string request = read_request(fd);
            self.store(request);
            (void)platform::write_all(fd, responder(request));
          },
          port) {}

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
