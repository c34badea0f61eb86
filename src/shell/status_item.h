// The status item on whichever host the session offers: a
// StatusNotifierItem while a StatusNotifierWatcher is on the session bus
// (Xfce's status tray, KDE Plasma, GNOME with the AppIndicator extension,
// waybar), otherwise an XEmbed tray icon. A watcher that appears or goes
// away later (a panel restarted) moves the item between the two.
#pragma once

#include <gtk/gtk.h>

#include <functional>
#include <memory>
#include <optional>
#include <string>

#include "app/shell.h"
#include "shell/sni_item.h"
#include "shell/tray_icon.h"

namespace shell {

struct StatusItemHooks {
  /// A text item of the menu was chosen.
  std::function<void(std::string_view id)> menu_item;
  /// Where a StatusNotifierItem is taken to be before any click on it (its
  /// host tells no place).
  std::function<std::optional<app::Rect>()> assumed_place;
};

class StatusItem {
 public:
  /// `menu` (taken over) is the pop-up menu of the XEmbed icon and the one
  /// shown for a host's ContextMenu request.
  StatusItem(app::StatusItemDesc desc, const TrayColours& colours, GtkWidget* menu,
             StatusItemHooks hooks);
  ~StatusItem();
  StatusItem(const StatusItem&) = delete;
  StatusItem& operator=(const StatusItem&) = delete;

  const std::string& id() const { return desc_.id; }
  /// Where the item is on screen: the XEmbed icon's rectangle once a tray
  /// has placed it; for a StatusNotifierItem, the point of the last click on
  /// it (a rectangle without extent), or the assumed place before any.
  std::optional<app::Rect> rect() const;
  void set_highlight(bool on);
  /// Whether it is a StatusNotifierItem now.
  bool notifier_item() const { return sni_ != nullptr; }

 private:
  static void on_watcher_appeared(GDBusConnection* bus, const gchar* name, const gchar* owner,
                                  gpointer self);
  static void on_watcher_vanished(GDBusConnection* bus, const gchar* name, gpointer self);

  /// Shows the item as a StatusNotifierItem on `bus` (once).
  void become_notifier_item(GDBusConnection* bus);
  void click(int x, int y);

  app::StatusItemDesc desc_;
  TrayColours colours_;
  GtkWidget* menu_ = nullptr;
  StatusItemHooks hooks_;
  std::unique_ptr<TrayIcon> tray_;
  std::unique_ptr<SniItem> sni_;
  std::optional<app::Point> last_click_;
  guint watch_ = 0;
  bool highlighted_ = false;
};

/// The directory with the item's theme icons ("kestrav-menubar-symbolic",
/// the glyph a host colours for its panel, and "kestrav-menubar-lit", the
/// highlighted icon), written when missing or different: under the user's
/// runtime directory, readable by the panel. Empty when it cannot be written.
std::string status_icon_theme_dir(const app::Image& icon, const TrayColours& colours);

}  // namespace shell
