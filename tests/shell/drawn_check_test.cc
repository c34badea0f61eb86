// The check behind every desktop screenshot: a window's area on screen shows
// the window drawn, and it has settled. Pictures of windows as the desktop
// tests met them: drawn ones, one missing from a Wayland desktop while X
// already called it viewable, one whose page had not painted, and the
// popover while its sign-in view was still coming in.
#include <gtest/gtest.h>

#include "x_session.h"

namespace kestrav_test {
namespace {

Pixels fixture(const std::string& name, int width, int height) {
  return image_pixels(std::string(KESTRAV_SOURCE_DIR) + "/tests/shell/fixtures/" + name,
                      {0, 0, 0, width, height, true});
}

struct Picture {
  const char* file;
  int width, height;
  bool drawn;
};

TEST(DrawnCheck, OnlyAWindowThatShowsItsContentLooksDrawn) {
  const Picture pictures[] = {
      {"popover-drawn.png", 386, 504, true},
      {"inspector-drawn.png", 960, 640, true},
      {"status-menu-drawn.png", 149, 59, true},
      // The popover's page painted, its sign-in view fading in: drawn, not
      // yet settled (below).
      {"popover-entering.png", 386, 504, true},
      // Mapped under XWayland, not yet composited: sway's desktop, crossed
      // at the top by waybar's edge and the lit item.
      {"popover-missing-on-sway.png", 386, 504, false},
      // Mapped, its web view not yet painted: one flat colour.
      {"popover-unpainted.png", 386, 504, false},
  };
  for (const Picture& p : pictures) {
    Pixels pixels = fixture(p.file, p.width, p.height);
    ASSERT_EQ(pixels.size(), size_t(p.width) * p.height) << p.file;
    EXPECT_EQ(looks_drawn(pixels, p.width), p.drawn) << p.file;
  }
}

TEST(DrawnCheck, AWindowStillComingInHasNotSettled) {
  Pixels drawn = fixture("popover-drawn.png", 386, 504);
  Pixels entering = fixture("popover-entering.png", 386, 504);
  EXPECT_EQ(share_changed(drawn, drawn), 0);
  EXPECT_GT(share_changed(entering, drawn), 0.01);
  // Pictures of different areas never count as the same look.
  EXPECT_EQ(share_changed(drawn, fixture("status-menu-drawn.png", 149, 59)), 1);
  EXPECT_EQ(share_changed({}, {}), 1);
}

}  // namespace
}  // namespace kestrav_test
