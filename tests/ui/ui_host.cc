// The pages' test host: the application's real command table and shared
// state behind an HTTP server on loopback, so that a browser can load ui/
// and drive it as the desktop shell's web views do.
//
// It runs the real reverse proxy and local API (on ephemeral ports), a
// traffic log, a route table, the account manager on a test backend, and
// the share manager against a test relay. Commands run exactly as the shell
// runs them: main commands on one "main" thread, job commands on a pool,
// answering back on the main thread.
//
// Every request must carry the run's token in the header X-Kestrav-Token;
// others are refused with 403. Pages are served from the compiled-in asset
// table under the application's content security policy, with the bridge
// script injected before the page's own scripts.
//
// On start it prints one JSON line: {"pages", "proxy", "api", "token"}; it
// exits when its standard input closes.
//
//   kestrav_ui_host [--signed-out] [--replay-timeout-ms N]
//
// --replay-timeout-ms shortens a resend's read and write time-out (10 s),
// so that a development server that never answers is told in a moment.
#include <fmt/format.h>
#include <signal.h>
#include <unistd.h>

#include <algorithm>
#include <condition_variable>
#include <cstdio>
#include <deque>
#include <future>
#include <iostream>
#include <map>
#include <mutex>
#include <nlohmann/json.hpp>
#include <random>
#include <thread>

#include "app/assets.h"
#include "app/command_bridge.h"
#include "app/headless_shell.h"
#include "app/page_bridge.h"
#include "app/shell.h"
#include "app_config.h"
#include "fakes.h"
#include "platform/http_client.h"
#include "platform/net.h"
#include "platform/text.h"
#include "platform/thread_pool.h"
#include "proxy/api_request.h"
#include "proxy/capture_forwarder.h"
#include "proxy/local_api.h"
#include "proxy/proxy_status.h"
#include "proxy/reverse_proxy.h"
#include "share/share_manager.h"
#include "support/process.h"
#include "test_backend.h"
#include "test_pki.h"
#include "test_relay.h"

namespace kestrav_test {
namespace {

using nlohmann::json;

// The message handler that the shell's web views give the pages, carried
// here by a same-origin POST; the application's own bridge script runs on it
// unchanged.
constexpr std::string_view kMessageHandlerShim = R"JS((() => {
  'use strict';
  const post = (text) =>
    fetch('/__kestrav/invoke', { method: 'POST', body: text }).then((reply) => reply.text());
  window.webkit = { messageHandlers: { kestrav: { postMessage: post } } };
})();
)JS";

// The main thread of the shell: tasks run one after another, in order.
class MainThread {
 public:
  MainThread() : thread_([this] { loop(); }) {}
  ~MainThread() {
    {
      std::lock_guard lock(mutex_);
      stopping_ = true;
    }
    cv_.notify_all();
    thread_.join();
  }
  void post(platform::Task task) {
    std::lock_guard lock(mutex_);
    queue_.push_back(std::move(task));
    cv_.notify_all();
  }

 private:
  void loop() {
    for (;;) {
      platform::Task task;
      {
        std::unique_lock lock(mutex_);
        cv_.wait(lock, [&] { return stopping_ || !queue_.empty(); });
        if (queue_.empty()) return;
        task = std::move(queue_.front());
        queue_.pop_front();
      }
      task();
    }
  }

  std::mutex mutex_;
  std::condition_variable cv_;
  std::deque<platform::Task> queue_;
  bool stopping_ = false;
  std::thread thread_;
};

// What the pages asked of the desktop and the windows, for the tests to read.
struct Record {
  std::mutex mutex;
  std::vector<std::string> opened;
  std::vector<std::string> copied;
  std::vector<app::WindowDesc> windows;
  std::vector<std::string> shown;
  std::optional<int> quit_code;

  json to_json() {
    std::lock_guard lock(mutex);
    json windows_json = json::array();
    for (const auto& w : windows) windows_json.push_back({{"label", w.label}, {"page", w.page}});
    return {{"opened", opened},
            {"copied", copied},
            {"windows", windows_json},
            {"shown", shown},
            {"quit_code", quit_code ? json(*quit_code) : json(nullptr)}};
  }
};

