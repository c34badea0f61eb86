/*
 * Picks the popover out of the desktop's windows by title, class and width; the position check and
 * the screenshot both build on that lookup.
 */
#include "popover_window.h"

#include <chrono>

#include "support/process.h"

namespace kestrav_test {

std::optional<XWindow> popover_window(const XSession& x) {
  for (const XWindow& w : x.windows_named("^Kestrav$")) {
    if (w.width > 10 && x.property(w.id, "WM_CLASS").find("\"kestrav\"") != std::string::npos) {
      return w;
    }
  }
  return std::nullopt;
}

bool popover_shown_at(const XSession& x, int left, int top) {
  return eventually(
      [&] {
        // Looked up afresh on each poll, since the window may not exist yet or may still move.
        auto p = popover_window(x);
        return p && p->viewable && p->x == left && p->y == top;
      },
      std::chrono::seconds(30));
}

bool popover_screenshot(const XSession& x, const std::string& name) {
  auto p = popover_window(x);
  return p && x.screenshot_of(*p, name);
}

}  // namespace kestrav_test
