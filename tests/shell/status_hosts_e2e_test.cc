// The real application's status item on the panels people use, each on a
// desktop of the test's own: Xfce's panel (its status tray hosts the item as
// a StatusNotifierItem), any host that speaks the protocol (a watcher of the
// test's own, driven over the bus), trayer's XEmbed tray, and what the glyph
// looks like on light and dark panels. Clicks show the popover on the side
// of the item that faces the screen; the menu's "Quit Kestrav" ends the
// application with code 0. And how a start meets the desktop: a second one
// hands over before any start-up work, the command line is nobody's options,
// a bus that refuses the application's name is a logged failure.
#include <fmt/format.h>
#include <gio/gio.h>
#include <gtest/gtest.h>
#include <signal.h>
#include <sys/wait.h>

#include <algorithm>
#include <filesystem>
#include <future>
#include <iostream>
#include <map>
#include <mutex>
#include <regex>
#include <thread>

#include "app/status_icon.h"
#include "fake_instance.h"
#include "popover_window.h"
#include "support/log_text.h"
#include "x_session.h"

namespace kestrav_test {
namespace {

namespace fs = std::filesystem;

constexpr auto kPatience = std::chrono::seconds(30);
constexpr int kPopoverWidth = 386, kPopoverHeight = 504;

bool exited_with(std::optional<int> status, int code) {
  return status && WIFEXITED(*status) && WEXITSTATUS(*status) == code;
}

// A StatusNotifierWatcher of the test's own on the session bus, as any host
// runs one: it records the items that register.
class FakeWatcher {
 public:
  explicit FakeWatcher(const std::string& bus_address) {
    std::promise<void> ready;
    thread_ = std::thread([this, bus_address, &ready] { run(bus_address, ready); });
    ready.get_future().wait();
  }
  ~FakeWatcher() {
    g_main_context_invoke(
        context_,
        [](gpointer loop) {
          g_main_loop_quit(static_cast<GMainLoop*>(loop));
          return G_SOURCE_REMOVE;
        },
        loop_);
    thread_.join();
  }
  std::vector<std::string> items() {
    std::lock_guard lock(mutex_);
    return items_;
  }
  bool owns_name() const { return owned_.load(); }

 private:
  void run(const std::string& address, std::promise<void>& ready) {
    context_ = g_main_context_new();
    g_main_context_push_thread_default(context_);
    loop_ = g_main_loop_new(context_, FALSE);
    GDBusConnection* bus = g_dbus_connection_new_for_address_sync(
        address.c_str(),
        GDBusConnectionFlags(G_DBUS_CONNECTION_FLAGS_AUTHENTICATION_CLIENT |
                             G_DBUS_CONNECTION_FLAGS_MESSAGE_BUS_CONNECTION),
        nullptr, nullptr, nullptr);
    static const char* kXml = R"xml(<node>
      <interface name="org.kde.StatusNotifierWatcher">
        <method name="RegisterStatusNotifierItem"><arg type="s" direction="in"/></method>
        <method name="RegisterStatusNotifierHost"><arg type="s" direction="in"/></method>
        <property name="RegisteredStatusNotifierItems" type="as" access="read"/>
        <property name="IsStatusNotifierHostRegistered" type="b" access="read"/>
        <property name="ProtocolVersion" type="i" access="read"/>
      </interface></node>)xml";
    GDBusNodeInfo* info = g_dbus_node_info_new_for_xml(kXml, nullptr);
    static const GDBusInterfaceVTable vtable = {
        [](GDBusConnection*, const gchar*, const gchar*, const gchar*, const gchar* method,
           GVariant* params, GDBusMethodInvocation* invocation, gpointer self) {
          if (std::string_view(method) == "RegisterStatusNotifierItem") {
            const gchar* service = nullptr;
            g_variant_get(params, "(&s)", &service);
            auto* watcher = static_cast<FakeWatcher*>(self);
            std::lock_guard lock(watcher->mutex_);
            watcher->items_.push_back(service);
          }
          g_dbus_method_invocation_return_value(invocation, nullptr);
        },
        [](GDBusConnection*, const gchar*, const gchar*, const gchar*, const gchar* name, GError**,
           gpointer self) -> GVariant* {
          std::string_view prop = name;
          if (prop == "IsStatusNotifierHostRegistered") return g_variant_new_boolean(TRUE);
          if (prop == "ProtocolVersion") return g_variant_new_int32(0);
          auto* watcher = static_cast<FakeWatcher*>(self);
          std::lock_guard lock(watcher->mutex_);
          GVariantBuilder list;
          g_variant_builder_init(&list, G_VARIANT_TYPE("as"));
          for (const auto& item : watcher->items_) g_variant_builder_add(&list, "s", item.c_str());
          return g_variant_builder_end(&list);
        },
        nullptr,
        {}};
    guint object = g_dbus_connection_register_object(
        bus, "/StatusNotifierWatcher", info->interfaces[0], &vtable, this, nullptr, nullptr);
    guint name = g_bus_own_name_on_connection(
        bus, "org.kde.StatusNotifierWatcher", G_BUS_NAME_OWNER_FLAGS_NONE,
        [](GDBusConnection*, const gchar*, gpointer self) {
          static_cast<FakeWatcher*>(self)->owned_ = true;
        },
        nullptr, this, nullptr);
    ready.set_value();
    g_main_loop_run(loop_);
    g_bus_unown_name(name);
    g_dbus_connection_unregister_object(bus, object);
    g_dbus_connection_close_sync(bus, nullptr, nullptr);
    g_object_unref(bus);
    g_dbus_node_info_unref(info);
    g_main_loop_unref(loop_);
    g_main_context_pop_thread_default(context_);
    g_main_context_unref(context_);
  }