class RecordingDesktop : public platform::DesktopTools {
 public:
  explicit RecordingDesktop(std::shared_ptr<Record> record) : record_(std::move(record)) {}
  tl::expected<void, std::string> open_url(const std::string& url) override {
    std::lock_guard lock(record_->mutex);
    record_->opened.push_back(url);
    return {};
  }
  tl::expected<void, std::string> copy_text(std::string_view text) override {
    std::lock_guard lock(record_->mutex);
    record_->copied.emplace_back(text);
    return {};
  }

 private:
  std::shared_ptr<Record> record_;
};

// The shell as the commands see it: a main thread, a job pool, and windows
// that are records.
class HostShell : public app::HeadlessShell {
 public:
  explicit HostShell(std::shared_ptr<Record> record) : record_(std::move(record)) {}

  int run(app::ShellHandlers) override { return 0; }
  bool has_display() const override { return true; }
  void quit(int code) override {
    std::lock_guard lock(record_->mutex);
    record_->quit_code = code;
  }
  void post_main(platform::Task task) override { main_.post(std::move(task)); }
  bool run_job(platform::Task task) override { return pool_.run(std::move(task)); }

  bool show_window(std::string_view label) override {
    std::lock_guard lock(record_->mutex);
    for (const auto& w : record_->windows) {
      if (w.label == label) {
        record_->shown.emplace_back(label);
        return true;
      }
    }
    return false;
  }
  tl::expected<void, std::string> create_window(const app::WindowDesc& desc) override {
    std::lock_guard lock(record_->mutex);
    record_->windows.push_back(desc);
    return {};
  }
  // Everything else as without a display: the pages send no events the
  // host would carry, and no status item is shown.

 private:
  std::shared_ptr<Record> record_;
  MainThread main_;
  platform::ThreadPool pool_{platform::ThreadPool::Options{1 << 20, std::chrono::seconds(2)}};
};

// The account backend: the test backend's answers, plus two addresses that
// show its refusals: "refused@example.com" is never sent a code, and
// "resend-fails@example.com" only once.
BackendReply backend_reply(const BackendRequest& request, int token_number,
                           std::map<std::string, int>& codes_sent) {
  if (request.path == "/auth/request-code") {
    auto body = json::parse(request.body, nullptr, false);
    std::string email = body.is_object() ? body.value("email", "") : "";
    int sent = ++codes_sent[email];
    if (email == "refused@example.com" || (email == "resend-fails@example.com" && sent > 1)) {
      return {429, R"({"ok":false,"error":"Too many codes requested. Try again later."})"};
    }
  }
  return TestBackend::default_reply(request, token_number);
}

std::string random_token() {
  std::random_device rd;
  std::string token;
  for (int i = 0; i < 4; ++i) token += fmt::format("{:08x}", rd());
  return token;
}

std::string http_response(int status, std::string_view type, std::string_view body) {
  const char* reason = status == 200 ? "OK" : status == 403 ? "Forbidden" : "Not Found";
  return fmt::format(
      "HTTP/1.1 {} {}\r\nContent-Type: {}\r\nContent-Length: {}\r\n"
      "Content-Security-Policy: {}\r\nCache-Control: no-store\r\nConnection: close\r\n\r\n{}",
      status, reason, type, body.size(), app_config::kContentSecurityPolicy, body);
}

