#include "x_session.h"

#include <gtest/gtest.h>
#include <stdlib.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cstdio>
#include <filesystem>
#include <functional>
#include <map>
#include <sstream>
#include <thread>

#include "platform/process.h"

namespace kestrav_test {
namespace {

// The first line of a child's output file, once it has been written; empty
// after 10 s or once `alive` says the child has gone without writing it.
std::string wait_for_line(
    const std::string& path, const std::function<bool()>& alive = [] { return true; }) {
  std::string line;
  eventually(
      [&] {
        bool was_alive = alive();
        std::string text = read_file(path);
        size_t nl = text.find('\n');
        if (nl == std::string::npos) return !was_alive;
        line = text.substr(0, nl);
        return true;
      },
      10s);
  return line;
}

// The full path of a program (the test's children start without a search).
std::string program(const std::string& name) {
  for (const char* dir : {"/usr/local/bin", "/usr/bin", "/bin"}) {
    std::string path = std::string(dir) + "/" + name;
    if (::access(path.c_str(), X_OK) == 0) return path;
  }
  return name;
}

// Xfce's panel settings, as its settings store reads them from HOME: one
// panel along the top or bottom edge with an expanding space and the status
// tray at its right end.
void write_xfce_config(const std::string& home, const XSessionOptions& options) {
  const std::string dir = home + "/.config/xfce4/xfconf/xfce-perchannel-xml";
  std::filesystem::create_directories(dir);
  const char* position = options.panel_edge == PanelEdge::Top ? "p=6;x=0;y=0" : "p=8;x=0;y=0";
  write_file(dir + "/xfce4-panel.xml", std::string(R"(<?xml version="1.0" encoding="UTF-8"?>
<channel name="xfce4-panel" version="1.0">
  <property name="configver" type="int" value="2"/>
  <property name="panels" type="array">
    <value type="int" value="1"/>
    <property name="dark-mode" type="bool" value=")") +
                                           (options.dark_panel ? "true" : "false") + R"("/>
    <property name="panel-1" type="empty">
      <property name="position" type="string" value=")" +
                                           position + R"("/>
      <property name="length" type="uint" value="100"/>
      <property name="position-locked" type="bool" value="true"/>
      <property name="size" type="uint" value="30"/>
      <property name="plugin-ids" type="array">
        <value type="int" value="1"/>
        <value type="int" value="2"/>
      </property>
    </property>
  </property>
  <property name="plugins" type="empty">
    <property name="plugin-1" type="string" value="separator">
      <property name="expand" type="bool" value="true"/>
      <property name="style" type="uint" value="0"/>
    </property>
    <property name="plugin-2" type="string" value="systray">
      <property name="hide-new-items" type="bool" value="false"/>
      <property name="icon-size" type="int" value="22"/>
    </property>
  </property>
</channel>
)");
}

// The unprivileged user the Wayland desktop runs as.
constexpr int kWaylandUid = 65534;

}  // namespace

XSession::XSession(XSessionOptions options) {
  if (options.wayland) {
    start_wayland(options);
    return;
  }
  const std::string screen =
      std::to_string(options.width) + "x" + std::to_string(options.height) + "x24";
  // -displayfd picks a display number no other server holds, so sessions of
  // tests running side by side never meet. On a crowded machine the server
  // now and then fails to compile its keymap and exits: it is started again.
  std::string number;
  for (int attempt = 0; attempt < 3 && number.empty(); ++attempt) {
    xvfb_ = std::make_unique<Child>(
        std::vector<std::string>{program("Xvfb"), "-displayfd", "1", "-screen", "0", screen,
                                 "-nolisten", "tcp"},
        base_env(dir_.path()), dir_.path() + "/xvfb.out", dir_.path() + "/xvfb.err");
    number = wait_for_line(dir_.path() + "/xvfb.out", [&] { return xvfb_->running(); });
  }
  if (number.empty()) {
    ADD_FAILURE() << "Xvfb did not start: " << read_file(dir_.path() + "/xvfb.err");
    return;
  }
  display_ = ":" + number;

  std::vector<std::string> bus_argv = {program("dbus-daemon"), "--session", "--nofork",
                                       "--print-address=1"};
  if (options.denied_name || !options.activation) {
    const std::string config = dir_.path() + "/bus.conf";
    std::string policy =
        "<policy context=\"default\"><allow send_destination=\"*\" "
        "eavesdrop=\"true\"/><allow eavesdrop=\"true\"/><allow own=\"*\"/>"
        "</policy>";
    if (options.denied_name) {
      policy +=
          "<policy context=\"mandatory\"><deny own=\"" + *options.denied_name + "\"/></policy>";
    }
    write_file(config,
               "<!DOCTYPE busconfig PUBLIC \"-//freedesktop//DTD D-Bus Bus Configuration 1.0//EN\" "
               "\"http://www.freedesktop.org/standards/dbus/1.0/busconfig.dtd\">\n"
               "<busconfig><type>session</type><listen>unix:tmpdir=/tmp</listen>"
               "<auth>EXTERNAL</auth>" +
                   std::string(options.activation ? "<standard_session_servicedirs/>" : "") +
                   policy + "</busconfig>\n");
    bus_argv = {program("dbus-daemon"), "--config-file=" + config, "--nofork", "--print-address=1"};
  }
  // Programs the bus starts (Xfce's settings store) read their files
  // under this HOME.
  if (options.xfce_panel) write_xfce_config(dir_.path(), options);
  bus_ = std::make_unique<Child>(bus_argv, base_env(dir_.path()), dir_.path() + "/bus.out",
                                 dir_.path() + "/bus.err");
  bus_address_ = wait_for_line(dir_.path() + "/bus.out");
  if (bus_address_.empty())
    ADD_FAILURE() << "no session bus: " << read_file(dir_.path() + "/bus.err");

  if (options.window_manager) {
    // Ready once it announces itself on the root window. Under load openbox
    // now and then dies of an X error while it takes the screen over: it is
    // started again.
    auto announced = [&] {
      return tool({"xprop", "-root", "_NET_SUPPORTING_WM_CHECK"}).find("window id") !=
             std::string::npos;
    };
    bool ready = false;
    for (int attempt = 0; attempt < 3 && !ready; ++attempt) {
      wm_ = std::make_unique<Child>(std::vector<std::string>{program("openbox"), "--sm-disable"},
                                    base_env(dir_.path(), env()), dir_.path() + "/wm.out",
                                    dir_.path() + "/wm.err");
      eventually([&] { return announced() || !wm_->running(); }, 30s);
      ready = announced();
      if (!ready && wm_->running()) break;
    }
    EXPECT_TRUE(ready) << "no window manager: " << read_file(dir_.path() + "/wm.err");
  }
  if (options.xfce_panel) {
    start_xfce_panel(options);
  } else if (options.tray) {
    std::vector<std::string> argv = {program("trayer"),
                                     "--edge",
                                     options.tray_edge == PanelEdge::Top ? "top" : "bottom",
                                     "--align",
                                     "center",
                                     "--distance",
                                     std::to_string(options.tray_distance),
                                     "--widthtype",
                                     "pixel",
                                     "--width",
                                     "120",
                                     "--height",
                                     "24",
                                     "--SetDockType",
                                     "true",
                                     "--SetPartialStrut",
                                     "false"};
    if (options.tray_colour) {
      argv.insert(argv.end(),
                  {"--transparent", "true", "--alpha", "0", "--tint", *options.tray_colour});
    } else {
      argv.insert(argv.end(), {"--transparent", "false"});
    }
    // Ready once its window stands where it was asked to. On a crowded
    // machine trayer now and then dies of an X error, or never maps its
    // window, before it is ready: it is started again.
    const int top = options.tray_edge == PanelEdge::Top
                        ? options.tray_distance
                        : options.height - options.tray_distance - 24;
    auto placed = [&] {
      std::istringstream ids(tool({"xdotool", "search", "--classname", "^panel$"}));
      for (unsigned long id; ids >> id;) {
        auto panel = window(id);
        if (panel && panel->viewable && panel->y == top) return true;
      }
      return false;
    };
    bool ready = false;
    for (int attempt = 0; attempt < 3 && !ready; ++attempt) {
      tray_ = std::make_unique<Child>(argv, base_env(dir_.path(), env()), dir_.path() + "/tray.out",
                                      dir_.path() + "/tray.err");
      ready = eventually([&] { return placed() || !tray_->running(); }, 10s) && placed();
    }
    EXPECT_TRUE(ready) << "no tray host at y " << top << ": "
                       << read_file(dir_.path() + "/tray.err");
  }
}

bool XSession::notifier_host_registered() const {
  return tool({"gdbus", "call", "--session", "--dest", "org.kde.StatusNotifierWatcher",
               "--object-path", "/StatusNotifierWatcher", "--method",
               "org.freedesktop.DBus.Properties.Get", "org.kde.StatusNotifierWatcher",
               "IsStatusNotifierHostRegistered"})
             .find("true") != std::string::npos;
}

void XSession::start_xfce_panel(const XSessionOptions&) {
  tray_ = std::make_unique<Child>(
      std::vector<std::string>{program("xfce4-panel"), "--disable-wm-check"},
      base_env(dir_.path(), env()), dir_.path() + "/panel.out", dir_.path() + "/panel.err");
  // Ready once its status tray hosts StatusNotifierItems and the panel has
  // reserved its room.
  EXPECT_TRUE(eventually(
      [&] {
        return notifier_host_registered() &&
               work_area().height < 800 && work_area().height > 0;
      },
      20s))
      << "no Xfce panel: " << read_file(dir_.path() + "/panel.err");
}

std::vector<std::string> XSession::as_user(std::vector<std::string> argv) {
  const std::string id = std::to_string(kWaylandUid);
  argv.insert(argv.begin(),
              {program("setpriv"), "--reuid=" + id, "--regid=" + id, "--clear-groups"});
  return argv;
}

std::vector<std::string> XSession::wayland_env(const std::vector<std::string>& extra) const {
  std::vector<std::string> env = {"HOME=" + wl_dir_ + "/home",
                                  "PATH=/usr/local/bin:/usr/bin:/bin",
                                  "LANG=C.UTF-8",
                                  "XDG_RUNTIME_DIR=" + wl_dir_ + "/rt",
                                  "DBUS_SESSION_BUS_ADDRESS=" + bus_address_,
                                  "NO_AT_BRIDGE=1"};
  env.insert(env.end(), extra.begin(), extra.end());
  return env;
}

void XSession::start_wayland(const XSessionOptions& options) {
  namespace fs = std::filesystem;
  wayland_ = true;
  wl_click_ = options.wl_click;
  // The user's directories, reachable through the test's own.
  fs::permissions(dir_.path(), fs::perms::owner_all | fs::perms::group_read |
                                   fs::perms::group_exec | fs::perms::others_read |
                                   fs::perms::others_exec);
  wl_dir_ = dir_.path() + "/wayland";
  for (const char* sub : {"", "/home", "/rt"}) {
    fs::create_directories(wl_dir_ + sub);
    ::chown((wl_dir_ + sub).c_str(), kWaylandUid, kWaylandUid);
  }
  fs::permissions(wl_dir_ + "/rt", fs::perms::owner_all);
  // The application (root) puts its icons where the panel can read them.
  fs::create_directories(dir_.path() + "/app-runtime");

  // Its bus also serves the application, which runs as root.
  const std::string config = wl_dir_ + "/bus.conf";
  write_file(config,
             "<!DOCTYPE busconfig PUBLIC \"-//freedesktop//DTD D-Bus Bus Configuration 1.0//EN\" "
             "\"http://www.freedesktop.org/standards/dbus/1.0/busconfig.dtd\">\n"
             "<busconfig><type>session</type><listen>unix:tmpdir=/tmp</listen>"
             "<auth>EXTERNAL</auth><standard_session_servicedirs/>"
             "<policy context=\"default\"><allow user=\"*\"/><allow send_destination=\"*\" "
             "eavesdrop=\"true\"/><allow eavesdrop=\"true\"/><allow own=\"*\"/></policy>"
             "</busconfig>\n");
  bus_ = std::make_unique<Child>(
      as_user({program("dbus-daemon"), "--config-file=" + config, "--nofork", "--print-address=1"}),
      wayland_env(), dir_.path() + "/bus.out", dir_.path() + "/bus.err");
  bus_address_ = wait_for_line(dir_.path() + "/bus.out");
  if (bus_address_.empty()) {
    ADD_FAILURE() << "no session bus: " << read_file(dir_.path() + "/bus.err");
    return;
  }

  const std::string sway_config = wl_dir_ + "/sway.conf";
  // XWayland lets only its own user in: the application and the X tools
  // run as root. The display is known once root may use it.
  write_file(sway_config,
             "xwayland force\noutput HEADLESS-1 resolution 1280x800\n"
             "exec sh -c 'until xhost +si:localuser:root; do sleep 0.1; done; "
             "echo \"$DISPLAY\" > " +
                 wl_dir_ + "/display'\n");
  compositor_ = std::make_unique<Child>(
      as_user({program("sway"), "-c", sway_config}),
      wayland_env({"WLR_BACKENDS=headless", "WLR_LIBINPUT_NO_DEVICES=1", "WLR_RENDERER=pixman"}),
      dir_.path() + "/sway.out", dir_.path() + "/sway.err");
  display_ = wait_for_line(wl_dir_ + "/display", [&] { return compositor_->running(); });
  if (display_.empty()) {
    ADD_FAILURE() << "sway did not start: " << read_file(dir_.path() + "/sway.err");
    return;
  }

  const std::string bar_config = wl_dir_ + "/waybar.json";
  write_file(bar_config,
             R"({"layer": "top", "position": "top", "height": 30, "modules-left": ["tray"],
                 "tray": {"icon-size": 22, "spacing": 4}})");
  tray_ = std::make_unique<Child>(as_user({program("waybar"), "-c", bar_config}),
                                  wayland_env({"WAYLAND_DISPLAY=wayland-1"}),
                                  dir_.path() + "/waybar.out", dir_.path() + "/waybar.err");
  // Ready once its tray hosts StatusNotifierItems.
  EXPECT_TRUE(eventually(
      [&] {
        return notifier_host_registered();
      },
      20s))
      << "no waybar: " << read_file(dir_.path() + "/waybar.err");
}

