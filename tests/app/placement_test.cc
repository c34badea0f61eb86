// The popover's placement arithmetic and its anchor points.
#include "app/placement.h"

#include <gtest/gtest.h>

#include <cmath>
#include <limits>

namespace {

using app::Point;
using app::Position;

TEST(PopoverPosition, DesignedCases) {
  struct Case {
    Point anchor;
    std::optional<int32_t> width;
    Position expected;
  };
  const Case cases[] = {
      {{1000.0, 24.0}, 386, {807, 32}},
      // Never left of 8 nor above 28.
      {{50.0, 10.0}, 386, {8, 28}},
      // Odd widths and an unreadable width both give half −193.
      {{1000.0, 24.0}, 387, {807, 32}},
      {{1000.0, 24.0}, std::nullopt, {807, 32}},
      // Fractions are truncated toward zero before the arithmetic.
      {{1000.9, 24.9}, 386, {807, 32}},
      {{-5.5, 100.0}, 386, {8, 108}},
      {{600.0, 19.99}, 200, {500, 28}},
      {{600.0, 20.0}, 200, {500, 28}},
      {{600.0, 21.0}, 200, {500, 29}},
  };
  for (const Case& c : cases) {
    EXPECT_EQ(app::popover_position(c.anchor, c.width), c.expected)
        << c.anchor.x << "," << c.anchor.y;
  }
}

TEST(PopoverPosition, ExtremeAnchorsSaturateInsteadOfOverflowing) {
  constexpr int32_t kMax = std::numeric_limits<int32_t>::max();
  EXPECT_EQ(app::trunc_to_i32(std::nan("")), 0);
  EXPECT_EQ(app::trunc_to_i32(1e300), kMax);
  EXPECT_EQ(app::trunc_to_i32(-1e300), std::numeric_limits<int32_t>::min());
  EXPECT_EQ(app::trunc_to_i32(-7.9), -7);
  EXPECT_EQ(app::popover_position({1e300, 1e300}, 386), (Position{kMax - 193, kMax}));
  EXPECT_EQ(app::popover_position({std::nan(""), std::nan("")}, 386), (Position{8, 28}));
}

TEST(Anchors, UnderTheStatusItemAndNearTheTopRightCorner) {
  EXPECT_EQ(app::anchor_below({581, 101, 24, 22}), (Point{593.0, 123.0}));
  EXPECT_EQ(app::anchor_below({10, 0, 25, 24}), (Point{22.5, 24.0}));
  EXPECT_EQ(app::top_right_anchor({0, 0, 1280, 800}), (Point{1250.0, 24.0}));
  EXPECT_EQ(app::top_right_anchor({1920, 100, 1280, 800}), (Point{3170.0, 124.0}));
}

TEST(Anchors, OnlyAnchorsStrictlyInsideTheBandAreTrusted) {
  for (double y : {0.0, -1.0, 200.0, 250.0}) EXPECT_FALSE(app::anchor_in_band({10, y})) << y;
  for (double y : {0.5, 24.0, 199.9}) EXPECT_TRUE(app::anchor_in_band({10, y})) << y;
}

TEST(KeepOnScreen, MovesTheLeastNeededToStayInsideTheWorkArea) {
  const app::Size popover{386, 504};
  const app::Rect area{0, 24, 1280, 776};
  struct Case {
    Position in, out;
  };
  const Case cases[] = {
      {{400, 131}, {400, 131}},
      // Off the right edge: pulled back left.
      {{1074, 32}, {894, 32}},
      // Below the bottom: pulled up, above a bottom panel's strut.
      {{400, 700}, {400, 296}},
      // Above the work area (under a top panel): pushed down.
      {{400, 10}, {400, 24}},
  };
  for (const Case& c : cases) {
    EXPECT_EQ(app::keep_on_screen(c.in, popover, area), c.out) << c.in.left << "," << c.in.top;
  }
  // A window larger than the area starts at its edges.
  EXPECT_EQ(app::keep_on_screen({50, 50}, {2000, 2000}, area), (Position{0, 24}));
  // Another monitor to the right.
  EXPECT_EQ(app::keep_on_screen({3100, 30}, popover, {1280, 0, 1920, 1080}), (Position{2814, 30}));
}

}  // namespace