class Host {
 public:
  Host(bool signed_in, std::optional<std::chrono::milliseconds> replay_timeout) {
    if (replay_timeout) env_.replay_limits.io_timeout = *replay_timeout;
    record_ = std::make_shared<Record>();
    shell_ = std::make_shared<HostShell>(record_);

    auto counts = std::make_shared<std::map<std::string, int>>();
    auto counts_mutex = std::make_shared<std::mutex>();
    auto tokens = std::make_shared<int>(0);
    backend_ = std::make_unique<TestBackend>([=](const BackendRequest& r) {
      std::lock_guard lock(*counts_mutex);
      if (r.path == "/relay/token") ++*tokens;
      return backend_reply(r, *tokens, *counts);
    });
    auto keychain = std::make_shared<FakeSecretStore>();
    if (signed_in) keychain->item = "session-1";
    auth::AuthOptions auth_options;
    auth_options.base_url = backend_->url();
    auth_options.http = std::make_shared<platform::CurlHttpClient>();
    auth_options.keychain = keychain;

    pki_ = ostrel_tunnel_test::make_test_pki(home_.path(), "relay.test");
    ostrel_tunnel_test::RelayOptions relay_options;
    relay_options.url = "https://abc.share.test";
    relay_ = std::make_unique<ostrel_tunnel_test::TestRelay>(pki_, relay_options);
    share::ShareSettings share_settings;
    share_settings.relay_address = fmt::format("127.0.0.1:{}", relay_->endpoint().port());
    share_settings.server_name = "relay.test";
    share_settings.domain = "share.test";
    share_settings.ca_path = pki_.ca_path;

    app::AppContext& ctx = env_.ctx;
    ctx.paths = platform::Paths{home_.path()};
    ctx.routes = proxy::route_state(std::nullopt);
    ctx.traffic = proxy::traffic_log();
    ctx.engine = std::make_shared<proxy::Engine>(proxy::EngineOptions{2});
    ctx.shares = std::make_shared<share::ShareManager>(
        share_settings, [engine = ctx.engine](uint16_t port, const std::string& route,
                                              std::shared_ptr<proxy::TrafficLog> log) {
          return proxy::start_capture_forwarder(*engine, port, route, std::move(log));
        });
    ctx.auth = std::make_shared<auth::AuthManager>(std::move(auth_options));
    ctx.desktop = std::make_shared<RecordingDesktop>(record_);
    env_.shell = shell_;

    proxy::ProxyOptions proxy_options;
    proxy_options.listen_port = 0;
    auto proxy_port = proxy::start_with(*ctx.engine, ctx.routes, ctx.traffic, proxy_options);
    if (!proxy_port) throw std::runtime_error("proxy: " + proxy_port.error());
    proxy_port_ = *proxy_port;
    ctx.status = proxy::proxy_status(proxy_port_);
    proxy::set_report(*ctx.status, proxy::report_after_start(proxy_port_, true, false));

    api_listener_ = listen("local API");
    api_port_ = platform::local_port(api_listener_);
    proxy::ApiOptions api_options;
    api_options.port = api_port_;
    api_thread_ = std::thread([this, api_options] {
      proxy::serve_api(api_listener_, env_.ctx.routes, api_options);
    });
    api_thread_.detach();

    pages_listener_ = listen("pages");
    pages_port_ = platform::local_port(pages_listener_);
    pages_thread_ = std::thread([this] {
      platform::accept_loop(
          pages_listener_,
          [this](platform::Fd conn) {
            platform::spawn_connection_thread(
                [this, conn = std::move(conn)]() mutable { serve_page_request(conn); });
          },
          [](const std::string&) {});
    });
    pages_thread_.detach();
  }

  json address() const {
    return {{"pages", fmt::format("http://127.0.0.1:{}/", pages_port_)},
            {"proxy", proxy_port_},
            {"api", api_port_},
            {"token", token_}};
  }

 private:
  static platform::Fd listen(const std::string& what) {
    auto fd = platform::listen_tcp("127.0.0.1", 0);
    if (!fd) throw std::runtime_error(what + ": " + fd.error());
    return std::move(*fd);
  }

  void serve_page_request(platform::Fd& conn) {
    platform::set_read_timeout(conn, std::chrono::seconds(10));
    proxy::ApiRequestReader reader;
    std::optional<proxy::ApiRequestReader::Outcome> outcome;
    char buf[16384];
    while (!outcome) {
      auto n = platform::read_some(conn, buf);
      outcome = reader.add(n ? std::string_view(buf, *n) : std::string_view());
    }
    if (!*outcome) return;
    (void)platform::write_all(conn, answer(**outcome));
  }

