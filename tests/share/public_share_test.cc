// The "start public share" command body: account, route table, shares.
#include "proxy/routes.h"
#include "share/public_share.h"
#include "share_fixture.h"

namespace kestrav_test {
namespace {

class PublicShareTest : public ShareTest {
 protected:
  tl::expected<std::string, std::string> start(auth::AuthManager& auth, const std::string& name) {
    return share::start_public_share(auth, *routes_, traffic_, *manager_, name);
  }
  std::shared_ptr<proxy::RouteState> routes_ = proxy::route_state(std::nullopt);
};

TEST_F(PublicShareTest, SharesARegisteredRouteWithAFreshToken) {
  manager();
  auto auth = signed_in_as("sess");
  serve_fresh_tokens();
  proxy::register_route(*routes_, "web", dev_->port());
  proxy::set_enabled(*routes_, "web", false);
  EXPECT_EQ(start(*auth, "web"), "https://abc.share.test") << "a switched-off route can be shared";
  EXPECT_EQ(relay_->hellos().at(0).token, "relay-1");
  EXPECT_EQ(http_->requests().at(0).bearer_token, "sess");
  auto response = visit(relay_->wait_session());
  EXPECT_TRUE(response.ends_with("hello from web")) << response;
}

TEST_F(PublicShareTest, ErrorsTheUserSees) {
  // A failed start stops its agent once the wait has returned, while the
  // agent pauses before trying again. A pause longer than the test keeps
  // that stop ahead of a second attempt however late the stop comes.
  auto s = settings();
  s.agent.backoff_initial = s.agent.backoff_max = std::chrono::hours(1);
  manager(s);
  proxy::register_route(*routes_, "web", dev_->port());
  auto signed_out = make();
  EXPECT_EQ(start(*signed_out, "web").error(), "Not signed in to Kestrav.");
  EXPECT_TRUE(http_->requests().empty());

  auto auth = signed_in_as("sess");
  http_->set_answer(answer_json(R"({"ok":false,"code":"plan_expired","message":"Renew your plan."})"));
  EXPECT_EQ(start(*auth, "web").error(), "Renew your plan.");

  serve_fresh_tokens();
  size_t before = http_->requests().size();
  EXPECT_EQ(start(*auth, "Web").error(), "No route registered for Web");
  EXPECT_EQ(http_->requests().size(), before + 1) << "the token comes before the route lookup";

  ostrel_tunnel_test::RelayOptions options;
  options.greeting = ostrel_tunnel_test::Greeting::reject;
  relay_->set_options(options);
  EXPECT_EQ(start(*auth, "web").error(), "Failed to start public share");
  EXPECT_EQ(relay_->connections(), 1u);
  EXPECT_NE(log().find("share relay connection failed route=web: rejected: bad token\n"),
            std::string::npos)
      << "the first attempt's rejection decides: " << log();
}

}  // namespace
}  // namespace kestrav_test
