// The page commands, without any window: each command against the real
// shared state (route table, traffic log, proxy status record, a real
// development server on loopback for the replay), the desktop tools through
// a recording fake, and the shell through a fake whose main thread is a
// queue this test drains.
#include "app/commands.h"

#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include "app/command_bridge.h"
#include "app/windows.h"
#include "command_call.h"
#include "fake_shell.h"
#include "platform/panic.h"
#include "proxy/capture.h"
#include "proxy/proxy_status.h"
#include "proxy/routes.h"
#include "proxy/traffic_log.h"
#include "support/sockets.h"

namespace kestrav_test {
namespace {

using nlohmann::json;
using nlohmann::ordered_json;
using testing::HasSubstr;

class RecordingDesktop : public platform::DesktopTools {
 public:
  tl::expected<void, std::string> open_url(const std::string& url) override {
    opened.push_back(url);
    if (fail) return tl::unexpected(*fail);
    return {};
  }
  tl::expected<void, std::string> copy_text(std::string_view text) override {
    copied.emplace_back(text);
    if (fail) return tl::unexpected(*fail);
    return {};
  }
  std::vector<std::string> opened, copied;
  std::optional<std::string> fail;
};

class Commands : public testing::Test {
 protected:
  Commands() {
    env.ctx.routes = proxy::route_state(std::nullopt);
    env.ctx.traffic = proxy::traffic_log();
    env.ctx.status = proxy::proxy_status(8080);
    env.ctx.desktop = desktop;
    env.shell = shell;
  }

  app::CommandAnswer call(std::string_view name, const json& args = json::object()) {
    return call_command(env, *shell, name, args);
  }
  std::string text(std::string_view name, const json& args = json::object()) {
    return answer_text(call(name, args));
  }

