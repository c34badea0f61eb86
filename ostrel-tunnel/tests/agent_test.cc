// The agent against the test relay: TLS settings, greetings, the state
// sequence, back-off, heartbeats and prompt stops.
#include <fcntl.h>
#include <netinet/in.h>
#include <sys/socket.h>
#include <unistd.h>

#include "agent_harness.h"

namespace ostrel_tunnel_test {
namespace {

const asio::ip::tcp::endpoint kClosedPort{asio::ip::make_address("127.0.0.1"), 1};

// Runs one agent per row against a shared relay; only the server name, the CA file and the port
// differ from the harness defaults. The test CA is not among the public roots, so the row without
// a CA path fails in the handshake.
TEST_F(AgentTest, TlsSettingsGiveTheirStates) {
  TestRelay relay(pki);
  struct Case {
    const char* name;
    std::string server_name;
    std::optional<std::string> ca_path;
    bool closed_port;
    std::string expect;
  };
  const std::string missing = dir.path() + "/missing.pem";
  const std::vector<Case> cases = {
      {"right name", "relay.test", pki.ca_path, false, "Connected(https://abc.share.test/)"},
      {"address as name", "127.0.0.1", pki.ca_path, false, "Connected(https://abc.share.test/)"},
      {"wrong name", "other.test", pki.ca_path, false, "Disconnected(tls relay)"},
      {"missing CA file", "relay.test", missing, false, "Disconnected(open \"" + missing + "\")"},
      {"compiled-in roots only", "relay.test", std::nullopt, false, "Disconnected(tls relay)"},
      {"invalid server name", "relay host", pki.ca_path, false, "Disconnected(invalid dns name)"},
      {"closed port", "relay.test", pki.ca_path, true, "Disconnected(connect relay)"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    auto cfg = config(c.closed_port ? kClosedPort : relay.endpoint());
    cfg.server_name = c.server_name;
    cfg.ca_path = c.ca_path;
    // A 5 s pause holds the Disconnected state still while it is awaited, and gives the stop that
    // follows a long pause to interrupt.
    cfg.durations.backoff_initial = cfg.durations.backoff_max = 5s;
    auto agent = start(cfg);
    EXPECT_TRUE(wait_state(agent, c.expect)) << state(agent);
    expect_prompt_stop(std::move(agent));
  }
}

// Follows an agent through two sessions, with the relay dropping the first, and compares the
// complete list of states. It also checks that the label learned from the first granted URL is
// sent in the second Hello.
TEST_F(AgentTest, StateSequenceAndLabelOfTheGrantedUrl) {
  RelayOptions options;
  options.url = "https://abc.share.test/welcome";
  // Every state lasts long enough (greeting delay, 300 ms back-off) for the
  // watching thread to see it even on a loaded machine.
  options.greeting_delay = 300ms;
  TestRelay relay(pki, options);
  auto agent = start(config(relay.endpoint()));
  // The log records the current state as it is constructed, so the greeting delay is what keeps
  // Connecting in place long enough to be its first entry.
  StateLog log(agent.state_rx);
  auto first = relay.wait_session();
  ASSERT_TRUE(first);
  ASSERT_TRUE(wait_state(agent, "Connected(https://abc.share.test/welcome)"));
  // The watcher sees only the newest state: let it record this one before
  // the relay drops the session.
  ASSERT_TRUE(eventually(
      [&] { return log.states().back() == "Connected(https://abc.share.test/welcome)"; }))
      << testing::PrintToString(log.states());
  first->drop();
  ASSERT_TRUE(relay.wait_session(10s, 1));
  // A watcher that falls behind sees only the newest state: let the log
  // catch up before the next one.
  ASSERT_TRUE(eventually([&] { return log.states().size() == 5; }))
      << testing::PrintToString(log.states());
  // The log now holds two Connecting, two Connected and one Disconnected; stopping adds the sixth
  // and last entry.
  std::move(agent).stop_blocking();
  // The log fills on its own thread and may lag behind the stop, hence the wait for "Stopped"
  // before comparing.
  EXPECT_EQ(log.states_until("Stopped"),
            (std::vector<std::string>{"Connecting", "Connected(https://abc.share.test/welcome)",
                                      "Disconnected(relay closed)", "Connecting",
                                      "Connected(https://abc.share.test/welcome)", "Stopped"}));
  auto hellos = relay.hellos();
  ASSERT_EQ(hellos.size(), 2u);
  // The harness config sets no label, so the first Hello asks for none; "abc" is what remains of
  // abc.share.test without the domain share.test.
  EXPECT_EQ(hellos[0], (sh::Hello{"", "tok-1"}));
  EXPECT_EQ(hellos[1], (sh::Hello{"abc", "tok-1"})) << "a reconnect asks for the granted label";
}

// Each row gives the relay one way to answer the Hello, then waits for a second Hello to prove
// that the agent tried again.
TEST_F(AgentTest, GreetingAnswers) {
  struct Case {
    Greeting greeting;
    std::string url;
    std::string expect;
  };
  const std::vector<Case> cases = {
      {Greeting::reject, "", "Disconnected(rejected: bad token)"},
      {Greeting::close, "", "Disconnected(invalid relay greeting)"},
      {Greeting::other, "", "Disconnected(invalid relay greeting)"},
      // A URL outside the share domain is still published, and the label kept.
      {Greeting::ready, "https://elsewhere.example/", "Connected(https://elsewhere.example/)"},
  };
  for (const auto& c : cases) {
    RelayOptions options;
    options.greeting = c.greeting;
    options.url = c.url;
    TestRelay relay(pki, options);
    auto cfg = config(relay.endpoint());
    cfg.label = "kept";
    // With 50 ms pauses the second Hello comes soon, and a failure state that was missed once
    // comes round again on the next attempt.
    cfg.durations.backoff_initial = cfg.durations.backoff_max = 50ms;
    auto agent = start(cfg);
    EXPECT_TRUE(wait_state(agent, c.expect)) << state(agent);
    // A granted session does not end by itself, so it is dropped here to force the reconnect that
    // the failing rows get from their failure.
    if (c.greeting == Greeting::ready) relay.wait_session()->drop();
    // Every failure is retried, with the same label.
    ASSERT_TRUE(eventually([&] { return relay.hellos().size() >= 2; }));
    EXPECT_EQ(relay.hellos()[1].label, "kept");
    expect_prompt_stop(std::move(agent));
  }
}

// Each rejection makes the agent pause and connect again, so the gaps between accepts show the
// pauses. Doubling from 25 ms gives 25, 50, 100, 200 and 400; the next would be 800 and is held at
// 500.
TEST_F(AgentTest, BackoffDoublesUpToItsCap) {
  RelayOptions options;
  options.greeting = Greeting::reject;
  TestRelay relay(pki, options);
  auto cfg = config(relay.endpoint());
  // The designed 250 ms .. 5 s, scaled down ten times.
  cfg.durations.backoff_initial = 25ms;
  cfg.durations.backoff_max = 500ms;
  auto agent = start(cfg);
  // Eight accepts enclose the seven pauses checked below. Those add up to 1775 ms, which leaves
  // ample room within 10 s.
  ASSERT_TRUE(eventually([&] { return relay.connections() >= 8; }, 10s));
  std::move(agent).stop_blocking();
  auto times = relay.accept_times();
  const std::vector<Ms> pauses = {25ms, 50ms, 100ms, 200ms, 400ms, 500ms, 500ms};
  for (size_t i = 0; i < pauses.size(); ++i) {
    auto gap = std::chrono::duration_cast<Ms>(times[i + 1] - times[i]);
    // A gap is the pause plus the time of the attempt itself, so the pause is a firm lower bound,
    // while the upper one allows 250 ms for connecting, the handshake and the rejection.
    EXPECT_GE(gap, pauses[i]) << "pause " << i;
    EXPECT_LT(gap, pauses[i] + 250ms) << "pause " << i;
  }
}

// The relay goes quiet after its Ready, so the agent's read timeout of 400 ms has to end the
// session although its own Pings still go out every 50 ms.
TEST_F(AgentTest, SilentRelayEndsTheSession) {
  RelayOptions options;
  options.silent_after_ready = true;
  TestRelay relay(pki, options);
  auto cfg = config(relay.endpoint());
  cfg.durations.heartbeat = 50ms;
  cfg.durations.read_timeout = 400ms;
  cfg.durations.backoff_initial = cfg.durations.backoff_max = 5s;
  auto agent = start(cfg);
  auto conn = relay.wait_session();
  ASSERT_TRUE(conn);
  auto t0 = std::chrono::steady_clock::now();
  ASSERT_TRUE(wait_state(agent, "Disconnected(relay heartbeat timeout)"));
  // The clock starts only after the test has seen the session, when the agent's timeout may
  // already be running; 350 ms instead of 400 allows for that.
  EXPECT_GE(std::chrono::steady_clock::now() - t0, 350ms);
  // About seven Pings fit into 350 ms at one per 50 ms; asking for three tolerates a slow machine.
  EXPECT_GE(conn->pings(), 3u) << "the agent's own Pings went out meanwhile";
  expect_prompt_stop(std::move(agent));
}

// The counterpart of the silent relay: here the Pings are answered, and the session must outlive
// its read timeout.
TEST_F(AgentTest, PongsKeepTheSessionAlive) {
  TestRelay relay(pki);
  auto cfg = config(relay.endpoint());
  cfg.durations.heartbeat = 50ms;
  cfg.durations.read_timeout = 300ms;
  auto agent = start(cfg);
  auto conn = relay.wait_session();
  ASSERT_TRUE(conn);
  // One second spans more than three read timeouts of 300 ms, so a session that did not count the
  // Pongs as traffic would have ended by now.
  std::this_thread::sleep_for(1s);
  EXPECT_EQ(state(agent), "Connected(https://abc.share.test/)");
  // The state alone would also read Connected after a quick reconnect; a single accepted
  // connection rules that out.
  EXPECT_EQ(relay.connections(), 1u);
  EXPECT_GE(conn->pings(), 5u);
  expect_prompt_stop(std::move(agent));
}

TEST_F(AgentTest, PingFromTheRelayIsAnswered) {
  TestRelay relay(pki);
  auto agent = start(config(relay.endpoint()));
  auto conn = relay.wait_session();
  ASSERT_TRUE(conn);
  relay.thread().run(conn->send(sh::Ping{}));
  EXPECT_TRUE(eventually([&] {
    for (const auto& r : conn->received()) {
      // Tag 9 is Pong: tags are the position in Frame::Kind plus one, and Pong is the last of the
      // nine.
      if (r.tag == 9) return true;
    }
    return false;
  }));
  expect_prompt_stop(std::move(agent));
}

TEST_F(AgentTest, UnexpectedFrameEndsTheSession) {
  TestRelay relay(pki);
  auto agent = start(config(relay.endpoint()));
  auto conn = relay.wait_session();
  ASSERT_TRUE(conn);
  // Ready is valid as the answer to a Hello; here it arrives when the session is already up, so
  // the agent must treat it as a protocol error.
  relay.thread().run(conn->send(sh::Ready{"https://x.share.test/"}));
  EXPECT_TRUE(wait_state(agent, "Disconnected(unexpected frame)"));
  expect_prompt_stop(std::move(agent));
}

// A listener whose accept queue is full: connects to it are never answered.
class Blackhole {
 public:
  // Binds to port 0 so that the kernel picks a free port, reads it back with getsockname, then
  // fills the accept queue with connections that nobody accepts.
  Blackhole() {
    fd_ = socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
    sockaddr_in addr{};
    addr.sin_family = AF_INET;
    addr.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    bind(fd_, reinterpret_cast<sockaddr*>(&addr), sizeof addr);
    // A backlog of 0 still leaves Linux room for one finished connection, which is why filler
    // connections are needed.
    listen(fd_, 0);
    socklen_t len = sizeof addr;
    getsockname(fd_, reinterpret_cast<sockaddr*>(&addr), &len);
    port_ = ntohs(addr.sin_port);
    for (int i = 0; i < 3; ++i) {
      // Non-blocking, because a connect that finds the queue full would otherwise hang the
      // constructor; the result is ignored since a pending connect is expected.
      int c = socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC | SOCK_NONBLOCK, 0);
      connect(c, reinterpret_cast<sockaddr*>(&addr), sizeof addr);
      fillers_.push_back(c);
    }
    // Gives the fillers time to finish their handshakes and take up the queue before a test
    // connects.
    std::this_thread::sleep_for(50ms);
  }
  ~Blackhole() {
    for (int c : fillers_) close(c);
    close(fd_);
  }
  asio::ip::tcp::endpoint endpoint() const { return {asio::ip::make_address("127.0.0.1"), port_}; }

 private:
  int fd_;
  uint16_t port_;
  std::vector<int> fillers_;
};

// Three peers each let an attempt get one step further before it stalls: no TCP connection, no TLS
// handshake, no greeting. The resulting state names the step whose limit ran out.
TEST_F(AgentTest, EachStepOfAnAttemptIsBounded) {
  Blackhole blackhole;
  RelayOptions mute;
  mute.speak_tls = false;
  TestRelay stalled_tls(pki, mute);
  RelayOptions silent;
  silent.greeting = Greeting::silent;
  TestRelay silent_greeting(pki, silent);
  struct Case {
    const char* name;
    asio::ip::tcp::endpoint relay;
    std::string expect;
  };
  const std::vector<Case> cases = {
      {"connect never answered", blackhole.endpoint(), "Disconnected(connect relay)"},
      {"handshake stalls", stalled_tls.endpoint(), "Disconnected(tls relay)"},
      {"greeting never comes", silent_greeting.endpoint(), "Disconnected(invalid relay greeting)"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    auto cfg = config(c.relay);
    // All three limits are cut to 300 ms, so whichever step stalls, its state must appear well
    // within the 5 s wait.
    cfg.durations.connect_timeout = 300ms;
    cfg.durations.handshake_timeout = 300ms;
    cfg.durations.greeting_timeout = 300ms;
    cfg.durations.backoff_initial = cfg.durations.backoff_max = 5s;
    auto agent = start(cfg);
    EXPECT_TRUE(wait_state(agent, c.expect, 5s)) << state(agent);
    expect_prompt_stop(std::move(agent));
  }
}

// Stops the agent while it is held at each possible waiting point, and requires the stop to
// interrupt that wait instead of sitting it out.
TEST_F(AgentTest, StopIsPromptWhateverTheAttemptWaitsFor) {
  Blackhole blackhole;
  RelayOptions mute;
  mute.speak_tls = false;
  TestRelay stalled_tls(pki, mute);
  RelayOptions silent;
  silent.greeting = Greeting::silent;
  TestRelay silent_greeting(pki, silent);
  RelayOptions reject;
  reject.greeting = Greeting::reject;
  TestRelay rejecting(pki, reject);
  struct Case {
    const char* name;
    asio::ip::tcp::endpoint relay;
    // Counts what the relay has seen, so the stop comes only after the attempt got that far. The
    // blackhole accepts nothing and can count nothing, so its row returns 1 at once.
    std::function<size_t()> reached;  // how far the attempt got
    std::string state_before;
  };
  const std::vector<Case> cases = {
      {"connecting to an address that never answers", blackhole.endpoint(), [] { return 1; },
       "Connecting"},
      {"TLS handshake stalls", stalled_tls.endpoint(), [&] { return stalled_tls.connections(); },
       "Connecting"},
      {"greeting never comes", silent_greeting.endpoint(),
       [&] { return silent_greeting.hellos().size(); }, "Connecting"},
      {"back-off pause", rejecting.endpoint(), [&] { return rejecting.hellos().size(); },
       "Disconnected(rejected: bad token)"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    auto cfg = config(c.relay);  // designed step bounds: 10 s each
    // Step limits of 10 s and a pause of 30 s are far above the 1000 ms allowed for a stop, so an
    // expiring timer cannot pass for a prompt stop.
    cfg.durations.backoff_initial = cfg.durations.backoff_max = 30s;
    auto agent = start(cfg);
    ASSERT_TRUE(eventually([&] { return c.reached() >= 1; }));
    // The relay counts a connection or Hello before the agent has moved on to its next wait; this
    // pause lets it settle there, and the state check confirms it.
    std::this_thread::sleep_for(100ms);
    EXPECT_EQ(state(agent), c.state_before);
    expect_prompt_stop(std::move(agent));
  }
}

// Stops the agent from a coroutine on the executor it runs on, where the stop has to be awaited;
// the other tests block the test thread instead.
TEST_F(AgentTest, AwaitedStopFromTheRunTime) {
  TestRelay relay(pki);
  auto agent = start(config(relay.endpoint()));
  ASSERT_TRUE(relay.wait_session());
  // The stop consumes the handle, so a receiver is copied first to read the final state.
  auto rx = agent.state_rx;
  // The lambda is called at once and its coroutine uses the captured references through the
  // closure, which lives until the end of this statement, so `run` has to wait for the coroutine.
  agent_io.run([&]() -> asio::awaitable<void> { co_await std::move(agent).stop(); }(), 1s);
  EXPECT_EQ(ag::describe(rx.borrow()), "Stopped");
}

TEST_F(AgentTest, DroppedStopSenderStopsTheAgent) {
  TestRelay relay(pki);
  auto agent = start(config(relay.endpoint()));
  ASSERT_TRUE(relay.wait_session());
  // Assigning a new sender destroys the old one, and the agent must take the loss of its sender as
  // a request to stop.
  agent.stop_tx = ag::WatchSender<bool>();  // what dropping the handle does
  EXPECT_TRUE(wait_state(agent, "Stopped"));
  // Stopped can be published shortly before the task returns, so the end of the task is awaited
  // separately; the timed stop below relies on it.
  EXPECT_TRUE(agent.task.wait_for(1s));
  // Stopping an agent whose task has ended returns at once.
  EXPECT_LT(timed_stop(std::move(agent)), 50ms);
  // One connection in total shows that the agent stopped for good and did not reconnect.
  EXPECT_EQ(relay.connections(), 1u);
}

// A label is found only for an http or https URL whose host is one valid DNS label, a dot and the
// exact domain. "abcshare.test" ends in the domain but lacks the dot, and "SHARE.test" shows that
// the domain is compared with regard to case.
TEST(LabelFromUrl, Cases) {
  struct Case {
    std::string url;
    std::string domain;
    std::optional<std::string> label;
  };
  const std::vector<Case> cases = {
      {"https://abc.share.test/x/y", "share.test", "abc"},
      {"http://abc.share.test/", "share.test", "abc"},
      {"https://abc.share.test", "share.test", "abc"},
      {"https://abc.other.test/", "share.test", std::nullopt},
      {"https://.share.test/", "share.test", std::nullopt},
      {"https://share.test/", "share.test", std::nullopt},
      {"ftp://abc.share.test/", "share.test", std::nullopt},
      {"abc.share.test", "share.test", std::nullopt},
      {"https://abc.share.test/", "SHARE.test", std::nullopt},
      {"https://abcshare.test/", "share.test", std::nullopt},
      // Only one DNS label is taken as a label.
      {"https://a.b.share.test/", "share.test", std::nullopt},
      {"https://a_b.share.test/", "share.test", std::nullopt},
      {"https://-ab.share.test/", "share.test", std::nullopt},
  };
  for (const auto& c : cases) {
    EXPECT_EQ(ag::label_from_url(c.url, c.domain), c.label) << c.url << " / " << c.domain;
  }
}

}  // namespace
}  // namespace ostrel_tunnel_test