XSession::~XSession() {
  tray_.reset();
  compositor_.reset();
  wm_.reset();
  bus_.reset();
  xvfb_.reset();
}

std::vector<std::string> XSession::env() const {
  if (wayland_) {
    return {"DISPLAY=" + display_,
            "DBUS_SESSION_BUS_ADDRESS=" + bus_address_,
            "NO_AT_BRIDGE=1",
            "GDK_BACKEND=x11",
            "XDG_RUNTIME_DIR=" + dir_.path() + "/app-runtime",
            "ASAN_OPTIONS=detect_leaks=0"};
  }
  // In sanitizer builds, no leak check for programs on the desktop: GTK and
  // WebKit keep allocations for the life of the process, and the checker
  // cannot scan WebKit's threads. Memory errors are still caught.
  return {"DISPLAY=" + display_, "DBUS_SESSION_BUS_ADDRESS=" + bus_address_, "NO_AT_BRIDGE=1",
          "GDK_BACKEND=x11", "ASAN_OPTIONS=detect_leaks=0"};
}

void XSession::export_env() const {
  for (const std::string& kv : env()) {
    size_t eq = kv.find('=');
    ::setenv(kv.substr(0, eq).c_str(), kv.substr(eq + 1).c_str(), 1);
  }
}

std::string XSession::tool(std::vector<std::string> argv) const {
  argv.insert(argv.begin(),
              {"env", "DISPLAY=" + display_, "DBUS_SESSION_BUS_ADDRESS=" + bus_address_});
  if (wayland_) {
    argv.insert(argv.begin() + 1,
                {"WAYLAND_DISPLAY=wayland-1", "XDG_RUNTIME_DIR=" + wl_dir_ + "/rt"});
  }
  auto result = platform::run(argv, true);
  return result ? result->output : "";
}

