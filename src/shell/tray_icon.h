// The status item as an XEmbed tray icon (GtkStatusIcon), for trays that
// host no StatusNotifierItems. A left click reaches the application's handler
// with the pointer's position; a right click opens the item's menu. The glyph
// takes the colour that stands out on the tray's own background, read from
// the screen once the tray has placed the icon; the highlight is a second
// icon.
#pragma once

#include <gtk/gtk.h>

#include <optional>

#include "app/shell.h"

namespace shell {

/// The colours the template icon is drawn in: the glyph (the desktop theme's
/// text colour, where it stands out from the panel), and the glyph and its
/// backdrop when highlighted.
struct TrayColours {
  app::Rgb glyph{46, 52, 54};
  /// The glyph of a StatusNotifierItem's pixels, for hosts that draw them as
  /// they are: chosen against the panel the desktop theme suggests.
  app::Rgb notifier_glyph{46, 52, 54};
  app::Rgb highlight_background{53, 132, 228};
  app::Rgb highlight_glyph{255, 255, 255};
};

class TrayIcon {
 public:
  /// `desc` and `menu` stay the caller's and must outlive the icon.
  TrayIcon(const app::StatusItemDesc& desc, const TrayColours& colours, GtkWidget* menu);
  ~TrayIcon();
  TrayIcon(const TrayIcon&) = delete;
  TrayIcon& operator=(const TrayIcon&) = delete;

  /// Where the icon is on screen; none while no tray holds it.
  std::optional<app::Rect> rect() const;
  void set_highlight(bool on);
  /// Shown in a tray, or withdrawn from it.
  void set_visible(bool visible);
  /// The colour the glyph is drawn in now.
  app::Rgb glyph() const { return glyph_; }

 private:
  static gboolean on_button(GtkStatusIcon* icon, GdkEventButton* event, gpointer self);
  static void on_popup(GtkStatusIcon* icon, guint button, guint time, gpointer self);
  static gboolean on_size_changed(GtkStatusIcon* icon, gint size, gpointer self);
  static gboolean read_background(gpointer self);

  /// Draws the plain icon in `glyph`.
  void set_glyph(app::Rgb glyph);

  const app::StatusItemDesc& desc_;
  TrayColours colours_;
  GtkStatusIcon* icon_ = nullptr;
  GdkPixbuf* plain_ = nullptr;
  GdkPixbuf* lit_ = nullptr;
  GtkWidget* menu_ = nullptr;
  app::Rgb glyph_;
  guint background_check_ = 0;
  bool highlighted_ = false;
};

}  // namespace shell
