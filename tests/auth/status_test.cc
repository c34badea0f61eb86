/*
 * Checks both directions between AuthStatus and JSON. The first test turns built statuses into
 * text and compares it byte for byte; the second reads parsed answers of many shapes into a
 * status, where missing or mistyped keys take defaults.
 */
#include "auth/status.h"

#include <gtest/gtest.h>

#include "deployment.h"

namespace auth {
namespace {

const std::string kLogin(deployment::kLoginUrl);
const std::string kAccount(deployment::kAccountUrl);

// The dumped text is compared, so key order counts. A plain nlohmann::json object sorts its keys
// and would put "action_url" first, which these strings do not allow. A missing e-mail is written
// as null, not left out.
TEST(AuthStatusJson, BuildersSerialiseWithAllFiveKeysInOrder) {
  struct Case {
    AuthStatus status;
    std::string json;
  } cases[] = {
      {not_signed_in(), R"({"ok":false,"code":"not_signed_in","message":"Not signed in to Kestrav.","action_url":")" +
                            kLogin + R"(","email":null})"},
      {signed_in("a@b.test"), R"({"ok":true,"code":"active","message":"Signed in to Kestrav.","action_url":")" +
                                  kAccount + R"(","email":"a@b.test"})"},
      {signed_in(std::nullopt), R"({"ok":true,"code":"active","message":"Signed in to Kestrav.","action_url":")" +
                                    kAccount + R"(","email":null})"},
      {verification_unavailable("Timeout was reached"),
       R"({"ok":false,"code":"verification_unavailable","message":"Kestrav account service unavailable: Timeout was reached","action_url":")" +
           kAccount + R"(","email":null})"},
  };
  for (const auto& c : cases) EXPECT_EQ(to_json(c.status).dump(), c.json);
}

// A key of the wrong type is treated as absent and does not spoil the others. The defaults follow
// "ok": in the last case it is true, so the code 7 becomes "active" and the message the signed-in
// one. With "ok" missing or not a boolean, as in "yes", the defaults are those of auth_failed.
// Values that are not objects read like an empty object.
TEST(AuthStatusFromValue, EachKeyCountsOnlyWithItsOwnType) {
  struct Case {
    const char* answer;
    AuthStatus want;
  } cases[] = {
      {R"({"ok":true})", signed_in(std::nullopt)},
      {R"({})", {false, "auth_failed", "Kestrav auth failed.", kAccount, std::nullopt}},
      {R"([1,2])", {false, "auth_failed", "Kestrav auth failed.", kAccount, std::nullopt}},
      {R"("text")", {false, "auth_failed", "Kestrav auth failed.", kAccount, std::nullopt}},
      {R"({"ok":"yes"})", {false, "auth_failed", "Kestrav auth failed.", kAccount, std::nullopt}},
      {R"({"ok":false,"message":7})", {false, "auth_failed", "Kestrav auth failed.", kAccount, std::nullopt}},
      {R"({"ok":false,"code":"expired","message":"Session expired.","action_url":"https://x.test/","email":"e@x.test"})",
       {false, "expired", "Session expired.", "https://x.test/", "e@x.test"}},
      {R"({"ok":true,"code":7,"email":null,"action_url":false})",
       {true, "active", "Signed in to Kestrav.", kAccount, std::nullopt}},
  };
  for (const auto& c : cases) {
    EXPECT_EQ(status_from_value(nlohmann::json::parse(c.answer)), c.want) << c.answer;
  }
}

}  // namespace
}  // namespace auth
