// The GTK shell in this process, on a virtual display of the test's own: the
// page bridge round-trips through the real WebKit views, the pages' security
// rules hold, the inspector opens once at its designed size, and page
// storage crosses windows.
#include <gmock/gmock.h>
#include <gtest/gtest.h>
#include <webkit2/webkit2.h>

#include <cstdio>
#include <future>
#include <nlohmann/json.hpp>
#include <thread>

#include "app/assets.h"
#include "app/command_bridge.h"
#include "app/windows.h"
#include "auth/auth_manager.h"
#include "fakes.h"
#include "proxy/proxy_status.h"
#include "proxy/routes.h"
#include "proxy/traffic_log.h"
#include "share/share_manager.h"
#include "shell/desktop_shell.h"
#include "support/sockets.h"
#include "x_session.h"

// In sanitizer builds: no leak check for this process, which runs GTK and
// WebKit (see XSession::env).
extern "C" const char* __asan_default_options() {
  return "detect_leaks=0";
}

namespace kestrav_test {

app::AssetTable test_pages();

namespace {

using nlohmann::json;
using testing::HasSubstr;
using testing::StartsWith;

constexpr auto kPatience = std::chrono::seconds(30);

GtkWindow* window_titled(const std::string& title) {
  GList* all = gtk_window_list_toplevels();
  GtkWindow* found = nullptr;
  for (GList* l = all; l != nullptr; l = l->next) {
    const char* t = gtk_window_get_title(GTK_WINDOW(l->data));
    if (t != nullptr && title == t) found = GTK_WINDOW(l->data);
  }
  g_list_free(all);
  return found;
}

WebKitWebView* view_of(const std::string& title) {
  GtkWindow* w = window_titled(title);
  return w ? WEBKIT_WEB_VIEW(gtk_bin_get_child(GTK_BIN(w))) : nullptr;
}

class DesktopShell : public testing::Test {
 protected:
  void SetUp() override {
    x_.export_env();
    env_.ctx.paths = platform::Paths{home_.path()};
    env_.ctx.routes = proxy::route_state(std::nullopt);
    env_.ctx.traffic = proxy::traffic_log();
    env_.ctx.status = proxy::proxy_status(8080);
    // The popover page asks for the account status and the shares when it
    // loads: signed out, none shared.
    auth::AuthOptions auth;
    auth.base_url = "http://127.0.0.1:9";
    auth.http = std::make_shared<FakeHttpClient>();
    auth.keychain = std::make_shared<FakeSecretStore>();
    env_.ctx.auth = std::make_shared<auth::AuthManager>(std::move(auth));
    env_.ctx.shares = std::make_shared<share::ShareManager>(
        share::ShareSettings{}, [](uint16_t, const std::string&, std::shared_ptr<proxy::TrafficLog>)
                                    -> tl::expected<proxy::CaptureForwarder, std::string> {
          return tl::unexpected(std::string("no sharing in this test"));
        });
    shell::DesktopOptions options;
    options.assets = {app::ui_assets(), test_pages()};
    options.web_data_dir = home_.path() + "/web";
    options.application_id = "dev.kestrav.app";
    shell_ = shell::open_desktop_shell(std::move(options));
    ASSERT_TRUE(shell_) << "no display";
    env_.shell = shell_;
  }

  // Runs the shell's loop; `drive` runs on a thread of its own once the loop
  // is ready, and the loop ends when it returns.
  void run(std::function<void()> drive) {
    std::thread driver;
    app::ShellHandlers handlers;
    handlers.setup = [&]() -> tl::expected<void, std::string> {
      driver = std::thread([&] {
        drive();
        shell_->quit(0);
      });
      return {};
    };
    handlers.menu_event = [](std::string_view) {};
    handlers.command = [this](std::string_view message, std::function<void(std::string)> respond) {
      app::handle_bridge_message(env_, message, std::move(respond));
    };
    EXPECT_EQ(shell_->run(std::move(handlers)), 0);
    driver.join();
  }

  // Runs `task` on the main thread and waits for its answer.
  template <typename T>
  T on_main(std::function<T()> task) {
    auto promise = std::make_shared<std::promise<T>>();
    auto answer = promise->get_future();
    shell_->post_main([promise, task] { promise->set_value(task()); });
    if (answer.wait_for(kPatience) != std::future_status::ready) {
      ADD_FAILURE() << "the main thread did not answer";
      return T();
    }
    return answer.get();
  }

