/*
 * Turns rectangles and points into the popover's top-left corner by plain arithmetic, without
 * state. The middle of a status item goes to panel_edge, which finds the side its panel is on;
 * anchor_for picks the point on the item for that side, popover_position_at sets the window
 * against it, and keep_on_screen comes last, because the earlier results may lie outside the work
 * area. Sums are made in int64_t or double and narrowed with saturation, so extreme coordinates do
 * not wrap.
 */
#include "app/placement.h"

#include <algorithm>
#include <cmath>
#include <limits>

namespace app {
namespace {

int32_t saturate(int64_t v) {
  return static_cast<int32_t>(std::clamp<int64_t>(v, std::numeric_limits<int32_t>::min(),
                                                  std::numeric_limits<int32_t>::max()));
}

// The coordinate along one axis that keeps [v, v + extent) inside
// [start, start + length).
int32_t clamp_into(int32_t v, int32_t extent, int32_t start, uint32_t length) {
  // The upper limit is applied before the lower one, so a window larger than the area ends at
  // start. With v 1800, extent 386, start 0 and length 1920, last is 1534 and wins; with length
  // 300, last is -86 and start lifts the result to 0.
  int64_t last = int64_t{start} + int64_t{length} - int64_t{extent};
  int64_t out = std::min<int64_t>(v, last);
  return saturate(std::max<int64_t>(out, start));
}

}  // namespace

int32_t trunc_to_i32(double v) {
  // NaN compares false with everything and would reach the cast below, where a value outside
  // int32_t's range is undefined behaviour.
  if (std::isnan(v)) return 0;
  if (v <= static_cast<double>(std::numeric_limits<int32_t>::min())) {
    return std::numeric_limits<int32_t>::min();
  }
  if (v >= static_cast<double>(std::numeric_limits<int32_t>::max())) {
    return std::numeric_limits<int32_t>::max();
  }
  return static_cast<int32_t>(v);
}

Point anchor_below(const Rect& r) {
  double x = static_cast<double>(r.x) + static_cast<double>(r.width) * 0.5;
  // Adding int32_t to uint32_t directly would be unsigned: y -40 with height 24 would give
  // 4294967280 instead of -16.
  double y = static_cast<double>(int64_t{r.y} + int64_t{r.height});
  return {x, y};
}

Point top_right_anchor(const Rect& monitor) {
  double right = static_cast<double>(int64_t{monitor.x} + int64_t{monitor.width});
  return {right - 30.0, static_cast<double>(monitor.y) + 24.0};
}

bool status_item_placed(const Rect& item, const Rect& monitor) {
  const int64_t bottom = int64_t{item.y} + item.height;
  // An all-zero rectangle passes the other bounds on a monitor at the origin; bottom > 0 is what
  // rejects it.
  return bottom > 0 && item.x >= monitor.x && item.y >= monitor.y &&
         int64_t{item.x} + item.width <= int64_t{monitor.x} + monitor.width &&
         bottom <= int64_t{monitor.y} + monitor.height;
}

PanelEdge panel_edge(const Point& p, const Rect& monitor, const Rect& area) {
  const double m_right = double(int64_t{monitor.x} + monitor.width);
  const double m_bottom = double(int64_t{monitor.y} + monitor.height);
  const double a_right = double(int64_t{area.x} + area.width);
  const double a_bottom = double(int64_t{area.y} + area.height);
  if (a_bottom < m_bottom && p.y >= a_bottom) return PanelEdge::Bottom;
  if (area.y > monitor.y && p.y < area.y) return PanelEdge::Top;
  // The side tests include the work area's border itself, so the points panel_corner returns for a
  // left or right panel are recognised as lying on that panel.
  if (area.x > monitor.x && p.x <= area.x) return PanelEdge::Left;
  if (a_right < m_right && p.x >= a_right) return PanelEdge::Right;
  // Panels along the top or bottom are the common ones: a point near a
  // corner counts as theirs unless it is much nearer to a side.
  const double top = p.y - monitor.y, bottom = m_bottom - p.y;
  const double left = p.x - monitor.x, right = m_right - p.x;
  // On a 1920 × 1080 monitor at the origin, (10, 30) gives 30 <= 40 and so Top, while (5, 30)
  // gives 30 > 20 and so Left.
  if (std::min(top, bottom) <= 4 * std::min(left, right)) {
    return top <= bottom ? PanelEdge::Top : PanelEdge::Bottom;
  }
  return left <= right ? PanelEdge::Left : PanelEdge::Right;
}

Point anchor_for(const Rect& item, PanelEdge edge) {
  const double x = static_cast<double>(item.x), y = static_cast<double>(item.y);
  const double w = static_cast<double>(item.width), h = static_cast<double>(item.height);
  switch (edge) {
    case PanelEdge::Top:
      return anchor_below(item);
    case PanelEdge::Bottom:
      return {x + w * 0.5, y};
    case PanelEdge::Left:
      return {x + w, y + h * 0.5};
    case PanelEdge::Right:
      return {x, y + h * 0.5};
  }
  return anchor_below(item);
}

Position popover_position_at(const Point& anchor, PanelEdge edge, const Size& size) {
  if (edge == PanelEdge::Top) return popover_position(anchor, size.width);
  const int64_t x = trunc_to_i32(anchor.x), y = trunc_to_i32(anchor.y);
  switch (edge) {
    case PanelEdge::Bottom:
      // No minimum applies here, unlike for a top panel. Anchor (1890, 1040) and size 386 × 600
      // give (1697, 432), which keep_on_screen then moves left to 1534 on a work area 1920 wide.
      return {saturate(x - size.width / 2), saturate(y - kVerticalGap - size.height)};
    case PanelEdge::Left:
      return {saturate(x + kVerticalGap), saturate(y - size.height / 2)};
    default:
      return {saturate(x - kVerticalGap - size.width), saturate(y - size.height / 2)};
  }
}

Rect panel_corner(const Rect& monitor, const Rect& area) {
  const int64_t m_right = int64_t{monitor.x} + monitor.width;
  const int64_t m_bottom = int64_t{monitor.y} + monitor.height;
  const int64_t a_right = int64_t{area.x} + area.width;
  const int64_t a_bottom = int64_t{area.y} + area.height;
  if (a_bottom < m_bottom) return {saturate(m_right - 30), saturate(a_bottom), 0, 0};
  if (area.x > monitor.x && area.y <= monitor.y) return {area.x, saturate(monitor.y + 24), 0, 0};
  if (a_right < m_right && area.y <= monitor.y)
    return {saturate(a_right), saturate(monitor.y + 24), 0, 0};
  // The designed corner: 30 pixels left of the right edge, 24 below the top.
  return {saturate(m_right - 30), saturate(monitor.y + 24), 0, 0};
}

Position popover_position(const Point& anchor, std::optional<int32_t> outer_width) {
  // The width is halved before the sign changes: 385 gives -192, and 386 gives -193, the same as
  // the fallback.
  int64_t half = outer_width ? -(int64_t{*outer_width} / 2) : -int64_t{kFallbackHalfWidth};
  int64_t left = std::max<int64_t>(int64_t{trunc_to_i32(anchor.x)} + half, kMinLeft);
  int64_t top = std::max<int64_t>(int64_t{trunc_to_i32(anchor.y)} + kVerticalGap, kMinTop);
  return {saturate(left), saturate(top)};
}

Position keep_on_screen(const Position& pos, const Size& size, const Rect& area) {
  return {clamp_into(pos.left, size.width, area.x, area.width),
          clamp_into(pos.top, size.height, area.y, area.height)};
}

}  // namespace app
