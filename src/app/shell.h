// The shell the application runs in: the event loop on the main thread, the
// windows with their embedded pages, the status item and the menus. The GTK
// shell (src/shell/) serves a desktop; the headless shell serves runs without
// a display, where it only waits for a stop signal and every window or status
// item operation finds nothing.
//
// Every window, screen and status item operation must be called on the main
// thread; `post_main` gets there from other threads. Coordinates are the
// desktop's logical screen pixels (see placement.h).
#pragma once

#include <functional>
#include <optional>
#include <string>
#include <string_view>
#include <tl/expected.hpp>
#include <vector>

#include "app/menus.h"
#include "app/placement.h"
#include "app/status_icon.h"
#include "platform/thread_pool.h"

namespace app {

/// A window with an embedded application page.
struct WindowDesc {
  std::string label;
  /// The page's address within the asset table: "index.html",
  /// "inspector.html?route=web".
  std::string page;
  std::string title;
  /// Inner size and minimum inner size.
  Size size;
  Size min_size;
  bool resizable = true;
  bool maximizable = true;
  bool decorations = true;
  /// No background of its own where the desktop can show through.
  bool transparent = false;
  bool visible = true;
  bool skip_taskbar = false;
  bool always_on_top = false;
  bool focused = true;
};

enum class MouseButton { Left, Right, Middle };
enum class ButtonState { Down, Up };

/// A click on the status item, at the pointer's screen position.
struct TrayEvent {
  MouseButton button = MouseButton::Left;
  ButtonState state = ButtonState::Down;
  Point position;
  bool double_click = false;
};

struct StatusItemDesc {
  std::string id;
  /// A template image: only its alpha counts; the shell colours it.
  Image icon;
  std::string tooltip;
  std::vector<MenuItem> menu;
  /// Whether a left click opens the menu instead of reaching `on_event`.
  bool menu_on_left_click = false;
  std::function<void(const TrayEvent&)> on_event;
};

/// What the application hands the shell when it runs.
struct ShellHandlers {
  /// Called once on the main thread when the loop is ready, after window
  /// "main" exists. An error is fatal: the shell panics with
  /// "Failed to setup app: <error>".
  std::function<tl::expected<void, std::string>()> setup;
  /// Events of the text items of every menu, by item id.
  std::function<void(std::string_view id)> menu_event;
  /// A page's command message (the page bridge's text, see
  /// command_bridge.h) and where its reply text goes: called once, on the
  /// main thread.
  std::function<void(std::string_view message, std::function<void(std::string reply)> respond)>
      command;
};

class Shell {
 public:
  virtual ~Shell() = default;

  /// Runs the event loop on the calling thread, the process's main thread,
  /// until `quit` or a stop signal (SIGINT, SIGTERM, SIGHUP, blocked by the
  /// caller beforehand); returns the exit code.
  virtual int run(ShellHandlers handlers) = 0;
  /// Whether windows and a status item can exist.
  virtual bool has_display() const = 0;
  /// Ends the event loop; `run` returns `code`.
  virtual void quit(int code) = 0;

  /// Runs `task` on the main thread: at once when called there, otherwise
  /// from the event loop. A shell without a loop drops it unrun.
  virtual void post_main(platform::Task task) = 0;
  /// Runs `task` on the shell's pool of blocking jobs. False when it could
  /// not be started (it is dropped unrun).
  virtual bool run_job(platform::Task task) = 0;

  /// Windows, by label. Visibility: none when there is no such window.
  virtual std::optional<bool> window_visible(std::string_view label) = 0;
  virtual std::optional<Size> window_outer_size(std::string_view label) = 0;
  virtual void move_window(std::string_view label, const Position& pos) = 0;
  /// Shows the window and gives it keyboard focus; false when there is none.
  virtual bool show_window(std::string_view label) = 0;
  virtual void hide_window(std::string_view label) = 0;
  /// Makes the window hide whenever none of the application's windows is
  /// the active one (a click elsewhere closes a popover).
  virtual void hide_when_inactive(std::string_view label) = 0;
  /// Error: the shell's text when the window cannot be created.
  virtual tl::expected<void, std::string> create_window(const WindowDesc& desc) = 0;

  /// The work area (the screen without its panels) of the monitor that holds
  /// `p`, and the primary monitor's whole rectangle.
  virtual std::optional<Rect> work_area_at(const Point& p) = 0;
  virtual std::optional<Rect> primary_monitor() = 0;
  /// The whole rectangle of the monitor that holds `p`.
  virtual std::optional<Rect> monitor_at(const Point&) { return primary_monitor(); }

  /// Sets the application menu; the shell keeps it.
  virtual tl::expected<void, std::string> set_application_menu(
      const std::vector<Submenu>& menu) = 0;
  /// Builds the status item; the shell keeps it under its id.
  virtual tl::expected<void, std::string> add_status_item(StatusItemDesc desc) = 0;
  /// Where the status item is on screen; none when it is absent or not
  /// placed (yet).
  virtual std::optional<Rect> status_item_rect(std::string_view id) = 0;
  /// Shows the status item highlighted or not.
  virtual void set_status_item_highlight(std::string_view id, bool on) = 0;

  /// Subscribes `handler` to the shell's event `event`; it is called on the
  /// main thread with the event's payload. The desktop shell has one event,
  /// "deep-link://new-url": the kestrav:// URLs that the application was
  /// started with or that a later start handed over, as a JSON array of
  /// strings. The headless shell has none.
  virtual void listen(std::string_view event,
                      std::function<void(std::string_view payload)> handler) = 0;
};

}  // namespace app