  std::thread thread_;
  GMainContext* context_ = nullptr;
  GMainLoop* loop_ = nullptr;
  std::mutex mutex_;
  std::vector<std::string> items_;
  std::atomic<bool> owned_{false};
};

class StatusHost : public testing::Test {
 protected:
  void TearDown() override {
    if (!app_) return;
    app_->signal(SIGTERM);
    EXPECT_TRUE(exited_with(app_->wait(kPatience), 0)) << "application did not stop cleanly";
  }

  void open_desktop(XSessionOptions options) { x_ = std::make_unique<XSession>(options); }
  std::unique_ptr<Child> launch(const std::vector<std::string>& args, const std::string& out) {
    std::vector<std::string> argv = {std::string(KESTRAV_BIN_DIR) + "/kestrav"};
    argv.insert(argv.end(), args.begin(), args.end());
    return std::make_unique<Child>(argv, base_env(home_.path(), x_->env()), out + ".out",
                                   out + ".err");
  }
  std::string log() const { return read_file(home_.path() + "/Library/Logs/Kestrav/kestrav.log"); }
  // As after an earlier run: no first-run reveal.
  void mark_first_run_done() {
    fs::path dir = fs::path(home_.path()) / "Library/Application Support/dev.kestrav.app";
    fs::create_directories(dir);
    write_file((dir / ".first-run-complete").string(), "1");
  }
  void start(bool first_run = false) {
    if (!first_run) mark_first_run_done();
    app_ = std::make_unique<Child>(
        std::vector<std::string>{std::string(KESTRAV_BIN_DIR) + "/kestrav"},
        base_env(home_.path(), x_->env()), home_.path() + "/stdout", home_.path() + "/stderr");
    ASSERT_TRUE(wait_for_port(4761, kPatience)) << "local API did not come up: " << errors();
  }
  std::string errors() { return read_file(home_.path() + "/stderr"); }

  // Window "main", as the desktop tests find it.
  std::optional<XWindow> popover() { return popover_window(*x_); }
  bool popover_shown_at(int left, int top) {
    return kestrav_test::popover_shown_at(*x_, left, top);
  }
  // Waits until the popover is shown, wherever it is.
  bool popover_shown() {
    return eventually(
        [&] {
          auto p = popover();
          return p && p->viewable;
        },
        kPatience);
  }
  bool popover_hidden() {
    return eventually(
        [&] {
          auto p = popover();
          return !p || !p->viewable;
        },
        kPatience);
  }
  bool popover_screenshot(const std::string& name) {
    return kestrav_test::popover_screenshot(*x_, name);
  }
  std::string describe_popover() {
    auto p = popover();
    if (!p) return "no popover window; " + errors();
    return fmt::format("popover at {},{} {}; {}", p->x, p->y, p->viewable ? "shown" : "hidden",
                       errors());
  }

