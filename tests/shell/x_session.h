// A desktop of the test's own: a virtual X display (Xvfb) with a session
// bus, a window manager (openbox) and a panel (trayer's XEmbed tray, or
// Xfce's panel with its status tray, which hosts StatusNotifierItems and
// XEmbed icons), all started by the test process and ended with it. Or a
// Wayland desktop: sway on its headless back end with waybar's tray and
// XWayland for X programs, run as an unprivileged user (sway refuses root)
// with a runtime directory and session bus of its own. Windows are inspected and driven with
// the usual X tools (xwininfo, xdotool, xprop); screenshots go into the
// build directory.
#pragma once

#include <array>
#include <cstdint>
#include <functional>
#include <memory>
#include <optional>
#include <string>
#include <vector>

#include "support/process.h"

namespace kestrav_test {

struct XWindow {
  unsigned long id = 0;
  int x = 0, y = 0;
  int width = 0, height = 0;
  bool viewable = false;
};

enum class PanelEdge { Top, Bottom };

/// The colours of pixels in an area, row by row, RGB.
using Pixels = std::vector<std::array<uint8_t, 3>>;

/// The pixels of `area` in the image file `path`; empty when the file
/// cannot be read or does not hold the whole area.
Pixels image_pixels(const std::string& path, const XWindow& area);

/// Whether the pixels of a window's area (`width` wide) show the window
/// drawn: each quarter of the area holds some of its content, pixels that
/// stand out from the area's most common colour. Neither a window missing
/// from the screen (the plain desktop behind it, perhaps crossed by a
/// panel's edge) nor one whose page has not painted (one flat colour) nor
/// half a page does.
bool looks_drawn(const Pixels& pixels, int width);

/// The share (0 to 1) of the pixels that differ clearly between two
/// pictures of the same area; 1 when their sizes differ.
double share_changed(const Pixels& before, const Pixels& after);

struct XSessionOptions {
  int width = 1280;
  int height = 800;
  bool window_manager = true;
  /// A tray host, centred at the top (or bottom), `tray_distance` pixels
  /// from the screen's edge, reserving no space (so the work area is the
  /// screen).
  bool tray = true;
  int tray_distance = 100;
  PanelEdge tray_edge = PanelEdge::Top;
  /// The tray's background ("0xRRGGBB"); none: the desktop theme's.
  std::optional<std::string> tray_colour;
  /// Xfce's panel instead of trayer: 30 pixels high along the whole edge,
  /// reserving its room, with its status tray at the right end.
  bool xfce_panel = false;
  PanelEdge panel_edge = PanelEdge::Top;
  /// The panel's dark mode (a dark panel with light text).
  bool dark_panel = false;
  /// A bus name that the session bus lets no one own.
  std::optional<std::string> denied_name;
  /// Whether the bus starts services on demand (the Secret Service, Xfce's
  /// settings store); without, a missing service fails at once.
  bool activation = true;
  /// The Wayland desktop instead (window_manager and tray do not apply),
  /// driven with the virtual-pointer tool at `wl_click` and wtype.
  bool wayland = false;
  std::string wl_click;
};

class XSession {
 public:
  explicit XSession(XSessionOptions options = {});
  ~XSession();
  XSession(const XSession&) = delete;
  XSession& operator=(const XSession&) = delete;

  /// ":<n>".
  const std::string& display() const { return display_; }
  /// What a program needs to run on this desktop: DISPLAY, the session bus,
  /// and no accessibility bus.
  std::vector<std::string> env() const;
  /// Puts `env()` into this process's own environment (before GTK starts).
  void export_env() const;

  /// Runs an X tool on this display; its standard output.
  std::string tool(std::vector<std::string> argv) const;

  /// Windows whose name matches the regular expression `name`.
  std::vector<XWindow> windows_named(const std::string& name, bool only_visible = false) const;
  /// The window whose WM_CLASS instance name is `instance`.
  std::optional<XWindow> window_of_class(const std::string& instance) const;
  /// The viewable windows whose WM_CLASS instance name is `instance`.
  std::vector<XWindow> visible_windows_of_class(const std::string& instance) const;
  std::optional<XWindow> window(unsigned long id) const;
  /// A root-window property of `id` as xprop prints it.
  std::string property(unsigned long id, const std::string& name) const;

  void click(int x, int y, int button = 1) const;
  void keys(const std::vector<std::string>& keys) const;

  /// Writes the whole screen to <build>/screenshots/<name>.png; its path.
  std::string screenshot(const std::string& name) const;
  /// Writes the whole screen to <build>/screenshots/<name>.png once the
  /// window `w` is drawn there and has settled (see `wait_until_drawn`);
  /// false when that does not happen within 30 s (the last screenshot is
  /// kept, to be looked at).
  bool screenshot_of(const XWindow& w, const std::string& name) const;
  /// Writes the screen's pixels in `area` to the image file `path`.
  void capture(const XWindow& area, const std::string& path) const;
  /// The colours of the screen's pixels in `area`.
  Pixels pixels(const XWindow& area) const;
  /// The session bus's address.
  const std::string& bus_address() const { return bus_address_; }
  /// Where the session's programs keep their files (its HOME).
  const std::string& dir() const { return dir_.path(); }
  /// The work area (_NET_WORKAREA) of the screen.
  XWindow work_area() const;
  /// The share (0 to 1) of the window's pixels on screen that satisfy the
  /// ImageMagick expression `fx` (channels r, g, b from 0 to 1).
  double share_of_pixels(const XWindow& w, const std::string& fx) const;
  /// Waits (up to 30 s: web processes start slowly on a crowded machine)
  /// until the window's area on screen shows the window drawn (see
  /// `looks_drawn`) and settled: hardly anything changed since the look
  /// before (a page's entrance animation, a half-composited window).
  bool wait_until_drawn(const XWindow& w) const;

 private:
  TempDir dir_;
  std::string display_;
  std::string bus_address_;
  void start_xfce_panel(const XSessionOptions& options);
  void start_wayland(const XSessionOptions& options);
  /// The environment of a program of the Wayland desktop's user.
  std::vector<std::string> wayland_env(const std::vector<std::string>& extra = {}) const;
  /// Whether a panel's tray hosts StatusNotifierItems on the session bus.
  bool notifier_host_registered() const;
  /// `argv` as the Wayland desktop's user.
  static std::vector<std::string> as_user(std::vector<std::string> argv);
  /// Polls `look` (the pixels of `w`'s area in a new picture) until the
  /// window is drawn and settled.
  static bool until_drawn_and_settled(const std::function<Pixels()>& look, const XWindow& w);

  bool wayland_ = false;
  std::string wl_click_;
  std::string wl_dir_;
  std::unique_ptr<Child> xvfb_, bus_, wm_, tray_, compositor_;
};

}  // namespace kestrav_test
