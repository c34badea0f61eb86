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
  if (!anchor) anchor = status_item_anchor(shell);
  if (!anchor) return false;

  std::optional<Size> outer = shell.window_outer_size(kPopoverLabel);
  Position pos = popover_position(*anchor, outer ? std::optional(outer->width) : std::nullopt);
  if (outer) {
    if (auto area = shell.work_area_at(*anchor)) pos = keep_on_screen(pos, *outer, *area);
  }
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
  return top_right_anchor(*monitor);
}

void configure_popup_window(Shell& shell) {
  shell.hide_when_inactive(kPopoverLabel);
}

bool try_reveal_popover(Shell& shell) {
  if (popover_visible(shell)) return true;
  std::optional<Point> anchor = status_item_anchor(shell);
  if (anchor && anchor_in_band(*anchor)) return toggle_popover(shell, anchor);
  return false;
}

void reveal_popover_fallback(Shell& shell) {
  if (!popover_visible(shell)) toggle_popover(shell, top_right_menubar_anchor(shell));
}

void run_popover_reveal(const std::shared_ptr<Shell>& shell, const RevealTimings& timings) {
  for (int attempt = 0; attempt < timings.attempts; ++attempt) {
    std::optional<bool> shown = ask_main(*shell, [shell] { return try_reveal_popover(*shell); });
    if (shown.value_or(false)) return;
    std::this_thread::sleep_for(timings.pause);
  }
  shell->post_main([shell] { reveal_popover_fallback(*shell); });
}

void launch_popover_thread(std::shared_ptr<Shell> shell, RevealTimings timings) {
  if (!platform::spawn_detached([shell, timings] { run_popover_reveal(shell, timings); })) {
    platform::panic("failed to spawn the first-run popover thread");
  }
}

}  // namespace app