  // The XEmbed icon, when a tray shows it.
  std::optional<XWindow> tray_icon() {
    auto icon = x_->window_of_class("kestrav-menubar");
    if (icon && icon->viewable && icon->width > 1 && icon->height > 1) return icon;
    return std::nullopt;
  }

  // The strip of the screen that the panel holds, from the work area,
  // without the panel's border line along the work area.
  XWindow panel_strip() {
    XWindow area = x_->work_area();
    if (area.y > 0) return {0, 0, 0, 1280, area.y - 2, true};
    const int bottom = area.y + area.height;
    return {0, 0, bottom + 2, 1280, 800 - bottom - 2, true};
  }
  // What the application drew in the panel: the box of the pixels that
  // differ from the panel's own colour (its tray holds nothing else).
  std::optional<XWindow> drawn_in(const XWindow& strip) {
    auto px = x_->pixels(strip);
    if (px.size() != size_t(strip.width) * strip.height) return std::nullopt;
    std::map<std::array<uint8_t, 3>, int> counts;
    for (const auto& p : px) ++counts[p];
    auto background = std::max_element(counts.begin(), counts.end(), [](auto& a, auto& b) {
                        return a.second < b.second;
                      })->first;
    int x0 = strip.width, y0 = strip.height, x1 = -1, y1 = -1;
    for (int y = 0; y < strip.height; ++y) {
      for (int x = 0; x < strip.width; ++x) {
        const auto& p = px[size_t(y) * strip.width + x];
        int diff = 0;
        for (int c = 0; c < 3; ++c) diff = std::max(diff, std::abs(int(p[c]) - int(background[c])));
        if (diff > 24) {
          x0 = std::min(x0, x), y0 = std::min(y0, y), x1 = std::max(x1, x), y1 = std::max(y1, y);
        }
      }
    }
    if (x1 < 0) return std::nullopt;
    return XWindow{0, strip.x + x0, strip.y + y0, x1 - x0 + 1, y1 - y0 + 1, true};
  }
  // The item's glyph in the panel: what differs from the panel, and within
  // that, when the host draws the item on a backdrop of its own, what
  // differs from the backdrop.
  std::optional<XWindow> notifier_icon(std::optional<XWindow> strip = std::nullopt) {
    std::optional<XWindow> icon;
    eventually([&] { return (icon = drawn_in(strip ? *strip : panel_strip())).has_value(); },
               kPatience);
    if (!icon) return icon;
    auto glyph = drawn_in(*icon);
    return glyph ? glyph : icon;
  }

  // How the glyph stands out from the panel, measured on screen: the
  // contrast ratio between the panel's colour (the most common one around
  // the glyph) and the glyph's own (the colour of the tenth of the pixels
  // that differ most from it).
  double contrast(const XWindow& around) {
    auto px = x_->pixels(around);
    if (px.empty()) return 0;
    std::map<std::array<uint8_t, 3>, int> counts;
    for (const auto& p : px) ++counts[p];
    auto bg = std::max_element(counts.begin(), counts.end(), [](auto& a, auto& b) {
                return a.second < b.second;
              })->first;
    app::Rgb panel{bg[0], bg[1], bg[2]};
    std::vector<double> ratios;
    for (const auto& p : px) ratios.push_back(app::contrast_ratio({p[0], p[1], p[2]}, panel));
    std::sort(ratios.begin(), ratios.end());
    return ratios[ratios.size() * 9 / 10];
  }
  // `contrast`, reported as a figure of the test's output too.
  double reported_contrast(const std::string& host, const XWindow& around) {
    double ratio = contrast(around);
    std::cout << "[ contrast ] " << host << ": " << ratio << ":1\n";
    RecordProperty("contrast " + host, std::to_string(ratio));
    return ratio;
  }
  static XWindow grown(const XWindow& w, int by) {
    return {0,   std::max(w.x - by, 0), std::max(w.y - by, 0), w.width + 2 * by, w.height + 2 * by,
            true};
  }

  // A D-Bus call on the session bus, as gdbus prints its answer.
  std::string call(const std::string& dest, const std::string& path, const std::string& method,
                   const std::vector<std::string>& args = {}) {
    std::vector<std::string> argv = {"gdbus",         "call", "--session", "--dest", dest,
                                     "--object-path", path,   "--method",  method,   "--"};
    argv.insert(argv.end(), args.begin(), args.end());
    return x_->tool(argv);
  }

