// The wake watcher: gap detection on an injected wall clock, the wake cycle's
// token retries, and shares re-established under their labels.
#include "share/wake_watcher.h"

#include <set>
#include <thread>

#include "share_fixture.h"

namespace kestrav_test {
namespace {

using Clock = std::chrono::system_clock;

// A wall clock that moves only when slept on, and can be made to jump.
class FakeWakeClock : public share::WakeClock {
 public:
  Clock::time_point now() override {
    std::lock_guard lock(mutex_);
    return now_;
  }
  // Advances the fake time by the requested length plus any pending jump, but records only the
  // requested length, so sleeps() shows what the caller asked for. The caller's thread runs the
  // hook.
  void sleep_for(share::Ms d) override {
    // The hook is copied under the lock and called after it is released, because the mutex is not
    // recursive: a hook that called back into this clock would otherwise deadlock.
    std::function<void()> hook;
    {
      std::lock_guard lock(mutex_);
      sleeps_.push_back(d);
      // The exchange clears the jump as it is used, so it lengthens one sleep and later ones are
      // ordinary again. A 5 s sleep after jump(7001ms) moves the clock by 12.001 s.
      now_ += d + std::exchange(jump_, share::Ms(0));
      hook = on_sleep_;
    }
    if (hook) hook();
    // A short real pause keeps a watcher looping on this clock from spinning, while seconds of
    // fake time pass in about a millisecond.
    std::this_thread::sleep_for(1ms);
  }
  /// The next sleep lasts `extra` longer on the wall clock.
  void jump(share::Ms extra) {
    std::lock_guard lock(mutex_);
    // Replaces a jump not yet used; two calls before the next sleep do not add up.
    jump_ = extra;
  }
  void on_sleep(std::function<void()> hook) {
    std::lock_guard lock(mutex_);
    // The hook stays in place and runs on every later sleep until another one is set.
    on_sleep_ = std::move(hook);
  }
  std::vector<share::Ms> sleeps() {
    std::lock_guard lock(mutex_);
    // Returns a copy, so that a test can look at it while the watcher's thread goes on appending.
    return sleeps_;
  }