  // Runs `body`, the body of an async function, in the page of the window
  // titled `title`; the JSON text of its result, or "exception: <text>".
  std::string js(const std::string& title, const std::string& body) {
    auto promise = std::make_shared<std::promise<std::string>>();
    auto answer = promise->get_future();
    shell_->post_main([promise, title, body] {
      WebKitWebView* view = view_of(title);
      if (view == nullptr) return promise->set_value("exception: no window " + title);
      webkit_web_view_call_async_javascript_function(
          view, body.c_str(), -1, nullptr, nullptr, nullptr, nullptr,
          [](GObject* source, GAsyncResult* result, gpointer data) {
            std::unique_ptr<std::shared_ptr<std::promise<std::string>>> p(
                static_cast<std::shared_ptr<std::promise<std::string>>*>(data));
            GError* error = nullptr;
            JSCValue* value = webkit_web_view_call_async_javascript_function_finish(
                WEBKIT_WEB_VIEW(source), result, &error);
            if (value == nullptr) {
              (*p)->set_value(std::string("exception: ") + error->message);
              g_error_free(error);
              return;
            }
            char* text = jsc_value_to_json(value, 0);
            (*p)->set_value(text ? text : "undefined");
            g_free(text);
            g_object_unref(value);
          },
          new std::shared_ptr<std::promise<std::string>>(promise));
    });
    if (answer.wait_for(kPatience) != std::future_status::ready) return "exception: no answer";
    return answer.get();
  }

  // Polls `body` until it gives `expected`.
  bool js_until(const std::string& title, const std::string& body, const std::string& expected) {
    return eventually([&] { return js(title, body) == expected; }, kPatience);
  }

  // A screenshot once the window titled `title` shows its page on screen.
  bool screenshot_of_window(const std::string& title, const std::string& name) {
    std::vector<XWindow> shown = x_.windows_named("^" + title + "$", true);
    return !shown.empty() && x_.screenshot_of(shown[0], name);
  }

  tl::expected<void, std::string> open(const app::WindowDesc& desc) {
    return on_main<tl::expected<void, std::string>>([&] { return shell_->create_window(desc); });
  }

  static app::WindowDesc test_window(const std::string& title, const std::string& page) {
    app::WindowDesc desc;
    desc.label = title;
    desc.title = title;
    desc.page = page;
    desc.size = {420, 320};
    desc.min_size = desc.size;
    return desc;
  }