std::optional<XWindow> XSession::window(unsigned long id) const {
  std::string info = tool({"xwininfo", "-id", std::to_string(id)});
  // Lines such as "  Absolute upper-left X:  400".
  auto field = [&](const std::string& name) -> std::optional<int> {
    size_t at = info.find(name + ":");
    if (at == std::string::npos) return std::nullopt;
    try {
      return std::stoi(info.substr(at + name.size() + 1));
    } catch (const std::exception&) {
      return std::nullopt;
    }
  };
  auto x = field("Absolute upper-left X"), y = field("Absolute upper-left Y"), w = field("Width"),
       h = field("Height");
  if (!x || !y || !w || !h) return std::nullopt;
  return XWindow{id, *x, *y, *w, *h, info.find("Map State: IsViewable") != std::string::npos};
}

std::vector<XWindow> XSession::windows_named(const std::string& name, bool only_visible) const {
  std::vector<std::string> argv = {"xdotool", "search"};
  if (only_visible) argv.push_back("--onlyvisible");
  argv.insert(argv.end(), {"--name", name});
  std::istringstream ids(tool(argv));
  std::vector<XWindow> found;
  for (unsigned long id; ids >> id;) {
    if (auto w = window(id)) found.push_back(*w);
  }
  return found;
}

std::optional<XWindow> XSession::window_of_class(const std::string& instance) const {
  std::istringstream ids(tool({"xdotool", "search", "--classname", "^" + instance + "$"}));
  for (unsigned long id; ids >> id;) {
    if (auto w = window(id)) return w;
  }
  return std::nullopt;
}