  std::string answer(const proxy::ApiRequest& request) {
    bool has_token = false;
    for (const auto& [name, value] : request.headers) {
      if (platform::equals_ignore_ascii_case(name, "x-kestrav-token") && value == token_) {
        has_token = true;
      }
    }
    if (!has_token) return http_response(403, "text/plain", "forbidden");

    std::string path = request.path.substr(0, request.path.find('?'));
    if (request.method == "POST" && path == "/__kestrav/invoke") {
      return http_response(200, "application/json", invoke(request.body));
    }
    if (request.method == "GET" && path == "/__kestrav/bridge.js") {
      std::string script(kMessageHandlerShim);
      script += app::page_bridge_script();
      return http_response(200, app::mime_type(path), script);
    }
    if (request.method == "GET" && path == "/__kestrav/record") {
      return http_response(200, "application/json", record_->to_json().dump());
    }
    if (request.method == "GET" && path == "/__kestrav/newest-recorded") {
      // The highest number among the log's entries (0 when it is empty).
      uint64_t newest = 0;
      for (const auto& entry : env_.ctx.traffic->entries.lock()->queue) {
        newest = std::max(newest, entry.meta.seq);
      }
      return http_response(200, "application/json", std::to_string(newest));
    }
    if (request.method == "POST" && path == "/__kestrav/proxy-report") {
      auto body = json::parse(request.body, nullptr, false);
      if (!body.is_object()) return http_response(404, "text/plain", "not a report");
      proxy::set_report(*env_.ctx.status, {body.value("running", false),
                                           body.value("conflict", false), proxy_port_,
                                           body.value("message", "")});
      return http_response(200, "application/json", "null");
    }
    const app::AssetTable tables[] = {app::ui_assets()};
    auto bytes = app::find_asset(tables, path);
    if (request.method != "GET" || !bytes) return http_response(404, "text/plain", "not found");
    std::string body(*bytes);
    if (path.ends_with(".html")) {
      // The shell's web views run the bridge before any of the page's own
      // scripts; here it is the first element of the head.
      size_t head = body.find("<head>");
      if (head != std::string::npos) {
        body.insert(head + 6, "<script src=\"/__kestrav/bridge.js\"></script>");
      }
    }
    return http_response(200, app::mime_type(path), body);
  }

  // Runs one bridge message as the shell does: dispatched on the main
  // thread, answered there (a job answers later, through post_main).
  std::string invoke(const std::string& message) {
    auto reply = std::make_shared<std::promise<std::string>>();
    auto answer = reply->get_future();
    shell_->post_main([this, message, reply] {
      app::handle_bridge_message(env_, message,
                                 [reply](std::string text) { reply->set_value(std::move(text)); });
    });
    if (answer.wait_for(std::chrono::seconds(60)) != std::future_status::ready) {
      return app::bridge_reply(tl::unexpected(std::string("the host's main thread did not answer")));
    }
    return answer.get();
  }

  TempDir home_;
  std::string token_ = random_token();
  std::shared_ptr<Record> record_;
  std::shared_ptr<HostShell> shell_;
  std::unique_ptr<TestBackend> backend_;
  ostrel_tunnel_test::TestPki pki_;
  std::unique_ptr<ostrel_tunnel_test::TestRelay> relay_;
  app::CommandEnv env_;
  uint16_t proxy_port_ = 0;
  platform::Fd api_listener_;
  uint16_t api_port_ = 0;
  std::thread api_thread_;
  platform::Fd pages_listener_;
  uint16_t pages_port_ = 0;
  std::thread pages_thread_;
};

}  // namespace
}  // namespace kestrav_test

int main(int argc, char** argv) {
  bool signed_in = true;
  std::optional<std::chrono::milliseconds> replay_timeout;
  for (int i = 1; i < argc; ++i) {
    std::string_view arg = argv[i];
    if (arg == "--signed-out") signed_in = false;
    if (arg == "--replay-timeout-ms" && i + 1 < argc) {
      replay_timeout = std::chrono::milliseconds(std::stoul(argv[++i]));
    }
  }
  ::signal(SIGPIPE, SIG_IGN);
  try {
    // The host lives until the test runner closes its standard input; its
    // threads are left to the process's end.
    auto* host = new kestrav_test::Host(signed_in, replay_timeout);
    std::cout << host->address().dump() << std::endl;
    char c;
    while (::read(0, &c, 1) > 0) {
    }
    std::_Exit(0);
  } catch (const std::exception& e) {
    std::cerr << "ui host: " << e.what() << "\n";
    return 1;
  }
}
