// The real application on a desktop of the test's own (Xvfb, openbox, a
// trayer tray 100 pixels below the top edge): its status icon sits in the
// tray, the first run reveals the popover under it, left clicks toggle the
// popover under the click, the status menu's "Quit Kestrav" ends it with
// code 0, and a second start hands over to the first.
#include <fmt/format.h>
#include <gtest/gtest.h>
#include <signal.h>
#include <sys/wait.h>

#include <filesystem>
#include <thread>

#include "../shell/popover_window.h"
#include "../shell/x_session.h"
#include "app_fixture.h"

namespace kestrav_test {
namespace {

namespace fs = std::filesystem;

constexpr auto kPatience = std::chrono::seconds(30);

bool exited_with(std::optional<int> status, int code) {
  return status && WIFEXITED(*status) && WEXITSTATUS(*status) == code;
}

class DesktopApp : public testing::Test {
 protected:
  void TearDown() override {
    if (!app_) return;
    app_->signal(SIGTERM);
    EXPECT_TRUE(exited_with(app_->wait(kPatience), 0)) << "application did not stop cleanly";
  }

  std::unique_ptr<Child> launch() {
    return std::make_unique<Child>(std::vector<std::string>{program_},
                                   base_env(home_.path(), x_.env()), home_.path() + "/stdout",
                                   home_.path() + "/stderr");
  }
  void start() {
    app_ = launch();
    ASSERT_TRUE(wait_for_port(4761, kPatience)) << "local API did not come up";
  }
  // As after an earlier run: no first-run reveal.
  void mark_first_run_done() {
    fs::path dir = fs::path(home_.path()) / "Library/Application Support/dev.kestrav.app";
    fs::create_directories(dir);
    write_file((dir / ".first-run-complete").string(), "1");
  }

  // The status icon, once the tray has placed and sized it.
  std::optional<XWindow> placed_icon() {
    std::optional<XWindow> icon;
    eventually(
        [&] {
          icon = x_.window_of_class("kestrav-menubar");
          return icon && icon->viewable && icon->width > 1 && icon->height > 1;
        },
        kPatience);
    return icon;
  }
  std::optional<XWindow> popover() { return popover_window(x_); }
  bool popover_screenshot(const std::string& name) {
    return kestrav_test::popover_screenshot(x_, name);
  }
  std::string describe_popover() {
    auto p = popover();
    if (!p) return "no popover window";
    return fmt::format("popover at {},{} {}; application's errors: {}", p->x, p->y,
                       p->viewable ? "shown" : "hidden", read_file(home_.path() + "/stderr"));
  }
  bool popover_shown_at(int left, int top) { return kestrav_test::popover_shown_at(x_, left, top); }
  // The highlighted icon is the glyph on a blue rounded square: most of its
  // pixels are clearly blue, none of the plain icon's are.
  bool highlighted(const XWindow& icon) { return x_.share_of_pixels(icon, "b-r>0.25") > 0.3; }
  bool popover_hidden() {
    return eventually(
        [&] {
          auto p = popover();
          return p && !p->viewable;
        },
        kPatience);
  }

