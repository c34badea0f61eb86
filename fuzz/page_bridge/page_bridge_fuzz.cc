// Feeds arbitrary bytes to the native end of the page bridge, as a page's
// message over the whole command table, against real shared state (a route
// table, a traffic log, the proxy status record, the account manager and the
// share manager) whose outside facilities answer at once: no network, a
// secret store in memory, a desktop and a shell that only record. Jobs run
// inline; their answers come back through the main-thread queue.
//
// Beyond not crashing: every message gets exactly one reply, {"ok": value}
// or {"error": text}; an unknown name gets the unknown-command text; and a
// send_request whose method, path or headers hold a CR or LF is refused
// before anything is sent.
#include <cstdint>
#include <cstdlib>
#include <deque>
#include <nlohmann/json.hpp>
#include <string>
#include <string_view>

#include "app/command_bridge.h"
#include "app/commands.h"
#include "app/headless_shell.h"
#include "app/shell.h"
#include "platform/desktop.h"
#include "platform/http_client.h"
#include "platform/net.h"
#include "platform/secret_store.h"
#include "proxy/capture.h"
#include "proxy/routes.h"
#include "proxy/traffic_log.h"
#include "share/share_manager.h"

namespace {

void check(bool ok) {
  if (!ok) std::abort();
}

class NoNetwork : public platform::HttpClient {
 public:
  tl::expected<platform::HttpResponse, std::string> send(const platform::HttpRequest&) override {
    return tl::unexpected(std::string("Couldn't connect to server"));
  }
};

class MemoryStore : public platform::SecretStore {
 public:
  tl::expected<std::optional<std::string>, std::string> read() override { return item_; }
  tl::expected<void, std::string> write(std::string_view secret) override {
    item_ = std::string(secret);
    return {};
  }
  tl::expected<void, std::string> remove() override {
    item_.reset();
    return {};
  }

 private:
  std::optional<std::string> item_;
};

class NoDesktop : public platform::DesktopTools {
 public:
  tl::expected<void, std::string> open_url(const std::string&) override { return {}; }
  tl::expected<void, std::string> copy_text(std::string_view) override { return {}; }
};

// A shell whose jobs run inline and whose main thread is a queue drained
// after each message; windows and the status item are the headless shell's
// (nothing to show them on).
class InlineShell : public app::HeadlessShell {
 public:
  int run(app::ShellHandlers) override { return 0; }
  bool has_display() const override { return true; }
  void quit(int) override {}
  void post_main(platform::Task task) override { main.push_back(std::move(task)); }
  bool run_job(platform::Task task) override {
    task();
    return true;
  }
  tl::expected<void, std::string> create_window(const app::WindowDesc&) override { return {}; }

  std::deque<platform::Task> main;
};

// A loopback port where nothing listens: a replay that gets past its checks
// is refused at once instead of waiting on a server.
uint16_t closed_port() {
  auto fd = platform::listen_tcp("127.0.0.1", 0);
  check(fd.has_value());
  return platform::local_port(*fd);
}

struct Fixture {
  Fixture() {
    auth::AuthOptions options;
    options.base_url = "http://127.0.0.1:1";
    options.http = std::make_shared<NoNetwork>();
    options.keychain = std::make_shared<MemoryStore>();
    env.ctx.auth = std::make_shared<auth::AuthManager>(std::move(options));
    share::ShareSettings settings;
    settings.threads = 1;
    env.ctx.shares = std::make_shared<share::ShareManager>(
        settings,
        [](uint16_t, const std::string&, std::shared_ptr<proxy::TrafficLog>)
            -> tl::expected<proxy::CaptureForwarder, std::string> {
          return tl::unexpected(std::string("no forwarders here"));
        });
    env.ctx.status = proxy::proxy_status(8080);
    env.ctx.desktop = std::make_shared<NoDesktop>();
    env.shell = shell;
  }

  // Fresh routes and traffic for each message, so that inputs do not depend
  // on the ones before them.
  void reset() {
    env.ctx.routes = proxy::route_state(std::nullopt);
    proxy::register_route(*env.ctx.routes, "web", port);
    env.ctx.traffic = proxy::traffic_log();
    proxy::record(*env.ctx.traffic,
                  proxy::CapturedExchange{"web", "GET", "/", 200, 1,
                                          proxy::Capture("GET / HTTP/1.1\r\nHost: web\r\n\r\n"),
                                          proxy::Capture("HTTP/1.1 200 OK\r\n\r\nok")});
  }

  std::shared_ptr<InlineShell> shell = std::make_shared<InlineShell>();
  app::CommandEnv env;
  uint16_t port = closed_port();
};

bool has_line_break(const nlohmann::json& v) {
  return v.is_string() &&
         v.get_ref<const std::string&>().find_first_of("\r\n") != std::string::npos;
}

// Whether the message is a send_request whose arguments all read and whose
// head would hold a CR or LF.
bool smuggles(const nlohmann::json& message) {
  if (!message.is_object() || message.value("cmd", nlohmann::json()) != "send_request")
    return false;
  const auto args = message.value("args", nlohmann::json());
  if (!args.is_object()) return false;
  for (const char* key : {"service", "method", "path", "body"}) {
    if (!args.contains(key) || !args[key].is_string()) return false;
  }
  if (!args.contains("headers") || !args["headers"].is_array()) return false;
  bool broken = has_line_break(args["method"]) || has_line_break(args["path"]);
  for (const auto& pair : args["headers"]) {
    if (!pair.is_array() || pair.size() != 2 || !pair[0].is_string() || !pair[1].is_string()) {
      return false;
    }
    broken = broken || has_line_break(pair[0]) || has_line_break(pair[1]);
  }
  return broken;
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  static Fixture* fixture = new Fixture();
  fixture->reset();
  std::string_view message(reinterpret_cast<const char*>(data), size);

  int replies = 0;
  std::string reply;
  app::handle_bridge_message(fixture->env, message, [&](std::string text) {
    ++replies;
    reply = std::move(text);
  });
  while (!fixture->shell->main.empty()) {
    platform::Task task = std::move(fixture->shell->main.front());
    fixture->shell->main.pop_front();
    task();
  }
  check(replies == 1);

  auto parsed = nlohmann::json::parse(reply, nullptr, false);
  check(parsed.is_object() && parsed.size() == 1);
  check(parsed.contains("ok") || (parsed.contains("error") && parsed["error"].is_string()));

  auto sent = nlohmann::json::parse(message, nullptr, false);
  if (sent.is_object() && sent.contains("cmd") && sent["cmd"].is_string() &&
      sent.contains("args")) {
    const auto& name = sent["cmd"].get_ref<const std::string&>();
    if (app::find_command(name) == nullptr) {
      check(parsed.value("error", "") == app::unknown_command_text(name));
    }
  }
  if (smuggles(sent)) {
    check(parsed.contains("error") &&
          parsed["error"].get_ref<const std::string&>().starts_with("Refused: "));
  }
  return 0;
}
