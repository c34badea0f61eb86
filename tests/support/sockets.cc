/*
 * Supplies loopback connections, bursts of clients and a small scripted server. TestServer runs
 * one acceptor thread that starts a worker for each connection; the worker runs the handler, which
 * may call store, and received reads the same mutex-guarded list. The destructor waits for every
 * worker, so a handler must be able to finish.
 */
#include "support/sockets.h"

#include <gtest/gtest.h>
#include <poll.h>
#include <sys/socket.h>

#include <algorithm>
#include <chrono>
#include <filesystem>
#include <latch>
#include <stdexcept>

namespace kestrav_test {

std::pair<platform::Fd, platform::Fd> tcp_pair() {
  // Port 0 lets the kernel pick a free port. Its listen backlog completes the connect before
  // accept runs, so one thread can do both in turn.
  auto listener = platform::listen_tcp("127.0.0.1", 0);
  if (!listener) throw std::runtime_error(listener.error());
  auto a = platform::connect_tcp("127.0.0.1", platform::local_port(*listener));
  if (!a) throw std::runtime_error(a.error());
  auto b = platform::accept_tcp(*listener);
  if (!b) throw std::runtime_error("accept failed");
  return {std::move(*a), std::move(*b)};
}

std::string read_until_head_end(const platform::Fd& fd) {
  std::string out;
  char buf[4096];
  while (out.find("\r\n\r\n") == std::string::npos) {
    auto n = platform::read_some(fd, buf);
    if (!n || *n == 0) break;
    // The last read may bring bytes past the blank line; they are kept too.
    out.append(buf, *n);
  }
  return out;
}

std::string read_to_end(const platform::Fd& fd) {
  std::string out;
  char buf[65536];
  for (;;) {
    auto n = platform::read_some(fd, buf);
    if (!n || *n == 0) break;
    out.append(buf, *n);
  }
  return out;
}

std::vector<platform::Fd> open_waiting_clients(uint16_t port, size_t n, std::string_view sent) {
  std::vector<platform::Fd> fds;
  for (size_t i = 0; i < n; ++i) {
    auto fd = platform::connect_tcp("127.0.0.1", port);
    if (!fd) {
      ADD_FAILURE() << "connection " << i << ": " << fd.error();
      break;
    }
    EXPECT_TRUE(platform::write_all(*fd, sent));
    fds.push_back(std::move(*fd));
  }
  return fds;
}

size_t count_answered(const std::vector<platform::Fd>& fds) {
  std::vector<pollfd> polls;
  for (const auto& fd : fds) polls.push_back({fd.get(), POLLIN, 0});
  // A zero time-out makes this a snapshot. poll reports POLLHUP and POLLERR unasked, so closed
  // connections count through revents as well.
  EXPECT_GE(::poll(polls.data(), polls.size(), 0), 0);
  return static_cast<size_t>(
      std::count_if(polls.begin(), polls.end(), [](const pollfd& p) { return p.revents != 0; }));
}

std::vector<std::string> burst(uint16_t port, size_t n, const std::string& request,
                               std::chrono::milliseconds timeout) {
  std::vector<std::string> answers(n);
  std::latch sent(static_cast<std::ptrdiff_t>(n));
  std::vector<std::thread> clients;
  for (size_t i = 0; i < n; ++i) {
    clients.emplace_back([&, i] {
      auto fd = platform::connect_tcp("127.0.0.1", port);
      bool ok = fd && platform::write_all(*fd, request);
      // Clients that failed arrive too; otherwise the latch would never reach zero and the others
      // would hang.
      sent.arrive_and_wait();
      if (!ok) return;
      platform::set_read_timeout(*fd, timeout);
      answers[i] = read_to_end(*fd);
    });
  }
  for (auto& c : clients) c.join();
  return answers;
}

namespace {
size_t count_entries(const char* dir) {
  size_t n = 0;
  for ([[maybe_unused]] const auto& e : std::filesystem::directory_iterator(dir)) ++n;
  return n;
}
}  // namespace

// Includes the descriptor opened to list the directory, so compare two counts rather than read one
// alone.
size_t open_fd_count() {
  return count_entries("/proc/self/fd");
}
size_t thread_count() {
  return count_entries("/proc/self/task");
}

TestServer::TestServer(const std::string& host, Handler handler, uint16_t port)
    : handler_(std::move(handler)) {
  auto l = platform::listen_tcp(host, port);
  if (!l) throw std::runtime_error("test server cannot listen: " + l.error());
  listener_ = std::move(*l);
  port_ = platform::local_port(listener_);
  acceptor_ = std::thread([this] {
    for (;;) {
      auto c = platform::accept_tcp(listener_);
      // Checked before c: shutting the listener down makes accept fail, and testing c first would
      // retry for ever.
      if (stopping_) return;
      if (!c) {
        // Out of descriptors (a test may provoke it): try again shortly.
        std::this_thread::sleep_for(std::chrono::milliseconds(5));
        continue;
      }
      ++connections_;
      workers_.emplace_back([this, conn = std::move(*c)]() mutable { handler_(conn, *this); });
    }
  });
}

TestServer::TestServer(std::function<void(platform::Fd&)> handler, const std::string& host)
    : TestServer(host, [handler = std::move(handler)](platform::Fd& conn, TestServer&) {
        handler(conn);
      }) {}

TestServer::~TestServer() {
  // The flag is set before the shutdown wakes the acceptor. Joining the acceptor first means
  // workers_ can no longer grow while it is walked.
  stopping_ = true;
  ::shutdown(listener_.get(), SHUT_RDWR);
  acceptor_.join();
  for (auto& w : workers_) w.join();
}

std::vector<std::string> TestServer::received() const {
  std::lock_guard l(mutex_);
  return received_;
}

void TestServer::store(std::string bytes) {
  std::lock_guard l(mutex_);
  received_.push_back(std::move(bytes));
}

TestServer::Handler TestServer::respond(std::string response) {
  return [response](platform::Fd& conn, TestServer& self) {
    // Stored before the answer goes out, so a client that has its answer finds its request in
    // received().
    self.store(read_until_head_end(conn));
    (void)platform::write_all(conn, response);
  };
}

TestServer::Handler TestServer::respond_after(std::string marker, std::string response) {
  return [marker, response](platform::Fd& conn, TestServer& self) {
    std::string got;
    char buf[4096];
    // Searches all bytes so far, so a marker split over two reads is found; an early end of stream
    // still stores and answers.
    while (got.find(marker) == std::string::npos) {
      auto n = platform::read_some(conn, buf);
      if (!n || *n == 0) break;
      got.append(buf, *n);
    }
    self.store(got);
    (void)platform::write_all(conn, response);
  };
}

}  // namespace kestrav_test