  XSession x_;
  TempDir home_;
  std::string program_ = std::string(KESTRAV_BIN_DIR) + "/kestrav";
  std::unique_ptr<Child> app_;
};

TEST_F(DesktopApp, TheFirstRunRevealsThePopoverUnderTheStatusIcon) {
  start();
  auto icon = placed_icon();
  ASSERT_TRUE(icon) << "no status icon in the tray: " << read_file(home_.path() + "/stderr");
  // In the tray, which spans y 100 to 124.
  EXPECT_GE(icon->y, 100);
  EXPECT_LE(icon->y + icon->height, 124);

  // Centred under the icon, 8 pixels below its bottom edge. trayer may still
  // move or resize the icon by a few pixels after the reveal used its first
  // place (clicks, below, are checked exactly), so the icon is measured
  // again each time and a few pixels are allowed.
  std::optional<XWindow> now;
  ASSERT_TRUE(eventually(
      [&] {
        now = x_.window_of_class("kestrav-menubar");
        auto p = popover();
        if (!now || !p || !p->viewable) return false;
        const int centre = p->x + 193;
        return std::abs(p->y - (now->y + now->height + 8)) <= 2 &&
               std::abs(centre - (now->x + now->width / 2)) <= 4;
      },
      kPatience))
      << describe_popover() << "; icon at " << (now ? now->x : -1) << "," << (now ? now->y : -1)
      << " " << (now ? now->width : -1) << "x" << (now ? now->height : -1);
  EXPECT_EQ(popover()->width, 386);
  EXPECT_EQ(popover()->height, 504);
  EXPECT_TRUE(popover_screenshot("first-run-popover"));

  // The next start is not a first run: the popover stays hidden.
  app_->signal(SIGTERM);
  ASSERT_TRUE(exited_with(app_->wait(kPatience), 0));
  start();
  ASSERT_TRUE(placed_icon()) << read_file(home_.path() + "/stderr");
  std::this_thread::sleep_for(std::chrono::milliseconds(500));
  // Never shown, it has not even been mapped once.
  auto p = popover();
  EXPECT_FALSE(p && p->viewable);
}

TEST_F(DesktopApp, LeftClicksShowThePopoverUnderTheClickAndHideIt) {
  mark_first_run_done();
  start();
  auto icon = placed_icon();
  ASSERT_TRUE(icon) << read_file(home_.path() + "/stderr");
  const int cx = icon->x + icon->width / 2, cy = icon->y + icon->height / 2;

  EXPECT_FALSE(highlighted(*icon));
  x_.click(cx, cy);
  ASSERT_TRUE(popover_shown_at(cx - 193, std::max(cy + 8, 28))) << describe_popover();
  EXPECT_TRUE(popover_screenshot("popover-after-click"));
  // While it is shown, the icon is the highlighted one.
  EXPECT_TRUE(eventually([&] { return highlighted(*icon); }, kPatience));

  // Past the 250 ms quiet period, the next click hides it.
  std::this_thread::sleep_for(std::chrono::milliseconds(300));
  x_.click(cx, cy);
  EXPECT_TRUE(popover_hidden());
  EXPECT_TRUE(eventually([&] { return !highlighted(*icon); }, kPatience));
}

TEST_F(DesktopApp, AClickOnAnotherProgramHidesThePopover) {
  mark_first_run_done();
  start();
  auto icon = placed_icon();
  ASSERT_TRUE(icon) << read_file(home_.path() + "/stderr");
  Child other({"/usr/bin/xmessage", "-geometry", "+900+500", "another program"},
              base_env(home_.path(), x_.env()));
  std::vector<XWindow> other_window;
  ASSERT_TRUE(eventually(
      [&] { return !(other_window = x_.windows_named("^xmessage$", true)).empty(); }, kPatience));

  x_.click(icon->x + icon->width / 2, icon->y + icon->height / 2);
  ASSERT_TRUE(eventually([&] { return popover() && popover()->viewable; }, kPatience));
  EXPECT_TRUE(eventually([&] { return highlighted(*icon); }, kPatience));
  x_.click(other_window[0].x + 20, other_window[0].y + 20);
  EXPECT_TRUE(popover_hidden());
  // The highlight goes with it.
  EXPECT_TRUE(eventually([&] { return !highlighted(*icon); }, kPatience));
}

// However the popover hides, the icon's highlight goes with it: here by
// Ctrl+W, the application's Close Window.
TEST_F(DesktopApp, ClosingThePopoverWithCtrlWTurnsTheHighlightOff) {
  mark_first_run_done();
  start();
  auto icon = placed_icon();
  ASSERT_TRUE(icon) << read_file(home_.path() + "/stderr");
  x_.click(icon->x + icon->width / 2, icon->y + icon->height / 2);
  ASSERT_TRUE(eventually([&] { return popover() && popover()->viewable; }, kPatience));
  ASSERT_TRUE(eventually([&] { return highlighted(*icon); }, kPatience));
  x_.keys({"ctrl+w"});
  EXPECT_TRUE(popover_hidden());
  EXPECT_TRUE(eventually([&] { return !highlighted(*icon); }, kPatience));
}

TEST_F(DesktopApp, QuitFromTheStatusMenuExitsWithCodeZero) {
  mark_first_run_done();
  start();
  auto icon = placed_icon();
  ASSERT_TRUE(icon) << read_file(home_.path() + "/stderr");
  x_.click(icon->x + icon->width / 2, icon->y + icon->height / 2, 3);
  // The menu: a visible window of the application (the popover is hidden).
  std::vector<XWindow> menu;
  ASSERT_TRUE(
      eventually([&] { return !(menu = x_.visible_windows_of_class("kestrav")).empty(); }, kPatience));
  EXPECT_TRUE(x_.screenshot_of(menu[0], "status-menu"));
  // "Open Kestrav", then "Quit Kestrav" (the separator is skipped).
  x_.keys({"Down", "Down", "Return"});
  EXPECT_TRUE(exited_with(app_->wait(kPatience), 0)) << read_file(home_.path() + "/stderr");
  app_.reset();
  EXPECT_FALSE(wait_for_port(4761, std::chrono::milliseconds(200)));
}

TEST_F(DesktopApp, ASecondStartHandsOverToTheFirstAndExits) {
  mark_first_run_done();
  start();
  ASSERT_TRUE(placed_icon()) << read_file(home_.path() + "/stderr");
  auto second = launch();
  EXPECT_TRUE(exited_with(second->wait(kPatience), 0));
  // The first goes on serving, with its one status icon.
  EXPECT_TRUE(wait_for_port(4761, std::chrono::seconds(1)));
  EXPECT_TRUE(app_->running());
  std::string icons = x_.tool({"xdotool", "search", "--classname", "^kestrav-menubar$"});
  EXPECT_EQ(std::count(icons.begin(), icons.end(), '\n'), 1) << icons;
}

// kestrav:// links through the desktop: the application registers itself
// as the scheme's handler, and `xdg-open` reaches it. It runs here as
// logged_app, which also writes its INFO records to standard error, from an
// installation of the test's own beside the desktop module.
class DeepLinks : public DesktopApp {
 protected:
  void SetUp() override {
    const std::string install = dir_.path() + "/opt/kestrav";
    fs::create_directories(install);
    fs::copy_file(LOGGED_APP, install + "/kestrav");
    fs::create_symlink(std::string(KESTRAV_BIN_DIR) + "/kestrav-desktop.so",
                       install + "/kestrav-desktop.so");
    program_ = install + "/kestrav";
    mark_first_run_done();
  }
  // xdg-open as a user's terminal or browser runs it.
  std::unique_ptr<Child> open_link(const std::string& url, const std::string& out) {
    return std::make_unique<Child>(std::vector<std::string>{"/usr/bin/xdg-open", url},
                                   base_env(home_.path(), x_.env()), out + ".out", out + ".err");
  }
  // The process that owns the popover window.
  std::string popover_pid() {
    auto p = popover();
    if (!p) return "";
    std::string prop = x_.property(p->id, "_NET_WM_PID");
    size_t eq = prop.rfind("= ");
    return eq == std::string::npos ? "" : prop.substr(eq + 2, prop.find_last_not_of("\n") - eq - 1);
  }
  std::string registration() const {
    return read_file(home_.path() + "/.local/share/applications/dev.kestrav.app.desktop");
  }

