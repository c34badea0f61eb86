// Where the popover window goes: the arithmetic that hangs it under a point
// below the status item, keeps it inside the screen's work area, and the
// anchor points it is placed against. Pure functions; the shell supplies the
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
/// A status-item anchor is trusted only when 0 < y < this (strictly): a
/// status item that the panel has not placed yet reports no usable place.
inline constexpr double kAnchorBandTop = 200;

/// Toward zero, saturating at the limits of int32_t; NaN gives 0.
int32_t trunc_to_i32(double v);

/// The point under the middle of a rectangle: (x + width × 0.5, y + height).
Point anchor_below(const Rect& r);

/// The point near the top-right corner of a monitor where the status item
/// would be: 30 pixels left of its right edge, 24 below its top.
Point top_right_anchor(const Rect& monitor);

/// Whether a status-item anchor is inside the trusted band.
bool anchor_in_band(const Point& anchor);

/// The popover's top-left corner for `anchor`: horizontally centred on it
/// (half = −(outer width ÷ 2), truncated; −193 when the width is unknown),
/// its top 8 pixels below it, but never left of x = 8 or above y = 28.
Position popover_position(const Point& anchor, std::optional<int32_t> outer_width);

/// Moves `pos` the least needed for a window of `size` to lie inside
/// `area`; a window larger than the area starts at its left or top edge.
Position keep_on_screen(const Position& pos, const Size& size, const Rect& area);

}  // namespace app
