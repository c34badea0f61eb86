/*
 * Shows, places and hides the popover through the shell, reading visibility and geometry anew
 * rather than keeping them between calls. Showing goes through toggle_popover, which the first-run
 * reveal also uses, so callers that must not hide an open popover check popover_visible first. The
 * reveal loop sleeps on its own thread and posts each attempt to the main thread, where window
 * operations belong.
 */
#include "app/popover.h"

#include <future>
#include <thread>

#include "app/shell.h"
#include "platform/panic.h"
#include "platform/threads.h"

namespace app {
namespace {

// Runs `task` on the main thread and waits for its answer; none when the
// shell dropped it unrun.
std::optional<bool> ask_main(Shell& shell, std::function<bool()> task) {
  // The promise is moved into the posted closure, leaving no reference here. If the shell drops
  // the task unrun, the promise dies with it and get() throws broken_promise; a reference kept in
  // this function would make get() wait forever.
  auto promise = std::make_shared<std::promise<bool>>();
  std::future<bool> answer = promise->get_future();
  shell.post_main(
      [promise = std::move(promise), task = std::move(task)] { promise->set_value(task()); });
  try {
    return answer.get();
  } catch (const std::future_error&) {
    return std::nullopt;
  }
}

}  // namespace

bool toggle_popover(Shell& shell, std::optional<Point> anchor) {
  std::optional<bool> visible = shell.window_visible(kPopoverLabel);
  if (!visible) return false;
  if (*visible) {
    shell.hide_window(kPopoverLabel);
    return false;
  }
  // A click's point stands for the item: a rectangle without extent.
  std::optional<Rect> item;
  if (anchor) {
    // With zero width and height, anchor_for yields this same point for whichever edge is found.
    item = Rect{trunc_to_i32(anchor->x), trunc_to_i32(anchor->y), 0, 0};
  } else {
    item = shell.status_item_rect(kStatusItemId);
  }
  if (!item) return false;

  const Point middle{item->x + item->width * 0.5, item->y + item->height * 0.5};
  std::optional<Size> outer = shell.window_outer_size(kPopoverLabel);
  std::optional<Rect> area = shell.work_area_at(middle);
  std::optional<Rect> monitor = shell.monitor_at(middle);
  Position pos;
  // Edge detection and clamping need all three values. If one is missing, the popover is placed as
  // under a top panel, without being kept inside a work area.
  if (outer && area && monitor) {
    PanelEdge edge = panel_edge(middle, *monitor, *area);
    pos = keep_on_screen(popover_position_at(anchor_for(*item, edge), edge, *outer), *outer, *area);
  } else {
    pos = popover_position(anchor ? *anchor : anchor_below(*item),
                           outer ? std::optional(outer->width) : std::nullopt);
  }
  // The window is moved while still hidden, so it does not appear at its old place first.
  shell.move_window(kPopoverLabel, pos);
  shell.show_window(kPopoverLabel);
  return true;
}

bool popover_visible(Shell& shell) {
  return shell.window_visible(kPopoverLabel).value_or(false);
}

std::optional<Point> status_item_anchor(Shell& shell) {
  std::optional<Rect> rect = shell.status_item_rect(kStatusItemId);
  if (!rect) return std::nullopt;
  return anchor_below(*rect);
}

std::optional<Point> top_right_menubar_anchor(Shell& shell) {
  std::optional<Rect> monitor = shell.primary_monitor();
  if (!monitor) return std::nullopt;
  // The corner of the panel that reserves room on the monitor; the designed
  // top-right point when none does.
  const Point centre{monitor->x + monitor->width * 0.5, monitor->y + monitor->height * 0.5};
  std::optional<Rect> area = shell.work_area_at(centre);
  if (!area) return top_right_anchor(*monitor);
  Rect corner = panel_corner(*monitor, *area);
  return Point{static_cast<double>(corner.x), static_cast<double>(corner.y)};
}

void configure_popup_window(Shell& shell) {
  shell.hide_when_inactive(kPopoverLabel);
}

bool try_reveal_popover(Shell& shell) {
  if (popover_visible(shell)) return true;
  // Only a place the panel gave the item counts: an item not placed yet
  // reports none or a provisional one off the monitor.
  std::optional<Rect> item = shell.status_item_rect(kStatusItemId);
  if (!item) return false;
  const Point middle{item->x + item->width * 0.5, item->y + item->height * 0.5};
  std::optional<Rect> monitor = shell.monitor_at(middle);
  if (!monitor || !status_item_placed(*item, *monitor)) return false;
  return toggle_popover(shell, std::nullopt);
}

void reveal_popover_fallback(Shell& shell) {
  // Without a primary monitor the anchor is empty, and toggle_popover then tries the status item's
  // own rectangle instead.
  if (!popover_visible(shell)) toggle_popover(shell, top_right_menubar_anchor(shell));
}

void run_popover_reveal(const std::shared_ptr<Shell>& shell, const RevealTimings& timings) {
  // A dropped task counts as a failed attempt. The pause also follows the last failure, so the
  // defaults spend at least 30 × 100 ms = 3 seconds pausing before the fallback; zero attempts go
  // straight to it.
  for (int attempt = 0; attempt < timings.attempts; ++attempt) {
    std::optional<bool> shown = ask_main(*shell, [shell] { return try_reveal_popover(*shell); });
    if (shown.value_or(false)) return;
    std::this_thread::sleep_for(timings.pause);
  }
  shell->post_main([shell] { reveal_popover_fallback(*shell); });
}

void launch_popover_thread(std::shared_ptr<Shell> shell, RevealTimings timings) {
  // The closure holds its own copies, because the detached thread can outlive this call and its
  // arguments.
  if (!platform::spawn_detached([shell, timings] { run_popover_reveal(shell, timings); })) {
    platform::panic("failed to spawn the first-run popover thread");
  }
}

}  // namespace app
