#include "shell/gtk_shell.h"

#include <fmt/format.h>
#include <gdk/gdkx.h>
#include <glib-unix.h>
#include <pthread.h>
#include <signal.h>

#include <algorithm>
#include <cctype>
#include <utility>

#include "app/deep_link.h"
#include "app/stop_signals.h"
#include "app/windows.h"
#include "app_config.h"
#include "platform/panic.h"
#include "shell/main_loop.h"
#include "shell/menus.h"
#include "shell/pixbufs.h"
#include "shell/single_instance.h"

namespace shell {
namespace {

// Jobs block on the network and the disk: they get a full-size stack.
constexpr size_t kJobStackBytes = 8 * 1024 * 1024;

// The action by which a later start hands its kestrav:// links (byte
// strings) to the running instance.
constexpr std::string_view kOpenLinksAction = "open-links";

constexpr std::string_view kActionNames[] = {
    "about", "quit",  "close-window", "undo",     "redo",     "cut",
    "copy",  "paste", "select-all",   "minimize", "maximize",
};

struct Accel {
  const char* action;
  const char* keys;
};
constexpr Accel kAccels[] = {
    {"app.quit", "<Primary>q"},
    {"app.close-window", "<Primary>w"},
    {"app.minimize", "<Primary>m"},
};

// A window that cannot be maximized offers the window manager every other
// function (listed, not "all but": not every manager reads the exclusion).
void drop_maximize(GtkWidget* widget, gpointer) {
  if (GdkWindow* gdk = gtk_widget_get_window(widget)) {
    gdk_window_set_functions(
        gdk, GdkWMFunction(GDK_FUNC_RESIZE | GDK_FUNC_MOVE | GDK_FUNC_MINIMIZE | GDK_FUNC_CLOSE));
  }
}

// Whether the X server is XWayland: a Wayland compositor manages the
// windows, and places every window it manages itself.
bool under_xwayland() {
  GdkDisplay* display = gdk_display_get_default();
  if (!GDK_IS_X11_DISPLAY(display)) return false;
  int opcode = 0, event = 0, error = 0;
  if (XQueryExtension(gdk_x11_display_get_xdisplay(display), "XWAYLAND", &opcode, &event, &error)) {
    return true;
  }
  // Older servers lack the extension but name their outputs after it.
  for (int i = 0; i < gdk_display_get_n_monitors(display); ++i) {
    const char* model = gdk_monitor_get_model(gdk_display_get_monitor(display, i));
    if (model != nullptr && g_str_has_prefix(model, "XWAYLAND")) return true;
  }
  return false;
}

// A window that must appear exactly where it is put (the popover) is not
// handed to a Wayland compositor's window management, which would centre
// it: it is placed by itself, as an X11 pop-up is.
void place_by_itself(GtkWidget* widget, gpointer) {
  if (GdkWindow* gdk = gtk_widget_get_window(widget)) gdk_window_set_override_redirect(gdk, TRUE);
}

// A popover is hidden when closed: it lives as long as the application.
gboolean hide_instead_of_close(GtkWidget* widget, GdkEvent*, gpointer) {
  gtk_widget_hide(widget);
  return TRUE;
}

app::Rgb to_rgb(const GdkRGBA& c) {
  auto channel = [](double v) { return static_cast<uint8_t>(std::clamp(v, 0.0, 1.0) * 255 + 0.5); };
  return {channel(c.red), channel(c.green), channel(c.blue)};
}

app::Rect to_rect(const GdkRectangle& r) {
  return {r.x, r.y, static_cast<uint32_t>(std::max(r.width, 0)),
          static_cast<uint32_t>(std::max(r.height, 0))};
}

}  // namespace

DesktopStart start_desktop(DesktopOptions options) {
  gdk_set_allowed_backends("x11");
  // GTK gets no command line: the application reads no options.
  if (!gtk_init_check(nullptr, nullptr)) return {};
  mark_main_thread();
  auto shell = std::make_shared<GtkShell>(std::move(options));
  auto claimed = shell->claim_instance();
  if (!claimed) return {.hand_over_error = std::move(claimed.error())};
  if (!*claimed) {
    // A start that handed over cannot unregister from the bus (only a run
    // application can); it is kept to the end of the process, which follows.
    new std::shared_ptr<GtkShell>(std::move(shell));
    return {nullptr, true};
  }
  return {shell, false};
}

std::shared_ptr<app::Shell> open_desktop_shell(DesktopOptions options) {
  return start_desktop(std::move(options)).shell;
}

GtkShell::GtkShell(DesktopOptions options)
    : options_(std::move(options)),
      jobs_(platform::ThreadPool::Options{kJobStackBytes, std::chrono::milliseconds(2000)}) {
  app_ = gtk_application_new(options_.application_id.c_str(), G_APPLICATION_DEFAULT_FLAGS);
  g_set_application_name(std::string(app_config::kProductName).c_str());
  g_signal_connect(app_, "activate", G_CALLBACK(&GtkShell::on_activate), this);
  add_actions();
}

tl::expected<bool, std::string> GtkShell::claim_instance() {
  if (auto registered = register_application(G_APPLICATION(app_), options_.timings.hand_over);
      !registered) {
    if (registered.error().name_held) return tl::unexpected(std::move(registered.error().text));
    register_error_ = std::move(registered.error().text);
    return true;
  }
  std::vector<std::string> links = app::deep_link_arguments(options_.arguments);
  if (!g_application_get_is_remote(G_APPLICATION(app_))) {
    start_links_ = std::move(links);
    return true;
  }
  // Another instance runs: it gets the links as bytes (they need not be
  // text), or a plain activation, and does the rest.
  if (links.empty()) {
    g_application_activate(G_APPLICATION(app_));
  } else {
    std::vector<const char*> bytes;
    for (const std::string& link : links) bytes.push_back(link.c_str());
    bytes.push_back(nullptr);
    g_action_group_activate_action(G_ACTION_GROUP(app_), std::string(kOpenLinksAction).c_str(),
                                   g_variant_new_bytestring_array(bytes.data(), -1));
  }
  if (GDBusConnection* bus = g_application_get_dbus_connection(G_APPLICATION(app_))) {
    g_dbus_connection_flush_sync(bus, nullptr, nullptr);
  }
  return false;
}

GtkShell::~GtkShell() {
  g_signal_handlers_disconnect_by_data(app_, this);
  g_object_unref(app_);
}

int GtkShell::run(app::ShellHandlers handlers) {
  if (register_error_) platform::panic("error while running Kestrav: " + *register_error_);
  handlers_ = std::move(handlers);
  guint watch = g_unix_fd_add(app::stop_signal_pipe(), G_IO_IN, &GtkShell::on_stop_signal, this);
  // The main thread takes the stop signals now that the loop watches them.
  sigset_t stop = app::stop_signals();
  pthread_sigmask(SIG_UNBLOCK, &stop, nullptr);
  // No arguments: the links were taken when the instance was claimed.
  int status = g_application_run(G_APPLICATION(app_), 0, nullptr);
  pthread_sigmask(SIG_BLOCK, &stop, nullptr);
  g_source_remove(watch);
  rethrow_held_panic();
  return quit_requested_ ? exit_code_ : status;
}

void GtkShell::quit(int code) {
  if (!on_main_thread()) {
    post_main([this, code] { quit(code); });
    return;
  }
  quit_requested_ = true;
  exit_code_ = code;
  g_application_quit(G_APPLICATION(app_));
}

void GtkShell::post_main(platform::Task task) {
  post_to_main(std::move(task));
}

bool GtkShell::run_job(platform::Task task) {
  return jobs_.run(std::move(task));
}

void GtkShell::on_activate(GApplication*, gpointer data) {
  auto* self = static_cast<GtkShell*>(data);
  guarded([self] { self->start_once(); });
}

void GtkShell::start_once() {
  // Later activations and openings come from further starts, which hand
  // over to this instance and exit; there is nothing more to bring up.
  if (started_) return;
  started_ = true;
  start();
  open_links(std::exchange(start_links_, {}));
}

void GtkShell::open_links(const std::vector<std::string>& arguments) {
  std::vector<std::string> links = app::deep_link_arguments(arguments);
  if (links.empty()) return;
  // A link that is not text makes the payload invalid: nothing happens.
  std::optional<std::string> payload = app::deep_link_payload(links);
  if (!payload) return;
  auto it = listeners_.find(app::kDeepLinkEvent);
  if (it == listeners_.end()) return;
  for (auto& handler : it->second) handler(*payload);
}

void GtkShell::listen(std::string_view event, std::function<void(std::string_view)> handler) {
  listeners_[std::string(event)].push_back(std::move(handler));
}

void GtkShell::start() {
  g_application_hold(G_APPLICATION(app_));
  GdkPixbuf* icon = to_pixbuf(app::default_window_icon());
  gtk_window_set_default_icon(icon);
  g_object_unref(icon);

  pages_ = std::make_unique<PageContext>(options_.assets, options_.web_data_dir);
  pages_->set_command_handler(handlers_.command);
  if (auto made = create_window(app::main_window()); !made) {
    platform::panic("Failed to setup app: " + made.error());
  }
  if (auto ready = handlers_.setup(); !ready) {
    platform::panic("Failed to setup app: " + ready.error());
  }
}

gboolean GtkShell::on_stop_signal(gint, GIOCondition, gpointer data) {
  app::drain_stop_signal_pipe();
  guarded([data] { static_cast<GtkShell*>(data)->quit(0); });
  return G_SOURCE_CONTINUE;
}

void GtkShell::add_actions() {
  GActionEntry entries[std::size(kActionNames) + 2] = {};
  std::string menu_event(kMenuEventAction);
  std::string open_links(kOpenLinksAction);
  entries[0] = {menu_event.c_str(), &GtkShell::on_action, "s"};
  entries[1] = {open_links.c_str(), &GtkShell::on_action, "aay"};
  for (size_t i = 0; i < std::size(kActionNames); ++i) {
    entries[i + 2] = {kActionNames[i].data(), &GtkShell::on_action};
  }
  g_action_map_add_action_entries(G_ACTION_MAP(app_), entries, std::size(entries), this);
  for (const Accel& accel : kAccels) {
    const char* keys[] = {accel.keys, nullptr};
    gtk_application_set_accels_for_action(app_, accel.action, keys);
  }
}

void GtkShell::on_action(GSimpleAction* action, GVariant* parameter, gpointer data) {
  auto* self = static_cast<GtkShell*>(data);
  guarded([&] { self->run_action(g_action_get_name(G_ACTION(action)), parameter); });
}

void GtkShell::run_action(std::string_view name, GVariant* parameter) {
  if (name == kOpenLinksAction) {
    // Links handed over by a later start; before this instance is up they
    // wait with its own.
    if (parameter == nullptr) return;
    std::vector<std::string> links;
    gchar** bytes = g_variant_dup_bytestring_array(parameter, nullptr);
    for (gchar** b = bytes; b != nullptr && *b != nullptr; ++b) links.emplace_back(*b);
    g_strfreev(bytes);
    if (!started_) {
      start_links_.insert(start_links_.end(), links.begin(), links.end());
      return;
    }
    return open_links(links);
  }
  if (name == kMenuEventAction) {
    if (parameter != nullptr && handlers_.menu_event) {
      handlers_.menu_event(g_variant_get_string(parameter, nullptr));
    }
    return;
  }
  if (name == "quit") return quit(0);
  if (name == "about") {
    gtk_show_about_dialog(nullptr, "program-name", std::string(app_config::kProductName).c_str(),
                          "version", std::string(app_config::kVersion).c_str(), "logo-icon-name",
                          nullptr, nullptr);
    return;
  }
  Window* active = active_window();
  if (active == nullptr) return;
  GtkWindow* window = GTK_WINDOW(active->window);
  if (name == "close-window") {
    gtk_window_close(window);
  } else if (name == "minimize") {
    gtk_window_iconify(window);
  } else if (name == "maximize") {
    if (!active->maximizable) return;
    if (gtk_window_is_maximized(window)) {
      gtk_window_unmaximize(window);
    } else {
      gtk_window_maximize(window);
    }
  } else {
    static constexpr std::pair<std::string_view, const char*> kEditing[] = {
        {"undo", WEBKIT_EDITING_COMMAND_UNDO},   {"redo", WEBKIT_EDITING_COMMAND_REDO},
        {"cut", WEBKIT_EDITING_COMMAND_CUT},     {"copy", WEBKIT_EDITING_COMMAND_COPY},
        {"paste", WEBKIT_EDITING_COMMAND_PASTE}, {"select-all", WEBKIT_EDITING_COMMAND_SELECT_ALL},
    };
    for (const auto& [action, command] : kEditing) {
      if (name == action) webkit_web_view_execute_editing_command(active->view, command);
    }
  }
}

GtkShell::Window* GtkShell::find(std::string_view label) {
  auto it = windows_.find(label);
  return it == windows_.end() ? nullptr : &it->second;
}

GtkShell::Window* GtkShell::active_window() {
  for (auto& [label, w] : windows_) {
    if (gtk_window_is_active(GTK_WINDOW(w.window))) return &w;
  }
  return nullptr;
}

std::optional<bool> GtkShell::window_visible(std::string_view label) {
  Window* w = find(label);
  if (w == nullptr) return std::nullopt;
  return gtk_widget_get_visible(w->window) != FALSE;
}

std::optional<app::Size> GtkShell::window_outer_size(std::string_view label) {
  Window* w = find(label);
  if (w == nullptr) return std::nullopt;
  int width = 0, height = 0;
  gtk_window_get_size(GTK_WINDOW(w->window), &width, &height);
  return app::Size{width, height};
}

void GtkShell::move_window(std::string_view label, const app::Position& pos) {
  if (Window* w = find(label)) gtk_window_move(GTK_WINDOW(w->window), pos.left, pos.top);
}

bool GtkShell::show_window(std::string_view label) {
  Window* w = find(label);
  if (w == nullptr) return false;
  gtk_widget_show(w->window);
  gtk_window_present_with_time(GTK_WINDOW(w->window), gtk_get_current_event_time());
  return true;
}

void GtkShell::hide_window(std::string_view label) {
  if (Window* w = find(label)) gtk_widget_hide(w->window);
}

void GtkShell::hide_when_inactive(std::string_view label) {
  Window* w = find(label);
  if (w == nullptr) return;
  w->hide_when_inactive = true;
  g_signal_connect(w->window, "delete-event", G_CALLBACK(hide_instead_of_close), nullptr);
  g_signal_connect(w->window, "hide", G_CALLBACK(&GtkShell::on_popover_hidden), this);
}

void GtkShell::on_popover_hidden(GtkWidget*, gpointer data) {
  auto* self = static_cast<GtkShell*>(data);
  // The highlight shows the popover is open: however it was hidden (a click,
  // another program, Ctrl+W, the window manager), the highlight goes off.
  guarded([self] {
    for (auto& item : self->status_items_) item->set_highlight(false);
  });
}

void GtkShell::on_active_changed(GObject*, GParamSpec*, gpointer data) {
  auto* self = static_cast<GtkShell*>(data);
  if (self->inactive_check_pending_) return;
  // Checked once the focus has settled: moving between two of our windows
  // makes one inactive before the other becomes active.
  self->inactive_check_pending_ = true;
  g_idle_add(&GtkShell::check_inactive, self);
}

void GtkShell::on_destroy(GtkWidget* widget, gpointer data) {
  auto* self = static_cast<GtkShell*>(data);
  auto* label = static_cast<std::string*>(g_object_get_data(G_OBJECT(widget), "kestrav-label"));
  if (label != nullptr) self->windows_.erase(*label);
}

gboolean GtkShell::check_inactive(gpointer data) {
  auto* self = static_cast<GtkShell*>(data);
  self->inactive_check_pending_ = false;
  guarded([self] {
    if (self->active_window() != nullptr) return;
    for (auto& [label, w] : self->windows_) {
      if (w.hide_when_inactive && gtk_widget_get_visible(w.window)) gtk_widget_hide(w.window);
    }
  });
  return G_SOURCE_REMOVE;
}

tl::expected<void, std::string> GtkShell::create_window(const app::WindowDesc& desc) {
  if (find(desc.label) != nullptr) {
    return tl::unexpected(fmt::format("a window labelled `{}` already exists", desc.label));
  }
  GtkWidget* widget = gtk_application_window_new(app_);
  GtkWindow* window = GTK_WINDOW(widget);
  // The application menu is offered to the desktop, not drawn in windows.
  gtk_application_window_set_show_menubar(GTK_APPLICATION_WINDOW(widget), FALSE);
  gtk_window_set_title(window, desc.title.c_str());
  gtk_window_set_decorated(window, desc.decorations);
  gtk_window_set_skip_taskbar_hint(window, desc.skip_taskbar);
  gtk_window_set_skip_pager_hint(window, desc.skip_taskbar);
  gtk_window_set_keep_above(window, desc.always_on_top);
  gtk_window_set_focus_on_map(window, desc.focused);
  gtk_window_set_resizable(window, desc.resizable);

  // Without a compositor nothing can show through: such a window keeps its
  // page's own background.
  GdkScreen* screen = gtk_widget_get_screen(widget);
  GdkVisual* rgba = gdk_screen_get_rgba_visual(screen);
  bool transparent = desc.transparent && rgba != nullptr && gdk_screen_is_composited(screen);
  if (transparent) {
    gtk_widget_set_visual(widget, rgba);
    gtk_widget_set_app_paintable(widget, TRUE);
  }

  WebKitWebView* view = pages_->open_page(desc.page, transparent);
  GtkWidget* view_widget = GTK_WIDGET(view);
  if (desc.resizable) {
    gtk_window_set_default_size(window, desc.size.width, desc.size.height);
    GdkGeometry hints{};
    hints.min_width = desc.min_size.width;
    hints.min_height = desc.min_size.height;
    gtk_window_set_geometry_hints(window, nullptr, &hints, GDK_HINT_MIN_SIZE);
  } else {
    gtk_widget_set_size_request(view_widget, desc.size.width, desc.size.height);
  }
  if (!desc.maximizable) g_signal_connect(widget, "realize", G_CALLBACK(drop_maximize), nullptr);
  if (!desc.decorations && desc.skip_taskbar && under_xwayland()) {
    g_signal_connect(widget, "realize", G_CALLBACK(place_by_itself), nullptr);
  }
  gtk_container_add(GTK_CONTAINER(widget), view_widget);
  gtk_widget_show(view_widget);

  g_signal_connect(widget, "notify::is-active", G_CALLBACK(&GtkShell::on_active_changed), this);
  // A closed window is forgotten: a later one with its label is new.
  g_object_set_data_full(G_OBJECT(widget), "kestrav-label", new std::string(desc.label),
                         [](gpointer p) { delete static_cast<std::string*>(p); });
  g_signal_connect(widget, "destroy", G_CALLBACK(&GtkShell::on_destroy), this);

  windows_[desc.label] = Window{widget, view, false, desc.maximizable};
  if (desc.visible) {
    gtk_widget_show(widget);
    if (desc.focused) gtk_window_present_with_time(window, gtk_get_current_event_time());
  }
  return {};
}

std::optional<app::Rect> GtkShell::work_area_at(const app::Point& p) {
  GdkDisplay* display = gdk_display_get_default();
  GdkMonitor* monitor =
      gdk_display_get_monitor_at_point(display, app::trunc_to_i32(p.x), app::trunc_to_i32(p.y));
  if (monitor == nullptr) return std::nullopt;
  GdkRectangle area{};
  gdk_monitor_get_workarea(monitor, &area);
  return to_rect(area);
}

std::optional<app::Rect> GtkShell::monitor_at(const app::Point& p) {
  GdkDisplay* display = gdk_display_get_default();
  GdkMonitor* monitor =
      gdk_display_get_monitor_at_point(display, app::trunc_to_i32(p.x), app::trunc_to_i32(p.y));
  if (monitor == nullptr) return std::nullopt;
  GdkRectangle area{};
  gdk_monitor_get_geometry(monitor, &area);
  return to_rect(area);
}

std::optional<app::Rect> GtkShell::primary_monitor() {
  GdkDisplay* display = gdk_display_get_default();
  GdkMonitor* monitor = gdk_display_get_primary_monitor(display);
  if (monitor == nullptr) monitor = gdk_display_get_monitor(display, 0);
  if (monitor == nullptr) return std::nullopt;
  GdkRectangle area{};
  gdk_monitor_get_geometry(monitor, &area);
  return to_rect(area);
}

tl::expected<void, std::string> GtkShell::set_application_menu(
    const std::vector<app::Submenu>& menu) {
  GMenuModel* model = build_menu_model(menu);
  gtk_application_set_menubar(app_, model);
  g_object_unref(model);
  return {};
}

TrayColours GtkShell::tray_colours() {
  TrayColours colours;
  Window* any = windows_.empty() ? nullptr : &windows_.begin()->second;
  if (any == nullptr) return colours;
  GtkStyleContext* style = gtk_widget_get_style_context(any->window);
  GdkRGBA c;
  if (gtk_style_context_lookup_color(style, "theme_fg_color", &c)) colours.glyph = to_rgb(c);
  if (gtk_style_context_lookup_color(style, "theme_selected_bg_color", &c)) {
    colours.highlight_background = to_rgb(c);
  }
  if (gtk_style_context_lookup_color(style, "theme_selected_fg_color", &c)) {
    colours.highlight_glyph = to_rgb(c);
  }
  // Panels follow the desktop theme: a dark one, or one that prefers dark.
  gboolean prefer_dark = FALSE;
  gchar* theme = nullptr;
  g_object_get(gtk_settings_get_default(), "gtk-application-prefer-dark-theme", &prefer_dark,
               "gtk-theme-name", &theme, nullptr);
  std::string name = theme != nullptr ? theme : "";
  g_free(theme);
  std::transform(name.begin(), name.end(), name.begin(),
                 [](unsigned char ch) { return std::tolower(ch); });
  const bool dark = prefer_dark || name.find("dark") != std::string::npos;
  colours.notifier_glyph =
      app::glyph_colour_for(dark ? app::Rgb{48, 48, 48} : app::Rgb{246, 245, 244}, colours.glyph);
  return colours;
}

tl::expected<void, std::string> GtkShell::add_status_item(app::StatusItemDesc desc) {
  GtkWidget* menu = build_popup_menu(desc.menu, G_ACTION_GROUP(app_), [this](std::string_view id) {
    if (handlers_.menu_event) handlers_.menu_event(id);
  });
  StatusItemHooks hooks;
  hooks.menu_item = [this](std::string_view id) {
    if (handlers_.menu_event) handlers_.menu_event(id);
  };
  // A StatusNotifierItem's host tells no place: until a click tells one, the
  // item is taken to sit at the end of the panel.
  hooks.assumed_place = [this]() -> std::optional<app::Rect> {
    std::optional<app::Rect> monitor = primary_monitor();
    if (!monitor) return std::nullopt;
    std::optional<app::Rect> area =
        work_area_at({monitor->x + monitor->width * 0.5, monitor->y + monitor->height * 0.5});
    if (!area) return std::nullopt;
    return app::panel_corner(*monitor, *area);
  };
  status_items_.push_back(
      std::make_unique<StatusItem>(std::move(desc), tray_colours(), menu, std::move(hooks)));
  return {};
}

std::optional<app::Rect> GtkShell::status_item_rect(std::string_view id) {
  for (auto& item : status_items_) {
    if (item->id() == id) return item->rect();
  }
  return std::nullopt;
}

void GtkShell::set_status_item_highlight(std::string_view id, bool on) {
  for (auto& item : status_items_) {
    if (item->id() == id) item->set_highlight(on);
  }
}

}  // namespace shell
