// Where the popover window goes: on the side of the status item that faces
// the screen (under an item in a top panel, above one in a bottom panel,
// beside one in a side panel), inside the screen's work area, and the anchor
// points it is placed against. Pure functions; the shell supplies the
// rectangles. All values are in the desktop's (logical) screen pixels, origin
// at the top-left of the screen, y growing downward.
#pragma once

#include <cstdint>
#include <optional>

namespace app {

struct Point {
  double x = 0;
  double y = 0;
  bool operator==(const Point&) const = default;
};

struct Position {
  int32_t left = 0;
  int32_t top = 0;
  bool operator==(const Position&) const = default;
};

struct Size {
  int32_t width = 0;
  int32_t height = 0;
  bool operator==(const Size&) const = default;
};

struct Rect {
  int32_t x = 0;
  int32_t y = 0;
  uint32_t width = 0;
  uint32_t height = 0;
  bool operator==(const Rect&) const = default;
};

/// The popover's top edge lies this far below its anchor.
inline constexpr int32_t kVerticalGap = 8;
/// It never starts left of this x, nor above this y.
inline constexpr int32_t kMinLeft = 8;
inline constexpr int32_t kMinTop = 28;
/// Half the popover's width, used when its outer size cannot be read.
inline constexpr int32_t kFallbackHalfWidth = 193;

/// Toward zero, saturating at the limits of int32_t; NaN gives 0.
int32_t trunc_to_i32(double v);

/// The point under the middle of a rectangle: (x + width × 0.5, y + height).
Point anchor_below(const Rect& r);

/// The point near the top-right corner of a monitor where the status item
/// would be: 30 pixels left of its right edge, 24 below its top.
Point top_right_anchor(const Rect& monitor);

/// Whether a status item's rectangle is a place the panel gave it: it lies
/// on `monitor` with its bottom edge below the screen's top (an item not
/// placed yet reports a provisional place off screen or none at all).
bool status_item_placed(const Rect& item, const Rect& monitor);

/// The screen edge of the panel that holds a status item.
enum class PanelEdge { Top, Bottom, Left, Right };

/// The edge of the panel at `p` (a click, or the middle of a status item):
/// the side where the work area leaves room for a panel that `p` lies in;
/// when no panel reserves room there, the nearer of the top and bottom
/// edges (top on a tie), unless `p` is more than four times nearer to a
/// side, then that side.
PanelEdge panel_edge(const Point& p, const Rect& monitor, const Rect& work_area);

/// The point of a status item's rectangle that the popover hangs from: the
/// middle of the side that faces the screen (for a top panel, the designed
/// point under its middle).
Point anchor_for(const Rect& item, PanelEdge edge);

/// The popover's top-left corner for `anchor`: horizontally centred on it
/// (half = −(outer width ÷ 2), truncated; −193 when the width is unknown),
/// its top 8 pixels below it, but never left of x = 8 or above y = 28.
Position popover_position(const Point& anchor, std::optional<int32_t> outer_width);

/// The popover's top-left corner of a window of `size` for `anchor` on a
/// panel at `edge`, before it is kept inside the work area: top, as
/// `popover_position`; bottom, centred on it with its bottom edge 8 pixels
/// above it; left or right, beside it 8 pixels away, centred on it
/// vertically.
Position popover_position_at(const Point& anchor, PanelEdge edge, const Size& size);

/// Where the status item is taken to be when its host tells no place: the
/// right end of the panel that reserves room at the monitor's edge (bottom,
/// left or right), otherwise the designed point near the top-right corner.
/// A rectangle without extent.
Rect panel_corner(const Rect& monitor, const Rect& work_area);

/// Moves `pos` the least needed for a window of `size` to lie inside
/// `area`; a window larger than the area starts at its left or top edge.
Position keep_on_screen(const Position& pos, const Size& size, const Rect& area);

}  // namespace app