std::vector<XWindow> XSession::visible_windows_of_class(const std::string& instance) const {
  std::istringstream ids(
      tool({"xdotool", "search", "--onlyvisible", "--classname", "^" + instance + "$"}));
  std::vector<XWindow> found;
  for (unsigned long id; ids >> id;) {
    if (auto w = window(id); w && w->viewable) found.push_back(*w);
  }
  return found;
}

std::string XSession::property(unsigned long id, const std::string& name) const {
  return tool({"xprop", "-id", std::to_string(id), name});
}

void XSession::click(int x, int y, int button) const {
  if (wayland_) {
    tool({wl_click_, std::to_string(x), std::to_string(y), std::to_string(button)});
    return;
  }
  tool({"xdotool", "mousemove", std::to_string(x), std::to_string(y), "click",
        std::to_string(button)});
}

void XSession::keys(const std::vector<std::string>& keys) const {
  if (wayland_) {
    std::vector<std::string> argv = {"wtype"};
    for (const std::string& k : keys) argv.insert(argv.end(), {"-k", k, "-s", "50"});
    tool(argv);
    return;
  }
  std::vector<std::string> argv = {"xdotool", "key", "--delay", "50"};
  argv.insert(argv.end(), keys.begin(), keys.end());
  tool(argv);
}