  std::shared_ptr<FakeShell> shell = std::make_shared<FakeShell>();
  std::shared_ptr<RecordingDesktop> desktop = std::make_shared<RecordingDesktop>();
  app::CommandEnv env;
};

TEST_F(Commands, ListAndSwitchRoutes) {
  EXPECT_EQ(text("list_routes"), "[]");
  proxy::register_route(*env.ctx.routes, "web", 3000);
  proxy::register_route(*env.ctx.routes, "api", 4000);
  EXPECT_EQ(
      text("list_routes"),
      R"([{"name":"api","port":4000,"status":"running","enabled":true,"hosts":["api.localhost"]},)"
      R"({"name":"web","port":3000,"status":"running","enabled":true,"hosts":["web.localhost"]}])");

  EXPECT_EQ(
      text("set_route_enabled", {{"name", "web"}, {"enabled", false}}),
      R"({"name":"web","port":3000,"status":"running","enabled":false,"hosts":["web.localhost"]})");
  EXPECT_FALSE(proxy::lookup_host(*env.ctx.routes, "web.localhost")->enabled);
  // The name is matched exactly and echoed as sent.
  EXPECT_EQ(text("set_route_enabled", {{"name", "Web App"}, {"enabled", true}}),
            "error: Unknown route: Web App");
}

TEST_F(Commands, ArgumentErrorsNameTheArgumentAndTheCommand) {
  struct Case {
    std::string command;
    json args;
    std::string error;
  };
  const std::vector<Case> cases = {
      {"set_route_enabled", json::object({{"enabled", true}}),
       "invalid args `name` for command `set_route_enabled`: missing field `name`"},
      {"set_route_enabled",
       {{"name", "web"}, {"enabled", "yes"}},
       "invalid args `enabled` for command `set_route_enabled`: invalid type: string \"yes\", "
       "expected a boolean"},
      {"set_route_enabled",
       {{"name", 7}, {"enabled", true}},
       "invalid args `name` for command `set_route_enabled`: invalid type: integer `7`, expected "
       "a string"},
      {"traffic_detail", json::object({{"seq", -1}}),
       "invalid args `seq` for command `traffic_detail`: invalid value: integer `-1`, expected "
       "u64"},
      {"traffic_detail", json::object({{"seq", 1.5}}),
       "invalid args `seq` for command `traffic_detail`: invalid type: floating point `1.5`, "
       "expected u64"},
      {"traffic_detail", json::object({{"seq", "1"}}),
       "invalid args `seq` for command `traffic_detail`: invalid type: string \"1\", expected u64"},
      {"list_traffic_meta", json::object({{"service", false}}),
       "invalid args `service` for command `list_traffic_meta`: invalid type: boolean `false`, "
       "expected a string"},
      {"open_route_url", json::object(),
       "invalid args `url` for command `open_route_url`: missing field `url`"},
      {"send_request",
       {{"service", "web"},
        {"method", "GET"},
        {"path", "/"},
        {"headers", json::array({json::array({"a"})})},
        {"body", ""}},
       "invalid args `headers` for command `send_request`: invalid value: sequence, expected a "
       "[name, value] pair of strings"},
      {"send_request",
       {{"service", "web"}, {"method", "GET"}, {"path", "/"}, {"headers", "x"}, {"body", ""}},
       "invalid args `headers` for command `send_request`: invalid type: string \"x\", expected a "
       "sequence"},
      {"list_routes", json::array({1}),
       "invalid args for command `list_routes`: expected an object of named arguments, found "
       "sequence"},
      {"quit_app", nullptr,
       "invalid args for command `quit_app`: expected an object of named arguments, found null"},
  };
  for (const Case& c : cases) EXPECT_EQ(text(c.command, c.args), "error: " + c.error) << c.command;
  // Nothing ran.
  EXPECT_FALSE(shell->quit_code);
  EXPECT_TRUE(desktop->opened.empty());
}

TEST_F(Commands, UnknownNamesAreRefusedWhateverTheirCase) {
  for (std::string name : {"List_routes", "list_routes ", "auth_nothing", ""}) {
    EXPECT_EQ(text(name), "error: unknown command `" + name + "`");
  }
}

TEST_F(Commands, OpenAndCopyGoThroughTheDesktopTools) {
  EXPECT_EQ(text("open_route_url", json::object({{"url", "http://web.localhost/"}})), "null");
  EXPECT_EQ(text("open_route_url", json::object({{"url", "file:///etc/passwd"}})),
            "error: Only http and https URLs can be opened: file:///etc/passwd");
  EXPECT_EQ(text("copy_text", json::object({{"text", "curl 'x'"}})), "null");
  EXPECT_EQ(desktop->opened, std::vector<std::string>{"http://web.localhost/"});
  EXPECT_EQ(desktop->copied, std::vector<std::string>{"curl 'x'"});

  desktop->fail = "No such file or directory (os error 2)";
  EXPECT_EQ(text("open_route_url", json::object({{"url", "https://example.com"}})),
            "error: No such file or directory (os error 2)");
  EXPECT_EQ(text("copy_text", json::object({{"text", "t"}})),
            "error: No such file or directory (os error 2)");
}

TEST_F(Commands, ProxyStatusIsACopyOfTheRecord) {
  EXPECT_EQ(text("proxy_status"),
            R"({"running":false,"conflict":false,"port":8080,"message":"Starting"})");
  proxy::set_report(*env.ctx.status, proxy::report_after_start(8080, true, true));
  EXPECT_EQ(text("proxy_status"),
            R"({"running":true,"conflict":true,"port":8080,"message":"Port 8080 in use"})");

  // A poisoned record is a panic on the main thread, as designed.
  EXPECT_THROW(env.ctx.status->try_with([](auto&) { throw std::runtime_error("x"); }),
               std::runtime_error);
  try {
    call("proxy_status");
    ADD_FAILURE() << "no panic";
  } catch (const platform::Panic& p) {
    EXPECT_EQ(p.text(), "proxy status poisoned");
  }
}

TEST_F(Commands, TrafficIsListedFilteredLookedUpAndCleared) {
  proxy::TrafficLog& log = *env.ctx.traffic;
  auto record = [&](std::string service, std::string method, std::string path, uint16_t status,
                    std::string_view request, std::string_view response) {
    proxy::record(
        log, proxy::CapturedExchange{std::move(service), std::move(method), std::move(path), status,
                                     1, proxy::Capture(request), proxy::Capture(response)});
  };
  record("web", "GET", "/a", 200, "GET /a HTTP/1.1\r\nHost: web\r\n\r\n",
         "HTTP/1.1 200 OK\r\n\r\nhi");
  record("api", "POST", "/b", 502, "POST /b HTTP/1.1\r\n\r\n", "");
  record("web", "GET", "/c", 404, "GET /c HTTP/1.1\r\n\r\n", "");

  auto seqs = [&](std::string_view command, const json& args) {
    std::vector<uint64_t> out;
    const app::CommandAnswer list = call(command, args);
    for (const auto& e : *list) out.push_back(e["seq"].get<uint64_t>());
    return out;
  };
  for (std::string command : {"list_traffic", "list_traffic_meta"}) {
    EXPECT_EQ(seqs(command, json::object()), (std::vector<uint64_t>{3, 2, 1})) << command;
    EXPECT_EQ(seqs(command, json::object({{"service", nullptr}})),
              (std::vector<uint64_t>{3, 2, 1}));
    EXPECT_EQ(seqs(command, json::object({{"service", "web"}})), (std::vector<uint64_t>{3, 1}));
    EXPECT_EQ(seqs(command, json::object({{"service", "nope"}})), std::vector<uint64_t>{});
  }
  // The list view carries the first eight fields; the full list all twelve.
  auto meta = call("list_traffic_meta", json::object())->at(0);
  std::vector<std::string> keys;
  for (auto& [k, v] : meta.items()) keys.push_back(k);
  EXPECT_EQ(keys, (std::vector<std::string>{"seq", "service", "method", "path", "status",
                                            "duration_ms", "size", "at"}));
  EXPECT_EQ(call("list_traffic", json::object())->at(0).size(), 12u);

  auto detail = call("traffic_detail", json::object({{"seq", 1}}));
  EXPECT_EQ((*detail)["path"], "/a");
  EXPECT_EQ((*detail)["resp_body"], "hi");
  EXPECT_EQ(text("traffic_detail", json::object({{"seq", 99}})), "null");

  EXPECT_EQ(text("clear_traffic", json::object({{"service", "web"}})), "null");
  EXPECT_EQ(seqs("list_traffic_meta", json::object()), std::vector<uint64_t>{2});
  EXPECT_EQ(text("traffic_detail", json::object({{"seq", 1}})), "null");
  EXPECT_EQ(text("clear_traffic"), "null");
  EXPECT_EQ(text("list_traffic"), "[]");
}

TEST_F(Commands, SendRequestRunsAsAJobAgainstTheDevServer) {
  TestServer dev("127.0.0.1",
                 TestServer::respond("HTTP/1.1 201 Created\r\nContent-Length: 2\r\n\r\nok"));
  proxy::register_route(*env.ctx.routes, "web", dev.port());
  const json args = {{"service", "web"},
                     {"method", "POST"},
                     {"path", "/items?x=1"},
                     {"headers", json::array({json::array({"X-Trace", "7"})})},
                     {"body", "hello"}};

  // A job answers later, on the main thread, not inside the dispatch.
  std::optional<app::CommandAnswer> answer;
  app::dispatch_command(env, "send_request", args, [&](app::CommandAnswer a) { answer = a; });
  EXPECT_FALSE(answer.has_value());
  ASSERT_TRUE(shell->run_main_until([&] { return answer.has_value(); }));
  ASSERT_TRUE(*answer) << answer->error();
  const auto& entry = **answer;
  EXPECT_EQ(entry["seq"], 1);
  EXPECT_EQ(entry["service"], "web");
  EXPECT_EQ(entry["method"], "POST");
  EXPECT_EQ(entry["path"], "/items?x=1");
  EXPECT_EQ(entry["status"], 201);
  EXPECT_EQ(entry["resp_body"], "ok");
  EXPECT_THAT(dev.received().at(0), HasSubstr("POST /items?x=1 HTTP/1.1\r\nX-Trace: 7\r\n"));
  EXPECT_EQ(proxy::traffic_meta(*env.ctx.traffic, std::nullopt).size(), 1u);

  EXPECT_EQ(text("send_request", {{"service", "nope"},
                                  {"method", "GET"},
                                  {"path", "/"},
                                  {"headers", json::array()},
                                  {"body", ""}}),
            "error: No route registered for nope");
  EXPECT_EQ(proxy::traffic_meta(*env.ctx.traffic, std::nullopt).size(), 1u);

  // A line break in the head would let one call put a second request on the
  // wire: refused, nothing sent, nothing recorded.
  EXPECT_EQ(text("send_request",
                 {{"service", "web"},
                  {"method", "GET"},
                  {"path", "/"},
                  {"headers",
                   json::array({json::array({"X-A", "1\r\n\r\nGET /admin HTTP/1.1\r\nHost: x"})})},
                  {"body", ""}}),
            "error: Refused: the value of the header \"X-A\" contains CR, LF or NUL");
  EXPECT_EQ(dev.received().size(), 1u);
  EXPECT_EQ(proxy::traffic_meta(*env.ctx.traffic, std::nullopt).size(), 1u);
}

TEST_F(Commands, AJobThatPanicsOrCannotStartAnswersAnError) {
  const json args = {{"service", "web"},
                     {"method", "GET"},
                     {"path", "/"},
                     {"headers", json::array()},
                     {"body", ""}};
  shell->refuse_jobs = true;
  EXPECT_EQ(text("send_request", args),
            "error: job of command `send_request` could not be started");
  shell->refuse_jobs = false;

  EXPECT_THROW(env.ctx.routes->table.try_with([](auto&) { throw std::runtime_error("poison"); }),
               std::runtime_error);
  EXPECT_EQ(text("send_request", args),
            "error: job of command `send_request` panicked: route state poisoned");
  // The application goes on: other commands still answer.
  EXPECT_EQ(text("proxy_status"),
            R"({"running":false,"conflict":false,"port":8080,"message":"Starting"})");
}

// Decodes a form-urlencoded query value, as a page's URLSearchParams does.
std::string decode_query_value(std::string_view v) {
  std::string out;
  for (size_t i = 0; i < v.size(); ++i) {
    if (v[i] == '+') {
      out += ' ';
    } else if (v[i] == '%' && i + 2 < v.size()) {
      out += static_cast<char>(std::stoi(std::string(v.substr(i + 1, 2)), nullptr, 16));
      i += 2;
    } else {
      out += v[i];
    }
  }
  return out;
}

TEST_F(Commands, OpenInspectorCreatesOneWindowAndLaterBringsItForward) {
  EXPECT_EQ(text("open_inspector", json::object({{"route", "web"}})), "null");
  FakeShell::Window* w = shell->find("inspector");
  ASSERT_NE(w, nullptr);
  EXPECT_EQ(w->desc.page, "inspector.html?route=web");
  EXPECT_EQ(w->desc.title, "Kestrav Inspector");
  EXPECT_EQ(w->desc.size, (app::Size{960, 640}));
  EXPECT_EQ(w->desc.min_size, (app::Size{680, 420}));
  EXPECT_TRUE(w->desc.resizable);
  EXPECT_FALSE(w->desc.maximizable);
  EXPECT_TRUE(w->desc.visible);

  // Another route: the open window comes forward, still on its first route.
  EXPECT_EQ(text("open_inspector", json::object({{"route", "api"}})), "null");
  EXPECT_EQ(shell->windows.size(), 1u);
  EXPECT_EQ(w->desc.page, "inspector.html?route=web");
  EXPECT_EQ(w->shows, 1);

  // After it was closed, a new one is built; a failure is the shell's text.
  shell->windows.clear();
  shell->create_error = "cannot open a window";
  EXPECT_EQ(text("open_inspector", json::object({{"route", "web"}})),
            "error: cannot open a window");
}

TEST(InspectorPage, RouteNamesSurviveTheQuery) {
  for (std::string route :
       {"web", "my-app", "a&b=c", "x#y", "two words", "caf\xc3\xa9", "100%", "a+b", "?"}) {
    std::string page = app::inspector_window(route).page;
    ASSERT_TRUE(page.starts_with("inspector.html?route=")) << page;
    std::string value = page.substr(21);
    EXPECT_EQ(value.find_first_of("&#? "), std::string::npos) << page;
    EXPECT_EQ(decode_query_value(value), route) << page;
  }
  EXPECT_EQ(app::inspector_window("my-app").page, "inspector.html?route=my-app");
}

TEST_F(Commands, QuitAppEndsTheApplicationWithCodeZero) {
  EXPECT_EQ(text("quit_app"), "null");
  EXPECT_EQ(shell->quit_code, 0);
}

TEST_F(Commands, TheBridgeCarriesNamesArgumentsAndAnswers) {
  proxy::register_route(*env.ctx.routes, "web", 3000);
  auto send = [&](std::string_view message) {
    std::optional<std::string> reply;
    app::handle_bridge_message(env, message, [&](std::string r) { reply = std::move(r); });
    EXPECT_TRUE(shell->run_main_until([&] { return reply.has_value(); }));
    return reply.value_or("");
  };
  EXPECT_EQ(send(R"({"cmd":"set_route_enabled","args":{"name":"web","enabled":false}})"),
            R"({"ok":{"name":"web","port":3000,"status":"running","enabled":false,)"
            R"("hosts":["web.localhost"]}})");
  EXPECT_EQ(send(R"({"cmd":"clear_traffic","args":{}})"), R"({"ok":null})");
  EXPECT_EQ(send(R"({"cmd":"nope","args":{}})"), R"({"error":"unknown command `nope`"})");
  const std::string malformed =
      R"({"error":"invalid command message: expected {\"cmd\": <name>, \"args\": <object>}"})";
  for (std::string bad : {"", "not json", "[]", R"({"cmd":1,"args":{}})", R"({"cmd":"x"})"}) {
    EXPECT_EQ(send(bad), malformed) << bad;
  }
}

TEST(BridgeReply, InvalidTextInAnswersIsReplacedNotFatal) {
  app::CommandAnswer answer = ordered_json::object({{"body", std::string("a\xff"
                                                                         "b")}});
  EXPECT_EQ(app::bridge_reply(answer),
            "{\"ok\":{\"body\":\"a\xef\xbf\xbd"
            "b\"}}");
  EXPECT_EQ(app::bridge_reply(tl::unexpected(std::string("x \"y\""))), R"({"error":"x \"y\""})");
}

}  // namespace
}  // namespace kestrav_test
