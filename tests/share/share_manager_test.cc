// Starting, listing and stopping shares against the test relay.
#include <sstream>
#include <thread>

#include "proxy/traffic_log.h"
#include "share_fixture.h"
#include "test_backend.h"

namespace kestrav_test {
namespace {

using share::label_of_granted_url;

// Open sockets of this process: listeners and connections, the relay's too.
size_t socket_count() {
  // Each entry adds 1 or 0, as the comparison is a bool. A descriptor closed between the listing
  // and the read sets ec and yields an empty path, so it isn't counted and nothing throws.
  size_t n = 0;
  for (const auto& e : std::filesystem::directory_iterator("/proc/self/fd")) {
    std::error_code ec;
    n += std::filesystem::read_symlink(e.path(), ec).string().starts_with("socket:");
  }
  return n;
}
using share::parse_relay_address;

// Each accepted text has to come back unchanged when the parsed endpoint is printed, so the table
// also pins the brackets around an IPv6 address. Port 0 and 443 pass while 65536, one above the
// 16-bit range, is refused, as are a sign, a missing port, a host name and an IPv4 address in
// brackets.
TEST(ShareAddress, RelayAddressesParse) {
  struct Case {
    const char* text;
    const char* want;  // "" for an error
  } cases[] = {
      {"203.0.113.40:443", "203.0.113.40:443"},
      {"127.0.0.1:0", "127.0.0.1:0"},
      {"[::1]:8443", "[::1]:8443"},
      {"::1:8443", ""},
      {"relay.example:443", ""},
      {"127.0.0.1", ""},
      {"127.0.0.1:65536", ""},
      {"127.0.0.1:+1", ""},
      {"127.0.0.1:", ""},
      {"[127.0.0.1]:1", ""},
      {"", ""},
  };
  for (const auto& c : cases) {
    auto parsed = parse_relay_address(c.text);
    // Tests the first character: an empty want marks a text that must be refused.
    if (*c.want) {
      ASSERT_TRUE(parsed) << c.text;
      std::ostringstream out;
      out << *parsed;
      EXPECT_EQ(out.str(), c.want);
    } else {
      ASSERT_FALSE(parsed) << c.text;
      EXPECT_EQ(parsed.error(), "invalid socket address syntax");
    }
  }
}

// The host must be one label directly before ".share.test", in the same letter case and with
// nothing after it. The label may hold 63 characters but not 64, the DNS limit. In the control
// character row the literal is split after \x01 because "c" is a hex digit and would otherwise
// become part of the escape.
TEST(ShareAddress, OnlyOneDnsLabelUnderTheShareDomainIsAccepted) {
  struct Case {
    std::string url;
    std::optional<std::string> label;
  } cases[] = {
      {"https://abc.share.test", "abc"},
      {"https://a-1.share.test", "a-1"},
      {"https://" + std::string(63, 'x') + ".share.test", std::string(63, 'x')},
      {"https://" + std::string(64, 'x') + ".share.test", std::nullopt},
      {"https://.share.test", std::nullopt},
      {"https://share.test", std::nullopt},
      {"https://abc.other.test", std::nullopt},
      {"https://a.b.share.test", std::nullopt},
      {"https://evil.test/.share.test", std::nullopt},
      {"https://ab\x01"
       "c.share.test",
       std::nullopt},
      {"https://ab\nc.share.test", std::nullopt},
      {"https://-abc.share.test", std::nullopt},
      {"https://abc.share.test/", std::nullopt},
      {"https://abc.SHARE.test", std::nullopt},
      {"http://abc.share.test", std::nullopt},
      {"https://abc.share.test.evil", std::nullopt},
  };
  for (const auto& c : cases)
    EXPECT_EQ(label_of_granted_url(c.url, "share.test"), c.label) << c.url;
  // Control characters come out as a backslash, x and two hex digits: the newline as \x0a, the
  // byte 0x7f as \x7f. This keeps a text from the relay on one log line. The input literal is
  // split so that the following "c" isn't read as part of the escape.
  EXPECT_EQ(logging::printable("a\nb\x7f"
                               "c"),
            "a\\x0ab\\x7fc");
}

TEST_F(ShareTest, ShareCarriesPublicRequestsToTheDevServerAndRecordsThem) {
  auto& m = manager();
  const std::string url = share::start_share(m, "web", dev_->port(), traffic_, "tok-1");
  EXPECT_EQ(url, "https://abc.share.test");
  // No wait is needed here: the URL comes from the relay's greeting, so the relay has had the
  // hello by the time start_share returns it.
  auto hellos = relay_->hellos();
  ASSERT_EQ(hellos.size(), 1u);
  EXPECT_EQ(hellos[0].label, "");
  EXPECT_EQ(hellos[0].token, "tok-1");
  EXPECT_EQ(share::shares(m), (std::vector<std::pair<std::string, std::string>>{{"web", url}}));

  auto session = relay_->wait_session();
  ASSERT_TRUE(session);
  std::string response = visit(session, "/hi?x=1");
  EXPECT_TRUE(response.starts_with("HTTP/1.1 200 OK\r\n")) << response;
  EXPECT_TRUE(response.ends_with("hello from web")) << response;
  // The visitor can have the whole response before the request shows up in the log, so the record
  // is waited for rather than read at once.
  ASSERT_TRUE(eventually([&] { return !proxy::traffic(*traffic_, "web").empty(); }));
  auto recorded = proxy::traffic(*traffic_, "web");
  ASSERT_EQ(recorded.size(), 1u);
  EXPECT_EQ(recorded[0].method, "GET");
  EXPECT_EQ(recorded[0].path, "/hi?x=1");
  EXPECT_EQ(recorded[0].status, 200);

  // A second start of the route starts nothing.
  EXPECT_EQ(share::start_share(m, "web", dev_->port(), traffic_, "tok-2"), url);
  // Still the first connection: the second start returned the running share's URL and its token
  // "tok-2" went to no new relay connection.
  EXPECT_EQ(relay_->connections(), 1u);

  share::stop_share(m, "web");
  EXPECT_TRUE(share::shares(m).empty());
  EXPECT_TRUE(eventually([&] { return session->closed(); })) << "the agent's connection ends";
  // Stopping a share that has already ended, or a route that was not shared at all, does nothing.
  // The empty log below covers these calls too, along with the whole ordinary life of the share.
  share::stop_share(m, "web");
  share::stop_share(m, "never-shared");
  EXPECT_EQ(log(), "");
}

TEST_F(ShareTest, OddGrantedUrlsAreRefusedAndNothingStaysRunning) {
  const std::string urls[] = {
      "https://.share.test",
      "https://abc.other.test",
      "https://a.b.share.test",
      "https://ab\x01"
      "c.share.test",
      "https://ab\nc.share.test",
      "http://abc.share.test",
      "https://abc.share.test/",
      "https://abc.share.test.evil",
  };
  auto& m = manager();
  // Taken after the manager and the relay exist, so their own sockets are part of the baseline and
  // only what the failed starts leave open can raise it.
  const size_t sockets = socket_count();
  // The relay numbers its sessions across the whole test, so the index goes up by one for each
  // URL: the first URL meets session 0, the second session 1.
  size_t session = 0;
  for (const auto& url : urls) {
    // Starting from no log file lets the comparison below demand exactly one line, the one for
    // this URL.
    std::filesystem::remove(log_file());
    ostrel_tunnel_test::RelayOptions options;
    options.url = url;
    relay_->set_options(options);
    EXPECT_EQ(share::start_share(m, "web", dev_->port(), traffic_, "tok"), "") << url;
    EXPECT_EQ(log_messages(), "[WARN] share relay returned invalid URL route=web: " +
                                  logging::printable(url) + "\n");
    EXPECT_TRUE(share::shares(m).empty());
    // The relay did accept the agent, so a session exists even though the share was refused. Its
    // connection must then be closed from the application's side.
    auto conn = relay_->wait_session(1s, session++);
    ASSERT_TRUE(conn);
    EXPECT_TRUE(eventually([&] { return conn->closed(); })) << url;
  }
  EXPECT_TRUE(eventually([&] { return socket_count() == sockets; })) << "a forwarder was left open";
}

TEST_F(ShareTest, SilentRelayFailsAfterTheWaitAndLeavesNothingBehind) {
  ostrel_tunnel_test::RelayOptions options;
  options.greeting = ostrel_tunnel_test::Greeting::silent;
  relay_->set_options(options);
  auto s = settings();
  s.connect_wait = 300ms;
  auto& m = manager(s);
  // Both counts are taken once the manager is made, so its own run time threads belong to the
  // baseline and aren't taken for leftovers of the failed start.
  const size_t sockets = socket_count();
  const size_t threads = thread_count();
  auto t0 = std::chrono::steady_clock::now();
  EXPECT_EQ(share::start_share(m, "web", dev_->port(), traffic_, "tok"), "");
  auto took = std::chrono::steady_clock::now() - t0;
  // The lower bound shows that the start waited for the full connect_wait; the upper one leaves
  // room for a slow machine but not for the 5s that settings() would have given.
  EXPECT_GE(took, 300ms);
  EXPECT_LT(took, 3s);
  EXPECT_EQ(log_messages(),
            "[WARN] share relay connection failed route=web: timed out waiting for relay URL\n");
  EXPECT_TRUE(share::shares(m).empty());
  // The forwarder's listener and accept thread and the agent's connection
  // are gone.
  EXPECT_TRUE(eventually([&] { return socket_count() == sockets && thread_count() == threads; }))
      << socket_count() << " sockets (was " << sockets << "), " << thread_count()
      << " threads (was " << threads << ")";
}

TEST_F(ShareTest, FailedStartsLogWhatWentWrong) {
  const uint16_t closed = closed_port();
  struct Case {
    const char* name;
    std::string relay_address;
    ostrel_tunnel_test::Greeting greeting;
    std::string line;
  } cases[] = {
      {"rejected", "", ostrel_tunnel_test::Greeting::reject,
       "[WARN] share relay connection failed route=web: rejected: bad token\n"},
      {"unreachable", fmt::format("127.0.0.1:{}", closed), ostrel_tunnel_test::Greeting::ready,
       "[WARN] share relay connection failed route=web: connect relay\n"},
      {"closed at greeting", "", ostrel_tunnel_test::Greeting::close,
       "[WARN] share relay connection failed route=web: invalid relay greeting\n"},
      {"address", "relay.test:443", ostrel_tunnel_test::Greeting::ready,
       "[ERROR] share relay address invalid: invalid socket address syntax\n"},
  };
  // Each case gets a new manager and an empty log, while the relay stays the same and takes its
  // greeting from the case. An empty relay_address keeps the test relay's own; the address that
  // doesn't parse fails with an ERROR line, the others with a WARN line.
  for (const auto& c : cases) {
    std::filesystem::remove(log_file());
    ostrel_tunnel_test::RelayOptions options;
    options.greeting = c.greeting;
    relay_->set_options(options);
    auto s = settings();
    if (!c.relay_address.empty()) s.relay_address = c.relay_address;
    auto& m = manager(s);
    EXPECT_EQ(share::start_share(m, "web", dev_->port(), traffic_, "tok"), "") << c.name;
    EXPECT_EQ(log_messages(), c.line) << c.name;
    EXPECT_TRUE(share::shares(m).empty());
  }
}

TEST_F(ShareTest, ForwarderThatCannotStartFailsTheShareBeforeAnyAgent) {
  // The starter passed in stands in for the real forwarder and fails at once. With no connection
  // counted at the relay, the test fixes the order of a start: forwarder first, agent after it.
  auto& m = manager(
      settings(),
      [](uint16_t, const std::string&,
         std::shared_ptr<proxy::TrafficLog>) -> tl::expected<proxy::CaptureForwarder, std::string> {
        return tl::unexpected<std::string>("Too many open files (os error 24)");
      });
  EXPECT_EQ(share::start_share(m, "web", dev_->port(), traffic_, "tok"), "");
  EXPECT_EQ(log_messages(),
            "[WARN] share capture forwarder failed: Too many open files (os error 24)\n");
  EXPECT_EQ(relay_->connections(), 0u);
}

TEST_F(ShareTest, TwoSimultaneousStartsMakeOneShare) {
  ostrel_tunnel_test::RelayOptions options;
  options.url = "https://abc.share.test";
  options.greeting_delay = 200ms;  // the first start is still waiting when the second comes
  relay_->set_options(options);
  auto& m = manager();
  std::string first, second;
  // The threads write to separate strings, which are read only after both joins. Whichever call
  // comes second has to get the first one's URL rather than an error or a share of its own, hence
  // one hello at the relay.
  std::thread a([&] { first = share::start_share(m, "web", dev_->port(), traffic_, "tok"); });
  std::thread b([&] { second = share::start_share(m, "web", dev_->port(), traffic_, "tok"); });
  a.join();
  b.join();
  EXPECT_EQ(first, "https://abc.share.test");
  EXPECT_EQ(second, first);
  EXPECT_EQ(relay_->hellos().size(), 1u);
  EXPECT_EQ(share::shares(m).size(), 1u);
}

TEST_F(ShareTest, EachDistinctDisconnectionIsLoggedOnce) {
  auto& m = manager();
  ASSERT_EQ(share::start_share(m, "web", dev_->port(), traffic_, "tok"), "https://abc.share.test");
  const std::string prefix =
      "[WARN] share relay disconnected route=web public_url=https://abc.share.test: ";
  // Waiting for session i + 1 before the next drop makes sure that each drop hits a live
  // connection. After three rounds sessions 0 to 2 have been dropped and session 3 is up.
  for (size_t i = 0; i < 3; ++i) {
    auto conn = relay_->wait_session(5s, i);
    ASSERT_TRUE(conn);
    conn->drop();
    ASSERT_TRUE(relay_->wait_session(5s, i + 1)) << "the agent reconnects";
  }
  std::string text = log_messages();
  ASSERT_TRUE(text.starts_with(prefix)) << text;
  // The search starts at 1 because the one expected line is at position 0.
  EXPECT_EQ(text.find(prefix, 1), std::string::npos) << "one line for three equal drops: " << text;

  // A different text is logged once more, however often it repeats.
  ostrel_tunnel_test::RelayOptions options;
  options.greeting = ostrel_tunnel_test::Greeting::reject;
  // Must come before the drop below, so that the agent's next attempt already meets the rejecting
  // relay.
  relay_->set_options(options);
  size_t before = relay_->connections();
  relay_->wait_session(5s, 3)->drop();
  // Three further connections mean that the agent has been turned away more than once, which gives
  // a repeated line the chance to appear.
  ASSERT_TRUE(eventually([&] { return relay_->connections() >= before + 3; }));
  text = log_messages();
  EXPECT_TRUE(text.ends_with(prefix + "rejected: bad token\n")) << text;
  size_t lines = 0;
  for (size_t at = text.find(prefix); at != std::string::npos; at = text.find(prefix, at + 1))
    ++lines;
  // One line for the equal drops and one for the rejections. The drop of session 3 has the same
  // text as the earlier three and adds none.
  EXPECT_EQ(lines, 2u) << text;
}

// CPU ticks of this process's threads named `name`, each.
std::vector<long long> ticks_of_threads_named(const std::string& name) {
  std::vector<long long> ticks;
  for (const auto& e : std::filesystem::directory_iterator("/proc/self/task")) {
    // The kernel ends comm with a newline, so the name is compared with one added.
    if (read_file(e.path().string() + "/comm") != name + "\n") continue;
    std::string stat = read_file(e.path().string() + "/stat");
    // The thread name stands in parentheses and may itself hold spaces or a parenthesis, so fields
    // are counted from the last ")". What follows it is field 3, the state; fields 14 and 15 are
    // the user and system time, which are added up.
    std::istringstream rest(stat.substr(stat.rfind(')') + 2));
    std::string field;
    long long t = 0;
    for (int i = 3; i <= 15 && rest >> field; ++i) {
      if (i == 14 || i == 15) t += std::stoll(field);
    }
    ticks.push_back(t);
  }
  return ticks;
}

// A share's agent does all its work on one thread of the manager's run
// time, however many it has: no step of a stream is handed to another
// thread.
TEST_F(ShareTest, AShareRunsOnOneThreadOfTheRunTime) {
  // 48 MiB, sent as 768 chunks of 64 KiB, so the chunks add up exactly to the Content-Length. The
  // body is this large to make the agent use a measurable number of CPU ticks.
  const size_t size = 48u << 20;
  TestServer big([size](platform::Fd& conn) {
    read_until_head_end(conn);
    std::string chunk(1 << 16, 'b');
    if (!platform::write_all(conn,
                             fmt::format("HTTP/1.1 200 OK\r\nContent-Length: {}\r\n\r\n", size))) {
      return;
    }
    for (size_t sent = 0; sent < size; sent += chunk.size()) {
      if (!platform::write_all(conn, chunk)) return;
    }
  });
  auto s = settings();
  s.threads = 4;
  auto& m = manager(s);
  ASSERT_EQ(share::start_share(m, "web", big.port(), traffic_, "tok"), "https://abc.share.test");
  auto session = relay_->wait_session();
  ASSERT_TRUE(session);
  auto before = ticks_of_threads_named("kestrav-share");
  // All four run time threads must exist before the transfer: the differences below pair the two
  // readings by position, which needs the same threads in both.
  ASSERT_EQ(before.size(), 4u);
  EXPECT_GT(visit(session, "/big").size(), size);
  auto after = ticks_of_threads_named("kestrav-share");
  ASSERT_EQ(after.size(), 4u);
  long long total = 0, busiest = 0;
  for (size_t i = 0; i < after.size(); ++i) {
    total += after[i] - before[i];
    busiest = std::max(busiest, after[i] - before[i]);
  }
  // With no ticks at all the comparison below would hold as 0 >= 0 and prove nothing.
  ASSERT_GT(total, 0);
  // At least three quarters of the work on one thread, written without division: of 40 ticks, 30
  // pass (120 >= 120) and 29 fail (116 < 120). The remaining quarter allows for work that isn't
  // the stream's.
  EXPECT_GE(busiest * 4, total * 3) << busiest << " of " << total << " ticks on one thread";
}

// Under an open-file limit of 1,024, the shares of the process together
// hold no more public streams than half of the limit affords at 8
// descriptors each, 64; the relay's further Opens are answered with Reset.
// One share alone and two shares at once draw on the same places. The log
// says which bound refused them, in one line however many were refused.
TEST_F(ShareTest, PublicStreamsAreBoundedByTheOpenFileLimit) {
  // Half of 1024 is 512, and 512 / 8 gives 64. For a limit of 8 the half is 4, which affords no
  // stream, yet the result is 1, so a share can still serve something.
  EXPECT_EQ(share::affordable_streams(1024), 64u);
  EXPECT_EQ(share::affordable_streams(10240), 640u);
  EXPECT_EQ(share::affordable_streams(8), 1u);
  // One share with 200 Opens passes the bound by itself. Two shares with 60 each stay below 64
  // alone and pass it only together, at 120, which is why the second case expects the other
  // wording.
  struct Case {
    size_t shares;
    uint64_t opens_each;
    std::string warned;
  } cases[] = {
      {1, 200,
       "[WARN] share stream refused: the share's bound on streams at once is reached (bound=64 "
       "streams)\n"},
      {2, 60,
       "[WARN] share stream refused: the bound on streams at once of all shares is reached "
       "(bound=64 streams)\n"},
  };
  // The relay and the log file last through both cases, so the count of warnings and the index of
  // the next session carry over instead of starting again.
  size_t warnings = 0;
  size_t sessions_seen = 0;
  for (const auto& c : cases) {
    SCOPED_TRACE(fmt::format("{} share(s)", c.shares));
    auto s = settings();
    s.open_files = 1024;
    auto& m = manager(s);
    std::vector<std::shared_ptr<ostrel_tunnel_test::RelayConn>> sessions;
    for (size_t i = 0; i < c.shares; ++i) {
      const std::string route = fmt::format("web{}", i);
      ASSERT_EQ(share::start_share(m, route, dev_->port(), traffic_, "tok"),
                "https://abc.share.test");
      sessions.push_back(relay_->wait_session(10s, sessions_seen++));
      ASSERT_TRUE(sessions.back());
    }
    for (const auto& session : sessions) {
      // The coroutine reaches session and c through the lambda object, a temporary that ends with
      // this statement, so this relies on run not returning before the coroutine is done.
      relay_->thread().run([&]() -> asio::awaitable<void> {
        for (uint64_t id = 1; id <= c.opens_each; ++id) {
          co_await session->send(ostrel_tunnel_shared::Open{id});
        }
        // Answered once every Open before it has been.
        co_await session->send(ostrel_tunnel_shared::Ping{});
      }());
    }
    // Counts the messages with this tag over all sessions of the case, since the bound is shared
    // and the split between two shares isn't fixed.
    auto count = [&](uint8_t tag) {
      size_t n = 0;
      for (const auto& session : sessions) {
        for (const auto& r : session->received()) n += r.tag == tag;
      }
      return n;
    };
    // One such message per share, as each session sent one Ping. Counting the refusals earlier
    // could miss some that are still on their way.
    ASSERT_TRUE(eventually([&] { return count(9) == c.shares; }, 10s));
    // Every Open beyond the 64 places is refused: 200 - 64 = 136 in the first case, 2 * 60 - 64 =
    // 56 in the second.
    EXPECT_EQ(count(7), c.shares * c.opens_each - 64);
    const std::string text = log_messages();
    EXPECT_NE(text.find(c.warned), std::string::npos) << text;
    size_t lines = 0;
    for (size_t at = text.find("[WARN] share stream refused: "); at != std::string::npos;
         at = text.find("[WARN] share stream refused: ", at + 1)) {
      ++lines;
    }
    // The log isn't cleared between the cases, so the total is 1 after the first and 2 after the
    // second.
    EXPECT_EQ(lines, ++warnings) << text;
  }
}

}  // namespace
}  // namespace kestrav_test