// What ImageMagick's `ops` (ending in a -format) give for the window's area
// on screen; -1 when it cannot.
static double measure_area(const XSession& x, const std::string& dir, const XWindow& w,
                           const std::vector<std::string>& ops) {
  const std::string shot = dir + "/area.png";
  x.capture(w, shot);
  std::vector<std::string> argv = {"convert", shot};
  argv.insert(argv.end(), ops.begin(), ops.end());
  argv.push_back("info:");
  auto out = platform::run(argv, true);
  if (!out || out->output.empty()) return -1;
  return std::stod(out->output);
}

void XSession::capture(const XWindow& w, const std::string& path) const {
  if (wayland_) {
    tool({"grim", "-g",
          std::to_string(w.x) + "," + std::to_string(w.y) + " " + std::to_string(w.width) + "x" +
              std::to_string(w.height),
          path});
    return;
  }
  const std::string area = std::to_string(w.width) + "x" + std::to_string(w.height) + "+" +
                           std::to_string(w.x) + "+" + std::to_string(w.y);
  tool({"import", "-window", "root", "-crop", area, path});
}

double XSession::share_of_pixels(const XWindow& w, const std::string& fx) const {
  return measure_area(*this, dir_.path(), w, {"-fx", fx, "-format", "%[fx:mean]"});
}

namespace {

// A pixel stands out from another when a channel differs by more than this.
constexpr int kStandOut = 24;
// A quarter of a drawn window holds at least this share of pixels that
// stand out from the window's most common colour: the popover's emptiest
// quarter holds 2 %, the inspector's 0.6 %; a panel's edge across the top
// of a window missing from the screen leaves the lower quarters empty.
constexpr double kQuarterContent = 0.002;
// A settled window changes no more than this share of its pixels between
// two looks: a status dot's pulse, a caret.
constexpr double kSettledChange = 0.01;
// Between two looks at a window that is settling.
constexpr auto kLookPause = std::chrono::milliseconds(250);

bool stands_out(const std::array<uint8_t, 3>& a, const std::array<uint8_t, 3>& b) {
  for (int c = 0; c < 3; ++c) {
    if (std::abs(int(a[c]) - int(b[c])) > kStandOut) return true;
  }
  return false;
}

}  // namespace

