// An upload sink for the benchmarks: reads each request's head, takes the
// Content-Length bytes of its body, answers 200 and closes. The body is
// dropped inside the kernel (recv with MSG_TRUNC copies nothing out), so the
// sink is not what limits an upload's speed.
//   kestrav_upload_sink PORT
#include <arpa/inet.h>
#include <netinet/in.h>
#include <strings.h>
#include <sys/socket.h>
#include <unistd.h>

#include <csignal>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <string>
#include <thread>

namespace {

void serve(int fd) {
  std::string head;
  char buf[65536];
  size_t end = std::string::npos;
  while (end == std::string::npos) {
    ssize_t n = ::recv(fd, buf, sizeof buf, 0);
    if (n <= 0) return (void)::close(fd);
    head.append(buf, static_cast<size_t>(n));
    end = head.find("\r\n\r\n");
  }
  unsigned long long length = 0;
  for (size_t at = head.find("\r\n"); at < end; at = head.find("\r\n", at + 2)) {
    static constexpr char kName[] = "content-length:";
    if (::strncasecmp(head.c_str() + at + 2, kName, sizeof kName - 1) == 0) {
      length = std::strtoull(head.c_str() + at + 2 + sizeof kName - 1, nullptr, 10);
    }
  }
  unsigned long long got = head.size() - end - 4;
  while (got < length) {
    ssize_t n = ::recv(fd, nullptr, 1 << 30, MSG_TRUNC);
    if (n <= 0) return (void)::close(fd);
    got += static_cast<unsigned long long>(n);
  }
  static constexpr char kAnswer[] =
      "HTTP/1.1 200 OK\r\nContent-Length: 0\r\nConnection: close\r\n\r\n";
  (void)::send(fd, kAnswer, sizeof kAnswer - 1, MSG_NOSIGNAL);
  ::close(fd);
}

}  // namespace

int main(int argc, char** argv) {
  if (argc != 2) {
    std::fprintf(stderr, "usage: kestrav_upload_sink PORT\n");
    return 2;
  }
  std::signal(SIGPIPE, SIG_IGN);
  int listener = ::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
  int one = 1;
  ::setsockopt(listener, SOL_SOCKET, SO_REUSEADDR, &one, sizeof one);
  sockaddr_in addr{};
  addr.sin_family = AF_INET;
  addr.sin_port = htons(static_cast<uint16_t>(std::atoi(argv[1])));
  addr.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
  if (::bind(listener, reinterpret_cast<sockaddr*>(&addr), sizeof addr) != 0 ||
      ::listen(listener, 1024) != 0) {
    std::perror("kestrav_upload_sink");
    return 1;
  }
  for (;;) {
    int fd = ::accept4(listener, nullptr, nullptr, SOCK_CLOEXEC);
    if (fd < 0) continue;
    std::thread(serve, fd).detach();
  }
}
