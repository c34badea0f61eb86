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
  int64_t last = int64_t{start} + int64_t{length} - int64_t{extent};
  int64_t out = std::min<int64_t>(v, last);
  return saturate(std::max<int64_t>(out, start));
}

}  // namespace

int32_t trunc_to_i32(double v) {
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
  double y = static_cast<double>(int64_t{r.y} + int64_t{r.height});
  return {x, y};
}

Point top_right_anchor(const Rect& monitor) {
  double right = static_cast<double>(int64_t{monitor.x} + int64_t{monitor.width});
  return {right - 30.0, static_cast<double>(monitor.y) + 24.0};
}

bool anchor_in_band(const Point& anchor) {
  return anchor.y > 0 && anchor.y < kAnchorBandTop;
}

Position popover_position(const Point& anchor, std::optional<int32_t> outer_width) {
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
