// The relay access token: its cache, the answers that fail and what they store.
#include <limits>

#include "auth_fixture.h"
#include "deployment.h"

namespace kestrav_test {
namespace {

using auth::AuthStatus;

// Exercises relay_token with a scripted HTTP client and a settable clock: how long a token is
// reused, which answers fail, and which failures change the status that ensure_fresh reports
// afterwards. A test scripts the answer through http_ and counts the recorded requests to tell a
// cached token from a fetched one. now_ is in seconds on the same scale as expires_at, so moving
// it ages a token without waiting. Malformed answers and transport errors leave the status alone,
// a refusal by the service replaces it, and a not_signed_in refusal also drops the session.
std::string token_answer(int64_t expires_at) {
  return R"({"ok":true,"token":"jwt","expires_at":)" + std::to_string(expires_at) + "}";
}

TEST_F(AuthTest, CachedTokenIsReusedUntilTenMinutesBeforeExpiry) {
  struct Case {
    int64_t expires_in;
    // The limit is strict: with 601 s left the second call uses the cache, with exactly 600 s it
    // asks again. A token that has already expired is still handed to the caller, just not reused.
    bool reused;
  } cases[] = {{3600, true}, {601, true}, {600, false}, {1, false}, {-5, false}};
  for (const auto& c : cases) {
    auto manager = signed_in_as("sess");
    // The client keeps its record across the cases, so each one counts from here.
    size_t before = http_->requests().size();
    http_->set_answer(answer_json(token_answer(now_ + c.expires_in)));
    EXPECT_EQ(manager->relay_token(), "jwt");
    EXPECT_EQ(manager->relay_token(), "jwt");
    EXPECT_EQ(http_->requests().size() - before, c.reused ? 1u : 2u) << c.expires_in;
  }
}

TEST_F(AuthTest, TokenExpiringLaterIsRefetchedOnceTimePasses) {
  auto manager = signed_in_as("sess");
  http_->set_answer(answer_json(token_answer(now_ + 700)));
  ASSERT_TRUE(manager->relay_token());
  ASSERT_TRUE(manager->relay_token());
  EXPECT_EQ(http_->requests().size(), 1u);
  // 700 - 100 leaves 600 s, which is no longer more than ten minutes, so the next call fetches.
  now_ += 100;
  ASSERT_TRUE(manager->relay_token());
  EXPECT_EQ(http_->requests().size(), 2u);
}

TEST_F(AuthTest, ExpiryArithmeticCannotOverflow) {
  const int64_t min = std::numeric_limits<int64_t>::min();
  const int64_t max = std::numeric_limits<int64_t>::max();
  // The extremes break plain 64-bit sums either way: min - 1'700'000'000 falls below the range,
  // and (max - 10) + 600 exceeds it.
  for (int64_t clock : {int64_t{0}, int64_t{1'700'000'000}, max - 10}) {
    for (int64_t expires_at : {min, min + 1, int64_t{-1}, max}) {
      now_ = clock;
      auto manager = signed_in_as("sess");
      size_t before = http_->requests().size();
      http_->set_answer(answer_json(token_answer(expires_at)));
      EXPECT_EQ(manager->relay_token(), "jwt");
      manager->relay_token();
      // The expected result is worked out in 128 bits, where no pair overflows. With the clock at
      // max - 10 and expiry at max, 10 s are left, so the token is fetched twice.
      bool fresh = expires_at > clock && static_cast<__int128>(expires_at) - clock > 600;
      EXPECT_EQ(http_->requests().size() - before, fresh ? 1u : 2u)
          << "now " << clock << " expires_at " << expires_at;
    }
  }
}

TEST_F(AuthTest, RelayTokenFailures) {
  const std::string account(deployment::kAccountUrl);
  struct Case {
    const char* answer;
    // The token is checked before the expiry: the row that lacks a token and has expiry 1.5
    // reports the token. An expiry must be an integer that fits int64_t, so 1700000000.0 is
    // refused, and so is 9223372036854775808, one above the maximum, rather than wrapping to a
    // negative time.
    AuthStatus error;
    // Whether ensure_fresh reports the error afterwards. This holds for the {"ok":false} rows
    // alone; a refusal without code or message gets the default texts.
    bool stored;
  } cases[] = {
      {R"({"ok":true,"expires_at":1800000000})", auth::verification_unavailable("missing relay token"), false},
      {R"({"ok":true,"token":7,"expires_at":1800000000})", auth::verification_unavailable("missing relay token"), false},
      {R"({"ok":true,"token":"t","expires_at":1700000000.0})", auth::verification_unavailable("missing token expiry"), false},
      {R"({"ok":true,"token":"t","expires_at":"1800000000"})", auth::verification_unavailable("missing token expiry"), false},
      {R"({"ok":true,"token":"t","expires_at":9223372036854775808})", auth::verification_unavailable("missing token expiry"), false},
      {R"({"ok":true,"token":"t"})", auth::verification_unavailable("missing token expiry"), false},
      {R"({"ok":true,"expires_at":1.5})", auth::verification_unavailable("missing relay token"), false},
      {R"({"ok":false})", {false, "auth_failed", "Kestrav auth failed.", account, std::nullopt}, true},
      {R"({"ok":false,"code":"plan_expired","message":"Renew."})", {false, "plan_expired", "Renew.", account, std::nullopt}, true},
  };
  for (const auto& c : cases) {
    auto manager = signed_in_as("sess");
    http_->set_answer(answer_json(c.answer));
    EXPECT_EQ(manager->relay_token().error(), c.error) << c.answer;
    EXPECT_EQ(manager->ensure_fresh(), c.stored ? c.error : auth::signed_in(std::nullopt)) << c.answer;
    // Even a stored refusal such as plan_expired keeps the session in the keychain.
    EXPECT_EQ(store_->stored(), "sess") << c.answer;
  }
}

TEST_F(AuthTest, RelayTokenSucceedsWithoutOkAndKeepsTheStoredStatus) {
  auto manager = signed_in_as("sess");
  // A refusal from earlier, which the successful fetch below must not clear.
  manager->store_status({false, "plan_expired", "Renew.", "u", std::nullopt});
  // With no "ok" key the answer counts as a success, and -3 is a valid integer expiry although
  // long past.
  http_->set_answer(answer_json(R"({"token":"t","expires_at":-3})"));
  EXPECT_EQ(manager->relay_token(), "t");
  EXPECT_EQ(manager->ensure_fresh().code, "plan_expired");
  EXPECT_EQ(http_->requests()[0].bearer_token, "sess");
}

TEST_F(AuthTest, RelayTokenNotSignedInAnswerSignsOut) {
  auto manager = signed_in_as("sess");
  http_->set_answer(answer_json(R"({"ok":false,"code":"not_signed_in"})"));
  EXPECT_EQ(manager->relay_token().error().code, "not_signed_in");
  EXPECT_EQ(manager->ensure_fresh().code, "not_signed_in");
  // Unlike the other refusals, this one deletes the saved session as well.
  EXPECT_FALSE(store_->stored());
  EXPECT_EQ(manager->relay_token().error(), auth::not_signed_in()) << "no session: no request";
  EXPECT_EQ(http_->requests().size(), 1u);
}

TEST_F(AuthTest, FailingCallsLeaveTheStoredStatusAlone) {
  auto manager = make();
  EXPECT_EQ(manager->relay_token().error(), auth::not_signed_in());
  // Without a session the call fails before anything is sent.
  EXPECT_TRUE(http_->requests().empty());

  auto signed_in = signed_in_as("sess");
  http_->set_answer([](const platform::HttpRequest&) -> tl::expected<platform::HttpResponse, std::string> {
    return tl::unexpected<std::string>("Couldn't connect to server");
  });
  EXPECT_EQ(signed_in->relay_token().error(),
            auth::verification_unavailable("Couldn't connect to server"));
  // A failed connection says nothing about the account, so the user stays signed in.
  EXPECT_EQ(signed_in->ensure_fresh(), auth::signed_in(std::nullopt));
}

}  // namespace
}  // namespace kestrav_test
