// The application menu and the status item's menu, as data the shell turns
// into its own menus, and the handler of their events.
#pragma once

#include <string_view>
#include <vector>

namespace app {

class Shell;

/// The shell's own items, with the system's standard text and action.
enum class PredefinedItem {
  About,
  Quit,
  CloseWindow,
  Undo,
  Redo,
  Cut,
  Copy,
  Paste,
  SelectAll,
  Minimize,
  Maximize,
};

struct MenuItem {
  enum class Kind { Text, Separator, Predefined };
  Kind kind = Kind::Text;
  /// Text items: the identifier their events carry, and the label.
  std::string_view id;
  std::string_view label;
  PredefinedItem predefined = PredefinedItem::About;

  static MenuItem text(std::string_view id, std::string_view label) {
    return {Kind::Text, id, label};
  }
  static MenuItem separator() { return {Kind::Separator}; }
  static MenuItem standard(PredefinedItem item) { return {Kind::Predefined, {}, {}, item}; }
};

struct Submenu {
  std::string_view title;
  std::vector<MenuItem> items;
};

/// "Kestrav", "File", "Edit", "View", "Window" and "Help", in this order.
std::vector<Submenu> application_menu();

/// `tray_open` "Open Kestrav", a separator, `tray_quit` "Quit Kestrav".
std::vector<MenuItem> status_item_menu();

/// The handler of both menus' text items: `tray_open` and `open_kestrav`
/// toggle the popover (no anchor; the highlight is left alone), `tray_quit`
/// ends the application with code 0; any other id does nothing.
void handle_menu_event(Shell& shell, std::string_view id);

}  // namespace app
