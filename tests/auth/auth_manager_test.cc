// The manager's foundation: backend requests, the session read at start-up,
// sign-out, and the order in which answers and Secret Service writes land.
#include <thread>

#include "auth_fixture.h"
#include "deployment.h"

namespace kestrav_test {
namespace {

using auth::AuthStatus;

// Runs the account manager on the fixture's fakes: a test sets the backend's answer, calls the
// manager and then looks at the requests sent, the stored item and the log. ensure_fresh() serves
// to read the manager's current status. The later tests use a second thread and hold back either
// an HTTP answer or a store write, so that a sign-out or a newer sign-in gets in between. They
// check that outdated answers change nothing and that the store ends up agreeing with memory.
TEST_F(AuthTest, RequestBuildsUrlHeadersAndCompactBody) {
  http_->set_answer(answer_json(R"({"ok":true})"));
  auto manager = make("http://backend.test/api//");
  auto answer = manager->request("POST", "/auth/verify", std::string("tok"),
                                 nlohmann::json{{"email", "a@b"}, {"code", "1"}});
  ASSERT_TRUE(answer) << answer.error();
  EXPECT_EQ(*answer, nlohmann::json::parse(R"({"ok":true})"));
  auto sent = http_->requests();
  ASSERT_EQ(sent.size(), 1u);
  EXPECT_EQ(sent[0].method, "POST");
  // The two slashes ending the base URL are dropped, so joining it with "/auth/verify" leaves a
  // single one.
  EXPECT_EQ(sent[0].url, "http://backend.test/api/auth/verify");
  EXPECT_EQ(sent[0].bearer_token, "tok");
  // nlohmann::json sorts object keys, so "code" precedes "email" although it was given second.
  EXPECT_EQ(sent[0].body, R"({"code":"1","email":"a@b"})");
  EXPECT_EQ(sent[0].timeout, std::chrono::milliseconds(5000));
  using Header = std::pair<std::string, std::string>;
  EXPECT_EQ(sent[0].headers, (std::vector<Header>{{"X-Kestrav-Version", KESTRAV_VERSION},
                                                  {"Content-Type", "application/json"}}));
  EXPECT_EQ(deployment::kVersion, KESTRAV_VERSION);
}

TEST_F(AuthTest, RequestWithoutBodySendsNoContentType) {
  auto manager = make();
  ASSERT_TRUE(manager->request("POST", "/x"));
  auto sent = http_->requests();
  ASSERT_EQ(sent.size(), 1u);
  EXPECT_FALSE(sent[0].body);
  EXPECT_FALSE(sent[0].bearer_token);
  // Just the version header is left.
  EXPECT_EQ(sent[0].headers.size(), 1u);
}

TEST_F(AuthTest, RequestReturnsAnyJsonAnswerAndRefusesOthers) {
  struct Case {
    std::string body;
    long status;
    // Whether an answer comes back depends on the body being JSON and not on the status: a 500
    // with JSON is returned to the caller, while a 200 with an empty body is an error.
    bool value;
  } cases[] = {
      {R"({"ok":false,"code":"x"})", 500, true},
      {"[1]", 401, true},
      {"<html>Bad gateway</html>", 502, false},
      {"", 200, false},
      {R"({"ok":tru)", 200, false},
  };
  auto manager = make();
  for (const auto& c : cases) {
    http_->set_answer(answer_json(c.body, c.status));
    auto answer = manager->request("POST", "/x");
    EXPECT_EQ(answer.has_value(), c.value) << c.body;
    if (!answer) {
      EXPECT_NE(answer.error().find("parse error"), std::string::npos) << answer.error();
    }
  }
}

TEST_F(AuthTest, RequestPassesTransportErrorsOnAndRefusesSplittingTokens) {
  http_->set_answer(
      [](const platform::HttpRequest&) -> tl::expected<platform::HttpResponse, std::string> {
        return tl::unexpected<std::string>("Couldn't connect to server");
      });
  auto manager = make();
  EXPECT_EQ(manager->request("POST", "/x").error(), "Couldn't connect to server");
  // The explicit length 3 keeps the part behind the NUL, where a plain literal would end at "a". A
  // line break in the token would otherwise start a new header line in the request.
  for (const std::string& token :
       std::vector<std::string>{"a\nb", std::string("a\0b", 3), "a\x7f", "a\rb"}) {
    EXPECT_EQ(manager->request("POST", "/x", token).error(), "invalid HTTP header value");
  }
  // The one request is the transport failure above; the four refused tokens added none.
  EXPECT_EQ(http_->requests().size(), 1u) << "a token with a control byte must never be sent";
}

TEST_F(AuthTest, StartupReadsTheSessionFromTheSecretService) {
  struct Case {
    std::optional<std::string> item;
    std::optional<std::string> error;
    AuthStatus want;
    std::string warning;
  } cases[] = {
      {"sess", std::nullopt, auth::signed_in(std::nullopt), ""},
      {"", std::nullopt, auth::not_signed_in(), ""},
      {std::nullopt, std::nullopt, auth::not_signed_in(), ""},
      {"sess", "No Secret Service", auth::not_signed_in(),
       "[WARN] could not load auth session from keychain: No Secret Service\n"},
  };
  for (const auto& c : cases) {
    // Each case starts without a log, so a warning from an earlier one cannot satisfy or spoil the
    // check.
    std::filesystem::remove(log_file());
    store_->item = c.item;
    store_->fail_with = c.error;
    auto manager = make();
    EXPECT_EQ(manager->ensure_fresh(), c.want);
    std::string text = log();
    if (c.warning.empty()) {
      EXPECT_EQ(text, "");
    } else {
      EXPECT_TRUE(text.ends_with(c.warning)) << text;
    }
    EXPECT_TRUE(http_->requests().empty()) << "no backend request at start-up";
  }
}

TEST_F(AuthTest, BackendUrlComesFromTheEnvironmentWhenSet) {
  ::unsetenv("KESTRAV_BACKEND_URL");
  EXPECT_EQ(auth::backend_url_from_environment(), deployment::kBackendUrl);
  ::setenv("KESTRAV_BACKEND_URL", "", 1);
  // An empty value is still a set value and is used as it stands. The built-in address applies
  // when the variable is unset or, as with the 0xFF byte below, is not valid UTF-8.
  EXPECT_EQ(auth::backend_url_from_environment(), "");
  ::setenv("KESTRAV_BACKEND_URL", "http://127.0.0.1:9/", 1);
  EXPECT_EQ(auth::backend_url_from_environment(), "http://127.0.0.1:9/");
  ::setenv("KESTRAV_BACKEND_URL", "http://\xff/", 1);
  EXPECT_EQ(auth::backend_url_from_environment(), deployment::kBackendUrl);
  ::unsetenv("KESTRAV_BACKEND_URL");
}

TEST_F(AuthTest, LogoutClearsEverythingAndDeletesTheItem) {
  auto manager = signed_in_as("sess");
  EXPECT_EQ(auth::auth_logout(*manager), auth::not_signed_in());
  EXPECT_EQ(manager->ensure_fresh(), auth::not_signed_in());
  EXPECT_FALSE(store_->stored());
  // Without a session the error is produced locally; the request count below stays at zero.
  EXPECT_EQ(manager->relay_token().error(), auth::not_signed_in());
  EXPECT_EQ(log(), "") << "deleting a missing or present item warns of nothing";
  EXPECT_TRUE(http_->requests().empty()) << "sign-out is local";

  // Signing out again while already signed out still tries the deletion, and a failure there ends
  // in a warning.
  store_->fail_with = "locked";
  auth::auth_logout(*manager);
  EXPECT_TRUE(log().ends_with("[WARN] could not delete auth session from keychain: locked\n"))
      << log();
}

TEST_F(AuthTest, StoreStatusClearsTheTokenAndSignsOutOnNotSignedIn) {
  auto manager = signed_in_as("sess");
  // The token expires 3600 seconds after the fixture's clock of 1,700,000,000, so it is still
  // valid when asked for again. A second request can therefore only mean that the cached token was
  // dropped.
  http_->set_answer(answer_json(R"({"token":"t1","expires_at":1700003600})"));
  ASSERT_EQ(manager->relay_token(), "t1");

  manager->store_status({false, "expired", "m", "u", std::nullopt});
  EXPECT_EQ(manager->relay_token(), "t1") << "a new request: the cached token was dropped";
  EXPECT_EQ(http_->requests().size(), 2u);
  EXPECT_EQ(store_->stored(), "sess") << "any code but not_signed_in keeps the session";
  EXPECT_TRUE(log().ends_with("[WARN] auth status=expired\n")) << log();

  AuthStatus out{false, "not_signed_in", "gone", "u", std::nullopt};
  EXPECT_EQ(manager->store_status(out), out);
  // The status is kept with its own message "gone", whereas relay_token() below reports the plain
  // signed-out status.
  EXPECT_EQ(manager->ensure_fresh(), out);
  EXPECT_FALSE(store_->stored());
  EXPECT_EQ(manager->relay_token().error(), auth::not_signed_in());
}

// A code from the backend cannot forge or split a log line: control bytes
// are written as \xNN, in every line that carries one.
TEST_F(AuthTest, BackendCodesAreLoggedPrintably) {
  auto manager = signed_in_as("s");
  http_->set_answer(
      answer_json(R"({"ok":false,"code":"gone\n2024-01-01 [ERROR] forged\u001b[0m"})"));
  EXPECT_FALSE(manager->relay_token());
  http_->set_answer(
      [](const platform::HttpRequest& r) -> tl::expected<platform::HttpResponse, std::string> {
        if (r.url.ends_with("/relay/token"))
          return platform::HttpResponse{200, R"({"ok":false,"code":"x\ry"})"};
        return platform::HttpResponse{200, R"({"ok":true,"session":"t"})"};
      });
  // The sign-in succeeds although the relay token fetched along with it is refused. That refusal
  // logs two lines, the status itself and the skipped prefetch, and both carry the escaped code.
  EXPECT_EQ(manager->verify_code("a@b.test", "1"), auth::signed_in("a@b.test"));
  EXPECT_EQ(log_messages(),
            "[WARN] auth status=gone\\x0a2024-01-01 [ERROR] forged\\x1b[0m\n"
            "[WARN] auth status=x\\x0dy\n"
            "[WARN] relay jwt prefetch skipped: auth status=x\\x0dy\n");
}

// A fake backend whose answers wait until the test lets them go.
struct Gate {
  // Guards `open` and `waiting`. The one condition variable signals both ways: a request has
  // arrived, or the answers may go.
  std::mutex mutex;
  std::condition_variable cv;
  bool open = false;
  int waiting = 0;
  // The returned answer keeps a pointer to this gate, so the gate must outlive every request that
  // uses it. The body is copied.
  FakeHttpClient::Answer hold(std::string body) {
    return [this, body](
               const platform::HttpRequest&) -> tl::expected<platform::HttpResponse, std::string> {
      std::unique_lock lock(mutex);
      ++waiting;
      cv.notify_all();
      // The predicate covers spurious wake-ups and a release that came before the wait. The gate
      // never closes again, so later requests pass straight through.
      cv.wait(lock, [&] { return open; });
      return platform::HttpResponse{200, body};
    };
  }
  void wait_for_request() {
    std::unique_lock lock(mutex);
    // `waiting` only grows, so this returns at once if a request has already arrived.
    cv.wait(lock, [&] { return waiting > 0; });
  }
  void release() {
    std::lock_guard lock(mutex);
    open = true;
    cv.notify_all();
  }
};

TEST_F(AuthTest, SignInAnswerArrivingAfterSignOutIsNotApplied) {
  auto manager = make();
  Gate gate;
  http_->set_answer(gate.hold(R"({"ok":true,"session":"late"})"));
  std::thread verify(
      [&] { EXPECT_EQ(manager->verify_code("a@b.test", "1"), auth::not_signed_in()); });
  // Makes sure the sign-in is under way before the sign-out. In the other order the sign-in would
  // be the newer action and would rightly stand.
  gate.wait_for_request();
  auth::auth_logout(*manager);
  gate.release();
  verify.join();
  EXPECT_EQ(manager->ensure_fresh(), auth::not_signed_in());
  EXPECT_FALSE(store_->stored()) << "the late session must not reach the Secret Service";
  EXPECT_EQ(manager->relay_token().error(), auth::not_signed_in());
}

// The backend ends the session that a sign-in replaces while the sign-in's
// answer is on its way: the new session stands, kept in the Secret Service,
// and its relay token is fetched with it.
TEST_F(AuthTest, SignInStandsWhenTheBackendSignsOutTheSessionItReplaces) {
  store_->item = "old";
  auto manager = make();
  Gate gate;
  http_->set_answer(gate.hold(R"({"ok":true,"session":"new"})"));
  std::thread verify(
      [&] { EXPECT_EQ(manager->verify_code("a@b.test", "123456"), auth::signed_in("a@b.test")); });
  gate.wait_for_request();
  // Replaces the answer for later requests only; the sign-in already waits inside the gate with
  // its own. From here the session decides: "old" is refused, any other gets a token.
  http_->set_answer([](const platform::HttpRequest& r)
                        -> tl::expected<platform::HttpResponse, std::string> {
    if (r.bearer_token == "old")
      return platform::HttpResponse{200, R"({"ok":false,"code":"not_signed_in"})"};
    return platform::HttpResponse{200, R"({"ok":true,"token":"for-new","expires_at":1800000000})"};
  });
  // This ends the old session while the sign-in is pending. Unlike a sign-out by the user in the
  // test above, it must not cancel that sign-in.
  EXPECT_EQ(manager->relay_token().error().code, "not_signed_in");
  gate.release();
  verify.join();
  EXPECT_EQ(manager->ensure_fresh(), auth::signed_in("a@b.test"));
  EXPECT_EQ(store_->stored(), "new");
  EXPECT_EQ(manager->relay_token(), "for-new");
  EXPECT_EQ(http_->requests().back().bearer_token, "new") << "the prefetch";
}

TEST_F(AuthTest, RelayTokenAnswersOfAnOlderSessionAreNotApplied) {
  struct Case {
    const char* answer;
    // What the waiting caller gets, even though the manager's own state must not change.
    AuthStatus want_error;
  } cases[] = {
      // A token for the old session is neither cached nor handed out.
      {R"({"token":"old","expires_at":1800000000})",
       auth::verification_unavailable("session changed")},
      // A sign-out answer for the old session leaves the new one alone.
      {R"({"ok":false,"code":"not_signed_in","message":"Session ended."})",
       {false, "not_signed_in", "Session ended.", std::string(deployment::kAccountUrl),
        std::nullopt}},
  };
  for (const auto& c : cases) {
    store_->item = "first";
    auto manager = make();
    Gate gate;
    http_->set_answer(gate.hold(c.answer));
    std::thread fetch([&] { EXPECT_EQ(manager->relay_token().error(), c.want_error); });
    gate.wait_for_request();
    // A newer sign-in while the token request runs.
    http_->set_answer(answer_json(R"({"ok":true,"session":"second"})"));
    // The same answer also serves the token prefetch of this sign-in. It carries no token, so
    // nothing is cached, and the last relay_token() below has to send a request of its own with
    // "second".
    manager->verify_code("a@b.test", "1");
    gate.release();
    fetch.join();
    EXPECT_EQ(manager->ensure_fresh(), auth::signed_in("a@b.test")) << c.answer;
    EXPECT_EQ(store_->stored(), "second") << c.answer;
    http_->set_answer(answer_json(R"({"token":"new","expires_at":1800000000})"));
    EXPECT_EQ(manager->relay_token(), "new") << c.answer;
    EXPECT_EQ(http_->requests().back().bearer_token, "second");
  }
}

TEST_F(AuthTest, SecretServiceWritesFollowTheInMemoryOrder) {
  auto manager = make();
  http_->set_answer(answer_json(R"({"ok":true,"session":"s1"})"));
  store_->hold_writes(true);
  // The sign-in's save is held inside the Secret Service...
  std::thread verify([&] { manager->verify_code("a@b.test", "1"); });
  // Seeing the write as the latest call proves that the save has begun and is now held, so the
  // sign-out really comes second.
  ASSERT_TRUE(eventually([&] { return store_->call_log().back() == "write s1"; }));
  // ...while a sign-out overtakes it in memory.
  std::thread logout([&] { auth::auth_logout(*manager); });
  // Memory already says signed out while the save of "s1" is still held, so the status does not
  // wait for the store.
  ASSERT_TRUE(eventually([&] { return manager->ensure_fresh() == auth::not_signed_in(); }));
  store_->hold_writes(false);
  verify.join();
  logout.join();
  EXPECT_EQ(manager->ensure_fresh(), auth::not_signed_in());
  // The deletion has to land after the held write. The other way round "s1" would stay stored, and
  // the next start would sign in a user who had signed out.
  EXPECT_EQ(store_->stored(), std::nullopt) << "the store must end as memory ended";
}

}  // namespace
}  // namespace kestrav_test