Pixels image_pixels(const std::string& path, const XWindow& area) {
  // A capture of an area remembers where it lay on screen: forgotten first.
  auto raw = platform::run({"convert", path, "+repage", "-crop",
                            std::to_string(area.width) + "x" + std::to_string(area.height) + "+" +
                                std::to_string(area.x) + "+" + std::to_string(area.y),
                            "+repage", "-depth", "8", "rgb:-"},
                           true);
  if (!raw || raw->output.size() != size_t(area.width) * area.height * 3) return {};
  const std::string& bytes = raw->output;
  Pixels out;
  out.reserve(bytes.size() / 3);
  for (size_t i = 0; i + 2 < bytes.size(); i += 3) {
    out.push_back({uint8_t(bytes[i]), uint8_t(bytes[i + 1]), uint8_t(bytes[i + 2])});
  }
  return out;
}

bool looks_drawn(const Pixels& pixels, int width) {
  if (width < 2 || pixels.size() < size_t(width) * 2 || pixels.size() % width != 0) return false;
  const int height = int(pixels.size() / width);
  std::map<std::array<uint8_t, 3>, size_t> counts;
  for (const auto& p : pixels) ++counts[p];
  const auto background = std::max_element(counts.begin(), counts.end(), [](auto& a, auto& b) {
                            return a.second < b.second;
                          })->first;
  size_t content[4] = {}, size[4] = {};
  for (int y = 0; y < height; ++y) {
    for (int x = 0; x < width; ++x) {
      const int quarter = (y >= height / 2 ? 2 : 0) + (x >= width / 2 ? 1 : 0);
      ++size[quarter];
      if (stands_out(pixels[size_t(y) * width + x], background)) ++content[quarter];
    }
  }
  for (int q = 0; q < 4; ++q) {
    if (double(content[q]) < kQuarterContent * double(size[q])) return false;
  }
  return true;
}

double share_changed(const Pixels& before, const Pixels& after) {
  if (before.size() != after.size() || before.empty()) return 1;
  size_t changed = 0;
  for (size_t i = 0; i < before.size(); ++i) changed += stands_out(before[i], after[i]);
  return double(changed) / double(before.size());
}

bool XSession::until_drawn_and_settled(const std::function<Pixels()>& look, const XWindow& w) {
  Pixels before;
  return eventually(
      [&] {
        Pixels now = look();
        const bool done = looks_drawn(now, w.width) && share_changed(before, now) <= kSettledChange;
        before = std::move(now);
        if (!done) std::this_thread::sleep_for(kLookPause);
        return done;
      },
      30s);
}

bool XSession::wait_until_drawn(const XWindow& w) const {
  const std::string shot = dir_.path() + "/drawn.png";
  return until_drawn_and_settled(
      [&] {
        capture(w, shot);
        return image_pixels(shot, {0, 0, 0, w.width, w.height, true});
      },
      w);
}

bool XSession::screenshot_of(const XWindow& w, const std::string& name) const {
  return until_drawn_and_settled([&] { return image_pixels(screenshot(name), w); }, w);
}

Pixels XSession::pixels(const XWindow& w) const {
  const std::string shot = dir_.path() + "/pixels.png";
  capture(w, shot);
  return image_pixels(shot, {0, 0, 0, w.width, w.height, true});
}

XWindow XSession::work_area() const {
  std::string prop = tool({"xprop", "-root", "_NET_WORKAREA"});
  XWindow area;
  size_t eq = prop.find("= ");
  if (eq == std::string::npos || std::sscanf(prop.c_str() + eq + 2, "%d, %d, %d, %d", &area.x,
                                             &area.y, &area.width, &area.height) != 4) {
    return {};
  }
  area.viewable = true;
  return area;
}

std::string XSession::screenshot(const std::string& name) const {
  std::filesystem::create_directories(KESTRAV_SCREENSHOT_DIR);
  std::string path = std::string(KESTRAV_SCREENSHOT_DIR) + "/" + name + ".png";
  if (wayland_) {
    tool({"grim", path});
  } else {
    tool({"import", "-window", "root", path});
  }
  return path;
}

}  // namespace kestrav_test
