#include "shell/status_item.h"

#include "shell/main_loop.h"
#include "shell/pixbufs.h"

// GtkStatusIcon is deprecated in GTK 3 but is how XEmbed trays host icons.
G_GNUC_BEGIN_IGNORE_DEPRECATIONS

namespace shell {

StatusItem::StatusItem(app::StatusItemDesc desc, const TrayColours& colours, GtkWidget* menu)
    : desc_(std::move(desc)), menu_(menu) {
  g_object_ref_sink(menu_);
  plain_ = to_pixbuf(app::tinted(desc_.icon, colours.glyph));
  lit_ = to_pixbuf(
      app::highlighted(desc_.icon, colours.highlight_background, colours.highlight_glyph));
  icon_ = gtk_status_icon_new_from_pixbuf(plain_);
  // The name is the tray icon window's class, by which the tray (and the
  // tests) tell it apart.
  gtk_status_icon_set_name(icon_, desc_.id.c_str());
  gtk_status_icon_set_title(icon_, desc_.tooltip.c_str());
  gtk_status_icon_set_tooltip_text(icon_, desc_.tooltip.c_str());
  g_signal_connect(icon_, "button-press-event", G_CALLBACK(&StatusItem::on_button), this);
  g_signal_connect(icon_, "button-release-event", G_CALLBACK(&StatusItem::on_button), this);
  g_signal_connect(icon_, "popup-menu", G_CALLBACK(&StatusItem::on_popup), this);
  gtk_status_icon_set_visible(icon_, TRUE);
}

StatusItem::~StatusItem() {
  g_signal_handlers_disconnect_by_data(icon_, this);
  g_object_unref(icon_);
  g_object_unref(plain_);
  g_object_unref(lit_);
  gtk_widget_destroy(menu_);
  g_object_unref(menu_);
}

std::optional<app::Rect> StatusItem::rect() const {
  GdkRectangle area{};
  if (!gtk_status_icon_is_embedded(icon_) ||
      !gtk_status_icon_get_geometry(icon_, nullptr, &area, nullptr)) {
    return std::nullopt;
  }
  // Right after embedding, before the tray has sized it, the icon reports
  // a 1 × 1 rectangle at a provisional place: not placed yet.
  if (area.width <= 1 || area.height <= 1 || gtk_status_icon_get_size(icon_) <= 1) {
    return std::nullopt;
  }
  return app::Rect{area.x, area.y, static_cast<uint32_t>(area.width),
                   static_cast<uint32_t>(area.height)};
}

void StatusItem::set_highlight(bool on) {
  if (on == highlighted_) return;
  highlighted_ = on;
  gtk_status_icon_set_from_pixbuf(icon_, on ? lit_ : plain_);
}

gboolean StatusItem::on_button(GtkStatusIcon*, GdkEventButton* event, gpointer data) {
  auto* self = static_cast<StatusItem*>(data);
  return guarded([&]() -> gboolean {
    app::TrayEvent tray;
    switch (event->button) {
      case 1:
        tray.button = app::MouseButton::Left;
        break;
      case 2:
        tray.button = app::MouseButton::Middle;
        break;
      case 3:
        tray.button = app::MouseButton::Right;
        break;
      default:
        return FALSE;
    }
    if (event->type == GDK_BUTTON_RELEASE) {
      tray.state = app::ButtonState::Up;
    } else {
      tray.state = app::ButtonState::Down;
      tray.double_click = event->type != GDK_BUTTON_PRESS;
    }
    tray.position = {event->x_root, event->y_root};
    if (tray.button == app::MouseButton::Left && self->desc_.menu_on_left_click) {
      if (tray.state == app::ButtonState::Down && !tray.double_click) {
        gtk_menu_popup_at_pointer(GTK_MENU(self->menu_), reinterpret_cast<GdkEvent*>(event));
      }
      return TRUE;
    }
    if (self->desc_.on_event) self->desc_.on_event(tray);
    // Let the icon go on to its own handling: a right click opens the menu.
    return FALSE;
  });
}

void StatusItem::on_popup(GtkStatusIcon*, guint, guint, gpointer data) {
  auto* self = static_cast<StatusItem*>(data);
  guarded([self] { gtk_menu_popup_at_pointer(GTK_MENU(self->menu_), nullptr); });
}

}  // namespace shell

G_GNUC_END_IGNORE_DEPRECATIONS