  XSession x_{XSessionOptions{.tray = false}};
  TempDir home_;
  app::CommandEnv env_;
  std::shared_ptr<app::Shell> shell_;
};

TEST_F(DesktopShell, PageCommandsRoundTripThroughTheBridge) {
  TestServer dev("127.0.0.1",
                 TestServer::respond("HTTP/1.1 200 OK\r\nContent-Length: 4\r\n\r\npong"));
  TestServer elsewhere("127.0.0.1", TestServer::respond("HTTP/1.1 200 OK\r\n\r\n"));
  proxy::register_route(*env_.ctx.routes, "web", dev.port());

  run([&] {
    ASSERT_TRUE(open(test_window("probe", "probe.html?port=" + std::to_string(elsewhere.port()))));
    ASSERT_TRUE(js_until("probe", "return window.done === true", "true"));
    EXPECT_TRUE(screenshot_of_window("probe", "bridge-probe"));
    json results = json::parse(js("probe", "return window.results"));

    // A main command.
    ASSERT_TRUE(results["main"].contains("ok")) << results.dump();
    EXPECT_EQ(results["main"]["ok"],
              json::parse(R"([{"name":"web","port":)" + std::to_string(dev.port()) +
                          R"(,"status":"running","enabled":true,"hosts":["web.localhost"]}])"));
    // A job command: the exchange reached the dev server and was recorded.
    ASSERT_TRUE(results["job"].contains("ok")) << results.dump();
    EXPECT_EQ(results["job"]["ok"]["status"], 200);
    EXPECT_EQ(results["job"]["ok"]["path"], "/from-the-page");
    EXPECT_EQ(results["job"]["ok"]["resp_body"], "pong");
    EXPECT_THAT(dev.received().at(0), HasSubstr("X-Probe: 1\r\n"));
    EXPECT_EQ(proxy::traffic_meta(*env_.ctx.traffic, std::string("web")).size(), 1u);
    // Rejections carry the shell's texts, as strings.
    EXPECT_EQ(results["unknown"], json({{"error", "unknown command `no_such_command`"}}));
    EXPECT_EQ(results["bad_args"],
              json({{"error",
                     "invalid args `enabled` for command `set_route_enabled`: missing field "
                     "`enabled`"}}));
    // The page's own reach is its own origin: no inline script, no other origin.
    EXPECT_TRUE(results["fetch"].contains("error")) << results.dump();
    EXPECT_EQ(elsewhere.connections(), 0);
    EXPECT_EQ(js("probe", "return window.inlineRan === undefined"), "true");
    // The bridge cannot be replaced by a page.
    EXPECT_EQ(js("probe", "window.__KESTRAV__ = 1; return typeof window.__KESTRAV__.core.invoke"),
              "\"function\"");
  });
}

TEST_F(DesktopShell, NavigationsAwayAndNewWindowsAreRefused) {
  TestServer elsewhere("127.0.0.1", TestServer::respond("HTTP/1.1 200 OK\r\n\r\n"));
  const std::string url = "http://127.0.0.1:" + std::to_string(elsewhere.port()) + "/";
  run([&] {
    ASSERT_TRUE(open(test_window("probe", "probe.html?port=1")));
    ASSERT_TRUE(js_until("probe", "return window.done === true", "true"));
    EXPECT_EQ(js("probe", "return window.open('" + url + "') === null"), "true");
    EXPECT_EQ(js("probe", "location.href = '" + url + "'; return 1"), "1");
    // Still the application page, its state intact, and nobody was asked.
    std::this_thread::sleep_for(std::chrono::milliseconds(300));
    EXPECT_THAT(js("probe", "return location.href"), StartsWith("\"kestrav-app://app/probe.html"));
    EXPECT_EQ(js("probe", "return window.done"), "true");
    EXPECT_EQ(elsewhere.connections(), 0);
    // A page the scheme does not hold is not served.
    EXPECT_EQ(
        js("probe", "return (await fetch('/missing.html').then(() => 'served', () => 'refused'))"),
        "\"refused\"");
  });
}

TEST_F(DesktopShell, InspectorOpensOnceAtItsDesignedSize) {
  run([&] {
    // Window "main" exists from the start, hidden, with the popover page.
    ASSERT_TRUE(
        js_until("Kestrav", "return typeof window.__KESTRAV__.core.invoke", "\"function\""));
    EXPECT_TRUE(x_.windows_named("^Kestrav$", true).empty());

    EXPECT_EQ(js("Kestrav",
                 "return await window.__KESTRAV__.core.invoke('open_inspector', "
                 "{route: 'web'})"),
              "null");
    std::vector<XWindow> inspector;
    ASSERT_TRUE(eventually(
        [&] { return (inspector = x_.windows_named("^Kestrav Inspector$", true)).size() == 1; },
        kPatience));
    EXPECT_EQ(inspector[0].width, 960);
    EXPECT_EQ(inspector[0].height, 640);
    // Not maximizable: the window-manager hints offer resizing, moving,
    // minimising and closing, but not maximizing (Motif function 0x10).
    std::string motif = x_.property(inspector[0].id, "_MOTIF_WM_HINTS");
    unsigned flags = 0, functions = 0;
    ASSERT_EQ(
        std::sscanf(motif.c_str(), "_MOTIF_WM_HINTS(_MOTIF_WM_HINTS) = %x, %x", &flags, &functions),
        2)
        << motif;
    EXPECT_EQ(flags & 0x1, 0x1u) << motif;
    EXPECT_EQ(functions, 0x2eu) << motif;
    // The page has loaded the route it was opened for.
    ASSERT_TRUE(js_until("Kestrav Inspector",
                         "return document.title === 'Kestrav Inspector \\u2014 web'", "true"));
    EXPECT_TRUE(screenshot_of_window("Kestrav Inspector", "inspector"));

    // A second call for another route brings the same window forward.
    EXPECT_EQ(js("Kestrav",
                 "return await window.__KESTRAV__.core.invoke('open_inspector', "
                 "{route: 'api'})"),
              "null");
    EXPECT_EQ(x_.windows_named("^Kestrav Inspector$").size(), 1u);
    EXPECT_EQ(on_main<std::string>([] {
                return std::string(webkit_web_view_get_uri(view_of("Kestrav Inspector")));
              }),
              "kestrav-app://app/inspector.html?route=web");
  });
}

TEST_F(DesktopShell, PageStorageAndItsEventsCrossWindows) {
  run([&] {
    ASSERT_TRUE(open(test_window("a", "storage.html")));
    ASSERT_TRUE(open(test_window("b", "storage.html")));
    ASSERT_TRUE(js_until("a", "return window.ready === true", "true"));
    ASSERT_TRUE(js_until("b", "return window.ready === true", "true"));
    js("a", "localStorage.setItem('theme', 'dark'); return 1");
    EXPECT_TRUE(js_until("b", "return window.seen.join(',')", "\"theme=dark\""));
    EXPECT_EQ(js("b", "return localStorage.getItem('theme')"), "\"dark\"");
    // The popover page shares the store too.
    ASSERT_TRUE(js_until("Kestrav", "return typeof window.__KESTRAV__", "\"object\""));
    EXPECT_EQ(js("Kestrav", "return localStorage.getItem('theme')"), "\"dark\"");
  });
}

}  // namespace
}  // namespace kestrav_test
