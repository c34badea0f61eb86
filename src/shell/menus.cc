/*
 * Turns the application's menu descriptions into two GTK forms that share one table of standard
 * actions and labels. The menu model only names actions, with the "app." prefix, and leaves their
 * lookup to GTK. The pop-up instead connects a heap-allocated closure to each item that does
 * something, and that closure is freed together with its signal connection.
 */
#include "shell/menus.h"

#include <string>

#include "shell/main_loop.h"

namespace shell {
namespace {

using app::PredefinedItem;

struct Standard {
  PredefinedItem item;
  std::string_view action;
  std::string_view label;
};

constexpr Standard kStandard[] = {
    {PredefinedItem::About, "about", "About Kestrav"},
    {PredefinedItem::Quit, "quit", "Quit Kestrav"},
    {PredefinedItem::CloseWindow, "close-window", "Close Window"},
    {PredefinedItem::Undo, "undo", "Undo"},
    {PredefinedItem::Redo, "redo", "Redo"},
    {PredefinedItem::Cut, "cut", "Cut"},
    {PredefinedItem::Copy, "copy", "Copy"},
    {PredefinedItem::Paste, "paste", "Paste"},
    {PredefinedItem::SelectAll, "select-all", "Select All"},
    {PredefinedItem::Minimize, "minimize", "Minimize"},
    {PredefinedItem::Maximize, "maximize", "Maximize"},
};

const Standard& standard(PredefinedItem item) {
  for (const Standard& s : kStandard) {
    if (s.item == item) return s;
  }
  // An item missing from the table falls back to the first row, "about", so that row's place
  // matters.
  return kStandard[0];
}

// What a pop-up menu item does when chosen.
struct ItemAction {
  std::function<void()> run;
};

void on_activate(GtkMenuItem*, gpointer data) {
  guarded([data] { static_cast<ItemAction*>(data)->run(); });
}

void free_action(gpointer data, GClosure*) {
  delete static_cast<ItemAction*>(data);
}

}  // namespace

std::string_view action_name(PredefinedItem item) {
  return standard(item).action;
}

std::string_view standard_label(PredefinedItem item) {
  return standard(item).label;
}

GMenuModel* build_menu_model(const std::vector<app::Submenu>& submenus) {
  GMenu* bar = g_menu_new();
  for (const app::Submenu& submenu : submenus) {
    GMenu* menu = g_menu_new();
    GMenu* section = g_menu_new();
    // Appending takes its own reference to the section, so the local one is dropped before a fresh
    // section starts. Text, Separator, Text thus gives two sections of one item each.
    auto close_section = [&] {
      g_menu_append_section(menu, nullptr, G_MENU_MODEL(section));
      g_object_unref(section);
      section = g_menu_new();
    };
    for (const app::MenuItem& item : submenu.items) {
      switch (item.kind) {
        case app::MenuItem::Kind::Separator:
          close_section();
          break;
        case app::MenuItem::Kind::Text: {
          GMenuItem* entry = g_menu_item_new(std::string(item.label).c_str(), nullptr);
          std::string action = "app." + std::string(kMenuEventAction);
          // The target is a floating variant, which the menu item takes over, so it needs no unref
          // here.
          g_menu_item_set_action_and_target_value(
              entry, action.c_str(), g_variant_new_string(std::string(item.id).c_str()));
          g_menu_append_item(section, entry);
          g_object_unref(entry);
          break;
        }
        case app::MenuItem::Kind::Predefined: {
          std::string action = "app." + std::string(action_name(item.predefined));
          g_menu_append(section, std::string(standard_label(item.predefined)).c_str(),
                        action.c_str());
          break;
        }
      }
    }
    // Items after the last separator are still in the open section. Closing it leaves a new, empty
    // one that was never appended, hence the unref that follows.
    close_section();
    g_object_unref(section);
    g_menu_append_submenu(bar, std::string(submenu.title).c_str(), G_MENU_MODEL(menu));
    g_object_unref(menu);
  }
  return G_MENU_MODEL(bar);
}

GtkWidget* build_popup_menu(const std::vector<app::MenuItem>& items, GActionGroup* actions,
                            std::function<void(std::string_view id)> on_text) {
  GtkWidget* menu = gtk_menu_new();
  for (const app::MenuItem& item : items) {
    GtkWidget* entry = nullptr;
    ItemAction* action = nullptr;
    switch (item.kind) {
      case app::MenuItem::Kind::Separator:
        entry = gtk_separator_menu_item_new();
        break;
      case app::MenuItem::Kind::Text:
        entry = gtk_menu_item_new_with_label(std::string(item.label).c_str());
        // The closure holds its own copies of the callback and the id, as it runs long after
        // `items` may be gone.
        action = new ItemAction{[on_text, id = std::string(item.id)] { on_text(id); }};
        break;
      case app::MenuItem::Kind::Predefined:
        entry = gtk_menu_item_new_with_label(std::string(standard_label(item.predefined)).c_str());
        // `actions` is captured as a plain pointer without a reference, so the group must outlive
        // the menu. The name goes to the group directly and carries no prefix: "quit" here,
        // "app.quit" in the menu model.
        action = new ItemAction{[actions, name = std::string(action_name(item.predefined))] {
          g_action_group_activate_action(actions, name.c_str(), nullptr);
        }};
        break;
    }
    if (action != nullptr) {
      // GLib calls `free_action` when the handler is disconnected, at the latest when the entry is
      // destroyed.
      g_signal_connect_data(entry, "activate", G_CALLBACK(on_activate), action, free_action,
                            GConnectFlags(0));
    }
    gtk_menu_shell_append(GTK_MENU_SHELL(menu), entry);
  }
  gtk_widget_show_all(menu);
  return menu;
}

}  // namespace shell