  std::unique_ptr<XSession> x_;
  TempDir home_;
  std::unique_ptr<Child> app_;
};

// Any host that speaks the protocol is served: the item registers with the
// watcher, offers its icon, an active status and its menu, runs the menu's
// items, and answers Activate(x, y) with the popover next to (x, y).
TEST_F(StatusHost, AnyHostThatSpeaksTheProtocolIsServed) {
  open_desktop({.tray = true});
  auto watcher = std::make_unique<FakeWatcher>(x_->bus_address());
  ASSERT_TRUE(eventually([&] { return watcher->owns_name(); }, kPatience));
  start();
  std::string item;
  ASSERT_TRUE(eventually(
      [&] {
        auto items = watcher->items();
        if (items.empty()) return false;
        item = items[0];
        return true;
      },
      kPatience))
      << errors();
  EXPECT_EQ(item, fmt::format("org.kde.StatusNotifierItem-{}-1", app_->pid()));
  // Only the StatusNotifierItem shows: the XEmbed icon is not in the tray.
  EXPECT_FALSE(tray_icon());

  const std::string props =
      call(item, "/StatusNotifierItem", "org.freedesktop.DBus.Properties.GetAll",
           {"org.kde.StatusNotifierItem"});
  EXPECT_NE(props.find("'Status': <'Active'>"), std::string::npos) << props;
  EXPECT_NE(props.find("'Id': <'kestrav-menubar'>"), std::string::npos) << props;
  EXPECT_NE(props.find("'Menu': <objectpath '/MenuBar'>"), std::string::npos) << props;
  EXPECT_NE(props.find("'IconPixmap': <[(36, 36, [byte 0x00"), std::string::npos) << props;
  EXPECT_NE(props.find("'IconName': <'kestrav-menubar-symbolic'>"), std::string::npos) << props;
  std::smatch theme;
  ASSERT_TRUE(std::regex_search(props, theme, std::regex("'IconThemePath': <'([^']+)'>"))) << props;
  EXPECT_TRUE(fs::exists(theme[1].str() + "/kestrav-menubar-symbolic.svg")) << theme[1];
  EXPECT_TRUE(fs::exists(theme[1].str() + "/kestrav-menubar-lit.png")) << theme[1];

  const std::string layout =
      call(item, "/MenuBar", "com.canonical.dbusmenu.GetLayout", {"0", "-1", "[]"});
  std::smatch open, quit;
  ASSERT_TRUE(
      std::regex_search(layout, open, std::regex(R"(\((\d+), \{'label': <'Open Kestrav'>)")))
      << layout;
  ASSERT_TRUE(
      std::regex_search(layout, quit, std::regex(R"(\((\d+), \{'label': <'Quit Kestrav'>)")))
      << layout;
  EXPECT_NE(layout.find("'type': <'separator'>"), std::string::npos) << layout;

  // "Open Kestrav" before any click: the item's place is unknown, so the
  // popover goes under the top-right corner, as the designed fallback.
  call(item, "/MenuBar", "com.canonical.dbusmenu.Event", {open[1], "clicked", "<0>", "0"});
  ASSERT_TRUE(popover_shown_at(1280 - kPopoverWidth, 32)) << describe_popover();
  call(item, "/MenuBar", "com.canonical.dbusmenu.Event", {open[1], "clicked", "<0>", "0"});
  ASSERT_TRUE(popover_hidden());

  // Activate in a top panel: below the point; in a bottom one: above it.
  call(item, "/StatusNotifierItem", "org.kde.StatusNotifierItem.Activate", {"600", "12"});
  ASSERT_TRUE(popover_shown_at(600 - 193, 28)) << describe_popover();
  std::this_thread::sleep_for(std::chrono::milliseconds(300));
  call(item, "/StatusNotifierItem", "org.kde.StatusNotifierItem.Activate", {"600", "12"});
  ASSERT_TRUE(popover_hidden());
  std::this_thread::sleep_for(std::chrono::milliseconds(300));
  call(item, "/StatusNotifierItem", "org.kde.StatusNotifierItem.Activate", {"600", "790"});
  ASSERT_TRUE(popover_shown_at(600 - 193, 790 - 8 - kPopoverHeight)) << describe_popover();
  // Its menu's "Open Kestrav" now goes where the click was.
  call(item, "/MenuBar", "com.canonical.dbusmenu.Event", {open[1], "clicked", "<0>", "0"});
  ASSERT_TRUE(popover_hidden());
  call(item, "/MenuBar", "com.canonical.dbusmenu.Event", {open[1], "clicked", "<0>", "0"});
  ASSERT_TRUE(popover_shown_at(600 - 193, 790 - 8 - kPopoverHeight)) << describe_popover();
  EXPECT_TRUE(popover_screenshot("status-notifier-popover-above"));

  // The watcher goes away (its panel ended): the XEmbed icon takes over.
  watcher.reset();
  ASSERT_TRUE(eventually([&] { return tray_icon().has_value(); }, kPatience)) << errors();
  // A new one appears: the item registers with it and leaves the tray.
  watcher = std::make_unique<FakeWatcher>(x_->bus_address());
  ASSERT_TRUE(eventually([&] { return !watcher->items().empty(); }, kPatience)) << errors();
  item = watcher->items()[0];
  EXPECT_TRUE(eventually([&] { return !tray_icon(); }, kPatience));

  // "Quit Kestrav" of its menu now ends the application with code 0.
  const std::string again =
      call(item, "/MenuBar", "com.canonical.dbusmenu.GetLayout", {"0", "-1", "[]"});
  ASSERT_TRUE(std::regex_search(again, quit, std::regex(R"(\((\d+), \{'label': <'Quit Kestrav'>)")))
      << again;
  call(item, "/MenuBar", "com.canonical.dbusmenu.Event", {quit[1], "clicked", "<0>", "0"});
  EXPECT_TRUE(exited_with(app_->wait(kPatience), 0)) << errors();
  app_.reset();
}

// Xfce's panel along the top, light: its status tray shows the item, which
// stands out from the panel; a click drops the popover under it and lights
// the item up; the menu's "Quit Kestrav" ends the application with code 0.
TEST_F(StatusHost, XfcesPanelAtTheTopHostsTheItem) {
  open_desktop({.xfce_panel = true, .panel_edge = PanelEdge::Top});
  start();
  auto icon = notifier_icon();
  ASSERT_TRUE(icon) << "nothing drawn in the panel: " << errors();
  EXPECT_FALSE(tray_icon());
  EXPECT_GE(reported_contrast("xfce light top", grown(*icon, 3)), 3.0);

  const XWindow area = x_->work_area();
  const int cx = icon->x + icon->width / 2, cy = icon->y + icon->height / 2;
  x_->click(cx, cy);
  const int left = std::clamp(cx - 193, 8, 1280 - kPopoverWidth);
  const int top = std::max({cy + 8, 28, area.y});
  ASSERT_TRUE(popover_shown_at(left, top)) << describe_popover();
  // Lit up while the popover is open.
  EXPECT_TRUE(eventually([&] { return x_->share_of_pixels(*icon, "b-r>0.25") > 0.3; }, kPatience));
  EXPECT_TRUE(popover_screenshot("xfce-top-popover"));
  std::this_thread::sleep_for(std::chrono::milliseconds(300));
  x_->click(cx, cy);
  EXPECT_TRUE(popover_hidden());
  EXPECT_TRUE(eventually([&] { return x_->share_of_pixels(*icon, "b-r>0.25") < 0.05; }, kPatience));

  // The panel shows the item's exported menu: "Open Kestrav", a separator,
  // "Quit Kestrav".
  x_->click(cx, cy, 3);
  // The menu: a window of the panel, or of the wrapper process its status
  // tray plugin runs in, that does not span the screen.
  std::optional<XWindow> menu;
  ASSERT_TRUE(eventually(
      [&] {
        for (const char* owner : {"xfce4-panel", "wrapper-2\\.0"}) {
          for (const XWindow& w : x_->visible_windows_of_class(owner)) {
            if (w.width > 10 && w.width < 1280 / 2) menu = w;
          }
        }
        return menu.has_value();
      },
      kPatience))
      << x_->tool({"xwininfo", "-root", "-children"});
  EXPECT_TRUE(x_->screenshot_of(*menu, "xfce-status-menu"));
  x_->keys({"Down", "Down", "Return"});
  EXPECT_TRUE(exited_with(app_->wait(kPatience), 0)) << errors();
  app_.reset();
}

// Xfce's panel along the bottom, dark: the first run reveals the popover
// above the panel at the tray's end, a click shows it above the item, and
// the item stands out from the dark panel.
TEST_F(StatusHost, XfcesDarkPanelAtTheBottomHasThePopoverAboveIt) {
  open_desktop({.xfce_panel = true, .panel_edge = PanelEdge::Bottom, .dark_panel = true});
  const XWindow area = x_->work_area();
  const int area_bottom = area.y + area.height;
  ASSERT_LT(area_bottom, 800);
  start(/*first_run=*/true);
  ASSERT_TRUE(popover_shown_at(1280 - kPopoverWidth, area_bottom - 8 - kPopoverHeight))
      << describe_popover();
  auto icon = notifier_icon();
  ASSERT_TRUE(icon) << errors();
  EXPECT_GE(reported_contrast("xfce dark bottom", grown(*icon, 3)), 3.0);
  EXPECT_TRUE(popover_screenshot("xfce-bottom-dark-reveal"));

  const int cx = icon->x + icon->width / 2, cy = icon->y + icon->height / 2;
  x_->click(cx, cy);
  ASSERT_TRUE(popover_hidden());
  std::this_thread::sleep_for(std::chrono::milliseconds(300));
  x_->click(cx, cy);
  const int left = std::clamp(cx - 193, 0, 1280 - kPopoverWidth);
  const int top = std::min(cy - 8 - kPopoverHeight, area_bottom - kPopoverHeight);
  ASSERT_TRUE(popover_shown_at(left, top)) << describe_popover();
  EXPECT_TRUE(popover_screenshot("xfce-bottom-dark-popover"));
}

// trayer's XEmbed tray: the glyph takes a colour that stands out from the
// tray's own background, light or dark.
TEST_F(StatusHost, TheTrayIconStandsOutOnLightAndDarkTrays) {
  for (const char* colour : {"0xf2f2f2", "0x1e1e1e"}) {
    app_.reset();
    open_desktop({.tray = true, .tray_colour = colour});
    start();
    std::optional<XWindow> icon;
    ASSERT_TRUE(eventually([&] { return (icon = tray_icon()).has_value(); }, kPatience))
        << errors();
    // Once the tray has drawn and the icon has read its background.
    EXPECT_TRUE(eventually([&] { return contrast(*icon) >= 3.0; }, std::chrono::seconds(5)));
    reported_contrast(std::string("trayer ") + colour, *icon);
    EXPECT_TRUE(x_->screenshot_of(*icon, std::string("trayer-icon-") + colour));
    app_->signal(SIGTERM);
    ASSERT_TRUE(exited_with(app_->wait(kPatience), 0));
  }
  app_.reset();
}

// A tray at the bottom of the screen: the first-run reveal and a click show
// the popover above the icon.
TEST_F(StatusHost, ABottomTrayHasThePopoverAboveTheIcon) {
  open_desktop({.tray = true, .tray_distance = 100, .tray_edge = PanelEdge::Bottom});
  start(/*first_run=*/true);
  std::optional<XWindow> icon;
  ASSERT_TRUE(eventually([&] { return (icon = tray_icon()).has_value(); }, kPatience)) << errors();
  ASSERT_GT(icon->y, 600);
  const int cx = icon->x + icon->width / 2;
  // Above the icon, centred on it. The tray may still resize the icon by a
  // few pixels after the reveal used its first place.
  ASSERT_TRUE(eventually(
      [&] {
        auto p = popover();
        auto now = tray_icon();
        if (!p || !p->viewable || !now) return false;
        const int centre = p->x + kPopoverWidth / 2;
        return std::abs(p->y + kPopoverHeight + 8 - now->y) <= 2 && centre >= now->x - 4 &&
               centre <= now->x + now->width + 4;
      },
      kPatience))
      << describe_popover() << "; icon at " << icon->x << "," << icon->y << " " << icon->width
      << "x" << icon->height;
  EXPECT_TRUE(popover_screenshot("trayer-bottom-reveal"));

  const int cy = icon->y + icon->height / 2;
  std::this_thread::sleep_for(std::chrono::milliseconds(300));
  x_->click(cx, cy);
  ASSERT_TRUE(popover_hidden());
  std::this_thread::sleep_for(std::chrono::milliseconds(300));
  x_->click(cx, cy);
  ASSERT_TRUE(popover_shown_at(cx - 193, cy - 8 - kPopoverHeight)) << describe_popover();
}

// A Wayland session: sway with waybar's tray at the left of its bar, the
// application under XWayland. waybar reports a click to the item at the
// click's place within the item itself (a Wayland client does not know
// where it is on screen), which at the bar's left end is near its place on
// screen: the popover drops at the top-left, under the item.
TEST_F(StatusHost, WaybarOnSwayHostsTheItem) {
  open_desktop({.wayland = true, .wl_click = WL_CLICK});
  start();
  // The bar without its border line along the bottom.
  const XWindow bar{0, 0, 0, 1280, 26, true};
  auto icon = notifier_icon(bar);
  ASSERT_TRUE(icon) << "nothing drawn in the bar: " << errors();
  EXPECT_TRUE(x_->screenshot_of(*icon, "sway-waybar-item"));
  EXPECT_LT(icon->x, 60);
  EXPECT_GE(reported_contrast("waybar", grown(*icon, 3)), 3.0);

  x_->click(icon->x + icon->width / 2, icon->y + icon->height / 2);
  ASSERT_TRUE(popover_shown_at(8, 28)) << describe_popover();
  // X maps the window at once; sway shows it once XWayland has handed over
  // what the application drew, a second or two later on a busy machine.
  EXPECT_TRUE(popover_screenshot("sway-waybar-popover"));
  std::this_thread::sleep_for(std::chrono::milliseconds(300));
  // Nothing but the next click hides it.
  ASSERT_TRUE(popover() && popover()->viewable) << describe_popover();
  x_->click(icon->x + icon->width / 2, icon->y + icon->height / 2);
  ASSERT_TRUE(popover_hidden());

  // waybar shows the item's exported menu; "Quit Kestrav" ends it with 0.
  // It fills the menu when first asked for it, so the first one is empty.
  x_->click(icon->x + icon->width / 2, icon->y + icon->height / 2, 3);
  x_->keys({"Escape"});
  Child menu({WL_CLICK, std::to_string(icon->x + icon->width / 2),
              std::to_string(icon->y + icon->height / 2), "3", "4000"},
             [&] {
               std::vector<std::string> env = x_->env();
               env.push_back("WAYLAND_DISPLAY=wayland-1");
               env.push_back("XDG_RUNTIME_DIR=" + x_->dir() + "/wayland/rt");
               return env;
             }());
  // The menu: the light box under the item; "Quit Kestrav" is its last row.
  const XWindow corner{0, 0, 30, 400, 200, true};
  std::optional<XWindow> box;
  ASSERT_TRUE(eventually(
      [&] {
        auto px = x_->pixels(corner);
        int x0 = 1 << 20, y0 = 1 << 20, x1 = -1, y1 = -1;
        for (size_t i = 0; i < px.size(); ++i) {
          if (std::min({px[i][0], px[i][1], px[i][2]}) < 230) continue;
          int x = int(i % corner.width), y = int(i / corner.width);
          x0 = std::min(x0, x), y0 = std::min(y0, y), x1 = std::max(x1, x), y1 = std::max(y1, y);
        }
        if (x1 - x0 < 60 || y1 - y0 < 40) return false;
        box = XWindow{0, corner.x + x0, corner.y + y0, x1 - x0 + 1, y1 - y0 + 1, true};
        return true;
      },
      kPatience));
  EXPECT_TRUE(x_->screenshot_of(*box, "sway-waybar-menu"));
  x_->click(box->x + box->width / 2, box->y + box->height - 18);
  EXPECT_TRUE(exited_with(app_->wait(kPatience), 0)) << errors();
  app_.reset();
}

using DesktopStart = StatusHost;

// A second start finds the running instance before it does anything else:
// it hands its link over and ends, without reading the Secret Service
// (which here is missing, so a read logs a warning) or writing to the log.
TEST_F(DesktopStart, ASecondStartHandsOverBeforeAnyStartUpWork) {
  open_desktop({.tray = true, .activation = false});
  start();
  ASSERT_TRUE(eventually(
      [&] { return log().find("could not load auth session") != std::string::npos; }, kPatience))
      << log();
  const std::string before = log();
  auto second = launch({"kestrav://open"}, home_.path() + "/second");
  EXPECT_TRUE(exited_with(second->wait(kPatience), 0)) << read_file(home_.path() + "/second.err");
  // The running instance took the link: its popover is shown.
  EXPECT_TRUE(popover_shown()) << describe_popover();
  EXPECT_EQ(log(), before);
  EXPECT_EQ(read_file(home_.path() + "/second.err"), "");
}

// The command line holds no options for anyone: neither "--help" nor an
// unknown option reaches GLib's parser, and links still reach the running
// instance.
TEST_F(DesktopStart, TheCommandLineIsNoOneSOptions) {
  open_desktop({.tray = true});
  mark_first_run_done();
  app_ = launch({"--help"}, home_.path() + "/help");
  ASSERT_TRUE(wait_for_port(4761, kPatience)) << read_file(home_.path() + "/help.out");
  EXPECT_EQ(read_file(home_.path() + "/help.out").find("Usage"), std::string::npos);
  auto second = launch({"--bogus", "kestrav://open"}, home_.path() + "/bogus");
  EXPECT_TRUE(exited_with(second->wait(kPatience), 0)) << read_file(home_.path() + "/bogus.err");
  EXPECT_TRUE(popover_shown()) << describe_popover();
  EXPECT_TRUE(app_->running());
}

// A bus that lets no one own the application's name: the event loop cannot
// start, which is logged as the designed ERROR, and the exit code is 101.
TEST_F(DesktopStart, AnEventLoopThatCannotStartIsLoggedAndExits101) {
  open_desktop({.tray = false, .denied_name = "dev.kestrav.app"});
  auto app = launch({}, home_.path() + "/app");
  EXPECT_TRUE(exited_with(app->wait(kPatience), 101)) << read_file(home_.path() + "/app.err");
  // One record, on one line: the panic's line feed in the printable form.
  auto records = log_records(log());
  ASSERT_EQ(records.size(), 1u) << log();
  EXPECT_TRUE(records[0].starts_with("[ERROR] panic: panicked at ")) << log();
  EXPECT_NE(records[0].find(":\\x0aerror while running Kestrav: "), std::string::npos) << log();
}

// A running instance that does not answer: the second start gives up after
// its hand-over time (a second here), logs why and exits with its own code,
// without any start-up work (no Secret Service read) and without a panic.
TEST_F(DesktopStart, AHandOverThatGetsNoAnswerIsTheSecondStartsOwnFailure) {
  open_desktop({.tray = false});
  FakeInstance running(x_->bus_address(), "dev.kestrav.app", InstanceKind::Stalls);
  ASSERT_TRUE(running.claimed());
  const std::string program = install_app(HAND_OVER_APP, home_.path() + "/opt");
  const auto began = std::chrono::steady_clock::now();
  Child second({program, "kestrav://open"}, base_env(home_.path(), x_->env()),
               home_.path() + "/second.out", home_.path() + "/second.err");
  EXPECT_TRUE(exited_with(second.wait(kPatience), 1)) << read_file(home_.path() + "/second.err");
  EXPECT_LT(std::chrono::steady_clock::now() - began, std::chrono::seconds(15));
  EXPECT_EQ(log().substr(log().find(" [") + 1),
            "[WARN] could not hand over to the running instance: Timeout was reached\n");
  EXPECT_EQ(read_file(home_.path() + "/second.err"), "");
}

// A link with a byte that is not UTF-8 is an invalid payload: it does
// nothing, whether it starts the application or reaches a running one.
TEST_F(DesktopStart, ALinkThatIsNotTextDoesNothing) {
  open_desktop({.tray = true});
  mark_first_run_done();
  app_ = launch({"kestrav://open/\xff"}, home_.path() + "/first");
  ASSERT_TRUE(wait_for_port(4761, kPatience)) << read_file(home_.path() + "/first.err");
  auto second = launch({"kestrav://open/\xfe\xff"}, home_.path() + "/second");
  EXPECT_TRUE(exited_with(second->wait(kPatience), 0)) << read_file(home_.path() + "/second.err");
  // A valid link afterwards still works: the instance is up and listening.
  std::this_thread::sleep_for(std::chrono::milliseconds(300));
  auto p = popover();
  EXPECT_FALSE(p && p->viewable) << describe_popover();
  auto valid = launch({"kestrav://open"}, home_.path() + "/valid");
  EXPECT_TRUE(exited_with(valid->wait(kPatience), 0));
  EXPECT_TRUE(popover_shown()) << describe_popover();
}

}  // namespace
}  // namespace kestrav_test
