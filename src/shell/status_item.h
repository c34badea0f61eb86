// The status item: an icon in the panel's tray (XEmbed, GtkStatusIcon). A
// left click reaches the application's handler with the pointer's position;
// a right click opens the item's menu. The highlight is a second icon.
#pragma once

#include <gtk/gtk.h>

#include <optional>

#include "app/shell.h"

namespace shell {

/// The colours the template icon is drawn in: the glyph, and the glyph and
/// its backdrop when highlighted.
struct TrayColours {
  app::Rgb glyph{46, 52, 54};
  app::Rgb highlight_background{53, 132, 228};
  app::Rgb highlight_glyph{255, 255, 255};
};

class StatusItem {
 public:
  /// `menu` (taken over) is shown on a right click.
  StatusItem(app::StatusItemDesc desc, const TrayColours& colours, GtkWidget* menu);
  ~StatusItem();
  StatusItem(const StatusItem&) = delete;
  StatusItem& operator=(const StatusItem&) = delete;

  const std::string& id() const { return desc_.id; }
  /// Where the icon is on screen; none while no tray holds it.
  std::optional<app::Rect> rect() const;
  void set_highlight(bool on);

 private:
  static gboolean on_button(GtkStatusIcon* icon, GdkEventButton* event, gpointer self);
  static void on_popup(GtkStatusIcon* icon, guint button, guint time, gpointer self);

  app::StatusItemDesc desc_;
  GtkStatusIcon* icon_ = nullptr;
  GdkPixbuf* plain_ = nullptr;
  GdkPixbuf* lit_ = nullptr;
  GtkWidget* menu_ = nullptr;
  bool highlighted_ = false;
};

}  // namespace shell