 private:
  std::mutex mutex_;
  Clock::time_point now_{std::chrono::seconds(1'700'000'000)};
  share::Ms jump_{0};
  std::vector<share::Ms> sleeps_;
  std::function<void()> on_sleep_;
};

// The threshold is strict and one-sided: exactly 12 s is no wake, one nanosecond more is, and a
// clock set back by 30 s is not.
TEST(WakeGap, OnlyAForwardGapOverTwelveSecondsIsAWake) {
  const Clock::time_point t0{std::chrono::seconds(1'700'000'000)};
  struct Case {
    Clock::duration elapsed;
    bool wake;
  } cases[] = {
      {5s, false},     {12s, false},
      {12001ms, true}, {std::chrono::nanoseconds(12'000'000'001), true},
      {3600s, true},   {-30s, false},
      {0s, false},
  };
  for (const auto& c : cases) {
    EXPECT_EQ(share::is_wake(t0, t0 + c.elapsed, 12s), c.wake) << c.elapsed.count();
  }
}

class WakeTest : public ShareTest {
 protected:
  // Leaves "api" shared under the label abc and "web" under def, with two hellos at the relay.
  // Tests count later hellos from there: indexes 2 and up belong to what happens afterwards.
  void start_two_shares(auth::AuthManager& auth) {
    auto& m = manager();
    auto token = auth.relay_token();
    ASSERT_EQ(share::start_share(m, "api", dev_->port(), traffic_, *token),
              "https://abc.share.test");
    ostrel_tunnel_test::RelayOptions options;
    options.url = "https://def.share.test";
    // Must come between the two starts: the relay then hands the second share another address,
    // which lets the tests tell the labels apart.
    relay_->set_options(options);
    token = auth.relay_token();
    ASSERT_EQ(share::start_share(m, "web", dev_->port(), traffic_, *token),
              "https://def.share.test");
  }
  std::shared_ptr<FakeWakeClock> clock_ = std::make_shared<FakeWakeClock>();
};

TEST_F(WakeTest, AWakeReestablishesEveryShareUnderItsLabelWithAFreshToken) {
  auto auth = signed_in_as("sess");
  serve_fresh_tokens();
  start_two_shares(*auth);
  // Keeps the sessions from before the wake, so that the test can check below that they were
  // closed and not left beside the new ones.
  auto old_api = relay_->wait_session(5s, 0);
  auto old_web = relay_->wait_session(5s, 1);
  ASSERT_TRUE(old_api && old_web);

  // The fixture keeps ownership of the manager, hence the pointer with a deleter that does
  // nothing. If an assertion returns early, the jthread's destructor still requests the stop and
  // joins before the objects captured here go away.
  std::jthread watcher([&](std::stop_token stop) {
    share::wake_watcher(auth, std::shared_ptr<share::ShareManager>(manager_.get(), [](auto*) {}),
                        {share::WakeTimings{}, clock_, stop});
  });
  // Plain ticks are no wake.
  ASSERT_TRUE(eventually([&] { return clock_->sleeps().size() >= 3; }));
  EXPECT_EQ(relay_->hellos().size(), 2u);
  clock_->jump(7001ms);  // a 12.001 s tick
  ASSERT_TRUE(eventually([&] { return relay_->hellos().size() == 4; }));
  watcher.request_stop();
  watcher.join();

  auto hellos = relay_->hellos();
  // Compared as a set, since the order in which the two shares come back does not matter.
  std::set<std::string> labels{hellos[2].label, hellos[3].label};
  EXPECT_EQ(labels, (std::set<std::string>{"abc", "def"}));
  // Both hellos carry the same token: one fetch serves the whole cycle, after the two made by
  // start_two_shares.
  EXPECT_EQ(hellos[2].token, "relay-3");
  EXPECT_EQ(hellos[3].token, "relay-3");
  EXPECT_TRUE(eventually([&] { return old_api->closed() && old_web->closed(); }));
  EXPECT_EQ(share::shares(*manager_),
            (std::vector<std::pair<std::string, std::string>>{{"api", "https://abc.share.test"},
                                                              {"web", "https://def.share.test"}}));
  // The kept forwarders still carry the routes' traffic.
  for (size_t i : {2, 3}) {
    auto fresh = relay_->wait_session(5s, i);
    ASSERT_TRUE(fresh);
    EXPECT_TRUE(visit(fresh).ends_with("hello from web"));
  }
  // One visit went through each new session, so exactly one exchange per route shows that each
  // session reaches its own route.
  EXPECT_TRUE(eventually([&] {
    return proxy::traffic(*traffic_, "web").size() == 1 &&
           proxy::traffic(*traffic_, "api").size() == 1;
  }));
  EXPECT_EQ(log(), "");
}

TEST_F(WakeTest, SignedOutWakeWarnsAndLeavesSharesAlone) {
  auto auth = signed_in_as("sess");
  serve_fresh_tokens();
  start_two_shares(*auth);
  auth::auth_logout(*auth);
  share::wake_cycle(*auth, *manager_, {}, *clock_);
  EXPECT_EQ(log_messages(), "[WARN] wake share reconnect skipped: auth status=not_signed_in\n");
  EXPECT_EQ(relay_->hellos().size(), 2u);
  EXPECT_EQ(share::shares(*manager_).size(), 2u);
  EXPECT_TRUE(clock_->sleeps().empty()) << "only an unavailable backend is retried";
}

TEST_F(WakeTest, TheSkippedLineWritesTheBackendsCodePrintably) {
  auto auth = signed_in_as("sess");
  // Called for its effect: the cycle below needs manager_ even though nothing is shared.
  manager();
  // In the raw string \n is a JSON escape, so the decoded code holds a real newline. Written as it
  // is, it would split the log line in two.
  http_->set_answer(answer_json(R"({"ok":false,"code":"bad\nline"})"));
  share::wake_cycle(*auth, *manager_, {}, *clock_);
  EXPECT_EQ(log_messages(),
            "[WARN] auth status=bad\\x0aline\n"
            "[WARN] wake share reconnect skipped: auth status=bad\\x0aline\n");
}

TEST_F(WakeTest, UnavailableBackendIsAskedNineTimesWithBackOff) {
  auto auth = signed_in_as("sess");
  manager();
  http_->set_answer(
      [](const platform::HttpRequest&) -> tl::expected<platform::HttpResponse, std::string> {
        return tl::unexpected<std::string>("Couldn't connect to server");
      });
  share::wake_cycle(*auth, *manager_, {}, *clock_);
  EXPECT_EQ(http_->requests().size(), 9u);
  // Nine tries have eight pauses between them, with none after the last. The pause doubles from
  // 250 ms, and what would be 8 s after 4 s is held at 5 s: 22.75 s in all, on the fake clock.
  EXPECT_EQ(clock_->sleeps(),
            (std::vector<share::Ms>{250ms, 500ms, 1000ms, 2000ms, 4000ms, 5000ms, 5000ms, 5000ms}));
  EXPECT_EQ(log_messages(),
            "[WARN] wake share reconnect skipped: auth status=verification_unavailable\n");
}

TEST_F(WakeTest, WakeWithoutSharesStillFetchesAToken) {
  auto auth = signed_in_as("sess");
  manager();
  serve_fresh_tokens();
  share::wake_cycle(*auth, *manager_, {}, *clock_);
  EXPECT_EQ(http_->requests().size(), 1u);
  EXPECT_EQ(log(), "");
}

TEST_F(WakeTest, AShareStoppedWhileTheTokenIsAwaitedIsNotBroughtBack) {
  auto auth = signed_in_as("sess");
  serve_fresh_tokens();
  start_two_shares(*auth);
  // The backend is unavailable once; during the pause the user stops "api".
  auto calls = std::make_shared<int>(0);
  http_->set_answer(
      [this,
       calls](const platform::HttpRequest&) -> tl::expected<platform::HttpResponse, std::string> {
        if ((*calls)++ == 0) return tl::unexpected<std::string>("Timeout was reached");
        return platform::HttpResponse{
            200, fmt::format(R"({{"token":"t","expires_at":{}}})", now_ + 300)};
      });
  // The cycle runs on this thread, so the stop happens inside its first pause, before the second
  // request brings the token. Shares must therefore be looked up again after the wait.
  clock_->on_sleep([&] { share::stop_share(*manager_, "api"); });
  share::wake_cycle(*auth, *manager_, {}, *clock_);
  EXPECT_EQ(share::shares(*manager_),
            (std::vector<std::pair<std::string, std::string>>{{"web", "https://def.share.test"}}));
  // Two hellos from the starts and one from "web"; a fourth would mean that "api" had come back.
  ASSERT_TRUE(eventually([&] { return relay_->hellos().size() == 3; }));
  EXPECT_EQ(relay_->hellos().back().label, "def");
  EXPECT_EQ(relay_->hellos().back().token, "t");
}

TEST_F(WakeTest, AStopDuringReestablishingWinsAndAStartIsLeftInPlace) {
  auto auth = signed_in_as("sess");
  serve_fresh_tokens();
  start_two_shares(*auth);
  auto relay = share::parse_relay_address(manager_->settings().relay_address);
  ASSERT_TRUE(relay);

  // A stop between taking the share out and putting it back.
  auto api = manager_->take_for_reestablish("api");
  ASSERT_TRUE(api);
  // Read now, because the share is moved into put_back below and the port is needed afterwards to
  // see that nothing listens there.
  const uint16_t api_forwarder = api->forwarder.port();
  EXPECT_TRUE(share::shares(*manager_).size() == 1);
  // The share is already out of the list, so this stop has no entry to remove, yet it must still
  // make put_back refuse.
  share::stop_share(*manager_, "api");
  EXPECT_FALSE(manager_->put_back("api", std::move(*api), "t", *relay));
  EXPECT_EQ(share::shares(*manager_).size(), 1u);
  EXPECT_TRUE(eventually([&] { return !platform::connect_tcp("127.0.0.1", api_forwarder); }))
      << "the stopped share's forwarder is closed";

  // A start between the two halves stays; the old forwarder goes.
  auto web = manager_->take_for_reestablish("web");
  ASSERT_TRUE(web);
  const uint16_t web_forwarder = web->forwarder.port();
  ostrel_tunnel_test::RelayOptions options;
  options.url = "https://ghi.share.test";
  relay_->set_options(options);
  ASSERT_EQ(share::start_share(*manager_, "web", dev_->port(), traffic_, "t"),
            "https://ghi.share.test");
  EXPECT_FALSE(manager_->put_back("web", std::move(*web), "t", *relay));
  EXPECT_EQ(share::shares(*manager_),
            (std::vector<std::pair<std::string, std::string>>{{"web", "https://ghi.share.test"}}));
  EXPECT_TRUE(eventually([&] { return !platform::connect_tcp("127.0.0.1", web_forwarder); }));

  // With nothing in between the share comes back under its label.
  auto again = manager_->take_for_reestablish("web");
  ASSERT_TRUE(again);
  const size_t before = relay_->hellos().size();
  EXPECT_TRUE(manager_->put_back("web", std::move(*again), "t2", *relay));
  ASSERT_TRUE(eventually([&] { return relay_->hellos().size() == before + 1; }));
  // The label is the one from the latest start, not def from the first.
  EXPECT_EQ(relay_->hellos().back().label, "ghi");
  EXPECT_EQ(relay_->hellos().back().token, "t2");
  EXPECT_FALSE(manager_->take_for_reestablish("api")) << "a stopped share stays stopped";
}

// The user starts the route anew and stops it while the watcher replaces
// its agent: the route stays unshared, and the old share does not come back
// with its old label.
TEST_F(WakeTest, AStartThenStopDuringReestablishingLeavesTheRouteUnshared) {
  auto auth = signed_in_as("sess");
  serve_fresh_tokens();
  start_two_shares(*auth);
  auto relay = share::parse_relay_address(manager_->settings().relay_address);
  ASSERT_TRUE(relay);

  auto web = manager_->take_for_reestablish("web");
  ASSERT_TRUE(web);
  const uint16_t old_forwarder = web->forwarder.port();
  ostrel_tunnel_test::RelayOptions options;
  options.url = "https://ghi.share.test";
  relay_->set_options(options);
  ASSERT_EQ(share::start_share(*manager_, "web", dev_->port(), traffic_, "t"),
            "https://ghi.share.test");
  share::stop_share(*manager_, "web");
  // Counted after the new start has added its own hello, so that any further one could come only
  // from put_back.
  const size_t hellos = relay_->hellos().size();

  // After the start and stop, "web" is absent from the list, just as it was right after being
  // taken out. Absence alone therefore cannot tell put_back that it may proceed.
  EXPECT_FALSE(manager_->put_back("web", std::move(*web), "t2", *relay));
  EXPECT_EQ(share::shares(*manager_),
            (std::vector<std::pair<std::string, std::string>>{{"api", "https://abc.share.test"}}));
  EXPECT_TRUE(eventually([&] { return !platform::connect_tcp("127.0.0.1", old_forwarder); }));
  EXPECT_EQ(relay_->hellos().size(), hellos) << "no agent came back";
}

}  // namespace
}  // namespace kestrav_test