  TempDir dir_;
};

TEST_F(DeepLinks, ALinkReachesTheRunningApplicationWhichShowsThePopover) {
  start();
  ASSERT_TRUE(placed_icon()) << read_file(home_.path() + "/stderr");
  EXPECT_NE(registration().find("\nExec=" + program_ + " %u\n"), std::string::npos)
      << registration();
  auto p = popover();
  EXPECT_FALSE(p && p->viewable);

  auto link = open_link("kestrav://open", dir_.path() + "/xdg-open");
  ASSERT_TRUE(exited_with(link->wait(kPatience), 0)) << read_file(dir_.path() + "/xdg-open.err");
  ASSERT_TRUE(eventually([&] { return popover() && popover()->viewable; }, kPatience))
      << describe_popover();
  // The running process took it: it logged the link, owns the window, and
  // nothing else of Kestrav runs.
  EXPECT_NE(read_file(home_.path() + "/stderr").find("[INFO] kestrav deep link: kestrav://open\n"),
            std::string::npos)
      << read_file(home_.path() + "/stderr");
  EXPECT_EQ(popover_pid(), std::to_string(app_->pid()));
  EXPECT_TRUE(app_->running());
  EXPECT_TRUE(popover_screenshot("deep-link-popover"));

  // Hidden again by a click on the icon, the next link brings it back.
  auto icon = placed_icon();
  std::this_thread::sleep_for(std::chrono::milliseconds(300));
  x_.click(icon->x + icon->width / 2, icon->y + icon->height / 2);
  ASSERT_TRUE(popover_hidden());
  auto again = open_link("kestrav://route/web", dir_.path() + "/again");
  ASSERT_TRUE(exited_with(again->wait(kPatience), 0)) << read_file(dir_.path() + "/again.err");
  EXPECT_TRUE(eventually([&] { return popover() && popover()->viewable; }, kPatience));
  EXPECT_NE(
      read_file(home_.path() + "/stderr").find("[INFO] kestrav deep link: kestrav://route/web\n"),
      std::string::npos);
}

TEST_F(DeepLinks, ALinkStartsTheApplicationWhenItIsNotRunning) {
  // An earlier run registered the scheme.
  start();
  ASSERT_TRUE(eventually([&] { return !registration().empty(); }, kPatience));
  app_->signal(SIGTERM);
  ASSERT_TRUE(exited_with(app_->wait(kPatience), 0));
  app_.reset();
  ASSERT_FALSE(wait_for_port(4761, std::chrono::milliseconds(200)));

  // xdg-open runs the application in the foreground: it stays its parent.
  auto link = open_link("kestrav://open", dir_.path() + "/xdg-open");
  ASSERT_TRUE(wait_for_port(4761, kPatience)) << read_file(dir_.path() + "/xdg-open.err");
  ASSERT_TRUE(eventually([&] { return popover() && popover()->viewable; }, kPatience))
      << describe_popover() << read_file(dir_.path() + "/xdg-open.err");
  EXPECT_NE(
      read_file(dir_.path() + "/xdg-open.err").find("[INFO] kestrav deep link: kestrav://open\n"),
      std::string::npos)
      << read_file(dir_.path() + "/xdg-open.err");
  EXPECT_TRUE(popover_screenshot("deep-link-started"));
  ::kill(static_cast<pid_t>(std::stol(popover_pid())), SIGTERM);
  EXPECT_TRUE(exited_with(link->wait(kPatience), 0)) << read_file(dir_.path() + "/xdg-open.err");
}

// A display that cannot be opened: the application runs as it does without
// one, serving its API and stopping cleanly.
TEST(DisplayUnavailable, TheApplicationRunsWithoutWindows) {
  TempDir home;
  Child app({std::string(KESTRAV_BIN_DIR) + "/kestrav"},
            base_env(home.path(), {"DISPLAY=:65000", "NO_AT_BRIDGE=1"}), home.path() + "/stdout",
            home.path() + "/stderr");
  ASSERT_TRUE(wait_for_port(4761, kPatience));
  ASSERT_TRUE(wait_for_port(8080, kPatience));
  app.signal(SIGTERM);
  EXPECT_TRUE(exited_with(app.wait(kPatience), 0));
}

}  // namespace
}  // namespace kestrav_test
