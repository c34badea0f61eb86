/*
 * Tests the launcher's HTTP client for the routes API. The functions that build a request, cut an
 * answer and find a route work on plain text and are checked with tables. ApiClient itself talks
 * to a FakeApi on a loopback port, which keeps the raw requests and gives a chosen answer.
 * Failures of the connection, the HTTP status or the body's encoding come back as error text in
 * the result.
 */
#include "cli/api_client.h"

#include <gtest/gtest.h>

#include "fake_api.h"

namespace cli {
namespace {

using cli_test::FakeApi;

// Only the port is taken from `api`, which therefore has to be alive while the client makes its
// calls.
ApiClient client_for(const FakeApi& api, Timings t = {}) {
  return ApiClient(ApiEndpoint{"127.0.0.1", api.port()}, t);
}

// parse_answer has no failure result: a status that is missing, not a number or too big for 16
// bits, like 70000, becomes 0. Extra blanks and a leading "+" are accepted. The body starts after
// the first blank line, and later blank lines belong to it.
TEST(ParseAnswer, CutsStatusAndBody) {
  struct Case {
    std::string answer;
    uint16_t status;
    std::string body;
  };
  const std::vector<Case> cases = {
      {"HTTP/1.1 200 OK\r\nContent-Type: application/json\r\nContent-Length: 2\r\n\r\n{}", 200,
       "{}"},
      {"HTTP/1.1 404 Not Found\r\nX: y", 404, ""},  // no end of head: empty body
      {"HTTP/1.1 abc\r\n\r\nbody", 0, "body"},
      {"", 0, ""},
      {"HTTP/1.1\r\n\r\n", 0, ""},
      {"HTTP/1.1 +200 OK\r\n\r\nx", 200, "x"},
      {"HTTP/1.1 70000 Big\r\n\r\n", 0, ""},
      {"HTTP/1.1   204   No Content\n\r\n\r\n", 204, ""},
      // The body runs to the end; Content-Length is not consulted.
      {"HTTP/1.1 200 OK\r\nContent-Length: 1\r\n\r\nabc\r\n\r\ndef", 200, "abc\r\n\r\ndef"},
  };
  for (const auto& c : cases) {
    auto got = parse_answer(c.answer);
    EXPECT_EQ(got.status, c.status) << c.answer;
    EXPECT_EQ(got.body, c.body) << c.answer;
  }
}

TEST(ApiClient, RegisterWritesTheExactRequest) {
  FakeApi api;
  ApiClient client(ApiEndpoint{"127.0.0.1", api.port()});
  ASSERT_TRUE(client.register_route("api", 8080));
  ASSERT_EQ(api.requests().size(), 1u);
  // Compares the whole request, so header order and lower-case names count too. The length 26 is
  // that of {"name":"api","port":8080}.
  EXPECT_EQ(api.requests()[0],
            "POST /routes HTTP/1.1\r\nhost: 127.0.0.1:" + std::to_string(api.port()) +
                "\r\nconnection: close\r\ncontent-type: application/json\r\n"
                "content-length: 26\r\n\r\n{\"name\":\"api\",\"port\":8080}");
}

TEST(ApiClient, DefaultEndpointSendsTheHostTheApiAccepts) {
  // The API refuses any Host but its own address and any Origin header.
  auto text = build_request(ApiEndpoint{}, "GET", "/routes", std::nullopt);
  EXPECT_EQ(text, "GET /routes HTTP/1.1\r\nhost: 127.0.0.1:4761\r\nconnection: close\r\n\r\n");
  EXPECT_EQ(text.find("origin"), std::string::npos);
}

TEST(ApiClient, UnregisterSendsDeleteWithoutBody) {
  // "removed":false still counts as success, so removing a route that is not there is no error.
  FakeApi api(FakeApi::ok_json("{\"removed\":false}"));
  EXPECT_TRUE(client_for(api).unregister_route("my-app"));
  ASSERT_EQ(api.requests().size(), 1u);
  EXPECT_TRUE(api.requests()[0].starts_with("DELETE /routes/my-app HTTP/1.1\r\n"));
  EXPECT_EQ(api.requests()[0].find("content-length"), std::string::npos);
  EXPECT_TRUE(api.requests()[0].ends_with("\r\n\r\n"));
}

// Any status from 200 to 299 in the table succeeds, even the odd 299. Otherwise the error is only
// "HTTP " and the number, without the answer's body, and 0 stands for an unreadable status. A 200
// whose bytes are not UTF-8 fails too.
TEST(ApiClient, RequestTurnsAnswersIntoResults) {
  struct Case {
    std::string answer;
    std::string body;   // for success
    std::string error;  // set: the request fails with this text
  };
  const std::vector<Case> cases = {
      {"HTTP/1.1 200 OK\r\n\r\n{\"routes\":[]}", "{\"routes\":[]}", ""},
      {"HTTP/1.1 204 No Content\r\n\r\n", "", ""},
      {"HTTP/1.1 299 Odd\r\n\r\nx", "x", ""},
      {"HTTP/1.1 404 Not Found\r\n\r\n{\"error\":\"not found\"}", "", "HTTP 404"},
      {"HTTP/1.1 403 Forbidden\r\n\r\n", "", "HTTP 403"},
      {"HTTP/1.1 abc\r\n\r\n", "", "HTTP 0"},
      {"", "", "HTTP 0"},
      {"HTTP/1.1 200 OK\r\n\r\n\xff\xfe", "", "stream did not contain valid UTF-8"},
  };
  for (const auto& c : cases) {
    FakeApi api(FakeApi::raw(c.answer));
    auto got = client_for(api).request("GET", "/routes", std::nullopt);
    // The error field marks failure, because an empty body is a valid success: see the 204 case.
    if (c.error.empty()) {
      ASSERT_TRUE(got) << c.answer << ": " << got.error();
      EXPECT_EQ(*got, c.body);
    } else {
      ASSERT_FALSE(got) << c.answer;
      EXPECT_EQ(got.error(), c.error);
    }
  }
}

TEST(ApiClient, RegisterFailureNamesTheEndpointAndTheCause) {
  FakeApi api(FakeApi::raw("HTTP/1.1 400 Bad Request\r\n\r\n{\"error\":\"x\"}"));
  auto got = client_for(api).register_route("web", 3000);
  ASSERT_FALSE(got);
  // The advice to start the app comes first and the cause on a second line. An HTTP error such as
  // this 400 gets the same advice as a failed connection.
  EXPECT_EQ(got.error(),
            "kestrav could not reach the menubar app at 127.0.0.1:" + std::to_string(api.port()) +
                ". Start the Kestrav app first.\nHTTP 400");
}

// "web-2" is listed before "web", so a match by prefix would return port 3001 instead of 5173. The
// port is checked for range as well: 70000 makes the whole reading fail.
TEST(FindListedRoute, PicksTheRouteWithExactlyThatName) {
  struct Case {
    std::string body;
    std::optional<ListedRoute> route;  // when found
    std::string error;                 // set: reading fails with this text
  };
  const std::string two =
      R"({"routes":[{"enabled":true,"hosts":["web-2.localhost"],"name":"web-2","port":3001,)"
      R"("status":"running"},{"enabled":false,"hosts":["web.localhost"],"name":"web",)"
      R"("port":5173,"status":"running"}]})";
  const std::vector<Case> cases = {
      {two, ListedRoute{5173, false}, ""},
      {R"({"routes":[{"name":"web-2","port":3001}]})", std::nullopt, ""},
      {R"({"routes":[]})", std::nullopt, ""},
      {R"({"routes":[{"name":"web","port":70000}]})", std::nullopt,
       "unexpected routes answer: bad port"},
      {R"({"removed":true})", std::nullopt, "unexpected routes answer: no routes list"},
      {"", std::nullopt, "unexpected routes answer: not JSON"},
  };
  for (const auto& c : cases) {
    auto got = find_listed_route(c.body, "web");
    if (!c.error.empty()) {
      ASSERT_FALSE(got) << c.body;
      EXPECT_EQ(got.error(), c.error);
      continue;
    }
    ASSERT_TRUE(got) << c.body << ": " << got.error();
    // The result has two levels: the outer one fails when the answer cannot be read, and the inner
    // one is empty when the list is fine but lacks the name.
    ASSERT_EQ(got->has_value(), c.route.has_value()) << c.body;
    if (c.route) {
      EXPECT_EQ((*got)->port, c.route->port);
      EXPECT_EQ((*got)->enabled, c.route->enabled);
    }
  }
}

TEST(ApiClient, SetEnabledPostsTheSwitch) {
  FakeApi api;
  EXPECT_TRUE(client_for(api).set_enabled("web", false));
  ASSERT_EQ(api.requests().size(), 1u);
  EXPECT_TRUE(api.requests()[0].starts_with("POST /routes/web/enabled HTTP/1.1\r\n"));
  EXPECT_TRUE(api.requests()[0].ends_with("\r\n\r\n{\"enabled\":false}"));
}

TEST(ApiClient, RefusedConnectionCarriesTheSystemText) {
  uint16_t port;
  {
    // The fake server lives only in this block. Its port is free again afterwards, so the
    // connection below is refused.
    FakeApi api;
    port = api.port();
  }
  ApiClient client(ApiEndpoint{"127.0.0.1", port});
  auto got = client.request("GET", "/routes", std::nullopt);
  ASSERT_FALSE(got);
  // 111 is ECONNREFUSED on Linux; other systems number it differently.
  EXPECT_EQ(got.error(), "Connection refused (os error 111)");
}

TEST(ApiClient, SilentServerTimesOut) {
  // Something that accepts and never answers must not hang the launcher.
  auto listener = platform::listen_tcp("127.0.0.1", 0);
  ASSERT_TRUE(listener);
  Timings t;
  t.api_io_timeout = 100ms;
  ApiClient client(ApiEndpoint{"127.0.0.1", platform::local_port(*listener)}, t);
  auto started = std::chrono::steady_clock::now();
  auto got = client.request("GET", "/routes", std::nullopt);
  ASSERT_FALSE(got);
  EXPECT_NE(got.error().find("timed out"), std::string::npos) << got.error();
  // Twenty times the timeout set above, which leaves room for a slow machine but still shows that
  // the wait was cut short.
  EXPECT_LT(std::chrono::steady_clock::now() - started, 2s);
}

}  // namespace
}  // namespace cli
