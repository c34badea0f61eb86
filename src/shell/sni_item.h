// The status item as a StatusNotifierItem on the session bus, for panels that
// host those (Xfce's status tray, KDE Plasma, GNOME with the AppIndicator
// extension, waybar): the item object with its icon, tooltip and status, and
// its menu as a com.canonical.dbusmenu object (libdbusmenu-glib). The item
// registers with the watcher that announced the host.
#pragma once

#include <gio/gio.h>
#include <libdbusmenu-glib/client.h>
#include <libdbusmenu-glib/server.h>

#include <functional>
#include <string>
#include <string_view>
#include <vector>

#include "app/menus.h"
#include "app/status_icon.h"

namespace shell {

/// The bus name of the watcher that hosts announce themselves through.
inline constexpr const char* kWatcherName = "org.kde.StatusNotifierWatcher";

struct SniContent {
  std::string id;
  std::string title;
  std::string tooltip;
  /// Theme icon names in `icon_theme_path`: a symbolic glyph that the host
  /// colours for its panel, and the highlighted icon.
  std::string icon_name, lit_icon_name;
  std::string icon_theme_path;
  /// The same, as pixels, for hosts without icon themes.
  app::Image icon, lit_icon;
  std::vector<app::MenuItem> menu;
};

struct SniHandlers {
  /// A primary activation (left click) at a screen position.
  std::function<void(int x, int y)> activate;
  /// A request for the item's own menu at a screen position.
  std::function<void(int x, int y)> context_menu;
  /// A text item of the exported menu was chosen.
  std::function<void(std::string_view id)> menu_item;
};

class SniItem {
 public:
  /// Exports the item and its menu on `bus` and registers it with the
  /// watcher.
  SniItem(GDBusConnection* bus, SniContent content, SniHandlers handlers);
  ~SniItem();
  SniItem(const SniItem&) = delete;
  SniItem& operator=(const SniItem&) = delete;

  /// Shows the highlighted icon or the plain one (the host is told).
  void set_highlight(bool on);
  /// The item's bus name ("org.kde.StatusNotifierItem-<pid>-<n>").
  const std::string& bus_name() const { return bus_name_; }

 private:
  static void on_method(GDBusConnection*, const gchar* sender, const gchar* path,
                        const gchar* iface, const gchar* method, GVariant* params,
                        GDBusMethodInvocation* invocation, gpointer self);
  static GVariant* on_property(GDBusConnection*, const gchar* sender, const gchar* path,
                               const gchar* iface, const gchar* name, GError** error,
                               gpointer self);
  static void on_name_acquired(GDBusConnection*, const gchar* name, gpointer self);
  static void on_menu_activated(DbusmenuMenuitem* item, guint timestamp, gpointer self);

  GVariant* pixmap() const;
  void emit(const char* signal, GVariant* args = nullptr);

  GDBusConnection* bus_;
  SniContent content_;
  SniHandlers handlers_;
  std::string bus_name_;
  guint object_ = 0;
  guint name_ = 0;
  DbusmenuServer* menu_server_ = nullptr;
  std::vector<std::string> item_ids_;
  bool highlighted_ = false;
};

}  // namespace shell
