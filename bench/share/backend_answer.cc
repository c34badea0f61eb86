// Resident memory of the account manager while the backend sends a huge
// answer: a loopback server streams <MiB> MiB (a JSON string that never
// ends) as the answer to a sign-in, and the process's peak resident memory
// before and after the request is printed, with what the sign-in reported.
//   backend_answer <MiB>
#include <fmt/format.h>

#include <cstdio>
#include <cstdlib>
#include <fstream>
#include <string>
#include <thread>

#include "auth/auth_manager.h"
#include "platform/net.h"

namespace {

class NoItem : public platform::SecretStore {
 public:
  tl::expected<std::optional<std::string>, std::string> read() override {
    return std::optional<std::string>();
  }
  tl::expected<void, std::string> write(std::string_view) override { return {}; }
  tl::expected<void, std::string> remove() override { return {}; }
};

// Peak resident memory of this process in MiB.
double peak_resident_mib() {
  std::ifstream status("/proc/self/status");
  for (std::string line; std::getline(status, line);) {
    if (line.starts_with("VmHWM:")) return std::stod(line.substr(6)) / 1024;
  }
  return 0;
}

}  // namespace

int main(int argc, char** argv) {
  if (argc != 2) {
    std::fprintf(stderr, "usage: backend_answer <MiB>\n");
    return 2;
  }
  const size_t size = std::strtoull(argv[1], nullptr, 10) << 20;
  auto listener = platform::listen_tcp("127.0.0.1", 0);
  if (!listener) return 1;
  const uint16_t port = platform::local_port(*listener);
  std::thread server([&] {
    auto conn = platform::accept_tcp(*listener);
    if (!conn) return;
    char buf[4096];
    std::string head;
    while (head.find("\r\n\r\n") == std::string::npos) {
      auto n = platform::read_some(*conn, buf);
      if (!n || *n == 0) return;
      head.append(buf, *n);
    }
    std::string chunk(1 << 16, 'a');
    std::string start = fmt::format(
        "HTTP/1.1 200 OK\r\nContent-Length: {}\r\nConnection: close\r\n\r\n{{\"ok\":\"", size);
    if (!platform::write_all(*conn, start)) return;
    for (size_t sent = start.size(); sent < size; sent += chunk.size()) {
      if (!platform::write_all(*conn, chunk)) return;
    }
  });

  auth::AuthOptions options;
  options.base_url = fmt::format("http://127.0.0.1:{}", port);
  options.http = std::make_shared<platform::CurlHttpClient>();
  options.keychain = std::make_shared<NoItem>();
  options.request_timeout = std::chrono::seconds(60);
  auth::AuthManager manager(std::move(options));
  const double before = peak_resident_mib();
  auth::AuthStatus status = manager.verify_code("a@b.test", "123456");
  const double after = peak_resident_mib();
  server.join();
  std::printf(
      "backend answer of %zu MiB: peak resident memory %.1f MiB before the request, "
      "%.1f MiB after; the page is told %zu bytes: \"%.80s%s\"\n",
      size >> 20, before, after, status.message.size(), status.message.c_str(),
      status.message.size() > 80 ? "..." : "");
  return 0;
}
