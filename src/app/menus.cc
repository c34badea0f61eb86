/*
 * Builds both menus as plain data and acts on the ids that their text items send back. An id ties
 * the two halves together: a text item does something here only if handle_menu_event compares
 * against the same string.
 */
#include "app/menus.h"

#include "app/popover.h"
#include "app/shell.h"

namespace app {

std::vector<Submenu> application_menu() {
  using P = PredefinedItem;
  // MenuItem keeps string_views, so ids and labels must outlive the returned vector; the literals
  // used here do.
  auto std_item = MenuItem::standard;
  return {
      {"Kestrav",
       {std_item(P::About), MenuItem::separator(), MenuItem::text("open_kestrav", "Open Kestrav"),
        MenuItem::text("check_updates", "Check for Updates..."), MenuItem::separator(),
        std_item(P::Quit)}},
      {"File",
       {MenuItem::text("new_route", "New Route"), MenuItem::separator(), std_item(P::CloseWindow)}},
      {"Edit",
       {std_item(P::Undo), std_item(P::Redo), MenuItem::separator(), std_item(P::Cut),
        std_item(P::Copy), std_item(P::Paste), std_item(P::SelectAll)}},
      {"View",
       {MenuItem::text("reload_routes", "Reload Routes"),
        MenuItem::text("toggle_public", "Toggle Public Share")}},
      {"Window",
       {std_item(P::Minimize), std_item(P::Maximize), MenuItem::separator(),
        MenuItem::text("bring_all_front", "Bring All to Front")}},
      {"Help", {MenuItem::text("kestrav_help", "Kestrav Help")}},
  };
}

std::vector<MenuItem> status_item_menu() {
  return {MenuItem::text("tray_open", "Open Kestrav"), MenuItem::separator(),
          MenuItem::text("tray_quit", "Quit Kestrav")};
}

void handle_menu_event(Shell& shell, std::string_view id) {
  // Both "Open Kestrav" items share this branch, so choosing either one again toggles the popover
  // back.
  if (id == "tray_open" || id == "open_kestrav") {
    toggle_popover(shell, std::nullopt);
  } else if (id == "tray_quit") {
    shell.quit(0);
  }
}

}  // namespace app
