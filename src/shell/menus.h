// The application's menus as GTK sees them: the application menu as a menu
// model whose items fire the application's actions, and the status item's
// pop-up menu.
#pragma once

#include <gio/gio.h>
#include <gtk/gtk.h>

#include <functional>
#include <string_view>
#include <vector>

#include "app/menus.h"

namespace shell {

/// The action behind a predefined item ("about", "quit", "close-window",
/// "undo", "redo", "cut", "copy", "paste", "select-all", "minimize",
/// "maximize"), in the application's action group.
std::string_view action_name(app::PredefinedItem item);
/// Its standard label.
std::string_view standard_label(app::PredefinedItem item);

/// The action every text item fires, with the item's id as its string
/// parameter.
inline constexpr std::string_view kMenuEventAction = "menu-event";

/// A menu model of `submenus` (full reference); separators split sections.
GMenuModel* build_menu_model(const std::vector<app::Submenu>& submenus);

/// A pop-up menu (floating reference) of `items`: text items call
/// `on_text` with their id, predefined ones activate their action in
/// `actions`.
GtkWidget* build_popup_menu(const std::vector<app::MenuItem>& items, GActionGroup* actions,
                            std::function<void(std::string_view id)> on_text);

}  // namespace shell
