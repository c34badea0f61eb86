/*
 * Checks the bounded buffer that keeps a copy of proxied traffic, and pipe_connection, which
 * copies bytes both ways between two sockets. The connection tests go through Forwarded, which
 * runs pipe_connection on another thread and leaves the test holding the outer ends of two TCP
 * pairs. A test writes at one outer end, reads at the other, and takes the captures only once the
 * future is ready, because until then the pipe may still be appending to them.
 */
#include "proxy/pipe.h"

#include <gtest/gtest.h>
#include <sys/socket.h>

#include <future>
#include <string>
#include <thread>

#include "support/sockets.h"

namespace proxy {
namespace {

using kestrav_test::read_to_end;
using kestrav_test::tcp_pair;

TEST(CaptureBuffer, KeepsAtMostTheLimit) {
  struct Case {
    std::string name;
    std::string initial;
    std::vector<size_t> appends;
    size_t expected_size;
    bool room_after_last;
  };
  const size_t limit = kCaptureLimitBytes;
  std::vector<Case> cases = {
      {"small appends", "", {10, 20}, 30, true},
      {"append that crosses the limit is cut", "", {limit - 5, 10}, limit, false},
      {"exactly the limit leaves no room", "", {limit}, limit, false},
      {"full capture ignores more", "", {limit, 1}, limit, false},
      {"initial bytes beyond the limit are kept whole",
       std::string(limit + 7, 'i'),
       {5},
       limit + 7,
       false},
      {"initial bytes count towards the limit", std::string(limit - 3, 'i'), {5}, limit, false},
  };
  for (const auto& c : cases) {
    CaptureBuffer capture(c.initial);
    bool room = true;
    char fill = 'a';
    std::string expected = c.initial;
    for (size_t n : c.appends) {
      std::string bytes(n, fill++);
      room = capture.append(bytes);
      // Cuts each append to the room left: with limit - 5 bytes held, an append of 10 keeps 5, and
      // with limit + 7 initial bytes nothing is added.
      if (expected.size() < limit) expected += bytes.substr(0, limit - expected.size());
    }
    EXPECT_EQ(room, c.room_after_last) << c.name;
    std::string got = capture.take("test capture");
    EXPECT_EQ(got.size(), c.expected_size) << c.name;
    EXPECT_EQ(got, expected) << c.name;
    // The first take emptied the buffer.
    EXPECT_EQ(capture.take("test capture"), "") << c.name;
  }
}

// A forwarded connection: user <-> (client end | pipe_connection | upstream end) <-> server.
struct Forwarded {
  platform::Fd user, server;
  std::shared_ptr<CaptureBuffer> request = std::make_shared<CaptureBuffer>("head|");
  std::shared_ptr<CaptureBuffer> response = std::make_shared<CaptureBuffer>();
  // Declared last and so destroyed first. A future from std::async blocks in its destructor until
  // the task returns, so a test has to bring the connection to its end before the struct leaves
  // scope.
  std::future<tl::expected<void, std::string>> done;

  Forwarded() {
    auto [u, client] = tcp_pair();
    auto [upstream, s] = tcp_pair();
    user = std::move(u);
    server = std::move(s);
    done =
        std::async(std::launch::async, [client = std::move(client), upstream = std::move(upstream),
                                        req = request, resp = response]() mutable {
          return pipe_connection(std::move(client), std::move(upstream), req, resp);
        });
  }
};

TEST(PipeConnection, CopiesBothWaysAndEndsWhenTheServerCloses) {
  size_t fds_before = kestrav_test::open_fd_count();
  {
    // Lives in an inner scope so that the user socket is closed too before the descriptors are
    // counted again.
    Forwarded f;
    ASSERT_TRUE(platform::write_all(f.user, "hello"));
    char buf[5];
    size_t got = 0;
    while (got < 5) {
      auto n = platform::read_some(f.server, std::span<char>(buf + got, 5 - got));
      ASSERT_TRUE(n && *n > 0);
      got += *n;
    }
    EXPECT_EQ(std::string(buf, 5), "hello");
    ASSERT_TRUE(platform::write_all(f.server, "world"));
    f.server.reset();
    EXPECT_EQ(read_to_end(f.user), "world");
    ASSERT_EQ(f.done.wait_for(std::chrono::seconds(5)), std::future_status::ready);
    EXPECT_TRUE(f.done.get());
    // The preset "head|" appears in the capture but not in what the server read: initial bytes are
    // recorded, not sent.
    EXPECT_EQ(f.request->take("req capture"), "head|hello");
    EXPECT_EQ(f.response->take("resp capture"), "world");
  }
  // Every duplicate and both sockets were closed.
  EXPECT_EQ(kestrav_test::open_fd_count(), fds_before);
}

TEST(PipeConnection, ClientHalfCloseTearsDownBothDirections) {
  Forwarded f;
  ::shutdown(f.user.get(), SHUT_WR);
  // The server sees the end of the request and the user sees the end of the
  // response, though the server never closed its side.
  EXPECT_EQ(read_to_end(f.server), "");
  EXPECT_EQ(read_to_end(f.user), "");
  ASSERT_EQ(f.done.wait_for(std::chrono::seconds(5)), std::future_status::ready);
  EXPECT_TRUE(f.done.get());
}

TEST(PipeConnection, ForwardsLargeResponsesWholeAndCapturesTheLimit) {
  Forwarded f;
  std::string body;
  // Counting numbers make each stretch of the body different, so a lost, repeated or swapped chunk
  // shows up in the comparison.
  for (size_t i = 0; body.size() < 2'000'000; ++i) body += std::to_string(i) + ",";
  // Writes from a second thread because a body larger than the socket buffers blocks the writer
  // until the user end is read.
  std::thread writer([&] {
    (void)platform::write_all(f.server, body);
    f.server.reset();
  });
  std::string got = read_to_end(f.user);
  writer.join();
  EXPECT_EQ(got.size(), body.size());
  EXPECT_TRUE(got == body);
  ASSERT_EQ(f.done.wait_for(std::chrono::seconds(5)), std::future_status::ready);
  EXPECT_EQ(f.response->take("resp capture"), body.substr(0, kCaptureLimitBytes));
}

}  // namespace
}  // namespace proxy
