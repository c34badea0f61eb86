// Sign-in with an e-mailed code: request_code and verify_code.
#include "auth_fixture.h"
#include "deployment.h"

namespace kestrav_test {
namespace {

using auth::AuthStatus;
const std::string kAccount(deployment::kAccountUrl);

// Success needs "ok" to be the boolean true; the string "true" does not count. On failure a string
// "error" is passed on as it is, even when empty, and anything else gives the fixed text.
TEST_F(AuthTest, RequestCodeSendsTheAddressAndReadsOk) {
  struct Case {
    const char* answer;
    std::optional<std::string> error;
  } cases[] = {
      {R"({"ok":true})", std::nullopt},
      {R"({"ok":"true"})", "could not send a login code"},
      {R"({"ok":false,"error":""})", ""},
      {R"({"ok":false,"error":"Too many codes."})", "Too many codes."},
      {R"({"ok":false,"error":3})", "could not send a login code"},
      {R"([true])", "could not send a login code"},
  };
  auto manager = make();
  for (const auto& c : cases) {
    http_->set_answer(answer_json(c.answer));
    auto sent = manager->request_code(" A@b.test ");
    // Success becomes nullopt and failure its text, so the case with an empty error, which expects
    // "", cannot pass as a success.
    EXPECT_EQ(sent ? std::nullopt : std::optional(sent.error()), c.error) << c.answer;
  }
  auto sent = http_->requests();
  EXPECT_EQ(sent.back().url, "http://backend.test/auth/request-code");
  EXPECT_EQ(sent.back().body, R"({"email":" A@b.test "})") << "sent unchanged";
  EXPECT_FALSE(sent.back().bearer_token);
  // Asking for a code does not sign anyone in, whatever the answers were.
  EXPECT_EQ(manager->ensure_fresh(), auth::not_signed_in());
}

// Both calls check the address before they send or log anything. A line feed in it could otherwise
// start a log line of its own, such as the "[WARN] forged" here. request_code returns the bare
// text, while verify_code wraps it in a verification_unavailable status.
TEST_F(AuthTest, AnAddressWithAControlByteIsRefusedBeforeAnyRequest) {
  auto manager = make();
  EXPECT_EQ(manager->request_code("a@b.test\n[WARN] forged").error(),
            "e-mail address holds a control character");
  EXPECT_EQ(manager->verify_code("a\x01@b.test", "123456"),
            auth::verification_unavailable("e-mail address holds a control character"));
  EXPECT_TRUE(http_->requests().empty());
  EXPECT_EQ(log(), "");
}

// Each case starts signed in with session "old" and then verifies a code. Three things are checked
// apart from each other: the returned status, the status the manager reports afterwards, and the
// session left in the store.
TEST_F(AuthTest, VerifyCodeOutcomes) {
  struct Case {
    const char* name;
    std::optional<std::string> answer;  // none: the request fails
    AuthStatus want;
    // nullopt means that the entry is gone, while "" is an entry holding an empty session, as the
    // last case expects.
    std::optional<std::string> session_after;  // in the Secret Service
    const char* warning;                       // "" for none
  } cases[] = {
      {"request error", std::nullopt, auth::verification_unavailable("Timeout was reached"), "old", ""},
      {"wrong code", R"({"ok":false,"code":"invalid_code","message":"Wrong code."})",
       {false, "invalid_code", "Wrong code.", kAccount, std::nullopt}, "old", ""},
      {"failure without code", R"({"ok":false})",
       {false, "auth_failed", "Kestrav auth failed.", kAccount, std::nullopt}, "old",
       "[WARN] auth status=auth_failed\n"},
      {"signed out by the backend", R"({"ok":false,"code":"not_signed_in","message":"Bye."})",
       {false, "not_signed_in", "Bye.", kAccount, std::nullopt}, std::nullopt,
       "[WARN] auth status=not_signed_in\n"},
      {"no session", R"({"ok":true})", auth::verification_unavailable("missing session"), "old",
       "[WARN] auth status=verification_unavailable\n"},
      {"session of another type", R"({"ok":true,"session":5})",
       auth::verification_unavailable("missing session"), "old",
       "[WARN] auth status=verification_unavailable\n"},
      {"success", R"({"ok":true,"session":"new"})", auth::signed_in("a@b.test"), "new",
       "[WARN] relay jwt prefetch skipped: auth status=verification_unavailable\n"},
      {"success without ok", R"({"session":"new"})", auth::signed_in("a@b.test"), "new",
       "[WARN] relay jwt prefetch skipped: auth status=verification_unavailable\n"},
      {"empty session", R"({"ok":true,"session":""})", auth::signed_in("a@b.test"), "",
       "[WARN] relay jwt prefetch skipped: auth status=verification_unavailable\n"},
  };
  for (const auto& c : cases) {
    // Each case starts with no log file, so that a warning from the case before cannot satisfy or
    // break the check below.
    std::filesystem::remove(log_file());
    auto manager = signed_in_as("old");
    // Kept for the cases in which verify_code must leave the reported status as it was.
    AuthStatus before = manager->ensure_fresh();
    if (c.answer) {
      // Verify answers as the case says; the prefetch finds no token.
      http_->set_answer([&c](const platform::HttpRequest& r)
                            -> tl::expected<platform::HttpResponse, std::string> {
        // "{}" holds no token, so the prefetch after a successful sign-in fails. That gives the
        // "prefetch skipped" warning in the success cases, yet verify_code still returns
        // signed_in.
        if (r.url.ends_with("/relay/token")) return platform::HttpResponse{200, "{}"};
        return platform::HttpResponse{200, *c.answer};
      });
    } else {
      http_->set_answer([](const platform::HttpRequest&)
                            -> tl::expected<platform::HttpResponse, std::string> {
        return tl::unexpected<std::string>("Timeout was reached");
      });
    }
    AuthStatus got = manager->verify_code("a@b.test", "123456");
    EXPECT_EQ(got, c.want) << c.name;
    // A wrong code or a failed request leaves the earlier status in place; other outcomes replace
    // it. For example, {"ok":false} makes ensure_fresh report auth_failed although "old" is still
    // in the store.
    bool stored = c.want.code != "invalid_code" && c.answer;
    EXPECT_EQ(manager->ensure_fresh(), stored ? c.want : before) << c.name;
    EXPECT_EQ(store_->stored(), c.session_after) << c.name;
    std::string text = log();
    if (*c.warning) {
      // Only the end of the log is compared, so lines written earlier in the same case do not
      // matter.
      EXPECT_TRUE(text.ends_with(c.warning)) << c.name << ": " << text;
    } else {
      EXPECT_EQ(text, "") << c.name;
    }
  }
}

// A successful verify_code makes two requests, in this order: the verification, then a relay token
// fetched with the session it has just received.
TEST_F(AuthTest, VerifySendsSortedKeysAndPrefetchesTheRelayToken) {
  auto manager = make();
  http_->set_answer([](const platform::HttpRequest& r)
                        -> tl::expected<platform::HttpResponse, std::string> {
    if (r.url.ends_with("/relay/token")) {
      return platform::HttpResponse{200, R"({"ok":true,"token":"jwt","expires_at":1700003600})"};
    }
    return platform::HttpResponse{200, R"({"ok":true,"session":"s"})"};
  });
  EXPECT_EQ(manager->verify_code("a@b.test", "123456"), auth::signed_in("a@b.test"));
  auto sent = http_->requests();
  ASSERT_EQ(sent.size(), 2u);
  // The body is compared as text, so "code" has to come before "email".
  EXPECT_EQ(sent[0].body, R"({"code":"123456","email":"a@b.test"})");
  EXPECT_EQ(sent[1].url, "http://backend.test/relay/token");
  EXPECT_EQ(sent[1].bearer_token, "s");
  EXPECT_EQ(sent[1].body, "{}");
  EXPECT_EQ(manager->relay_token(), "jwt");
  // relay_token() above was answered from the prefetch; a fetch of its own would make this count
  // 3.
  EXPECT_EQ(http_->requests().size(), 2u) << "the prefetched token is cached";
  EXPECT_EQ(log(), "");

  // After a restart the session is there, the e-mail is not.
  auto restarted = make();
  EXPECT_EQ(restarted->ensure_fresh(), auth::signed_in(std::nullopt));
}

// The store refuses to save, but the sign-in still counts: the second ensure_fresh check shows
// that the manager goes on with what it holds in memory. The failure appears only as a warning.
TEST_F(AuthTest, SavingTheSessionMayFailWithoutFailingTheSignIn) {
  auto manager = make();
  http_->set_answer(answer_json(R"({"ok":true,"session":"s"})"));
  store_->fail_with = "The name org.freedesktop.secrets was not provided by any .service files";
  EXPECT_EQ(manager->verify_code("a@b.test", "1"), auth::signed_in("a@b.test"));
  EXPECT_EQ(manager->ensure_fresh(), auth::signed_in("a@b.test"));
  // Searches for the line instead of comparing the whole log, so other warnings may stand beside
  // it.
  EXPECT_NE(log().find("[WARN] could not save auth session to keychain: The name "
                       "org.freedesktop.secrets was not provided by any .service files\n"),
            std::string::npos)
      << log();
}

}  // namespace
}  // namespace kestrav_test
