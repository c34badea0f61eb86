/*
 * Keeps one status icon visible by switching between an XEmbed tray icon and a StatusNotifierItem
 * as the watcher comes and goes. The tray icon exists for the whole lifetime and is merely hidden,
 * while the notifier item is built when a watcher appears and destroyed when it vanishes. Clicks
 * from either end in the same event handler. The highlight and the last click are kept here, so
 * that a newly built item starts in the right state and rect() can answer for a host that reports
 * no position.
 */
#include "shell/status_item.h"

#include <glib/gstdio.h>

#include "shell/main_loop.h"
#include "shell/pixbufs.h"

namespace shell {
namespace {

// Serve both as the file names without extension and as the icon names given to the host, so the
// two must stay equal.
constexpr const char* kSymbolicName = "kestrav-menubar-symbolic";
constexpr const char* kLitName = "kestrav-menubar-lit";

// Writes `bytes` to `path` unless it holds them already.
bool write_if_different(const std::string& path, const std::string& bytes) {
  gchar* old = nullptr;
  gsize size = 0;
  if (g_file_get_contents(path.c_str(), &old, &size, nullptr)) {
    // Compared by length, since PNG data contains zero bytes. A file that cannot be read counts as
    // different and is written.
    bool same = std::string_view(old, size) == bytes;
    g_free(old);
    if (same) return true;
  }
  // The content goes to a temporary file that then replaces the old one, so a panel reading
  // meanwhile doesn't get half an icon.
  return g_file_set_contents_full(path.c_str(), bytes.data(), static_cast<gssize>(bytes.size()),
                                  G_FILE_SET_CONTENTS_CONSISTENT, 0644, nullptr);
}

// Blocks the caller for two seconds at most. An error or a time-out counts as no watcher, which
// the later watch can still correct.
bool watcher_present(GDBusConnection* bus) {
  GVariant* reply = g_dbus_connection_call_sync(
      bus, "org.freedesktop.DBus", "/org/freedesktop/DBus", "org.freedesktop.DBus", "NameHasOwner",
      g_variant_new("(s)", kWatcherName), G_VARIANT_TYPE("(b)"), G_DBUS_CALL_FLAGS_NONE, 2000,
      nullptr, nullptr);
  if (reply == nullptr) return false;
  gboolean owned = FALSE;
  g_variant_get(reply, "(b)", &owned);
  g_variant_unref(reply);
  return owned;
}

}  // namespace

std::string status_icon_theme_dir(const app::Image& icon, const TrayColours& colours) {
  gchar* dir = g_build_filename(g_get_user_runtime_dir(), "kestrav", "icons", nullptr);
  std::string path(dir);
  g_free(dir);
  if (g_mkdir_with_parents(path.c_str(), 0755) != 0) return "";
  GdkPixbuf* lit =
      to_pixbuf(app::highlighted(icon, colours.highlight_background, colours.highlight_glyph));
  gchar* png = nullptr;
  gsize png_size = 0;
  bool saved = gdk_pixbuf_save_to_buffer(lit, &png, &png_size, "png", nullptr, nullptr);
  g_object_unref(lit);
  if (!saved) return "";
  // The second file is tried only if the first succeeded, and the path is returned only when both
  // are in place. Otherwise the caller leaves the icon names empty and hosts are left with the
  // pixels.
  bool written = write_if_different(path + "/" + kLitName + ".png", std::string(png, png_size)) &&
                 write_if_different(path + "/" + kSymbolicName + ".svg", app::symbolic_icon_svg());
  g_free(png);
  return written ? path : "";
}

StatusItem::StatusItem(app::StatusItemDesc desc, const TrayColours& colours, GtkWidget* menu,
                       StatusItemHooks hooks)
    : desc_(std::move(desc)), colours_(colours), menu_(menu), hooks_(std::move(hooks)) {
  g_object_ref_sink(menu_);
  // Gets the member and not the moved-from parameter: the tray icon keeps a reference to the
  // description.
  tray_ = std::make_unique<TrayIcon>(desc_, colours_, menu_);
  // A watcher already on the bus is asked for now, so that the item never
  // shows in an XEmbed tray first (some panels host both) and has its place
  // from the start; later changes come from the watch.
  GDBusConnection* bus = g_bus_get_sync(G_BUS_TYPE_SESSION, nullptr, nullptr);
  if (bus != nullptr && watcher_present(bus)) {
    become_notifier_item(bus);
  } else {
    tray_->set_visible(true);
  }
  if (bus != nullptr) g_object_unref(bus);
  // Also reports a watcher that was found above; become_notifier_item then returns at once, as the
  // item exists.
  watch_ = g_bus_watch_name(G_BUS_TYPE_SESSION, kWatcherName, G_BUS_NAME_WATCHER_FLAGS_NONE,
                            &StatusItem::on_watcher_appeared, &StatusItem::on_watcher_vanished,
                            this, nullptr);
}

// The watch ends first, so that no callback can build an item during the teardown. Both icons go
// before the menu, which the tray icon points to.
StatusItem::~StatusItem() {
  g_bus_unwatch_name(watch_);
  sni_.reset();
  tray_.reset();
  gtk_widget_destroy(menu_);
  g_object_unref(menu_);
}

void StatusItem::on_watcher_appeared(GDBusConnection* bus, const gchar*, const gchar*,
                                     gpointer data) {
  auto* self = static_cast<StatusItem*>(data);
  guarded([&] { self->become_notifier_item(bus); });
}

void StatusItem::become_notifier_item(GDBusConnection* bus) {
  if (sni_) return;
  SniContent content;
  content.id = desc_.id;
  content.title = desc_.tooltip;
  content.tooltip = desc_.tooltip;
  content.icon_theme_path = status_icon_theme_dir(desc_.icon, colours_);
  if (!content.icon_theme_path.empty()) {
    content.icon_name = kSymbolicName;
    content.lit_icon_name = kLitName;
  }
  content.icon = app::tinted(desc_.icon, colours_.notifier_glyph);
  content.lit_icon =
      app::highlighted(desc_.icon, colours_.highlight_background, colours_.highlight_glyph);
  content.menu = desc_.menu;
  SniHandlers handlers;
  handlers.activate = [this](int x, int y) { click(x, y); };
  // The position is only remembered for rect(); the menu itself opens at the pointer.
  handlers.context_menu = [this](int x, int y) {
    last_click_ = app::Point{double(x), double(y)};
    gtk_menu_popup_at_pointer(GTK_MENU(menu_), nullptr);
  };
  handlers.menu_item = [this](std::string_view id) {
    if (hooks_.menu_item) hooks_.menu_item(id);
  };
  sni_ = std::make_unique<SniItem>(bus, std::move(content), std::move(handlers));
  // A new item starts plain, so a highlight set before the watcher appeared is carried over. The
  // tray icon is hidden only once its replacement exists.
  sni_->set_highlight(highlighted_);
  tray_->set_visible(false);
}

void StatusItem::on_watcher_vanished(GDBusConnection*, const gchar*, gpointer data) {
  auto* self = static_cast<StatusItem*>(data);
  guarded([self] {
    self->sni_.reset();
    // The next host may put the item elsewhere, so the old point must not answer for it.
    self->last_click_.reset();
    self->tray_->set_visible(true);
  });
}

void StatusItem::click(int x, int y) {
  // Stored before the handler runs, so that a handler asking for rect() gets this click: one at
  // 812, 14 gives a rectangle at 812, 14 with no width or height.
  last_click_ = app::Point{double(x), double(y)};
  if (!desc_.on_event) return;
  // A host reports a whole click: the press, then the release.
  app::TrayEvent event;
  event.position = *last_click_;
  event.state = app::ButtonState::Down;
  desc_.on_event(event);
  event.state = app::ButtonState::Up;
  desc_.on_event(event);
}

std::optional<app::Rect> StatusItem::rect() const {
  if (!sni_) return tray_->rect();
  if (last_click_) {
    return app::Rect{app::trunc_to_i32(last_click_->x), app::trunc_to_i32(last_click_->y), 0, 0};
  }
  // Before the first click there is only the hook's guess, or no place at all without a hook.
  return hooks_.assumed_place ? hooks_.assumed_place() : std::nullopt;
}

// Both icons are told, even the hidden tray icon, so that it is right when the watcher vanishes.
void StatusItem::set_highlight(bool on) {
  highlighted_ = on;
  tray_->set_highlight(on);
  if (sni_) sni_->set_highlight(on);
}

}  // namespace shell
