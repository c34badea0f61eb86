/*
 * Turns status item events into popover toggles and keeps the item's highlight in step, with
 * TrayToggleLock filtering out presses that come too close together.
 */
#include "app/tray.h"

#include "app/popover.h"
#include "app/shell.h"

namespace app {

TrayToggleLock::TrayToggleLock(Clock::time_point now)
    : last_("tray toggle lock", now - std::chrono::seconds(1)) {}

bool TrayToggleLock::should_toggle(Clock::time_point now) {
  // Held through both the compare and the store, so two simultaneous presses cannot both pass.
  auto last = last_.lock();
  if (now - *last < kClickDebounce) return false;
  *last = now;
  return true;
}

void handle_tray_event(Shell& shell, TrayToggleLock& lock, const TrayEvent& event,
                       TrayToggleLock::Clock::time_point now) {
  if (event.button != MouseButton::Left || event.double_click) return;
  if (event.state == ButtonState::Down) {
    if (!lock.should_toggle(now)) return;
    bool shown = toggle_popover(shell, event.position);
    shell.set_status_item_highlight(kStatusItemId, shown);
  } else {
    // Asks again, because the press may have been ignored.
    shell.set_status_item_highlight(kStatusItemId, popover_visible(shell));
  }
}

}  // namespace app
