// The shell of a run without a display: no windows, no status item, no
// menus; its event loop only waits for a stop signal (or `quit`).
#pragma once

#include <atomic>

#include "app/shell.h"

namespace app {

class HeadlessShell : public Shell {
 public:
  int run(ShellHandlers handlers) override;
  bool has_display() const override { return false; }
  void quit(int code) override;

  void post_main(platform::Task) override {}
  bool run_job(platform::Task) override { return false; }

  std::optional<bool> window_visible(std::string_view) override { return std::nullopt; }
  std::optional<Size> window_outer_size(std::string_view) override { return std::nullopt; }
  void move_window(std::string_view, const Position&) override {}
  bool show_window(std::string_view) override { return false; }
  void hide_window(std::string_view) override {}
  void hide_when_inactive(std::string_view) override {}
  tl::expected<void, std::string> create_window(const WindowDesc&) override;

  std::optional<Rect> work_area_at(const Point&) override { return std::nullopt; }
  std::optional<Rect> primary_monitor() override { return std::nullopt; }

  tl::expected<void, std::string> set_application_menu(const std::vector<Submenu>&) override {
    return {};
  }
  tl::expected<void, std::string> add_status_item(StatusItemDesc) override { return {}; }
  std::optional<Rect> status_item_rect(std::string_view) override { return std::nullopt; }
  void set_status_item_highlight(std::string_view, bool) override {}
  /// Nothing reaches a run without a display: no event is ever emitted.
  void listen(std::string_view, std::function<void(std::string_view)>) override {}

 private:
  std::atomic<int> exit_code_{0};
};

}  // namespace app
