#include "shell/tray_icon.h"

#include <algorithm>
#include <array>

#include "shell/main_loop.h"
#include "shell/pixbufs.h"

// GtkStatusIcon is deprecated in GTK 3 but is how XEmbed trays host icons.
G_GNUC_BEGIN_IGNORE_DEPRECATIONS

namespace shell {
namespace {

// How long after the tray sized the icon its background is read: the tray
// has painted by then.
constexpr guint kBackgroundDelayMs = 250;

app::Rgb pixel(GdkPixbuf* pixbuf, int x, int y) {
  const guchar* p = gdk_pixbuf_get_pixels(pixbuf) + y * gdk_pixbuf_get_rowstride(pixbuf) +
                    x * gdk_pixbuf_get_n_channels(pixbuf);
  return {p[0], p[1], p[2]};
}

}  // namespace

TrayIcon::TrayIcon(const app::StatusItemDesc& desc, const TrayColours& colours, GtkWidget* menu)
    : desc_(desc), colours_(colours), menu_(menu), glyph_(colours.glyph) {
  plain_ = to_pixbuf(app::tinted(desc_.icon, glyph_));
  lit_ = to_pixbuf(
      app::highlighted(desc_.icon, colours.highlight_background, colours.highlight_glyph));
  icon_ = gtk_status_icon_new_from_pixbuf(plain_);
  // The name is the tray icon window's class, by which the tray (and the
  // tests) tell it apart.
  gtk_status_icon_set_name(icon_, desc_.id.c_str());
  gtk_status_icon_set_title(icon_, desc_.tooltip.c_str());
  gtk_status_icon_set_tooltip_text(icon_, desc_.tooltip.c_str());
  g_signal_connect(icon_, "button-press-event", G_CALLBACK(&TrayIcon::on_button), this);
  g_signal_connect(icon_, "button-release-event", G_CALLBACK(&TrayIcon::on_button), this);
  g_signal_connect(icon_, "popup-menu", G_CALLBACK(&TrayIcon::on_popup), this);
  g_signal_connect(icon_, "size-changed", G_CALLBACK(&TrayIcon::on_size_changed), this);
}

TrayIcon::~TrayIcon() {
  if (background_check_ != 0) g_source_remove(background_check_);
  g_signal_handlers_disconnect_by_data(icon_, this);
  gtk_status_icon_set_visible(icon_, FALSE);
  g_object_unref(icon_);
  g_object_unref(plain_);
  g_object_unref(lit_);
}

void TrayIcon::set_visible(bool visible) {
  gtk_status_icon_set_visible(icon_, visible);
}

std::optional<app::Rect> TrayIcon::rect() const {
  GdkRectangle area{};
  if (!gtk_status_icon_get_visible(icon_) || !gtk_status_icon_is_embedded(icon_) ||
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

void TrayIcon::set_highlight(bool on) {
  if (on == highlighted_) return;
  highlighted_ = on;
  gtk_status_icon_set_from_pixbuf(icon_, on ? lit_ : plain_);
}

void TrayIcon::set_glyph(app::Rgb glyph) {
  if (glyph.r == glyph_.r && glyph.g == glyph_.g && glyph.b == glyph_.b) return;
  glyph_ = glyph;
  g_object_unref(plain_);
  plain_ = to_pixbuf(app::tinted(desc_.icon, glyph_));
  if (!highlighted_) gtk_status_icon_set_from_pixbuf(icon_, plain_);
}

gboolean TrayIcon::on_size_changed(GtkStatusIcon*, gint, gpointer data) {
  auto* self = static_cast<TrayIcon*>(data);
  if (self->background_check_ != 0) g_source_remove(self->background_check_);
  self->background_check_ = g_timeout_add(kBackgroundDelayMs, &TrayIcon::read_background, self);
  // GTK scales the icon to the new size itself.
  return FALSE;
}

gboolean TrayIcon::read_background(gpointer data) {
  auto* self = static_cast<TrayIcon*>(data);
  self->background_check_ = 0;
  guarded([self] {
    std::optional<app::Rect> r = self->rect();
    if (!r) return;
    // The icon's corners lie in the glyph's transparent margin: the tray's
    // own background shows there.
    GdkPixbuf* shot =
        gdk_pixbuf_get_from_window(gdk_get_default_root_window(), r->x, r->y,
                                   static_cast<int>(r->width), static_cast<int>(r->height));
    if (shot == nullptr) return;
    const int w = gdk_pixbuf_get_width(shot), h = gdk_pixbuf_get_height(shot);
    std::array<app::Rgb, 4> corners = {pixel(shot, 0, 0), pixel(shot, w - 1, 0),
                                       pixel(shot, 0, h - 1), pixel(shot, w - 1, h - 1)};
    g_object_unref(shot);
    // The middle two of each channel: one corner may be something else (a
    // separator, a neighbour's edge).
    auto middle = [&](uint8_t app::Rgb::*channel) {
      std::array<int, 4> v;
      for (size_t i = 0; i < 4; ++i) v[i] = corners[i].*channel;
      std::sort(v.begin(), v.end());
      return static_cast<uint8_t>((v[1] + v[2]) / 2);
    };
    app::Rgb background{middle(&app::Rgb::r), middle(&app::Rgb::g), middle(&app::Rgb::b)};
    self->set_glyph(app::glyph_colour_for(background, self->colours_.glyph));
  });
  return G_SOURCE_REMOVE;
}

gboolean TrayIcon::on_button(GtkStatusIcon*, GdkEventButton* event, gpointer data) {
  auto* self = static_cast<TrayIcon*>(data);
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

void TrayIcon::on_popup(GtkStatusIcon*, guint, guint, gpointer data) {
  auto* self = static_cast<TrayIcon*>(data);
  guarded([self] { gtk_menu_popup_at_pointer(GTK_MENU(self->menu_), nullptr); });
}

}  // namespace shell

G_GNUC_END_IGNORE_DEPRECATIONS
