// The popover's show and hide, the status item's clicks, the menus' events
// and the first-run reveal, against a shell without a display.
#include "app/popover.h"

#include <gtest/gtest.h>

#include "app/deep_link.h"
#include "app/menus.h"
#include "app/tray.h"
#include "app/windows.h"
#include "fake_shell.h"

namespace kestrav_test {
namespace {

using namespace std::chrono_literals;
using app::ButtonState;
using app::MouseButton;
using app::Position;

class Popover : public testing::Test {
 protected:
  void SetUp() override {
    ASSERT_TRUE(shell.create_window(app::main_window()));
    shell.work_area = app::Rect{0, 0, 1280, 800};
    shell.monitor = app::Rect{0, 0, 1280, 800};
  }
  FakeShell::Window& popover() { return *shell.find("main"); }

  FakeShell shell;
};

TEST_F(Popover, ShowsUnderTheAnchorThenHides) {
  EXPECT_TRUE(app::toggle_popover(shell, app::Point{1000.0, 24.0}));
  EXPECT_TRUE(popover().visible);
  EXPECT_EQ(popover().position, (Position{807, 32}));
  EXPECT_TRUE(app::popover_visible(shell));

  EXPECT_FALSE(app::toggle_popover(shell, app::Point{1000.0, 24.0}));
  EXPECT_FALSE(popover().visible);
  EXPECT_EQ(popover().shows, 1);
}

TEST_F(Popover, WithoutAnAnchorHangsUnderTheStatusItemOrStaysHidden) {
  EXPECT_FALSE(app::toggle_popover(shell, std::nullopt));
  EXPECT_FALSE(popover().visible);
  EXPECT_FALSE(popover().position);

  shell.status_rect = app::Rect{581, 101, 24, 22};
  EXPECT_TRUE(app::toggle_popover(shell, std::nullopt));
  EXPECT_EQ(popover().position, (Position{400, 131}));
}

TEST_F(Popover, KeptInsideTheWorkArea) {
  EXPECT_TRUE(app::toggle_popover(shell, app::Point{1267.0, 23.0}));
  EXPECT_EQ(popover().position, (Position{1280 - 386, 31}));
  // Without a readable size the designed half width is used, unclamped.
  shell.hide_window("main");
  shell.outer_size_readable = false;
  EXPECT_TRUE(app::toggle_popover(shell, app::Point{1267.0, 23.0}));
  EXPECT_EQ(popover().position, (Position{1074, 31}));
}

TEST(PopoverAbsent, EveryOperationFindsNothing) {
  FakeShell shell;
  shell.status_rect = app::Rect{581, 101, 24, 22};
  EXPECT_FALSE(app::toggle_popover(shell, app::Point{10, 10}));
  EXPECT_FALSE(app::popover_visible(shell));
  EXPECT_FALSE(app::try_reveal_popover(shell));
  app::TrayToggleLock lock;
  app::handle_tray_event(shell, lock, {MouseButton::Left, ButtonState::Down, {10, 10}});
  EXPECT_EQ(shell.highlights, std::vector<bool>{false});
}

TEST_F(Popover, PressesAreDebouncedAndTheHighlightFollows) {
  using Clock = app::TrayToggleLock::Clock;
  const Clock::time_point t0 = Clock::now();
  app::TrayToggleLock lock(t0);
  auto press = [&](std::chrono::milliseconds at) {
    app::handle_tray_event(shell, lock, {MouseButton::Left, ButtonState::Down, {600, 12}}, t0 + at);
  };
  auto release = [&](std::chrono::milliseconds at) {
    app::handle_tray_event(shell, lock, {MouseButton::Left, ButtonState::Up, {600, 12}}, t0 + at);
  };

  // The first press is always accepted: it shows the popover under the click.
  press(0ms);
  EXPECT_TRUE(popover().visible);
  EXPECT_EQ(popover().position, (Position{407, 28}));
  release(50ms);
  // 100 ms later: ignored, and it does not move the quiet period.
  press(100ms);
  EXPECT_TRUE(popover().visible);
  release(150ms);
  // 300 ms after the first: accepted, hides it.
  press(300ms);
  EXPECT_FALSE(popover().visible);
  release(350ms);
  EXPECT_EQ(shell.highlights, (std::vector<bool>{true, true, true, false, false}));
}

TEST_F(Popover, OtherButtonsAndDoubleClicksDoNothing) {
  app::TrayToggleLock lock;
  for (auto button : {MouseButton::Right, MouseButton::Middle}) {
    app::handle_tray_event(shell, lock, {button, ButtonState::Down, {600, 12}});
    app::handle_tray_event(shell, lock, {button, ButtonState::Up, {600, 12}});
  }
  app::handle_tray_event(shell, lock, {MouseButton::Left, ButtonState::Down, {600, 12}, true});
  EXPECT_FALSE(popover().visible);
  EXPECT_TRUE(shell.highlights.empty());
}

TEST(TrayToggleLock, AcceptsAtTheQuietPeriodsEndExactly) {
  using Clock = app::TrayToggleLock::Clock;
  const Clock::time_point t0 = Clock::now();
  app::TrayToggleLock lock(t0);
  EXPECT_TRUE(lock.should_toggle(t0));
  EXPECT_FALSE(lock.should_toggle(t0 + 249ms));
  EXPECT_TRUE(lock.should_toggle(t0 + 250ms));
}

TEST_F(Popover, MenuItemsToggleOrQuitAndTheRestDoNothing) {
  shell.status_rect = app::Rect{581, 101, 24, 22};
  struct Case {
    std::string id;
    bool visible_after;
    std::optional<int> quit;
  };
  const Case cases[] = {
      {"tray_open", true, std::nullopt},
      {"tray_open", false, std::nullopt},
      {"open_kestrav", true, std::nullopt},
      {"check_updates", true, std::nullopt},
      {"new_route", true, std::nullopt},
      {"reload_routes", true, std::nullopt},
      {"toggle_public", true, std::nullopt},
      {"bring_all_front", true, std::nullopt},
      {"kestrav_help", true, std::nullopt},
      {"Tray_Quit", true, std::nullopt},
      {"tray_quit", true, 0},
  };
  for (const Case& c : cases) {
    app::handle_menu_event(shell, c.id);
    EXPECT_EQ(popover().visible, c.visible_after) << c.id;
    EXPECT_EQ(shell.quit_code, c.quit) << c.id;
  }
  // Toggles through the menu leave the highlight alone.
  EXPECT_TRUE(shell.highlights.empty());
}

TEST_F(Popover, RevealTrustsOnlyAPlacedStatusItem) {
  struct Case {
    std::optional<app::Rect> rect;
    bool shown;
  };
  const Case cases[] = {
      {std::nullopt, false},
      {app::Rect{600, -22, 24, 22}, false},  // anchor y 0: above the screen
      {app::Rect{-40, 10, 24, 22}, false},   // left of the screen
      {app::Rect{600, 177, 24, 22}, true},   // anchor y 199
      {app::Rect{600, 178, 24, 22}, true},   // anchor y 200: placed all the same
      {app::Rect{600, 776, 24, 24}, true},   // in a bottom panel
  };
  for (const Case& c : cases) {
    shell.hide_window("main");
    shell.status_rect = c.rect;
    EXPECT_EQ(app::try_reveal_popover(shell), c.shown);
    EXPECT_EQ(popover().visible, c.shown);
  }
  // Already visible: nothing more to do.
  shell.status_rect.reset();
  EXPECT_TRUE(app::try_reveal_popover(shell));
}

// A panel at the bottom or the side: the popover goes on the side of the item
// that faces the screen, inside the work area, whether a click, the
// first-run reveal, the menu or a link shows it.
TEST_F(Popover, APanelAtTheBottomOrTheSideHasThePopoverFacingTheScreen) {
  struct Case {
    const char* what;
    app::Rect area;
    app::Rect item;
    Position expected;
  };
  const Case cases[] = {
      // A 24-pixel bottom panel: above the item, its bottom 8 pixels above.
      {"bottom", {0, 0, 1280, 776}, {600, 776, 24, 24}, {419, 264}},
      // At the panel's right end: pulled back inside the work area.
      {"bottom right", {0, 0, 1280, 776}, {1250, 776, 24, 24}, {894, 264}},
      // A tray at the bottom that reserves no room: above it all the same.
      {"bottom, no room", {0, 0, 1280, 800}, {600, 700, 24, 24}, {419, 188}},
      // Side panels: beside the item, centred on it, inside the work area.
      {"left", {32, 0, 1248, 800}, {4, 400, 24, 24}, {36, 160}},
      {"right", {0, 0, 1248, 800}, {1252, 400, 24, 24}, {858, 160}},
      {"left, top end", {32, 0, 1248, 800}, {4, 4, 24, 24}, {36, 0}},
  };
  for (const Case& c : cases) {
    shell.work_area = c.area;
    shell.status_rect = c.item;
    // The first-run reveal, the menu's "Open Kestrav" and a link.
    shell.hide_window("main");
    EXPECT_TRUE(app::try_reveal_popover(shell)) << c.what;
    EXPECT_EQ(popover().position, c.expected) << c.what;
    shell.hide_window("main");
    app::handle_menu_event(shell, "tray_open");
    EXPECT_EQ(popover().position, c.expected) << c.what;
    shell.hide_window("main");
    app::on_deep_link(shell, R"(["kestrav://open"])");
    EXPECT_EQ(popover().position, c.expected) << c.what;
  }
}

TEST_F(Popover, AClickInABottomPanelShowsThePopoverAboveIt) {
  shell.work_area = app::Rect{0, 0, 1280, 776};
  app::TrayToggleLock lock;
  app::handle_tray_event(shell, lock, {MouseButton::Left, ButtonState::Down, {612, 788}});
  EXPECT_EQ(popover().position, (Position{419, 272}));
  // Without room reserved: its bottom edge 8 pixels above the click.
  shell.hide_window("main");
  shell.work_area = app::Rect{0, 0, 1280, 800};
  EXPECT_TRUE(app::toggle_popover(shell, app::Point{612, 712}));
  EXPECT_EQ(popover().position, (Position{419, 200}));
}

TEST_F(Popover, TheFallbackGoesToTheEndOfABottomPanel) {
  shell.work_area = app::Rect{0, 0, 1280, 776};
  app::reveal_popover_fallback(shell);
  EXPECT_TRUE(popover().visible);
  EXPECT_EQ(popover().position, (Position{1280 - 386, 776 - 8 - 504}));
}

TEST_F(Popover, RevealRetriesThenFallsBackToTheTopRightCorner) {
  auto shell_ptr = std::shared_ptr<FakeShell>(&shell, [](FakeShell*) {});
  std::atomic<bool> ended{false};
  std::thread reveal([&] {
    app::run_popover_reveal(shell_ptr, {5, 1ms});
    ended = true;
  });
  // Five failed attempts, then the fallback, posted without waiting.
  ASSERT_TRUE(shell.run_main_until([&] { return ended.load(); }));
  reveal.join();
  ASSERT_TRUE(shell.run_main_until([&] { return popover().visible; }, 1s));
  // Under the corner's anchor (1250, 24), kept inside the screen.
  EXPECT_EQ(popover().position, (Position{1280 - 386, 32}));
}

TEST_F(Popover, RevealStopsOnceTheItemIsPlacedOrTheUserOpenedIt) {
  auto shell_ptr = std::shared_ptr<FakeShell>(&shell, [](FakeShell*) {});
  int attempts = 0;
  std::atomic<bool> ended{false};
  std::thread reveal([&] {
    app::run_popover_reveal(shell_ptr, {30, 1ms});
    ended = true;
  });
  // Attempts run on the "main thread" here; the item gets its place after
  // the third.
  ASSERT_TRUE(shell.run_main_until([&] {
    if (++attempts == 4) shell.status_rect = app::Rect{581, 101, 24, 22};
    return ended.load();
  }));
  reveal.join();
  EXPECT_TRUE(popover().visible);
  EXPECT_EQ(popover().position, (Position{400, 131}));
  EXPECT_EQ(popover().shows, 1);
}

TEST_F(Popover, RevealGivesUpQuietlyWhenTheMainThreadDropsItsTasks) {
  auto shell_ptr = std::shared_ptr<FakeShell>(&shell, [](FakeShell*) {});
  shell.drop_posted = true;
  app::run_popover_reveal(shell_ptr, {3, 1ms});
  EXPECT_FALSE(popover().visible);
}

}  // namespace
}  // namespace kestrav_test
