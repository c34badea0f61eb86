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

TEST(Anchors, OnlyAStatusItemThatLiesOnTheMonitorIsPlaced) {
  const app::Rect monitor{0, 0, 1280, 800};
  struct Case {
    app::Rect item;
    bool placed;
  };
  const Case cases[] = {
      {{600, 0, 24, 24}, true},
      // In a bottom panel, far below the old band of 0 < y < 200.
      {{600, 776, 24, 24}, true},
      {{0, 400, 24, 24}, true},
      // A provisional place off the monitor, or one ending at its top.
      {{600, -22, 24, 22}, false},
      {{-30, 10, 24, 24}, false},
      {{600, 790, 24, 24}, false},
      {{1270, 10, 24, 24}, false},
  };
  for (const Case& c : cases) {
    EXPECT_EQ(app::status_item_placed(c.item, monitor), c.placed) << c.item.x << "," << c.item.y;
  }
}

TEST(PanelEdge, TheRoomTheWorkAreaLeavesOrTheNearestEdge) {
  using app::PanelEdge;
  const app::Rect monitor{0, 0, 1280, 800};
  struct Case {
    Point p;
    app::Rect area;
    PanelEdge edge;
  };
  const Case cases[] = {
      // Panels that reserve room.
      {{600, 12}, {0, 24, 1280, 776}, PanelEdge::Top},
      {{600, 788}, {0, 0, 1280, 776}, PanelEdge::Bottom},
      {{600, 776}, {0, 0, 1280, 776}, PanelEdge::Bottom},
      {{12, 400}, {24, 0, 1256, 800}, PanelEdge::Left},
      {{1270, 400}, {0, 0, 1256, 800}, PanelEdge::Right},
      // No room reserved: top or bottom, top on a tie, unless much nearer
      // to a side; a corner belongs to the top or bottom.
      {{600, 112}, {0, 0, 1280, 800}, PanelEdge::Top},
      {{1267, 23}, {0, 0, 1280, 800}, PanelEdge::Top},
      {{1267, 790}, {0, 0, 1280, 800}, PanelEdge::Bottom},
      {{600, 700}, {0, 0, 1280, 800}, PanelEdge::Bottom},
      {{10, 400}, {0, 0, 1280, 800}, PanelEdge::Left},
      {{1275, 400}, {0, 0, 1280, 800}, PanelEdge::Right},
      {{5, 5}, {0, 0, 1280, 800}, PanelEdge::Top},
  };
  for (const Case& c : cases) {
    EXPECT_EQ(app::panel_edge(c.p, monitor, c.area), c.edge) << c.p.x << "," << c.p.y;
  }
}

TEST(PopoverPositionAt, FacesTheScreenFromEachEdge) {
  using app::PanelEdge;
  const app::Size popover{386, 504};
  const app::Rect item{600, 776, 24, 24};
  EXPECT_EQ(app::anchor_for(item, PanelEdge::Top), (Point{612.0, 800.0}));
  EXPECT_EQ(app::anchor_for(item, PanelEdge::Bottom), (Point{612.0, 776.0}));
  EXPECT_EQ(app::anchor_for(item, PanelEdge::Left), (Point{624.0, 788.0}));
  EXPECT_EQ(app::anchor_for(item, PanelEdge::Right), (Point{600.0, 788.0}));
  // Top: the designed arithmetic, minimums included.
  EXPECT_EQ(app::popover_position_at({1000.0, 24.0}, PanelEdge::Top, popover), (Position{807, 32}));
  EXPECT_EQ(app::popover_position_at({50.0, 10.0}, PanelEdge::Top, popover), (Position{8, 28}));
  // Bottom: its bottom edge 8 above the anchor; sides: 8 beside, centred.
  EXPECT_EQ(app::popover_position_at({612.0, 776.0}, PanelEdge::Bottom, popover),
            (Position{419, 264}));
  EXPECT_EQ(app::popover_position_at({24.0, 400.0}, PanelEdge::Left, popover), (Position{32, 148}));
  EXPECT_EQ(app::popover_position_at({1256.0, 400.0}, PanelEdge::Right, popover),
            (Position{862, 148}));
}

TEST(PanelCorner, TheEndOfThePanelThatReservesRoom) {
  const app::Rect monitor{0, 0, 1280, 800};
  EXPECT_EQ(app::panel_corner(monitor, {0, 0, 1280, 800}), (app::Rect{1250, 24, 0, 0}));
  EXPECT_EQ(app::panel_corner(monitor, {0, 28, 1280, 772}), (app::Rect{1250, 24, 0, 0}));
  EXPECT_EQ(app::panel_corner(monitor, {0, 0, 1280, 770}), (app::Rect{1250, 770, 0, 0}));
  EXPECT_EQ(app::panel_corner(monitor, {40, 0, 1240, 800}), (app::Rect{40, 24, 0, 0}));
  EXPECT_EQ(app::panel_corner(monitor, {0, 0, 1240, 800}), (app::Rect{1240, 24, 0, 0}));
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
