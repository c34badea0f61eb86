// The account and sharing commands against the real account manager (on the
// fake backend and Secret Service of the auth tests) and the real share
// manager (against the test relay, a development server and the real
// capture forwarder on loopback).
#include <gtest/gtest.h>

#include "app/commands.h"
#include "command_call.h"
#include "proxy/proxy_status.h"
#include "proxy/routes.h"
#include "share_fixture.h"

namespace kestrav_test {
namespace {

using nlohmann::json;

class AccountCommands : public ShareTest {
 protected:
  void SetUp() override {
    ShareTest::SetUp();
    env_.ctx.routes = routes_;
    env_.ctx.traffic = traffic_;
    env_.ctx.status = proxy::proxy_status(8080);
    // The fixture owns the manager; the commands borrow it.
    env_.ctx.shares = std::shared_ptr<share::ShareManager>(&manager(), [](share::ShareManager*) {});
    env_.shell = shell_;
  }
  void sign_in_as(const std::string& session) { env_.ctx.auth = signed_in_as(session); }
  void signed_out() { env_.ctx.auth = make(); }

  std::string text(std::string_view name, const json& args = json::object()) {
    return answer_text(call_command(env_, *shell_, name, args));
  }

  std::shared_ptr<proxy::RouteState> routes_ = proxy::route_state(std::nullopt);
  std::shared_ptr<FakeShell> shell_ = std::make_shared<FakeShell>();
  app::CommandEnv env_;
};

TEST_F(AccountCommands, StatusSignInAndSignOut) {
  signed_out();
  EXPECT_EQ(text("auth_status"),
            R"({"ok":false,"code":"not_signed_in","message":"Not signed in to Kestrav.",)"
            R"("action_url":"https://kestrav.dev/login","email":null})");

  http_->set_answer(answer_json(R"({"ok":true})"));
  EXPECT_EQ(text("auth_request_code", json::object({{"email", "a@b.test"}})), "null");
  http_->set_answer(answer_json(R"({"ok":false,"error":"Too many codes."})"));
  EXPECT_EQ(text("auth_request_code", json::object({{"email", "a@b.test"}})),
            "error: Too many codes.");
  EXPECT_EQ(text("auth_request_code"),
            "error: invalid args `email` for command `auth_request_code`: missing field `email`");

  // A wrong code is answered with the status that says so, not rejected.
  http_->set_answer(answer_json(R"({"ok":false,"code":"invalid_code","message":"Wrong code."})"));
  EXPECT_EQ(json::parse(text("auth_verify_code", {{"email", "a@b.test"}, {"code", "1"}}))["code"],
            "invalid_code");
  EXPECT_EQ(text("auth_verify_code", json::object({{"email", "a@b.test"}})),
            "error: invalid args `code` for command `auth_verify_code`: missing field `code`");

  http_->set_answer(answer_json(R"({"ok":true,"session":"sess-1"})"));
  EXPECT_EQ(text("auth_verify_code", {{"email", "a@b.test"}, {"code", "123456"}}),
            R"({"ok":true,"code":"active","message":"Signed in to Kestrav.",)"
            R"("action_url":"https://kestrav.dev/account","email":"a@b.test"})");
  EXPECT_EQ(store_->item, "sess-1");
  EXPECT_EQ(json::parse(text("auth_status"))["email"], "a@b.test");

  EXPECT_EQ(json::parse(text("auth_logout"))["code"], "not_signed_in");
  EXPECT_EQ(store_->item, std::nullopt);
  EXPECT_EQ(json::parse(text("auth_status"))["ok"], false);
}

TEST_F(AccountCommands, ShareListAndStop) {
  sign_in_as("sess");
  serve_fresh_tokens();
  proxy::register_route(*routes_, "web", dev_->port());
  EXPECT_EQ(text("list_shares"), "[]");

  EXPECT_EQ(text("start_public_share", json::object({{"name", "web"}})),
            R"("https://abc.share.test")");
  EXPECT_EQ(text("list_shares"), R"([["web","https://abc.share.test"]])");
  // The public side reaches the development server and is recorded under
  // the route's name.
  EXPECT_TRUE(visit(relay_->wait_session()).ends_with("hello from web"));
  EXPECT_TRUE(eventually([&] { return !proxy::traffic_meta(*traffic_, "web").empty(); }));

  EXPECT_EQ(text("stop_public_share", json::object({{"name", "web"}})), "null");
  EXPECT_EQ(text("list_shares"), "[]");
  // Stopping a route that is not shared does nothing.
  EXPECT_EQ(text("stop_public_share", json::object({{"name", "web"}})), "null");
}

TEST_F(AccountCommands, ShareErrorsAreTheUsersTexts) {
  proxy::register_route(*routes_, "web", dev_->port());
  signed_out();
  EXPECT_EQ(text("start_public_share", json::object({{"name", "web"}})),
            "error: Not signed in to Kestrav.");
  sign_in_as("sess");
  serve_fresh_tokens();
  EXPECT_EQ(text("start_public_share", json::object({{"name", "nope"}})),
            "error: No route registered for nope");
  EXPECT_EQ(text("start_public_share", json::object({{"name", 1}})),
            "error: invalid args `name` for command `start_public_share`: invalid type: integer "
            "`1`, expected a string");
  EXPECT_EQ(text("list_shares"), "[]");
}

}  // namespace
}  // namespace kestrav_test
